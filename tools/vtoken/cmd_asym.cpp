// Asymmetric keys in key files (CLA 0x80): generation (81), public import
// plain and wrapped (82), wrapped private import (83), public export plain
// and wrapped (84), wrapped private export (8B, always refused), session keys
// under an RSA key (85, 86), encryption and decryption (87), raw operations
// (88), signing (89) and verification (8A). RSA-1024/2048, P-256 and P-521,
// all with OpenSSL.
//
// A key lives in its key file (EF type 0x20 public, 0x30 private) of the
// current folder: props key.alg, key.opt and key.der (SubjectPublicKeyInfo
// or PKCS#8). Generation and import write the files (their second access
// condition), private-key use needs the private file's third access
// condition, public export its first.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "card_keys.h"

using namespace vtoken;
using namespace vtoken::keys;

namespace {

// Algorithm ids as commands carry them and key.alg stores them; key_bits decides which ones are
// known.
constexpr uint32_t kRsa1024 = 0x40001000, kRsa2048 = 0x40001001, kP256 = 0x40001010, kP521 = 0x40001011;
constexpr uint8_t kPubType = 0x20, kPriType = 0x30;
constexpr uint16_t kVerifyFailed = 0x6300;

// These owners free their OpenSSL objects even when fail() throws midway or a handler returns
// early.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
// BN_clear_free also wipes the number, since a Bn may hold a private exponent or a prime.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Ends a command from inside a helper by throwing the status word, so that helpers can return
// plain values. Handlers return a Response for the checks they make themselves.
[[noreturn]] void fail(uint16_t s) { throw CardError{s}; }

bool is_rsa(uint32_t alg) { return alg == kRsa1024 || alg == kRsa2048; }
// Gives 0 for an unknown id, which the handlers that receive a key algorithm use as their test for
// a supported one.
int key_bits(uint32_t alg)
{
    switch (alg) {
    case kRsa1024: return 1024;
    case kRsa2048: return 2048;
    case kP256: return 256;
    case kP521: return 521;
    default: return 0;
    }
}
// Bytes of one coordinate, private value or signature half: 521 bits need 66 bytes, since 65 hold
// only 520. Like curve, it takes every id but P-256 for P-521, so callers sort out RSA first.
size_t field_size(uint32_t alg) { return alg == kP256 ? 32 : 66; }
const char* curve(uint32_t alg) { return alg == kP256 ? "P-256" : "P-521"; }

// Builds the property name from the number, so 2 reads "ac2"; kAlways is the fallback for a file
// without that property.
uint8_t ac_of(const FileNode& n, int which)
{
    return uint8_t(prop_uint(n.props, "ac" + std::to_string(which), ac::kAlways));
}

// Looks the folder up from the session's current path on each call, so no node reference is kept
// between commands. A path that is gone or does not name a folder gives kFileNotFound.
FileNode& current_folder_node(Card& card)
{
    FileNode* df = card.state().find(card.session().current_df);
    if (!df || !df->is_df())
        fail(sw::kFileNotFound);
    return *df;
}

// A key file of the current folder; with `create`, one that is missing is
// made (type by `type`, access conditions FF 11 11).
FileNode& key_file(Card& card, uint16_t fid, uint8_t type, bool create)
{
    FileNode& df = current_folder_node(card);
    FileNode* n = df.child(fid);
    if (!n) {
        if (!create)
            fail(sw::kFileNotFound);
        FileNode f;
        f.fid = fid;
        f.type = type;
        // Writing a new file needs the user condition too, so the handler that has just made it
        // still meets that check before it stores a key.
        set_prop_uint(f.props, "ac1", ac::kAlways, 1);
        set_prop_uint(f.props, "ac2", ac::kUser, 1);
        set_prop_uint(f.props, "ac3", ac::kUser, 1);
        // The list receives a copy of f, so the stored node has to be looked up again before it
        // can be returned.
        df.children.push_back(f);
        n = df.child(fid);
    }
    // Only a folder is refused here. The type of an existing file is not compared with the wanted
    // one, so callers that store a key or use a private one check it themselves.
    if (n->is_df())
        fail(sw::kConditionsNotSatisfied);
    return *n;
}

// The first i2d call only measures, the second writes. It moves the pointer it is given, hence the
// copy p. The result holds the private key in clear, so callers wipe it once it is stored.
Bytes der_private(EVP_PKEY* k)
{
    int n = i2d_PrivateKey(k, nullptr);
    if (n <= 0)
        fail(sw::kUnknown);
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PrivateKey(k, &p);
    return out;
}

// Same two steps as der_private, giving the form that load_key reads with d2i_PUBKEY.
Bytes der_public(EVP_PKEY* k)
{
    int n = i2d_PUBKEY(k, nullptr);
    if (n <= 0)
        fail(sw::kUnknown);
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PUBKEY(k, &p);
    return out;
}

// Sets the three key properties together: load_key reads key.der, while the handlers choose record
// layout and operation by key.alg. File type and access condition must have been checked before
// the call.
void store_key(FileNode& f, uint32_t alg, uint8_t o1, uint8_t o2, const Bytes& der)
{
    set_prop_uint(f.props, "key.alg", alg, 4);
    f.props["key.opt"] = Bytes{o1, o2};
    auto it = f.props.find("key.der");
    // The old key is wiped in place first, because the assignment may release its buffer with the
    // bytes still in it.
    if (it != f.props.end())
        wipe(it->second);
    f.props["key.der"] = der;
}

// Gives 0 for a file that holds no key yet, an id that is_rsa rejects.
uint32_t stored_alg(const FileNode& f) { return uint32_t(prop_uint(f.props, "key.alg", 0)); }

// The key of a file: private from a private file, public from either.
Pkey load_key(const FileNode& f, bool need_private)
{
    auto it = f.props.find("key.der");
    // A file can exist without a key, for instance just after key_file made it.
    if (it == f.props.end() || it->second.empty())
        fail(0x6A88);
    const unsigned char* p = it->second.data();
    EVP_PKEY* k = nullptr;
    // d2i_AutoPrivateKey works out the key type from the encoding itself, so key.alg is not needed
    // here. A file of another type cannot serve a request for a private key.
    if (f.type == kPriType)
        k = d2i_AutoPrivateKey(nullptr, &p, long(it->second.size()));
    else if (!need_private)
        k = d2i_PUBKEY(nullptr, &p, long(it->second.size()));
    else
        fail(sw::kConditionsNotSatisfied);
    if (!k)
        fail(sw::kUnknown);
    return Pkey(k);
}

// OpenSSL allocates the number because b starts out null, and the returned Bn then owns it.
Bn get_bn(EVP_PKEY* k, const char* name)
{
    BIGNUM* b = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &b))
        fail(sw::kUnknown);
    return Bn(b);
}

// Appends b big-endian in exactly width bytes with zeros on the left: 65537 in 4 bytes becomes 00
// 01 00 01. A number too large for the width ends the command.
void put_bn(Bytes& out, const BIGNUM* b, size_t width)
{
    size_t at = out.size();
    out.resize(at + width);
    if (BN_bn2binpad(b, out.data() + at, int(width)) < 0)
        fail(sw::kUnknown);
}

// The public record of a key, bit length big-endian.
Bytes public_record(EVP_PKEY* k, uint32_t alg)
{
    Bytes out;
    put_be32(out, uint32_t(key_bits(alg)));
    if (is_rsa(alg)) {
        // The modulus field is 256 bytes for both RSA sizes, so a 1024-bit modulus follows 128
        // zero bytes. The record is 4 + 256 + 4 = 264 bytes.
        put_bn(out, get_bn(k, OSSL_PKEY_PARAM_RSA_N).get(), 256);
        put_bn(out, get_bn(k, OSSL_PKEY_PARAM_RSA_E).get(), 4);
        return out;
    }
    size_t fs = field_size(alg);
    Bytes pt(1 + 2 * fs);
    size_t len = 0;
    // The uncompressed point is one form byte, x and y: 65 bytes for P-256, 133 for P-521. Another
    // length is refused, as the copies below rely on these offsets.
    if (!EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &len) || len != pt.size())
        fail(sw::kUnknown);
    // Each coordinate sits at the right end of a 68-byte field, behind 36 zeros for P-256 or 2 for
    // P-521. With the length word and four closing zeros the record has 4 + 68 + 68 + 4 = 144
    // bytes.
    out.insert(out.end(), 68 - fs, 0);
    out.insert(out.end(), pt.begin() + 1, pt.begin() + 1 + long(fs));
    out.insert(out.end(), 68 - fs, 0);
    out.insert(out.end(), pt.begin() + 1 + long(fs), pt.end());
    out.insert(out.end(), 4, 0);
    return out;
}

// Turns a filled builder into a key and takes the builder over, so callers must not free it. The
// builder only refers to the pushed numbers and buffers until OSSL_PARAM_BLD_to_param, so callers
// have to keep those alive during this call.
Pkey from_params(const char* type, OSSL_PARAM_BLD* bld, int selection)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* k = nullptr;
    bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
              EVP_PKEY_fromdata(ctx.get(), &k, selection, params) > 0;
    // Both are freed before the outcome is examined, because fail() throws and neither has an
    // owner object.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) {
        EVP_PKEY_free(k);
        fail(sw::kWrongData);
    }
    return Pkey(k);
}

// Reads n big-endian bytes. Leading zeros do not change the value, so padded fields need no
// trimming.
Bn bn_of(const uint8_t* p, size_t n)
{
    BIGNUM* b = BN_bin2bn(p, int(n), nullptr);
    if (!b)
        fail(sw::kUnknown);
    return Bn(b);
}

// Catches a record made for another algorithm than the command names: RSA-2048 has to start with
// 00 00 08 00, P-521 with 00 00 02 09. It reads four bytes, so callers check the record's size
// first.
void check_bits(const uint8_t* rec, uint32_t alg)
{
    if (be32(rec) != uint32_t(key_bits(alg)))
        fail(sw::kWrongData);
}

// A public key from its record (bit length big-endian).
Pkey from_public_record(uint32_t alg, const Bytes& rec)
{
    if (is_rsa(alg)) {
        if (rec.size() != 264)
            fail(sw::kWrongLength);
        check_bits(rec.data(), alg);
        Bn n = bn_of(rec.data() + 4, 256), e = bn_of(rec.data() + 260, 4);
        // The modulus must have exactly its nominal length, so a 1023-bit value is refused for
        // RSA-1024 although it fits the field.
        if (BN_num_bits(n.get()) != key_bits(alg) || BN_is_zero(e.get()))
            fail(sw::kWrongData);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
        return from_params("RSA", bld, EVP_PKEY_PUBLIC_KEY);
    }
    if (rec.size() != 144)
        fail(sw::kWrongLength);
    check_bits(rec.data(), alg);
    size_t fs = field_size(alg);
    // The padding before x (offset 4) and y (offset 72) must be zero; otherwise an oversized
    // coordinate would be cut to the field size unnoticed.
    for (size_t i = 0; i < 68 - fs; ++i)
        if (rec[4 + i] || rec[72 + i])
            fail(sw::kWrongData);
    // Rebuilds the uncompressed point as 04, x, y. For P-256, x comes from bytes 40 to 71 and y
    // from bytes 108 to 139.
    Bytes pt{0x04};
    pt.insert(pt.end(), rec.begin() + long(4 + 68 - fs), rec.begin() + 72);
    pt.insert(pt.end(), rec.begin() + long(72 + 68 - fs), rec.begin() + 140);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve(alg), 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    return from_params("EC", bld, EVP_PKEY_PUBLIC_KEY);
}

// A key pair from a private record (bit length big-endian).
Pkey from_private_record(uint32_t alg, const Bytes& rec)
{
    if (is_rsa(alg)) {
        if (rec.size() != 904)
            fail(sw::kWrongLength);
        check_bits(rec.data(), alg);
        // After the length word come d in 256 bytes, then p, q, the two CRT exponents and the CRT
        // coefficient in 128 bytes each. These fields end at offset 900; the last four of the 904
        // bytes are not read.
        Bn d = bn_of(rec.data() + 4, 256), p = bn_of(rec.data() + 260, 128), q = bn_of(rec.data() + 388, 128);
        Bn dp = bn_of(rec.data() + 516, 128), dq = bn_of(rec.data() + 644, 128), qi = bn_of(rec.data() + 772, 128);
        BN_CTX* bc = BN_CTX_new();
        Bn n(BN_new()), e(BN_new()), p1(BN_new()), q1(BN_new()), g(BN_new()), lambda(BN_new()), t(BN_new());
        // The record has no modulus or public exponent, so both are derived: n = p * q, and e is
        // the inverse of d modulo lambda, the least common multiple of p - 1 and q - 1. With p =
        // 11, q = 5 and d = 7, n is 55, lambda is 10 * 4 / 2 = 20 and e is 3, as 7 * 3 = 21 leaves
        // 1. A d without an inverse is refused.
        bool ok = bc && n && e && BN_mul(n.get(), p.get(), q.get(), bc) && BN_sub(p1.get(), p.get(), BN_value_one()) &&
                  BN_sub(q1.get(), q.get(), BN_value_one()) && BN_gcd(g.get(), p1.get(), q1.get(), bc) &&
                  BN_mul(t.get(), p1.get(), q1.get(), bc) && BN_div(lambda.get(), nullptr, t.get(), g.get(), bc) &&
                  BN_mod_inverse(e.get(), d.get(), lambda.get(), bc) != nullptr;
        BN_CTX_free(bc);
        if (!ok || BN_num_bits(n.get()) != key_bits(alg))
            fail(sw::kWrongData);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get());
        Pkey k = from_params("RSA", bld, EVP_PKEY_KEYPAIR);
        // Assembling the key does not show that its numbers belong together, so OpenSSL's pairwise
        // check has to pass before the key is returned.
        PCtx chk(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
        if (!chk || EVP_PKEY_pairwise_check(chk.get()) != 1)
            fail(sw::kWrongData);
        return k;
    }
    if (rec.size() != 72)
        fail(sw::kWrongLength);
    check_bits(rec.data(), alg);
    size_t fs = field_size(alg);
    for (size_t i = 0; i < 68 - fs; ++i)
        if (rec[4 + i])
            fail(sw::kWrongData);
    // The whole 68-byte field can be read as one number, since its padding was just found to be
    // zero.
    Bn d = bn_of(rec.data() + 4, 68);
    EC_GROUP* grp = EC_GROUP_new_by_curve_name(alg == kP256 ? NID_X9_62_prime256v1 : NID_secp521r1);
    EC_POINT* pub = grp ? EC_POINT_new(grp) : nullptr;
    Bytes pt(1 + 2 * fs);
    // The record has no public point, so it is computed as d times the curve's generator. d must
    // lie between 1 and the group order minus 1.
    bool ok = pub && !BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(grp)) < 0 &&
              EC_POINT_mul(grp, pub, d.get(), nullptr, nullptr, nullptr) &&
              EC_POINT_point2oct(grp, pub, POINT_CONVERSION_UNCOMPRESSED, pt.data(), pt.size(), nullptr) == pt.size();
    EC_POINT_free(pub);
    EC_GROUP_free(grp);
    if (!ok)
        fail(sw::kWrongData);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve(alg), 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    return from_params("EC", bld, EVP_PKEY_KEYPAIR);
}

// Returns null for an unknown id, which callers answer with kWrongData. Id 0 means no hash and is
// sorted out by the callers beforehand.
const EVP_MD* md_for(uint32_t hash)
{
    switch (hash) {
    case 0x40000000: return EVP_md5();
    case 0x40000011: return EVP_sha1();
    case 0x40000012: return EVP_sha224();
    case 0x40000013: return EVP_sha256();
    case 0x40000014: return EVP_sha384();
    case 0x40000015: return EVP_sha512();
    default: return nullptr;
    }
}

// RSA with a padding; op 0 sign, 1 decrypt, 2 encrypt.
Bytes rsa_op(EVP_PKEY* k, int op, int padding, const EVP_MD* md, const Bytes& in)
{
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    if (!ctx)
        fail(sw::kUnknown);
    int ok = op == 0   ? EVP_PKEY_sign_init(ctx.get())
             : op == 1 ? EVP_PKEY_decrypt_init(ctx.get())
                       : EVP_PKEY_encrypt_init(ctx.get());
    // Padding 0 leaves the setting alone, which sign needs when it passes an EC key through here.
    if (ok <= 0 || (padding && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0))
        fail(sw::kUnknown);
    // With a digest set, PKCS#1 v1.5 signing puts the value into a DigestInfo; without one the
    // input is padded as it is.
    if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
        fail(sw::kUnknown);
    size_t n = 0;
    auto run = [&](unsigned char* out, size_t* len) {
        return op == 0   ? EVP_PKEY_sign(ctx.get(), out, len, in.data(), in.size())
               : op == 1 ? EVP_PKEY_decrypt(ctx.get(), out, len, in.data(), in.size())
                         : EVP_PKEY_encrypt(ctx.get(), out, len, in.data(), in.size());
    };
    // Run without a buffer, the operation reports the largest size it may need; the second run
    // reports the real one, and the buffer is cut to that. A 16-byte key decrypted with RSA-2048
    // needs a 256-byte buffer first and ends as 16 bytes.
    if (run(nullptr, &n) <= 0)
        fail(sw::kWrongData);
    Bytes out(n);
    if (run(out.data(), &n) <= 0) {
        wipe(out);
        fail(sw::kWrongData);
    }
    out.resize(n);
    return out;
}

// Puts a 4-byte big-endian id before a result: the hash id for signatures, the key's algorithm for
// the other callers.
Bytes with_alg(uint32_t alg, const Bytes& body)
{
    Bytes out;
    put_be32(out, alg);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// 81: public fid, private fid, algorithm, option bytes.
Response gen_keypair(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    if (d.size() != 10)
        return Response(sw::kWrongLength);
    uint32_t alg = be32(d.data() + 4);
    if (!key_bits(alg))
        return Response(sw::kWrongData);
    // Both files first: making the second may move the first.
    key_file(card, be16(d.data()), kPubType, true);
    key_file(card, be16(d.data() + 2), kPriType, true);
    // Looked up afresh now that both exist. If the command names the same id twice, both
    // references mean one file, which cannot have both types, so the next check refuses it.
    FileNode& pub = key_file(card, be16(d.data()), kPubType, false);
    FileNode& pri = key_file(card, be16(d.data() + 2), kPriType, false);
    if (pub.type != kPubType || pri.type != kPriType)
        return Response(sw::kConditionsNotSatisfied);
    // Both files must allow writing before a key is generated, so a refusal on either one leaves
    // both stored keys as they were.
    require_access(card.session(), ac_of(pub, 2));
    require_access(card.session(), ac_of(pri, 2));
    // These arguments are variadic, so the bit count has to be passed as a real size_t; an int
    // would not be converted.
    EVP_PKEY* k = is_rsa(alg) ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(key_bits(alg)))
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve(alg));
    if (!k)
        return Response(sw::kUnknown);
    Pkey key(k);
    Bytes priv = der_private(k);
    store_key(pri, alg, d[8], d[9], priv);
    wipe(priv);
    store_key(pub, alg, d[8], d[9], der_public(k));
    return Response(sw::kOk);
}

// 82 01: fid, algorithm, options, record; 82 00 sk: the record wrapped.
Response import_pub(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    if (d.size() < 8)
        return Response(sw::kWrongLength);
    uint32_t alg = be32(d.data() + 2);
    if (!key_bits(alg))
        return Response(sw::kWrongData);
    Bytes rec(d.begin() + 8, d.end());
    if (c.p1 == 0) {
        SessionKey* sk = session_key(card, c.p2);
        if (!sk)
            return Response(0x6A88);
        Bytes plain;
        if (!aes_key_wrap(false, sk->value.b, rec, plain))
            return Response(sw::kWrongData);
        // From here on rec is the plain record, whichever way it arrived.
        rec = plain;
    } else if (c.p1 != 1 || c.p2 != 0) {
        return Response(sw::kIncorrectP1P2);
    }
    // Parsed before key_file may create anything, so a bad record leaves no empty file behind.
    Pkey k = from_public_record(alg, rec);
    FileNode& f = key_file(card, be16(d.data()), kPubType, true);
    if (f.type != kPubType)
        return Response(sw::kConditionsNotSatisfied);
    require_access(card.session(), ac_of(f, 2));
    store_key(f, alg, d[6], d[7], der_public(k.get()));
    return Response(sw::kOk);
}

// 83 00 sk: private fid, public fid, algorithm, options, wrapped private record.
Response import_pri(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    if (c.p1 != 0)
        return Response(sw::kIncorrectP1P2);
    // The header takes 10 bytes, and 24 is the shortest AES key wrap output: 16 bytes of content
    // plus 8. Note that the private id comes first here, while gen_keypair takes the public one
    // first.
    if (d.size() < 10 + 24)
        return Response(sw::kWrongLength);
    uint32_t alg = be32(d.data() + 4);
    if (!key_bits(alg))
        return Response(sw::kWrongData);
    SessionKey* sk = session_key(card, c.p2);
    if (!sk)
        return Response(0x6A88);
    Secret rec;
    if (!aes_key_wrap(false, sk->value.b, Bytes(d.begin() + 10, d.end()), rec.b))
        return Response(sw::kWrongData);
    // The record has to yield a valid key before any file is made. The files are then created and
    // looked up again as in gen_keypair.
    Pkey k = from_private_record(alg, rec.b);
    key_file(card, be16(d.data()), kPriType, true);
    key_file(card, be16(d.data() + 2), kPubType, true);
    FileNode& pri = key_file(card, be16(d.data()), kPriType, false);
    FileNode& pub = key_file(card, be16(d.data() + 2), kPubType, false);
    if (pri.type != kPriType || pub.type != kPubType)
        return Response(sw::kConditionsNotSatisfied);
    require_access(card.session(), ac_of(pri, 2));
    require_access(card.session(), ac_of(pub, 2));
    Bytes der = der_private(k.get());
    store_key(pri, alg, d[8], d[9], der);
    wipe(der);
    // The public file is filled from the same key object, whose public half was derived from the
    // private record, so the two files match.
    store_key(pub, alg, d[8], d[9], der_public(k.get()));
    return Response(sw::kOk);
}

// 84 01: plain public export; 84 00 sk: wrapped under the session key.
Response export_pub(Card& card, const Command& c)
{
    if (c.data.size() != 2)
        return Response(sw::kWrongLength);
    FileNode& f = key_file(card, be16(c.data.data()), kPubType, false);
    require_access(card.session(), ac_of(f, 1));
    // The stored algorithm sets the layout of the record and also heads the reply, so the receiver
    // can tell how to read it.
    uint32_t alg = stored_alg(f);
    Pkey k = load_key(f, false);
    Bytes rec = public_record(k.get(), alg);
    if (c.p1 == 0) {
        SessionKey* sk = session_key(card, c.p2);
        if (!sk)
            return Response(0x6A88);
        Bytes wrapped;
        if (!aes_key_wrap(true, sk->value.b, rec, wrapped))
            return Response(sw::kConditionsNotSatisfied);
        rec = wrapped;
    } else if (c.p1 != 1 || c.p2 != 0) {
        return Response(sw::kIncorrectP1P2);
    }
    Bytes out;
    put_be32(out, alg);
    // Missing options read as 00 00, and the resize keeps the field at two bytes, so the record
    // starts at offset 6. A plain RSA export is 6 + 264 = 270 bytes, a plain EC one 150.
    Bytes opt = f.props.count("key.opt") ? f.props.at("key.opt") : Bytes{0, 0};
    opt.resize(2);
    out.insert(out.end(), opt.begin(), opt.end());
    out.insert(out.end(), rec.begin(), rec.end());
    return Response(out, sw::kOk);
}

// 8B: a private key never leaves the card.
Response export_pri(Card&, const Command&) { return Response(sw::kConditionsNotSatisfied); }

// Private-key use goes through here: import_session_key, sign and the decrypting side of crypt.
// The third access condition is therefore checked before load_key reads the key. Only the file id
// is read from d; the callers check the rest of its length.
FileNode& private_file(Card& card, const Bytes& d)
{
    if (d.size() < 2)
        fail(sw::kWrongLength);
    FileNode& f = key_file(card, be16(d.data()), kPriType, false);
    if (f.type != kPriType)
        fail(sw::kConditionsNotSatisfied);
    require_access(card.session(), ac_of(f, 3));
    return f;
}

// 85 00 sk: fid, algorithm, the key encrypted to the RSA key (PKCS#1 v1.5).
Response import_session_key(Card& card, const Command& c)
{
    if (c.data.size() < 6)
        return Response(sw::kWrongLength);
    FileNode& f = private_file(card, c.data);
    uint32_t key_alg = stored_alg(f);
    if (!is_rsa(key_alg))
        return Response(sw::kConditionsNotSatisfied);
    uint32_t alg = be32(c.data.data() + 2);
    size_t ks = sym_key_size(alg);
    if (!ks)
        return Response(sw::kWrongData);
    Pkey k = load_key(f, true);
    Secret v{rsa_op(k.get(), 1, RSA_PKCS1_PADDING, nullptr, Bytes(c.data.begin() + 6, c.data.end()))};
    // The decrypted length has to be exactly the key size of the algorithm named in the command.
    if (v.b.size() != ks)
        return Response(sw::kWrongData);
    // The slot is written last, so a failed import keeps the session key that was there.
    SessionKey& slot = session_keys(card).slots[c.p2];
    slot.alg = alg;
    slot.value = v;
    return Response(sw::kOk);
}

// 86 00 sk: the session key encrypted to the RSA key of fid.
Response export_session_key(Card& card, const Command& c)
{
    if (c.data.size() != 2)
        return Response(sw::kWrongLength);
    FileNode& f = key_file(card, be16(c.data.data()), kPubType, false);
    if (!is_rsa(stored_alg(f)))
        return Response(sw::kConditionsNotSatisfied);
    SessionKey* sk = session_key(card, c.p2);
    if (!sk)
        return Response(0x6A88);
    Pkey k = load_key(f, false);
    // The ciphertext is as long as the modulus, so the reply for RSA-2048 is 4 + 256 = 260 bytes.
    return Response(with_alg(sk->alg, rsa_op(k.get(), 2, RSA_PKCS1_PADDING, nullptr, sk->value.b)), sw::kOk);
}

// r || s, each padded to the field size.
Bytes ecdsa_raw(const Bytes& der, size_t fs)
{
    // DER integers vary in length, as leading zeros are dropped, so r and s are padded back to a
    // fixed width: 64 bytes together for P-256, 132 for P-521.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    if (!sig)
        fail(sw::kUnknown);
    Bytes out(2 * fs);
    bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), int(fs)) >= 0 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + fs, int(fs)) >= 0;
    ECDSA_SIG_free(sig);
    if (!ok)
        fail(sw::kUnknown);
    return out;
}

// Reverses ecdsa_raw, because OpenSSL verifies the DER form. raw must hold 2 * fs bytes, which
// verify checks beforehand.
Bytes ecdsa_der(const uint8_t* raw, size_t fs)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw, int(fs), nullptr);
    BIGNUM* s = BN_bin2bn(raw + fs, int(fs), nullptr);
    // ECDSA_SIG_set0 takes over r and s when it succeeds, so they are freed on their own only on
    // this failure path.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig, r, s)) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        fail(sw::kUnknown);
    }
    int n = i2d_ECDSA_SIG(sig, nullptr);
    Bytes out(size_t(n > 0 ? n : 0));
    unsigned char* p = out.data();
    if (n > 0)
        i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return out;
}

// 89 01: fid, hash id, data. RSA: PKCS#1 v1.5 over the DigestInfo of the
// hash (over the data as it is for id 0); EC: ECDSA of the given value.
Response sign(Card& card, const Command& c)
{
    if (c.p1 == 0)
        return Response(sw::kConditionsNotSatisfied);  // no card hash to sign here
    if (c.p1 != 1 || c.p2 != 0)
        return Response(sw::kIncorrectP1P2);
    if (c.data.size() < 7)
        return Response(sw::kWrongLength);
    FileNode& f = private_file(card, c.data);
    uint32_t alg = stored_alg(f);
    uint32_t hash = be32(c.data.data() + 2);
    Bytes data(c.data.begin() + 6, c.data.end());
    Pkey k = load_key(f, true);
    if (is_rsa(alg)) {
        const EVP_MD* md = nullptr;
        if (hash) {
            // The data is itself the hash, so its length must be the digest's, for instance 32
            // bytes for SHA-256.
            md = md_for(hash);
            if (!md || data.size() != size_t(EVP_MD_get_size(md)))
                return Response(sw::kWrongData);
        }
        // PKCS#1 v1.5 padding takes at least 11 bytes, so with id 0 an RSA-2048 key signs up to
        // 245 bytes; more ends in kWrongData.
        return Response(with_alg(hash, rsa_op(k.get(), 0, RSA_PKCS1_PADDING, md, data)), sw::kOk);
    }
    // ECDSA: with a hash id the value is that hash (its length checked), with
    // id 0 any value of 1 to 256 bytes, taken as OpenSSL takes a digest.
    if (hash) {
        const EVP_MD* md = md_for(hash);
        if (!md || data.size() != size_t(EVP_MD_get_size(md)))
            return Response(sw::kWrongData);
    } else if (data.empty() || data.size() > 256) {
        return Response(sw::kWrongLength);
    }
    // rsa_op serves ECDSA too: with padding 0 and no digest it makes no RSA-specific setting, and
    // OpenSSL returns a DER signature that ecdsa_raw unpacks.
    Bytes der = rsa_op(k.get(), 0, 0, nullptr, data);
    return Response(with_alg(hash, ecdsa_raw(der, field_size(alg))), sw::kOk);
}

// 8A 01: fid, hash id, data length, data, signature.
Response verify(Card& card, const Command& c)
{
    if (c.p1 == 0)
        return Response(sw::kConditionsNotSatisfied);
    if (c.p1 != 1 || c.p2 != 0)
        return Response(sw::kIncorrectP1P2);
    const Bytes& d = c.data;
    if (d.size() < 8)
        return Response(sw::kWrongLength);
    // Only the data has a length field; the signature is whatever follows. A 32-byte hash with a
    // P-256 signature makes 8 + 32 + 64 = 104 bytes.
    size_t n = be16(d.data() + 6);
    if (d.size() < 8 + n)
        return Response(sw::kWrongLength);
    FileNode& f = key_file(card, be16(d.data()), kPubType, false);
    uint32_t alg = stored_alg(f);
    uint32_t hash = be32(d.data() + 2);
    Bytes data(d.begin() + 8, d.begin() + 8 + long(n));
    Bytes sig(d.begin() + 8 + long(n), d.end());
    Pkey k = load_key(f, false);
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0)
        return Response(sw::kUnknown);
    if (is_rsa(alg)) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
            return Response(sw::kUnknown);
        if (hash) {
            const EVP_MD* md = md_for(hash);
            if (!md || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
                return Response(sw::kWrongData);
        }
    } else {
        size_t fs = field_size(alg);
        // A signature of the wrong size counts as one that does not match, not as a malformed
        // command.
        if (sig.size() != 2 * fs)
            return Response(kVerifyFailed);
        sig = ecdsa_der(sig.data(), fs);
    }
    // OpenSSL returns 1 only for a match; 0 and negative results both become kVerifyFailed.
    int ok = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
    return Response(ok == 1 ? sw::kOk : kVerifyFailed);
}

// 87 01 encrypt / 87 00 decrypt (PKCS#1 v1.5); 88 01 / 88 00 raw RSA.
Response crypt(Card& card, const Command& c, bool raw)
{
    if (c.p2 != 0 || c.p1 > 1)
        return Response(sw::kIncorrectP1P2);
    if (c.data.size() < 3)
        return Response(sw::kWrongLength);
    Bytes data(c.data.begin() + 2, c.data.end());
    bool pub = c.p1 == 1;
    // The direction picks the file: encryption takes the public one, decryption goes through
    // private_file and its access check.
    FileNode& f = pub ? key_file(card, be16(c.data.data()), kPubType, false) : private_file(card, c.data);
    uint32_t alg = stored_alg(f);
    if (!is_rsa(alg))
        return Response(sw::kConditionsNotSatisfied);
    Pkey k = load_key(f, !pub);
    // Without padding the input must fill the modulus exactly: 128 bytes for RSA-1024, 256 for
    // RSA-2048. A value not below the modulus is refused by OpenSSL and gives kWrongData.
    if (raw && data.size() != size_t(key_bits(alg) / 8))
        return Response(sw::kWrongLength);
    int padding = raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    Bytes out = rsa_op(k.get(), pub ? 2 : 1, padding, nullptr, data);
    Response r(with_alg(alg, out), sw::kOk);
    // After decryption this buffer holds plaintext, so it is wiped once with_alg has copied it
    // into the reply.
    wipe(out);
    return r;
}

}  // namespace

// Ties each instruction byte of class 80 to its handler. 87 and 88 share crypt and differ only in
// the raw flag, which is why they need lambdas.
VTOKEN_COMMANDS(cmd_asym)
{
    registry.add(0x80, 0x81, "AsymGenKeypair", gen_keypair);
    registry.add(0x80, 0x82, "AsymImportPub", import_pub);
    registry.add(0x80, 0x83, "AsymImportPri", import_pri);
    registry.add(0x80, 0x84, "AsymExportPub", export_pub);
    registry.add(0x80, 0x8B, "AsymWrapExportPri", export_pri);
    registry.add(0x80, 0x85, "AsymImportSessionKey", import_session_key);
    registry.add(0x80, 0x86, "AsymExportSessionKey", export_session_key);
    registry.add(0x80, 0x87, "AsymEnDecrypt", [](Card& card, const Command& c) { return crypt(card, c, false); });
    registry.add(0x80, 0x88, "AsymKeyOperation", [](Card& card, const Command& c) { return crypt(card, c, true); });
    registry.add(0x80, 0x89, "AsymSign", sign);
    registry.add(0x80, 0x8A, "AsymVerifySign", verify);
    // Key records and RSA-2048 results exceed 256 bytes; short commands get them whole.
    for (uint8_t ins : {0x84, 0x86, 0x87, 0x88, 0x89})
        registry.allow_long_reply(0x80, ins);
}
