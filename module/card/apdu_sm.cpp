// Secure messaging on one APDU: AES-256-CBC (zero IV, PKCS#7) and AES-CMAC.
#include "base/zq_wipe.h"
#include "card/apdu.h"
#include "card/sm_crypto.h"

#include <cstdlib>
#include <cstring>

namespace {

// Constant-time comparison of two MACs.
bool same_mac(const unsigned char* a, const unsigned char* b, int n)
{
    // Collects the differences of all bytes without an early exit, so the run time does not show
    // where the first mismatch is.
    unsigned char d = 0;
    for (int i = 0; i < n; ++i)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

// Bounds the protected body and is also the size of the buffer in which the whole command is
// serialised for its MAC.
const int SM_WORK_AREA = 8192;

}  // namespace

int apdu::sm_mac_gen(const unsigned char* key, int key_length, const unsigned char* data, int length,
                     unsigned char* out)
{
    CMAC_AES((const char*)key, key_length, (const char*)data, length, out);
    return 0;
}

// Replaces the data with the cipher followed by a 16-byte MAC, which also covers the header and
// the Lc field. Those must already have their final values, so the MAC space is reserved as zeros
// and filled in last.
int apdu::gen_sm_apdu(const unsigned char* enc_key, const unsigned char* mac_key)
{
    if (!enc_key || !mac_key)
        return 1;
    switch (m_case) {
    case 1:
    case 3:
    case 0x13:
    // Protected commands carry at least the MAC as data, so case 1 becomes 3 and case 2 becomes 4.
    // The automatic form lets serialize choose again, because the data has grown.
    case 0x23: m_case = APDU_CASE_3_AUTO; break;
    case 2:
    case 4:
    case 0x12:
    case 0x14:
    case 0x22:
    case 0x24: m_case = APDU_CASE_4_AUTO; break;
    default: return 1;
    }
    if (m_lc < 0 || m_lc >= 65536 || (m_lc > 0 && (!m_data || m_data_length != m_lc)))
        return 1;

    int plain = m_lc;
    // Padding is added even to whole blocks: 20 bytes become 32 with 12 bytes of value 12, and 16
    // become 32 with 16 bytes of value 16. Empty data stays empty and gets only the MAC.
    int cipher = plain > 0 ? (plain / 16 + 1) * 16 : 0;
    int total = cipher + APDU_SM_MAC_LEN;
    if (total > SM_WORK_AREA)
        return 1;
    unsigned char* body = (unsigned char*)calloc(1, (size_t)total);
    if (!body)
        return 1;
    if (plain > 0) {
        memcpy(body, m_data, (size_t)plain);
        unsigned char pad = (unsigned char)(cipher - plain);
        memset(body + plain, pad, (size_t)pad);
        // A fresh zero IV is needed for each run because Aes_Run overwrites it with the last
        // cipher block.
        unsigned char iv[16] = {0};
        Aes_Init((const char*)enc_key, APDU_SM_KEY_LEN);
        Aes_Run(1, 5, body, body, (unsigned)cipher, iv);
    }
    // The plain data is released here, so after a failure further down the caller must rebuild the
    // command.
    release_data();
    m_data = body;
    m_own_data = 1;
    m_lc = m_data_length = total;

    unsigned char* work = (unsigned char*)malloc(SM_WORK_AREA);
    if (!work)
        return 1;
    int len = SM_WORK_AREA;
    if (serialize(work, &len) != 0) {
        free(work);
        return 1;
    }
    // Header, Lc field and cipher: everything before the placeholder.
    int header = (m_case & 0x10) ? 7 : 5;
    unsigned char mac[16];
    // With 20 plain bytes in short form Lc is 48, and the MAC covers 5 + 32 = 37 bytes.
    sm_mac_gen(mac_key, APDU_SM_KEY_LEN, work, header + cipher, mac);
    memcpy(m_data + cipher, mac, sizeof mac);
    zq_wipe(work, (size_t)len);
    free(work);
    return 0;
}

// Leaves *plain_length untouched on error. On success the plain data starts at data, and the
// padding bytes remain behind it.
int apdu::decrypt_sm_apdu(unsigned char* data, int length, int* plain_length, const unsigned char* enc_key,
                          const unsigned char* mac_key)
{
    if (!plain_length || !enc_key || !mac_key || length < 0 || (length > 0 && !data))
        return APDU_ERR_PARSE;
    if (length == 0) {
        *plain_length = 0;
        return 0;
    }
    if (length < APDU_SM_MAC_LEN)
        return APDU_ERR_PARSE;
    int cipher = length - APDU_SM_MAC_LEN;
    unsigned char mac[16];
    sm_mac_gen(mac_key, APDU_SM_KEY_LEN, data, cipher, mac);
    // The MAC is checked over the cipher before anything is decrypted, so altered data does not
    // reach the padding test.
    if (!same_mac(mac, data + cipher, APDU_SM_MAC_LEN))
        return APDU_ERR_SM_MAC;
    // A reply of just a valid MAC carries no data.
    if (cipher == 0) {
        *plain_length = 0;
        return 0;
    }
    if (cipher % 16 || cipher > 0xFFF0)
        return APDU_ERR_SM_PADDING;
    unsigned char iv[16] = {0};
    Aes_Init((const char*)enc_key, APDU_SM_KEY_LEN);
    Aes_Run(0, 5, data, data, (unsigned)cipher, iv);
    unsigned char k = data[cipher - 1];
    // The pad value must be 1 to 16; this also keeps the loop's start index from going negative.
    // With 32 cipher bytes and k = 12 the loop checks bytes 20 to 31 and the plain length is 20.
    unsigned char bad = (unsigned char)(k == 0 || k > 16);
    if (!bad)
        for (int i = cipher - k; i < cipher; ++i)
            bad |= (unsigned char)(data[i] != k);
    if (bad) {
        zq_wipe(data, (size_t)cipher);
        return APDU_ERR_SM_PADDING;
    }
    *plain_length = cipher - k;
    return 0;
}
