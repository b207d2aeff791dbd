// The user's certificate store: the NSS certificate database in
// sql:$HOME/.pki/nssdb that the desktop's browsers and mail clients read.
// The store is created when it is missing. Certificates are added without
// trust settings, under a nickname taken from their subject.
#pragma once

#include <QByteArray>
#include <QString>

namespace keychain {

enum status : int {
    kOk = 0,
    kNoStore = 1,         // the database cannot be opened or created
    kBadCertificate = 2,  // the bytes are no DER certificate
    kImportFailed = 3,    // the database refused the certificate
    kDuplicate = -25299,  // the certificate is already in the store
};

// Folder of the user's database ($HOME/.pki/nssdb); empty without HOME.
QString store_dir();

// Adds one DER certificate to the user's database.
int add_certificate(const QByteArray& der);

// The program's own text for a status of add_certificate.
QString status_text(int status);

}  // namespace keychain
