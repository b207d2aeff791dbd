// Shared pieces of the PIN, asymmetric-key and session-key families:
// OpenSSL helpers, PIN and key records by folder, session-key slots.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <string>

#include "access.h"
#include "card.h"

namespace vtoken {
namespace keys {

inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put_be32(Bytes& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

inline void wipe(Bytes& b)
{
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

// A byte string that is wiped when it goes.
struct Secret {
    Bytes b;
    Secret() = default;
    explicit Secret(Bytes v) : b(std::move(v)) {}
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { wipe(b); }
};

inline Bytes random_bytes(size_t n)
{
    Bytes out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1)
        throw CardError{sw::kUnknown};
    return out;
}

inline Bytes sha256(const uint8_t* p, size_t n)
{
    Bytes out(32);
    unsigned int len = 0;
    if (!EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr))
        throw CardError{sw::kUnknown};
    return out;
}

// AES-ECB over whole blocks, no padding; key of 16, 24 or 32 bytes.
inline Bytes aes_ecb(bool encrypt, const Bytes& key, const Bytes& in)
{
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                          : key.size() == 32 ? EVP_aes_256_ecb()
                                             : nullptr;
    if (!c || in.size() % 16)
        throw CardError{sw::kWrongData};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) && EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw CardError{sw::kUnknown};
    out.resize(size_t(n1 + n2));
    return out;
}

// RFC 3394 AES key wrap with the default initial value; false when the
// key does not fit or (unwrap) the integrity check fails.
inline bool aes_key_wrap(bool wrap, const Bytes& kek, const Bytes& in, Bytes& out)
{
    const char* name = kek.size() == 16   ? "AES-128-WRAP"
                       : kek.size() == 24 ? "AES-192-WRAP"
                       : kek.size() == 32 ? "AES-256-WRAP"
                                          : nullptr;
    if (!name || in.size() % 8 || in.size() < (wrap ? 16u : 24u))
        return false;
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    out.assign(in.size() + 16, 0);
    int n1 = 0, n2 = 0;
    bool ok = c && ctx && EVP_CipherInit_ex2(ctx, c, kek.data(), nullptr, wrap ? 1 : 0, nullptr) &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    if (!ok) {
        wipe(out);
        return false;
    }
    out.resize(size_t(n1 + n2));
    return true;
}

// Key size of a symmetric algorithm id of the card's table, 0 for others.
inline size_t sym_key_size(uint32_t alg)
{
    switch (alg) {
    case 0x40002000:
    case 0x40002001: return 16;
    case 0x40002010:
    case 0x40002011: return 24;
    case 0x40002020:
    case 0x40002021: return 32;
    case 0x40002110:
    case 0x40002111: return 16;
    case 0x40002120:
    case 0x40002121: return 24;
    default: return 0;
    }
}

// PINs and installed secret keys belong to the folder they were installed
// in: id (folder fid << 16) | number. The device-authentication keys that
// FORMAT installs keep their bare numbers 1..3.
inline uint32_t folder_id(uint16_t fid, uint32_t number) { return uint32_t(fid) << 16 | (number & 0xFF); }

inline uint16_t current_folder(const Card& card)
{
    const auto& path = const_cast<Card&>(card).session().current_df;
    return path.empty() ? 0x3F00 : path.back();
}

// The PIN `number` of the current folder or the nearest folder above it.
inline Pin* find_pin(Card& card, uint32_t number, uint32_t* id_out = nullptr)
{
    const auto& path = card.session().current_df;
    for (size_t i = path.size(); i-- > 0;) {
        auto it = card.state().pins.find(folder_id(path[i], number));
        if (it != card.state().pins.end()) {
            if (id_out)
                *id_out = it->first;
            return &it->second;
        }
    }
    return nullptr;
}

// The secret-key record `number` of the current folder or above; null if none.
inline Key* find_secret_key(Card& card, uint32_t number)
{
    const auto& path = card.session().current_df;
    for (size_t i = path.size(); i-- > 0;) {
        auto it = card.state().keys.find(folder_id(path[i], number));
        if (it != card.state().keys.end())
            return &it->second;
    }
    return nullptr;
}

// The 16-byte proof key of a PIN: the first 16 bytes of SHA-256(PIN).
inline Bytes pin_key(const uint8_t* pin, size_t n)
{
    Bytes d = sha256(pin, n);
    d.resize(16);
    return d;
}

// Session-key slots (volatile: a reset clears them).
struct SessionKey {
    uint32_t alg = 0;
    Secret value;
};
struct SessionKeys {
    std::map<int, SessionKey> slots;
};
inline SessionKeys& session_keys(Card& card) { return card.session().ext<SessionKeys>("sk.slots"); }
inline SessionKey* session_key(Card& card, int slot)
{
    auto& s = session_keys(card).slots;
    auto it = s.find(slot);
    return it == s.end() ? nullptr : &it->second;
}

}  // namespace keys
}  // namespace vtoken
