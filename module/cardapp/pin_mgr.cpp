// PIN proof, protected PIN commands and device authentication.
#include "cardapp/pin_mgr.h"
#include "base/zq_wipe.h"
#include "cardapp/secure_switch.h"
#include "card/aes_core.h"
#include "card/tavrik_api.h"
#include "card/tavrik_keys.h"
#include "card/zumi_file.h"

#include <mbedtls/sha256.h>

#include <cstring>
#include <vector>

namespace {

// A challenge the card did not give is no verdict on the PIN, whatever
// status came with it: the failure is passed on as a plain card error.
int challenge_failure(int rc)
{
    // An answer such as 0x63C5 to the challenge command would otherwise look like a wrong PIN with
    // 5 tries left, and 0x6983 like a blocked PIN. Both become 0x6F00, which is_wrong_pin_status
    // rejects.
    if ((rc & ~0xF) == 0x63C0 || rc == 0x6983)
        return 0x6F00;
    return rc;
}

// Bounded scan: a null pin counts as empty, and text without a NUL in its first 32 characters
// stops at PIN_MAX, so a 40-character PIN gives 32 and its tail is ignored.
size_t pin_length(const char* pin)
{
    size_t n = 0;
    while (pin && n < PIN_MAX && pin[n])
        ++n;
    return n;
}

// Tries are reported only for a wrong-PIN status.
void report_tries(int rc, unsigned* tries)
{
    // The low nibble is the count, so 0x63C9 stores 9. For other results the caller's variable
    // keeps its old value.
    if (tries && is_wrong_pin_status(rc))
        *tries = (unsigned)rc & 0xF;
}

}  // namespace

// A null pin with a nonzero length is treated as the empty PIN. Embedded zero bytes count here,
// unlike in pin_proof, which stops at the first NUL.
void pin_proof_bytes(const unsigned char* pin, unsigned length, const unsigned char challenge[16],
                     unsigned char proof[16])
{
    unsigned char buf[PIN_MAX];
    unsigned char digest[32];
    unsigned n = length < PIN_MAX ? length : PIN_MAX;
    memset(buf, 0, sizeof buf);
    if (n && pin)
        memcpy(buf, pin, n);
    else
        n = 0;
    // Only the n PIN bytes are hashed, not the zero padding: a 5-byte PIN is hashed over 5 bytes.
    // Hashing the whole buffer would give another key and so another proof.
    mbedtls_sha256_ret(buf, n, digest, 0);
    // Aes_Run takes no key argument, so it depends on the key set just before it; keep the two
    // calls together. Only the first 16 of the 32 digest bytes are used.
    Aes_Init((const char*)digest, 16);
    Aes_Run(1, 2, challenge, proof, 16, nullptr);
    zq_wipe(buf, sizeof buf);
    zq_wipe(digest, sizeof digest);
}

void pin_proof(const char* pin, const unsigned char challenge[16], unsigned char proof[16])
{
    pin_proof_bytes((const unsigned char*)pin, (unsigned)pin_length(pin), challenge, proof);
}

// Returns 1 with out untouched when the key cannot be set, otherwise the result of the encryption.
// Callers have to check it before they send out.
int device_cryptogram(const unsigned char key[32], const unsigned char challenge[32], unsigned char out[32])
{
    if (Aes_Init((const char*)key, 32) != 0)
        return 1;
    return Aes_Run(1, 6, challenge, out, 32, nullptr);
}

// ---- pin_mgr

int pin_mgr::GetChallenge(unsigned char* buffer, int length) { return Tavrik_GetChallenge(m_dev, length, buffer); }

// The outputs are written only after the card answered with success, and either pointer may be
// null when the caller does not need that value.
int pin_mgr::GetPINInfo(int pin, unsigned* remaining, unsigned* state)
{
    unsigned long algorithm = 0;
    int count = 0, tries = 0, b8 = 0, b9 = 0, st = 0;
    struAccessControl first{0}, second{0};
    int rc = Tavrik_GetPinInfo(m_dev, pin, &algorithm, &count, &tries, &first, &second, &b8, &b9, &st);
    if (rc)
        return rc;
    if (remaining)
        *remaining = (unsigned)tries;
    if (state)
        *state = (unsigned)st;
    return 0;
}

// Gets a new 16-byte challenge, turns it into a proof and sends only the proof, so the PIN text
// itself does not go to the card. When the challenge fails, tries is left alone and no
// verification is attempted.
int pin_mgr::VerifyPIN(int pin, const char* text, unsigned* tries)
{
    unsigned char challenge[16], proof[16];
    int rc = Tavrik_GetChallenge(m_dev, 16, challenge);
    if (rc)
        return challenge_failure(rc);
    pin_proof(text, challenge, proof);
    rc = Tavrik_VerifyPin(m_dev, pin, 0, proof, 16);
    report_tries(rc, tries);
    zq_wipe(proof, sizeof proof);
    return rc;
}

int pin_mgr::VerifyPIN(int pin, const unsigned char* bytes, unsigned length, unsigned* tries)
{
    unsigned char challenge[16], proof[16];
    int rc = Tavrik_GetChallenge(m_dev, 16, challenge);
    if (rc)
        return challenge_failure(rc);
    pin_proof_bytes(bytes, length, challenge, proof);
    // The third argument is 1 here and 0 in the text form; the proof itself is computed the same
    // way.
    rc = Tavrik_VerifyPin(m_dev, pin, 1, proof, 16);
    report_tries(rc, tries);
    zq_wipe(proof, sizeof proof);
    return rc;
}

int pin_mgr::ClearSecureState(int value) { return Tavrik_ClearSecureState(m_dev, 0, value); }

// Shared body of ChangePIN and UnblockPin: channel, challenge, proof, then the command. proof_pin
// is the old PIN for a change and the SO PIN for an unblock. The early returns come before proof
// and value are filled, so they leave nothing to wipe.
int pin_mgr::protected_change(bool unblock, int pin, const char* proof_pin, const char* new_pin, unsigned* tries)
{
    int rc = Tavrik_SetupSecureMessageChannel(m_dev);
    if (rc)
        return rc;
    unsigned char challenge[16], proof[16];
    rc = Tavrik_GetChallenge(m_dev, 16, challenge);
    if (rc)
        return rc;
    pin_proof(proof_pin, challenge, proof);
    char value[PIN_MAX + 1];
    size_t n = pin_length(new_pin);
    memset(value, 0, sizeof value);
    if (n)
        memcpy(value, new_pin, n);
    {
        // The block limits the switch to this one command: its destructor restores the earlier
        // setting before the result is handled.
        secure_switch on(1);
        rc = unblock ? Tavrik_UnblockPin(m_dev, pin, 0, proof, 16, value, (int)n)
                     : Tavrik_ChangePin(m_dev, pin, 0, proof, 16, value, (int)n);
    }
    report_tries(rc, tries);
    zq_wipe(proof, sizeof proof);
    zq_wipe(value, sizeof value);
    return rc;
}

int pin_mgr::ChangePIN(int pin, const char* old_pin, const char* new_pin, unsigned* tries)
{
    return protected_change(false, pin, old_pin, new_pin, tries);
}

int pin_mgr::UnblockPin(const char* so_pin, int pin, const char* new_pin, unsigned* tries)
{
    return protected_change(true, pin, so_pin, new_pin, tries);
}

// Sets a new PIN under the channel without a challenge or a proof of another PIN, hence no tries
// output.
int pin_mgr::UnloadPin(int pin, const char* new_pin)
{
    int rc = Tavrik_SetupSecureMessageChannel(m_dev);
    if (rc)
        return rc;
    char value[PIN_MAX + 1];
    size_t n = pin_length(new_pin);
    memset(value, 0, sizeof value);
    if (n)
        memcpy(value, new_pin, n);
    {
        secure_switch on(1);
        rc = Tavrik_UnloadPin(m_dev, pin, value, (int)n);
    }
    zq_wipe(value, sizeof value);
    return rc;
}

// Takes a response the caller already holds, so no challenge is requested here. new_length is
// tested against 256 first, which keeps 1024 - new_length from wrapping: with a 10-byte PIN the
// response may be up to 1014 bytes.
int pin_mgr::by_response(bool unblock, int pin, const unsigned char* response, unsigned response_length,
                         const char* new_pin, unsigned new_length, unsigned* tries)
{
    // The new PIN is copied into a 256-byte field and travels with the
    // response in the command's 1024-byte field.
    if (new_length > 256 || (response_length && !response) || (new_length && !new_pin) ||
        response_length > 1024 - new_length)
        return ZUMI_ERR_ENCODE;
    unsigned char value[256];
    memset(value, 0, sizeof value);
    if (new_length)
        memcpy(value, new_pin, new_length);
    int rc = Tavrik_SetupSecureMessageChannel(m_dev);
    if (rc == 0) {
        secure_switch on(1);
        std::vector<unsigned char> resp(response, response + response_length);
        rc = unblock
                 ? Tavrik_UnblockPin(m_dev, pin, 1, resp.data(), (int)response_length, (char*)value, (int)new_length)
                 : Tavrik_ChangePin(m_dev, pin, 1, resp.data(), (int)response_length, (char*)value, (int)new_length);
        report_tries(rc, tries);
    }
    zq_wipe(value, sizeof value);
    return rc;
}

int pin_mgr::UnblockPin_byChallengeResponse(int pin, const unsigned char* response, unsigned response_length,
                                            const char* new_pin, unsigned new_length, unsigned* tries)
{
    return by_response(true, pin, response, response_length, new_pin, new_length, tries);
}

int pin_mgr::ChangePIN_byChallengeResponse(int pin, const unsigned char* response, unsigned response_length,
                                           const char* new_pin, unsigned new_length, unsigned* tries)
{
    return by_response(false, pin, response, response_length, new_pin, new_length, tries);
}

// A null response is sent as zero bytes whatever length says, because the size passed on is that
// of the copy. This method neither sets up the channel nor changes the switch.
int pin_mgr::VerifyPIN_byChallengeResponse(int pin, const unsigned char* response, unsigned length, unsigned* tries)
{
    std::vector<unsigned char> resp(response ? response : (const unsigned char*)"",
                                    response ? response + length : (const unsigned char*)"");
    int rc = Tavrik_VerifyPin(m_dev, pin, 0, resp.data(), (int)resp.size());
    report_tries(rc, tries);
    return rc;
}
