// Object calls of the token access layer: key-pair and certificate import,
// certificate export by container or serial number, and deletion by
// container name.
#include "tavrik_api.h"

#include "cert_reader.h"
#include "globals.h"
#include "pkcs11_binding.h"
#include "tavriktools.h"

#include <QByteArray>
#include <QDebug>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Both flags have static storage because the attribute templates hold pointers to them, not copies
// of their values.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;
const unsigned char kP256Params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const char kSubject[] = "brisela";
const size_t kMaxName = 119;  // container names travel in 120-byte buffers

// Wraps one template entry around the caller's memory. Only the pointer is stored, so the memory
// behind v must live until the module call that uses the template has returned. The const_cast is
// there because the PKCS#11 structure has a plain void pointer. In templates for
// C_GetAttributeValue the module writes through it, so those callers have to pass writable
// buffers.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* v, CK_ULONG n)
{
    CK_ATTRIBUTE a;
    a.type = t;
    a.pValue = const_cast<void*>(v);
    a.ulValueLen = n;
    return a;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pairs of hexadecimal digits into out (128 bytes), up to the first
// character that is not one; the number of bytes decoded.
size_t decode_serial(const QByteArray& text, unsigned char* out, size_t cap)
{
    size_t n = 0;
    // Two digits are needed per byte, so an odd last digit is dropped: "0A1F3" gives 0A 1F and
    // returns 2. Decoding also ends when cap bytes are written.
    for (int i = 0; i + 1 < text.size() && n < cap; i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        // The first digit is the high half: "A7" becomes 10 << 4 | 7, which is 0xA7.
        out[n++] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return n;
}

// A certificate search: class certificate, token object; up to 16 handles.
bool find_certificates(CK_SESSION_HANDLE session, std::vector<CK_OBJECT_HANDLE>& out)
{
    // A false result covers both a failed search and a token without certificates, and callers
    // can't tell the two apart.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &kTrue, 1)};
    if (!sC_FindObjectsInit || !sC_FindObjects)
        return false;
    if (sC_FindObjectsInit(session, t, 2) != CKR_OK)
        return false;
    // Every certificate on the token, however many.
    out.clear();
    CK_OBJECT_HANDLE h[16] = {0};
    CK_ULONG found = 0;
    CK_RV rv;
    // A batch of exactly 16 may have more behind it, a shorter one is the last. With 20
    // certificates the calls yield 16 and 4; with 32 they yield 16, 16 and 0.
    do {
        found = 0;
        rv = sC_FindObjects(session, h, 16, &found);
        if (rv == CKR_OK)
            out.insert(out.end(), h, h + std::min<CK_ULONG>(found, 16));
    } while (rv == CKR_OK && found == 16);
    // A session can hold just one active search, so it is closed after a failed read too.
    // Otherwise the next C_FindObjectsInit on this session would be refused.
    if (sC_FindObjectsFinal)
        sC_FindObjectsFinal(session);
    return rv == CKR_OK && !out.empty();
}

// Destroys the certificate that the container holds for the key spec: the
// token keeps a new one beside it otherwise. False when one stays.
bool drop_container_certificate(CK_SESSION_HANDLE session, const QByteArray& container, CK_ULONG keySpec)
{
    // All handles are collected and the search is closed before the first object is destroyed, so
    // deletion can't disturb a running search.
    std::vector<CK_OBJECT_HANDLE> handles;
    if (!find_certificates(session, handles))
        return true;
    if (!sC_GetAttributeValue || !sC_DestroyObject)
        return false;
    for (CK_OBJECT_HANDLE h : handles) {
        // The buffer is zeroed and one byte is held back from the module, which keeps the name
        // terminated.
        unsigned char name[260] = {0};
        CK_ULONG spec = 0;
        CK_ATTRIBUTE t[] = {
            attr(CKA_CONTAINER_NAME, name, sizeof name - 1),
            attr(CKA_KEY_SPEC, &spec, sizeof spec),
        };
        if (sC_GetAttributeValue(session, h, t, 2) != CKR_OK || t[0].ulValueLen > sizeof name - 1)
            continue;  // a free-standing certificate
        // Stored names may or may not include their terminating zero: ImportECCKeyPair writes it,
        // ImportKeyPair doesn't. Cutting both sides at the first zero makes "box1" four bytes long
        // in either form.
        size_t n = strnlen(reinterpret_cast<char*>(name), t[0].ulValueLen);
        size_t want = strnlen(container.constData(), static_cast<size_t>(container.size()));
        // Lengths are compared before the bytes, so "box" doesn't match "box1" and memcmp stays
        // inside both names.
        if (spec != keySpec || n != want || memcmp(name, container.constData(), n) != 0)
            continue;
        if (sC_DestroyObject(session, h) != CKR_OK)
            return false;
    }
    return true;
}

}  // namespace

// Creates the public object first, then the private one, both with the same CKA_ID and key spec so
// that they can be found as a pair. Returns -1 for rejected arguments, the module's CKR code when
// a creation fails, and 0 on success. A null or empty container name is accepted and leaves the
// CKA_CONTAINER_NAME attribute out.
long TavrikApi::ImportECCKeyPair(CK_SESSION_HANDLE session, int curveBits, const unsigned char* point,
                                 CK_ULONG pointLen, const unsigned char* priv, CK_ULONG privLen, CK_ULONG keySpec,
                                 const char* containerName, CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* privHandle)
{
    if (!point || !priv || pointLen == 0 || privLen == 0)
        return -1;
    // The records carry P-256 only: an uncompressed point and a 32-byte value.
    if (curveBits != 256 || pointLen != 65 || point[0] != 0x04 || privLen != 32)
        return -1;
    size_t nameLen = containerName ? strlen(containerName) : 0;
    // The limit follows from the id buffer below: 97 name bytes, a zero, the 0x53 marker and a
    // closing zero fill its 100 bytes exactly. Raising one means raising the other.
    if (nameLen > 97)
        return -1;
    if (!sC_CreateObject)
        return CKR_FUNCTION_FAILED;

    // Builds the CKA_ID: name, zero, then 0x53 for key spec 2 only, then a closing zero. For "abc"
    // that is 61 62 63 00 53 00 with key spec 2 and 61 62 63 00 00 otherwise, so two pairs in one
    // container get different ids.
    unsigned char id[100] = {0};
    size_t idLen = 0;
    if (nameLen) {
        memcpy(id, containerName, nameLen);
        idLen = nameLen + 1;
    }
    if (keySpec == 2)
        id[idLen++] = 0x53;
    id[idLen++] = 0;

    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_EC;
    // Key spec 2 makes a signature pair (verify here, sign in the private half); other values make
    // an encryption pair. The entries point at locals and at the caller's buffers, all of which
    // outlive both create calls.
    std::vector<CK_ATTRIBUTE> pub = {
        attr(CKA_CLASS, &pubClass, sizeof pubClass),
        attr(CKA_KEY_TYPE, &kt, sizeof kt),
        attr(CKA_TOKEN, &kTrue, 1),
        attr(CKA_ID, id, idLen),
        attr(CKA_KEY_SPEC, &keySpec, sizeof keySpec),
        attr(CKA_EC_PARAMS, kP256Params, sizeof kP256Params),
        attr(CKA_EC_POINT, point, pointLen),
        attr(keySpec == 2 ? CKA_VERIFY : CKA_ENCRYPT, &kTrue, 1),
    };
    if (nameLen)
        pub.push_back(attr(CKA_CONTAINER_NAME, containerName, nameLen + 1));
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    CK_RV rv = sC_CreateObject(session, pub.data(), pub.size(), &hPub);
    if (rv != CKR_OK)
        return static_cast<long>(rv);

    std::vector<CK_ATTRIBUTE> prv = {
        attr(CKA_CLASS, &privClass, sizeof privClass),
        attr(CKA_KEY_TYPE, &kt, sizeof kt),
        attr(CKA_TOKEN, &kTrue, 1),
        attr(CKA_ID, id, idLen),
        attr(CKA_KEY_SPEC, &keySpec, sizeof keySpec),
        attr(CKA_EC_PARAMS, kP256Params, sizeof kP256Params),
        attr(CKA_VALUE, priv, privLen),
        attr(CKA_PRIVATE, &kTrue, 1),
        attr(keySpec == 2 ? CKA_SIGN : CKA_DECRYPT, &kTrue, 1),
    };
    if (keySpec == 2)
        prv.push_back(attr(CKA_SENSITIVE, &kTrue, 1));
    if (nameLen)
        prv.push_back(attr(CKA_CONTAINER_NAME, containerName, nameLen + 1));
    // If this fails, the caller gets this call's code; the result of the clean-up that follows is
    // ignored.
    rv = sC_CreateObject(session, prv.data(), prv.size(), &hPriv);
    if (rv != CKR_OK) {
        // No half key pair stays behind.
        if (sC_DestroyObject)
            sC_DestroyObject(session, hPub);
        return static_cast<long>(rv);
    }
    // Both output handles are optional. They are written only once both objects exist, so after a
    // failure they keep the caller's old values.
    if (pubHandle)
        *pubHandle = hPub;
    if (privHandle)
        *privHandle = hPriv;
    return 0;
}

// Imports an RSA pair from a blob with the fixed rsa_blob layout. No blob length is passed, so the
// caller must supply the whole structure, up to the end of its last field. Unlike the EC import,
// both key uses (encrypt and verify, decrypt and sign) are enabled whatever the key spec is.
long TavrikApi::ImportKeyPair(CK_SESSION_HANDLE session, const char* keyId, const unsigned char* blob,
                              CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* privHandle, CK_ULONG keySpec,
                              QString containerName)
{
    if (!keyId || !blob)
        return -1;
    const std::string nameBytes = StringCOV::ToString(containerName);
    // The templates below point into this array, so it has to stay alive and unchanged until both
    // objects are created.
    QByteArray name(nameBytes.data(), static_cast<int>(nameBytes.size()));
    size_t idLen = strlen(keyId);
    uint32_t bits = 0;
    // Copied with memcpy because the blob is a byte pointer with no guaranteed alignment. The
    // value is taken in the machine's own byte order.
    memcpy(&bits, blob + rsa_blob::BitLen, 4);
    if (static_cast<size_t>(name.size()) > kMaxName || idLen > 256 || (bits != 1024 && bits != 2048))
        return -1;
    if (!sC_CreateObject)
        return CKR_FUNCTION_FAILED;

    // n is the byte length of the modulus and private exponent, h that of the primes and the other
    // CRT values: 128 and 64 for 1024 bits, 256 and 128 for 2048.
    const CK_ULONG n = bits / 8, h = bits / 16;
    // Numbers sit at the right end of fixed-width fields, 256 bytes here and 128 for the CRT
    // values. A 1024-bit key therefore skips 128 leading bytes here and 64 in crt, while a
    // 2048-bit key skips none.
    const unsigned char* modulus = blob + rsa_blob::Modulus + (256 - n);
    const unsigned char* exponent = blob + rsa_blob::PublicExponent;
    const unsigned char* d = blob + rsa_blob::PrivateExponent + (256 - n);
    auto crt = [&](size_t off) { return blob + off + (128 - h); };

    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_ULONG modBits = bits;
    CK_ATTRIBUTE pub[] = {
        attr(CKA_ID, keyId, idLen),
        attr(CKA_CLASS, &pubClass, sizeof pubClass),
        attr(CKA_KEY_TYPE, &kt, sizeof kt),
        attr(CKA_PRIVATE, &kFalse, 1),
        attr(CKA_MODULUS, modulus, n),
        attr(CKA_PUBLIC_EXPONENT, exponent, 4),
        attr(CKA_TOKEN, &kTrue, 1),
        attr(CKA_ENCRYPT, &kTrue, 1),
        attr(CKA_VERIFY, &kTrue, 1),
        attr(CKA_WRAP, &kTrue, 1),
        attr(CKA_CONTAINER_NAME, name.constData(), name.size()),
        attr(CKA_KEY_SPEC, &keySpec, sizeof keySpec),
    };
    CK_OBJECT_HANDLE hPub = 0;
    CK_RV rv = sC_CreateObject(session, pub, sizeof pub / sizeof pub[0], &hPub);
    // Written before the result is checked, so unlike in ImportECCKeyPair the caller's handle is
    // overwritten even when creation fails.
    if (pubHandle)
        *pubHandle = hPub;
    if (rv != CKR_OK)
        return static_cast<long>(rv);
    CK_ATTRIBUTE prv[] = {
        attr(CKA_CLASS, &privClass, sizeof privClass),
        attr(CKA_TOKEN, &kTrue, 1),
        attr(CKA_PRIVATE, &kTrue, 1),
        attr(CKA_DECRYPT, &kTrue, 1),
        attr(CKA_SIGN, &kTrue, 1),
        attr(CKA_UNWRAP, &kTrue, 1),
        attr(CKA_ID, keyId, idLen),
        attr(CKA_CONTAINER_NAME, name.constData(), name.size()),
        attr(CKA_KEY_SPEC, &keySpec, sizeof keySpec),
        attr(CKA_KEY_TYPE, &kt, sizeof kt),
        attr(CKA_MODULUS_BITS, &modBits, sizeof modBits),
        attr(CKA_MODULUS, modulus, n),
        attr(CKA_PUBLIC_EXPONENT, exponent, 4),
        attr(CKA_PRIVATE_EXPONENT, d, n),
        attr(CKA_PRIME_1, crt(rsa_blob::Prime1), h),
        attr(CKA_PRIME_2, crt(rsa_blob::Prime2), h),
        attr(CKA_EXPONENT_1, crt(rsa_blob::Prime1Exponent), h),
        attr(CKA_EXPONENT_2, crt(rsa_blob::Prime2Exponent), h),
        attr(CKA_COEFFICIENT, crt(rsa_blob::Coefficient), h),
    };
    CK_OBJECT_HANDLE hPriv = 0;
    rv = sC_CreateObject(session, prv, sizeof prv / sizeof prv[0], &hPriv);
    if (privHandle)
        *privHandle = hPriv;
    if (rv != CKR_OK) {
        // No half key pair stays behind.
        if (sC_DestroyObject)
            sC_DestroyObject(session, hPub);
        // The public object was just given up, so its handle must not remain with the caller.
        if (pubHandle)
            *pubHandle = 0;
        return static_cast<long>(rv);
    }
    return 0;
}

// Stores a certificate in one of two ways. With a container name and a non-zero key spec it
// replaces the container's certificate for that spec; otherwise it adds a free-standing one
// identified by serial number, asking first if the same one exists. Returns 0 when finished, 1
// when the duplicate search fails, and 3 for bad arguments or a failed replacement or creation.
int TavrikApi::SetContainerCertification(CK_SESSION_HANDLE session, const char* keyId, const unsigned char* der,
                                         CK_ULONG derLen, const char* startDate, const char* endDate, CK_ULONG keySpec,
                                         QString containerName, const char* serialHex, bool* created)
{
    // Cleared before any return. A result of 0 with created still false means that the existing
    // certificate was kept.
    if (created)
        *created = false;
    const std::string nameBytes = StringCOV::ToString(containerName);
    QByteArray name(nameBytes.data(), static_cast<int>(nameBytes.size()));
    QByteArray serialText = serialHex ? QByteArray(serialHex) : QByteArray();
    // 256 hexadecimal digits are 128 bytes, exactly the size of the serial buffer below.
    if (static_cast<size_t>(name.size()) > kMaxName || serialText.size() > 256 || !der || !keyId)
        return 3;
    if (!sC_CreateObject)
        return 3;
    unsigned char serial[128] = {0};
    size_t serialLen = decode_serial(serialText, serial, sizeof serial);
    size_t idLen = strlen(keyId);
    const char* start = startDate ? startDate : "";
    const char* end = endDate ? endDate : "";

    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ct = CKC_X_509;
    CK_OBJECT_HANDLE h = 0;
    if (!containerName.isEmpty() && keySpec != 0) {
        // CKA_ID takes the whole keyId but the label only its first 32 bytes. The subject is a
        // fixed seven-byte text without its terminator, not the subject found in the certificate.
        CK_ATTRIBUTE t[] = {
            attr(CKA_ID, keyId, idLen),
            attr(CKA_CLASS, &cls, sizeof cls),
            attr(CKA_TOKEN, &kTrue, 1),
            attr(CKA_KEY_SPEC, &keySpec, sizeof keySpec),
            attr(CKA_PRIVATE, &kFalse, 1),
            attr(CKA_VALUE, der, derLen),
            attr(CKA_CERTIFICATE_TYPE, &ct, sizeof ct),
            attr(CKA_SUBJECT, kSubject, 7),
            attr(CKA_LABEL, keyId, std::min<size_t>(idLen, 32)),
            attr(CKA_START_DATE, start, strlen(start)),
            attr(CKA_END_DATE, end, strlen(end)),
            attr(CKA_CONTAINER_NAME, name.constData(), name.size()),
        };
        // The caller asked before it replaces the container's certificate.
        if (!drop_container_certificate(session, name, keySpec))
            return 3;
        if (sC_CreateObject(session, t, sizeof t / sizeof t[0], &h) != CKR_OK)
            return 3;
        if (created)
            *created = true;
        return 0;
    }
    // The order matters: the search below reuses the first five entries as its filter, and
    // creation uses all nine.
    CK_ATTRIBUTE t[] = {
        attr(CKA_CLASS, &cls, sizeof cls),
        attr(CKA_TOKEN, &kTrue, 1),
        attr(CKA_SERIAL_NUMBER, serial, serialLen),
        attr(CKA_PRIVATE, &kFalse, 1),
        attr(CKA_VALUE, der, derLen),
        attr(CKA_CERTIFICATE_TYPE, &ct, sizeof ct),
        attr(CKA_SUBJECT, kSubject, 7),
        attr(CKA_START_DATE, start, strlen(start)),
        attr(CKA_END_DATE, end, strlen(end)),
    };
    // A duplicate must agree in class, token flag, serial number, private flag and the certificate
    // bytes. Type, subject and dates don't take part, so an entry inserted among the first five
    // would change what counts as a duplicate.
    if (!sC_FindObjectsInit || !sC_FindObjects || sC_FindObjectsInit(session, t, 5) != CKR_OK)
        return 1;
    CK_OBJECT_HANDLE found[1] = {0};
    CK_ULONG count = 0;
    CK_RV rv = sC_FindObjects(session, found, 1, &count);
    if (sC_FindObjectsFinal)
        sC_FindObjectsFinal(session);
    if (rv != CKR_OK)
        return 1;
    // The question is asked only if a duplicate was found. Without a window nobody can be asked,
    // which counts as a refusal.
    if (count > 0 && !(window_ && window_->ret_cert_isimp_tip()))
        return 0;  // the user keeps the one already there
    rv = sC_CreateObject(session, t, sizeof t / sizeof t[0], &h);
    if (rv != CKR_OK) {
        qDebug() << "certificate not created:" << Qt::hex << rv;
        return 3;
    }
    if (created)
        *created = true;
    return 0;
}

// On entry *len is the capacity of out, on success the certificate's length; other results leave
// it unchanged. Returns 0 when found, 1 when nothing matches, and 2 when an attribute can't be
// read or doesn't fit. The capacity must cover each certificate examined before the match, not
// just the wanted one.
int TavrikApi::ExportCert(CK_SESSION_HANDLE session, QString containerName, CK_ULONG keySpec, unsigned char* out,
                          CK_ULONG* len)
{
    std::vector<CK_OBJECT_HANDLE> handles;
    if (!out || !len || !find_certificates(session, handles))
        return 1;
    if (!sC_GetAttributeValue)
        return 2;
    const CK_ULONG cap = *len;
    for (CK_OBJECT_HANDLE h : handles) {
        unsigned char name[128] = {0};
        CK_ULONG spec = 0;
        // Each candidate is read straight into the caller's buffer, so it is cleared every time; a
        // shorter certificate would otherwise be followed by the tail of a longer one.
        memset(out, 0, cap);
        CK_ATTRIBUTE t[] = {
            attr(CKA_VALUE, out, cap),
            attr(CKA_CONTAINER_NAME, name, sizeof name - 1),
            attr(CKA_KEY_SPEC, &spec, sizeof spec),
        };
        // PKCS#11 fills in the attributes it can even when another one fails, and marks the failed
        // ones with an unavailable length. That is why the lengths can tell a missing container
        // name from a real read error.
        CK_RV rv = sC_GetAttributeValue(session, h, t, 3);
        // A free-standing certificate has no container name: not this one.
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID && t[0].ulValueLen != CK_UNAVAILABLE_INFORMATION &&
            t[1].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        if (rv != CKR_OK)
            return 2;
        if (t[1].ulValueLen > sizeof name - 1 || t[0].ulValueLen > cap)
            return 2;
        QString readName = StringCOV::ToQString(
            std::string(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<char*>(name), t[1].ulValueLen)));
        // A container can hold one certificate per key spec, so the name alone doesn't settle it.
        if (readName == containerName && spec == keySpec) {
            *len = t[0].ulValueLen;
            return 0;
        }
    }
    // Removes the last candidate's bytes, which belong to some other certificate.
    memset(out, 0, cap);
    return 1;
}

int TavrikApi::ExportCert_cer(CK_SESSION_HANDLE session, QString serialHex, unsigned char* out, CK_ULONG* len)
{
    std::vector<CK_OBJECT_HANDLE> handles;
    if (!out || !len || !find_certificates(session, handles))
        return 1;
    if (!sC_GetAttributeValue)
        return 2;
    unsigned char want[128] = {0};
    // The comparison is made on bytes, so "0a" and "0A" name the same serial number.
    size_t wantLen = decode_serial(serialHex.toLocal8Bit(), want, sizeof want);
    // An empty serial would compare equal to a certificate whose stored serial has length zero, so
    // it is turned away here.
    if (wantLen == 0)
        return 1;
    const CK_ULONG cap = *len;
    for (CK_OBJECT_HANDLE h : handles) {
        unsigned char serial[128] = {0};
        memset(out, 0, cap);
        CK_ATTRIBUTE t[] = {
            attr(CKA_VALUE, out, cap),
            attr(CKA_SERIAL_NUMBER, serial, sizeof serial),
        };
        if (sC_GetAttributeValue(session, h, t, 2) != CKR_OK)
            return 2;
        if (t[0].ulValueLen > cap || t[1].ulValueLen > sizeof serial)
            return 2;
        // The whole serial number, not a prefix of it.
        if (t[1].ulValueLen == wantLen && memcmp(serial, want, wantLen) == 0) {
            *len = t[0].ulValueLen;
            return 0;
        }
    }
    memset(out, 0, cap);
    return 1;
}

// The search filters by container name alone, without a class, so keys carrying that name are
// destroyed along with certificates. One call handles at most 16 objects. Returns 1 when the
// search can't start, 2 when it fails, 3 when nothing matches and 4 when an object can't be
// destroyed.
int TavrikApi::DeleteCert(CK_SESSION_HANDLE session, const char* containerName)
{
    if (!containerName || !sC_FindObjectsInit || !sC_FindObjects)
        return 1;
    CK_ATTRIBUTE t[] = {attr(CKA_CONTAINER_NAME, containerName, strlen(containerName))};
    if (sC_FindObjectsInit(session, t, 1) != CKR_OK)
        return 1;
    CK_OBJECT_HANDLE h[16] = {0};
    CK_ULONG found = 0;
    CK_RV rv = sC_FindObjects(session, h, 16, &found);
    if (sC_FindObjectsFinal)
        sC_FindObjectsFinal(session);
    if (rv != CKR_OK)
        return 2;
    if (found == 0)
        return 3;
    // Stops at the first refusal; objects destroyed before it stay gone.
    for (CK_ULONG i = 0; i < found && i < 16; ++i)
        if (!sC_DestroyObject || sC_DestroyObject(session, h[i]) != CKR_OK)
            return 4;
    return 0;
}
