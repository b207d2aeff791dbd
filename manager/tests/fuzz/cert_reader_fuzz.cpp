// Fuzz target of the certificate and key file reader: the input is read as
// a file through every route of the reader and as a certificate from the
// token.
#include "cert_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string file = "/tmp/cert_reader_fuzz." + std::to_string(getpid());
    FILE* f = fopen(file.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    static uchar pub[kKeyBlobBuffer], priv[kKeyBlobBuffer];
    for (const char* ext : {".pfx", ".cer", ".p7b"}) {
        QVector<st_import_cert_info> certs;
        if (strcmp(ext, ".p7b") != 0)
            certs.append(st_import_cert_info());
        long keyType = 0;
        char password[] = "fuzz";
        std::string path = file;
        TavrikAnalyzePFX(QString(ext), &path[0], password, pub, priv, &keyType, certs);
    }
    unlink(file.c_str());

    char version[kCertVersionMax] = {0}, serial[kCertTextMax] = {0}, issuer[kCertNameMax] = {0},
         subject[kCertNameMax] = {0}, before[kCertTextMax] = {0}, after[kCertTextMax] = {0};
    uchar key[kCertPubKeyMax] = {0};
    long keyLen = 0;
    AnalysisCertInfo(data, static_cast<int>(size), version, serial, issuer, subject, before, after, key, &keyLen);
    free(getSerialNumbe(data, size));
    cert_rsa_modulus(data, size);
    return 0;
}
