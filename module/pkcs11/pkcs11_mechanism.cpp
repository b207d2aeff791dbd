#include "pkcs11/pkcs11_mechanism.h"

#include <new>

namespace {
const CK_FLAGS HW = CKF_HW, ENC = CKF_ENCRYPT, DEC = CKF_DECRYPT, DIG = CKF_DIGEST, SIG = CKF_SIGN,
               VER = CKF_VERIFY, GEN = CKF_GENERATE, GKP = CKF_GENERATE_KEY_PAIR, WRP = CKF_WRAP,
               UNW = CKF_UNWRAP, DRV = CKF_DERIVE;
const CK_FLAGS RSA_ALL = HW | ENC | DEC | SIG | VER | WRP | UNW;
const CK_FLAGS SIGN_VERIFY = HW | SIG | VER;
const CK_FLAGS CIPHER = HW | ENC | DEC | WRP | UNW;
}  // namespace

const CK_MECHANISM_ITEM myMechanismList[kMechanismCount] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, HW | GKP}},
    {CKM_RSA_PKCS, {1024, 2048, RSA_ALL}},
    {CKM_RSA_X_509, {1024, 2048, HW | ENC | DEC | SIG | VER}},
    {CKM_SHA1_RSA_PKCS, {1024, 2048, SIGN_VERIFY}},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, {1024, 2048, HW | GKP}},
    {CKM_RSA_X9_31, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA1_RSA_X9_31, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA256_RSA_PKCS, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA384_RSA_PKCS, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA512_RSA_PKCS, {1024, 2048, SIGN_VERIFY}},
    {CKM_MD5_RSA_PKCS, {1024, 2048, SIGN_VERIFY}},
    {CKM_MD5, {128, 128, HW | DIG}},
    {CKM_SHA_1, {160, 160, HW | DIG}},
    {CKM_SHA256, {256, 256, HW | DIG}},
    {CKM_SHA512, {512, 512, HW | DIG}},
    {CKM_DES_KEY_GEN, {64, 64, HW | GEN}},
    // Single DES encrypts and decrypts only: it wraps no key.
    {CKM_DES_ECB, {64, 64, HW | ENC | DEC}},
    {CKM_DES_CBC, {64, 64, HW | ENC | DEC}},
    {CKM_DES_CBC_PAD, {64, 64, HW | ENC | DEC}},
    {CKM_DES3_KEY_GEN, {192, 192, HW | GEN}},
    {CKM_DES3_ECB, {192, 192, CIPHER}},
    {CKM_DES3_CBC, {192, 192, CIPHER}},
    {CKM_DES3_CBC_PAD, {192, 192, CIPHER}},
    {CKM_AES_KEY_GEN, {16, 32, HW | GEN}},
    {CKM_AES_ECB, {16, 32, CIPHER}},
    {CKM_AES_CBC, {16, 32, CIPHER}},
    {CKM_AES_CBC_PAD, {16, 32, CIPHER}},
    {CKM_RC2_KEY_GEN, {8, 1024, GEN}},
    {CKM_RC2_ECB, {1, 1024, ENC | DEC}},
    {CKM_RC2_CBC, {1, 1024, ENC | DEC}},
    {CKM_RC4_KEY_GEN, {8, 2048, GEN}},
    {CKM_RC4, {8, 2048, ENC | DEC}},
    {CKM_MD5_KEY_DERIVATION, {128, 128, HW | DRV}},
    {CKM_SHA1_KEY_DERIVATION, {160, 160, HW | DRV}},
    {CKM_SHA256_KEY_DERIVATION, {256, 256, HW | DRV}},
    {CKM_SHA512_KEY_DERIVATION, {512, 512, HW | DRV}},
    {CKM_MD5_HMAC, {0, 0, SIGN_VERIFY}},
    {CKM_SHA_1_HMAC, {0, 0, SIGN_VERIFY}},
    {CKM_SHA256_HMAC, {0, 0, SIGN_VERIFY}},
    {CKM_SHA384_HMAC, {0, 0, SIGN_VERIFY}},
    {CKM_SHA512_HMAC, {0, 0, SIGN_VERIFY}},
    {CKM_GENERIC_SECRET_KEY_GEN, {0, 256, HW | GEN}},
    {CKM_EC_KEY_PAIR_GEN, {256, 521, HW | GKP}},
    {CKM_ECDSA, {256, 521, SIGN_VERIFY}},
    {CKM_ECDSA_SHA1, {256, 521, SIGN_VERIFY}},
    {CKM_ECDSA_SHA256, {256, 521, SIGN_VERIFY}},
    {CKM_ECDSA_SHA384, {256, 521, SIGN_VERIFY}},
    {CKM_ECDSA_SHA512, {256, 521, SIGN_VERIFY}},
    // Mechanisms with a context beyond the rows above. PSS with SHA-512 needs
    // 2 * 64 + 2 bytes of modulus, more than a 1024-bit key has.
    {CKM_RSA_PKCS_OAEP, {1024, 2048, CIPHER}},
    {CKM_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA1_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA224_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA256_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA384_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA512_RSA_PKCS_PSS, {2048, 2048, SIGN_VERIFY}},
    {CKM_SHA224_RSA_PKCS, {1024, 2048, SIGN_VERIFY}},
    {CKM_SHA224, {224, 224, DIG}},
    {CKM_SHA384, {384, 384, DIG}},
    {CKM_SHA512_224, {224, 224, DIG}},
    {CKM_SHA512_256, {256, 256, DIG}},
    {CKM_RC2_CBC_PAD, {1, 1024, ENC | DEC}},
};

pkcs11_mechanism::pkcs11_mechanism()
    : type(0), min_key_size(0), max_key_size(0), flags(0), parameter(nullptr), parameter_len(0) {}

pkcs11_mechanism::pkcs11_mechanism(const CK_MECHANISM* mechanism) : pkcs11_mechanism() { set_mechanism(mechanism); }

int pkcs11_mechanism::set_mechanism(const CK_MECHANISM* mechanism) {
    if (!mechanism) return 0;
    type = mechanism->mechanism;
    parameter = mechanism->pParameter;
    parameter_len = mechanism->ulParameterLen;
    return 0;
}

int pkcs11_mechanism::set_mechanism(const CK_MECHANISM_ITEM* item) {
    if (!item) return 0;
    type = item->type;
    min_key_size = item->info.ulMinKeySize;
    max_key_size = item->info.ulMaxKeySize;
    flags = item->info.flags;
    return 0;
}

int pkcs11_mechanism::get_mechanism_info(CK_MECHANISM_INFO* info) const {
    if (!info) return 0;
    info->ulMinKeySize = min_key_size;
    info->ulMaxKeySize = max_key_size;
    info->flags = flags;
    return 0;
}

void* pkcs11_mechanism::get_mech_parameter(CK_ULONG* len) const {
    if (len) *len = parameter_len;
    return parameter;
}

void pkcs11_mechanism_mgr::init_mechanism_list(const CK_MECHANISM_ITEM* rows, CK_ULONG count) {
    if (!rows) return;
    for (CK_ULONG i = 0; i < count; ++i) {
        pkcs11_mechanism* m = new (std::nothrow) pkcs11_mechanism();
        if (!m) return;
        m->set_mechanism(&rows[i]);
        list.add(m);
    }
}

CK_RV pkcs11_mechanism_mgr::get_mechanism_list(CK_MECHANISM_TYPE* out, CK_ULONG* count, type_filter filter) const {
    if (!count) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    for (pkcs11_node* p = list.get_head(); p; p = p->next) {
        CK_MECHANISM_TYPE t = static_cast<pkcs11_mechanism*>(p->data)->get_mechanism_type();
        if (!filter || filter(t)) ++n;
    }
    if (!out) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG i = 0;
    for (pkcs11_node* p = list.get_head(); p; p = p->next) {
        CK_MECHANISM_TYPE t = static_cast<pkcs11_mechanism*>(p->data)->get_mechanism_type();
        if (!filter || filter(t)) out[i++] = t;
    }
    *count = n;
    return CKR_OK;
}

pkcs11_mechanism* pkcs11_mechanism_mgr::find_mechanism_by_type(CK_MECHANISM_TYPE type) const {
    for (pkcs11_node* p = list.get_head(); p; p = p->next) {
        pkcs11_mechanism* m = static_cast<pkcs11_mechanism*>(p->data);
        if (m->get_mechanism_type() == type) return m;
    }
    return nullptr;
}

CK_RV pkcs11_mechanism_mgr::get_mechanism_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info,
                                               type_filter filter) const {
    if (!info) return CKR_ARGUMENTS_BAD;
    pkcs11_mechanism* m = find_mechanism_by_type(type);
    if (!m || (filter && !filter(type))) return CKR_MECHANISM_INVALID;
    m->get_mechanism_info(info);
    return CKR_OK;
}

CK_RV pkcs11_mechanism_mgr::check_mechnism_flag(CK_MECHANISM_TYPE type, CK_FLAGS flag) const {
    pkcs11_mechanism* m = find_mechanism_by_type(type);
    if (!m) return CKR_MECHANISM_INVALID;
    return (m->get_flags() & flag) ? 1 : 0;
}

void pkcs11_mechanism_mgr::clear() {
    for (pkcs11_node* p = list.get_head(); p; p = p->next) delete static_cast<pkcs11_mechanism*>(p->data);
    list.remove_all();
}
