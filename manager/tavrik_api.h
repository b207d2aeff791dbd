#pragma once
// TavrikApi: the token manager's only way to the PKCS#11 module. It wraps
// the module's calls in the fixed sequences the pages need; the token list
// it builds lives in the globals of globals.h.
#include <QSet>
#include <QString>

#include "base/vq_pkcs11.h"
#include "ini_file.h"
#include "vq_vendor.h"

class TavrikTools;

class TavrikApi {
public:
    explicit TavrikApi(TavrikTools* window);
    ~TavrikApi();
    TavrikApi(const TavrikApi&) = delete;
    TavrikApi& operator=(const TavrikApi&) = delete;

    void TokenInitialize();
    // Token-list refresh: 0 done, 1 slot count failed, 2 no token or token
    // information failed, 4 slot list failed, 5 empty list, 6 open session failed.
    int TokenGetSession();
    // True when the refresh failed.
    bool TokenGetInfo();
    // 0 filled, 1 failed.
    int GetSession(CK_SESSION_HANDLE session, CK_SESSION_INFO& info);
    // 0 logged in, 1 session information failed, 2 login refused.
    int TokenLogin(CK_SESSION_HANDLE session, const char* pin, unsigned long pin_len);
    void TokenLogout(CK_SESSION_HANDLE session);
    // 0 found, 1 search start failed, 2 search failed, 3 nothing found;
    // handles has room for 16 entries.
    int TokenFindObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                        CK_ULONG* found);
    CK_RV TokenGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                 CK_ULONG count);
    // 1 session information failed, CKR_USER_TYPE_INVALID in a security-officer
    // session, else the result of C_SetPIN.
    CK_RV TokenChangeUserPin(CK_SESSION_HANDLE session, const char* old_pin, unsigned long old_len, const char* new_pin,
                             unsigned long new_len);
    // 0 event, 1 wait failed, 2 slot information failed, 3 no event (only
    // with CKF_DONT_BLOCK).
    int TokenWaitforEevent(CK_SLOT_ID* slot, CK_FLAGS flags);
    CK_RV GetChallenge(CK_SESSION_HANDLE session, unsigned char* buffer16);
    // Result of M_RemoteUnblockPin when not 0; else 0, or 4 when the
    // following C_SetPIN failed.
    CK_RV UnlockUpin(CK_SESSION_HANDLE session, unsigned char* response, unsigned long response_len,
                     const char* new_pin, unsigned long new_len, int keep);
    // 0 done, 1 session information failed, 2 SO login refused (or no SO
    // PIN), 3 C_InitPIN failed, 4 the following C_SetPIN failed. The security
    // officer is logged out afterwards.
    int SoPinUnlockUPin(CK_SESSION_HANDLE session, const char* so_pin, unsigned long so_len, const char* new_pin,
                        unsigned long new_len, int keep);
    // 0 done, 1 session information failed, 2 SO login refused (or no old
    // SO PIN), 3 C_SetPIN failed. The security officer is logged out afterwards.
    int ChangeSoPin(CK_SESSION_HANDLE session, const char* old_pin, unsigned long old_len, const char* new_pin,
                    unsigned long new_len);
    CK_RV SetKeyName(CK_SESSION_HANDLE session, const char* label, unsigned long len);
    CK_RV delete_cert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    CK_RV reload_obj(CK_SESSION_HANDLE session);
    CK_RV get_pin_info(int user_type, CK_SLOT_ID slot, M_USER_INFO& info);
    CK_RV deleteContainer(CK_SESSION_HANDLE session, const char* name);
    void quit_thread();

    // Sessions this object opened and has not closed yet.
    int open_session_count() const { return open_sessions_.size(); }

    // Object calls (tavrik_api_objects.cpp).
    // EC key pair on P-256 into a container: 0, -1 refused input (nothing
    // sent), else the failing C_CreateObject's result (no half pair stays).
    long ImportECCKeyPair(CK_SESSION_HANDLE session, int curveBits, const unsigned char* point, CK_ULONG pointLen,
                          const unsigned char* priv, CK_ULONG privLen, CK_ULONG keySpec, const char* containerName,
                          CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* privHandle);
    // RSA key pair from an st_rsa_private_blob: 0, -1 refused input, else
    // the failing C_CreateObject's result (no half pair stays).
    long ImportKeyPair(CK_SESSION_HANDLE session, const char* keyId, const unsigned char* blob,
                       CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* privHandle, CK_ULONG keySpec,
                       QString containerName);
    // A certificate in a container (name and key spec given) or free-standing:
    // 0 created or kept by the user's choice, 1 duplicate search failed, 3
    // creation failed or input refused. created tells whether one was stored.
    int SetContainerCertification(CK_SESSION_HANDLE session, const char* keyId, const unsigned char* der,
                                  CK_ULONG derLen, const char* startDate, const char* endDate, CK_ULONG keySpec,
                                  QString containerName, const char* serialHex, bool* created = nullptr);
    // DER value of a container's certificate of a key spec, or of the
    // free-standing certificate with exactly this serial: 0 found (len = DER
    // length), 1 not found or search failed, 2 attribute read failed.
    int ExportCert(CK_SESSION_HANDLE session, QString containerName, CK_ULONG keySpec, unsigned char* out,
                   CK_ULONG* len);
    int ExportCert_cer(CK_SESSION_HANDLE session, QString serialHex, unsigned char* out, CK_ULONG* len);
    // Destroys the objects of a container: 0, 1 search start failed, 2
    // search failed, 3 nothing found, 4 a destruction failed.
    int DeleteCert(CK_SESSION_HANDLE session, const char* containerName);

private:
    void close_unused_sessions();
    void logout_quietly(CK_SESSION_HANDLE session);

    TavrikTools* window_;
    CIniFile ini_file_;
    QSet<CK_SESSION_HANDLE> open_sessions_;
};
