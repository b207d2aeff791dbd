/*
 * Agrees a session key between host and card over ECDH P-521 and uses such keys to load key values
 * onto the card under AES key wrap. zumi_set_session_key looks in the g_wrap table for a wrap key
 * of this device and slot, agrees one through zumi_kas_session_key if none is kept, then wraps the
 * value and imports it. The table is shared state that mirrors what the card holds, so code that
 * changes a session key on the card must also call zumi_wrap_key_forget. The static host key
 * functions turn a stored scalar into a key pair for an agreement without a fresh one.
 */
#include "card/zumiapi_utility.h"

#include "base/zq_wipe.h"
#include "card/card_algo_id.h"
#include "card/ecdh521.h"
#include "card/key_wrap.h"
#include "card/sskdf.h"
#include "card/tavrik_frame.h"
#include "card/zumi_sessionkey.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include <cstdlib>
#include <cstring>

namespace {

// The key size of this algorithm becomes the length of a kept wrap key and must fit the 32 bytes
// of wrap_entry::key; agree_wrap_key refuses a longer one.
const unsigned long kWrapAlgorithm = CARD_ALGO_AES256_CBC;

// The fixed information of every agreement: no algorithm text, two blocks of 32 zero bytes.
const unsigned char kZeroParty[32] = {0};

// The returned struct points to kZeroParty instead of copying it; the pointers stay valid because
// that array has static storage.
struOtherInfo fixed_info()
{
    struOtherInfo info;
    info.algorithm_id = nullptr;
    info.party_u_info = kZeroParty;
    info.party_u_length = sizeof kZeroParty;
    info.party_v_info = kZeroParty;
    info.party_v_length = sizeof kZeroParty;
    return info;
}

// Wrap keys kept per device and wrap-key slot.
struct wrap_entry {
    // Null marks a free entry, which is also the state of the zero-initialised table at start-up.
    device_base* dev;
    int slot;
    int length;
    unsigned char key[32];
};
const int kWrapEntries = 32;
wrap_entry g_wrap[kWrapEntries];

void clear_entry(wrap_entry& e)
{
    zq_wipe(e.key, sizeof e.key);
    e.dev = nullptr;
    e.slot = -1;
    e.length = 0;
}

// The length test keeps free entries from matching: an untouched one has a null dev and slot 0, so
// a search for a null device and slot 0 would otherwise hit it.
wrap_entry* find_entry(device_base* dev, int slot)
{
    for (wrap_entry& e : g_wrap)
        if (e.dev == dev && e.slot == slot && e.length > 0)
            return &e;
    return nullptr;
}

// A full table gives up entry 0, so a pointer from find_entry must not be held across a new
// agreement.
wrap_entry* free_entry()
{
    for (wrap_entry& e : g_wrap)
        if (!e.dev)
            return &e;
    // Full: give up the first one; it is agreed again when next needed.
    clear_entry(g_wrap[0]);
    return &g_wrap[0];
}

}  // namespace

// ---- zumiapi_utility

int zumiapi_utility::get_sym_key_size(unsigned long algorithm)
{
    return (int)Cipher_Base_SYM_KeySize((unsigned)algorithm);
}

int zumiapi_utility::get_sym_algo_block_size(unsigned long algorithm)
{
    return (int)Cipher_Base_SYM_BlockSize((unsigned)algorithm);
}

int zumiapi_utility::aes_key_wrap(unsigned char* kek, unsigned char kek_length, unsigned char* iv, unsigned char* in,
                                  unsigned int length, unsigned char* out, unsigned short* out_length)
{
    // A failure is folded to 1. zumi_set_session_key relies on this: 1 lies below 0x6000, so a
    // local wrap failure is not taken for a refusal by the card and starts no second agreement.
    return AES_wrap_key((char*)kek, kek_length, iv, in, length, (unsigned long*)(void*)out, out_length) ? 1 : 0;
}

int zumiapi_utility::aes_key_unwrap(unsigned char* kek, unsigned char kek_length, unsigned char* iv, unsigned char* in,
                                    unsigned int length, unsigned char* out, unsigned short* out_length)
{
    return AES_unwrap_key((char*)kek, kek_length, (char*)iv, (unsigned long*)(void*)in, length, (char*)out, out_length)
               ? 1
               : 0;
}

int zumiapi_utility::des3_wrap_key(unsigned char* kek, unsigned char, unsigned char* iv, unsigned char* in,
                                   unsigned int length, unsigned char* out, unsigned short* out_length)
{
    return DES3_wrap_key(kek, 24, iv, in, length, (int*)(void*)out, out_length) ? 1 : 0;
}

int zumiapi_utility::des3_unwrap_key(unsigned char* kek, unsigned char, unsigned char* iv, unsigned char* in,
                                     unsigned int length, unsigned char* out, unsigned short* out_length)
{
    return DES3_unwrap_key(kek, 24, iv, (int*)(void*)in, length, out, out_length) ? 1 : 0;
}

int zumiapi_utility::OtherInfoSerialize(struOtherInfo* info, unsigned char* out, int* length)
{
    return apdu_mgr_base::OtherInfoSerialize(info, out, length);
}

// ---- agreement

int zumi_kas_session_key(device_base* dev, int session_key, unsigned long sym_algorithm, unsigned char* out,
                         int* length, const unsigned char* host_private, const unsigned char* host_public)
{
    if (!length)
        return 1;
    struOtherInfo info = fixed_info();
    unsigned char fixed[1024];
    int fixed_length = sizeof fixed;
    // Done before the first card command, so a failure here leaves the card's session key as it
    // was.
    if (zumiapi_utility::OtherInfoSerialize(&info, fixed, &fixed_length) != 0)
        return 2;

    zumiapi_sessionkeymgr api(dev, g_UseSecureChn);
    struECCPublicBlob card_key;
    memset(&card_key, 0, sizeof card_key);
    int rc = api.SessionKASGenerateEphemeral(CARD_ALGO_EC_P521, 0, &card_key);
    if (rc)
        return rc;

    unsigned char priv[68];
    unsigned char pub[136];
    // A given pair needs both pointers; with either one null a fresh pair is generated.
    if (host_private && host_public) {
        memcpy(priv, host_private, sizeof priv);
        memcpy(pub, host_public, sizeof pub);
    } else {
        rc = ECDH521_Generate(priv, pub);
        if (rc) {
            zq_wipe(priv, sizeof priv);
            return rc;
        }
    }
    struECCPublicBlob host_key;
    memset(&host_key, 0, sizeof host_key);
    host_key.BitLen = 521;
    // pub is X followed by Y in 68 bytes apiece. A P-521 coordinate needs 66 bytes, so each half
    // has two to spare.
    memcpy(host_key.X, pub, 68);
    memcpy(host_key.Y, pub + 68, 68);

    unsigned char z[66];
    unsigned char derived[64];
    // Declared up here because a goto may not jump over an initialised declaration in C++.
    int k = 0;
    rc = api.SessionKDF(CARD_ALGO_EC_P521, CARD_ALGO_SHA512, session_key, sym_algorithm, &info, &host_key);
    // From here on the card holds the agreed key.
    zumi_wrap_key_forget(dev, session_key);
    if (rc)
        goto done;
    {
        unsigned char peer[136];
        memcpy(peer, card_key.X, 68);
        memcpy(peer + 68, card_key.Y, 68);
        rc = ECDH521_Exchange(priv, pub, peer, z, sizeof z);
    }
    if (rc)
        goto done;
    k = zumiapi_utility::get_sym_key_size(sym_algorithm);
    // 528 is the size of z in bits, 66 * 8. The key size k must not exceed the 64 bytes of
    // derived.
    rc = SSKDF_SHA512_Derivation((const char*)z, 528, (const char*)fixed, (unsigned)fixed_length, derived, (unsigned)k);
    if (rc)
        goto done;
    // Tested after the card has taken the new key: with AES-256 and *length 16 the result is 1,
    // yet the card's session key has already changed. An algorithm of key size 0 passes with a
    // null out and sets *length to 0.
    if (*length < k || (k > 0 && !out)) {
        rc = 1;
        goto done;
    }
    if (k)
        memcpy(out, derived, (size_t)k);
    *length = k;
done:
    zq_wipe(priv, sizeof priv);
    zq_wipe(z, sizeof z);
    zq_wipe(derived, sizeof derived);
    return rc;
}

// ---- loading host-held keys

void zumi_wrap_key_forget(device_base* dev, int session_key)
{
    // A null dev clears nothing, since free entries also have a null dev and are skipped.
    for (wrap_entry& e : g_wrap)
        if (e.dev && e.dev == dev && (session_key < 0 || e.slot == session_key))
            clear_entry(e);
}

void zumi_wrap_key_forget_all()
{
    for (wrap_entry& e : g_wrap)
        clear_entry(e);
}

// Answers from the host table without asking the card, so 1 does not prove that the card still
// holds the same key.
int zumi_wrap_key_held(device_base* dev, int wrap_key) { return find_entry(dev, wrap_key) ? 1 : 0; }

namespace {

// On success *out points into g_wrap and stays good until that entry is cleared or reused; on
// failure *out is untouched and no entry is made.
int agree_wrap_key(device_base* dev, int wrap_key, wrap_entry** out)
{
    unsigned char key[128];
    int length = sizeof key;
    int rc = zumi_kas_session_key(dev, wrap_key, kWrapAlgorithm, key, &length, nullptr, nullptr);
    if (rc == 0 && (length <= 0 || length > 32))
        rc = 1;
    if (rc == 0) {
        // The agreement has already dropped an older entry for this device and slot, so the table
        // gets no duplicate.
        wrap_entry* e = free_entry();
        e->dev = dev;
        e->slot = wrap_key;
        e->length = length;
        memcpy(e->key, key, (size_t)length);
        *out = e;
    }
    zq_wipe(key, sizeof key);
    return rc;
}

}  // namespace

int zumi_set_session_key(device_base* dev, int wrap_key, int session_key, unsigned long algorithm,
                         const unsigned char* key, unsigned int length)
{
    // What the wrap refuses is refused before anything is sent.
    if (!key || length < 8 || length % 8 != 0 || length > 248)
        return 1;
    // fresh records whether the wrap key was agreed during this call; a refusal under such a key
    // is final.
    wrap_entry* e = find_entry(dev, wrap_key);
    bool fresh = false;
    int rc = 0;
    if (!e) {
        rc = agree_wrap_key(dev, wrap_key, &e);
        if (rc)
            return rc;
        fresh = true;
    }
    for (;;) {
        unsigned char value[248];
        // AES key wrap adds 8 bytes, so the longest accepted value of 248 bytes fills this buffer
        // exactly.
        unsigned char wrapped[256];
        memcpy(value, key, length);
        memset(wrapped, 0, sizeof wrapped);
        unsigned short wrapped_length = sizeof wrapped;
        rc = zumiapi_utility::aes_key_wrap(e->key, (unsigned char)e->length, nullptr, value, length, wrapped,
                                           &wrapped_length);
        zq_wipe(value, sizeof value);
        if (rc == 0) {
            zumiapi_sessionkeymgr api(dev, g_UseSecureChn);
            rc = api.GenSessionKey(session_key, algorithm);
            if (rc == 0) {
                zumiapi_sessionkeymgr import(dev, g_UseSecureChn);
                rc = import.SymImportSessionKey(wrap_key, session_key, algorithm, wrapped, (int)wrapped_length);
            }
        }
        zq_wipe(wrapped, sizeof wrapped);
        // The load went into the wrap key's own slot, so the kept copy no longer matches the card.
        // This holds after a failed import too, as GenSessionKey may already have run.
        if (session_key == wrap_key)
            zumi_wrap_key_forget(dev, wrap_key);
        // A refused import with a kept key: the card's copy may have changed
        // (another agreement, a reset, another token); agree once more.
        if (rc == 0 || fresh || rc < 0x6000 || rc > 0x6FFF || session_key == wrap_key)
            return rc;
        // A status such as 0x6A80 under a kept key leads here. The stale key goes first, so it
        // does not survive if the new agreement fails early. The second pass returns whatever it
        // gets, so the loop runs at most twice.
        zumi_wrap_key_forget(dev, wrap_key);
        rc = agree_wrap_key(dev, wrap_key, &e);
        if (rc)
            return rc;
        fresh = true;
    }
}

// Deployment setting of the card application; absent when only the card
// library is linked (its own tests), and the fast agreement then refuses.
extern const unsigned char g_static_host_key[68] __attribute__((weak));

int zumi_static_host_key(unsigned char* priv68, unsigned char* pub136)
{
    // An undefined weak symbol has a null address, so this tests whether the setting was linked
    // in.
    if (!g_static_host_key)
        return 1;
    return zumi_static_host_key_from(g_static_host_key, priv68, pub136);
}

int zumi_static_host_key_from(const unsigned char* scalar68, unsigned char* priv68, unsigned char* pub136)
{
    if (!scalar68 || !priv68 || !pub136)
        return 1;
    // Working on a copy lets the input overlap the output buffers.
    unsigned char scalar[68];
    memcpy(scalar, scalar68, sizeof scalar);
    mbedtls_ecp_group grp;
    mbedtls_ecp_point q;
    mbedtls_mpi d;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&d);
    int rc = 1;
    // The scalar is read big-endian and must lie in 1..n-1 for the curve order n; the public point
    // is then d * G, with myrand supplying the blinding. The 68-byte writes pad on the left with
    // zeros. priv68 is written after the whole chain has succeeded, so a failure leaves it
    // untouched.
    if (mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP521R1) == 0 &&
        mbedtls_mpi_read_binary(&d, scalar, sizeof scalar) == 0 && mbedtls_ecp_check_privkey(&grp, &d) == 0 &&
        mbedtls_ecp_mul(&grp, &q, &d, &grp.G, myrand, nullptr) == 0 &&
        mbedtls_mpi_write_binary(&q.X, pub136, 68) == 0 && mbedtls_mpi_write_binary(&q.Y, pub136 + 68, 68) == 0) {
        memcpy(priv68, scalar, sizeof scalar);
        rc = 0;
    }
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&grp);
    zq_wipe(scalar, sizeof scalar);
    return rc;
}
