// Card C interface: session keys, the card's cipher engine, agreement and
// host key wrapping.
#include "base/zq_wipe.h"
#include "card/tavrik_keys.h"

#include "card/tavrik_frame.h"
#include "card/zumi_sessionkey.h"
#include "card/zumiapi_utility.h"

#include <climits>

namespace {

// For commands that leave the card's session keys as they are, such as queries, exports and cipher
// runs. A command that can overwrite or remove a session key belongs in sk_change, or a stale wrap
// key would stay in use.
template <class Body>
int sk_call(device_base* dev, Body body)
{
    return tavrik_call<zumiapi_sessionkeymgr>(dev, body);
}

// A command that may replace the card's session key `slot` (-1: all): a wrap
// key kept for it is stale from now on, whatever the card answered.
template <class Body>
int sk_change(device_base* dev, int slot, Body body)
{
    // The command runs first and rc is kept aside, so that forgetting the wrap key cannot alter
    // the result the caller sees.
    int rc = sk_call(dev, body);
    // The test is on the handle, not on rc: a command that reports failure may still have changed
    // the key. With an invalid handle there is no device whose wrap key could be forgotten.
    if (tavrik_valid(dev))
        zumi_wrap_key_forget(dev, slot);
    return rc;
}

// The host wraps count lengths in 16 bits.
unsigned short capacity16(int capacity)
{
    // Negative room would turn into a large unsigned value in the cast: -1 would become 65535. It
    // counts as no room instead.
    if (capacity <= 0)
        return 0;
    // Clamps rather than truncates: 70000 becomes 65535, where a bare cast would give 4464. A
    // capacity of 300 passes unchanged.
    return capacity > 0xFFFF ? (unsigned short)0xFFFF : (unsigned short)capacity;
}

}  // namespace

VQ_EXPORT_C int Tavrik_SessionKASGenerateEphemeral(device_base* dev, unsigned long algorithm, int parameter,
                                                   struECCPublicBlob* out)
{
    return sk_call(dev, [&](zumiapi_sessionkeymgr& api) {
        return api.SessionKASGenerateEphemeral(algorithm, parameter, out);
    });
}

VQ_EXPORT_C int Tavrik_SessionKDF(device_base* dev, unsigned long algorithm, unsigned long kdf, int session_key,
                                  unsigned long sym_algorithm, struOtherInfo* info, struECCPublicBlob* host_key)
{
    // The number given to sk_change must be the one the command writes to, here the target of the
    // derivation; with another number the wrong wrap key would be dropped.
    return sk_change(dev, session_key, [&](zumiapi_sessionkeymgr& api) {
        return api.SessionKDF(algorithm, kdf, session_key, sym_algorithm, info, host_key);
    });
}

VQ_EXPORT_C int Tavrik_GenSessionKey(device_base* dev, int session_key, unsigned long algorithm)
{
    return sk_change(dev, session_key,
                     [&](zumiapi_sessionkeymgr& api) { return api.GenSessionKey(session_key, algorithm); });
}

VQ_EXPORT_C int Tavrik_CreateSessionKey(device_base* dev, int session_key, unsigned long algorithm, unsigned char* key,
                                        int length)
{
    return sk_change(dev, session_key, [&](zumiapi_sessionkeymgr& api) {
        return api.CreateSessionKey(session_key, algorithm, key, length);
    });
}

VQ_EXPORT_C int Tavrik_GetSessionKeyInfo(device_base* dev, int session_key, unsigned long* algorithm)
{
    return sk_call(dev, [&](zumiapi_sessionkeymgr& api) { return api.GetSessionKeyInfo(session_key, algorithm); });
}

VQ_EXPORT_C int Tavrik_DestroySessionKey(device_base* dev, int session_key)
{
    return sk_change(dev, session_key, [&](zumiapi_sessionkeymgr& api) { return api.DestroySessionKey(session_key); });
}

VQ_EXPORT_C int Tavrik_DestroyAllSessionKeys(device_base* dev)
{
    // With all keys gone no single number fits, so -1 makes every kept wrap key of this device
    // stale.
    return sk_change(dev, -1, [&](zumiapi_sessionkeymgr& api) { return api.DestroyAllSessionKeys(); });
}

VQ_EXPORT_C int Tavrik_SymImportSessionKey(device_base* dev, int wrap_key, int session_key, unsigned long algorithm,
                                           unsigned char* wrapped, int length)
{
    // Two key numbers are in play. Only session_key is overwritten, so wrap_key is not the one
    // reported as changed.
    return sk_change(dev, session_key, [&](zumiapi_sessionkeymgr& api) {
        return api.SymImportSessionKey(wrap_key, session_key, algorithm, wrapped, length);
    });
}

VQ_EXPORT_C int Tavrik_SymExportSessionKey(device_base* dev, int wrap_key, int session_key, unsigned long* algorithm,
                                           unsigned char* out, int* length)
{
    return sk_call(dev, [&](zumiapi_sessionkeymgr& api) {
        return api.SymExportSessionKey(wrap_key, session_key, algorithm, out, length);
    });
}

VQ_EXPORT_C int Tavrik_SymCryptInit(device_base* dev, int session_key, int mode, unsigned char* iv, int iv_length)
{
    return sk_call(dev, [&](zumiapi_sessionkeymgr& api) { return api.SymCryptInit(session_key, mode, iv, iv_length); });
}

VQ_EXPORT_C int Tavrik_SymEncryptUpdate(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                        int* out_length)
{
    return sk_call(dev,
                   [&](zumiapi_sessionkeymgr& api) { return api.SymEncryptUpdate(data, length, out, out_length); });
}

VQ_EXPORT_C int Tavrik_SymEncryptFinal(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                       int* out_length)
{
    return sk_call(dev, [&](zumiapi_sessionkeymgr& api) { return api.SymEncryptFinal(data, length, out, out_length); });
}

VQ_EXPORT_C int Tavrik_SymDecryptUpdate(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                        int* out_length)
{
    return sk_call(dev,
                   [&](zumiapi_sessionkeymgr& api) { return api.SymDecryptUpdate(data, length, out, out_length); });
}

VQ_EXPORT_C int Tavrik_SymDecryptFinal(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                       int* out_length)
{
    return sk_call(dev, [&](zumiapi_sessionkeymgr& api) { return api.SymDecryptFinal(data, length, out, out_length); });
}

VQ_EXPORT_C int Tavrik_SymSaveSessionKey(device_base* dev, int session_key, int key_number)
{
    return sk_call(dev, [&](zumiapi_sessionkeymgr& api) { return api.SymSaveSessionKey(session_key, key_number); });
}

VQ_EXPORT_C int Tavrik_SymLoadSessionKey(device_base* dev, int session_key, int key_number)
{
    // Loading puts the stored key in place of the current one, so it counts as a change, while
    // saving above uses sk_call.
    return sk_change(dev, session_key,
                     [&](zumiapi_sessionkeymgr& api) { return api.SymLoadSessionKey(session_key, key_number); });
}

// ---- agreement and host key wrapping

VQ_EXPORT_C int Tavrik_KASSessionKey(device_base* dev, int session_key, unsigned long sym_algorithm, unsigned char* out,
                                     int* length)
{
    // The agreement and set functions do not go through tavrik_call, so they test the handle
    // themselves and return 1 before doing anything else.
    if (!tavrik_valid(dev))
        return 1;
    // The two null pointers stand where Tavrik_KASSessionKeyFast passes its private and public
    // host key.
    return zumi_kas_session_key(dev, session_key, sym_algorithm, out, length, nullptr, nullptr);
}

VQ_EXPORT_C int Tavrik_KASSessionKeyFast(device_base* dev, int session_key, unsigned long sym_algorithm,
                                         unsigned char* out, int* length)
{
    if (!tavrik_valid(dev))
        return 1;
    unsigned char priv[68];
    unsigned char pub[136];
    int rc = zumi_static_host_key(priv, pub);
    // The agreement runs only once both buffers are filled; otherwise the error from fetching the
    // host key is returned and out is not touched.
    if (rc == 0)
        rc = zumi_kas_session_key(dev, session_key, sym_algorithm, out, length, priv, pub);
    // Reached on success and on failure alike, so the private key does not stay on the stack. An
    // early return added above would skip the wipe. The public half needs none.
    zq_wipe(priv, sizeof priv);
    return rc;
}

VQ_EXPORT_C int Tavrik_SetSessionKey(device_base* dev, int wrap_key, int session_key, unsigned long algorithm,
                                     unsigned char* key, unsigned int length)
{
    if (!tavrik_valid(dev))
        return 1;
    return zumi_set_session_key(dev, wrap_key, session_key, algorithm, key, length);
}

VQ_EXPORT_C int Tavrik_SoftAESKeyWrap(unsigned char* kek, unsigned char kek_length, unsigned char* in, int length,
                                      unsigned char* out, int* out_length)
{
    // The null test must come first, as out_length is read below. The upper limit keeps length + 8
    // within 16 bits: the longest input is 65520 bytes, giving 65528.
    if (!out_length || length < 8 || length % 8 != 0 || length > 0xFFFF - 8)
        return 1;
    if (kek_length != 16 && kek_length != 24 && kek_length != 32)
        return 1;
    unsigned short cap = capacity16(*out_length);
    int rc = zumiapi_utility::aes_key_wrap(kek, kek_length, nullptr, in, (unsigned)length, out, &cap);
    // On failure the length is passed on only if the helper has set it to the full wrapped size.
    // With 16 bytes in and room for 10, a cap of 24 after the call tells the caller how much to
    // provide; any other value leaves out_length as it was.
    if (rc == 0 || cap == (unsigned short)(length + 8))
        *out_length = cap;
    return rc;
}

VQ_EXPORT_C int Tavrik_SoftAESKeyUnwrap(unsigned char* kek, unsigned char kek_length, unsigned char* in, int length,
                                        unsigned char* out, int* out_length)
{
    // The limit is 0xFFFF without a margin, since unwrapping adds no bytes. It admits 65528, the
    // longest result of the wrap function.
    if (!out_length || length < 8 || length % 8 != 0 || length > 0xFFFF)
        return 1;
    unsigned short cap = capacity16(*out_length);
    int rc = zumiapi_utility::aes_key_unwrap(kek, kek_length, nullptr, in, (unsigned)length, out, &cap);
    // After a failure cap has no meaning for the caller, so out_length is stored on success only.
    if (rc == 0)
        *out_length = cap;
    return rc;
}

VQ_EXPORT int Tavrik_SoftDES3KeyWrap(unsigned char* kek, unsigned char kek_length, unsigned char* in, int length,
                                     unsigned char* out, int* out_length)
{
    // Wrapping adds 4 bytes here, hence the margin of 4: the longest input is 65528 bytes, giving
    // 65532.
    if (!out_length || length < 4 || length % 4 != 0 || length > 0xFFFF - 4)
        return 1;
    unsigned short cap = capacity16(*out_length);
    int rc = zumiapi_utility::des3_wrap_key(kek, kek_length, nullptr, in, (unsigned)length, out, &cap);
    *out_length = length + 4;
    // Callers have to check this result before using out_length, which holds length + 4 after a
    // failed wrap too: 24 bytes in gives 28 either way.
    return rc;
}

VQ_EXPORT int Tavrik_SoftDES3KeyUnwrap(unsigned char* kek, unsigned char kek_length, unsigned char* in, int length,
                                       unsigned char* out, int* out_length)
{
    // Admits up to 65532 bytes, the longest wrap result, so whatever the wrap function accepts can
    // be unwrapped again.
    if (!out_length || length < 4 || length % 4 != 0 || length > 0xFFFF)
        return 1;
    unsigned short cap = capacity16(*out_length);
    int rc = zumiapi_utility::des3_unwrap_key(kek, kek_length, nullptr, in, (unsigned)length, out, &cap);
    if (rc == 0)
        *out_length = cap;
    return rc;
}
