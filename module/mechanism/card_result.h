#pragma once
// PKCS#11 results of card operations: the card library's own codes and the
// card's status words never reach a caller as they are.
#include "base/vq_pkcs11.h"

// 0 and 0x9000: CKR_OK. Status words: 6982 CKR_USER_NOT_LOGGED_IN, 6983
// CKR_PIN_LOCKED, 6700 CKR_DATA_LEN_RANGE, 6A80 CKR_DATA_INVALID, 6A82/6A88
// (the key's file is missing) CKR_KEY_HANDLE_INVALID, 6A84 CKR_DEVICE_MEMORY;
// the reader gone (SCARD_E_NO_SMARTCARD, SCARD_W_REMOVED_CARD,
// SCARD_E_READER_UNAVAILABLE, ...) CKR_DEVICE_REMOVED; anything else
// CKR_DEVICE_ERROR.
CK_RV vq_card_result_rv(long rc);

// Decryption with a padding check on the card: every status word that can
// follow from the data gives CKR_ENCRYPTED_DATA_INVALID, so that no caller
// learns why a ciphertext was refused. Only the login state (6982), a
// missing key and a failed link keep their own results.
CK_RV vq_card_decrypt_rv(long rc);

// A result of the token core that may still carry a card status word.
CK_RV vq_core_result_rv(CK_RV rv);
