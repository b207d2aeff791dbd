// The mechanism list through the exported functions against the virtual
// token: exactly the mechanisms that have a context, the fixed rows first;
// every listed mechanism does what its information claims; raw
// CKM_RSA_PKCS_PSS over a caller's hash, checked with OpenSSL.
#include <openssl/rsa.h>

#include <algorithm>
#include <map>

#include "p11_helpers.h"

using namespace p11t;

namespace {

// Every mechanism with a context in the module, in the order of the list:
// the token's fixed rows (without CKM_SHA384_HMAC, which has none), then the
// others.
const CK_MECHANISM_TYPE kListed[] = {
    CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_RSA_PKCS,
    CKM_RSA_X_509,
    CKM_SHA1_RSA_PKCS,
    CKM_RSA_X9_31_KEY_PAIR_GEN,
    CKM_RSA_X9_31,
    CKM_SHA1_RSA_X9_31,
    CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,
    CKM_MD5_RSA_PKCS,
    CKM_MD5,
    CKM_SHA_1,
    CKM_SHA256,
    CKM_SHA512,
    CKM_DES_KEY_GEN,
    CKM_DES_ECB,
    CKM_DES_CBC,
    CKM_DES_CBC_PAD,
    CKM_DES3_KEY_GEN,
    CKM_DES3_ECB,
    CKM_DES3_CBC,
    CKM_DES3_CBC_PAD,
    CKM_AES_KEY_GEN,
    CKM_AES_ECB,
    CKM_AES_CBC,
    CKM_AES_CBC_PAD,
    CKM_RC2_KEY_GEN,
    CKM_RC2_ECB,
    CKM_RC2_CBC,
    CKM_RC4_KEY_GEN,
    CKM_RC4,
    CKM_MD5_KEY_DERIVATION,
    CKM_SHA1_KEY_DERIVATION,
    CKM_SHA256_KEY_DERIVATION,
    CKM_SHA512_KEY_DERIVATION,
    CKM_MD5_HMAC,
    CKM_SHA_1_HMAC,
    CKM_SHA256_HMAC,
    CKM_SHA512_HMAC,
    CKM_GENERIC_SECRET_KEY_GEN,
    CKM_EC_KEY_PAIR_GEN,
    CKM_ECDSA,
    CKM_ECDSA_SHA1,
    CKM_ECDSA_SHA256,
    CKM_ECDSA_SHA384,
    CKM_ECDSA_SHA512,
    // beyond the fixed rows
    CKM_RSA_PKCS_OAEP,
    CKM_RSA_PKCS_PSS,
    CKM_SHA1_RSA_PKCS_PSS,
    CKM_SHA224_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS,
    CKM_SHA512_RSA_PKCS_PSS,
    CKM_SHA224_RSA_PKCS,
    CKM_SHA224,
    CKM_SHA384,
    CKM_SHA512_224,
    CKM_SHA512_256,
    CKM_RC2_CBC_PAD,
};
// Number of rows up to and including CKM_ECDSA_SHA512, which is therefore at index 46. Adding or
// removing a fixed row in kListed means changing this as well.
const size_t kFixedListed = 47;

// Mechanisms that have no context: refused by C_GetMechanismInfo and absent.
const CK_MECHANISM_TYPE kUnlisted[] = {
    CKM_SHA384_HMAC, CKM_SHA384_KEY_DERIVATION, CKM_ECDSA_SHA224, CKM_SHA224_HMAC, CKM_SHA224_RSA_PKCS_PSS + 100,
    CKM_AES_GCM,     CKM_RSA_PKCS_TPM_1_1,      CKM_SHA512_T};

// Tells key_for which key an operation gets. K_NONE is for the digests, which take no key.
enum KeyKind { K_NONE, K_RSA, K_EC, K_AES, K_DES, K_DES3, K_RC2, K_RC4, K_GENERIC };

// One row per listed mechanism. The data length has to suit the mechanism: whole blocks for plain
// ECB and CBC, 33 bytes where padding must fill up a block, the full 256 bytes of a 2048-bit
// modulus for CKM_RSA_X_509, and 0 for generation and derivation.
struct Use {
    CK_MECHANISM_TYPE type;
    KeyKind key;
    size_t data;  // bytes encrypted, signed or digested
};

// What each listed mechanism is tried with.
const Use kUses[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, K_RSA, 0},
    {CKM_RSA_PKCS, K_RSA, 32},
    {CKM_RSA_X_509, K_RSA, 256},
    {CKM_SHA1_RSA_PKCS, K_RSA, 100},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, K_RSA, 0},
    {CKM_RSA_X9_31, K_RSA, 20},
    {CKM_SHA1_RSA_X9_31, K_RSA, 100},
    {CKM_SHA256_RSA_PKCS, K_RSA, 100},
    {CKM_SHA384_RSA_PKCS, K_RSA, 100},
    {CKM_SHA512_RSA_PKCS, K_RSA, 100},
    {CKM_MD5_RSA_PKCS, K_RSA, 100},
    {CKM_MD5, K_NONE, 77},
    {CKM_SHA_1, K_NONE, 77},
    {CKM_SHA256, K_NONE, 77},
    {CKM_SHA512, K_NONE, 77},
    {CKM_DES_KEY_GEN, K_DES, 0},
    {CKM_DES_ECB, K_DES, 32},
    {CKM_DES_CBC, K_DES, 32},
    {CKM_DES_CBC_PAD, K_DES, 33},
    {CKM_DES3_KEY_GEN, K_DES3, 0},
    {CKM_DES3_ECB, K_DES3, 32},
    {CKM_DES3_CBC, K_DES3, 32},
    {CKM_DES3_CBC_PAD, K_DES3, 33},
    {CKM_AES_KEY_GEN, K_AES, 0},
    {CKM_AES_ECB, K_AES, 32},
    {CKM_AES_CBC, K_AES, 32},
    {CKM_AES_CBC_PAD, K_AES, 33},
    {CKM_RC2_KEY_GEN, K_RC2, 0},
    {CKM_RC2_ECB, K_RC2, 32},
    {CKM_RC2_CBC, K_RC2, 32},
    {CKM_RC4_KEY_GEN, K_RC4, 0},
    {CKM_RC4, K_RC4, 33},
    {CKM_MD5_KEY_DERIVATION, K_GENERIC, 0},
    {CKM_SHA1_KEY_DERIVATION, K_GENERIC, 0},
    {CKM_SHA256_KEY_DERIVATION, K_GENERIC, 0},
    {CKM_SHA512_KEY_DERIVATION, K_GENERIC, 0},
    {CKM_MD5_HMAC, K_GENERIC, 50},
    {CKM_SHA_1_HMAC, K_GENERIC, 50},
    {CKM_SHA256_HMAC, K_GENERIC, 50},
    {CKM_SHA512_HMAC, K_GENERIC, 50},
    {CKM_GENERIC_SECRET_KEY_GEN, K_GENERIC, 0},
    {CKM_EC_KEY_PAIR_GEN, K_EC, 0},
    {CKM_ECDSA, K_EC, 32},
    {CKM_ECDSA_SHA1, K_EC, 100},
    {CKM_ECDSA_SHA256, K_EC, 100},
    {CKM_ECDSA_SHA384, K_EC, 100},
    {CKM_ECDSA_SHA512, K_EC, 100},
    {CKM_RSA_PKCS_OAEP, K_RSA, 32},
    {CKM_RSA_PKCS_PSS, K_RSA, 32},
    {CKM_SHA1_RSA_PKCS_PSS, K_RSA, 100},
    {CKM_SHA224_RSA_PKCS_PSS, K_RSA, 100},
    {CKM_SHA256_RSA_PKCS_PSS, K_RSA, 100},
    {CKM_SHA384_RSA_PKCS_PSS, K_RSA, 100},
    {CKM_SHA512_RSA_PKCS_PSS, K_RSA, 100},
    {CKM_SHA224_RSA_PKCS, K_RSA, 100},
    {CKM_SHA224, K_NONE, 77},
    {CKM_SHA384, K_NONE, 77},
    {CKM_SHA512_224, K_NONE, 77},
    {CKM_SHA512_256, K_NONE, 77},
    {CKM_RC2_CBC_PAD, K_RC2, 33},
};

// CKA_EC_PARAMS for the lasting EC pair made by keys() and for the short-lived one made when
// key-pair generation is tried.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A mechanism with the parameter block its context needs.
struct MechParam {
    // pParameter points at a member of this same object, so a MechParam must live as long as its
    // mechanism is in use.
    CK_MECHANISM m;
    // AES takes all 16 bytes; DES, DES3 and RC2 have 8-byte blocks and take the first half.
    CK_BYTE iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The effective key size in bits, a parameter of RC2 apart from the key length: the key made
    // by keys() has 16 bytes.
    CK_ULONG rc2_bits = 64;
    // Same layout as the PKCS#11 parameter of RC2 in CBC mode: the effective bits first, then the
    // IV.
    struct {
        CK_ULONG ulEffectiveBits;
        CK_BYTE iv[8];
    } rc2_cbc;
    CK_RSA_PKCS_PSS_PARAMS pss;
    // SHA-256 for both hash and mask, with no label. On a 2048-bit key this leaves 256 - 2 * 32 -
    // 2 = 190 bytes, enough for the 32 bytes of data and for a wrapped 16-byte AES key.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};

    // The default values of the members are in place before this body runs, so iv can be copied
    // here. Mechanisms not named in the switch keep a null parameter of length 0.
    explicit MechParam(CK_MECHANISM_TYPE t) : m{t, nullptr, 0}
    {
        rc2_cbc.ulEffectiveBits = 64;
        memcpy(rc2_cbc.iv, iv, 8);
        switch (t) {
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
        case CKM_DES3_CBC:
        case CKM_DES3_CBC_PAD: set(iv, 8); break;
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD: set(iv, 16); break;
        // RC2 in ECB mode has no IV; its whole parameter is the number of effective bits.
        case CKM_RC2_ECB: set(&rc2_bits, sizeof rc2_bits); break;
        case CKM_RC2_CBC:
        case CKM_RC2_CBC_PAD: set(&rc2_cbc, sizeof rc2_cbc); break;
        case CKM_RSA_PKCS_OAEP: set(&oaep, sizeof oaep); break;
        // The raw form does not name a hash, so SHA-256 is picked here. This must agree with the
        // 32 bytes that kUses gives for CKM_RSA_PKCS_PSS.
        case CKM_RSA_PKCS_PSS: pss_of(CKM_SHA256, CKG_MGF1_SHA256, 32); break;
        case CKM_SHA1_RSA_PKCS_PSS: pss_of(CKM_SHA_1, CKG_MGF1_SHA1, 20); break;
        case CKM_SHA224_RSA_PKCS_PSS: pss_of(CKM_SHA224, CKG_MGF1_SHA224, 28); break;
        case CKM_SHA256_RSA_PKCS_PSS: pss_of(CKM_SHA256, CKG_MGF1_SHA256, 32); break;
        case CKM_SHA384_RSA_PKCS_PSS: pss_of(CKM_SHA384, CKG_MGF1_SHA384, 48); break;
        case CKM_SHA512_RSA_PKCS_PSS: pss_of(CKM_SHA512, CKG_MGF1_SHA512, 64); break;
        default: break;
        }
    }
    // A copy would carry a pParameter that still points into the object it was copied from.
    MechParam(const MechParam&) = delete;
    void set(void* p, CK_ULONG n)
    {
        m.pParameter = p;
        m.ulParameterLen = n;
    }
    // Each caller passes the hash's own length as the salt length, 20 for SHA-1 up to 64 for
    // SHA-512.
    void pss_of(CK_MECHANISM_TYPE h, CK_RSA_PKCS_MGF_TYPE g, CK_ULONG s)
    {
        pss = {h, g, s};
        set(&pss, sizeof pss);
    }
};

// Holds one key of each kind for trying out mechanisms. keys() has to run before key_for is asked
// for anything; the test that only compares the list does without it.
class MechanismTruth : public TokenTest {
protected:
    std::vector<CK_MECHANISM_TYPE> list()
    {
        // The usual two calls: a null buffer asks for the count, the second call fills the vector,
        // and the resize follows the count it reports.
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_GetMechanismList(0, nullptr, &n));
        std::vector<CK_MECHANISM_TYPE> out(n);
        EXPECT_EQ(CKR_OK, C_GetMechanismList(0, out.data(), &n));
        out.resize(n);
        return out;
    }

    // One template for all secret key types, with every use allowed. The key is neither sensitive
    // nor locked in, because value_of reads it back and the wrapping check exports it.
    CK_OBJECT_HANDLE secret(CK_KEY_TYPE kt, size_t len)
    {
        Bytes v = random_bytes(len);
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt},
                            {CKA_TOKEN, &no, 1},           {CKA_VALUE, v.data(), (CK_ULONG)v.size()},
                            {CKA_ENCRYPT, &yes, 1},        {CKA_DECRYPT, &yes, 1},
                            {CKA_SIGN, &yes, 1},           {CKA_VERIFY, &yes, 1},
                            {CKA_WRAP, &yes, 1},           {CKA_UNWRAP, &yes, 1},
                            {CKA_DERIVE, &yes, 1},         {CKA_SENSITIVE, &no, 1},
                            {CKA_EXTRACTABLE, &yes, 1}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(session, t, sizeof t / sizeof t[0], &o));
        return o;
    }

    void keys()
    {
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        // 2048 bits make the modulus 256 bytes, the length of the CKM_RSA_X_509 data in kUses.
        CK_ULONG bits = 2048;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_MODULUS_BITS, &bits, sizeof bits},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_ENCRYPT, &yes, 1},
                             {CKA_WRAP, &yes, 1}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &yes, 1},
                             {CKA_SIGN, &yes, 1},
                             {CKA_DECRYPT, &yes, 1},
                             {CKA_UNWRAP, &yes, 1}};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &gen, pt, 5, st, 5, &rsa_pub, &rsa_priv));
        CK_MECHANISM ecgen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        // Unlike the RSA pair, this one is set up for signing and verifying only.
        CK_ATTRIBUTE ept[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_VERIFY, &yes, 1},
                              {CKA_EC_PARAMS, (void*)kP256.data(), (CK_ULONG)kP256.size()}};
        CK_ATTRIBUTE est[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &ecgen, ept, 3, est, 3, &ec_pub, &ec_priv));
        // Lengths are in bytes. The AES key is also the target of the wrapping check; its 16 bytes
        // are whole blocks for the 8-byte and 16-byte ciphers, so it needs no padding.
        secrets[K_AES] = secret(CKK_AES, 16);
        secrets[K_DES] = secret(CKK_DES, 8);
        secrets[K_DES3] = secret(CKK_DES3, 24);
        secrets[K_RC2] = secret(CKK_RC2, 16);
        secrets[K_RC4] = secret(CKK_RC4, 16);
        secrets[K_GENERIC] = secret(CKK_GENERIC_SECRET, 32);
    }

    // The key a flag's operation starts with: the public half for
    // encryption, verification and wrapping, else the private one.
    CK_OBJECT_HANDLE key_for(KeyKind k, bool public_half)
    {
        if (k == K_RSA)
            return public_half ? rsa_pub : rsa_priv;
        if (k == K_EC)
            return public_half ? ec_pub : ec_priv;
        // Secret keys ignore public_half: the same key encrypts and decrypts, signs and verifies.
        // Looking up a kind without a key, such as K_NONE, yields handle 0.
        return secrets[k];
    }

    Bytes value_of(CK_OBJECT_HANDLE o) { return attr(o, CKA_VALUE); }

    CK_OBJECT_HANDLE rsa_pub = 0, rsa_priv = 0, ec_pub = 0, ec_priv = 0;
    std::map<KeyKind, CK_OBJECT_HANDLE> secrets;
};

// Returns null for a mechanism without a row, which the test below reports as a failure. A newly
// listed mechanism therefore needs a row in kUses before it can pass.
const Use* use_of(CK_MECHANISM_TYPE t)
{
    for (const Use& u : kUses)
        if (u.type == t)
            return &u;
    return nullptr;
}

}  // namespace

// The list is the table: every mechanism with a context, the fixed rows
// first and in their order, nothing twice; those without a context are
// neither listed nor described.
TEST_F(MechanismTruth, ListIsEveryMechanismWithAContext)
{
    std::vector<CK_MECHANISM_TYPE> got = list();
    std::vector<CK_MECHANISM_TYPE> want(std::begin(kListed), std::end(kListed));
    // This has to stop the test on a mismatch, since the loop below indexes both vectors up to
    // want.size().
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(want[i], got[i]) << "position " << i;
    ASSERT_GE(got.size(), kFixedListed);
    // Index 46 is the last fixed row, so a later entry that slipped in between would be caught
    // here too.
    EXPECT_EQ((CK_MECHANISM_TYPE)CKM_ECDSA_SHA512, got[kFixedListed - 1]) << "the fixed rows come first";
    for (CK_MECHANISM_TYPE t : kUnlisted) {
        CK_MECHANISM_INFO mi;
        // Both views must agree: no information is given and the type does not appear in the list.
        EXPECT_EQ(CKR_MECHANISM_INVALID, C_GetMechanismInfo(0, t, &mi)) << std::hex << t;
        EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), t)) << std::hex << t;
    }
    // A short buffer gets the count and nothing else.
    std::vector<CK_MECHANISM_TYPE> few(3, 0xDEAD);
    CK_ULONG n = 3;
    // n goes in as room for 3 entries and comes back as the full count, 60. The 0xDEAD fill shows
    // that not even the first three entries were written.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetMechanismList(0, few.data(), &n));
    EXPECT_EQ(want.size(), n);
    EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(3, 0xDEAD), few);
}

// Every listed mechanism is described sanely, and every operation its flags
// claim runs once through the exported functions with a key of its kind.
TEST_F(MechanismTruth, EveryListedMechanismWorksAsItsInfoSays)
{
    keys();
    // The body is a lambda called on the spot, so a failed ASSERT leaves only the current
    // mechanism and the loop goes on with the next.
    for (CK_MECHANISM_TYPE t : list())
        [&] {
            SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << t);
            const Use* use = use_of(t);
            ASSERT_NE(nullptr, use) << "listed without a use in the test table";
            CK_MECHANISM_INFO mi = {};
            ASSERT_EQ(CKR_OK, C_GetMechanismInfo(0, t, &mi));
            EXPECT_LE(mi.ulMinKeySize, mi.ulMaxKeySize);
            const CK_FLAGS ops = CKF_ENCRYPT | CKF_DECRYPT | CKF_DIGEST | CKF_SIGN | CKF_VERIFY | CKF_GENERATE |
                                 CKF_GENERATE_KEY_PAIR | CKF_WRAP | CKF_UNWRAP | CKF_DERIVE;
            EXPECT_NE(0u, mi.flags & ops) << "no operation claimed";
            // CKF_HW says where the work is done and is not an operation, so it is the only other
            // flag let through.
            EXPECT_EQ(0u, mi.flags & ~(ops | CKF_HW)) << "unknown flags";
            // Key-pair generation is left out because its range is that of the keys it makes,
            // which need not end at 2048.
            if (use->key == K_RSA && !(mi.flags & CKF_GENERATE_KEY_PAIR)) {
                EXPECT_GE(mi.ulMinKeySize, 1024u);
                EXPECT_EQ(2048u, mi.ulMaxKeySize);
            }
            // The range runs from P-256 to P-521 and applies to EC key-pair generation as well.
            if (use->key == K_EC) {
                EXPECT_EQ(256u, mi.ulMinKeySize);
                EXPECT_EQ(521u, mi.ulMaxKeySize);
            }
            // The same parameter block serves all operations on this mechanism, so decryption
            // starts from the IV that encryption used.
            MechParam mp(t);
            CK_MECHANISM* m = &mp.m;
            Bytes data = random_bytes(use->data);
            // Raw RSA treats the 256 bytes as one number, which must be smaller than the modulus.
            // A 2048-bit modulus has its top bit set, so a zero first byte is enough. Decryption
            // has to give that zero back for the comparison to hold.
            if (t == CKM_RSA_X_509)
                data[0] = 0;  // below the modulus

            if (mi.flags & CKF_GENERATE_KEY_PAIR) {
                CK_BBOOL yes = CK_TRUE;
                CK_ULONG bits = 1024;
                CK_OBJECT_HANDLE a = 0, b = 0;
                // Both public templates have two entries, so the call can pass 2 whichever one the
                // key kind selects.
                CK_ATTRIBUTE rsa_pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
                CK_ATTRIBUTE ec_pt[] = {{CKA_TOKEN, &yes, 1},
                                        {CKA_EC_PARAMS, (void*)kP256.data(), (CK_ULONG)kP256.size()}};
                CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
                EXPECT_EQ(CKR_OK, C_GenerateKeyPair(session, m, use->key == K_EC ? ec_pt : rsa_pt, 2, st, 3, &a, &b));
                // Both halves are token objects and would stay on the card for the rest of the
                // test if not destroyed here.
                EXPECT_EQ(CKR_OK, C_DestroyObject(session, a));
                EXPECT_EQ(CKR_OK, C_DestroyObject(session, b));
            }
            if (mi.flags & CKF_GENERATE) {
                // The card's generic secrets are token keys; the host's keys session keys.
                CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
                CK_BBOOL on_card = use->key == K_GENERIC ? CK_TRUE : CK_FALSE;
                // 16 bytes for AES and 32 for RC2, RC4 and generic secrets. DES and DES3 do not
                // use it.
                CK_ULONG len = use->key == K_AES ? 16 : 32;
                CK_ATTRIBUTE tt[] = {{CKA_CLASS, &cls, sizeof cls},
                                     {CKA_TOKEN, &on_card, 1},
                                     {CKA_PRIVATE, &on_card, 1},
                                     {CKA_VALUE_LEN, &len, sizeof len}};
                // DES and DES3 keys have a fixed length, so they must not be given one.
                // CKA_VALUE_LEN is last in the template, and passing a count of 3 leaves it out.
                bool sized = use->key != K_DES && use->key != K_DES3;
                CK_OBJECT_HANDLE o = 0;
                EXPECT_EQ(CKR_OK, C_GenerateKey(session, m, tt, sized ? 4 : 3, &o));
                // Only the token key needs removing; a session key goes away with its session.
                if (on_card) {
                    EXPECT_EQ(CKR_OK, C_DestroyObject(session, o));
                }
            }
            if (mi.flags & CKF_DIGEST) {
                ASSERT_EQ(CKR_OK, C_DigestInit(session, m));
                CK_ULONG n = 0;
                // Asking for the length must not end the operation, since the next call digests
                // under the same C_DigestInit.
                ASSERT_EQ(CKR_OK, C_Digest(session, data.data(), data.size(), nullptr, &n));
                Bytes out(n);
                EXPECT_EQ(CKR_OK, C_Digest(session, data.data(), data.size(), out.data(), &n));
                // For digests the key size in the information is the output length in bits:
                // SHA-256 gives 256 / 8 = 32, SHA-512/224 gives 224 / 8 = 28.
                EXPECT_EQ(mi.ulMaxKeySize / 8, n) << "the digest length the information names";
            }
            if (mi.flags & CKF_ENCRYPT) {
                ASSERT_EQ(CKR_OK, C_EncryptInit(session, m, key_for(use->key, true)));
                CK_ULONG n = 0;
                // The length query may answer with more than is needed, so ct is cut to the length
                // the real call reports.
                ASSERT_EQ(CKR_OK, C_Encrypt(session, data.data(), data.size(), nullptr, &n));
                Bytes ct(n);
                ASSERT_EQ(CKR_OK, C_Encrypt(session, data.data(), data.size(), ct.data(), &n));
                ct.resize(n);
                if (mi.flags & CKF_DECRYPT) {
                    ASSERT_EQ(CKR_OK, C_DecryptInit(session, m, key_for(use->key, false)));
                    // The spare 16 bytes give room for one more block. Comparing after the resize
                    // proves that padding was removed: 33 bytes become 40 with an 8-byte block or
                    // 48 with AES, and must come back as 33.
                    Bytes pt(ct.size() + 16);
                    n = pt.size();
                    ASSERT_EQ(CKR_OK, C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n));
                    pt.resize(n);
                    EXPECT_EQ(data, pt);
                }
            } else if (mi.flags & CKF_DECRYPT) {
                // A claim to decrypt cannot be tried without ciphertext, so a mechanism that
                // claims only that half is reported instead of passed over.
                ADD_FAILURE() << "decrypts without encrypting";
            }
            if (mi.flags & CKF_SIGN) {
                Bytes sig;
                // RSA and EC sign with the private half and verify with the public one; the HMACs
                // use the same generic secret for both.
                ASSERT_EQ(CKR_OK, sign(m, key_for(use->key, false), data, sig));
                if (mi.flags & CKF_VERIFY) {
                    EXPECT_EQ(CKR_OK, verify(m, key_for(use->key, true), data, sig));
                }
            } else if (mi.flags & CKF_VERIFY) {
                ADD_FAILURE() << "verifies without signing";
            }
            if (mi.flags & CKF_WRAP) {
                // For the AES mechanisms key_for returns this same key, so there the key is
                // wrapped under itself.
                CK_OBJECT_HANDLE target = secrets[K_AES];
                CK_ULONG n = 0;
                ASSERT_EQ(CKR_OK, C_WrapKey(session, m, key_for(use->key, true), target, nullptr, &n));
                Bytes w(n);
                ASSERT_EQ(CKR_OK, C_WrapKey(session, m, key_for(use->key, true), target, w.data(), &n));
                w.resize(n);
                if (mi.flags & CKF_UNWRAP) {
                    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
                    CK_KEY_TYPE kt = CKK_AES;
                    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
                    // The template gives no length, so the module has to find the 16 bytes by
                    // itself. The new key is readable and not sensitive, which the comparison of
                    // the two values depends on.
                    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &cls, sizeof cls},
                                         {CKA_KEY_TYPE, &kt, sizeof kt},
                                         {CKA_TOKEN, &no, 1},
                                         {CKA_SENSITIVE, &no, 1},
                                         {CKA_EXTRACTABLE, &yes, 1}};
                    CK_OBJECT_HANDLE back = 0;
                    ASSERT_EQ(CKR_OK,
                              C_UnwrapKey(session, m, key_for(use->key, false), w.data(), w.size(), ut, 5, &back));
                    EXPECT_EQ(value_of(target), value_of(back));
                }
            } else if (mi.flags & CKF_UNWRAP) {
                ADD_FAILURE() << "unwraps without wrapping";
            }
            if (mi.flags & CKF_DERIVE) {
                CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
                CK_KEY_TYPE kt = CKK_GENERIC_SECRET;
                CK_BBOOL no = CK_FALSE;
                // Again no length is given, which leaves the size of the derived key to the
                // module. Only the return code is checked, not the value.
                CK_ATTRIBUTE dt[] = {{CKA_CLASS, &cls, sizeof cls},
                                     {CKA_KEY_TYPE, &kt, sizeof kt},
                                     {CKA_TOKEN, &no, 1}};
                CK_OBJECT_HANDLE o = 0;
                EXPECT_EQ(CKR_OK, C_DeriveKey(session, m, secrets[K_GENERIC], dt, 3, &o));
            }
        }();
}

namespace {

// Keeps one RSA pair in two shapes: the module's handles, and an OpenSSL public key built from the
// same modulus and exponent. generate() has to run before anything else is used.
class RawPss : public TokenTest {
protected:
    void generate(CK_ULONG bits)
    {
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_MODULUS_BITS, &bits, sizeof bits},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_ENCRYPT, &yes, 1}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &m, pt, 4, st, 4, &pub, &priv));
        // Rebuilt from the attributes the module reports, so a wrong modulus or exponent would
        // show up as signatures that do not verify in OpenSSL.
        ossl = rsa_public(attr(pub, CKA_MODULUS), attr(pub, CKA_PUBLIC_EXPONENT));
        ASSERT_TRUE(ossl);
    }
    // OpenSSL's verification of a PSS signature over the hash (salt of the
    // hash length, MGF1 with the same hash).
    bool ossl_verify(const EVP_MD* md, const Bytes& hash, const Bytes& sig)
    {
        PCtx c(EVP_PKEY_CTX_new(ossl.get(), nullptr));
        // The padding has to be set first, because OpenSSL accepts the salt length and the MGF1
        // hash only where the padding mode allows them. The hash goes in as it is; nothing here
        // hashes again. A step that fails gives false, just like a bad signature.
        return c && EVP_PKEY_verify_init(c.get()) > 0 &&
               EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
               EVP_PKEY_CTX_set_signature_md(c.get(), md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md) > 0 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), RSA_PSS_SALTLEN_DIGEST) > 0 &&
               EVP_PKEY_verify(c.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
    }
    // Uses the same settings as ossl_verify, but with a key passed in, so that it can sign with
    // one the module has never held. An empty result means that OpenSSL failed at some step.
    Bytes ossl_sign_with(EVP_PKEY* k, const EVP_MD* md, const Bytes& hash)
    {
        PCtx c(EVP_PKEY_CTX_new(k, nullptr));
        size_t n = 0;
        if (!c || EVP_PKEY_sign_init(c.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(c.get(), md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), RSA_PSS_SALTLEN_DIGEST) <= 0 ||
            EVP_PKEY_sign(c.get(), nullptr, &n, hash.data(), hash.size()) <= 0)
            return {};
        Bytes sig(n);
        if (EVP_PKEY_sign(c.get(), sig.data(), &n, hash.data(), hash.size()) <= 0)
            return {};
        sig.resize(n);
        return sig;
    }

    CK_OBJECT_HANDLE pub = 0, priv = 0;
    Pkey ossl;
};

// len does double duty as the length of the hash and of the salt. The last field is the mechanism
// that hashes the message itself and then makes the same kind of signature.
struct Hash {
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG len;
    CK_MECHANISM_TYPE hash_and_sign;
};
// Each row uses one hash throughout, for the input and for the mask, as ossl_verify also does with
// its single md.
const Hash kHashes[] = {
    {CKM_SHA_1, CKG_MGF1_SHA1, 20, CKM_SHA1_RSA_PKCS_PSS},
    {CKM_SHA224, CKG_MGF1_SHA224, 28, CKM_SHA224_RSA_PKCS_PSS},
    {CKM_SHA256, CKG_MGF1_SHA256, 32, CKM_SHA256_RSA_PKCS_PSS},
    {CKM_SHA384, CKG_MGF1_SHA384, 48, CKM_SHA384_RSA_PKCS_PSS},
    {CKM_SHA512, CKG_MGF1_SHA512, 64, CKM_SHA512_RSA_PKCS_PSS},
};

}  // namespace

// A PSS signature over the caller's hash verifies in OpenSSL with every
// hash, and as a signature of the message by the hash-and-sign mechanism;
// OpenSSL's own PSS signatures verify on the module; a changed hash does not.
TEST_F(RawPss, SignaturesAgreeWithOpenSslAndTheHashAndSignForm)
{
    // The modulus must hold hash, salt and 2 more bytes. SHA-512 needs 64 + 64 + 2 = 130, which
    // fits in the 256 bytes of this key.
    generate(2048);
    for (const Hash& h : kHashes) {
        SCOPED_TRACE(h.len);
        const EVP_MD* md = md_of(h.hash);
        // The order within this declaration matters, since hash is computed from msg.
        Bytes msg = random_bytes(300), hash = digest(md, msg), sig, sig2;
        CK_RSA_PKCS_PSS_PARAMS p = {h.hash, h.mgf, h.len};
        CK_MECHANISM raw = {CKM_RSA_PKCS_PSS, &p, sizeof p};
        ASSERT_EQ(CKR_OK, sign(&raw, priv, hash, sig));
        ASSERT_EQ(256u, sig.size());
        EXPECT_TRUE(ossl_verify(md, hash, sig));
        EXPECT_EQ(CKR_OK, verify(&raw, pub, hash, sig));
        CK_MECHANISM hs = {h.hash_and_sign, &p, sizeof p};
        // Crosses the two forms: a signature made from the hash alone is checked against the
        // message. The same is done the other way round with sig2.
        EXPECT_EQ(CKR_OK, verify(&hs, pub, msg, sig)) << "the same encoding as the hash-and-sign form";
        ASSERT_EQ(CKR_OK, sign(&hs, priv, msg, sig2));
        EXPECT_EQ(CKR_OK, verify(&raw, pub, hash, sig2));
        // PSS mixes random salt into each signature, so two of the same message differ. Equal ones
        // would mean that the salt is fixed.
        EXPECT_NE(sig, sig2) << "a fresh salt each time";
        Bytes other = hash;
        other[0] ^= 1;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&raw, pub, other, sig));
        Bytes bad = sig;
        bad[100] ^= 0x40;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&raw, pub, hash, bad));
    }
    // OpenSSL's signatures with its own key, checked by a session public key.
    PCtx kc(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    ASSERT_TRUE(kc);
    ASSERT_GT(EVP_PKEY_keygen_init(kc.get()), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_keygen_bits(kc.get(), 2048), 0);
    EVP_PKEY* raw_key = nullptr;
    ASSERT_GT(EVP_PKEY_keygen(kc.get(), &raw_key), 0);
    // Pkey takes over the generated key here, so raw_key must not be freed separately.
    Pkey theirs(raw_key);
    BIGNUM *n = nullptr, *e = nullptr;
    // n and e start as null, so OpenSSL allocates both numbers and the caller has to free them.
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(theirs.get(), OSSL_PKEY_PARAM_RSA_N, &n));
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(theirs.get(), OSSL_PKEY_PARAM_RSA_E, &e));
    // The buffers have the exact size of the numbers, so neither value gets leading zeros: an
    // exponent of 65537 becomes the three bytes 01 00 01.
    Bytes nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
    BN_bn2bin(n, nb.data());
    BN_bn2bin(e, eb.data());
    BN_free(n);
    BN_free(e);
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // A session object with the public values only, allowed to verify and nothing more.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &no, 1},
                        {CKA_VERIFY, &yes, 1},
                        {CKA_MODULUS, nb.data(), (CK_ULONG)nb.size()},
                        {CKA_PUBLIC_EXPONENT, eb.data(), (CK_ULONG)eb.size()}};
    CK_OBJECT_HANDLE their_pub = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, t, 6, &their_pub));
    for (const Hash& h : kHashes) {
        const EVP_MD* md = md_of(h.hash);
        // The message is not kept, since the raw mechanism and OpenSSL both work from the hash.
        Bytes hash = digest(md, random_bytes(64));
        Bytes sig = ossl_sign_with(theirs.get(), md, hash);
        // Stops here if OpenSSL could not sign, so that its failure is not taken for a refusal by
        // the module.
        ASSERT_FALSE(sig.empty());
        CK_RSA_PKCS_PSS_PARAMS p = {h.hash, h.mgf, h.len};
        CK_MECHANISM raw = {CKM_RSA_PKCS_PSS, &p, sizeof p};
        EXPECT_EQ(CKR_OK, verify(&raw, their_pub, hash, sig)) << h.len;
    }
}

// The parameters name what the context computes, the input is exactly the
// hash's length, and the mechanism neither encrypts nor decrypts. Nothing
// refused reaches the card's signing command.
TEST_F(RawPss, ParametersAndLengthsAreChecked)
{
    // A 1024-bit key makes signatures of 128 bytes, the size of the buffers below, and is too
    // small for the SHA-512 case near the end.
    generate(1024);
    Bytes hash = random_bytes(32), sig;
    // len is the parameter length handed over, which can be wrong on purpose, and want is the
    // answer expected from C_SignInit and, for refusals, from C_VerifyInit as well.
    struct Case {
        const char* what;
        CK_RSA_PKCS_PSS_PARAMS p;
        CK_ULONG len;
        CK_RV want;
    } cases[] = {
        {"SHA-256", {CKM_SHA256, CKG_MGF1_SHA256, 32}, sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_OK},
        {"MGF1 of another hash",
         {CKM_SHA256, CKG_MGF1_SHA1, 32},
         sizeof(CK_RSA_PKCS_PSS_PARAMS),
         CKR_MECHANISM_PARAM_INVALID},
        {"salt of 0", {CKM_SHA256, CKG_MGF1_SHA256, 0}, sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_MECHANISM_PARAM_INVALID},
        {"salt of 20", {CKM_SHA256, CKG_MGF1_SHA256, 20}, sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_MECHANISM_PARAM_INVALID},
        {"MD5", {CKM_MD5, CKG_MGF1_SHA1, 16}, sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_MECHANISM_PARAM_INVALID},
        {"SHA-512/256",
         {CKM_SHA512_256, CKG_MGF1_SHA256, 32},
         sizeof(CK_RSA_PKCS_PSS_PARAMS),
         CKR_MECHANISM_PARAM_INVALID},
        {"unknown MGF", {CKM_SHA256, 0x77, 32}, sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_MECHANISM_PARAM_INVALID},
        {"short block",
         {CKM_SHA256, CKG_MGF1_SHA256, 32},
         sizeof(CK_RSA_PKCS_PSS_PARAMS) - 1,
         CKR_MECHANISM_PARAM_INVALID},
        {"no block", {CKM_SHA256, CKG_MGF1_SHA256, 32}, 0, CKR_MECHANISM_PARAM_INVALID},
    };
    for (auto& c : cases) {
        // A length of 0 goes with a null pointer, so the last row is a mechanism without any
        // parameter block.
        CK_MECHANISM m = {CKM_RSA_PKCS_PSS, c.len ? &c.p : nullptr, c.len};
        long before = token_test::commands_seen();
        EXPECT_EQ(c.want, C_SignInit(session, &m, priv)) << c.what;
        if (c.want != CKR_OK) {
            EXPECT_EQ(c.want, C_VerifyInit(session, &m, pub)) << c.what;
            // Covers both refused calls above: bad parameters are found without a single command
            // to the card.
            EXPECT_EQ(before, token_test::commands_seen()) << c.what;
            continue;
        }
        // The accepted row has to be carried through to C_Sign. Its operation would otherwise
        // still be open when the next row calls C_SignInit.
        CK_ULONG n = 128;
        Bytes out(128);
        EXPECT_EQ(CKR_OK, C_Sign(session, hash.data(), hash.size(), out.data(), &n));
    }
    CK_RSA_PKCS_PSS_PARAMS p = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM m = {CKM_RSA_PKCS_PSS, &p, sizeof p};
    ASSERT_EQ(CKR_OK, sign(&m, priv, hash, sig));
    // Input of another length than the hash's.
    for (size_t len : {0u, 20u, 31u, 33u, 64u, 65u, 128u}) {
        Bytes in = random_bytes(len);
        ASSERT_EQ(CKR_OK, C_SignInit(session, &m, priv));
        // Counted after C_SignInit, so that only the commands of C_Sign itself would show.
        long before = token_test::commands_seen();
        CK_ULONG n = 128;
        Bytes out(128, 0xEE);
        // An empty vector may have a null data pointer. The address of none keeps the pointer
        // valid, so the refusal for length 0 is about the length.
        CK_BYTE none = 0;
        EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Sign(session, len ? in.data() : &none, len, out.data(), &n)) << len;
        // A refused call leaves the output buffer as it was.
        EXPECT_EQ(Bytes(128, 0xEE), out);
        EXPECT_EQ(before, token_test::commands_seen()) << len;
        ASSERT_EQ(CKR_OK, C_VerifyInit(session, &m, pub));
        CK_RV rv = C_Verify(session, len ? in.data() : &none, len, sig.data(), sig.size());
        EXPECT_EQ(CKR_DATA_LEN_RANGE, rv) << len;
    }
    // Multi-part input adds up to the hash.
    ASSERT_EQ(CKR_OK, C_SignInit(session, &m, priv));
    // 10 + 22 = 32 bytes. The parts are collected until they make up the hash; the length is
    // judged on the total and not on each piece.
    ASSERT_EQ(CKR_OK, C_SignUpdate(session, hash.data(), 10));
    ASSERT_EQ(CKR_OK, C_SignUpdate(session, hash.data() + 10, 22));
    CK_ULONG n = 128;
    Bytes parts(128);
    ASSERT_EQ(CKR_OK, C_SignFinal(session, parts.data(), &n));
    EXPECT_EQ(CKR_OK, verify(&m, pub, hash, parts));
    // SHA-512 needs more than a 1024-bit key: 2 * 64 + 2 bytes.
    CK_RSA_PKCS_PSS_PARAMS p512 = {CKM_SHA512, CKG_MGF1_SHA512, 64};
    CK_MECHANISM m512 = {CKM_RSA_PKCS_PSS, &p512, sizeof p512};
    // The modulus offers 128 bytes where 130 are needed, so the key is turned down at the start,
    // before any data is given. SHA-384 with 48 + 48 + 2 = 98 bytes would still fit. The exact
    // error code is left open.
    EXPECT_NE(CKR_OK, C_SignInit(session, &m512, priv));
    // Not an encryption mechanism; not for an K_EC or secret key.
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_EncryptInit(session, &m, pub));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DecryptInit(session, &m, priv));
    // These two checks ask only for a refusal and do not fix the code, unlike the mechanism checks
    // above them.
    EXPECT_NE(CKR_OK, C_SignInit(session, &m, pub)) << "a public key does not sign";
    EXPECT_NE(CKR_OK, C_VerifyInit(session, &m, priv)) << "a private key does not verify here";
}
