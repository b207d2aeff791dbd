// Security properties through the exported functions against the virtual
// token: a copy is a creation in its session and keeps what the object is;
// secrets do not stay in freed memory and private key parts leave the host
// once the card holds the key; a format stops at a failed channel set-up;
// the device-authentication key never crosses the link in the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "cardapp/vq_settings.h"
#include "cert_parse_ossl.h"
#include "client.h"
#include "freed_memory.h"
#include "token_test_card.h"

using namespace token_test;

namespace {

using bytes = std::vector<unsigned char>;

CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

bytes from_hex(const std::string& h)
{
    bytes b;
    // Two digits make one byte, and the bound drops an odd digit at the end: "80110" gives 80 11.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((unsigned char)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

// The commands the simulator saw since "capture start".
std::vector<bytes> captured()
{
    std::vector<bytes> out;
    std::string answer;
    // A refused or unreadable answer gives an empty list rather than a failure here; the callers
    // notice it, as each of them expects at least one command.
    if (!vtoken::control_command("capture count", answer) || answer.compare(0, 3, "ok ") != 0)
        return out;
    unsigned long n = strtoul(answer.c_str() + 3, nullptr, 10);
    for (unsigned long i = 0; i < n; ++i) {
        EXPECT_TRUE(vtoken::control_command("capture get " + std::to_string(i), answer));
        // "ok -" is the answer for a command without bytes; it stays in the list as an empty entry
        // so that later positions do not shift.
        out.push_back(answer == "ok -" ? bytes() : from_hex(answer.substr(3)));
    }
    return out;
}

bool contains(const bytes& hay, const unsigned char* needle, size_t n)
{
    return hay.size() >= n && std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

// CLA without the secure-messaging bit, and the INS.
bool is_cmd(const bytes& c, unsigned char cla, unsigned char ins)
{
    // Masking 0x04 makes 0x80 and 0x84 both match CLA 0x80, so a wrapped command is recognised as
    // well as a plain one. The length check also lets callers read P1 at index 2 after a match.
    return c.size() >= 4 && (c[0] & ~0x04) == cla && c[1] == ins;
}

// Gives each test a freshly formatted card with the module initialised on it. start() and
// restart() keep the initialized flag in step with C_Initialize() and C_Finalize(), and TearDown()
// relies on it; a test that finalises the module itself has to clear the flag.
class Security : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        ASSERT_EQ(0, format_card(reader(), "Security", "SN-SEC-000000001"));
        start();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body early, so an armed fault or a running capture is
        // ended here before the next test.
        vtoken::control_ok("fault clear");
        vtoken::control_ok("capture stop");
        if (initialized) {
            EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
        }
    }

    void start()
    {
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        initialized = true;
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        ASSERT_EQ(1u, n);
    }
    // A fresh module that reads everything from the card again.
    void restart()
    {
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        // Cleared before start(), so that a failing C_Initialize() does not make TearDown()
        // finalise a module that is not running.
        initialized = false;
        start();
    }

    CK_SESSION_HANDLE open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h));
        return h;
    }

    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t)
    {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t.data(), (CK_ULONG)t.size()));
        CK_OBJECT_HANDLE buf[16];
        CK_ULONG n = 0;
        // A full batch of 16 may have more behind it, so the loop asks again; with exactly 16
        // matches the second call returns 0 and ends it.
        do {
            EXPECT_EQ(CKR_OK, C_FindObjects(h, buf, 16, &n));
            out.insert(out.end(), buf, buf + n);
        } while (n == 16);
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return out;
    }

    // Makes a public session object, which a read-only session without login may create as well.
    // That lets the same kind of source serve each row of the copy table, so a refusal there comes
    // from the copy and not from its source.
    CK_OBJECT_HANDLE session_data(CK_SESSION_HANDLE h, const char* label)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BYTE value[4] = {1, 2, 3, 4};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kFalse, 1},
                            {CKA_PRIVATE, &kFalse, 1},
                            {CKA_LABEL, (void*)label, (CK_ULONG)strlen(label)},
                            {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 5, &o));
        return o;
    }

    bool initialized = false;
};

// ---- copies

TEST_F(Security, CopyIsACreationInItsSession)
{
    // A token as C_InitToken leaves it, with every record file.
    unsigned char label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "Copies", 6);
    ASSERT_EQ(CKR_OK, C_InitToken(0, pin(kSoPin), strlen(kSoPin), label));
    const char* user_pin = g_default_user_pin;
    // Expected order of the checks: a token copy in a read-only session fails as read-only even if
    // it is private and nobody is logged in, so ro-public-private-token wants
    // CKR_SESSION_READ_ONLY, not CKR_USER_NOT_LOGGED_IN. In a read-write session the same copy
    // reaches the login check. A public token copy needs the read-write session but no login.
    struct Case {
        const char* name;
        bool rw, user;
        CK_BBOOL token, priv;
        CK_RV want;
    } cases[] = {
        {"ro-public-token", false, false, CK_TRUE, CK_FALSE, CKR_SESSION_READ_ONLY},
        {"ro-public-private", false, false, CK_FALSE, CK_TRUE, CKR_USER_NOT_LOGGED_IN},
        {"ro-public-private-token", false, false, CK_TRUE, CK_TRUE, CKR_SESSION_READ_ONLY},
        {"rw-public-private", true, false, CK_FALSE, CK_TRUE, CKR_USER_NOT_LOGGED_IN},
        {"rw-public-private-token", true, false, CK_TRUE, CK_TRUE, CKR_USER_NOT_LOGGED_IN},
        {"ro-user-token", false, true, CK_TRUE, CK_FALSE, CKR_SESSION_READ_ONLY},
        {"ro-public-session", false, false, CK_FALSE, CK_FALSE, CKR_OK},
        {"ro-user-private-session", false, true, CK_FALSE, CK_TRUE, CKR_OK},
        {"rw-public-token", true, false, CK_TRUE, CK_FALSE, CKR_OK},
        {"rw-user-private-token", true, true, CK_TRUE, CK_TRUE, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_SESSION_HANDLE h = open(c.rw);
        if (c.user) {
            ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(user_pin), strlen(user_pin)));
        }
        CK_OBJECT_HANDLE src = session_data(h, "copy-source");
        std::string label = std::string("copy-") + c.name;
        CK_BBOOL token = c.token, priv = c.priv;
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &token, 1},
                            {CKA_PRIVATE, &priv, 1},
                            {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()}};
        // A marker value: a refused C_CopyObject() must not write the handle, so 0xABCD has to be
        // there afterwards.
        CK_OBJECT_HANDLE copy = 0xABCD;
        EXPECT_EQ(c.want, C_CopyObject(h, src, t, 3, &copy));
        if (c.want != CKR_OK) {
            EXPECT_EQ(0xABCDu, copy);
        }
        // A refused copy leaves no object behind, in the session or the list.
        CK_OBJECT_CLASS cls = CKO_DATA;
        EXPECT_EQ(
            c.want == CKR_OK ? 1u : 0u,
            find(h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()}}).size());
        // Closing the last session also ends the login and destroys the session objects, so the
        // next case starts as the public user.
        EXPECT_EQ(CKR_OK, C_CloseAllSessions(0));
    }
    // On the card: exactly the token copies that were allowed.
    restart();
    CK_SESSION_HANDLE h = open(false);
    // Without the login the private token copy of rw-user-private-token would stay hidden from the
    // search.
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(user_pin), strlen(user_pin)));
    for (const Case& c : cases) {
        std::string label = std::string("copy-") + c.name;
        // The condition groups as (want is CKR_OK and token) ? 1 : 0. ro-public-session was
        // allowed but made a session object, so 0 are expected; rw-public-token and
        // rw-user-private-token are the two rows that expect 1.
        EXPECT_EQ(c.want == CKR_OK && c.token ? 1u : 0u,
                  find(h, {{CKA_TOKEN, &kTrue, 1}, {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()}}).size())
            << c.name;
    }
}

// Tries to change the class or the subtype of an object through the copy template. Naming the
// value the source already has is accepted, a different value is refused, and so is a key type on
// a data object, which has none. The label holds the case name, so the search after each copy
// shows whether a refused one left an object behind.
TEST_F(Security, CopyKeepsWhatTheObjectIs)
{
    CK_SESSION_HANDLE h = open(true);
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    CK_OBJECT_HANDLE data = session_data(h, "kind-data");

    ossl::pkey_ptr rsa = ossl::rsa_key(1024);
    ossl::rsa_parts p = ossl::parts_of(rsa.get());
    bytes n = ossl::bn_bytes(p.n.get(), 128), e = ossl::bn_bytes(p.e.get(), 3);
    CK_OBJECT_CLASS pub_cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa_type = CKK_RSA;
    CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pub_cls, sizeof pub_cls},
                         {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
                         {CKA_TOKEN, &kFalse, 1},
                         {CKA_MODULUS, n.data(), (CK_ULONG)n.size()},
                         {CKA_PUBLIC_EXPONENT, e.data(), (CK_ULONG)e.size()}};
    CK_OBJECT_HANDLE pub = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, pt, 5, &pub));

    CK_OBJECT_CLASS cert_cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BYTE subject[] = {0x30, 0x00}, value[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    CK_ATTRIBUTE ct[] = {{CKA_CLASS, &cert_cls, sizeof cert_cls},
                         {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                         {CKA_TOKEN, &kFalse, 1},
                         {CKA_SUBJECT, subject, sizeof subject},
                         {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE cert = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, ct, 5, &cert));

    CK_OBJECT_CLASS data_cls = CKO_DATA, secret_cls = CKO_SECRET_KEY;
    CK_KEY_TYPE ec_type = CKK_EC;
    CK_CERTIFICATE_TYPE wtls = CKC_WTLS;
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE src;
        CK_ATTRIBUTE entry;
        CK_RV want;
    } cases[] = {
        {"data-to-public-key", data, {CKA_CLASS, &pub_cls, sizeof pub_cls}, CKR_ATTRIBUTE_READ_ONLY},
        {"data-to-secret-key", data, {CKA_CLASS, &secret_cls, sizeof secret_cls}, CKR_ATTRIBUTE_READ_ONLY},
        {"data-gains-key-type", data, {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type}, CKR_ATTRIBUTE_READ_ONLY},
        {"data-same-class", data, {CKA_CLASS, &data_cls, sizeof data_cls}, CKR_OK},
        {"rsa-to-ec", pub, {CKA_KEY_TYPE, &ec_type, sizeof ec_type}, CKR_ATTRIBUTE_READ_ONLY},
        {"public-to-data", pub, {CKA_CLASS, &data_cls, sizeof data_cls}, CKR_ATTRIBUTE_READ_ONLY},
        {"rsa-same-type", pub, {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type}, CKR_OK},
        {"x509-to-wtls", cert, {CKA_CERTIFICATE_TYPE, &wtls, sizeof wtls}, CKR_ATTRIBUTE_READ_ONLY},
        {"cert-to-data", cert, {CKA_CLASS, &data_cls, sizeof data_cls}, CKR_ATTRIBUTE_READ_ONLY},
        {"x509-same-type", cert, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string label = std::string("kind-") + c.name;
        CK_ATTRIBUTE t[] = {c.entry, {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()}};
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(c.want, C_CopyObject(h, c.src, t, 2, &copy));
        EXPECT_EQ(c.want == CKR_OK ? 1u : 0u,
                  find(h, {{CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()}}).size());
    }
    // Nothing but the one public key is a public key.
    EXPECT_EQ(2u, find(h, {{CKA_CLASS, &pub_cls, sizeof pub_cls}}).size());  // the key and its same-type copy
}

// ---- secrets in memory

// Key material of the test, outside the heap so that only the module's
// blocks can hold it.
unsigned char g_secret_value[32];
// Sizes for a 1024-bit key: modulus and private exponent 128 bytes, the primes and CRT values 64
// each. The modulus and the public exponent are stored here for the import but are not among the
// watched secrets.
unsigned char g_rsa_n[128], g_rsa_e[3], g_rsa_d[128], g_rsa_p[64], g_rsa_q[64], g_rsa_dp[64], g_rsa_dq[64],
    g_rsa_qi[64];

// Copies all of in without a bound, so out must have room for in.size() bytes.
void fill(unsigned char* out, const bytes& in) { memcpy(out, in.data(), in.size()); }

// The watch itself: it sees a secret in a block freed by free() and by delete[].
TEST(FreedMemoryWatch, SeesSecretsInFreedBlocks)
{
    // Static storage keeps the pattern itself out of freed blocks. Its 16 bytes make two search
    // windows, 0 to 7 and 8 to 15.
    static unsigned char secret[16] = {0x5E, 0xC2, 0x37, 0x91, 0x04, 0xAA, 0x6B, 0x1F,
                                       0xD0, 0x42, 0x88, 0x3C, 0x7E, 0x19, 0xB5, 0x60};
    const unsigned char* secrets[] = {secret};
    const size_t lengths[] = {sizeof secret};
    freed_memory::watch(secrets, lengths, 1);
    void* p = malloc(64);
    ASSERT_NE(nullptr, p);
    memcpy(static_cast<unsigned char*>(p) + 20, secret + 8, 8);  // half of it is enough
    // The empty asm tells the compiler that the memory is read, so it cannot drop the copy as a
    // dead store in front of free().
    asm volatile("" : : "g"(p) : "memory");
    free(p);
    unsigned char* q = new unsigned char[48];
    // Both windows of the secret are in this block, yet it adds one hit, because holds_secret()
    // returns at the first match. With the block before it that makes the expected 2.
    memcpy(q, secret, sizeof secret);
    asm volatile("" : : "g"(q) : "memory");
    delete[] q;
    unsigned char* clean = new unsigned char[48];
    // The allocator may hand back the block just freed with the secret still in it; without the
    // memset this delete could count as a third hit.
    memset(clean, 0, 48);
    asm volatile("" : : "g"(clean) : "memory");
    delete[] clean;
    freed_memory::stop();
    EXPECT_EQ(2u, freed_memory::hits());
}

TEST_F(Security, SecretsDoNotStayInFreedMemory)
{
    // The cast keeps the low byte: i = 0 gives 0xC3 ^ 11 = 0xC8 and i = 1 gives 0xC3 ^ 48 = 0xF3.
    // The factor 37 is odd, so the 32 bytes all differ and no window repeats.
    for (size_t i = 0; i < sizeof g_secret_value; ++i)
        g_secret_value[i] = (unsigned char)(0xC3 ^ (i * 37 + 11));
    {
        // This scope ends before watch() is called. The OpenSSL key and the temporary vectors hold
        // the same private parts, and their release under the watch could be counted against the
        // module.
        ossl::pkey_ptr rsa = ossl::rsa_key(1024);
        ossl::rsa_parts p = ossl::parts_of(rsa.get());
        fill(g_rsa_n, ossl::bn_bytes(p.n.get(), 128));
        fill(g_rsa_e, ossl::bn_bytes(p.e.get(), 3));
        fill(g_rsa_d, ossl::bn_bytes(p.d.get(), 128));
        fill(g_rsa_p, ossl::bn_bytes(p.p.get(), 64));
        fill(g_rsa_q, ossl::bn_bytes(p.q.get(), 64));
        fill(g_rsa_dp, ossl::bn_bytes(p.dp.get(), 64));
        fill(g_rsa_dq, ossl::bn_bytes(p.dq.get(), 64));
        fill(g_rsa_qi, ossl::bn_bytes(p.qinv.get(), 64));
    }
    const unsigned char* secrets[] = {g_secret_value, g_rsa_d, g_rsa_p, g_rsa_q, g_rsa_dp, g_rsa_dq, g_rsa_qi};
    const size_t lengths[] = {sizeof g_secret_value, sizeof g_rsa_d,  sizeof g_rsa_p, sizeof g_rsa_q,
                              sizeof g_rsa_dp,       sizeof g_rsa_dq, sizeof g_rsa_qi};

    CK_SESSION_HANDLE h = open(true);
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    freed_memory::watch(secrets, lengths, 7);

    // A secret key on the token, found by its value, renamed, destroyed.
    CK_OBJECT_CLASS secret_cls = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_ATTRIBUTE st[] = {{CKA_CLASS, &secret_cls, sizeof secret_cls},
                         {CKA_KEY_TYPE, &aes, sizeof aes},
                         {CKA_TOKEN, &kTrue, 1},
                         {CKA_PRIVATE, &kTrue, 1},
                         {CKA_SENSITIVE, &kFalse, 1},
                         {CKA_LABEL, (void*)"mem-secret", 10},
                         {CKA_VALUE, g_secret_value, sizeof g_secret_value}};
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, st, 7, &secret));
    CK_ATTRIBUTE by_value[] = {{CKA_CLASS, &secret_cls, sizeof secret_cls},
                               {CKA_VALUE, g_secret_value, sizeof g_secret_value}};
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, by_value, 2));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 4, &count));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    CK_ATTRIBUTE rename[] = {{CKA_LABEL, (void*)"mem-secret-2", 12}};
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(h, secret, rename, 1));
    CK_OBJECT_HANDLE session_copy = 0;
    CK_ATTRIBUTE to_session[] = {{CKA_TOKEN, &kFalse, 1}};
    EXPECT_EQ(CKR_OK, C_CopyObject(h, secret, to_session, 1, &session_copy));
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, session_copy));

    // An RSA key pair imported to the card.
    CK_OBJECT_CLASS pri_cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa_type = CKK_RSA;
    CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pri_cls, sizeof pri_cls},
                         {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
                         {CKA_TOKEN, &kTrue, 1},
                         {CKA_ID, (void*)"mem-rsa", 7},
                         {CKA_MODULUS, g_rsa_n, sizeof g_rsa_n},
                         {CKA_PUBLIC_EXPONENT, g_rsa_e, sizeof g_rsa_e},
                         {CKA_PRIVATE_EXPONENT, g_rsa_d, sizeof g_rsa_d},
                         {CKA_PRIME_1, g_rsa_p, sizeof g_rsa_p},
                         {CKA_PRIME_2, g_rsa_q, sizeof g_rsa_q},
                         {CKA_EXPONENT_1, g_rsa_dp, sizeof g_rsa_dp},
                         {CKA_EXPONENT_2, g_rsa_dq, sizeof g_rsa_dq},
                         {CKA_COEFFICIENT, g_rsa_qi, sizeof g_rsa_qi}};
    CK_OBJECT_HANDLE pri = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, pt, 12, &pri));
    // The card holds the key: the host object keeps its public parts only.
    unsigned char modulus[128];
    CK_ATTRIBUTE read[] = {{CKA_MODULUS, modulus, sizeof modulus}};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, pri, read, 1));
    EXPECT_EQ(0, memcmp(modulus, g_rsa_n, sizeof modulus));
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        // CKR_ATTRIBUTE_TYPE_INVALID says that the object has no such attribute; a value kept but
        // hidden would answer CKR_ATTRIBUTE_SENSITIVE. The null pointer asks for the length alone.
        CK_ATTRIBUTE probe = {t, nullptr, 0};
        EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, C_GetAttributeValue(h, pri, &probe, 1)) << std::hex << t;
    }
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, pri));
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, secret));

    EXPECT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
    // Finalising under the watch brings the blocks the module releases at shutdown into the scan.
    // Clearing the flag then keeps TearDown() from finalising twice.
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    initialized = false;
    freed_memory::stop();
    EXPECT_EQ(0u, freed_memory::hits()) << "blocks freed with key material in them";
}

// ---- the format's secure channel

void label32(unsigned char out[32], const char* text)
{
    // text must be at most 32 characters: its length is not checked, and no terminating zero is
    // written.
    memset(out, ' ', 32);
    memcpy(out, text, strlen(text));
}

// The commands of a token-information read, none of them wrapped.
void expect_plain_reads()
{
    // The ASSERT macros return from this helper, not from the test that calls it. The result of
    // C_GetTokenInfo() is not looked at, because the traffic it causes is the subject.
    ASSERT_TRUE(vtoken::control_ok("capture start"));
    CK_TOKEN_INFO info;
    C_GetTokenInfo(0, &info);
    ASSERT_TRUE(vtoken::control_ok("capture stop"));
    std::vector<bytes> cmds = captured();
    EXPECT_FALSE(cmds.empty());
    for (const bytes& cmd : cmds)
        EXPECT_EQ(0, cmd[0] & 0x04) << hex(cmd);
}

TEST_F(Security, FormatStopsWhenItsChannelSetUpFails)
{
    // By this table a format sets up the channel twice, with FORMAT DEVICE in between. A fault on
    // the first agreement therefore stops before the card is formatted, the three others after it.
    // nth has to agree with the count in the fault text: "after 1" goes with nth 1, the second
    // matching command.
    struct Case {
        const char* name;
        const char* fault;  // armed on the link
        unsigned char ins;  // the faulted command: 80 11 P1
        unsigned char p1;
        unsigned nth;         // which of them (from 0)
        bool card_formatted;  // FORMAT DEVICE went through before the failure
    } cases[] = {
        {"first-agreement-refused", "fault sw 6A80 on 801101", 0x11, 0x01, 0, false},
        {"second-ephemeral-refused", "fault sw 6A80 on 801100 after 1", 0x11, 0x00, 1, true},
        {"second-agreement-reply-altered", "fault corrupt last on 801101 after 1", 0x11, 0x01, 1, true},
        {"second-agreement-refused", "fault sw 6A80 on 801101 after 1", 0x11, 0x01, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char label[32];
        label32(label, "Formatted");
        ASSERT_TRUE(vtoken::control_ok("capture start"));
        ASSERT_TRUE(vtoken::control_ok(c.fault));
        EXPECT_EQ(CKR_DEVICE_ERROR, C_InitToken(0, pin(kSoPin), strlen(kSoPin), label));
        ASSERT_TRUE(vtoken::control_ok("fault clear"));
        ASSERT_TRUE(vtoken::control_ok("capture stop"));
        std::vector<bytes> cmds = captured();
        // Find the faulted command: nothing follows it.
        size_t at = cmds.size(), seen = 0;
        bool formatted = false;
        for (size_t i = 0; i < cmds.size(); ++i) {
            if (is_cmd(cmds[i], 0x80, 0x02))
                formatted = true;
            // seen++ stands last in the chain, so it counts commands that match INS and P1. For
            // nth 1 the first match compares 0 with 1 and goes on, the second compares 1 with 1
            // and stops.
            if (is_cmd(cmds[i], 0x80, c.ins) && cmds[i][2] == c.p1 && seen++ == c.nth) {
                at = i;
                break;
            }
        }
        // at still equals cmds.size() if the faulted command was not sent, and the checks below
        // would then mean nothing.
        ASSERT_LT(at, cmds.size());
        EXPECT_EQ(c.card_formatted, formatted);
        EXPECT_EQ(at + 1, cmds.size()) << "commands went on after the failed set-up";

        // The switch is back as it was: the token's reads travel plain.
        expect_plain_reads();

        // The token can be formatted again and its SO PIN logs in.
        ASSERT_EQ(CKR_OK, C_InitToken(0, pin(kSoPin), strlen(kSoPin), label));
        expect_plain_reads();
        CK_SESSION_HANDLE h = open(true);
        EXPECT_EQ(CKR_OK, C_Login(h, CKU_SO, pin(kSoPin), strlen(kSoPin)));
        // C_InitToken() is refused while a session is open, so the sessions have to go before the
        // next case.
        EXPECT_EQ(CKR_OK, C_CloseAllSessions(0));
    }
}

// Captures a whole format under three card set-ups and searches the commands for the 32 key bytes.
// The first two must send FORMAT DEVICE wrapped and succeed; the card without a channel receives
// it plain, and the call ends in CKR_DEVICE_ERROR.
TEST_F(Security, DeviceKeyNeverCrossesTheLinkInTheClear)
{
    struct Case {
        const char* name;
        const char* config;  // card set-up
        bool wrapped;        // FORMAT DEVICE must travel wrapped
        bool completes;      // the format ends with success
    } cases[] = {
        {"protection-not-required", "config set do.0109 00000000", true, true},
        {"protection-required", "config set do.0109 00000001", true, true},
        {"card-without-channel", "config set sm_channel 00", false, false},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            // A formatted card again, while the module holds no device.
            ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
            initialized = false;
            ASSERT_EQ(0, format_card(reader(), "Security", "SN-SEC-000000001"));
            start();
        }
        first = false;
        ASSERT_TRUE(vtoken::control_ok(c.config));
        unsigned char label[32];
        label32(label, "Wrapped format");
        ASSERT_TRUE(vtoken::control_ok("capture start"));
        CK_RV rv = C_InitToken(0, pin(kSoPin), strlen(kSoPin), label);
        ASSERT_TRUE(vtoken::control_ok("capture stop"));
        if (c.completes) {
            EXPECT_EQ(CKR_OK, rv);
        } else {
            EXPECT_EQ(CKR_DEVICE_ERROR, rv);
        }
        std::vector<bytes> cmds = captured();
        unsigned formats = 0;
        bool key_in_clear = false;
        for (const bytes& cmd : cmds) {
            // All commands are searched, not just FORMAT DEVICE, and one match is enough. The
            // card-without-channel case expects a match, which shows that the search does find the
            // key when it is there.
            key_in_clear = key_in_clear || contains(cmd, (const unsigned char*)g_dev_auth_key, 32);
            if (is_cmd(cmd, 0x80, 0x02)) {
                ++formats;
                // is_cmd() ignores the 0x04 bit, so the exact CLA is compared here: 0x84 wrapped,
                // 0x80 plain.
                EXPECT_EQ(c.wrapped ? 0x84 : 0x80, cmd[0]);
            }
        }
        // Without this count an empty capture would pass the key check of the wrapped cases.
        EXPECT_EQ(1u, formats);
        // Only a card without the channel gets the plain command of old.
        EXPECT_EQ(!c.wrapped, key_in_clear);
        if (c.completes) {
            CK_SESSION_HANDLE h = open(true);
            EXPECT_EQ(CKR_OK, C_Login(h, CKU_SO, pin(kSoPin), strlen(kSoPin)));
            EXPECT_EQ(CKR_OK, C_CloseAllSessions(0));
        }
        // Both settings are put back whichever case changed one, so the next case starts from the
        // same card set-up.
        ASSERT_TRUE(vtoken::control_ok("config del sm_channel"));
        ASSERT_TRUE(vtoken::control_ok("config set do.0109 00000000"));
    }
}

}  // namespace
