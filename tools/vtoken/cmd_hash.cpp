// Hash engine (80 51 init, 80 52 update, 80 53 final) and MAC engine (80 71
// init with the algorithm's low byte in P2, 80 72 update, 80 73 final),
// computed with OpenSSL. The running hash and MAC are volatile: a reset, a
// new init or the final ends them; other commands in between leave them.
//
// Hash ids: 0x40000000 MD5, 0x40000011 SHA-1, 0x40000012 SHA-224,
// 0x40000013 SHA-256, 0x40000014 SHA-384, 0x40000015 SHA-512,
// 0x40000016 SHA-512/224, 0x40000017 SHA-512/256.
// MAC ids (low byte): 00/01/02 AES-CMAC 128/192/256, 04/05 triple-DES CMAC
// with two or three keys, 11/13/14/15 HMAC with SHA-1/256/384/512. The key
// is the configuration value "mac_key" (the first 16, 24 or 32 bytes for
// CMAC, all of it for HMAC); without a long enough key the init answers 6985.
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "card.h"

using namespace vtoken;

namespace {

struct HashState {
    std::shared_ptr<EVP_MD_CTX> ctx;
};

struct MacState {
    std::shared_ptr<EVP_MAC_CTX> ctx;
};

const EVP_MD* digest_for(uint32_t id)
{
    switch (id) {
    case 0x40000000: return EVP_md5();
    case 0x40000011: return EVP_sha1();
    case 0x40000012: return EVP_sha224();
    case 0x40000013: return EVP_sha256();
    case 0x40000014: return EVP_sha384();
    case 0x40000015: return EVP_sha512();
    case 0x40000016: return EVP_sha512_224();
    case 0x40000017: return EVP_sha512_256();
    default: return nullptr;
    }
}

Response hash_init(Card& card, const Command& c)
{
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    if (c.data.size() != 4 || c.has_le)
        return Response(sw::kWrongLength);
    uint32_t id = uint32_t(c.data[0]) << 24 | uint32_t(c.data[1]) << 16 | uint32_t(c.data[2]) << 8 | c.data[3];
    HashState& h = card.session().ext<HashState>("hash");
    h.ctx.reset();
    const EVP_MD* md = digest_for(id);
    if (!md)
        return Response(sw::kWrongData);
    std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return Response(sw::kUnknown);
    h.ctx = ctx;
    return Response(sw::kOk);
}

Response hash_update(Card& card, const Command& c)
{
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    if (c.data.empty() || c.has_le)
        return Response(sw::kWrongLength);
    HashState& h = card.session().ext<HashState>("hash");
    if (!h.ctx)
        return Response(sw::kConditionsNotSatisfied);
    if (EVP_DigestUpdate(h.ctx.get(), c.data.data(), c.data.size()) != 1) {
        h.ctx.reset();
        return Response(sw::kUnknown);
    }
    return Response(sw::kOk);
}

Response hash_final(Card& card, const Command& c)
{
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    if (!c.has_le)
        return Response(sw::kWrongLength);
    HashState& h = card.session().ext<HashState>("hash");
    if (!h.ctx)
        return Response(sw::kConditionsNotSatisfied);
    std::shared_ptr<EVP_MD_CTX> ctx = h.ctx;
    h.ctx.reset();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if ((!c.data.empty() && EVP_DigestUpdate(ctx.get(), c.data.data(), c.data.size()) != 1) ||
        EVP_DigestFinal_ex(ctx.get(), md, &n) != 1)
        return Response(sw::kUnknown);
    return Response(Bytes(md, md + n), sw::kOk);
}

// ---- MAC

struct MacAlg {
    const char* mac;    // "CMAC" or "HMAC"
    const char* param;  // cipher or digest name
    size_t key_length;  // bytes of the key used; 0: the whole key
};

bool mac_alg(uint8_t low, MacAlg& out)
{
    switch (low) {
    case 0x00: out = {"CMAC", "AES-128-CBC", 16}; return true;
    case 0x01: out = {"CMAC", "AES-192-CBC", 24}; return true;
    case 0x02: out = {"CMAC", "AES-256-CBC", 32}; return true;
    case 0x04: out = {"CMAC", "DES-EDE-CBC", 16}; return true;
    case 0x05: out = {"CMAC", "DES-EDE3-CBC", 24}; return true;
    case 0x11: out = {"HMAC", "SHA1", 0}; return true;
    case 0x13: out = {"HMAC", "SHA2-256", 0}; return true;
    case 0x14: out = {"HMAC", "SHA2-384", 0}; return true;
    case 0x15: out = {"HMAC", "SHA2-512", 0}; return true;
    default: return false;
    }
}

Response mac_init(Card& card, const Command& c)
{
    if (c.p1)
        return Response(sw::kIncorrectP1P2);
    if (!c.data.empty() || c.has_le)
        return Response(sw::kWrongLength);
    MacState& m = card.session().ext<MacState>("mac");
    m.ctx.reset();
    MacAlg alg;
    if (!mac_alg(c.p2, alg))
        return Response(sw::kIncorrectP1P2);
    auto it = card.state().config.find("mac_key");
    if (it == card.state().config.end() || it->second.empty() || it->second.size() < alg.key_length)
        return Response(sw::kConditionsNotSatisfied);
    Bytes key = it->second;
    if (alg.key_length)
        key.resize(alg.key_length);

    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, alg.mac, nullptr), EVP_MAC_free);
    if (!mac)
        return Response(sw::kUnknown);
    std::shared_ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    if (!ctx)
        return Response(sw::kUnknown);
    std::string name = alg.param;
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(std::string(alg.mac) == "CMAC" ? OSSL_MAC_PARAM_CIPHER
                                                                                            : OSSL_MAC_PARAM_DIGEST,
                                                             &name[0], 0),
                            OSSL_PARAM_construct_end()};
    int ok = EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
    OPENSSL_cleanse(key.data(), key.size());
    if (ok != 1)
        return Response(sw::kUnknown);
    m.ctx = ctx;
    return Response(sw::kOk);
}

Response mac_update(Card& card, const Command& c)
{
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    if (c.data.empty() || c.has_le)
        return Response(sw::kWrongLength);
    MacState& m = card.session().ext<MacState>("mac");
    if (!m.ctx)
        return Response(sw::kConditionsNotSatisfied);
    if (EVP_MAC_update(m.ctx.get(), c.data.data(), c.data.size()) != 1) {
        m.ctx.reset();
        return Response(sw::kUnknown);
    }
    return Response(sw::kOk);
}

Response mac_final(Card& card, const Command& c)
{
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    if (!c.has_le)
        return Response(sw::kWrongLength);
    MacState& m = card.session().ext<MacState>("mac");
    if (!m.ctx)
        return Response(sw::kConditionsNotSatisfied);
    std::shared_ptr<EVP_MAC_CTX> ctx = m.ctx;
    m.ctx.reset();
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    if ((!c.data.empty() && EVP_MAC_update(ctx.get(), c.data.data(), c.data.size()) != 1) ||
        EVP_MAC_final(ctx.get(), out, &n, sizeof out) != 1)
        return Response(sw::kUnknown);
    return Response(Bytes(out, out + n), sw::kOk);
}

}  // namespace

VTOKEN_COMMANDS(cmd_hash)
{
    registry.add(0x80, 0x51, "DigestInit", hash_init);
    registry.add(0x80, 0x52, "DigestUpdate", hash_update);
    registry.add(0x80, 0x53, "DigestFinal", hash_final);
    registry.add(0x80, 0x71, "MacInit", mac_init);
    registry.add(0x80, 0x72, "MacUpdate", mac_update);
    registry.add(0x80, 0x73, "MacFinal", mac_final);
}
