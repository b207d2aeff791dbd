// Secure-messaging channel: the two key-agreement commands (80 11 P1=00/01)
// and the wrapping of commands with CLA bit 0x04 and of their replies.
//
// Card side, computed with OpenSSL only: an ephemeral P-521 key per set-up,
// ECDH, then K = SHA-512(00000001 || Z || fixed information); the encryption
// key is K[32..63], the MAC key K[0..31]. Commands and replies are AES-256-CBC
// (zero IV, PKCS#7) with an AES-256-CMAC.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "card.h"

using namespace vtoken;

namespace {
namespace sm {

constexpr const char* kSessionKey = "sm.keys";
constexpr size_t kMaxFixedInfo = 512;

struct Keys {
    Bytes enc;  // 32 bytes
    Bytes mac;  // 32 bytes
    ~Keys()
    {
        if (!enc.empty())
            OPENSSL_cleanse(enc.data(), enc.size());
        if (!mac.empty())
            OPENSSL_cleanse(mac.data(), mac.size());
    }
};

Bytes cmac(const Bytes& key, const uint8_t* data, size_t n)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t len = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) && EVP_MAC_update(ctx, data, n) &&
              EVP_MAC_final(ctx, out.data(), &len, out.size()) && len == 16;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok)
        throw std::runtime_error("cmac");
    return out;
}

// AES-256-CBC with a zero IV and PKCS#7 padding; false on bad padding.
bool aes_cbc(bool encrypt, const Bytes& key, const Bytes& in, Bytes& out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {0};
    out.assign(in.size() + 16, 0);
    int n1 = 0, n2 = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(size_t(n1 + n2));
    return true;
}

// Checks the MAC over header, Lc field and cipher, then decrypts and unpads.
bool unwrap_command(const Keys& keys, const Command& w, Bytes& plain)
{
    const Bytes& d = w.data;
    if (d.size() < 16 || (d.size() - 16) % 16 != 0)
        return false;
    size_t cipher = d.size() - 16;
    Bytes macced{w.cla, w.ins, w.p1, w.p2};
    if (w.extended) {
        macced.push_back(0);
        macced.push_back(uint8_t(d.size() >> 8));
    }
    macced.push_back(uint8_t(d.size()));
    macced.insert(macced.end(), d.begin(), d.begin() + long(cipher));
    Bytes mac = cmac(keys.mac, macced.data(), macced.size());
    if (CRYPTO_memcmp(mac.data(), d.data() + cipher, 16) != 0)
        return false;
    if (cipher == 0) {
        plain.clear();
        return true;
    }
    return aes_cbc(false, keys.enc, Bytes(d.begin(), d.begin() + long(cipher)), plain);
}

// Reply data: cipher || CMAC(cipher).
Bytes wrap_reply(const Keys& keys, const Bytes& data)
{
    Bytes out;
    if (!aes_cbc(true, keys.enc, data, out))
        throw std::runtime_error("encrypt");
    Bytes mac = cmac(keys.mac, out.data(), out.size());
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

}  // namespace sm

constexpr uint32_t kAlgP521 = 0x40001011;
constexpr uint32_t kAlgSha512 = 0x40000015;
constexpr size_t kBlob = 144;
constexpr size_t kField = 68;
constexpr size_t kCoord = 66;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Ephemeral {
    Pkey key;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_be32(Bytes& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// 04 || X || Y of an EC key, 66 bytes each.
Bytes public_point(EVP_PKEY* k)
{
    Bytes pt(1 + 2 * kCoord);
    size_t len = 0;
    if (!EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &len) || len != pt.size() ||
        pt[0] != 0x04)
        throw std::runtime_error("public key");
    return pt;
}

Pkey peer_key(const Bytes& point)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-521", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = ctx && params && EVP_PKEY_fromdata_init(ctx) > 0 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Pkey(key);
}

// Shared x-coordinate (66 bytes), or empty when the peer point is unusable.
Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    Bytes z(kCoord);
    size_t len = z.size();
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 1) > 0 &&
              EVP_PKEY_derive(ctx, z.data(), &len) > 0 && len == kCoord;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        OPENSSL_cleanse(z.data(), z.size());
        return {};
    }
    return z;
}

Bytes sha512(const Bytes& in)
{
    Bytes out(64);
    unsigned int n = 0;
    if (!EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha512(), nullptr))
        throw std::runtime_error("sha512");
    return out;
}

// 80 11 00 00: a fresh card key; reply algorithm id and the card's public key record.
Response generate_ephemeral(Card& card, const Command& c)
{
    if (c.data.size() != 5)
        return Response(sw::kWrongLength);
    if (be32(c.data.data()) != kAlgP521)
        return Response(sw::kWrongData);
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    if (!k)
        return Response(sw::kUnknown);
    Ephemeral& e = card.session().ext<Ephemeral>("sm.ephemeral");
    e.key.reset(k);
    Bytes pt = public_point(k);
    Bytes out;
    put_be32(out, kAlgP521);
    put_be32(out, 521);  // bit length, big-endian on the card side
    out.insert(out.end(), kField - kCoord, 0);
    out.insert(out.end(), pt.begin() + 1, pt.begin() + 1 + kCoord);
    out.insert(out.end(), kField - kCoord, 0);
    out.insert(out.end(), pt.begin() + 1 + kCoord, pt.end());
    out.insert(out.end(), 4, 0);
    return Response(out, sw::kOk);
}

// 80 11 01 00: algorithm, KDF, fixed information, host public key record.
Response key_agreement(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    if (d.size() < 8 + kBlob || d.size() - 8 - kBlob > sm::kMaxFixedInfo)
        return Response(sw::kWrongLength);
    if (be32(d.data()) != kAlgP521 || be32(d.data() + 4) != kAlgSha512)
        return Response(sw::kWrongData);
    Session& s = card.session();
    if (!s.has_ext("sm.ephemeral"))
        return Response(sw::kConditionsNotSatisfied);
    Pkey own = std::move(s.ext<Ephemeral>("sm.ephemeral").key);
    s.drop_ext("sm.ephemeral");  // one agreement per ephemeral key
    if (!own)
        return Response(sw::kConditionsNotSatisfied);

    size_t fixed_len = d.size() - 8 - kBlob;
    const uint8_t* blob = d.data() + 8 + fixed_len;
    // The host sends its bit length in its own byte order; accept either.
    bool bits_ok = (blob[0] == 0x09 && blob[1] == 0x02 && blob[2] == 0 && blob[3] == 0) ||
                   (blob[0] == 0 && blob[1] == 0 && blob[2] == 0x02 && blob[3] == 0x09);
    if (!bits_ok)
        return Response(sw::kWrongData);
    for (size_t i = 0; i < kField - kCoord; ++i)
        if (blob[4 + i] || blob[4 + kField + i])
            return Response(sw::kWrongData);
    Bytes point{0x04};
    point.insert(point.end(), blob + 4 + (kField - kCoord), blob + 4 + kField);
    point.insert(point.end(), blob + 4 + kField + (kField - kCoord), blob + 4 + 2 * kField);
    Pkey peer = peer_key(point);
    if (!peer)
        return Response(sw::kWrongData);
    Bytes z = ecdh(own.get(), peer.get());
    if (z.empty())
        return Response(sw::kWrongData);

    Bytes in{0, 0, 0, 1};
    in.insert(in.end(), z.begin(), z.end());
    in.insert(in.end(), d.begin() + 8, d.begin() + 8 + long(fixed_len));
    Bytes k = sha512(in);
    sm::Keys& keys = s.ext<sm::Keys>(sm::kSessionKey);
    keys.enc.assign(k.begin() + 32, k.end());
    keys.mac.assign(k.begin(), k.begin() + 32);
    OPENSSL_cleanse(z.data(), z.size());
    OPENSSL_cleanse(in.data(), in.size());
    OPENSSL_cleanse(k.data(), k.size());
    return Response(sw::kOk);
}

Response kas(Card& card, const Command& c)
{
    // A card without the channel (config sm_channel 00) does not know the command.
    auto absent = card.state().config.find("sm_channel");
    if (absent != card.state().config.end() && absent->second == Bytes{0x00})
        return Response(sw::kInsNotSupported);
    if (c.p2 != 0x00)
        return Response(sw::kIncorrectP1P2);
    if (c.p1 == 0x00)
        return generate_ephemeral(card, c);
    if (c.p1 == 0x01)
        return key_agreement(card, c);
    return Response(sw::kIncorrectP1P2);
}

class ChannelMessaging : public SecureMessaging {
public:
    bool unwrap(Card& card, const Command& w, Command& plain, uint16_t& status) override
    {
        Session& s = card.session();
        if (!s.has_ext(sm::kSessionKey)) {
            status = sw::kSmNotSupported;  // no channel set up
            return false;
        }
        const sm::Keys& keys = s.ext<sm::Keys>(sm::kSessionKey);
        Bytes data;
        if (!sm::unwrap_command(keys, w, data)) {
            status = sw::kSmDataIncorrect;
            return false;
        }
        plain = w;
        plain.data = std::move(data);
        return true;
    }

    void wrap(Card& card, const Command&, Response& reply) override
    {
        Session& s = card.session();
        if (reply.data.empty() || !s.has_ext(sm::kSessionKey))
            return;
        reply.data = sm::wrap_reply(s.ext<sm::Keys>(sm::kSessionKey), reply.data);
    }
};

}  // namespace

VTOKEN_COMMANDS(cmd_secure)
{
    registry.add(0x80, 0x11, "SecureMessageKAS", kas);
    registry.set_secure_messaging(std::make_shared<ChannelMessaging>());
}
