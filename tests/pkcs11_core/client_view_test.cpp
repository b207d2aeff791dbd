// The module as a PKCS#11 application meets it, through the exported
// functions against the virtual token: slot calls that find the token on
// their own, empty slots, a token with only the card application's format,
// CKA_TRUSTED, CKA_MODULUS_BITS, the session-handle counter, and the result
// codes of every object operation under card faults.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "cert_parse_ossl.h"
#include "client.h"
#include "pkcs11/pkcs11_core.h"
#include "pkcs11/vq_vendor.h"
#include "token_test_card.h"

extern "C" {
// Calls the module's exported C_ and M_ functions against a newly formatted virtual token and
// checks results, attributes and handles as an application sees them. ClientView formats the card,
// starts the module and offers small readers for sessions, searches and attributes, while Objects
// supplies the creation templates. ClientFaults adds a logged-in session and one stored object for
// the fault tests. There sweep counts the card commands of a clean run, then repeats the operation
// with a fault on each command in turn and judges each result by defined_results and
// misleading_under_fault. A fault must be armed after the preparation and cleared before the next
// one, or it would hit the wrong command.
CK_RV M_GetUserInfo(CK_SLOT_ID, CK_ULONG, M_USER_INFO*);
// With C linkage the linker sees only the name, so a parameter list here that differs from the
// definition would still link and then pass wrong arguments.
CK_RV M_GetTokenExtInfo(CK_SLOT_ID, CK_VERSION*);
CK_RV M_ReloadObjects(CK_SESSION_HANDLE);
CK_RV M_EnumContainer(CK_SESSION_HANDLE, char*, CK_ULONG*);
CK_RV M_CreateContainer(CK_SESSION_HANDLE, const char*);
CK_RV M_DeleteContainer(CK_SESSION_HANDLE, const char*);
}

using namespace token_test;
using bytes = std::vector<unsigned char>;

namespace {

// PKCS#11 takes PINs through a non-const pointer, hence the const_cast. The result points at the
// caller's own string, which may be a literal, and carries no length, so callers pass strlen
// beside it.
CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

// Every result code PKCS#11 2.40 defines, and the vendor's.
const std::set<CK_RV>& defined_results()
{
    // Built once, on the first call, and shared by reference afterwards. The sweeps look results
    // up here, so a new vendor code has to be added to the set before a swept operation may return
    // it.
    static const std::set<CK_RV> s = {CKR_OK,
                                      CKR_CANCEL,
                                      CKR_HOST_MEMORY,
                                      CKR_SLOT_ID_INVALID,
                                      CKR_GENERAL_ERROR,
                                      CKR_FUNCTION_FAILED,
                                      CKR_ARGUMENTS_BAD,
                                      CKR_NO_EVENT,
                                      CKR_NEED_TO_CREATE_THREADS,
                                      CKR_CANT_LOCK,
                                      CKR_ATTRIBUTE_READ_ONLY,
                                      CKR_ATTRIBUTE_SENSITIVE,
                                      CKR_ATTRIBUTE_TYPE_INVALID,
                                      CKR_ATTRIBUTE_VALUE_INVALID,
                                      CKR_ACTION_PROHIBITED,
                                      CKR_DATA_INVALID,
                                      CKR_DATA_LEN_RANGE,
                                      CKR_DEVICE_ERROR,
                                      CKR_DEVICE_MEMORY,
                                      CKR_DEVICE_REMOVED,
                                      CKR_ENCRYPTED_DATA_INVALID,
                                      CKR_ENCRYPTED_DATA_LEN_RANGE,
                                      CKR_FUNCTION_CANCELED,
                                      CKR_FUNCTION_NOT_PARALLEL,
                                      CKR_FUNCTION_NOT_SUPPORTED,
                                      CKR_KEY_HANDLE_INVALID,
                                      CKR_KEY_SIZE_RANGE,
                                      CKR_KEY_TYPE_INCONSISTENT,
                                      CKR_KEY_NOT_NEEDED,
                                      CKR_KEY_CHANGED,
                                      CKR_KEY_NEEDED,
                                      CKR_KEY_INDIGESTIBLE,
                                      CKR_KEY_FUNCTION_NOT_PERMITTED,
                                      CKR_KEY_NOT_WRAPPABLE,
                                      CKR_KEY_UNEXTRACTABLE,
                                      CKR_MECHANISM_INVALID,
                                      CKR_MECHANISM_PARAM_INVALID,
                                      CKR_OBJECT_HANDLE_INVALID,
                                      CKR_OPERATION_ACTIVE,
                                      CKR_OPERATION_NOT_INITIALIZED,
                                      CKR_PIN_INCORRECT,
                                      CKR_PIN_INVALID,
                                      CKR_PIN_LEN_RANGE,
                                      CKR_PIN_EXPIRED,
                                      CKR_PIN_LOCKED,
                                      CKR_SESSION_CLOSED,
                                      CKR_SESSION_COUNT,
                                      CKR_SESSION_HANDLE_INVALID,
                                      CKR_SESSION_PARALLEL_NOT_SUPPORTED,
                                      CKR_SESSION_READ_ONLY,
                                      CKR_SESSION_EXISTS,
                                      CKR_SESSION_READ_ONLY_EXISTS,
                                      CKR_SESSION_READ_WRITE_SO_EXISTS,
                                      CKR_SIGNATURE_INVALID,
                                      CKR_SIGNATURE_LEN_RANGE,
                                      CKR_TEMPLATE_INCOMPLETE,
                                      CKR_TEMPLATE_INCONSISTENT,
                                      CKR_TOKEN_NOT_PRESENT,
                                      CKR_TOKEN_NOT_RECOGNIZED,
                                      CKR_TOKEN_WRITE_PROTECTED,
                                      CKR_UNWRAPPING_KEY_HANDLE_INVALID,
                                      CKR_UNWRAPPING_KEY_SIZE_RANGE,
                                      CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
                                      CKR_USER_ALREADY_LOGGED_IN,
                                      CKR_USER_NOT_LOGGED_IN,
                                      CKR_USER_PIN_NOT_INITIALIZED,
                                      CKR_USER_TYPE_INVALID,
                                      CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
                                      CKR_USER_TOO_MANY_TYPES,
                                      CKR_WRAPPED_KEY_INVALID,
                                      CKR_WRAPPED_KEY_LEN_RANGE,
                                      CKR_WRAPPING_KEY_HANDLE_INVALID,
                                      CKR_WRAPPING_KEY_SIZE_RANGE,
                                      CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
                                      CKR_RANDOM_SEED_NOT_SUPPORTED,
                                      CKR_RANDOM_NO_RNG,
                                      CKR_DOMAIN_PARAMS_INVALID,
                                      CKR_CURVE_NOT_SUPPORTED,
                                      CKR_BUFFER_TOO_SMALL,
                                      CKR_SAVED_STATE_INVALID,
                                      CKR_INFORMATION_SENSITIVE,
                                      CKR_STATE_UNSAVEABLE,
                                      CKR_CRYPTOKI_NOT_INITIALIZED,
                                      CKR_CRYPTOKI_ALREADY_INITIALIZED,
                                      CKR_MUTEX_BAD,
                                      CKR_MUTEX_NOT_LOCKED,
                                      CKR_NEW_PIN_MODE,
                                      CKR_NEXT_OTP,
                                      CKR_EXCEEDED_MAX_ITERATIONS,
                                      CKR_FIPS_SELF_TEST_FAILED,
                                      CKR_LIBRARY_LOAD_FAILED,
                                      CKR_PIN_TOO_WEAK,
                                      CKR_PUBLIC_KEY_INVALID,
                                      CKR_FUNCTION_REJECTED,
                                      CKR_CONTAINER_NOT_FOUND,
                                      CKR_CONTAINER_EXISTS};
    return s;
}

// Results that no card fault may produce: codes that speak of the host, the
// caller's slot or, outside a login, the PIN.
bool misleading_under_fault(CK_RV rv, bool login)
{
    // Codes not named here count as acceptable, including numbers PKCS#11 does not define, which
    // is why sweep also asks defined_results. With login true the two PIN codes pass; with login
    // false they are as misleading as CKR_HOST_MEMORY.
    switch (rv) {
    case CKR_CANCEL:
    case CKR_HOST_MEMORY:
    case CKR_SLOT_ID_INVALID:
    case CKR_GENERAL_ERROR: return true;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_LOCKED: return !login;
    default: return false;
    }
}

// Card faults of the simulator, each applied to one command of an operation.
const char* const kFaults[] = {"sw 6A82", "sw 6F00",  "sw 9001",  "sw 6A84",      "sw 6982",
                               "sw 6D00", "reply 01", "reply 90", "corrupt last", "corrupt mac"};

// GoogleTest builds a new fixture for each test, so each one starts with a newly formatted card
// and a newly initialized module and leaves no objects to the next.
class ClientView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing below runs
        // without a reader.
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        // The card application's format only, as the demo prepares a token.
        ASSERT_EQ(0, format_card(reader(), "Client View", "SN-VIEW-00000001"));
        // Comes after the format, so that the module meets the token in its final state and holds
        // nothing read from the card's earlier contents.
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    }
    void TearDown() override
    {
        // TearDown also runs after a test has stopped at a failed ASSERT, perhaps between arming a
        // fault and clearing it. A fault left armed could hit C_Finalize or the next test's
        // format.
        vtoken::control_ok("fault clear");
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    }

    // Opens a session on slot 0, where the harness token sits. CKF_SERIAL_SESSION is set in both
    // cases because PKCS#11 refuses a session without it. A failed open is reported but does not
    // stop the test; h starts at 0, which is not a valid handle.
    CK_SESSION_HANDLE open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h));
        return h;
    }
    // Read/write, because the tests create token objects. In PKCS#11 a login belongs to the
    // application and covers its other sessions on the token, so a second call needs a C_Logout or
    // a restart before it.
    CK_SESSION_HANDLE user_session()
    {
        CK_SESSION_HANDLE h = open(true);
        EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
        return h;
    }
    // Collects the matches in pages of eight. The template is taken by value because
    // C_FindObjectsInit wants a non-const pointer, but the memory its pValue fields point to still
    // belongs to the caller.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t)
    {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t.data(), t.size()));
        CK_OBJECT_HANDLE buf[8];
        CK_ULONG n = 0;
        // A full page means there may be more: 10 matches come as 8 and 2, and exactly 8 need a
        // second call that returns 0.
        do {
            EXPECT_EQ(CKR_OK, C_FindObjects(h, buf, 8, &n));
            out.insert(out.end(), buf, buf + n);
        } while (n == 8);
        // Ends the search; a session left with one open would answer the next C_FindObjectsInit
        // with CKR_OPERATION_ACTIVE.
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return out;
    }
    // The label is matched by its bytes without a terminating zero. The attribute borrows the
    // string's memory, which lives long enough because the search is finished before this returns.
    std::vector<CK_OBJECT_HANDLE> find_label(CK_SESSION_HANDLE h, const std::string& label)
    {
        return find(h, {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    }
    // Reads in two calls: a null pValue asks for the length, then a buffer of that size takes the
    // value. An unreadable attribute gives an empty vector, and so does one of length zero, so
    // compare with an expected value rather than test for emptiness.
    bytes value_of(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
        return v;
    }
    CK_ULONG ulong_of(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        // A start value that is no object class or key size used here. Starting at 0 would make a
        // failed read look like CKO_DATA, which is 0.
        CK_ULONG v = 0xDEAD;
        CK_ATTRIBUTE a = {type, &v, sizeof v};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1)) << std::hex << type;
        return v;
    }
    CK_BBOOL bool_of(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        // Neither CK_FALSE (0) nor CK_TRUE (1), so a value the module did not write fails a
        // comparison with either.
        CK_BBOOL v = 0xEE;
        CK_ATTRIBUTE a = {type, &v, 1};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1)) << std::hex << type;
        return v;
    }
    // Makes the module forget what it holds, so that what is found next was read from the card.
    // Session and object handles from before are dead afterwards and the login is gone. A failed
    // ASSERT leaves only this helper, not the test that called it.
    void restart()
    {
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    }
};

// Templates of one object of each class, with the key and certificate
// made by OpenSSL.
struct Objects {
    // The templates hold pointers to these members, not copies, so an Objects must outlive each
    // template it hands out.
    CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE, secret = CKO_SECRET_KEY, pub = CKO_PUBLIC_KEY,
                    priv = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_KEY_TYPE rsa = CKK_RSA, aes = CKK_AES;
    // The parentheses in bytes(16, 0x5A) matter: they give 16 bytes of 0x5A, an AES-128 key, where
    // braces would give the two bytes 16 and 0x5A.
    bytes data_value{'f', 'r', 'e', 's', 'h'}, aes_value = bytes(16, 0x5A);
    bytes der, subject, n, e, d, p, q, dp, dq, qi;

    // Generates one RSA key and takes the certificate, the public parts and the private parts from
    // it, so objects created from one Objects belong together. Another Objects has another key.
    Objects()
    {
        ossl::pkey_ptr key = ossl::rsa_key(2048);
        ossl::rsa_parts r = ossl::parts_of(key.get());
        ossl::cert_spec spec;
        spec.subject = {{"CN", "Client View"}};
        // Issuer and subject are the same name, and make_cert below is given the same key twice,
        // so no separate issuer is needed.
        spec.issuer = spec.subject;
        ossl::x509_ptr x = ossl::make_cert(spec, key.get(), key.get());
        der = ossl::der_cert(x.get());
        subject = ossl::der_name(X509_get_subject_name(x.get()));
        // The lengths follow from the 2048-bit key: 2048 / 8 = 256 bytes for n and d, half of that
        // for the primes and the CRT values, and 3 for an exponent such as 65537. Another key size
        // above needs other lengths here.
        n = ossl::bn_bytes(r.n.get(), 256);
        e = ossl::bn_bytes(r.e.get(), 3);
        d = ossl::bn_bytes(r.d.get(), 256);
        p = ossl::bn_bytes(r.p.get(), 128);
        q = ossl::bn_bytes(r.q.get(), 128);
        dp = ossl::bn_bytes(r.dp.get(), 128);
        dq = ossl::bn_bytes(r.dq.get(), 128);
        qi = ossl::bn_bytes(r.qinv.get(), 128);
    }
    // Wraps a pointer and a length without copying, so the value must stay alive and in place
    // until the PKCS#11 call that uses the attribute has returned. A temporary vector would leave
    // a dangling pointer.
    static CK_ATTRIBUTE a(CK_ATTRIBUTE_TYPE t, const void* v, size_t n)
    {
        return CK_ATTRIBUTE{t, const_cast<void*>(v), static_cast<CK_ULONG>(n)};
    }
    static CK_ATTRIBUTE a(CK_ATTRIBUTE_TYPE t, const bytes& v) { return a(t, v.data(), v.size()); }
    // The terminating zero is not part of the value: "k1" becomes a two-byte CKA_ID.
    static CK_ATTRIBUTE a(CK_ATTRIBUTE_TYPE t, const char* s) { return a(t, s, strlen(s)); }

    std::vector<CK_ATTRIBUTE> data_object(const char* label, bool priv_obj)
    {
        return {a(CKA_CLASS, &data, sizeof data), a(CKA_TOKEN, &yes, 1), a(CKA_PRIVATE, priv_obj ? &yes : &no, 1),
                a(CKA_LABEL, label), a(CKA_VALUE, data_value)};
    }
    // CKA_TOKEN must stay the second entry: the CKA_TRUSTED test overwrites t[1] to turn this into
    // a session object.
    std::vector<CK_ATTRIBUTE> certificate(const char* label, const char* id)
    {
        return {a(CKA_CLASS, &cert, sizeof cert),
                a(CKA_TOKEN, &yes, 1),
                a(CKA_CERTIFICATE_TYPE, &x509, sizeof x509),
                a(CKA_LABEL, label),
                a(CKA_ID, id),
                a(CKA_SUBJECT, subject),
                a(CKA_VALUE, der)};
    }
    std::vector<CK_ATTRIBUTE> secret_key(const char* label)
    {
        return {a(CKA_CLASS, &secret, sizeof secret), a(CKA_TOKEN, &yes, 1), a(CKA_KEY_TYPE, &aes, sizeof aes),
                a(CKA_LABEL, label), a(CKA_VALUE, aes_value)};
    }
    // With token false the key is a session object, which is not stored on the card and ends with
    // its session. The id is what ties it to a private key and a certificate created with the same
    // one.
    std::vector<CK_ATTRIBUTE> public_key(const char* label, const char* id, bool token)
    {
        return {a(CKA_CLASS, &pub, sizeof pub),
                a(CKA_TOKEN, token ? &yes : &no, 1),
                a(CKA_KEY_TYPE, &rsa, sizeof rsa),
                a(CKA_LABEL, label),
                a(CKA_ID, id),
                a(CKA_MODULUS, n),
                a(CKA_PUBLIC_EXPONENT, e)};
    }
    // Carries the private exponent together with the primes and CRT values. CKA_PRIVATE,
    // CKA_SENSITIVE and the usage flags are not given, so they are left to the module.
    std::vector<CK_ATTRIBUTE> private_key(const char* label, const char* id)
    {
        return {a(CKA_CLASS, &priv, sizeof priv),
                a(CKA_TOKEN, &yes, 1),
                a(CKA_KEY_TYPE, &rsa, sizeof rsa),
                a(CKA_LABEL, label),
                a(CKA_ID, id),
                a(CKA_MODULUS, n),
                a(CKA_PUBLIC_EXPONENT, e),
                a(CKA_PRIVATE_EXPONENT, d),
                a(CKA_PRIME_1, p),
                a(CKA_PRIME_2, q),
                a(CKA_EXPONENT_1, dp),
                a(CKA_EXPONENT_2, dq),
                a(CKA_COEFFICIENT, qi)};
    }
};

// Taking the template by value gives C_CreateObject the non-const pointer it wants and lets
// callers pass the result of an Objects method directly. The copy is shallow, so the Objects
// behind it must still exist.
CK_RV create(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* out)
{
    return C_CreateObject(h, t.data(), t.size(), out);
}

// ---- tokens visible right after C_Initialize ----

TEST_F(ClientView, SlotCallsFindTheTokenWithoutASlotList)
{
    struct Row {
        const char* name;
        std::function<CK_RV()> call;
    };
    // The C_OpenSession row captures this by reference, so it has to outlive the rows. The restart
    // after the loop ends that session, and the handle is then filled anew.
    CK_SESSION_HANDLE h = 0;
    // Each row wraps one slot call so that it can be the very first call after C_Initialize. The
    // list queries pass a null buffer, which asks for the count alone.
    const Row rows[] = {
        {"C_GetTokenInfo",
         [] {
             CK_TOKEN_INFO ti;
             return C_GetTokenInfo(0, &ti);
         }},
        {"C_GetMechanismList",
         [] {
             CK_ULONG n = 0;
             return C_GetMechanismList(0, nullptr, &n);
         }},
        {"C_GetMechanismInfo",
         [] {
             CK_MECHANISM_INFO mi;
             return C_GetMechanismInfo(0, CKM_RSA_PKCS, &mi);
         }},
        {"C_OpenSession", [&h] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }},
        {"C_CloseAllSessions", [] { return C_CloseAllSessions(0); }},
        {"M_GetUserInfo",
         [] {
             M_USER_INFO ui;
             return M_GetUserInfo(0, CKU_USER, &ui);
         }},
        {"M_GetTokenExtInfo",
         [] {
             CK_VERSION v;
             return M_GetTokenExtInfo(0, &v);
         }},
        {"C_GetSlotInfo",
         [] {
             CK_SLOT_INFO si;
             // C_GetSlotInfo succeeds for an empty slot too, so its CKR_OK proves nothing about
             // the token. The missing flag is turned into an error code to let the loop judge this
             // row like the others.
             CK_RV rv = C_GetSlotInfo(0, &si);
             return rv == CKR_OK && !(si.flags & CKF_TOKEN_PRESENT) ? CKR_TOKEN_NOT_PRESENT : rv;
         }},
    };
    for (const Row& r : rows) {
        // Without a restart per row, the discovery done by the first row would serve the rest, and
        // their calls would no longer be tested on their own.
        restart();
        // Shows that the module has not looked for tokens yet, so the monitor seen after the call
        // was started by that call.
        EXPECT_FALSE(g_pkcs11_core.has_monitor()) << r.name;
        EXPECT_EQ(CKR_OK, r.call()) << r.name;
        // The token was discovered as the first C_GetSlotList does it.
        EXPECT_TRUE(g_pkcs11_core.has_monitor()) << r.name;
        CK_ULONG n = 0;
        // CK_TRUE limits the count to slots holding a token, and the null buffer asks for the
        // number only.
        EXPECT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n)) << r.name;
        EXPECT_EQ(1u, n) << r.name;
    }
    // The session opened without a slot list works.
    restart();
    ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    CK_SESSION_INFO si;
    // The state confirms that the login reached this session: read/write plus user login is
    // CKS_RW_USER_FUNCTIONS.
    ASSERT_EQ(CKR_OK, C_GetSessionInfo(h, &si));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, si.state);
}

// ---- empty slots ----

TEST_F(ClientView, EmptySlotsAnswerTokenNotPresent)
{
    // What NSS does for every slot of the full list.
    CK_SLOT_ID slots[8];
    // In and out value: it goes in as the room in slots, 8, and comes back as the number of ids
    // written, 4.
    CK_ULONG n = 8;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, slots, &n));
    ASSERT_EQ(4u, n);
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_SLOT_INFO si;
        ASSERT_EQ(CKR_OK, C_GetSlotInfo(slots[i], &si));
        CK_TOKEN_INFO ti;
        CK_RV rv = C_GetTokenInfo(slots[i], &ti);
        // The expected result depends on the flag C_GetSlotInfo has just reported, so this checks
        // that the two calls agree about each slot.
        if (si.flags & CKF_TOKEN_PRESENT)
            EXPECT_EQ(CKR_OK, rv) << slots[i];
        else
            EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, rv) << slots[i];
    }
    CK_TOKEN_INFO ti;
    // The loop would also pass if no slot held a token. These two lines fix which is which: slot 0
    // is occupied and slot 3 is empty.
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(3, &ti));
    // An id the slot list never gave.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetTokenInfo(17, &ti));
}

// ---- a token with only the card application's format ----

TEST_F(ClientView, FreshTokenStoresEveryObjectClass)
{
    Objects o;
    CK_SESSION_HANDLE h = user_session();
    CK_OBJECT_HANDLE obj = 0;
    // The handle is overwritten by each create because only the result matters here; after the
    // restart the objects are looked up again by label or class.
    ASSERT_EQ(CKR_OK, create(h, o.data_object("fresh data", false), &obj));
    ASSERT_EQ(CKR_OK, create(h, o.data_object("fresh private data", true), &obj));
    ASSERT_EQ(CKR_OK, create(h, o.secret_key("fresh secret"), &obj));
    // The private key, the public key and the certificate share the id k1 and come from the same
    // RSA key, so they make a matching set on the token.
    ASSERT_EQ(CKR_OK, create(h, o.private_key("fresh key", "k1"), &obj));
    ASSERT_EQ(CKR_OK, create(h, o.public_key("fresh public", "k1", true), &obj));
    ASSERT_EQ(CKR_OK, create(h, o.certificate("fresh cert", "k1"), &obj));

    // All of them are on the card: a new module instance lists them.
    restart();
    // The login comes before the search because private objects are not visible to a session
    // without one.
    h = user_session();
    struct Row {
        const char* label;
        CK_OBJECT_CLASS cls;
    } rows[] = {{"fresh data", CKO_DATA},
                {"fresh private data", CKO_DATA},
                {"fresh secret", CKO_SECRET_KEY},
                {"fresh cert", CKO_CERTIFICATE}};
    for (const Row& r : rows) {
        std::vector<CK_OBJECT_HANDLE> found = find_label(h, r.label);
        // Has to be an ASSERT: found[0] is read on the next line and must exist. It also covers
        // the unchecked [0] in the two value comparisons after the loop.
        ASSERT_EQ(1u, found.size()) << r.label;
        EXPECT_EQ(r.cls, ulong_of(h, found[0], CKA_CLASS)) << r.label;
    }
    EXPECT_EQ(o.data_value, value_of(h, find_label(h, "fresh data")[0], CKA_VALUE));
    EXPECT_EQ(o.der, value_of(h, find_label(h, "fresh cert")[0], CKA_VALUE));
    // The private key is counted by class, not label: the token was empty at the start, so exactly
    // one may exist.
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    EXPECT_EQ(1u, find(h, {{CKA_CLASS, &priv, sizeof priv}}).size());
}

// ---- CKA_TRUSTED ----

TEST_F(ClientView, OnlyTheSecurityOfficerMarksTrusted)
{
    Objects o;
    CK_SESSION_HANDLE h = user_session();
    CK_OBJECT_HANDLE cert = 0, pub = 0;
    ASSERT_EQ(CKR_OK, create(h, o.certificate("user cert", "u1"), &cert));
    // A session object, unlike the certificate before it. After the restart only the certificate
    // can be read back.
    ASSERT_EQ(CKR_OK, create(h, o.public_key("user pub", "u1", false), &pub));
    EXPECT_EQ(CK_FALSE, bool_of(h, cert, CKA_TRUSTED));
    EXPECT_EQ(CK_FALSE, bool_of(h, pub, CKA_TRUSTED));
    // A user may not ask for it, at creation or later.
    std::vector<CK_ATTRIBUTE> t = o.certificate("user cert 2", "u2");
    // The template is otherwise the one that was accepted above, apart from label and id, so the
    // refusal must come from CKA_TRUSTED.
    t.push_back(Objects::a(CKA_TRUSTED, &o.yes, 1));
    CK_OBJECT_HANDLE refused = 0;
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, create(h, t, &refused));
    CK_ATTRIBUTE mark = Objects::a(CKA_TRUSTED, &o.yes, 1);
    // Any refusal will do here, while creation must answer CKR_ATTRIBUTE_READ_ONLY. The next line
    // makes sure the refused call did not change the value all the same.
    EXPECT_NE(CKR_OK, C_SetAttributeValue(h, pub, &mark, 1));
    EXPECT_EQ(CK_FALSE, bool_of(h, pub, CKA_TRUSTED));
    // Stored and read back: still not trusted.
    restart();
    h = user_session();
    std::vector<CK_OBJECT_HANDLE> found = find_label(h, "user cert");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(CK_FALSE, bool_of(h, found[0], CKA_TRUSTED));
    // PKCS#11 lets one kind of user be logged in at a time, so the user has to leave before the
    // security officer can enter.
    ASSERT_EQ(CKR_OK, C_Logout(h));

    // The security officer may.
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_SO, pin(kSoPin), strlen(kSoPin)));
    CK_OBJECT_HANDLE so_pub = 0;
    ASSERT_EQ(CKR_OK, create(h, o.public_key("so pub", "s1", false), &so_pub));
    // Being created by the security officer does not make a key trusted; the flag stays false
    // until it is set explicitly.
    EXPECT_EQ(CK_FALSE, bool_of(h, so_pub, CKA_TRUSTED));
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(h, so_pub, &mark, 1));
    EXPECT_EQ(CK_TRUE, bool_of(h, so_pub, CKA_TRUSTED));
    CK_OBJECT_HANDLE so_cert = 0;
    t = o.certificate("so cert", "s1");
    // Replaces the CKA_TOKEN entry, so this certificate is a session object, and then asks for
    // CKA_TRUSTED at creation, the request that was refused to the user above.
    t[1] = Objects::a(CKA_TOKEN, &o.no, 1);
    t.push_back(Objects::a(CKA_TRUSTED, &o.yes, 1));
    ASSERT_EQ(CKR_OK, create(h, t, &so_cert));
    EXPECT_EQ(CK_TRUE, bool_of(h, so_cert, CKA_TRUSTED));
}

// ---- CKA_MODULUS_BITS ----

TEST_F(ClientView, RsaPublicKeyReportsItsSizeAtOnce)
{
    Objects o;
    CK_SESSION_HANDLE h = user_session();
    // Sizes computed by OpenSSL from the modulus, with and without a leading zero byte.
    struct Row {
        // The size asked of the key generator. The expected value is taken from the modulus
        // itself, not from this field.
        int bits;
        bool leading_zero;
        bool token;
    } rows[] = {{2048, false, false}, {2048, true, false}, {1024, false, false}, {2048, false, true}};
    for (const Row& r : rows) {
        ossl::pkey_ptr key = ossl::rsa_key((unsigned)r.bits);
        ossl::rsa_parts parts = ossl::parts_of(key.get());
        int want = BN_num_bits(parts.n.get());
        // BN_num_bytes gives the length without leading zeros, 256 bytes for 2048 bits. With the
        // extra zero byte the value has 257 bytes, and a size worked out from the length would be
        // 2056 instead of 2048.
        bytes n = ossl::bn_bytes(parts.n.get(), BN_num_bytes(parts.n.get()));
        if (r.leading_zero)
            n.insert(n.begin(), 0);
        std::vector<CK_ATTRIBUTE> t = o.public_key("sized", "z1", r.token);
        // Points the template at this round's modulus. It must follow the insert above, which may
        // move the vector's memory, and n must live until create returns. The exponent remains
        // that of the key in o.
        for (CK_ATTRIBUTE& a : t)
            if (a.type == CKA_MODULUS)
                a = Objects::a(CKA_MODULUS, n);
        CK_OBJECT_HANDLE k = 0;
        ASSERT_EQ(CKR_OK, create(h, t, &k)) << r.bits;
        EXPECT_EQ((CK_ULONG)want, ulong_of(h, k, CKA_MODULUS_BITS)) << r.bits << " " << r.leading_zero;
        // Only the last row puts its key on the card, so only that one is removed; the session
        // keys end with the session.
        if (r.token) {
            EXPECT_EQ(CKR_OK, C_DestroyObject(h, k));
        }
    }
}

// ---- the session-handle counter ----

TEST_F(ClientView, RefusedReadOnlyOpenTakesAHandle)
{
    // Read/write, because PKCS#11 does not let the security officer log in while a read-only
    // session is open. The same rule is behind the refusal tested below.
    CK_SESSION_HANDLE so = open(true);
    ASSERT_EQ(CKR_OK, C_Login(so, CKU_SO, pin(kSoPin), strlen(kSoPin)));
    CK_SESSION_HANDLE ro = 0;
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
    // Example: if so is 1, the refused open uses up 2 and this one gets 3. A module that took the
    // number only after its checks would give 2.
    CK_SESSION_HANDLE next = open(true);
    // The refused open consumed the handle between the two.
    EXPECT_EQ(so + 2, next);
}

// ---- result codes under card faults ----

// Runs op once without a fault to count its card commands, then once with
// each fault on each of those commands; every result must be a PKCS#11 code
// and none may blame the host, the slot or (outside a login) the PIN.
// prepare runs before each try, without a fault; results are collected by op.
void sweep(const char* name, const std::function<void()>& prepare, const std::function<void(std::vector<CK_RV>&)>& op,
           bool login, std::set<CK_RV>* seen = nullptr,
           const std::vector<std::string>& faults = {std::begin(kFaults), std::end(kFaults)})
{
    // Runs before the first reading of the counter, so the commands of the preparation are not
    // counted as part of the operation.
    prepare();
    std::vector<CK_RV> clean;
    long before = commands_seen();
    op(clean);
    // commands_seen is a running total, so the operation's share is the difference between two
    // readings.
    long count = commands_seen() - before;
    // With a count of 0 the loops below would not run, and the sweep would pass without having
    // tried a single fault.
    ASSERT_GT(count, 0) << name;
    for (CK_RV rv : clean)
        EXPECT_EQ(CKR_OK, rv) << name << " without a fault";
    for (const std::string& fault : faults) {
        // A value of 0 puts the fault on the first command. An operation with 3 commands is tried
        // at 0, 1 and 2, which makes 30 runs with the ten default faults.
        for (long after = 0; after < count; ++after) {
            // Comes before the fault is armed, or its own commands would use the fault up. It also
            // repairs what the previous try left, such as a lost session or a half-finished
            // object.
            prepare();
            std::string arm = std::string("fault ") + fault + " after " + std::to_string(after);
            ASSERT_TRUE(vtoken::control_ok(arm)) << arm;
            std::vector<CK_RV> got;
            // The operation goes on after a failing step and reports the result of each call, so a
            // later call upset by an earlier failure is judged too.
            op(got);
            // A faulted run may stop early and send fewer commands than the clean one, leaving the
            // fault unused. Cleared here, it cannot hit the next preparation.
            ASSERT_TRUE(vtoken::control_ok("fault clear"));
            for (CK_RV rv : got) {
                // CKR_OK is in the set, so a call that gets over the failing command passes as
                // well. What is rejected is a number with no PKCS#11 or vendor meaning.
                EXPECT_TRUE(defined_results().count(rv)) << name << ", " << arm << ": 0x" << std::hex << rv;
                EXPECT_FALSE(misleading_under_fault(rv, login)) << name << ", " << arm << ": 0x" << std::hex << rv;
                if (seen)
                    seen->insert(rv);
                // Setting this environment variable lists the result of each try, which shows at
                // which command an operation changes its answer.
                if (getenv("VQ_SWEEP_TRACE"))
                    printf("%s, %s: 0x%lx\n", name, arm.c_str(), rv);
            }
        }
    }
}

// Adds what the fault tests have in common: a session that is repaired between tries, cleanup by
// label, and a sweep for object creation. The lambdas reach o and h through this, so they see the
// current handle after fresh has replaced it.
class ClientFaults : public ClientView {
protected:
    void SetUp() override
    {
        ClientView::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only. Without this check
        // the code would go on to open a session on a module that may not be initialized.
        if (HasFatalFailure())
            return;
        h = user_session();
        // The data-object index exists before the sweeps start.
        CK_OBJECT_HANDLE first = 0;
        ASSERT_EQ(CKR_OK, create(h, o.data_object("first", false), &first));
    }
    // A logged-in session with the token objects read afresh.
    void fresh()
    {
        CK_SESSION_INFO si;
        // A fault can cost the session itself, so it is tested and opened again when the module no
        // longer knows it.
        if (C_GetSessionInfo(h, &si) != CKR_OK) {
            h = 0;
            C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        }
        // The results are ignored on purpose: the logout fails when nobody is logged in, and a
        // login that did not work shows in the calls that follow. Logging out first means the
        // login is really carried out.
        C_Logout(h);
        C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin));
    }
    // Removes what a try left behind under the label.
    void remove_label(const std::string& label)
    {
        // find_label returns the complete list with its search closed, so objects are not
        // destroyed in the middle of a search.
        for (CK_OBJECT_HANDLE x : find_label(h, label))
            C_DestroyObject(h, x);
    }
    // The handle of the one object with the label, made when missing.
    CK_OBJECT_HANDLE the_object(const char* label)
    {
        // Reuses an object that is already there, so a sweep with many tries does not fill the
        // card with copies. The handle is looked up anew on each call, as an older one may have
        // died with its session.
        std::vector<CK_OBJECT_HANDLE> f = find_label(h, label);
        if (!f.empty())
            return f[0];
        CK_OBJECT_HANDLE x = 0;
        EXPECT_EQ(CKR_OK, create(h, o.data_object(label, false), &x));
        return x;
    }
    void create_sweep(const char* name, const std::function<std::vector<CK_ATTRIBUTE>()>& tmpl, const char* label,
                      std::set<CK_RV>* seen = nullptr)
    {
        // A create that reported an error may still have stored its object, hence the removal
        // before each try. The label must be the one tmpl puts in the template, or leftovers would
        // pile up. The template is built inside the operation, which sends no card command by
        // itself.
        sweep(
            name,
            [&] {
                fresh();
                remove_label(label);
            },
            [&](std::vector<CK_RV>& r) {
                CK_OBJECT_HANDLE x = 0;
                std::vector<CK_ATTRIBUTE> t = tmpl();
                r.push_back(C_CreateObject(h, t.data(), t.size(), &x));
            },
            false, seen);
    }

    Objects o;
    // Not const over a test: fresh may put a new handle here, so code should read it at the time
    // of use rather than keep a copy.
    CK_SESSION_HANDLE h = 0;
};

TEST_F(ClientFaults, CreateDataObject)
{
    // Filled by the first sweep only; the checks below speak of the public data object.
    std::set<CK_RV> seen;
    create_sweep(
        "data object", [&] { return o.data_object("swept", false); }, "swept", &seen);
    create_sweep(
        "private data object", [&] { return o.data_object("swept private", true); }, "swept private");
    // A full card says so.
    EXPECT_TRUE(seen.count(CKR_DEVICE_MEMORY));
    // Together with the check above, this shows that a full card is told apart from other
    // failures: 6A84 gives CKR_DEVICE_MEMORY, and other faults in the list give CKR_DEVICE_ERROR.
    EXPECT_TRUE(seen.count(CKR_DEVICE_ERROR));
    // Nothing stored before the faults is lost, and the index still takes objects.
    CK_OBJECT_HANDLE after = 0;
    ASSERT_EQ(CKR_OK, create(h, o.data_object("after the faults", false), &after));
    // The new module instance has to read its list from the card, so the two labels found below
    // were really stored and did not just remain in memory.
    restart();
    h = user_session();
    EXPECT_EQ(1u, find_label(h, "first").size());
    EXPECT_EQ(1u, find_label(h, "after the faults").size());
}

TEST_F(ClientFaults, CreateCertificateAndSecretKey)
{
    // The last argument repeats the label inside the template, because create_sweep uses it to
    // clear away the previous try.
    create_sweep(
        "certificate", [&] { return o.certificate("swept cert", "c9"); }, "swept cert");
    create_sweep(
        "secret key", [&] { return o.secret_key("swept secret"); }, "swept secret");
}

TEST_F(ClientFaults, CreateKeys)
{
    // A token object, so that the creation has card commands to hit; sweep fails an operation that
    // sends none.
    create_sweep(
        "public key", [&] { return o.public_key("swept pub", "p9", true); }, "swept pub");
    create_sweep(
        "private key", [&] { return o.private_key("swept priv", "p9"); }, "swept priv");
}

TEST_F(ClientFaults, ReadChangeCopyAndDestroy)
{
    // Written by the preparations and read by the operations through reference captures, so it is
    // declared outside the sweeps that share it.
    CK_OBJECT_HANDLE target = 0;
    // Objects loaded again, found and read, the card failing anywhere on the way.
    sweep(
        "read value",
        [&] {
            fresh();
            the_object("kept");
        },
        [&](std::vector<CK_RV>& r) {
            // Makes the module read its objects from the card again. Otherwise the search could be
            // answered from what it already holds, with few commands left to fault.
            r.push_back(M_ReloadObjects(h));
            CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>("kept"), 4};
            CK_OBJECT_HANDLE x[2] = {0, 0};
            CK_ULONG n = 0;
            // The search steps run even when this one fails. The later ones may then answer
            // CKR_OPERATION_NOT_INITIALIZED, which is a defined result and passes.
            r.push_back(C_FindObjectsInit(h, &t, 1));
            r.push_back(C_FindObjects(h, x, 2, &n));
            r.push_back(C_FindObjectsFinal(h));
            CK_BYTE buf[64];
            CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof buf};
            // A faulted load can leave the search with no match. x[0] is then still 0 and there is
            // no value to read.
            if (n)
                r.push_back(C_GetAttributeValue(h, x[0], &a, 1));
        },
        false);
    sweep(
        "change value",
        [&] {
            fresh();
            target = the_object("kept");
        },
        [&](std::vector<CK_RV>& r) {
            // Seven bytes against the five of data_value, so the first successful write changes
            // the length of the stored value as well as its contents.
            CK_BYTE v[7] = {7, 6, 5, 4, 3, 2, 1};
            CK_ATTRIBUTE a = {CKA_VALUE, v, sizeof v};
            r.push_back(C_SetAttributeValue(h, target, &a, 1));
        },
        false);
    sweep(
        "copy",
        [&] {
            fresh();
            // The copy from an earlier try has to go, while the source stays and is used again.
            remove_label("copied");
            target = the_object("kept");
        },
        [&](std::vector<CK_RV>& r) {
            // Names the label alone; C_CopyObject takes the other attributes from the source
            // object.
            CK_ATTRIBUTE a = {CKA_LABEL, const_cast<char*>("copied"), 6};
            CK_OBJECT_HANDLE x = 0;
            r.push_back(C_CopyObject(h, target, &a, 1, &x));
        },
        false);
    sweep(
        "destroy",
        [&] {
            fresh();
            // After a successful destroy the object is made again, and after a failed one the
            // existing object is used, so each try has something to destroy.
            target = the_object("doomed");
        },
        [&](std::vector<CK_RV>& r) { r.push_back(C_DestroyObject(h, target)); }, false);
}

TEST_F(ClientFaults, SearchTokenAndContainers)
{
    // Reload, search and read-out form one operation here, so the fault positions run through the
    // commands of the whole chain.
    sweep(
        "search", [&] { fresh(); },
        [&](std::vector<CK_RV>& r) {
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
            CK_OBJECT_HANDLE buf[8];
            CK_ULONG n = 0;
            r.push_back(M_ReloadObjects(h));
            r.push_back(C_FindObjectsInit(h, &t, 1));
            r.push_back(C_FindObjects(h, buf, 8, &n));
            r.push_back(C_FindObjectsFinal(h));
        },
        false);
    // The preparation is empty: the three calls change nothing on the token, and the session from
    // SetUp serves every try.
    sweep(
        "token information", [] {},
        [&](std::vector<CK_RV>& r) {
            CK_TOKEN_INFO ti;
            M_USER_INFO ui;
            CK_BYTE rnd[40];
            r.push_back(C_GetTokenInfo(0, &ti));
            r.push_back(M_GetUserInfo(0, CKU_USER, &ui));
            r.push_back(C_GenerateRandom(h, rnd, sizeof rnd));
        },
        false);
    sweep(
        "containers",
        [&] {
            fresh();
            // Removes a container left by a try whose own deletion failed. When there is none this
            // call fails, and the result is ignored.
            M_DeleteContainer(h, "swept container");
        },
        [&](std::vector<CK_RV>& r) {
            char names[512];
            // Goes in as the size of the buffer and comes back as the length of the list, so it is
            // set anew for each try.
            CK_ULONG len = sizeof names;
            r.push_back(M_CreateContainer(h, "swept container"));
            r.push_back(M_EnumContainer(h, names, &len));
            // Also runs when the creation failed, and may then answer with the vendor's
            // CKR_CONTAINER_NOT_FOUND, which defined_results accepts. In a clean run it leaves the
            // card as it was found.
            r.push_back(M_DeleteContainer(h, "swept container"));
        },
        false);
}

TEST_F(ClientFaults, LoginSpeaksOfThePinOnlyForPinStatuses)
{
    ASSERT_EQ(CKR_OK, C_Logout(h));
    std::set<CK_RV> seen;
    // A damaged data byte of the plain challenge makes a wrong proof that the
    // card counts as such; nothing on the host can tell, so that fault is left out.
    std::vector<std::string> faults;
    for (const char* f : kFaults)
        if (std::string(f) != "corrupt mac")
            faults.push_back(f);
    // Passing true lets the PIN codes through inside sweep, so they end up in seen, where the
    // checks below refuse them for these faults. None of the faults used is a PIN status, so
    // neither code has a reason to appear.
    sweep(
        "login", [&] { C_Logout(h); },
        [&](std::vector<CK_RV>& r) { r.push_back(C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin))); }, true, &seen,
        faults);
    EXPECT_FALSE(seen.count(CKR_PIN_INCORRECT));
    EXPECT_FALSE(seen.count(CKR_PIN_LOCKED));
    EXPECT_TRUE(seen.count(CKR_DEVICE_ERROR));
    // The PIN statuses themselves, tried on every command of a login: only
    // the VERIFY's answer speaks of the PIN, and then as the card said.
    C_Logout(h);
    // Counts the commands of one good login, to know at which positions the PIN statuses have to
    // be tried.
    long before = commands_seen();
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    long count = commands_seen() - before;
    struct Row {
        const char* sw;
        CK_RV rv;
    } rows[] = {{"63C4", CKR_PIN_INCORRECT}, {"63C0", CKR_PIN_LOCKED}, {"6983", CKR_PIN_LOCKED}};
    for (const Row& r : rows) {
        int pin_results = 0;
        for (long after = 0; after < count; ++after) {
            // The logout comes before the fault is armed, so that its own commands do not take the
            // fault meant for the login.
            C_Logout(h);
            ASSERT_TRUE(vtoken::control_ok(std::string("fault sw ") + r.sw + " after " + std::to_string(after)));
            CK_RV rv = C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin));
            ASSERT_TRUE(vtoken::control_ok("fault clear"));
            // On the other commands the status may be survived, reported as a device error, or
            // read as a missing user PIN. The PIN code of the row is allowed at any position here;
            // how often it appears is checked after the loop.
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_ERROR || rv == CKR_USER_PIN_NOT_INITIALIZED || rv == r.rv)
                << r.sw << " after " << after << ": 0x" << std::hex << rv;
            if (rv == r.rv)
                ++pin_results;
        }
        // Exactly one position may yield the PIN result. None would mean that the card's verdict
        // was lost, and two that the status of some other command was taken for a verdict on the
        // PIN.
        EXPECT_EQ(1, pin_results) << r.sw;
    }
    // No try was lost to the faults: the PIN still works.
    C_Logout(h);
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
}

TEST_F(ClientView, InitTokenProofSpeaksOfThePinOnlyForPinStatuses)
{
    // C_InitToken takes a label of exactly 32 bytes, padded with blanks and without a terminating
    // zero.
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    const char* wrong = "wrong-so-pin-00";
    // A wrong SO PIN stops C_InitToken at its proof: those are the commands swept.
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    // Lets the module find the token first, so that the commands of the discovery are not counted
    // as part of the proof.
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, &slot, &n));
    long before = commands_seen();
    // Spends one real try of the SO PIN, which is why the wrong PIN is used for this count and not
    // in the loop below.
    ASSERT_EQ(CKR_PIN_INCORRECT, C_InitToken(0, pin(wrong), strlen(wrong), label));
    long count = commands_seen() - before;
    // The proof takes more than one command, so a count of 1 would mean that the call ended before
    // the PIN was really checked.
    ASSERT_GT(count, 1);
    for (const char* fault : {"sw 6F00", "sw 6982", "reply 01", "corrupt last"}) {
        for (long after = 0; after < count; ++after) {
            std::string arm = std::string("fault ") + fault + " after " + std::to_string(after);
            ASSERT_TRUE(vtoken::control_ok(arm));
            // Uses the right PIN, so no tries are lost. The fault falls within the commands of the
            // proof and has to stop the call there; if it went unnoticed, C_InitToken would carry
            // on and erase the token.
            CK_RV rv = C_InitToken(0, pin(kSoPin), strlen(kSoPin), label);
            ASSERT_TRUE(vtoken::control_ok("fault clear"));
            // Stricter than the sweeps: one fixed code at each position, so that a disturbed proof
            // is not reported as a wrong PIN.
            EXPECT_EQ(CKR_DEVICE_ERROR, rv) << arm;
        }
    }
    // The card kept its objects and its PINs: the user PIN still logs in.
    CK_SESSION_HANDLE h = open(false);
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
}

}  // namespace
