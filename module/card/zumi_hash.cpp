/*
 * Runs digest and MAC computations on the card in three steps: init picks the algorithm, update
 * feeds data, and final may feed a last piece and fetches the result. Each public call makes its
 * own protocol object, has it build and serialize the command, and passes that result to run with
 * a callback that reads the reply. No running value stays on the host, so the calls of one
 * computation must reach the card in that order.
 */
#include "card/zumi_hash.h"

namespace {

const int HASH_CLA = 0x80;

apdu* data_command(int ins, const unsigned char* data, unsigned length, const char* label)
{
    apdu* a = new_apdu(APDU_CASE_3_AUTO, HASH_CLA, ins, 0x00, 0x00, label);
    // Length 0 (or more than a command carries) leaves a case 3 without data: 2, nothing sent.
    if (a && length <= 65535u)
        a->set_lc_data(data, (int)length);
    return a;
}

apdu* final_command(int ins, const unsigned char* data, unsigned length, const char* label)
{
    // Without a last piece there is nothing for an Lc field to count, so the command becomes case
    // 2 (answer only) instead of case 4.
    apdu* a = new_apdu(length > 0 ? APDU_CASE_4_AUTO : APDU_CASE_2_AUTO, HASH_CLA, ins, 0x00, 0x00, label);
    if (!a)
        return a;
    if (length > 0 && length <= 65535u)
        a->set_lc_data(data, (int)length);
    // In ISO 7816 an Le of 0 asks for as much as the card has, up to the maximum, so the result
    // size need not be known here.
    a->set_le(0);
    return a;
}

}  // namespace

apdu* apdu_digest_manager::create_apdu_digest_init(unsigned long algorithm)
{
    // Big-endian whatever the host's byte order: 0x00010203 goes out as 00 01 02 03. Bits above
    // the low 32 are dropped where unsigned long is wider.
    const unsigned char id[4] = {(unsigned char)(algorithm >> 24), (unsigned char)(algorithm >> 16),
                                 (unsigned char)(algorithm >> 8), (unsigned char)algorithm};
    return data_command(0x51, id, 4, "DigestInit");
}

apdu* apdu_digest_manager::create_apdu_digest_update(const unsigned char* data, unsigned length)
{
    return data_command(0x52, data, length, "DigestUpdate");
}

apdu* apdu_digest_manager::create_apdu_digest_final(const unsigned char* data, unsigned length)
{
    return final_command(0x53, data, length, "DigestFinal");
}

apdu* apdu_mac_manager::create_apdu_mac_init(unsigned long algorithm)
{
    // Unlike the digest init, the algorithm travels in P2 of a command without data, so its low
    // byte alone is sent: 0x0102 gives 0x02.
    return new_apdu(APDU_CASE_1, HASH_CLA, 0x71, 0x00, (int)(algorithm & 0xFF), "MacInit");
}

apdu* apdu_mac_manager::create_apdu_mac_update(const unsigned char* data, unsigned length)
{
    return data_command(0x72, data, length, "MacUpdate");
}

apdu* apdu_mac_manager::create_apdu_mac_final(const unsigned char* data, unsigned length)
{
    return final_command(0x73, data, length, "MacFinal");
}

int ZumiPrototcol_HashManager::Zumi_HashInit_Request(unsigned long algorithm)
{
    // request takes ownership of the built command and turns a null one into ZUMI_ERR_ENCODE.
    return request(apdu_digest_manager(m_sm).create_apdu_digest_init(algorithm));
}
int ZumiPrototcol_HashManager::Zumi_HashUpdate_Request(const unsigned char* data, unsigned length)
{
    return request(apdu_digest_manager(m_sm).create_apdu_digest_update(data, length));
}
int ZumiPrototcol_HashManager::Zumi_HashFinal_Request(const unsigned char* data, unsigned length)
{
    return request(apdu_digest_manager(m_sm).create_apdu_digest_final(data, length));
}
int ZumiPrototcol_HashManager::Zumi_HashFinal_Response(unsigned char* digest, int* length)
{
    // *length is the capacity of digest on entry and the byte count on success.
    return Zumi_Response_WithData(digest, length);
}

int ZumiPrototcol_MacManager::Zumi_MACInit_Request(unsigned long algorithm)
{
    return request(apdu_mac_manager(m_sm).create_apdu_mac_init(algorithm));
}
int ZumiPrototcol_MacManager::Zumi_MACUpdate_Request(const unsigned char* data, unsigned length)
{
    return request(apdu_mac_manager(m_sm).create_apdu_mac_update(data, length));
}
int ZumiPrototcol_MacManager::Zumi_MACFinal_Request(const unsigned char* data, unsigned length)
{
    return request(apdu_mac_manager(m_sm).create_apdu_mac_final(data, length));
}
int ZumiPrototcol_MacManager::Zumi_MACFinal_Response(unsigned char* mac, int* length)
{
    return Zumi_Response_WithData(mac, length);
}

int zumiapi_hashmgr::HashInit(unsigned long algorithm)
{
    auto p = keyed<ZumiPrototcol_HashManager>();
    // The request is an argument, so it is already serialized inside p when run starts. The
    // callback holds p by reference and must not outlive this call.
    return run(p, p.Zumi_HashInit_Request(algorithm), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_hashmgr::HashUpdate(const unsigned char* data, unsigned length)
{
    auto p = keyed<ZumiPrototcol_HashManager>();
    return run(p, p.Zumi_HashUpdate_Request(data, length), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_hashmgr::HashFinal(const unsigned char* data, unsigned length, unsigned char* digest, int* digest_length)
{
    auto p = keyed<ZumiPrototcol_HashManager>();
    // A caller that has sent all its data through HashUpdate passes length 0 here.
    return run(p, p.Zumi_HashFinal_Request(data, length),
               [&] { return p.Zumi_HashFinal_Response(digest, digest_length); });
}

int zumiapi_macmgr::MacInit(unsigned long algorithm)
{
    auto p = keyed<ZumiPrototcol_MacManager>();
    return run(p, p.Zumi_MACInit_Request(algorithm), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_macmgr::MacUpdate(const unsigned char* data, unsigned length)
{
    auto p = keyed<ZumiPrototcol_MacManager>();
    return run(p, p.Zumi_MACUpdate_Request(data, length), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_macmgr::MacFinal(const unsigned char* data, unsigned length, unsigned char* mac, int* mac_length)
{
    auto p = keyed<ZumiPrototcol_MacManager>();
    return run(p, p.Zumi_MACFinal_Request(data, length), [&] { return p.Zumi_MACFinal_Response(mac, mac_length); });
}
