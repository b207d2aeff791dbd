#pragma once
// AES block cipher with one process-wide key schedule, ECB and CBC over whole blocks.
// The schedule is shared by every caller: callers serialise their use of it.

#ifdef __cplusplus
extern "C" {
#endif

// 60 words, enough for AES-256.
extern unsigned char g_roundKeyTable[240];
extern const unsigned char SBox[256];
extern const unsigned char InvSBox[256];

// Expands a 16-, 24- or 32-byte key; 1 for any other length: the table is left
// unchanged but Aes_Run refuses to run until the next successful Aes_Init.
int Aes_Init(const char* key, int length);

// direction 1 encrypts, anything else decrypts. Modes: 1/2 AES-128, 3/4 AES-192,
// 5/6 AES-256; odd modes CBC, even modes ECB. Copies in to out, then processes
// floor(length / 16) blocks of out in place; a trailing partial block stays as copied.
// CBC: iv is the chaining value on entry and the last cipher block on return.
// Returns 1 for an unknown mode, a mode that does not match the loaded key,
// or CBC without an IV.
int Aes_Run(int direction, unsigned mode, const void* in, unsigned char* out, unsigned length, unsigned char* iv);

// One block in place under g_roundKeyTable.
void AES_Encrypt(unsigned char* block, int rounds);
void AES_Decrypt(unsigned char* block, int rounds);
void MixColumns(unsigned char* block, int inverse);

// Loads the key and encrypts one block (ECB); 2 for a bad key length.
int AES_128(const char* key, int length, const unsigned char* in, unsigned char* out);

// Rounds of the key held in g_roundKeyTable (0 when no usable key is loaded).
int Aes_LoadedRounds(void);

#ifdef __cplusplus
}
#endif
