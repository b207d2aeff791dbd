// NSS first: its headers use names that Qt's keywords take over.
#include <cert.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>
#include <secitem.h>

#include "nss_keychain.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <sys/stat.h>

namespace keychain {

namespace {

// Opens the database for reading and writing for the life of the object;
// NSS creates its files in the folder when they are missing.
class store {
public:
    explicit store(const QString& dir)
    {
        // The "sql:" prefix selects the SQLite database format of NSS.
        QByteArray spec = "sql:" + QFile::encodeName(dir);
        ctx_ = NSS_InitContext(spec.constData(), "", "", "", nullptr,
                               NSS_INIT_NOROOTINIT | NSS_INIT_NOMODDB | NSS_INIT_OPTIMIZESPACE);
        if (!ctx_)
            qDebug() << "certificate store not opened:" << PR_GetError();
    }
    ~store()
    {
        // Certificates and slots obtained from the store must be released before this point,
        // because references still held make the shutdown fail.
        if (ctx_)
            NSS_ShutdownContext(ctx_);
    }
    // A copy would shut the same context down twice.
    store(const store&) = delete;
    store& operator=(const store&) = delete;
    bool ok() const { return ctx_ != nullptr; }

private:
    NSSInitContext* ctx_ = nullptr;
};

bool make_dir(const QString& dir)
{
    // mkpath also succeeds for a folder that exists, so the private mode is applied to an existing
    // database folder too.
    QDir d;
    if (!d.mkpath(dir))
        return false;
    // The parent folders are the user's own; the database folder is private.
    chmod(QFile::encodeName(dir).constData(), 0700);
    return QFileInfo(dir).isDir();
}

QByteArray nickname_for(CERTCertDBHandle* db, CERTCertificate* cert)
{
    QByteArray nick;
    // The name is allocated by NSS, hence the copy and PORT_Free; a subject without a common name
    // gives null and gets the fixed name below.
    if (char* cn = CERT_GetCommonName(&cert->subject)) {
        nick = cn;
        PORT_Free(cn);
    }
    if (nick.isEmpty())
        nick = "TavrikTools certificate";
    // A nickname names one subject: another subject under the same name
    // gets the serial number added.
    if (CERTCertificate* other = CERT_FindCertByNickname(db, nick.constData())) {
        // Certificates of one subject, such as a renewed one, share the nickname. For a different
        // subject, "Mail" with the serial bytes 01 A3 becomes "Mail #01a3".
        bool same = SECITEM_CompareItem(&other->derSubject, &cert->derSubject) == SECEqual;
        CERT_DestroyCertificate(other);
        if (!same) {
            nick += " #";
            nick += QByteArray(reinterpret_cast<const char*>(cert->serialNumber.data),
                               static_cast<int>(cert->serialNumber.len))
                        .toHex();
        }
    }
    return nick;
}

}  // namespace

QString store_dir()
{
    const char* home = getenv("HOME");
    if (!home || !*home)
        return QString();
    return QFile::decodeName(home) + "/.pki/nssdb";
}

// The store is opened before the input is looked at, so kNoStore takes precedence over
// kBadCertificate. db_store is destroyed last, on return; each path must therefore release its
// certificate and slot references by hand before it returns.
int add_certificate(const QByteArray& der)
{
    QString dir = store_dir();
    if (dir.isEmpty() || !make_dir(dir))
        return kNoStore;
    store db_store(dir);
    if (!db_store.ok())
        return kNoStore;
    CERTCertDBHandle* db = CERT_GetDefaultCertDB();
    if (!db)
        return kNoStore;
    if (der.isEmpty())
        return kBadCertificate;

    // The item only points into der and owns nothing; the const_cast is needed because SECItem has
    // a non-const data pointer.
    SECItem item;
    item.type = siBuffer;
    item.data = reinterpret_cast<unsigned char*>(const_cast<char*>(der.constData()));
    item.len = static_cast<unsigned int>(der.size());

    if (CERTCertificate* existing = CERT_FindCertByDERCert(db, &item)) {
        // NSS can also find a certificate it holds only in memory; just a permanent one counts as
        // a duplicate. The flag is read before the reference is dropped, as the object may go away
        // with it.
        bool perm = existing->isperm;
        CERT_DestroyCertificate(existing);
        if (perm)
            return kDuplicate;
    }
    // PR_FALSE makes the certificate temporary and PR_TRUE copies the DER bytes; PK11_ImportCert
    // does the storing.
    CERTCertificate* cert = CERT_NewTempCertificate(db, &item, nullptr, PR_FALSE, PR_TRUE);
    if (!cert)
        return kBadCertificate;
    // A DER value followed by other bytes is no single certificate.
    if (cert->derCert.len != item.len) {
        CERT_DestroyCertificate(cert);
        return kBadCertificate;
    }
    // Remains the result when there is no key slot or the import is refused.
    int result = kImportFailed;
    if (PK11SlotInfo* slot = PK11_GetInternalKeySlot()) {
        if (PK11_NeedUserInit(slot))
            PK11_InitPin(slot, nullptr, "");
        QByteArray nick = nickname_for(db, cert);
        if (PK11_ImportCert(slot, cert, CK_INVALID_HANDLE, nick.constData(), PR_FALSE) == SECSuccess)
            result = kOk;
        else
            qDebug() << "certificate not stored:" << PR_GetError();
        PK11_FreeSlot(slot);
    }
    CERT_DestroyCertificate(cert);
    return result;
}

QString status_text(int status)
{
    switch (status) {
    case kOk: return QStringLiteral("The certificate was added to the certificate database.");
    case kDuplicate: return QStringLiteral("The certificate is already in the certificate database.");
    case kNoStore: return QStringLiteral("The certificate database cannot be opened.");
    case kBadCertificate: return QStringLiteral("The data is not a valid certificate.");
    // Covers kImportFailed and numbers outside the enum.
    default: return QStringLiteral("The certificate database refused the certificate.");
    }
}

}  // namespace keychain
