/*
 * Translates card-side codes into PKCS#11 results with stateless functions. The two that take a
 * long cut it to 32 bits and then test success, status words and the removal group;
 * vq_core_result_rv takes a value that may already be a PKCS#11 result and translates only the
 * status word range and 0x9000.
 */
#include "mechanism/card_result.h"

namespace {

bool is_status_word(unsigned long v) { return v >= 0x6000 && v <= 0x6FFF; }

bool is_removal(unsigned long v) {
    switch (v) {
    case 0x8010000CUL:  // SCARD_E_NO_SMARTCARD
    case 0x80100017UL:  // SCARD_E_READER_UNAVAILABLE
    case 0x8010002EUL:  // SCARD_E_NO_READERS_AVAILABLE
    case 0x80100009UL:  // SCARD_E_UNKNOWN_READER
    case 0x80100069UL:  // SCARD_W_REMOVED_CARD
    case 0x80100068UL:  // SCARD_W_RESET_CARD
    case 0x80100067UL:  // SCARD_W_UNPOWERED_CARD
        return true;
    default:
        return false;
    }
}

}  // namespace

CK_RV vq_card_result_rv(long rc) {
    // Where long has 64 bits, a negative 32-bit code arrives sign-extended; the mask turns
    // 0xFFFFFFFF80100069 into 0x80100069, which the cases can match.
    unsigned long v = static_cast<unsigned long>(rc) & 0xFFFFFFFFUL;
    if (v == 0 || v == 0x9000) return CKR_OK;
    if (is_removal(v)) return CKR_DEVICE_REMOVED;
    switch (v) {
    case 0x6982: return CKR_USER_NOT_LOGGED_IN;
    case 0x6983: return CKR_PIN_LOCKED;
    case 0x6700: return CKR_DATA_LEN_RANGE;
    case 0x6A80: return CKR_DATA_INVALID;
    case 0x6A82: case 0x6A88: return CKR_KEY_HANDLE_INVALID;
    case 0x6A84: return CKR_DEVICE_MEMORY;
    default: return CKR_DEVICE_ERROR;
    }
}

CK_RV vq_card_decrypt_rv(long rc) {
    unsigned long v = static_cast<unsigned long>(rc) & 0xFFFFFFFFUL;
    if (v == 0 || v == 0x9000) return CKR_OK;
    // These words must be tested before is_status_word, whose range includes them.
    if (v == 0x6982) return CKR_USER_NOT_LOGGED_IN;
    if (v == 0x6A82 || v == 0x6A88) return CKR_KEY_HANDLE_INVALID;
    if (is_status_word(v)) return CKR_ENCRYPTED_DATA_INVALID;
    if (is_removal(v)) return CKR_DEVICE_REMOVED;
    return CKR_DEVICE_ERROR;
}

CK_RV vq_core_result_rv(CK_RV rv) {
    if (rv >= 0x6000 && rv <= 0x6FFF) return vq_card_result_rv(static_cast<long>(rv));
    if (rv == 0x9000) return CKR_OK;
    return rv;
}
