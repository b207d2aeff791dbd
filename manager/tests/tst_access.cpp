// The token access layer against the module and the virtual token: token
// list, logon and logout, PIN changes and unblocking, tries, label, search.
#include <QProcess>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pkcs11_binding.h"
#include "tavrik_api.h"
#include "tt_testutil.h"

namespace {

// Latin-1 gives one byte per character, so the size of the result is the PIN length passed to the
// API. Keep the result in a named variable while its constData() is in use.
QByteArray b(const QString& s) { return s.toLatin1(); }

// A self-signed certificate of the key, DER, made by OpenSSL.
QByteArray certificate(EVP_PKEY* key, const char* cn)
{
    X509* x = X509_new();
    // The version field counts from zero: 2 means an X.509 v3 certificate.
    X509_set_version(x, 2);
    // The first letter of the name becomes the serial number, so "First" gets 70 and "Second" gets
    // 83, and the two differ though they share one key.
    ASN1_INTEGER_set(X509_get_serialNumber(x), cn[0]);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    // The first call only measures the DER length. The second writes the bytes and moves the
    // pointer it is given past the end, which is why it gets the copy p.
    QByteArray der(i2d_X509(x, nullptr), 0);
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x, &p);
    X509_free(x);
    return der;
}

}  // namespace

// Qt Test runs the slots in the order they are declared, all on one token and one API object. Each
// test that changes a PIN or the label puts it back, because the later ones log on with so_pin and
// user_pin as set at the start.
class Access : public QObject {
    Q_OBJECT
    QString so_pin, user_pin;
    std::unique_ptr<tt::BaseDir> base;
    // Declared after base, so it is destroyed before it.
    std::unique_ptr<TavrikApi> api;

    // Takes the first serial number in the map that refresh() fills. A refresh() that found a
    // token must come first, since firstKey() may not be called on an empty map. The handle
    // changes with a refresh, so the tests ask again instead of storing it.
    CK_SESSION_HANDLE session() const { return g_map_sn_handle.value(g_map_sn_handle.firstKey()); }
    CK_SLOT_ID slot() const { return g_map_session_id.value(session()); }
    // A failed call gives ~0UL, which is no CKS_ state, so a comparison with a state then fails
    // instead of passing by chance.
    CK_STATE state()
    {
        CK_SESSION_INFO info;
        if (api->GetSession(session(), info) != 0)
            return ~0UL;
        return info.state;
    }
    // Reads the counter by slot for CKU_USER or CKU_SO; ~0UL stands for a failed query and can't
    // be taken for zero tries left.
    CK_ULONG tries(int user_type)
    {
        M_USER_INFO info;
        memset(&info, 0, sizeof info);
        if (api->get_pin_info(user_type, slot(), info) != CKR_OK)
            return ~0UL;
        return info.remaining_tries;
    }
    int login(const QString& pin)
    {
        QByteArray p = b(pin);
        return api->TokenLogin(session(), p.constData(), p.size());
    }
    // The lists are emptied first, so whatever a test finds in them comes from this call. The
    // result is 0 with a token and 2 without one. The old handles are forgotten here but not
    // closed: that the API does so itself is checked in sessions_are_replaced_not_piled_up().
    int refresh()
    {
        g_keyinfo.clear();
        g_map_sn_handle.clear();
        g_map_session_id.clear();
        return api->TokenGetSession();
    }

private Q_SLOTS:
    // The card and its PINs have to exist before the API starts, and TokenInitialize() has to run
    // before the first refresh(). A failure here makes Qt Test skip all the tests.
    void initTestCase()
    {
        QVERIFY(tt::prepare_card("Access Token", "SN-ACCESS-000001", &so_pin, &user_pin));
        base.reset(new tt::BaseDir);
        api.reset(new TavrikApi(nullptr));
        api->TokenInitialize();
    }
    void cleanupTestCase() { api->quit_thread(); }

    void lists_the_token()
    {
        QCOMPARE(refresh(), 0);
        QCOMPARE(g_keyinfo.size(), 1);
        QCOMPARE(g_map_sn_handle.size(), 1);
        QCOMPARE(g_map_session_id.size(), 1);
        const st_keyinfo& k = g_keyinfo[0];
        // The serial number field is 32 bytes wide: the 16 characters of the token's serial
        // number, then zeros. The map key checked below is the serial number without that padding.
        QCOMPARE(QByteArray(k.serial_number, 16), QByteArray("SN-ACCESS-000001"));
        QCOMPARE(QByteArray(k.serial_number + 16, 16), QByteArray(16, '\0'));
        // The label is padded with blanks to 32 characters, so it is trimmed here; the raw 32
        // bytes are compared with the module's further down.
        QCOMPARE(QString::fromLatin1(k.label).trimmed(), QStringLiteral("Access Token"));
        QCOMPARE(k.max_pin_len, 32UL);
        QCOMPARE(k.min_pin_len, 8UL);
        QCOMPARE(g_map_sn_handle.firstKey(), QStringLiteral("SN-ACCESS-000001"));
        // Against the module's own answer.
        CK_TOKEN_INFO info;
        QCOMPARE(sC_GetTokenInfo(slot(), &info), CKR_OK);
        QCOMPARE(QByteArray(k.label, 32), QByteArray(reinterpret_cast<char*>(info.label), 32));
        QCOMPARE(k.total_memory, info.ulTotalPrivateMemory);
        QCOMPARE(k.firmware_major, CK_ULONG(info.firmwareVersion.major));
        // False means that a token is present; no_token() expects true from the same call.
        QVERIFY(!api->TokenGetInfo());
    }

    void logon_and_logout()
    {
        QCOMPARE(refresh(), 0);
        QCOMPARE(state(), CKS_RW_PUBLIC_SESSION);
        QCOMPARE(tries(CKU_USER), 10UL);
        // The code 2 means that the PIN was refused. It costs one try, 10 to 9, and the session
        // stays public.
        QCOMPARE(login("wrong-pin-1"), 2);
        QCOMPARE(tries(CKU_USER), 9UL);
        QCOMPARE(state(), CKS_RW_PUBLIC_SESSION);
        QCOMPARE(login(user_pin), 0);
        QCOMPARE(state(), CKS_RW_USER_FUNCTIONS);
        // A successful logon sets the counter back from 9 to 10.
        QCOMPARE(tries(CKU_USER), 10UL);
        // Logging on again logs out first, so it works from any state.
        QCOMPARE(login(user_pin), 0);
        api->TokenLogout(session());
        QCOMPARE(state(), CKS_RW_PUBLIC_SESSION);
        CK_SESSION_INFO info;
        // A handle that no session has gives 1, not a CKR_ value.
        QCOMPARE(api->GetSession(0xdead, info), 1);
    }

    void change_user_pin()
    {
        QByteArray old_pin = b(user_pin), new_pin = "N3w-User-Pin";
        // This call returns the module's CKR_ value as it is, unlike ChangeSoPin() with its small
        // codes. The length 11 counts the characters without the terminating zero. The refusal
        // costs a user try just as a failed logon does.
        QCOMPARE(api->TokenChangeUserPin(session(), "bad-old-pin", 11, new_pin.constData(), new_pin.size()),
                 CKR_PIN_INCORRECT);
        QCOMPARE(tries(CKU_USER), 9UL);
        QCOMPARE(api->TokenChangeUserPin(session(), old_pin.constData(), old_pin.size(), new_pin.constData(),
                                         new_pin.size()),
                 CKR_OK);
        QCOMPARE(login(user_pin), 2);
        QCOMPARE(login("N3w-User-Pin"), 0);
        api->TokenLogout(session());
        // The original PIN is put back, since the later tests log on with user_pin. No logon is
        // needed first: the call is given the old PIN.
        QCOMPARE(api->TokenChangeUserPin(session(), new_pin.constData(), new_pin.size(), old_pin.constData(),
                                         old_pin.size()),
                 CKR_OK);
        QCOMPARE(login(user_pin), 0);
        api->TokenLogout(session());
    }

    void change_so_pin_logs_the_officer_out()
    {
        QByteArray so = b(so_pin), other = "Other-SO-Pin-42";
        QCOMPARE(api->ChangeSoPin(session(), "wrong-so-pin", 12, other.constData(), other.size()), 2);
        QCOMPARE(tries(CKU_SO), 14UL);
        QCOMPARE(state(), CKS_RW_PUBLIC_SESSION);
        QCOMPARE(api->ChangeSoPin(session(), so.constData(), so.size(), other.constData(), other.size()), 0);
        // Changing the SO PIN needs the officer's logon, and this shows that the logon doesn't
        // outlast the call. The wrong attempt's lost try is restored as well, from 14 to 15.
        QCOMPARE(state(), CKS_RW_PUBLIC_SESSION);
        QCOMPARE(tries(CKU_SO), 15UL);
        // A second change in a row works, with the new PIN only.
        QCOMPARE(api->ChangeSoPin(session(), so.constData(), so.size(), so.constData(), so.size()), 2);
        QCOMPARE(api->ChangeSoPin(session(), other.constData(), other.size(), so.constData(), so.size()), 0);
        QCOMPARE(state(), CKS_RW_PUBLIC_SESSION);
        // The user PIN is refused no change afterwards.
        QByteArray u = b(user_pin);
        // Old and new PIN are the same, so this tests the user's path after the officer's change
        // and leaves the PIN as it was.
        QCOMPARE(api->TokenChangeUserPin(session(), u.constData(), u.size(), u.constData(), u.size()), CKR_OK);
        QCOMPARE(api->ChangeSoPin(session(), "", 0, other.constData(), other.size()), 2);
    }

    void unblock_with_so_pin()
    {
        // Block the user PIN.
        for (int i = 0; i < 12 && tries(CKU_USER) != 0; ++i)
            login("wrong-pin-x");
        // The loop stops as soon as no try is left. Its limit of 12 is above the 10 tries, so it
        // also ends if the counter doesn't fall.
        QCOMPARE(tries(CKU_USER), 0UL);
        // Once blocked, even the right PIN is refused.
        QCOMPARE(login(user_pin), 2);
        QByteArray so = b(so_pin), fresh = "Fresh-User-1";
        // No SO PIN: nothing is reset.
        QCOMPARE(api->SoPinUnlockUPin(session(), "", 0, fresh.constData(), fresh.size(), 0), 2);
        QCOMPARE(tries(CKU_USER), 0UL);
        // Wrong SO PIN: refused, one SO try used.
        QCOMPARE(api->SoPinUnlockUPin(session(), "wrong-so-pin", 12, fresh.constData(), fresh.size(), 0), 2);
        // Down from 15 by one only, although two empty SO PINs were refused before: an empty PIN
        // doesn't use up a try.
        QCOMPARE(tries(CKU_SO), 14UL);
        QCOMPARE(tries(CKU_USER), 0UL);
        // Right SO PIN, with and without the keep flag.
        for (int keep : {0, 1}) {
            // In the second round the user PIN is no longer blocked, so the call must also work on
            // a PIN that is in use. Each round has to end logged out, with both counters full.
            QCOMPARE(api->SoPinUnlockUPin(session(), so.constData(), so.size(), fresh.constData(), fresh.size(), keep),
                     0);
            QCOMPARE(state(), CKS_RW_PUBLIC_SESSION);
            QCOMPARE(tries(CKU_USER), 10UL);
            QCOMPARE(tries(CKU_SO), 15UL);
            QCOMPARE(login("Fresh-User-1"), 0);
            api->TokenLogout(session());
        }
        QByteArray u = b(user_pin);
        QCOMPARE(api->TokenChangeUserPin(session(), fresh.constData(), fresh.size(), u.constData(), u.size()), CKR_OK);
    }

    void label_through_the_module()
    {
        QCOMPARE(api->SetKeyName(session(), "Renamed Token", 13), CKR_OK);
        QString out = tt::pkcs11_tool_list();
        QVERIFY2(out.contains("Renamed Token"), qPrintable(out));
        // g_keyinfo is a snapshot and keeps the old label until the next refresh().
        QCOMPARE(refresh(), 0);
        QCOMPARE(QString::fromLatin1(g_keyinfo[0].label).trimmed(), QStringLiteral("Renamed Token"));
        QCOMPARE(api->SetKeyName(session(), "Access Token", 12), CKR_OK);
    }

    void search_and_random()
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        char label[] = "no-such-object";
        // The length leaves out the terminating zero, which is not part of a PKCS#11 label.
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label - 1}};
        CK_OBJECT_HANDLE handles[16];
        // The array and the count start with values that can't be right, so the zeros checked
        // below must have been written by the call. Its result 3 means that nothing matched.
        memset(handles, 0xAB, sizeof handles);
        CK_ULONG found = 99;
        QCOMPARE(api->TokenFindObject(session(), tmpl, 2, handles, &found), 3);
        QCOMPARE(found, 0UL);
        QCOMPARE(handles[15], CK_OBJECT_HANDLE(0));
        QCOMPARE(api->TokenFindObject(0xdead, tmpl, 2, handles, &found), 1);
        // Twenty matches: the first sixteen.
        CK_BBOOL no = CK_FALSE;
        char many[] = "many";
        for (int i = 0; i < 20; ++i) {
            // Session objects that are not private: they need no logon and vanish with the
            // session, so nothing has to be deleted from the token.
            CK_ATTRIBUTE obj[] = {{CKA_CLASS, &cls, sizeof cls},
                                  {CKA_TOKEN, &no, 1},
                                  {CKA_PRIVATE, &no, 1},
                                  {CKA_LABEL, many, 4}};
            CK_OBJECT_HANDLE h = 0;
            QCOMPARE(sC_CreateObject(session(), obj, 4, &h), CKR_OK);
        }
        CK_ATTRIBUTE by_label[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, many, 4}};
        QCOMPARE(api->TokenFindObject(session(), by_label, 2, handles, &found), 0);
        // The call isn't told the size of the array, so a caller must provide room for sixteen
        // handles.
        QCOMPARE(found, 16UL);
        for (CK_OBJECT_HANDLE h : handles)
            QVERIFY(h != 0);
        unsigned char a[16] = {}, c[16] = {};
        QCOMPARE(api->GetChallenge(session(), a), CKR_OK);
        QCOMPARE(api->GetChallenge(session(), c), CKR_OK);
        // Two random 16-byte values are equal only with a chance of 1 in 2^128.
        QVERIFY(memcmp(a, c, 16) != 0);
    }

    // The import replaces a container's certificate (after asking): the old
    // one is destroyed first, since the token keeps a new one beside it.
    void container_certificate_is_replaced()
    {
        QCOMPARE(refresh(), 0);
        QCOMPARE(login(user_pin), 0);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        QVERIFY(key);
        // An uncompressed P-256 point is one leading byte and two coordinates of 32 bytes, 65 in
        // all.
        unsigned char point[65];
        size_t n = 0;
        QVERIFY(EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &n) == 1 && n == 65);
        BIGNUM* d = nullptr;
        QVERIFY(EVP_PKEY_get_bn_param(key, "priv", &d) == 1);
        unsigned char priv[32];
        // Pads with zeros on the left to 32 bytes; a private value with leading zero bytes would
        // otherwise come out shorter.
        BN_bn2binpad(d, priv, 32);
        BN_free(d);
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        QCOMPARE(api->ImportECCKeyPair(session(), 256, point, 65, priv, 32, 2, "mgr-box", &pub, &prv), 0L);
        QByteArray first = certificate(key, "First"), second = certificate(key, "Second");
        EVP_PKEY_free(key);
        bool created = false;
        // Both certificates go to the same container and key spec 2, so the second has to take the
        // place of the first.
        for (const QByteArray& der : {first, second}) {
            QCOMPARE(api->SetContainerCertification(session(), "mgr-id",
                                                    reinterpret_cast<const unsigned char*>(der.constData()), der.size(),
                                                    "", "", 2, QStringLiteral("mgr-box"), nullptr, &created),
                     0);
            QVERIFY(created);
        }
        unsigned char out[4096];
        // On input the size of the buffer, on return the length of the certificate.
        CK_ULONG len = sizeof out;
        QCOMPARE(api->ExportCert(session(), QStringLiteral("mgr-box"), 2, out, &len), 0);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(out), len), second);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        // Searches by class alone, so a count of 1 shows that the first certificate is gone from
        // the whole token.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        CK_OBJECT_HANDLE handles[16];
        CK_ULONG found = 0;
        QCOMPARE(api->TokenFindObject(session(), t, 1, handles, &found), 0);
        QCOMPARE(found, 1UL);
        QCOMPARE(api->DeleteCert(session(), "mgr-box"), 0);
        api->TokenLogout(session());
    }

    void sessions_are_replaced_not_piled_up()
    {
        QCOMPARE(refresh(), 0);
        CK_SESSION_HANDLE first = session();
        for (int i = 0; i < 100; ++i)
            QCOMPARE(refresh(), 0);
        CK_SESSION_HANDLE last = session();
        QCOMPARE(api->open_session_count(), 1);
        CK_SESSION_INFO info;
        // The loop relies on the module giving out rising handle numbers: each one from the first
        // up to the last but one must be closed.
        for (CK_SESSION_HANDLE h = first; h < last; ++h)
            QCOMPARE(sC_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
        QCOMPARE(sC_GetSessionInfo(last, &info), CKR_OK);
    }

    void no_token()
    {
        QCOMPARE(vtoken::harness_command("reader-off"), 0);
        // The module notices the removal with its monitor thread.
        QTRY_COMPARE_WITH_TIMEOUT(refresh(), 2, 30000);
        QVERIFY(g_keyinfo.isEmpty());
        QVERIFY(g_map_sn_handle.isEmpty());
        QVERIFY(api->TokenGetInfo());
        QCOMPARE(api->open_session_count(), 0);
        QCOMPARE(vtoken::harness_command("reader-on"), 0);
        // The macro repeats refresh() until it gives 0, so the next test starts with the token
        // back in place.
        QTRY_COMPARE_WITH_TIMEOUT(refresh(), 0, 30000);
    }

    void slot_event_wait()
    {
        // A fresh start of the module, with its own slot monitor.
        api->quit_thread();
        api->TokenInitialize();
        QCOMPARE(refresh(), 0);
        CK_SLOT_ID slot = 0;
        // Drain what the removal and insertion queued.
        while (api->TokenWaitforEevent(&slot, CKF_DONT_BLOCK) == 0) {
        }
        // The code 3 means that no event is waiting, which holds only after the loop above has
        // emptied the queue.
        QCOMPARE(api->TokenWaitforEevent(&slot, CKF_DONT_BLOCK), 3);
        QCOMPARE(vtoken::harness_command("reader-off"), 0);
        // (Each poll takes the event it reports.)
        bool seen = false;
        // The macro may evaluate its expression again after a success, and that poll would find
        // the queue empty. Once seen is true it stays true and no further poll is made.
        QTRY_VERIFY_WITH_TIMEOUT(seen = seen || api->TokenWaitforEevent(&slot, CKF_DONT_BLOCK) == 0, 30000);
        QCOMPARE(vtoken::harness_command("reader-on"), 0);
        seen = false;
        QTRY_VERIFY_WITH_TIMEOUT(seen = seen || api->TokenWaitforEevent(&slot, CKF_DONT_BLOCK) == 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(refresh(), 0, 30000);
    }
};

// The class has Q_OBJECT in a source file, so the generated moc file has to be included after it.
QTEST_MAIN(Access)
#include "tst_access.moc"
