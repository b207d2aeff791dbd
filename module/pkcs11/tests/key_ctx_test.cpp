// Key-context base (bookkeeping, fail-closed defaults), card algorithm
// parameters and the PKCS#5 block padding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cert_parse_ossl.h"
#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_object.h"
#include "test_util.h"

namespace {

// A class that overrides nothing: every result is the base's.
class bare_ctx : public pkcs11_key_ctx {
public:
    // The null key and token mean that no result below can come from a key. begin, check and end
    // open up the base's own state steps, so a test can call them directly.
    explicit bare_ctx(const CK_MECHANISM* m) : pkcs11_key_ctx(m, nullptr, nullptr) {}
    CK_RV begin() { return begin_op(); }
    CK_RV check() const { return check_op(); }
    CK_RV end() { return end_op(); }
};

// Walks one context through its states: made, active, finished, then active again. Each
// expectation rests on the calls before it, so the order of the lines is part of the test.
TEST(KeyCtxBase, BookkeepingStates)
{
    CK_BYTE iv[4] = {1, 2, 3, 4};
    CK_MECHANISM m = {CKM_AES_CBC, iv, sizeof iv};
    bare_ctx c(&m);
    EXPECT_EQ(CKM_AES_CBC, c.get_mechansim_type());
    CK_ULONG len = 0;
    // Pointers are compared, not bytes: the context hands back the caller's own parameter, so iv
    // has to outlive c.
    EXPECT_EQ(iv, c.get_mechanism_parameter(&len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0u, c.get_key_handle());  // made for a mechanism: no serial number
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, c.check());
    // The update is refused just as check() is, since no begin or init has come first.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, c.sign_update(iv, 4));
    EXPECT_EQ(CKR_OK, c.begin());
    EXPECT_TRUE(c.is_active());
    EXPECT_EQ(CKR_OK, c.check());
    EXPECT_EQ(CKR_OK, c.end());
    EXPECT_TRUE(c.is_finished());
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, c.check());
    EXPECT_EQ(CKR_OK, c.end());  // finishing twice changes nothing
    EXPECT_TRUE(c.is_finished());
    EXPECT_FALSE(c.is_active());
    EXPECT_EQ(CKR_OK, c.sign_init());  // a new init makes it active again
    EXPECT_TRUE(c.is_active());

    // Contexts made without a mechanism do take serial numbers. Declarators are initialised left
    // to right, so a gets its number first and b the next one; another such context made between
    // them would break the +1.
    pkcs11_key_ctx a, b;
    EXPECT_EQ(a.get_key_handle() + 1, b.get_key_handle());
}

TEST(KeyCtxBase, NothingIsReportedMadeOrValidWithoutComputing)
{
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    CK_BYTE in[8] = {0}, out[64];
    // Pass 0 ends through sign_final and pass 1 through the one-shot sign. Each pass makes a new
    // context, so the first ending cannot influence the second.
    for (int step = 0; step < 2; ++step) {
        bare_ctx c(&m);
        ASSERT_EQ(CKR_OK, c.sign_init());
        ASSERT_EQ(CKR_OK, c.sign_update(in, 8));
        CK_ULONG len = sizeof out;
        // The fill makes a write visible: after the refusal out[0] must still be 0x5A and len
        // still 64.
        std::memset(out, 0x5A, sizeof out);
        if (step == 0) {
            EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.sign_final(out, &len));
        } else {
            EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.sign(in, 8, out, &len));
        }
        EXPECT_EQ(sizeof out, len);
        EXPECT_EQ(0x5A, out[0]);
    }
    bare_ctx c(&m);
    CK_ULONG len = sizeof out;
    // Only verify is initialised on this context. The digest, encrypt and decrypt calls still
    // expect CKR_FUNCTION_NOT_SUPPORTED and not CKR_OPERATION_NOT_INITIALIZED.
    ASSERT_EQ(CKR_OK, c.verify_init());
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.verify(in, 8, out, 16));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.verify_final(out, 16));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.digest_final(out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.encrypt_final(out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.decrypt_final(out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.encrypt(in, 8, out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.decrypt(in, 8, out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.digest(in, 8, out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.sign_recover_init());
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.sign_recover(in, 8, out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.verify_recover_init());
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.verify_recover(in, 8, out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.generate_key());
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.generate_key_pair(nullptr, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.wrap_key(nullptr, out, &len));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.unwrap_key(in, 8, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, c.derive_key(nullptr));
}

TEST(CardAlgo, MechanismRows)
{
    struct row {
        CK_MECHANISM_TYPE type;
        // Key, block and hash sizes are in bytes. AES_CBC and AES_CBC_PAD share one algorithm
        // number and differ only in padding, so the number alone does not tell whether to pad.
        CK_ULONG algo, key, block, hash, padding, kind;
    } rows[] = {
        {CKM_SHA256, 0x40000013, 0, 0, 32, 0, 3},
        {CKM_MD5_RSA_PKCS, 0x40000000, 0, 0, 16, 0, 2},
        {CKM_SHA1_RSA_PKCS_PSS, 0x40000011, 0, 0, 20, 0, 2},
        {CKM_SHA224_RSA_PKCS, 0x40000012, 0, 0, 28, 0, 3},
        {CKM_SHA512_256, 0x40000017, 0, 0, 32, 0, 3},
        {CKM_DES_CBC_PAD, 0x40002100, 8, 8, 0, 1, 1},
        {CKM_DES3_ECB, 0x40002120, 8, 8, 0, 0, 1},
        {CKM_DES3_CBC_PAD, 0x40002121, 8, 8, 0, 1, 1},
        {CKM_AES_CBC, 0x40002001, 16, 16, 0, 0, 1},
        {CKM_AES_CBC_PAD, 0x40002001, 16, 16, 0, 1, 1},
        {CKM_RSA_PKCS, 0, 0, 0, 0, 0, 0},
        {CKM_SHA256_HMAC, 0, 0, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        pkcs11_algo a;
        CK_MECHANISM m = {r.type, nullptr, 0};
        // The last two rows also return CKR_OK, with every value zero, so a caller has to look at
        // get_algo() to learn whether a number was set.
        EXPECT_EQ(CKR_OK, a.init_from_P11_mech(&m, nullptr));
        EXPECT_EQ(r.algo, a.get_algo()) << std::hex << r.type;
        EXPECT_EQ(r.key, a.get_key_size()) << std::hex << r.type;
        EXPECT_EQ(r.block, a.get_block_size()) << std::hex << r.type;
        EXPECT_EQ(r.hash, a.get_hash_val_size()) << std::hex << r.type;
        EXPECT_EQ(r.padding, a.get_padding_mode()) << std::hex << r.type;
        EXPECT_EQ(r.kind, a.get_algo_type()) << std::hex << r.type;
    }
    // The key length travels in key_size from CKA_VALUE_LEN.
    tmpl_builder b;
    // With a key object the size comes from the key: 32 replaces the 16 that the AES row gives
    // without one, while the algorithm number stays the same.
    b.ulong_(CKA_VALUE_LEN, 32);
    pkcs11_object* key = pkcs11_object::create_object(b.get(), b.count());
    ASSERT_NE(nullptr, key);
    pkcs11_algo a;
    CK_MECHANISM m = {CKM_AES_CBC, nullptr, 0};
    a.init_from_P11_mech(&m, key);
    EXPECT_EQ(32u, a.get_key_size());
    EXPECT_EQ(0x40002001u, a.get_algo());
    // Rounds down to whole blocks: 47 holds two blocks of 16, so 32.
    EXPECT_EQ(32u, a.get_block_alignment_len(47));
    // Rounds up: 33 needs three blocks, so 48. Rounding to the 32-byte key size would give 64, so
    // this also shows that the block size is used.
    EXPECT_EQ(48u, a.get_alignment_len(33));
    // Padding adds at least one byte, so a length that is already a multiple grows by a whole
    // block: 32 becomes 48.
    EXPECT_EQ(48u, a.get_padding_len(32));
    delete key;
    EXPECT_EQ(8u, pkcs11_algo::get_key_size_by_type(CKK_DES));
    // The size by key type is the full 24 bytes, whereas the DES3 mechanism rows above expect a
    // key size of 8.
    EXPECT_EQ(24u, pkcs11_algo::get_key_size_by_type(CKK_DES3));
    EXPECT_EQ(16u, pkcs11_algo::get_key_size_by_type(CKK_AES));
}

TEST(BlockPadding, PadAndUnpad)
{
    CK_BYTE buf[32];
    CK_ULONG n = 0;
    std::memset(buf, 0xEE, sizeof buf);
    // Eight bytes already fill a block, so a whole block of eights is added and n becomes 16. The
    // buffer needs room for up to one block beyond the data.
    EXPECT_EQ(0, pkcs11_pkcs5_padding(8, buf, 8, &n));
    EXPECT_EQ(16u, n);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(8, buf[i]);
    // A null buffer with no data yields just the padded length, one full block.
    EXPECT_EQ(0, pkcs11_pkcs5_padding(8, nullptr, 0, &n));
    EXPECT_EQ(8u, n);
    // Writes three bytes of value 3 at 13 to 15. The unpadding below reads this same buffer: the
    // last byte is 3, so 16 - 3 leaves 13.
    EXPECT_EQ(0, pkcs11_pkcs5_padding(16, buf, 13, &n));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(0, pkcs11_pkcs5_unpadding(16, buf, 16, &n));
    EXPECT_EQ(13u, n);
    EXPECT_EQ(0, buf[13]);  // pad bytes zeroed as they pass

    struct row {
        CK_ULONG length;
        CK_BYTE last;
        int rv;
    } rows[] = {{32, 17, 2}, {32, 0, 2}, {31, 1, 1}, {0, 0, 2}, {16, 16, 0}};
    for (const row& r : rows) {
        // Every byte has the same value, so the pad bytes agree with each other and only the
        // length or the value can cause a refusal. The buffer is rebuilt per row because unpadding
        // writes to it.
        std::vector<CK_BYTE> v(32, r.last);
        EXPECT_EQ(r.rv, pkcs11_pkcs5_unpadding(16, v.data(), r.length, &n)) << r.length << " " << int(r.last);
    }
    std::vector<CK_BYTE> v(32, 0);
    v[31] = 3;
    v[30] = 3;
    v[29] = 3;
    EXPECT_EQ(0, pkcs11_pkcs5_unpadding(16, v.data(), 32, &n));
    EXPECT_EQ(29u, n);
    EXPECT_EQ(0, v[29] | v[30] | v[31]);
    // The successful call cleared these bytes, so the pad is set up again before one byte is made
    // to differ.
    v[31] = 3;
    v[30] = 3;
    v[29] = 2;  // a differing pad byte
    EXPECT_EQ(2, pkcs11_pkcs5_unpadding(16, v.data(), 32, &n));
}

TEST(KeyManager, GenericRefusalsBeforeAnyMaker)
{
    // Static because a member function of a local class cannot use the automatic variables of the
    // enclosing function.
    static int made = 0;
    struct local {
        static pkcs11_key_ctx* maker(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
        {
            ++made;
            return new pkcs11_key_ctx(m, k, t);
        }
    };
    // Factories are registered for the class, not for km, so the maker has to be removed again at
    // the end or it would stay registered for later tests.
    pkcs11_key_manager::add_factory(local::maker);
    pkcs11_key_manager km;
    tmpl_builder b;
    b.ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_ENCRYPT, true);
    b.bool_(CKA_DECRYPT, false).bool_(CKA_TOKEN, false);
    pkcs11_object* aes = pkcs11_object::create_object(0, b.get(), b.count());
    ASSERT_NE(nullptr, aes);
    pkcs11_key_ctx* ctx = nullptr;
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0}, aes_ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM none = {CKM_SHA384_HMAC, nullptr, 0};
    // The key permits encryption, so only the clash between an RSA mechanism and an AES key can
    // refuse this. The next call has a fitting type but CKA_DECRYPT is false.
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, km.create_key_ctx(&rsa, aes, nullptr, CKA_ENCRYPT, &ctx));
    EXPECT_EQ(CKK_AES, aes->get_key_type());
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, km.create_key_ctx(&aes_ecb, aes, nullptr, CKA_DECRYPT, &ctx));
    EXPECT_EQ(CKR_MECHANISM_INVALID, km.create_key_ctx(&none, aes, nullptr, 0, &ctx));
    // No refusal reached the maker or touched the output pointer.
    EXPECT_EQ(0, made);
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(CKR_OK, km.create_key_ctx(&aes_ecb, aes, nullptr, CKA_ENCRYPT, &ctx));
    EXPECT_EQ(1, made);
    EXPECT_EQ(1, km.get_count());
    // The first remove finds the entry and returns 0; the second finds nothing and returns 1.
    // Removing does not free the context, so the delete below is the caller's duty.
    EXPECT_EQ(0, km.remove(ctx));
    EXPECT_EQ(1, km.remove(ctx));
    delete ctx;
    // The template never sets CKA_EXTRACTABLE, and such a key is refused for wrapping.
    EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, pkcs11_key_manager::check_wrappable(aes));
    pkcs11_key_manager::remove_factory(local::maker);
    pkcs11_object::destroy_object(aes);
}

// Asks for the length first, then fetches the value. A missing attribute comes back as an empty
// vector, so a comparison with real key bytes fails.
ossl::bytes bytes_of(pkcs11_object* o, CK_ATTRIBUTE_TYPE t)
{
    CK_ULONG n = 0;
    if (o->get_attribute2(t, nullptr, &n) != CKR_OK)
        return ossl::bytes();
    ossl::bytes v(n);
    o->get_attribute2(t, v.data(), &n);
    return v;
}

TEST(RsaPrivateKeyRecord, AttributesFromDerKeys)
{
    struct row {
        int p_bits, q_bits;
        bool pkcs8;
    } rows[] = {{512, 512, true}, {1024, 1024, false}, {1024, 1024, true}, {1008, 1008, true}};
    for (const row& r : rows) {
        ossl::rsa_parts parts = ossl::rsa_custom(r.p_bits, r.q_bits, 0);
        ossl::pkey_ptr k = ossl::rsa_from_parts(parts);
        ossl::bytes der = r.pkcs8 ? ossl::der_pkcs8(k.get()) : ossl::der_traditional(k.get());
        int bits = BN_num_bits(parts.n.get());
        // Field widths follow the modulus, not each number's own length. For 2016 bits kb is 2023
        // / 8 = 252 and h is 2031 / 16 = 126.
        int kb = (bits + 7) / 8, h = (bits + 15) / 16;
        pkcs11_object* o = pkcs11_object::create_object(nullptr, 0);
        ASSERT_NE(nullptr, o);
        ASSERT_EQ(CKR_OK, pkcs11_key_ctx::pk_ctx_to_rsa_pri_blob(der.data(), der.size(), o)) << bits;
        EXPECT_EQ(ossl::bn_bytes(parts.n.get(), kb), bytes_of(o, CKA_MODULUS)) << bits;
        EXPECT_EQ(ossl::bn_bytes(parts.d.get(), kb), bytes_of(o, CKA_PRIVATE_EXPONENT)) << bits;
        EXPECT_EQ(ossl::bn_bytes(parts.p.get(), h), bytes_of(o, CKA_PRIME_1)) << bits;
        EXPECT_EQ(ossl::bn_bytes(parts.q.get(), h), bytes_of(o, CKA_PRIME_2)) << bits;
        EXPECT_EQ(ossl::bn_bytes(parts.dp.get(), h), bytes_of(o, CKA_EXPONENT_1)) << bits;
        EXPECT_EQ(ossl::bn_bytes(parts.dq.get(), h), bytes_of(o, CKA_EXPONENT_2)) << bits;
        EXPECT_EQ(ossl::bn_bytes(parts.qinv.get(), h), bytes_of(o, CKA_COEFFICIENT)) << bits;
        // The exponent 65537 is held as four big-endian bytes, leading zero included.
        EXPECT_EQ((ossl::bytes{0, 1, 0, 1}), bytes_of(o, CKA_PUBLIC_EXPONENT)) << bits;
        delete o;
    }
    // Not a DER private key, cut short, or a public key: nothing is set.
    ossl::pkey_ptr k = ossl::rsa_key(1024);
    ossl::bytes der = ossl::der_pkcs8(k.get());
    ossl::bytes cut(der.begin(), der.begin() + der.size() / 2);
    // 0x30 is the DER SEQUENCE tag, so the junk begins plausibly but holds another sequence where
    // a private key has its version integer.
    ossl::bytes junk(300, 0x30);
    // The third input is the same key as PEM text: a good key in the wrong encoding is refused
    // too.
    for (const ossl::bytes& b : {cut, junk, ossl::pem_private(k.get())}) {
        pkcs11_object* o = pkcs11_object::create_object(nullptr, 0);
        EXPECT_EQ(CKR_DATA_INVALID, pkcs11_key_ctx::pk_ctx_to_rsa_pri_blob(b.data(), b.size(), o));
        EXPECT_FALSE(o->has_attribute(CKA_MODULUS));
        EXPECT_FALSE(o->has_attribute(CKA_PRIVATE_EXPONENT));
        delete o;
    }
    // A prime wider than its 128-byte field does not fit the records.
    ossl::rsa_parts wide = ossl::rsa_custom(1000, 1048, 0);
    ossl::pkey_ptr wk = ossl::rsa_from_parts(wide);
    ossl::bytes wder = ossl::der_pkcs8(wk.get());
    pkcs11_object* o = pkcs11_object::create_object(nullptr, 0);
    EXPECT_EQ(CKR_DATA_INVALID, pkcs11_key_ctx::pk_ctx_to_rsa_pri_blob(wder.data(), wder.size(), o));
    EXPECT_EQ(CKR_DATA_INVALID, pkcs11_key_ctx::pk_ctx_to_rsa_pri_blob(nullptr, 10, o));
    EXPECT_FALSE(o->has_attribute(CKA_PRIME_2));
    delete o;
}

}  // namespace
