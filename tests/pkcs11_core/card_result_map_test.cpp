// The PKCS#11 result of every kind of card result in each context the
// module reads one in: card-library codes, status words and PC/SC codes.
#include <gtest/gtest.h>

#include "base/vq_pkcs11.h"
#include "cardapp/card_result.h"

namespace {

// Checks how a raw card result becomes a PKCS#11 return value. One table gives an input code and
// the CK_RV expected from vq_card_rv in each context, and the first test asks for each cell of it.
// The second test looks at how vq_card_result sorts codes into success, status, library and pcsc,
// and at the retry count that vq_card_tries_left takes from a status word. The tests share nothing
// but the constants below and open no session, so their order does not matter.
const int kLibraryShortReply = 0x8005;        // reply shorter than 2 bytes, failed SM check
// The PC/SC codes have the top bit set, so the cast to a 32-bit int makes them negative:
// 0x80100069 becomes -2146434967. A negative code is therefore not a sign of PC/SC by itself,
// since -1612 in the table is a library code.
const int kPcscRemoved = (int)0x80100069UL;   // SCARD_W_REMOVED_CARD
const int kPcscNoCard = (int)0x8010000CUL;    // SCARD_E_NO_SMARTCARD
const int kPcscNoReader = (int)0x80100017UL;  // SCARD_E_READER_UNAVAILABLE
const int kPcscReset = (int)0x80100068UL;     // SCARD_W_RESET_CARD
const int kPcscTimeout = (int)0x8010000AUL;   // SCARD_E_TIMEOUT

// The rows below fill these fields by position and the last six have the same type, so swapping
// two columns here would still compile and would compare results with the wrong context.
struct Row {
    const char* what;
    int code;
    CK_RV generic;
    CK_RV key_use;
    CK_RV decryption;
    CK_RV verify;
    CK_RV change;
    CK_RV load;
};

// Example of reading a row: 6982 means not logged in for generic use, key use and decryption, a
// device error at PIN verification, a wrong PIN at PIN change, and CKR_OK at object load. In the
// change column each status word listed other than 9000 gives CKR_PIN_INCORRECT, while library
// codes give CKR_DEVICE_ERROR in every column.
const Row kRows[] = {
    {"success", 0, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK},
    // 9000 at a PIN proof is success (was CKR_DEVICE_ERROR; the library never returns it).
    {"9000", 0x9000, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK},
    {"library: bad handle", 1, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR,
     CKR_DEVICE_ERROR},
    {"library: receive failed", 2, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR,
     CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    {"library: reply layout", 3, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR,
     CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    {"library: short reply", kLibraryShortReply, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR,
     CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    {"library: SM MAC", -1612, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR,
     CKR_DEVICE_ERROR},
    {"6982 security state", 0x6982, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN,
     CKR_DEVICE_ERROR, CKR_PIN_INCORRECT, CKR_OK},
    // 6983 outside a PIN proof: a device error, never a locked PIN (key use was CKR_PIN_LOCKED).
    {"6983 blocked", 0x6983, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID, CKR_PIN_LOCKED,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"63C2 tries left", 0x63C2, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID, CKR_PIN_INCORRECT,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"63C0 no try left", 0x63C0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID, CKR_PIN_LOCKED,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"6A82 file not found", 0x6A82, CKR_DEVICE_ERROR, CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, CKR_DEVICE_ERROR,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"6A88 data not found", 0x6A88, CKR_DEVICE_ERROR, CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, CKR_DEVICE_ERROR,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"6581 memory failure", 0x6581, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID, CKR_DEVICE_ERROR,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"6700 wrong length", 0x6700, CKR_DEVICE_ERROR, CKR_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_INVALID, CKR_DEVICE_ERROR,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"6A80 wrong data", 0x6A80, CKR_DEVICE_ERROR, CKR_DATA_INVALID, CKR_ENCRYPTED_DATA_INVALID, CKR_DEVICE_ERROR,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"6A84 card full", 0x6A84, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY, CKR_ENCRYPTED_DATA_INVALID, CKR_DEVICE_ERROR,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    {"6F00 no diagnosis", 0x6F00, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_ENCRYPTED_DATA_INVALID, CKR_DEVICE_ERROR,
     CKR_PIN_INCORRECT, CKR_DEVICE_ERROR},
    // The card or reader gone: CKR_DEVICE_REMOVED in every context (the core, PIN proof, PIN
    // change and object load gave CKR_DEVICE_ERROR).
    {"PC/SC card removed", kPcscRemoved, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED,
     CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    {"PC/SC no card", kPcscNoCard, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED,
     CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    {"PC/SC reader gone", kPcscNoReader, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED,
     CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    {"PC/SC card reset", kPcscReset, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED,
     CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    {"PC/SC timeout", kPcscTimeout, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR,
     CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
};

// EXPECT is used rather than ASSERT, so one wrong cell does not hide the others, and the message
// names both the row and the context.
TEST(CardResultMap, EveryKindOfCardResultInEveryContext)
{
    for (const Row& r : kRows) {
        // Called without a context, so this column also pins down the default argument of
        // vq_card_rv.
        EXPECT_EQ(r.generic, vq_card_rv(r.code)) << r.what << ", generic";
        EXPECT_EQ(r.key_use, vq_card_rv(r.code, VQ_CARD_KEY_USE)) << r.what << ", key use";
        EXPECT_EQ(r.decryption, vq_card_rv(r.code, VQ_CARD_DECRYPTION)) << r.what << ", decryption";
        EXPECT_EQ(r.verify, vq_card_rv(r.code, VQ_CARD_PIN_VERIFY)) << r.what << ", PIN verification";
        EXPECT_EQ(r.change, vq_card_rv(r.code, VQ_CARD_PIN_CHANGE)) << r.what << ", PIN change";
        EXPECT_EQ(r.load, vq_card_rv(r.code, VQ_CARD_OBJECT_LOAD)) << r.what << ", object load";
    }
}

// The kind of a card-library return value.
TEST(CardResultMap, KindOfEachReturnValue)
{
    // rc is a long so that a PC/SC code can arrive in two forms: kPcscRemoved is sign-extended
    // from a negative int, while (long)0x80100017UL stays positive where long has 64 bits. Both
    // must be pcsc. The other values probe the edges: 0x6100 and 0x9FFF are status words, 0x60FF
    // and 0x7000 are not.
    struct K {
        long rc;
        vq_card_result::kind_t kind;
    } rows[] = {{0, vq_card_result::success},
                {0x9000, vq_card_result::success},
                {0x6982, vq_card_result::status},
                {0x6100, vq_card_result::status},
                {0x9001, vq_card_result::status},
                {0x9FFF, vq_card_result::status},
                {0x60FF, vq_card_result::library},
                {0x7000, vq_card_result::library},
                {1, vq_card_result::library},
                {0x8005, vq_card_result::library},
                {-1612, vq_card_result::library},
                {-7, vq_card_result::library},
                {kPcscRemoved, vq_card_result::pcsc},
                {(long)0x80100017UL, vq_card_result::pcsc},
                {(long)0x80200001UL, vq_card_result::library}};
    for (const K& k : rows)
        EXPECT_EQ(k.kind, vq_card_result(k.rc).kind) << std::hex << k.rc;
    // The count is the last hex digit of a 63Cx word, so 63C2 leaves 2 tries.
    EXPECT_EQ(2, vq_card_tries_left(0x63C2));
    EXPECT_EQ(0, vq_card_tries_left(0x63C0));
    // Ends in C2 as well, but the word does not start with 63C, so its last digit is not a count.
    EXPECT_EQ(0, vq_card_tries_left(0x64C2));
    // A code without a counter gives 0, the same as 63C0, so a caller cannot tell a blocked PIN
    // from an unrelated code by this value alone.
    EXPECT_EQ(0, vq_card_tries_left(2));
}

}  // namespace
