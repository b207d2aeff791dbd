// The PKCS#11 result of every kind of card result, for each way the module
// reads one: card-library codes, status words and PC/SC codes.
#include <gtest/gtest.h>

#include "base/vq_pkcs11.h"
#include "mechanism/card_result.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/vq_vendor.h"

namespace {

const int kLibraryShortReply = 0x8005;  // reply shorter than 2 bytes, failed SM check
const int kPcscRemoved = (int)0x80100069UL;   // SCARD_W_REMOVED_CARD
const int kPcscNoCard = (int)0x8010000CUL;    // SCARD_E_NO_SMARTCARD
const int kPcscNoReader = (int)0x80100017UL;  // SCARD_E_READER_UNAVAILABLE
const int kPcscReset = (int)0x80100068UL;     // SCARD_W_RESET_CARD
const int kPcscTimeout = (int)0x8010000AUL;   // SCARD_E_TIMEOUT

struct Row {
    const char* what;
    int code;
    CK_RV generic;     // vq_card_rv (token core)
    CK_RV mechanism;   // vq_card_result_rv (mechanisms)
    CK_RV decryption;  // vq_card_decrypt_rv
    CK_RV verify;      // vq_map_verify_result (login)
};

const Row kRows[] = {
    {"success", 0, CKR_OK, CKR_OK, CKR_OK, CKR_OK},
    {"9000", 0x9000, CKR_OK, CKR_OK, CKR_OK, CKR_DEVICE_ERROR},
    {"library: bad handle", 1, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    {"library: receive failed", 2, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    {"library: reply layout", 3, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    {"library: short reply", kLibraryShortReply, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR,
     CKR_DEVICE_ERROR},
    {"library: SM MAC", -1612, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    {"6982 security state", 0x6982, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN,
     CKR_DEVICE_ERROR},
    {"6983 blocked", 0x6983, CKR_DEVICE_ERROR, CKR_PIN_LOCKED, CKR_ENCRYPTED_DATA_INVALID, CKR_PIN_LOCKED},
    {"63C2 tries left", 0x63C2, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID,
     CKR_PIN_INCORRECT},
    {"63C0 no try left", 0x63C0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID, CKR_PIN_LOCKED},
    {"6A82 file not found", 0x6A82, CKR_DEVICE_ERROR, CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID,
     CKR_DEVICE_ERROR},
    {"6A88 data not found", 0x6A88, CKR_DEVICE_ERROR, CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID,
     CKR_DEVICE_ERROR},
    {"6581 memory failure", 0x6581, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID,
     CKR_DEVICE_ERROR},
    {"6700 wrong length", 0x6700, CKR_DEVICE_ERROR, CKR_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_INVALID,
     CKR_DEVICE_ERROR},
    {"6A80 wrong data", 0x6A80, CKR_DEVICE_ERROR, CKR_DATA_INVALID, CKR_ENCRYPTED_DATA_INVALID, CKR_DEVICE_ERROR},
    {"6A84 card full", 0x6A84, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY, CKR_ENCRYPTED_DATA_INVALID,
     CKR_DEVICE_ERROR},
    {"6F00 no diagnosis", 0x6F00, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID,
     CKR_DEVICE_ERROR},
    {"PC/SC card removed", kPcscRemoved, CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED,
     CKR_DEVICE_ERROR},
    {"PC/SC no card", kPcscNoCard, CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_ERROR},
    {"PC/SC reader gone", kPcscNoReader, CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED,
     CKR_DEVICE_ERROR},
    {"PC/SC card reset", kPcscReset, CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_ERROR},
    {"PC/SC timeout", kPcscTimeout, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
};

TEST(CardResultMap, EveryKindOfCardResultInEveryContext) {
    for (const Row& r : kRows) {
        EXPECT_EQ(r.generic, vq_card_rv(r.code)) << r.what << ", generic";
        EXPECT_EQ(r.mechanism, vq_card_result_rv(r.code)) << r.what << ", mechanism";
        EXPECT_EQ(r.decryption, vq_card_decrypt_rv(r.code)) << r.what << ", decryption";
        EXPECT_EQ(r.verify, vq_map_verify_result(r.code, nullptr)) << r.what << ", PIN verification";
    }
}

// A result of the token core passed through by the mechanisms: PKCS#11
// codes stay, status words are read as card results.
TEST(CardResultMap, CoreResultsThatCarryAStatusWord) {
    EXPECT_EQ(CKR_OK, vq_core_result_rv(0x9000));
    EXPECT_EQ(CKR_PIN_LOCKED, vq_core_result_rv(0x6983));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, vq_core_result_rv(0x6A82));
    EXPECT_EQ(CKR_DEVICE_ERROR, vq_core_result_rv(0x6F00));
    EXPECT_EQ(CKR_DEVICE_REMOVED, vq_core_result_rv(CKR_DEVICE_REMOVED));
    EXPECT_EQ(CKR_CONTAINER_NOT_FOUND, vq_core_result_rv(CKR_CONTAINER_NOT_FOUND));
}

}  // namespace
