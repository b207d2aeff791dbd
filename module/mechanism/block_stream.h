#pragma once
// Multi-part ECB, CBC and CBC with PKCS#5 padding over a block function, for
// the host block-cipher contexts. Partial input waits in a buffer of one
// block; whole blocks go straight from the caller's input to its output.
#include <stddef.h>

#include "base/vq_pkcs11.h"

enum vq_block_mode { VQ_ECB, VQ_CBC, VQ_CBC_PAD };

struct vq_block_cipher {
    // len a multiple of the block size; in and out may be the same buffer.
    void (*encrypt)(void* state, const unsigned char* in, unsigned char* out, size_t len);
    void (*decrypt)(void* state, const unsigned char* in, unsigned char* out, size_t len);
    // One block in ECB, not touching any chaining value.
    void (*decrypt_block)(void* state, const unsigned char* in, unsigned char* out);
    // The CBC chaining value inside the state (null for ECB).
    unsigned char* (*chain)(void* state);
};

class vq_block_stream {
public:
    vq_block_stream() : cipher(nullptr), state(nullptr), block(0), mode(VQ_ECB), pending(0) { clear(); }
    ~vq_block_stream() { clear(); }

    void setup(const vq_block_cipher* c, void* s, size_t block_size, vq_block_mode m);
    void clear();

    CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len);
    // One-shots: exact output length, CKR_DATA_LEN_RANGE before anything for
    // data that is not whole blocks where no padding applies.
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);

    size_t block_size() const { return block; }
    bool padded() const { return mode == VQ_CBC_PAD; }

private:
    // Length of the plaintext in the padded last block c (previous ciphertext
    // block or IV in prev), or -1 for bad padding. Nothing changes.
    long peek_last(const unsigned char* c, const unsigned char* prev, unsigned char* plain) const;
    CK_RV run(bool enc, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG produce);

    const vq_block_cipher* cipher;
    void* state;
    size_t block;
    vq_block_mode mode;
    unsigned char buf[16];
    size_t pending;
};
