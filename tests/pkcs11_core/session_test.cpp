// Session state, operation places, length-query rules, key generation,
// wrap/unwrap/derive checks and search, on a token without a device.
#include <gtest/gtest.h>

#include <cstring>

#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_session.h"
#include "pkcs11/pkcs11_session_mgr.h"
#include "pkcs11/pkcs11_token.h"
#include "test_util.h"

namespace {

// A value in the vendor range that fake_factory claims, so tests using it reach fake_ctx and no
// real algorithm.
const CK_MECHANISM_TYPE kFakeMech = CKM_VENDOR_DEFINED + 0x51;
// Length of each fake output, and the one signature length that fake_ctx::verify accepts.
const CK_ULONG kOutLen = 16;
// Constructed minus destroyed contexts. Tests read it to see whether a refused or finished
// operation let go of its context.
int g_live_contexts = 0;
// Result that fake_ctx::sign_update hands back. This and the two values below let a test make one
// chosen step fail; SetUp puts them back to CKR_OK.
CK_RV g_update_rv = CKR_OK;
CK_RV g_init_rv = CKR_OK;
CK_RV g_genpair_rv = CKR_OK;

// A context whose outputs are kOutLen bytes of 0xAB.
class fake_ctx : public pkcs11_key_ctx {
public:
    fake_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t) : pkcs11_key_ctx(m, k, t) { ++g_live_contexts; }
    ~fake_ctx() override { --g_live_contexts; }
    // An injected error returns before the base class runs, so the session sees a context that
    // exists but failed to start.
    CK_RV encrypt_init() override { return g_init_rv != CKR_OK ? g_init_rv : pkcs11_key_ctx::encrypt_init(); }
    CK_RV sign_update(const CK_BYTE*, CK_ULONG) override { return g_update_rv; }
    CK_RV sign(const CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* len) override { return produce(out, len); }
    CK_RV sign_final(CK_BYTE* out, CK_ULONG* len) override { return produce(out, len); }
    CK_RV encrypt(const CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* len) override { return produce(out, len); }
    CK_RV digest(const CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* len) override { return produce(out, len); }
    CK_RV digest_update(const CK_BYTE*, CK_ULONG len) override
    {
        // The total is static because a test cannot reach the context that the session holds.
        digested += len;
        return CKR_OK;
    }
    CK_RV verify(const CK_BYTE*, CK_ULONG, const CK_BYTE* sig, CK_ULONG sig_len) override
    {
        // Null is accepted here on purpose: when the session answers CKR_ARGUMENTS_BAD for a null
        // signature, that answer cannot have come from the context.
        if (!sig)
            return CKR_OK;
        return sig_len == kOutLen ? CKR_OK : CKR_SIGNATURE_LEN_RANGE;
    }
    CK_RV generate_key_pair(pkcs11_object*, pkcs11_object*) override { return g_genpair_rv; }
    CK_RV generate_key() override { return CKR_OK; }
    // Reports the length only. It neither writes the output buffer nor looks at the incoming size,
    // so a wrap test can check the length but not the bytes.
    CK_RV wrap_key(pkcs11_object*, CK_BYTE*, CK_ULONG* len) override
    {
        *len = kOutLen;
        return CKR_OK;
    }
    CK_RV unwrap_key(const CK_BYTE*, CK_ULONG, pkcs11_object* obj) override
    {
        // The wrapped bytes are ignored; the object gets a fixed 16-byte value whose first byte is
        // 1 and whose rest is zero.
        CK_BYTE v[16] = {1};
        return obj->set_attribute(CKA_VALUE, v, sizeof v);
    }
    CK_RV derive_key(pkcs11_object*) override { return CKR_OK; }
    pkcs11_object* held_key() const { return key; }
    static CK_ULONG digested;

private:
    // Follows the PKCS #11 rule for output lengths. A null buffer is a query and sets the length
    // to 16; a buffer of 3 also sets it to 16 but returns CKR_BUFFER_TOO_SMALL; a buffer of 32 is
    // filled with 16 bytes and the length drops to 16.
    CK_RV produce(CK_BYTE* out, CK_ULONG* len)
    {
        // Tested before the size, because in a query the incoming length means nothing and may
        // well be 0.
        if (!out) {
            *len = kOutLen;
            return CKR_OK;
        }
        if (*len < kOutLen) {
            *len = kOutLen;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memset(out, 0xAB, kOutLen);
        *len = kOutLen;
        return CKR_OK;
    }
};
CK_ULONG fake_ctx::digested = 0;

// Answers with a context for four mechanisms and with null for the rest, which the session reports
// as CKR_MECHANISM_INVALID. SHA-1 and RC4 are claimed too, so when a test sees them refused, the
// refusal comes from the code under test and not from here.
pkcs11_key_ctx* fake_factory(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
{
    switch (m->mechanism) {
    case kFakeMech:
    case CKM_SHA_1:
    case CKM_RC4:
    case CKM_SHA256: return new fake_ctx(m, k, t);
    default: return nullptr;
    }
}

// Gives each test a token without a device and an open read-write user session on slot 0. The
// token is a member and so outlives TearDown, which deletes the session while the keys its
// contexts refer to still have their token.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registration goes through the class and not an object, so it would last beyond this test
        // if TearDown did not remove it.
        pkcs11_key_manager::add_factory(fake_factory);
        // These globals survive from one test to the next. RsaPairSizesOnlyTheCardsTwo, for one,
        // ends with g_genpair_rv still set to an error.
        g_update_rv = g_init_rv = g_genpair_rv = CKR_OK;
        fake_ctx::digested = 0;
        session = new pkcs11_session(0, nullptr, nullptr);
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(CKR_OK, session->open(CKF_SERIAL_SESSION | CKF_RW_SESSION, TOKEN_USER_USER));
    }
    void TearDown() override
    {
        // Must come before the count below: a test may end with operations still open, and
        // deleting the session is what releases their contexts.
        delete session;
        EXPECT_EQ(0, g_live_contexts);
        pkcs11_key_manager::remove_factory(fake_factory);
    }
    // A session secret key with the given usage flags, held by the token.
    CK_OBJECT_HANDLE add_key(bool enc, bool sign, bool wrap = false, bool extractable = true,
                             const std::vector<unsigned char>& value = std::vector<unsigned char>(16, 7))
    {
        tmpl_builder b;
        b.ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET).bool_(CKA_TOKEN, false);
        // Each flag covers both directions, so that encrypt and decrypt, or sign and verify, can
        // be tried with one key and be refused only for an occupied place.
        b.bool_(CKA_ENCRYPT, enc).bool_(CKA_DECRYPT, enc).bool_(CKA_SIGN, sign).bool_(CKA_VERIFY, sign);
        b.bool_(CKA_WRAP, wrap).bool_(CKA_UNWRAP, wrap).bool_(CKA_EXTRACTABLE, extractable);
        b.bytes(CKA_VALUE, value.data(), value.size());
        pkcs11_object* o = pkcs11_object::create_object(session->get_handle(), b.get(), b.count());
        // EXPECT and not ASSERT, since ASSERT returns without a value and this helper must return
        // a handle.
        EXPECT_NE(nullptr, o);
        // From here on the token looks after the object; tests destroy by hand only the objects
        // they did not add.
        token.add_object(o);
        return o->get_object_handle();
    }
    CK_MECHANISM mech(CK_MECHANISM_TYPE t = kFakeMech) { return CK_MECHANISM{t, nullptr, 0}; }

    pkcs11_token token;
    pkcs11_session* session = nullptr;
};

// Each row opens a new session with the given flags and login: user 0 gives an SO session, 1 a
// user session, and 2 or the unknown 7 a public one. The read-write flag then picks the RW or RO
// form.
TEST(SessionState, OpenAndUpdateFollowTheTable)
{
    struct row {
        CK_FLAGS flags;
        CK_ULONG user;
        CK_RV rv;
        CK_STATE state;
        enmSessionType kind;
    } rows[] = {
        {CKF_SERIAL_SESSION | CKF_RW_SESSION, 1, CKR_OK, CKS_RW_USER_FUNCTIONS, SESSION_RW_USER},
        {CKF_SERIAL_SESSION | CKF_RW_SESSION, 2, CKR_OK, CKS_RW_PUBLIC_SESSION, SESSION_RW_PUBLIC},
        {CKF_SERIAL_SESSION | CKF_RW_SESSION, 0, CKR_OK, CKS_RW_SO_FUNCTIONS, SESSION_RW_SO},
        {CKF_SERIAL_SESSION, 1, CKR_OK, CKS_RO_USER_FUNCTIONS, SESSION_RO_USER},
        {CKF_SERIAL_SESSION, 2, CKR_OK, CKS_RO_PUBLIC_SESSION, SESSION_RO_PUBLIC},
        {CKF_SERIAL_SESSION, 7, CKR_OK, CKS_RO_PUBLIC_SESSION, SESSION_RO_PUBLIC},
        // A read-only session while the SO is logged in: refused, state unchanged.
        {CKF_SERIAL_SESSION, 0, CKR_SESSION_READ_WRITE_SO_EXISTS, CKS_RW_PUBLIC_SESSION, SESSION_RW_PUBLIC},
    };
    for (const row& r : rows) {
        // A new session per row means the refused row shows the starting state, read-write public,
        // even though it asked for read-only.
        pkcs11_session s(3, nullptr, nullptr);
        // The extra bit 0x80 goes in with the real flags: 0x86 is passed for a read-write session
        // and 0x06 is expected back.
        EXPECT_EQ(r.rv, s.open(r.flags | 0x80, r.user));
        EXPECT_EQ(r.state, s.get_state());
        EXPECT_EQ(r.kind, s.get_session_type());
        CK_SESSION_INFO info;
        // Filled with 0xFF so that a field get_session_info forgets to write shows up, such as a
        // device error that must be 0.
        std::memset(&info, 0xFF, sizeof info);
        ASSERT_EQ(CKR_OK, s.get_session_info(&info));
        EXPECT_EQ(3u, info.slotID);
        // This holds for the refused row as well: its flags are recorded although its state does
        // not move.
        EXPECT_EQ(r.flags, info.flags);  // bits other than serial and read-write are not kept
        EXPECT_EQ(0u, info.ulDeviceError);
    }
}

TEST(SessionState, HandlesOnlyGrow)
{
    pkcs11_session a(0, nullptr, nullptr);
    pkcs11_session b(0, nullptr, nullptr);
    EXPECT_GE(a.get_handle(), 1000u);
    // The handles are neighbours only because no other session is built between the two.
    EXPECT_EQ(a.get_handle() + 1, b.get_handle());
}

TEST(SessionManager, ReadOnlyRefusedWhileSoSessionOpen)
{
    pkcs11_session_mgr mgr;
    pkcs11_token token;
    // validate_open_session receives a token and not a slot number, so the token must carry the
    // slot whose sessions are to be searched.
    token.set_slot_id(0);
    // Without CKF_SERIAL_SESSION the request is refused, whatever the read-write flag says.
    EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED, mgr.validate_open_session(&token, CKF_RW_SESSION));
    pkcs11_session* so = mgr.create_session(0, nullptr, nullptr);
    ASSERT_EQ(CKR_OK, so->open(CKF_SERIAL_SESSION | CKF_RW_SESSION, 0));
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS, mgr.validate_open_session(&token, CKF_SERIAL_SESSION));
    // The open SO session blocks only read-only requests; the same call with the read-write flag
    // passes.
    EXPECT_EQ(CKR_OK, mgr.validate_open_session(&token, CKF_SERIAL_SESSION | CKF_RW_SESSION));
    // Never opened, so it stays in its starting state and serves as the control on slot 1 for the
    // login and close steps below.
    pkcs11_session* other = mgr.create_session(1, nullptr, nullptr);
    pkcs11_session* ro = mgr.create_session(0, nullptr, nullptr);
    // Opened directly, without validate_open_session, which would refuse a read-only session at
    // this point.
    ro->open(CKF_SERIAL_SESSION, 2);
    // Login of the user on slot 0 moves slot 0 only.
    mgr.sync_all_sessions_state(ro, 1);
    // The login changes who the session belongs to but not its access: the former SO session stays
    // read-write and the other stays read-only.
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, so->get_state());
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, ro->get_state());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, other->get_state());
    EXPECT_EQ(so, mgr.get_first_session_by_slot(0));
    // Saved first so that the lookup after the close does not have to go through the session
    // pointer.
    CK_SESSION_HANDLE so_handle = so->get_handle();
    EXPECT_EQ(CKR_OK, mgr.close_all_sessions(0));
    // Three sessions were created and two of them were on slot 0, which leaves one.
    EXPECT_EQ(1, mgr.get_count());
    EXPECT_EQ(nullptr, mgr.get_session(so_handle));
    EXPECT_EQ(other, mgr.get_session(other->get_handle()));
    EXPECT_EQ(CKR_OK, mgr.close_session(12345));  // unknown handle: nothing to do
}

// Encrypt and decrypt share one place, sign and verify share a second, and digest has its own. The
// three places can be busy at the same time.
TEST_F(SessionTest, OnePlacePerKindOfOperation)
{
    CK_OBJECT_HANDLE k = add_key(true, true);
    CK_MECHANISM m = mech();
    ASSERT_EQ(CKR_OK, session->encrypt_init(&m, k, &token));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, session->encrypt_init(&m, k, &token));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, session->decrypt_init(&m, k, &token));
    ASSERT_EQ(CKR_OK, session->sign_init(&m, k, &token));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, session->verify_init(&m, k, &token));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, session->sign_init(&m, k, &token));
    ASSERT_EQ(CKR_OK, session->digest_init(&m, &token));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, session->digest_init(&m, &token));
    // Exactly the three accepted operations have a context, so the five refused calls left none
    // behind. They stay open until TearDown.
    EXPECT_EQ(3, g_live_contexts);
}

TEST_F(SessionTest, InitChecksInOrder)
{
    CK_OBJECT_HANDLE plain = add_key(false, false);
    CK_OBJECT_HANDLE k = add_key(true, true);
    CK_MECHANISM m = mech();
    // fake_factory does not claim this mechanism, so no context can be made for it.
    CK_MECHANISM unknown = mech(CKM_SHA256_HMAC);
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, session->encrypt_init(&m, 4242, &token));
    // A key whose usage attribute is false is refused at init.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, session->encrypt_init(&m, plain, &token));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, session->sign_init(&m, plain, &token));
    // The key allows encryption, which leaves the mechanism as the only ground for refusal.
    EXPECT_EQ(CKR_MECHANISM_INVALID, session->encrypt_init(&unknown, k, &token));
    EXPECT_EQ(CKR_MECHANISM_INVALID, session->digest_init(&unknown, &token));
    // A block cipher parameter of the wrong length is refused before a context is made.
    CK_BYTE iv[8] = {0};
    // AES needs a 16-byte IV and this one has 8. The factory would also turn CKM_AES_CBC down, but
    // with CKR_MECHANISM_INVALID; getting the parameter error proves that the length is checked
    // first.
    CK_MECHANISM aes = {CKM_AES_CBC, iv, sizeof iv};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, session->encrypt_init(&aes, k, &token));
    // A failed context init leaves the place empty and the context gone.
    g_init_rv = CKR_KEY_SIZE_RANGE;
    // Here a context was really built before the error, so the zero count that follows shows it
    // was deleted again.
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, session->encrypt_init(&m, k, &token));
    EXPECT_EQ(0, g_live_contexts);
    g_init_rv = CKR_OK;
    // Had the failed attempt kept the place, this would return CKR_OPERATION_ACTIVE.
    EXPECT_EQ(CKR_OK, session->encrypt_init(&m, k, &token));
}

TEST_F(SessionTest, ContextsRefusedByKeyPlaceAndWorkingMode)
{
    CK_OBJECT_HANDLE k = add_key(true, true);
    // A token without a device cannot report its working mode: no SHA-1, DES or MD5 context.
    CK_MECHANISM sha1 = mech(CKM_SHA_1), sha256 = mech(CKM_SHA256), rc4 = mech(CKM_RC4);
    EXPECT_EQ(CKR_MECHANISM_INVALID, session->digest_init(&sha1, &token));
    EXPECT_EQ(CKR_OK, session->digest_init(&sha256, &token));
    // A key of another key type is not restamped.
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, session->encrypt_init(&rc4, k, &token));
    // The refused RC4 init must leave the stored key type as it was, or the key would change its
    // type through a failed call.
    EXPECT_EQ(CKK_GENERIC_SECRET, token.find_object(k)->get_key_type());
    // RC4 with a session key, not with a token object.
    tmpl_builder s;
    // CKA_KEY_TYPE is left out on purpose: a key without a type can take the type of the
    // mechanism, while the generic key above cannot.
    s.ulong_(CKA_CLASS, CKO_SECRET_KEY).bool_(CKA_TOKEN, false).bool_(CKA_ENCRYPT, true);
    pkcs11_object* session_key = pkcs11_object::create_object(session->get_handle(), s.get(), s.count());
    ASSERT_NE(nullptr, session_key);
    token.add_object(session_key);
    EXPECT_EQ(CKR_OK, session->encrypt_init(&rc4, session_key->get_object_handle(), &token));
    EXPECT_EQ(CKK_RC4, session_key->get_key_type());  // stamped
    tmpl_builder b;
    // Key type and usage are right for RC4 signing here, so CKA_TOKEN is the only thing left that
    // can cause the refusal.
    b.ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_RC4).bool_(CKA_TOKEN, true);
    b.bool_(CKA_ENCRYPT, true).bool_(CKA_SIGN, true);
    pkcs11_object* on_card = pkcs11_object::create_object(session->get_handle(), b.get(), b.count());
    ASSERT_NE(nullptr, on_card);
    token.add_object(on_card);
    // Uses sign because the encrypt place is still held by the RC4 operation above and would
    // answer CKR_OPERATION_ACTIVE.
    EXPECT_EQ(CKR_MECHANISM_INVALID, session->sign_init(&rc4, on_card->get_object_handle(), &token));
}

// Runs one signature through query, short buffer and success. Only the last of these may end the
// operation; otherwise a caller could not ask for the length and then sign.
TEST_F(SessionTest, LengthQueryAndShortBufferKeepTheOperation)
{
    CK_OBJECT_HANDLE k = add_key(true, true);
    CK_MECHANISM m = mech();
    CK_BYTE data[4] = {1, 2, 3, 4}, out[32];
    ASSERT_EQ(CKR_OK, session->sign_init(&m, k, &token));
    CK_ULONG len = 0;
    EXPECT_EQ(CKR_OK, session->sign(data, 4, nullptr, &len));
    EXPECT_EQ(kOutLen, len);
    len = 3;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, session->sign(data, 4, out, &len));
    EXPECT_EQ(kOutLen, len);
    // The short call left 16 in the length, so it is set again to the real buffer size of 32.
    len = sizeof out;
    EXPECT_EQ(CKR_OK, session->sign(data, 4, out, &len));
    EXPECT_EQ(0xAB, out[0]);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session->sign(data, 4, out, &len));
    // The context is released as soon as the signature is delivered and does not wait for the
    // session to go.
    EXPECT_EQ(0, g_live_contexts);
}

// Checks which errors end an operation: a failed update leaves it open, so sign_final still works
// afterwards, while a completion that reaches the context ends it even with an error.
TEST_F(SessionTest, FailedUpdateKeepsAndFailedCompletionEnds)
{
    CK_OBJECT_HANDLE k = add_key(true, true);
    CK_MECHANISM m = mech();
    CK_BYTE data[4] = {0}, sig[16] = {0};
    ASSERT_EQ(CKR_OK, session->sign_init(&m, k, &token));
    g_update_rv = CKR_DEVICE_ERROR;
    EXPECT_EQ(CKR_DEVICE_ERROR, session->sign_update(data, 4));
    CK_ULONG len = sizeof sig;
    EXPECT_EQ(CKR_OK, session->sign_final(sig, &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session->sign_final(sig, &len));
    // verify: a null signature is refused and keeps the operation, a wrong
    // length ends it.
    ASSERT_EQ(CKR_OK, session->verify_init(&m, k, &token));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, session->verify(data, 4, nullptr, 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, session->verify_final(nullptr, 0));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, session->verify(data, 4, sig, 3));
    // This length would be right, but the 3-byte attempt has already used up the operation.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session->verify(data, 4, sig, 16));
    // Neither encryption nor digest was ever started, so each place reports its own lack of an
    // operation.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session->encrypt_update(data, 4, sig, &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session->digest_final(sig, &len));
}

TEST_F(SessionTest, ContextKeepsItsKeyAlive)
{
    CK_OBJECT_HANDLE k = add_key(true, true);
    CK_MECHANISM m = mech();
    pkcs11_object* key = token.find_object(k);
    // The test compares against this starting count and not a fixed number, since the token holds
    // references of its own.
    CK_ULONG refs = key->get_reference_count();
    ASSERT_EQ(CKR_OK, session->encrypt_init(&m, k, &token));
    EXPECT_EQ(refs + 1, key->get_reference_count());
    // The token drops the key while the operation runs; the context still holds it.
    token.get_object_mgr()->remove_object(key);
    CK_BYTE out[16];
    CK_ULONG len = sizeof out;
    // The fake ignores its input, so one buffer can serve as both input and output.
    EXPECT_EQ(CKR_OK, session->encrypt(out, 1, out, &len));
}

TEST_F(SessionTest, DigestKeyReadsAtMost256Bytes)
{
    CK_OBJECT_HANDLE small = add_key(true, true);
    // One byte over the limit of 256.
    CK_OBJECT_HANDLE big = add_key(true, true, false, true, std::vector<unsigned char>(257, 1));
    CK_MECHANISM m = mech();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session->digest_key(token.find_object(small)));
    ASSERT_EQ(CKR_OK, session->digest_init(&m, &token));
    // The refusal does not end the digest: the next call adds the small key to the same operation.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, session->digest_key(token.find_object(big)));
    EXPECT_EQ(CKR_OK, session->digest_key(token.find_object(small)));
    // Just the 16 bytes of the small key, so no part of the 257-byte key reached the context
    // before it was refused.
    EXPECT_EQ(16u, fake_ctx::digested);
}

// Three keys take the roles: one that may not wrap but can be wrapped, one that may wrap, and one
// that is not extractable. Each refused call has a single thing wrong with it, so the code it
// returns names that cause.
TEST_F(SessionTest, WrapAndUnwrapChecks)
{
    CK_OBJECT_HANDLE nowrap = add_key(true, true, false);
    CK_OBJECT_HANDLE wrapper = add_key(true, true, true);
    CK_OBJECT_HANDLE sealed = add_key(true, true, false, false);
    CK_MECHANISM m = mech();
    CK_BYTE out[32];
    CK_ULONG len = sizeof out;
    // An unknown wrapping key has its own error code, apart from the CKR_KEY_HANDLE_INVALID that
    // an unknown target key gets below.
    EXPECT_EQ(CKR_WRAPPING_KEY_HANDLE_INVALID, session->wrap_key(&m, 999999, nowrap, out, &len, &token));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, session->wrap_key(&m, nowrap, nowrap, out, &len, &token));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, session->wrap_key(&m, wrapper, 999999, out, &len, &token));
    EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, session->wrap_key(&m, wrapper, sealed, out, &len, &token));
    EXPECT_EQ(CKR_OK, session->wrap_key(&m, wrapper, nowrap, out, &len, &token));
    EXPECT_EQ(kOutLen, len);

    CK_OBJECT_HANDLE h = 0;
    CK_BYTE wrapped[24] = {0};
    tmpl_builder none;
    // There is no CKA_KEY_TYPE, which is why the permitted unwrap below still ends in
    // CKR_TEMPLATE_INCOMPLETE.
    none.ulong_(CKA_CLASS, CKO_SECRET_KEY).bool_(CKA_TOKEN, false);
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED,
              session->unwrap_key(&m, nowrap, wrapped, 24, none.get(), none.count(), &h, &token));
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE,
              session->unwrap_key(&m, wrapper, wrapped, 24, none.get(), none.count(), &h, &token));
    tmpl_builder aes;
    aes.ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_TOKEN, false);
    aes.bool_(CKA_EXTRACTABLE, false);
    // Counted after the refused calls and just before the good one, so the two checks below
    // measure one added object and then no more.
    long before = token.get_object_mgr()->get_count();
    ASSERT_EQ(CKR_OK, session->unwrap_key(&m, wrapper, wrapped, 24, aes.get(), aes.count(), &h, &token));
    pkcs11_object* o = token.find_object(h);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(before + 1, token.get_object_mgr()->get_count());
    EXPECT_FALSE(o->is_extractable());  // the template's CKA_EXTRACTABLE stands
    // Starts at 1 so that the check for CK_FALSE passes only if the attribute was really read.
    CK_BYTE local = 1;
    EXPECT_TRUE(o->read_byte(CKA_LOCAL, &local));
    EXPECT_EQ(CK_FALSE, local);
    CK_MECHANISM unknown = mech(CKM_SHA256_HMAC);
    EXPECT_EQ(CKR_MECHANISM_INVALID,
              session->unwrap_key(&unknown, wrapper, wrapped, 24, aes.get(), aes.count(), &h, &token));
    EXPECT_EQ(before + 1, token.get_object_mgr()->get_count());  // the refused object is gone
}

TEST_F(SessionTest, DeriveAddsToTheTokenList)
{
    CK_OBJECT_HANDLE no_derive = add_key(true, true);
    CK_OBJECT_HANDLE base = add_key(true, true);
    CK_BBOOL yes = CK_TRUE;
    // add_key has no argument for CKA_DERIVE, so the right is added afterwards; apart from it,
    // both keys are made alike.
    ASSERT_EQ(CKR_OK, token.find_object(base)->set_attribute(CKA_DERIVE, &yes, 1));
    CK_MECHANISM m = mech();
    tmpl_builder t;
    t.ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET).bool_(CKA_TOKEN, false);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, session->derive_key(&m, 77777, t.get(), t.count(), &h, &token));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, session->derive_key(&m, no_derive, t.get(), t.count(), &h, &token));
    ASSERT_EQ(CKR_OK, session->derive_key(&m, base, t.get(), t.count(), &h, &token));
    // The fake derivation stores no value, so the test goes only as far as finding the new object
    // in the token.
    EXPECT_NE(nullptr, token.find_object(h));
}

// A missing size becomes 1024, the sizes 1024 and 2048 pass, and others are refused with the
// requested number left in the template.
TEST_F(SessionTest, RsaPairSizesOnlyTheCardsTwo)
{
    CK_MECHANISM m = mech();
    struct row {
        bool give_bits;
        CK_ULONG bits;
        CK_RV rv;
        CK_ULONG stored;
    } rows[] = {
        {false, 0, CKR_OK, 1024},
        {true, 1024, CKR_OK, 1024},
        {true, 2048, CKR_OK, 2048},
        {true, 4096, CKR_KEY_SIZE_RANGE, 4096},
        {true, 512, CKR_KEY_SIZE_RANGE, 512},
    };
    for (const row& r : rows) {
        tmpl_builder pt, vt;
        pt.ulong_(CKA_CLASS, CKO_PUBLIC_KEY).ulong_(CKA_KEY_TYPE, CKK_RSA).bool_(CKA_TOKEN, false);
        if (r.give_bits)
            pt.ulong_(CKA_MODULUS_BITS, r.bits);
        vt.ulong_(CKA_CLASS, CKO_PRIVATE_KEY).ulong_(CKA_KEY_TYPE, CKK_RSA).bool_(CKA_TOKEN, true);
        pkcs11_object* pub = pkcs11_object::create_object(session->get_handle(), pt.get(), pt.count());
        pkcs11_object* priv = pkcs11_object::create_object(session->get_handle(), vt.get(), vt.count());
        ASSERT_NE(nullptr, pub);
        ASSERT_NE(nullptr, priv);
        g_genpair_rv = CKR_GENERAL_ERROR;  // stops before anything is stored
        CK_RV rv = session->generate_key_pair(&m, pub, priv, &token);
        // For a good size the injected error is the sign of success: it shows that the call passed
        // the size check and reached the context. A refused size returns CKR_KEY_SIZE_RANGE
        // instead.
        EXPECT_EQ(r.rv == CKR_OK ? CKR_GENERAL_ERROR : r.rv, rv) << r.bits;
        CK_ULONG bits = 0;
        EXPECT_TRUE(pub->read_ulong(CKA_MODULUS_BITS, &bits));
        EXPECT_EQ(r.stored, bits);
        // Neither key was added to the token, so the test has to destroy both.
        pkcs11_object::destroy_object(pub);
        pkcs11_object::destroy_object(priv);
    }
}

TEST_F(SessionTest, KeyPairChecks)
{
    CK_MECHANISM m = mech();
    tmpl_builder pt, vt;
    // Both halves are session objects of type EC, and neither carries CKA_EC_PARAMS.
    pt.ulong_(CKA_CLASS, CKO_PUBLIC_KEY).ulong_(CKA_KEY_TYPE, CKK_EC).bool_(CKA_TOKEN, false);
    vt.ulong_(CKA_CLASS, CKO_PRIVATE_KEY).ulong_(CKA_KEY_TYPE, CKK_EC).bool_(CKA_TOKEN, false);
    pkcs11_object* pub = pkcs11_object::create_object(session->get_handle(), pt.get(), pt.count());
    pkcs11_object* priv = pkcs11_object::create_object(session->get_handle(), vt.get(), vt.count());
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, session->generate_key_pair(&m, pub, priv, &token));
    pkcs11_session ro(0, nullptr, nullptr);
    // The same two objects now go through a read-only public session. The answer changes from the
    // template error to the login error, so the login is checked first.
    ro.open(CKF_SERIAL_SESSION, 2);
    // A private key without the user's login.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, ro.generate_key_pair(&m, pub, priv, &token));
    pkcs11_object::destroy_object(pub);
    pkcs11_object::destroy_object(priv);
}

TEST_F(SessionTest, SearchOpensOnceAndEndsOnce)
{
    add_key(true, true);
    add_key(false, false);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session->find_objects(found, 8, &n));
    // An empty template matches every object, which here means the two keys added above.
    ASSERT_EQ(CKR_OK, session->find_objects_init(nullptr, 0, &token));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, session->find_objects_init(nullptr, 0, &token));
    ASSERT_EQ(CKR_OK, session->find_objects(found, 8, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(CKR_OK, session->find_object_finals());
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session->find_object_finals());
}

TEST_F(SessionTest, GenerateKeyTemplateRules)
{
    pkcs11_key_manager km;
    CK_MECHANISM gen = mech(CKM_GENERIC_SECRET_KEY_GEN), aes = mech(CKM_AES_KEY_GEN), other = mech(CKM_SHA_1);
    // Without a key object there is no template to check, and the call passes.
    EXPECT_EQ(CKR_OK, km.valid_gen_secret_key_template(&aes, nullptr));
    tmpl_builder a;
    a.ulong_(CKA_CLASS, CKO_SECRET_KEY);
    pkcs11_object* o = pkcs11_object::create_object(0, a.get(), a.count());
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, km.valid_gen_secret_key_template(&gen, o));
    // Takes away any key type the generic check may have left, so that the AES check starts from a
    // key without one and has to stamp it.
    o->remove_attribute(CKA_KEY_TYPE);
    EXPECT_EQ(CKR_OK, km.valid_gen_secret_key_template(&aes, o));
    EXPECT_EQ(CKK_AES, o->get_key_type());
    // A second pass now finds CKK_AES already there, and a matching type is accepted.
    EXPECT_EQ(CKR_OK, km.valid_gen_secret_key_template(&aes, o));
    CK_MECHANISM des = mech(CKM_DES3_KEY_GEN);
    // The key keeps its AES stamp, which contradicts a DES3 generation.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, km.valid_gen_secret_key_template(&des, o));
    // SHA-1 does not generate keys, so no template rule applies and the AES key passes unchanged.
    EXPECT_EQ(CKR_OK, km.valid_gen_secret_key_template(&other, o));
    pkcs11_object::destroy_object(o);
}

// Only the DES, DES3 and AES modes in the table have a fixed IV length, 8 bytes for the first two
// and 16 for AES. The RSA, RC2, RC4 and HMAC rows pass with odd lengths such as 3 or 5.
TEST(KeyManager, MechanismParameterLengths)
{
    pkcs11_key_manager km;
    CK_BYTE p[32] = {0};
    struct row {
        CK_MECHANISM_TYPE type;
        CK_ULONG len;
        CK_RV rv;
    } rows[] = {
        {CKM_RSA_PKCS, 3, CKR_OK},
        {CKM_RC2_CBC, 3, CKR_OK},
        {CKM_RC4, 1, CKR_OK},
        {CKM_DES_CBC, 8, CKR_OK},
        {CKM_DES_CBC, 16, CKR_MECHANISM_PARAM_INVALID},
        {CKM_DES3_CBC_PAD, 7, CKR_MECHANISM_PARAM_INVALID},
        {CKM_AES_CBC, 16, CKR_OK},
        {CKM_AES_CBC_PAD, 8, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA256_HMAC, 5, CKR_OK},
    };
    for (const row& r : rows) {
        CK_MECHANISM m = {r.type, p, r.len};
        EXPECT_EQ(r.rv, km.valid_mechansim(&m)) << std::hex << r.type;
    }
    // A length without its IV is no IV.
    CK_MECHANISM aes_no_iv = {CKM_AES_CBC, nullptr, 3};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, km.valid_mechansim(&aes_no_iv));
    // No pointer and no length together count as a parameter not given, which is accepted, unlike
    // the null pointer with length 3 above.
    CK_MECHANISM aes_none = {CKM_AES_CBC, nullptr, 0};
    EXPECT_EQ(CKR_OK, km.valid_mechansim(&aes_none));
    CK_MECHANISM any = {CKM_AES_CBC, nullptr, 0};
    EXPECT_EQ(nullptr, km.create_key_ctx(&any, nullptr, nullptr));  // no context classes built in
    // The failed creation leaves nothing registered in the manager.
    EXPECT_EQ(0, km.get_count());
}

}  // namespace
