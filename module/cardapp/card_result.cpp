/*
 * Sorts the single return value of a card operation into success, status word, PC/SC code or
 * library code, and maps it to a PKCS#11 result. The constructor does the sorting by number range;
 * vq_card_rv then picks a table by the caller's context, which matters for status words alone.
 */
#include "cardapp/card_result.h"

// The mask undoes sign extension where long has 64 bits: a negative int for 0x80100069 is compared
// as 0x80100069. By range, 0x6982 is a status, while 1 and 0x8005 are library codes.
vq_card_result::vq_card_result(long rc) : kind(success), value(static_cast<unsigned long>(rc) & 0xFFFFFFFFUL)
{
    if (value == 0 || value == 0x9000)
        kind = success;
    else if ((value >= 0x6100 && value <= 0x6FFF) || (value > 0x9000 && value <= 0x9FFF))
        kind = status;
    else if ((value & 0xFFFFFF00UL) == 0x80100000UL)
        kind = pcsc;
    else
        kind = library;
}

// A reset or unpowered card counts as removed as well, since its security state is gone.
bool vq_card_result::is_removal() const
{
    if (kind != pcsc)
        return false;
    switch (value) {
    case 0x8010000CUL:  // SCARD_E_NO_SMARTCARD
    case 0x80100017UL:  // SCARD_E_READER_UNAVAILABLE
    case 0x8010002EUL:  // SCARD_E_NO_READERS_AVAILABLE
    case 0x80100009UL:  // SCARD_E_UNKNOWN_READER
    case 0x80100069UL:  // SCARD_W_REMOVED_CARD
    case 0x80100068UL:  // SCARD_W_RESET_CARD
    case 0x80100067UL:  // SCARD_W_UNPOWERED_CARD
        return true;
    default: return false;
    }
}

namespace {

CK_RV generic_status(unsigned long sw)
{
    switch (sw) {
    case 0x6982: return CKR_USER_NOT_LOGGED_IN;
    case 0x6A84: return CKR_DEVICE_MEMORY;  // not enough memory on the card
    default: return CKR_DEVICE_ERROR;
    }
}

CK_RV key_use_status(unsigned long sw)
{
    switch (sw) {
    case 0x6700: return CKR_DATA_LEN_RANGE;
    case 0x6A80: return CKR_DATA_INVALID;
    case 0x6A82:
    case 0x6A88: return CKR_KEY_HANDLE_INVALID;
    default: return generic_status(sw);
    }
}

// Has no fallback to generic_status, so 6700, 6A80 and 6A84 all give the same result.
CK_RV decryption_status(unsigned long sw)
{
    switch (sw) {
    case 0x6982: return CKR_USER_NOT_LOGGED_IN;
    case 0x6A82:
    case 0x6A88: return CKR_KEY_HANDLE_INVALID;
    default: return CKR_ENCRYPTED_DATA_INVALID;
    }
}

CK_RV pin_verify_status(unsigned long sw)
{
    // 0x63C3 masks to 0x63C0 with 3 tries left, so the PIN was wrong; 0x63C0 itself means none are
    // left.
    if ((sw & ~0xFUL) == 0x63C0)
        return (sw & 0xF) ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
    // Only the PIN statuses speak of the PIN.
    return sw == 0x6983 ? CKR_PIN_LOCKED : CKR_DEVICE_ERROR;
}

CK_RV status_rv(unsigned long sw, vq_card_context context)
{
    switch (context) {
    case VQ_CARD_KEY_USE: return key_use_status(sw);
    case VQ_CARD_DECRYPTION: return decryption_status(sw);
    case VQ_CARD_PIN_VERIFY: return pin_verify_status(sw);
    case VQ_CARD_PIN_CHANGE: return CKR_PIN_INCORRECT;
    case VQ_CARD_OBJECT_LOAD: return sw == 0x6982 ? CKR_OK : CKR_DEVICE_ERROR;
    default: return generic_status(sw);
    }
}

}  // namespace

CK_RV vq_card_rv(vq_card_result result, vq_card_context context)
{
    switch (result.kind) {
    case vq_card_result::success: return CKR_OK;
    case vq_card_result::status: return status_rv(result.value, context);
    case vq_card_result::pcsc: return result.is_removal() ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
    default: return CKR_DEVICE_ERROR;
    }
}

// 0 stands both for a PIN with no tries left and for an answer without a counter; vq_card_rv tells
// them apart.
int vq_card_tries_left(vq_card_result result)
{
    if (result.kind != vq_card_result::status || (result.value & ~0xFUL) != 0x63C0)
        return 0;
    return (int)(result.value & 0xF);
}
