// Rules that hold on every key path, through the exported functions against
// the virtual token, values checked with OpenSSL 3: an unwrap is a creation
// in its session and keeps the template's extractable and sensitive flags; a
// derivation needs CKA_DERIVE and sets the history flags from its base;
// CKA_ALWAYS_AUTHENTICATE true is refused everywhere; a key for trusted
// wrapping leaves only under a trusted key; an IV length without its
// pointer is refused; X9.31 signatures agree with OpenSSL at every padding
// length; the result codes applications act on.
// OpenSSL's own X9.31 block layout, which its EVP layer offers only with a
// hash identifier.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "p11_helpers.h"

using namespace p11t;

namespace {

// Attributes built by hand point at these two. They are not const because pValue in a CK_ATTRIBUTE
// is a plain void pointer.
CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;

// A template built entry by entry; the values live as long as it does.
class Tmpl {
public:
    Tmpl& cls(CK_OBJECT_CLASS c) { return ulong_(CKA_CLASS, c); }
    Tmpl& ulong_(CK_ATTRIBUTE_TYPE t, CK_ULONG v)
    {
        // Makes a buffer of sizeof(CK_ULONG) zero bytes, which the copy then fills in the host's
        // byte order, as the interface expects of a CK_ULONG attribute.
        store.emplace_back(sizeof v);
        std::memcpy(store.back().data(), &v, sizeof v);
        return add(t);
    }
    Tmpl& bool_(CK_ATTRIBUTE_TYPE t, bool v)
    {
        // Count and value: one byte, the size of a CK_BBOOL. A well-formed flag comes from here, a
        // malformed one has to go through bytes().
        store.emplace_back(1, v ? CK_TRUE : CK_FALSE);
        return add(t);
    }
    // Takes the value as it is and checks neither its length nor its content against the type. The
    // result-code test relies on this to send a CK_BBOOL of no byte, of value 2 or of CK_ULONG
    // size.
    Tmpl& bytes(CK_ATTRIBUTE_TYPE t, const Bytes& v)
    {
        store.push_back(v);
        return add(t);
    }
    Tmpl& text(CK_ATTRIBUTE_TYPE t, const std::string& s) { return bytes(t, Bytes(s.begin(), s.end())); }
    // Builds the array afresh on each call, because a copied Tmpl would otherwise carry pointers
    // into the store of the one it was copied from. The result holds until the next get(), a
    // change to the template or its end. An empty value goes out as a null pointer with length 0.
    CK_ATTRIBUTE* get()
    {
        entries.clear();
        for (size_t i = 0; i < types.size(); ++i)
            entries.push_back({types[i], store[i].empty() ? nullptr : store[i].data(), (CK_ULONG)store[i].size()});
        return entries.data();
    }
    // Counts types, not entries, so it is right even before get() has run. Calls below pass get()
    // and count() in one argument list, and C++ leaves the order in which the two are evaluated
    // open.
    CK_ULONG count() const { return (CK_ULONG)types.size(); }

private:
    // Comes last in each adder, after the value has gone into store, so that the two vectors keep
    // the same length.
    Tmpl& add(CK_ATTRIBUTE_TYPE t)
    {
        types.push_back(t);
        return *this;
    }
    // types[i] belongs to store[i]. Repeated types are kept as given, which the tests for an
    // attribute given twice need.
    std::vector<CK_ATTRIBUTE_TYPE> types;
    std::vector<Bytes> store;
    // Scratch space for get(): its pointers lead into store and mean nothing after a change or a
    // copy until get() runs again.
    std::vector<CK_ATTRIBUTE> entries;
};

// AES-ECB of whole blocks, without padding.
Bytes ossl_aes_ecb(const Bytes& key, const Bytes& in, bool enc = true)
{
    // The key length picks the cipher: 16 bytes give AES-128, 24 give AES-192, and any other
    // length falls through to AES-256, so a caller must pass 32 bytes for that one.
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One block more than the input, the most that EVP may write for a block cipher.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, enc ? 1 : 0);
    // EVP pads by default. Left on, a 16-byte key value would encrypt to 32 bytes and could not be
    // compared with what CKM_AES_ECB gives. With it off, the input has to be a multiple of 16
    // bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize((size_t)(n + m));
    return out;
}

// AES-128-CBC encryption without padding. The key and the IV must be 16 bytes each and the input
// whole blocks, so 32 bytes in give 32 bytes out.
Bytes ossl_aes_cbc(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize((size_t)(n + m));
    return out;
}

// Reads one number of the key as big-endian bytes. With width 0 it comes out at its shortest, so
// 65537 becomes 01 00 01. With a width it is filled with zeros on the left, so a 1024-bit key's
// private exponent has 128 bytes even when its top byte is zero.
Bytes bn_of(EVP_PKEY* k, const char* name, size_t width = 0)
{
    // Must start as null: OpenSSL then allocates the number itself, and it is freed here.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    size_t n = width ? width : (size_t)BN_num_bytes(b);
    Bytes out(n);
    BN_bn2binpad(b, out.data(), (int)n);
    BN_free(b);
    return out;
}

// n - s, k bytes.
Bytes reflect(const Bytes& n, const Bytes& s)
{
    // With n = 33 and s = 5 the result is 28, and reflecting 28 gives 5 again. The result is
    // padded to the length of n, so it can be compared byte by byte with a signature and passed on
    // as one. s must not be larger than n.
    BIGNUM* bn = BN_bin2bn(n.data(), (int)n.size(), nullptr);
    BIGNUM* bs = BN_bin2bn(s.data(), (int)s.size(), nullptr);
    BN_sub(bs, bn, bs);
    Bytes out(n.size());
    BN_bn2binpad(bs, out.data(), (int)n.size());
    BN_free(bn);
    BN_free(bs);
    return out;
}

// OpenSSL's X9.31 signature over the bytes as they are: its block, the raw
// private operation, then the smaller of s and n - s.
Bytes ossl_x931_sign(EVP_PKEY* k, const Bytes& n, const Bytes& data)
{
    // Returns an empty value when any OpenSSL step fails, which the caller detects by the length.
    // For a 128-byte modulus, 126 data bytes give 6A, data, CC; 125 give 6B BA, data, CC; fewer
    // put BB bytes between 6B and BA. More than 126 do not fit and fail.
    size_t len = n.size();
    Bytes block(len);
    if (RSA_padding_add_X931(block.data(), (int)len, data.data(), (int)data.size()) != 1)
        return {};
    PCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    Bytes s(len);
    size_t sl = len;
    // Decryption without padding is the bare private exponentiation of the block, which is what
    // signing needs once the block has been laid out by hand. The output must fill the modulus
    // length, because the comparison below counts on equal lengths.
    if (EVP_PKEY_decrypt_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(c.get(), s.data(), &sl, block.data(), len) != 1 || sl != len)
        return {};
    Bytes r = reflect(n, s);
    // Both values are big-endian and equally long, so byte order is number order: 00 FF sorts
    // before 01 00, as 255 is less than 256.
    return std::lexicographical_compare(r.begin(), r.end(), s.begin(), s.end()) ? r : s;
}

// Helpers for calls on the exported functions. The tests start with the user logged in on the
// fixture's session, which is why some of them begin with a logout that must succeed.
class KeyRules : public TokenTest {
protected:
    // Creates an AES key of the given value. Class, key type and value are added after the extra
    // attributes, so extra must not hold any of these: an attribute given twice is refused. The
    // value must have an AES key length. On failure the test is marked failed but goes on, with 0
    // as the handle.
    CK_OBJECT_HANDLE secret(CK_SESSION_HANDLE h, const Bytes& value, Tmpl extra = Tmpl())
    {
        Tmpl t = extra;
        t.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, value);
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t.get(), t.count(), &o));
        return o;
    }
    // A public session key that wraps and unwraps, visible to every session.
    CK_OBJECT_HANDLE public_wrapper(const Bytes& value)
    {
        Tmpl t;
        // CKA_PRIVATE false lets the key outlast a logout and be used with nobody or the security
        // officer logged in. As a session object it lives as long as the fixture's session, so
        // that session must stay open while the key is in use.
        t.bool_(CKA_TOKEN, false).bool_(CKA_PRIVATE, false).bool_(CKA_WRAP, true).bool_(CKA_UNWRAP, true);
        return secret(session, value, t);
    }
    CK_BBOOL flag(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t)
    {
        // 0xEE is neither CK_TRUE nor CK_FALSE, so a flag that the module left unwritten fails a
        // comparison with either.
        CK_BBOOL b = 0xEE;
        CK_ATTRIBUTE a = {t, &b, 1};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1)) << std::hex << t;
        return b;
    }
    // Returns an empty value whenever the read is refused, and the tests use that as the sign of
    // an unreadable key. A value of more than 128 bytes would also come back empty, so this suits
    // the short secrets used here and not larger attributes.
    Bytes value_of(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
    {
        CK_BYTE buf[128];
        CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof buf};
        if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK)
            return {};
        return Bytes(buf, buf + a.ulValueLen);
    }
    CK_RV wrap(CK_MECHANISM* m, CK_OBJECT_HANDLE wk, CK_OBJECT_HANDLE key, Bytes& out)
    {
        // The usual pair of calls: the first, without a buffer, asks for the length, the second
        // fills it. A refusal normally shows in the first call already and is handed back with out
        // untouched. The final resize covers a length query that answered with more than was then
        // written.
        CK_ULONG n = 0;
        CK_RV rv = C_WrapKey(session, m, wk, key, nullptr, &n);
        if (rv != CKR_OK)
            return rv;
        out.assign(n, 0);
        rv = C_WrapKey(session, m, wk, key, out.data(), &n);
        if (rv == CKR_OK)
            out.resize(n);
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> find_label(CK_SESSION_HANDLE h, const std::string& label)
    {
        // The cast drops const because pValue is a plain void pointer; a search template is only
        // read.
        CK_ATTRIBUTE t = {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()};
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, &t, 1));
        // At most 16 matches are returned. That is enough for callers that expect none or one, and
        // a second match would still show in the count.
        CK_OBJECT_HANDLE buf[16];
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_FindObjects(h, buf, 16, &n));
        out.assign(buf, buf + n);
        // The search has to be ended, or the next C_FindObjectsInit on this session answers
        // CKR_OPERATION_ACTIVE.
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return out;
    }
    // Opens a further session on slot 0. PKCS#11 requires the serial flag on each session. Login
    // state belongs to the application and not to one session, so the new session is at once as
    // logged in as the fixture's.
    CK_SESSION_HANDLE open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h));
        return h;
    }
    // An assertion that fails in here leaves this helper and not the test that called it, so the
    // test runs on with the failure recorded. PKCS#11 refuses a security officer login while a
    // read-only session is open.
    void login(CK_USER_TYPE who)
    {
        const char* p = who == CKU_SO ? token_test::kSoPin : token_test::kUserPin;
        ASSERT_EQ(CKR_OK, C_Login(session, who, pin(p), strlen(p)));
    }
};

// ---- unwrap

// An unwrap makes its key as a creation in the session: a read-only session
// no token key, a public session no private key; what was refused is not on
// the card afterwards, what was allowed is.
TEST_F(KeyRules, UnwrapIsACreationInItsSession)
{
    Bytes kek = random_bytes(16), value = random_bytes(16);
    CK_OBJECT_HANDLE wk = public_wrapper(kek);
    // The wrapped form comes from OpenSSL, so the unwrap is tested without relying on the module's
    // own wrapping.
    Bytes wrapped = ossl_aes_ecb(kek, value);
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    // The first four fields say whether the user is logged in, whether the session is read-write,
    // and the template's CKA_TOKEN and CKA_PRIVATE. Where two rules are broken at once, the
    // read-only answer wins: row 1 asks for a private token key in a public read-only session and
    // gets CKR_SESSION_READ_ONLY, not CKR_USER_NOT_LOGGED_IN.
    struct Row {
        bool user, rw, token, priv;
        CK_RV rv;
    } rows[] = {
        {false, false, true, false, CKR_SESSION_READ_ONLY},
        {false, false, true, true, CKR_SESSION_READ_ONLY},
        {false, false, false, true, CKR_USER_NOT_LOGGED_IN},
        {false, false, false, false, CKR_OK},
        {false, true, true, true, CKR_USER_NOT_LOGGED_IN},
        {false, true, false, true, CKR_USER_NOT_LOGGED_IN},
        {false, true, true, false, CKR_OK},
        {true, false, true, true, CKR_SESSION_READ_ONLY},
        {true, false, true, false, CKR_SESSION_READ_ONLY},
        {true, false, false, true, CKR_OK},
        {true, true, true, true, CKR_OK},
    };
    ASSERT_EQ(CKR_OK, C_Logout(session));
    // Login state is common to all sessions, so the rows run in two passes: those without a user
    // first, then one login and the rest.
    for (bool user : {false, true}) {
        if (user)
            login(CKU_USER);
        for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
            const Row& r = rows[i];
            if (r.user != user)
                continue;
            CK_SESSION_HANDLE h = open(r.rw);
            // The label carries the row number, by which the key is looked for after the restart,
            // when its handle no longer counts.
            std::string label = "unwrapped-" + std::to_string(i);
            Tmpl t;
            t.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, r.token).bool_(CKA_PRIVATE, r.priv);
            t.bool_(CKA_EXTRACTABLE, true).text(CKA_LABEL, label);
            CK_OBJECT_HANDLE o = 0;
            EXPECT_EQ(r.rv, C_UnwrapKey(h, &ecb, wk, wrapped.data(), (CK_ULONG)wrapped.size(), t.get(), t.count(), &o))
                << "row " << i;
            // The value has to be read before the session is closed, as closing it destroys the
            // session keys it made. It is readable because the template sets CKA_EXTRACTABLE and
            // leaves CKA_SENSITIVE out.
            if (r.rv == CKR_OK) {
                EXPECT_EQ(value, value_of(h, o)) << "row " << i;
            }
            EXPECT_EQ(CKR_OK, C_CloseSession(h));
        }
    }
    // The card, read by a module started anew.
    restart();
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const Row& r = rows[i];
        auto found = find_label(session, "unwrapped-" + std::to_string(i));
        // Expected on the card are rows 6 and 10, the token keys whose unwrap was allowed. Rows 3
        // and 9 succeeded too, but made session keys. Row 10 is private, so finding it also needs
        // the user to be logged in after the restart.
        size_t want = r.token && r.rv == CKR_OK ? 1 : 0;
        ASSERT_EQ(want, found.size()) << "row " << i;
        if (want) {
            EXPECT_EQ(value, value_of(session, found[0])) << "row " << i;
        }
    }
}

// The template's CKA_EXTRACTABLE and CKA_SENSITIVE stand (false where it is
// silent, as for any secret key made here); a key that came in wrapped is
// neither always sensitive nor never extractable, nor local; only an
// extractable one is wrapped out again.
TEST_F(KeyRules, UnwrapKeepsExtractableAndSensitive)
{
    Bytes kek = random_bytes(16), value = random_bytes(16);
    CK_OBJECT_HANDLE wk = public_wrapper(kek);
    Bytes wrapped = ossl_aes_ecb(kek, value);
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    // Failure messages print these as numbers: "extractable 2 sensitive 0" means true in the
    // template and not given.
    enum { SILENT, NO, YES };
    for (int ext : {SILENT, NO, YES})
        for (int sens : {SILENT, NO, YES}) {
            Tmpl t;
            t.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, false);
            if (ext != SILENT)
                t.bool_(CKA_EXTRACTABLE, ext == YES);
            if (sens != SILENT)
                t.bool_(CKA_SENSITIVE, sens == YES);
            CK_OBJECT_HANDLE o = 0;
            ASSERT_EQ(CKR_OK,
                      C_UnwrapKey(session, &ecb, wk, wrapped.data(), (CK_ULONG)wrapped.size(), t.get(), t.count(), &o));
            std::string what = "extractable " + std::to_string(ext) + " sensitive " + std::to_string(sens);
            EXPECT_EQ(ext == YES ? CK_TRUE : CK_FALSE, flag(session, o, CKA_EXTRACTABLE)) << what;
            EXPECT_EQ(sens == YES ? CK_TRUE : CK_FALSE, flag(session, o, CKA_SENSITIVE)) << what;
            EXPECT_EQ(CK_FALSE, flag(session, o, CKA_ALWAYS_SENSITIVE)) << what;
            EXPECT_EQ(CK_FALSE, flag(session, o, CKA_NEVER_EXTRACTABLE)) << what;
            EXPECT_EQ(CK_FALSE, flag(session, o, CKA_LOCAL)) << what;
            Bytes out;
            if (ext == YES) {
                ASSERT_EQ(CKR_OK, wrap(&ecb, wk, o, out)) << what;
                // ECB has no IV and adds nothing random, so wrapping the same value under the same
                // key must give back the very bytes that came in.
                EXPECT_EQ(wrapped, out) << what;
            } else {
                EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, wrap(&ecb, wk, o, out)) << what;
            }
            // Extractable and readable are different things: a key that is both extractable and
            // sensitive can leave wrapped, yet its value cannot be read. Of the nine combinations,
            // two can be read: extractable true with sensitive false or not given.
            bool readable = ext == YES && sens != YES;
            EXPECT_EQ(readable ? value : Bytes(), value_of(session, o)) << what;
        }
}

// ---- derive

TEST_F(KeyRules, DeriveNeedsDeriveAndSetsTheHistoryFlags)
{
    CK_MECHANISM sha = {CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    Bytes v = random_bytes(32);
    // The template gives no length, so the derived key takes the whole SHA-256 result of 32 bytes.
    // Each call returns a fresh template that the cases can extend.
    auto new_key = [] {
        Tmpl t;
        t.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET).bool_(CKA_TOKEN, false);
        return t;
    };
    // CKA_DERIVE false or missing: refused, nothing made.
    CK_OBJECT_HANDLE no_derive = secret(session, v, Tmpl().bool_(CKA_TOKEN, false));
    Tmpl t0 = new_key();
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_DeriveKey(session, &sha, no_derive, t0.get(), t0.count(), &o));
    EXPECT_EQ(0u, o);

    // A created base (not always sensitive): the new value is SHA-256 of it.
    CK_OBJECT_HANDLE base = secret(session, v, Tmpl().bool_(CKA_TOKEN, false).bool_(CKA_DERIVE, true));
    Tmpl t1 = new_key();
    // Without this the new key would be unextractable and its value could not be compared.
    t1.bool_(CKA_EXTRACTABLE, true);
    ASSERT_EQ(CKR_OK, C_DeriveKey(session, &sha, base, t1.get(), t1.count(), &o));
    EXPECT_EQ(digest(EVP_sha256(), v), value_of(session, o));
    EXPECT_EQ(CK_FALSE, flag(session, o, CKA_ALWAYS_SENSITIVE));
    EXPECT_EQ(CK_FALSE, flag(session, o, CKA_NEVER_EXTRACTABLE));
    EXPECT_EQ(CK_FALSE, flag(session, o, CKA_LOCAL));

    // A generated sensitive, unextractable base: the new key's flags follow
    // the base and its own template.
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
    Tmpl g;
    g.bool_(CKA_TOKEN, false).bool_(CKA_SENSITIVE, true).bool_(CKA_EXTRACTABLE, false).bool_(CKA_DERIVE, true);
    g.ulong_(CKA_VALUE_LEN, 32);
    CK_OBJECT_HANDLE sealed = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKey(session, &gen, g.get(), g.count(), &sealed));
    // The table below holds only for a base with both history flags true, so these two are
    // asserted first.
    ASSERT_EQ(CK_TRUE, flag(session, sealed, CKA_ALWAYS_SENSITIVE));
    ASSERT_EQ(CK_TRUE, flag(session, sealed, CKA_NEVER_EXTRACTABLE));
    // Each history flag is the base's flag combined with the new key's own attribute: always
    // sensitive needs CKA_SENSITIVE true, never extractable needs CKA_EXTRACTABLE false, and an
    // attribute left out counts as false. The base has both true, so {1, 1} gives true and false,
    // and {0, 1} gives false and false. The key derived above from a base with both false had both
    // false as well.
    struct Row {
        int sensitive, extractable;  // -1: not in the template
        CK_BBOOL always_sensitive, never_extractable;
        bool readable;
    } rows[] = {
        {-1, -1, CK_FALSE, CK_TRUE, false}, {1, 0, CK_TRUE, CK_TRUE, false},  {0, 0, CK_FALSE, CK_TRUE, false},
        {1, 1, CK_TRUE, CK_FALSE, false},   {0, 1, CK_FALSE, CK_FALSE, true},
    };
    for (const Row& r : rows) {
        Tmpl t = new_key();
        if (r.sensitive >= 0)
            t.bool_(CKA_SENSITIVE, r.sensitive == 1);
        if (r.extractable >= 0)
            t.bool_(CKA_EXTRACTABLE, r.extractable == 1);
        std::string what = "sensitive " + std::to_string(r.sensitive) + " extractable " + std::to_string(r.extractable);
        CK_OBJECT_HANDLE d = 0;
        ASSERT_EQ(CKR_OK, C_DeriveKey(session, &sha, sealed, t.get(), t.count(), &d)) << what;
        EXPECT_EQ(r.always_sensitive, flag(session, d, CKA_ALWAYS_SENSITIVE)) << what;
        EXPECT_EQ(r.never_extractable, flag(session, d, CKA_NEVER_EXTRACTABLE)) << what;
        EXPECT_EQ(CK_FALSE, flag(session, d, CKA_LOCAL)) << what;
        // Looks at the length alone: 32 bytes if the value could be read, none if it was refused.
        EXPECT_EQ(r.readable, value_of(session, d).size() == 32) << what;
    }

    // The template and the session are checked as for a key generation.
    CK_SESSION_HANDLE ro = open(false);
    // Each case carries its own session, so that the read-only one can stand beside the others.
    // The base and the mechanism are the ones that worked above, which leaves the template or the
    // session as the cause of the refusal.
    struct Bad {
        const char* what;
        CK_SESSION_HANDLE h;
        Tmpl t;
        CK_RV rv;
    } bad[] = {
        {"token key in a read-only session", ro,
         Tmpl().cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET).bool_(CKA_TOKEN, true),
         CKR_SESSION_READ_ONLY},
        {"CKA_LOCAL given", session, new_key().bool_(CKA_LOCAL, false), CKR_TEMPLATE_INCONSISTENT},
        {"CKA_VALUE given", session, new_key().bytes(CKA_VALUE, v), CKR_TEMPLATE_INCONSISTENT},
        {"CKA_ALWAYS_SENSITIVE given", session, new_key().bool_(CKA_ALWAYS_SENSITIVE, true), CKR_TEMPLATE_INCONSISTENT},
        {"CKA_ALWAYS_AUTHENTICATE true", session, new_key().bool_(CKA_ALWAYS_AUTHENTICATE, true),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"another class", session, Tmpl().cls(CKO_DATA), CKR_TEMPLATE_INCOMPLETE},
    };
    // The reference is not const because get() rebuilds the template's entries.
    for (Bad& b : bad) {
        CK_OBJECT_HANDLE d = 0;
        EXPECT_EQ(b.rv, C_DeriveKey(b.h, &sha, base, b.t.get(), b.t.count(), &d)) << b.what;
    }

    // A derived token key is written to the card.
    Tmpl tk;
    tk.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, true).bool_(CKA_EXTRACTABLE, true);
    // A length of 16 takes the first 16 of the 32 digest bytes, which is why the expected value is
    // cut to that size below.
    tk.ulong_(CKA_VALUE_LEN, 16).text(CKA_LABEL, "derived-token-key");
    ASSERT_EQ(CKR_OK, C_DeriveKey(session, &sha, base, tk.get(), tk.count(), &o));
    Bytes want = digest(EVP_sha256(), v);
    want.resize(16);
    restart();
    auto found = find_label(session, "derived-token-key");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(want, value_of(session, found[0]));
}

// ---- CKA_ALWAYS_AUTHENTICATE

TEST_F(KeyRules, AlwaysAuthenticateTrueIsRefusedOnEveryPath)
{
    Bytes kek = random_bytes(16);
    CK_OBJECT_HANDLE wk = public_wrapper(kek);
    CK_OBJECT_HANDLE key = secret(session, random_bytes(16),
                                  Tmpl().bool_(CKA_TOKEN, false).bool_(CKA_DERIVE, true).bool_(CKA_EXTRACTABLE, true));
    EXPECT_EQ(CK_FALSE, flag(session, key, CKA_ALWAYS_AUTHENTICATE));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM sha = {CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    CK_MECHANISM pair = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Bytes wrapped = ossl_aes_ecb(kek, random_bytes(16));
    // Each path runs with true and with false. The run with false has to succeed on the same
    // template, which shows that the refusal comes from the value and not from another attribute
    // or from the attribute being present at all.
    for (bool value : {true, false}) {
        CK_RV want = value ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
        Tmpl aa;
        aa.bool_(CKA_ALWAYS_AUTHENTICATE, value);
        CK_OBJECT_HANDLE o = 0;
        Tmpl c = aa;
        c.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, false).bytes(CKA_VALUE, random_bytes(16));
        EXPECT_EQ(want, C_CreateObject(session, c.get(), c.count(), &o)) << "create " << value;
        Tmpl g = aa;
        g.bool_(CKA_TOKEN, false).ulong_(CKA_VALUE_LEN, 16);
        EXPECT_EQ(want, C_GenerateKey(session, &gen, g.get(), g.count(), &o)) << "generate " << value;
        // A copy takes its other attributes from the source key, so the single attribute is the
        // whole template.
        EXPECT_EQ(want, C_CopyObject(session, key, aa.get(), aa.count(), &o)) << "copy " << value;
        Tmpl u = aa;
        u.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, false);
        EXPECT_EQ(want, C_UnwrapKey(session, &ecb, wk, wrapped.data(), (CK_ULONG)wrapped.size(), u.get(), u.count(), &o))
            << "unwrap " << value;
        Tmpl d = aa;
        d.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET).bool_(CKA_TOKEN, false);
        EXPECT_EQ(want, C_DeriveKey(session, &sha, key, d.get(), d.count(), &o)) << "derive " << value;
        // Not a changeable attribute: false is read-only, true not a value.
        EXPECT_EQ(value ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_ATTRIBUTE_READ_ONLY,
                  C_SetAttributeValue(session, key, aa.get(), aa.count()))
            << "set " << value;
    }
    // A key-pair generation refuses it before the card makes anything.
    Tmpl pub, priv;
    pub.bool_(CKA_TOKEN, true).ulong_(CKA_MODULUS_BITS, 1024);
    priv.bool_(CKA_TOKEN, true).bool_(CKA_PRIVATE, true).bool_(CKA_ALWAYS_AUTHENTICATE, true);
    CK_OBJECT_HANDLE hp = 0, hq = 0;
    // The error code alone could not tell an early refusal from one after the card had generated a
    // pair. An unchanged command count shows that nothing was sent.
    long before = token_test::commands_seen();
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
              C_GenerateKeyPair(session, &pair, pub.get(), pub.count(), priv.get(), priv.count(), &hp, &hq));
    EXPECT_EQ(before, token_test::commands_seen());
    EXPECT_EQ(CK_FALSE, flag(session, key, CKA_ALWAYS_AUTHENTICATE));
}

// ---- CKA_WRAP_WITH_TRUSTED

TEST_F(KeyRules, WrapWithTrustedNeedsATrustedWrappingKey)
{
    // Both values are kept, so that OpenSSL can work out afterwards what each wrapping key should
    // have produced.
    Bytes tv = random_bytes(16), uv = random_bytes(16);
    // Only the security officer marks a key trusted.
    ASSERT_EQ(CKR_OK, C_Logout(session));
    login(CKU_SO);
    // Made by the security officer, who works with public objects, and used later by the user.
    // Being public session keys, they outlive the logout in between.
    CK_OBJECT_HANDLE trusted = public_wrapper(tv), untrusted = public_wrapper(uv);
    CK_ATTRIBUTE mark = {CKA_TRUSTED, &kYes, 1};
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(session, trusted, &mark, 1));
    ASSERT_EQ(CKR_OK, C_Logout(session));
    login(CKU_USER);
    // The same change on the other key, now as the user, has to fail, so that the pair differs in
    // CKA_TRUSTED.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_SetAttributeValue(session, untrusted, &mark, 1));
    ASSERT_EQ(CK_TRUE, flag(session, trusted, CKA_TRUSTED));
    ASSERT_EQ(CK_FALSE, flag(session, untrusted, CKA_TRUSTED));

    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    // One combination of the four is refused: a key that demands a trusted wrapping key, offered
    // to the untrusted one. A key without the demand leaves under either.
    struct Row {
        bool wrap_with_trusted, by_trusted;
        CK_RV rv;
    } rows[] = {
        {true, true, CKR_OK},
        {true, false, CKR_KEY_NOT_WRAPPABLE},
        {false, true, CKR_OK},
        {false, false, CKR_OK},
    };
    for (const Row& r : rows) {
        Bytes v = random_bytes(16);
        CK_OBJECT_HANDLE key = secret(session, v,
                                      Tmpl()
                                          .bool_(CKA_TOKEN, false)
                                          .bool_(CKA_EXTRACTABLE, true)
                                          .bool_(CKA_WRAP_WITH_TRUSTED, r.wrap_with_trusted));
        EXPECT_EQ(r.wrap_with_trusted ? CK_TRUE : CK_FALSE, flag(session, key, CKA_WRAP_WITH_TRUSTED));
        Bytes out;
        EXPECT_EQ(r.rv, wrap(&ecb, r.by_trusted ? trusted : untrusted, key, out))
            << r.wrap_with_trusted << r.by_trusted;
        if (r.rv == CKR_OK) {
            // The two wrapping keys have different values, so equal bytes also show that the key
            // named in the call did the wrapping.
            EXPECT_EQ(ossl_aes_ecb(r.by_trusted ? tv : uv, v), out);
        }
        // Once true it stays true.
        CK_ATTRIBUTE clear = {CKA_WRAP_WITH_TRUSTED, &kNo, 1};
        if (r.wrap_with_trusted) {
            EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_SetAttributeValue(session, key, &clear, 1));
        }
    }
}

// ---- IV parameters

TEST_F(KeyRules, NullIvWithALengthIsRefused)
{
    // The last field says whether the row also tries C_WrapKey and C_UnwrapKey; the RC2 rows stop
    // after the encrypt and decrypt calls.
    struct Row {
        CK_MECHANISM_TYPE mech;
        CK_KEY_TYPE type;
        size_t key_len;
        CK_ULONG iv_len;
        bool wraps;
    } rows[] = {
        {CKM_AES_CBC, CKK_AES, 16, 16, true},  {CKM_AES_CBC_PAD, CKK_AES, 16, 16, true},
        {CKM_DES3_CBC, CKK_DES3, 24, 8, true}, {CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, true},
        {CKM_RC2_CBC, CKK_RC2, 16, 16, false}, {CKM_RC2_CBC_PAD, CKK_RC2, 16, 16, false},
    };
    for (const Row& r : rows) {
        Tmpl t;
        t.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, r.type).bool_(CKA_TOKEN, false).bool_(CKA_WRAP, true);
        t.bool_(CKA_UNWRAP, true).bool_(CKA_EXTRACTABLE, true).bytes(CKA_VALUE, random_bytes(r.key_len));
        CK_OBJECT_HANDLE k = 0;
        ASSERT_EQ(CKR_OK, C_CreateObject(session, t.get(), t.count(), &k)) << std::hex << r.mech;
        // A null pointer with a length that is not zero: 16 for AES and 8 for triple DES are the
        // right IV lengths, so the missing pointer is what must be noticed.
        CK_MECHANISM m = {r.mech, nullptr, r.iv_len};
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_EncryptInit(session, &m, k)) << std::hex << r.mech;
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_DecryptInit(session, &m, k)) << std::hex << r.mech;
        CK_ULONG n = 0;
        if (r.wraps) {
            // The key is offered to itself. It may wrap and is extractable, so neither role gives
            // another reason to refuse, and the error must come already in the length query.
            EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_WrapKey(session, &m, k, k, nullptr, &n)) << std::hex << r.mech;
            // 32 bytes are whole blocks for both ciphers, two of AES or four of triple DES, so the
            // length gives no other ground for refusal.
            CK_BYTE blob[32] = {0};
            Tmpl u;
            u.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, false);
            CK_OBJECT_HANDLE o = 0;
            EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_UnwrapKey(session, &m, k, blob, 32, u.get(), u.count(), &o))
                << std::hex << r.mech;
        }
        // The sessions stay usable: no operation was left started.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_EncryptFinal(session, nullptr, &n));
    }
    // The IV given: AES-CBC as OpenSSL has it.
    Bytes kv = random_bytes(16), iv = random_bytes(16), pt = random_bytes(32);
    CK_OBJECT_HANDLE k = secret(session, kv, Tmpl().bool_(CKA_TOKEN, false));
    CK_MECHANISM m = {CKM_AES_CBC, iv.data(), 16};
    ASSERT_EQ(CKR_OK, C_EncryptInit(session, &m, k));
    // Two blocks, so that the second one also checks the chaining and not just the use of the IV.
    Bytes ct(32);
    CK_ULONG n = 32;
    ASSERT_EQ(CKR_OK, C_Encrypt(session, pt.data(), 32, ct.data(), &n));
    EXPECT_EQ(ossl_aes_cbc(kv, iv, pt), ct);
}

// ---- X9.31 at every padding length

// CKM_RSA_X9_31 over every input length a block can carry (every padding
// length from none, header 6A, through 6B BA to the longest): the token's
// signature equals OpenSSL's byte for byte, and the module verifies
// OpenSSL's signature and its reflection n - s.
TEST_F(KeyRules, X931EveryPaddingLengthAgreesWithOpenSsl)
{
    for (int bits : {1024, 2048}) {
        Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)bits));
        ASSERT_TRUE(k);
        // 128 and 64 bytes for the 1024-bit key, 256 and 128 for the 2048-bit one. The primes and
        // the values for the Chinese remainder form are half as long as the modulus, and the fixed
        // widths keep their leading zeros.
        size_t len = (size_t)bits / 8, half = len / 2;
        Bytes n = bn_of(k.get(), OSSL_PKEY_PARAM_RSA_N, len), e = bn_of(k.get(), OSSL_PKEY_PARAM_RSA_E),
              d = bn_of(k.get(), OSSL_PKEY_PARAM_RSA_D, len), p = bn_of(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half),
              q = bn_of(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half),
              dp = bn_of(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half),
              dq = bn_of(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half),
              qi = bn_of(k.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
        // The last byte is 4 for 1024 bits and 8 for 2048, so the two token keys get different
        // IDs.
        Bytes id = {'x', '9', (CK_BYTE)(bits >> 8)};
        Tmpl pt;
        pt.cls(CKO_PRIVATE_KEY).ulong_(CKA_KEY_TYPE, CKK_RSA).bool_(CKA_TOKEN, true).bool_(CKA_PRIVATE, true);
        pt.bool_(CKA_SIGN, true).bytes(CKA_ID, id).bytes(CKA_MODULUS, n).bytes(CKA_PUBLIC_EXPONENT, e);
        pt.bytes(CKA_PRIVATE_EXPONENT, d).bytes(CKA_PRIME_1, p).bytes(CKA_PRIME_2, q).bytes(CKA_EXPONENT_1, dp);
        pt.bytes(CKA_EXPONENT_2, dq).bytes(CKA_COEFFICIENT, qi);
        CK_OBJECT_HANDLE priv = 0, pub = 0;
        ASSERT_EQ(CKR_OK, C_CreateObject(session, pt.get(), pt.count(), &priv)) << bits;
        Tmpl ut;
        // The public half is a session object, while the private key above is a token object.
        ut.cls(CKO_PUBLIC_KEY).ulong_(CKA_KEY_TYPE, CKK_RSA).bool_(CKA_TOKEN, false).bool_(CKA_VERIFY, true);
        ut.bytes(CKA_MODULUS, n).bytes(CKA_PUBLIC_EXPONENT, e);
        ASSERT_EQ(CKR_OK, C_CreateObject(session, ut.get(), ut.count(), &pub)) << bits;
        CK_MECHANISM raw = {CKM_RSA_X9_31, nullptr, 0};
        // A block needs two bytes besides the data, a header and the CC at the end. For 1024 bits
        // l runs from 0 to 126, for 2048 bits from 0 to 254. At l = 0 of the smaller key the block
        // is 6B, 125 times BB, BA and CC.
        for (size_t l = 0; l + 2 <= len; ++l) {
            Bytes data = random_bytes(l);
            // An empty vector may give a null pointer. Pointing at a real byte with length 0 makes
            // the case an empty message and not a missing argument.
            CK_BYTE none = 0;
            CK_BYTE* in = l ? data.data() : &none;
            Bytes theirs = ossl_x931_sign(k.get(), n, data);
            ASSERT_EQ(len, theirs.size()) << bits << " length " << l;

            ASSERT_EQ(CKR_OK, C_SignInit(session, &raw, priv));
            // X9.31 padding has nothing random in it and the smaller of the two forms is always
            // chosen, so both sides have a single right answer and can be compared byte for byte.
            Bytes ours(len);
            CK_ULONG ol = (CK_ULONG)len;
            ASSERT_EQ(CKR_OK, C_Sign(session, in, (CK_ULONG)l, ours.data(), &ol)) << bits << " length " << l;
            ASSERT_EQ(len, ol);
            EXPECT_EQ(theirs, ours) << bits << " length " << l;
            // Raising n - s to the odd public exponent gives n minus the block, so a verifier that
            // accepts both forms has to recognise either result. OpenSSL's signature is the
            // smaller of the pair, which makes its reflection the larger.
            for (const Bytes& s : {theirs, reflect(n, theirs)}) {
                ASSERT_EQ(CKR_OK, C_VerifyInit(session, &raw, pub));
                EXPECT_EQ(CKR_OK, C_Verify(session, in, (CK_ULONG)l, (CK_BYTE*)s.data(), (CK_ULONG)s.size()))
                    << bits << " length " << l;
            }
            // An empty message has no byte to change. Otherwise one bit of the last byte is
            // flipped, which keeps the length and so the padding, and leaves the data as the one
            // difference.
            if (l) {
                Bytes other = data;
                other[l - 1] ^= 0x01;
                ASSERT_EQ(CKR_OK, C_VerifyInit(session, &raw, pub));
                EXPECT_EQ(CKR_SIGNATURE_INVALID,
                          C_Verify(session, other.data(), (CK_ULONG)l, theirs.data(), (CK_ULONG)theirs.size()))
                    << bits << " length " << l;
            }
        }
    }
}

// ---- result codes

TEST_F(KeyRules, ResultCodesApplicationsActOn)
{
    CK_MECHANISM aes_ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM hmac = {CKM_SHA256_HMAC, nullptr, 0};
    CK_MECHANISM derive = {CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    const CK_OBJECT_HANDLE none = 0x7FFFFFF0;
    // Can wrap and can be wrapped, so in the two C_WrapKey rows with an unknown handle that handle
    // is the one thing wrong.
    CK_OBJECT_HANDLE key = secret(session, random_bytes(16),
                                  Tmpl().bool_(CKA_TOKEN, false).bool_(CKA_EXTRACTABLE, true).bool_(CKA_WRAP, true));
    Tmpl mt;
    // Built by hand because secret() makes AES keys, and the MAC rows need a generic secret that
    // may sign.
    mt.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET).bool_(CKA_TOKEN, false).bool_(CKA_SIGN, true);
    mt.bytes(CKA_VALUE, random_bytes(32));
    CK_OBJECT_HANDLE mac_key = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, mt.get(), mt.count(), &mac_key));
    CK_BYTE buf[64] = {0};
    CK_ULONG n = sizeof buf;
    CK_OBJECT_HANDLE o = 0;
    CK_SLOT_INFO si;
    Tmpl u;
    u.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, false);
    Tmpl no_class;
    no_class.ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, false).bytes(CKA_VALUE, random_bytes(16));
    // Takes the template by value and returns the extended copy, so good_secret stays as it is for
    // the other cases and for the last row, which must succeed.
    auto with = [](Tmpl t, CK_ATTRIBUTE_TYPE type, const Bytes& v) { return t.bytes(type, v); };
    Tmpl good_secret;
    good_secret.cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, random_bytes(16));
    Bytes ulong_true(sizeof(CK_ULONG), 0);
    // On a little-endian machine this is a CK_ULONG of 1. Its first byte alone would pass as
    // CK_TRUE, so the module has to look at the length to refuse it.
    ulong_true[0] = 1;
    Tmpl long_bool = with(good_secret, CKA_TOKEN, ulong_true);
    // The braces matter: Bytes{2} is one byte of value 2, whereas Bytes(2) would be two zero
    // bytes.
    Tmpl two = with(good_secret, CKA_SENSITIVE, Bytes{2});
    Tmpl empty_bool = with(good_secret, CKA_ENCRYPT, Bytes());
    Tmpl twice = good_secret;
    twice.text(CKA_LABEL, "one").text(CKA_LABEL, "two");
    Tmpl gen_twice;
    // The attribute is repeated with the same value, and that is refused just like the two
    // different labels above.
    gen_twice.bool_(CKA_TOKEN, false).ulong_(CKA_VALUE_LEN, 16).bool_(CKA_TOKEN, false);
    Tmpl set_two, set_twice;
    set_two.bytes(CKA_DECRYPT, Bytes{0xFF});
    set_twice.text(CKA_LABEL, "a").text(CKA_LABEL, "b");
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};

    // The calls are stored and run one by one in the loop below, in table order. The lambdas
    // capture by reference, so the templates, keys and buffers above must live until the loop is
    // done.
    struct Row {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV rv;
    } rows[] = {
        {"C_GetSlotInfo of no slot", [&] { return C_GetSlotInfo(17, &si); }, CKR_SLOT_ID_INVALID},
        {"C_GetSlotInfo of the token's slot", [&] { return C_GetSlotInfo(0, &si); }, CKR_OK},
        {"C_CloseAllSessions of no slot", [&] { return C_CloseAllSessions(17); }, CKR_SLOT_ID_INVALID},
        {"C_SeedRandom null seed", [&] { return C_SeedRandom(session, nullptr, 8); }, CKR_ARGUMENTS_BAD},
        {"C_SeedRandom", [&] { return C_SeedRandom(session, buf, 8); }, CKR_OK},
        {"C_CreateObject without CKA_CLASS",
         [&] { return C_CreateObject(session, no_class.get(), no_class.count(), &o); }, CKR_TEMPLATE_INCOMPLETE},
        {"C_EncryptInit unknown key", [&] { return C_EncryptInit(session, &aes_ecb, none); }, CKR_KEY_HANDLE_INVALID},
        {"C_DecryptInit unknown key", [&] { return C_DecryptInit(session, &aes_ecb, none); }, CKR_KEY_HANDLE_INVALID},
        {"C_SignInit unknown key", [&] { return C_SignInit(session, &hmac, none); }, CKR_KEY_HANDLE_INVALID},
        {"C_VerifyInit unknown key", [&] { return C_VerifyInit(session, &hmac, none); }, CKR_KEY_HANDLE_INVALID},
        {"C_DigestKey unknown key",
         [&] {
             // C_DigestKey needs a digest under way, so one is started here. C_DigestFinal then
             // clears it away for the rows that follow; its own result does not matter, and the
             // code of C_DigestKey is what the row returns.
             CK_RV rv = C_DigestInit(session, &sha);
             if (rv != CKR_OK)
                 return rv;
             rv = C_DigestKey(session, none);
             CK_ULONG l = sizeof buf;
             C_DigestFinal(session, buf, &l);
             return rv;
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_WrapKey unknown wrapping key", [&] { return C_WrapKey(session, &aes_ecb, none, key, nullptr, &n); },
         CKR_WRAPPING_KEY_HANDLE_INVALID},
        {"C_WrapKey unknown key", [&] { return C_WrapKey(session, &aes_ecb, key, none, nullptr, &n); },
         CKR_KEY_HANDLE_INVALID},
        {"C_UnwrapKey unknown unwrapping key",
         [&] { return C_UnwrapKey(session, &aes_ecb, none, buf, 16, u.get(), u.count(), &o); },
         CKR_UNWRAPPING_KEY_HANDLE_INVALID},
        {"C_DeriveKey unknown base", [&] { return C_DeriveKey(session, &derive, none, u.get(), u.count(), &o); },
         CKR_KEY_HANDLE_INVALID},
        {"C_Login null PIN", [&] { return C_Login(session, CKU_USER, nullptr, 4); }, CKR_ARGUMENTS_BAD},
        {"C_Login context-specific, no operation", [&] { return C_Login(session, CKU_CONTEXT_SPECIFIC, pin("x"), 1); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_Login context-specific during a MAC",
         [&] {
             CK_RV rv = C_SignInit(session, &hmac, mac_key);
             if (rv != CKR_OK)
                 return rv;
             // The PIN is the right one, so the refusal has to come from the operation: its key
             // does not ask for a login of its own. The MAC is then finished to leave the session
             // free.
             rv = C_Login(session, CKU_CONTEXT_SPECIFIC, pin(token_test::kUserPin), strlen(token_test::kUserPin));
             CK_ULONG l = sizeof buf;
             C_SignFinal(session, buf, &l);
             return rv;
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_FindObjectsInit while a search is active",
         [&] {
             // A search without a template matches every object the session can see. The two keys
             // made above are among them, so the first search cannot come back empty.
             CK_RV rv = C_FindObjectsInit(session, nullptr, 0);
             if (rv != CKR_OK)
                 return rv;
             CK_RV second = C_FindObjectsInit(session, nullptr, 0);
             // The first search goes on.
             CK_OBJECT_HANDLE h[4];
             CK_ULONG c = 0;
             EXPECT_EQ(CKR_OK, C_FindObjects(session, h, 4, &c));
             EXPECT_LT(0u, c);
             // Ended before the row returns, so that a later search on the shared session can
             // start.
             EXPECT_EQ(CKR_OK, C_FindObjectsFinal(session));
             return second;
         },
         CKR_OPERATION_ACTIVE},
        {"CK_BBOOL of CK_ULONG size", [&] { return C_CreateObject(session, long_bool.get(), long_bool.count(), &o); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"CK_BBOOL of value 2", [&] { return C_CreateObject(session, two.get(), two.count(), &o); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"CK_BBOOL of no byte", [&] { return C_CreateObject(session, empty_bool.get(), empty_bool.count(), &o); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_SetAttributeValue CK_BBOOL 0xFF", [&] { return C_SetAttributeValue(session, key, set_two.get(), 1); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_CreateObject attribute twice", [&] { return C_CreateObject(session, twice.get(), twice.count(), &o); },
         CKR_TEMPLATE_INCONSISTENT},
        {"C_GenerateKey attribute twice",
         [&] { return C_GenerateKey(session, &gen, gen_twice.get(), gen_twice.count(), &o); },
         CKR_TEMPLATE_INCONSISTENT},
        {"C_SetAttributeValue attribute twice", [&] { return C_SetAttributeValue(session, key, set_twice.get(), 2); },
         CKR_TEMPLATE_INCONSISTENT},
        {"C_CreateObject as it should be",
         [&] { return C_CreateObject(session, good_secret.get(), good_secret.count(), &o); }, CKR_OK},
    };
    // The rows share one session, so each must leave no operation active. A row that does not
    // match is reported by name and the rest still run.
    for (Row& r : rows)
        EXPECT_EQ(r.rv, r.call()) << r.what;

    // Before C_Initialize every call but C_GetFunctionList and C_Initialize
    // answers that the module is not initialised.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    // The slot is valid and answered CKR_OK in the table, so the missing initialisation is the
    // reason here. The session calls below use a handle from before C_Finalize and must give this
    // same code, not one about the handle or the PIN.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSlotInfo(0, &si));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_CloseAllSessions(0));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Login(session, CKU_USER, pin("x"), 1));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_SeedRandom(session, buf, 1));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetFunctionStatus(session));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetOperationState(session, buf, &n));
    CK_FUNCTION_LIST_PTR fl = nullptr;
    // Works without initialisation because an application fetches the function table first and
    // finds C_Initialize in it.
    EXPECT_EQ(CKR_OK, C_GetFunctionList(&fl));
    // Leaves the module started again, as the test found it.
    start();
}

}  // namespace
