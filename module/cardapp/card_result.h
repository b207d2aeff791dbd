#pragma once
// A result of a card operation and its PKCS#11 result. The card library
// answers with one int that is a card-library code (1, 2, 3, 0x8005, ...),
// the card's status word when it is not 9000, or the PC/SC code of a failed
// link; the module reads it only through vq_card_rv.
#include "base/vq_pkcs11.h"

struct vq_card_result {
    enum kind_t { success, library, status, pcsc };
    kind_t kind;
    unsigned long value;  // the status word, PC/SC code or library code

    // Reads a card-library return value.
    vq_card_result(long rc);
    bool is_status(unsigned long sw) const { return kind == status && value == sw; }
    // The reader or the card went away (PC/SC).
    bool is_removal() const;
};

// What the operation that met the result was doing: the same card answer
// means another thing to a PIN proof than to a signature.
enum vq_card_context {
    VQ_CARD_GENERIC,      // token, object and file operations
    VQ_CARD_KEY_USE,      // a card key signs, hashes or ciphers
    VQ_CARD_DECRYPTION,   // a card key decrypts (one answer for what the data caused)
    VQ_CARD_PIN_VERIFY,   // a PIN proof (login, the SO proof of an initialisation)
    VQ_CARD_PIN_CHANGE,   // a PIN change, unblock or the device proof before it
    VQ_CARD_OBJECT_LOAD,  // reading the token's objects
};

// success and 9000: CKR_OK. Everywhere: the card or reader gone (PC/SC)
// CKR_DEVICE_REMOVED; a library code or another PC/SC code CKR_DEVICE_ERROR.
// Status words by context:
//   generic      6982 CKR_USER_NOT_LOGGED_IN, 6A84 CKR_DEVICE_MEMORY, else CKR_DEVICE_ERROR;
//   key use      as generic, and 6700 CKR_DATA_LEN_RANGE, 6A80 CKR_DATA_INVALID,
//                6A82/6A88 (the key's file is missing) CKR_KEY_HANDLE_INVALID;
//   decryption   6982 CKR_USER_NOT_LOGGED_IN, 6A82/6A88 CKR_KEY_HANDLE_INVALID,
//                every other status CKR_ENCRYPTED_DATA_INVALID, so that no caller
//                learns why a ciphertext was refused;
//   PIN verify   63Cx CKR_PIN_INCORRECT (x > 0) or CKR_PIN_LOCKED (x = 0),
//                6983 CKR_PIN_LOCKED, else CKR_DEVICE_ERROR;
//   PIN change   every status CKR_PIN_INCORRECT (a refused proof or change);
//   object load  6982 CKR_OK (nothing readable in this security state yet),
//                else CKR_DEVICE_ERROR.
CK_RV vq_card_rv(vq_card_result result, vq_card_context context = VQ_CARD_GENERIC);

// The tries left that a PIN proof's answer reports (63Cx), else 0.
int vq_card_tries_left(vq_card_result result);
