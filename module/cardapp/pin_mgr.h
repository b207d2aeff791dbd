#pragma once
// PIN proof and the protected PIN commands.
#include "cardapp/card_records.h"

class device_base;

const unsigned PIN_MAX = 32;

// A wrong PIN: status 0x63Cx, x tries left. No other result counts.
inline bool is_wrong_pin_status(int rc) { return (rc & ~0xF) == 0x63C0; }

// The 16-byte proof: challenge encrypted with AES-128 under the first 16
// bytes of SHA-256 of the PIN (at most 32 bytes, up to its first NUL).
void pin_proof(const char* pin, const unsigned char challenge[16], unsigned char proof[16]);
// The same over the first min(length, 32) bytes.
void pin_proof_bytes(const unsigned char* pin, unsigned length, const unsigned char challenge[16],
                     unsigned char proof[16]);
// Device-authentication cryptogram: the 32-byte challenge encrypted as two
// AES-256 blocks under the key.
int device_cryptogram(const unsigned char key[32], const unsigned char challenge[32], unsigned char out[32]);

class pin_mgr {
public:
    explicit pin_mgr(device_base* dev = nullptr) : m_dev(dev) {}
    void set_handle(device_base* dev) { m_dev = dev; }

    int GetChallenge(unsigned char* buffer, int length);
    int GetPINInfo(int pin, unsigned* remaining, unsigned* state);
    int VerifyPIN(int pin, const char* text, unsigned* tries);
    int VerifyPIN(int pin, const unsigned char* bytes, unsigned length, unsigned* tries);
    int ClearSecureState(int value);
    int ChangePIN(int pin, const char* old_pin, const char* new_pin, unsigned* tries);
    int UnblockPin(const char* so_pin, int pin, const char* new_pin, unsigned* tries);
    int UnloadPin(int pin, const char* new_pin);
    int UnblockPin_byChallengeResponse(int pin, const unsigned char* response, unsigned response_length,
                                       const char* new_pin, unsigned new_length, unsigned* tries);
    int ChangePIN_byChallengeResponse(int pin, const unsigned char* response, unsigned response_length,
                                      const char* new_pin, unsigned new_length, unsigned* tries);
    int VerifyPIN_byChallengeResponse(int pin, const unsigned char* response, unsigned length, unsigned* tries);

private:
    int protected_change(bool unblock, int pin, const char* proof_pin, const char* new_pin, unsigned* tries);
    int by_response(bool unblock, int pin, const unsigned char* response, unsigned response_length, const char* new_pin,
                    unsigned new_length, unsigned* tries);

    device_base* m_dev;
};
