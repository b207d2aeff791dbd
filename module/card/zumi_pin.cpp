/*
 * Turns PIN, key installation and authentication operations into card commands and unpacks the
 * replies. A public call creates a protocol object, whose request method has a builder make the
 * command and serializes it; run then gets that result and a callback for the matching response
 * method. Builders return null for input they refuse, which the request reports as
 * ZUMI_ERR_ENCODE. Request and response must use the same object, since it holds the buffers and
 * remembers whether the command was wrapped.
 */
#include "card/zumi_pin.h"

#include <cstring>

#include "base/zq_wipe.h"

namespace {

// The structure is only declared here, so its single byte is read through its address. A null
// pointer means an access byte of 0.
unsigned char ac_byte(const struAccessControl* ac) { return ac ? *reinterpret_cast<const unsigned char*>(ac) : 0; }

// Common path for commands with data. It refuses a negative length, and a null pointer with a
// positive length, so builders that add no checks of their own rely on it.
apdu* data_command(int cse, int cla, int ins, int p1, int p2, const char* name, const unsigned char* data, int length)
{
    if (length < 0 || (length > 0 && !data))
        return nullptr;
    // P1 and P2 are one byte each on the wire, so wider ids are cut to their low byte: 0x182 is
    // sent as 0x82.
    return new_apdu_data(cse, cla, ins, p1 & 0xFF, p2 & 0xFF, name, data, length, false);
}

// Proof followed by the new value, in a bounded field.
apdu* proof_command(int cla, int ins, int p1, int p2, const char* name, const unsigned char* proof, int proof_length,
                    const unsigned char* value, int length)
{
    if (proof_length < 0 || length < 0 || (proof_length > 0 && !proof) || (length > 0 && !value))
        return nullptr;
    // Comparing with the room left, rather than adding the lengths, cannot overflow. A proof of
    // 1000 bytes leaves 24, so a value of 25 is refused.
    if (proof_length > ZUMI_PIN_DATA_MAX || length > ZUMI_PIN_DATA_MAX - proof_length)
        return nullptr;
    unsigned char field[ZUMI_PIN_DATA_MAX];
    // An empty part may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (proof_length)
        memcpy(field, proof, (size_t)proof_length);
    // The value follows the proof directly, with no separator or length between them: a proof of 8
    // and a value of 6 fill bytes 0..7 and 8..13 and are sent as 14 bytes.
    if (length)
        memcpy(field + proof_length, value, (size_t)length);
    apdu* a = data_command(APDU_CASE_3_AUTO, cla, ins, p1, p2, name, field, proof_length + length);
    // Reached whether or not the command could be built, so the proof and the new value do not
    // stay on the stack.
    zq_wipe(field, sizeof field);
    return a;
}

}  // namespace

// ---- builders

apdu* apdu_pin_manager::create_apdu_install_key(int id, unsigned long algorithm, int tries, int key_type,
                                                const unsigned char* value, int length, const struAccessControl* first,
                                                const struAccessControl* second, int option1, int option2, int p1)
{
    // A value that does not fit its field is refused rather than cut.
    if (length < 0 || length > ZUMI_KEY_VALUE_MAX || (length > 0 && !value))
        return nullptr;
    // Fixed layout: id at 0, algorithm at 1..4, tries at 5, key type at 6 and again at 7, value at
    // 8..39, access bytes at 40 and 41, options at 42 and 43.
    unsigned char data[44];
    // Zeroing first pads a short value: 6 bytes fill 8..13 and leave 14..39 at zero. The value's
    // own length is not part of the record.
    memset(data, 0, sizeof data);
    data[0] = (unsigned char)id;
    zumi_put_be32(data + 1, algorithm);
    data[5] = (unsigned char)tries;
    data[6] = (unsigned char)key_type;
    data[7] = (unsigned char)key_type;
    if (length)
        memcpy(data + 8, value, (size_t)length);
    data[40] = ac_byte(first);
    data[41] = ac_byte(second);
    data[42] = (unsigned char)option1;
    data[43] = (unsigned char)option2;
    // The class byte is the literal 0x84, so the mode this manager was built with does not alter
    // it.
    apdu* a = data_command(APDU_CASE_3_AUTO, 0x84, 0x31, p1, 0x00, "InstalPin", data, sizeof data);
    // data held the key or PIN value in the clear. The wipe must stay ahead of the return and
    // cover the null result as well.
    zq_wipe(data, sizeof data);
    return a;
}

apdu* apdu_pin_manager::create_apdu_get_challenge(int length)
{
    if (length < 0)
        return nullptr;
    apdu* a = new_apdu(APDU_CASE_2_AUTO, 0x00, 0x84, 0x00, 0x00, "GetChallenge");
    // Le is the number of bytes wanted; Zumi_Random_Response later insists on exactly that many.
    if (a)
        a->set_le(length);
    return a;
}

apdu* apdu_pin_manager::create_apdu_gen_random(int length)
{
    if (length < 0)
        return nullptr;
    // P1 0x01 is the sole difference from create_apdu_get_challenge. The label is the same too, so
    // it cannot tell the two apart.
    apdu* a = new_apdu(APDU_CASE_2_AUTO, 0x00, 0x84, 0x01, 0x00, "GetChallenge");
    if (a)
        a->set_le(length);
    return a;
}

// The key is chosen by P2. The class byte is fixed at 0x00, whereas the internal authentication
// below takes its class from GetCLA.
apdu* apdu_pin_manager::create_apdu_external_auth(int key_id, const unsigned char* data, int length)
{
    return data_command(APDU_CASE_3_AUTO, 0x00, 0x82, 0x00, key_id, "ExternalAuth", data, length);
}

apdu* apdu_pin_manager::create_apdu_internal_auth(const unsigned char* data, int length)
{
    // P2 is fixed at 0x02, so the caller has no say in which key answers. Case 4 because data goes
    // out and an answer comes back.
    apdu* a = data_command(APDU_CASE_4_AUTO, GetCLA(0x00), 0x88, 0x00, 0x02, "InternalAuth", data, length);
    if (a)
        a->set_le(0);
    return a;
}

// p1 is passed through for the caller to choose, while the PIN is named by P2. Data is checked in
// data_command alone, with no upper limit set here.
apdu* apdu_pin_manager::create_apdu_verify_pin(int pin_id, int p1, const unsigned char* data, int length)
{
    return data_command(APDU_CASE_3_AUTO, GetCLA(0x00), 0x20, p1, pin_id, "VerifyPIN", data, length);
}

apdu* apdu_pin_manager::create_apdu_get_pin_info(int pin_id)
{
    // P1 0x00 separates this query from create_apdu_get_keys_info, which shares instruction 0x32.
    apdu* a = new_apdu(APDU_CASE_2_AUTO, GetCLA(0x80), 0x32, 0x00, pin_id & 0xFF, "GetPINInfo");
    if (a)
        a->set_le(0);
    return a;
}

apdu* apdu_pin_manager::create_apdu_get_keys_info(int key_id, int count)
{
    // P1 carries the number of entries wanted as one byte, and P2 the first argument's low byte. A
    // count of 0 therefore gives the same header as create_apdu_get_pin_info.
    apdu* a = new_apdu(APDU_CASE_2_AUTO, GetCLA(0x80), 0x32, count & 0xFF, key_id & 0xFF, "GetPINInfo");
    if (a)
        a->set_le(0);
    return a;
}

apdu* apdu_pin_manager::create_apdu_change_pin(int pin_id, int p1, const unsigned char* proof, int proof_length,
                                               const unsigned char* value, int length)
{
    // Neither part's length is sent separately, so the card has to know where the proof ends.
    return proof_command(0x84, 0x33, p1, pin_id, "ChangePIN", proof, proof_length, value, length);
}

apdu* apdu_pin_manager::create_apdu_unblock_pin(int pin_id, int p1, const unsigned char* proof, int proof_length,
                                                const unsigned char* value, int length)
{
    // Instruction 0x34 is shared with create_apdu_unload_pin, which sets P1 to 0x02. With that p1
    // this call would produce the same header as an unload.
    return proof_command(0x84, 0x34, p1, pin_id, "UnblockPIN", proof, proof_length, value, length);
}

apdu* apdu_pin_manager::create_apdu_unload_pin(int pin_id, const unsigned char* data, int length)
{
    // Only the upper limit is tested here; a negative length or missing data is caught by
    // data_command.
    if (length > ZUMI_PIN_DATA_MAX)
        return nullptr;
    return data_command(APDU_CASE_3_AUTO, 0x84, 0x34, 0x02, pin_id, "UnLoadPIN", data, length);
}

apdu* apdu_pin_manager::create_apdu_clear_secure_state(int p1, int p2)
{
    // Case 1 has neither data nor Le, so the card's whole answer is its status word.
    return new_apdu(APDU_CASE_1, GetCLA(0x80), 0x35, p1 & 0xFF, p2 & 0xFF, "ClearSecureState");
}

// ---- requests

int ZumiPrototcol_PinManager::Zumi_Installkey_Request(int id, unsigned long algorithm, int tries, int key_type,
                                                      const unsigned char* value, int length,
                                                      const struAccessControl* first, const struAccessControl* second,
                                                      int option1, int option2, int p1)
{
    // A value over 32 bytes makes the builder return null, so this gives ZUMI_ERR_ENCODE and
    // leaves no new command in the buffer.
    return request(apdu_pin_manager(m_sm).create_apdu_install_key(id, algorithm, tries, key_type, value, length, first,
                                                                  second, option1, option2, p1));
}

int ZumiPrototcol_PinManager::Zumi_GetChallenge_Request(int length)
{
    return request(apdu_pin_manager(m_sm).create_apdu_get_challenge(length));
}

int ZumiPrototcol_PinManager::Zumi_GenRandom_Request(int length)
{
    return request(apdu_pin_manager(m_sm).create_apdu_gen_random(length));
}

int ZumiPrototcol_PinManager::Zumi_DeviceAuth_Request(int key_id, const unsigned char* data, int length)
{
    // The device proves itself to the card here, so this uses the external authentication command.
    return request(apdu_pin_manager(m_sm).create_apdu_external_auth(key_id, data, length));
}

int ZumiPrototcol_PinManager::Zumi_InternalAuth_Request(const unsigned char* data, int length)
{
    return request(apdu_pin_manager(m_sm).create_apdu_internal_auth(data, length));
}

int ZumiPrototcol_PinManager::Zumi_VerifyPin_Request(int pin_id, int p1, const unsigned char* data, int length)
{
    return request(apdu_pin_manager(m_sm).create_apdu_verify_pin(pin_id, p1, data, length));
}

int ZumiPrototcol_PinManager::Zumi_GetPinInfo_Request(int pin_id)
{
    return request(apdu_pin_manager(m_sm).create_apdu_get_pin_info(pin_id));
}

int ZumiPrototcol_PinManager::Zumi_GetKeysInfo_Request(int key_id, int count)
{
    return request(apdu_pin_manager(m_sm).create_apdu_get_keys_info(key_id, count));
}

int ZumiPrototcol_PinManager::Zumi_ChangePin_Request(int pin_id, int p1, const unsigned char* proof, int proof_length,
                                                     const unsigned char* value, int length)
{
    return request(apdu_pin_manager(m_sm).create_apdu_change_pin(pin_id, p1, proof, proof_length, value, length));
}

int ZumiPrototcol_PinManager::Zumi_UnblockPin_Request(int pin_id, int p1, const unsigned char* proof, int proof_length,
                                                      const unsigned char* value, int length)
{
    return request(apdu_pin_manager(m_sm).create_apdu_unblock_pin(pin_id, p1, proof, proof_length, value, length));
}

int ZumiPrototcol_PinManager::Zumi_UnloadPin_Request(int pin_id, const unsigned char* data, int length)
{
    return request(apdu_pin_manager(m_sm).create_apdu_unload_pin(pin_id, data, length));
}

int ZumiPrototcol_PinManager::Zumi_ClearSecureState_Request(int p1, int p2)
{
    return request(apdu_pin_manager(m_sm).create_apdu_clear_secure_state(p1, p2));
}

// ---- replies

int ZumiPrototcol_PinManager::Zumi_Random_Response(unsigned char* out, int length)
{
    apdu resp;
    // The status comes first: an error reply usually has no data, and checking the length before
    // it would hide the card's reason.
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    unsigned char* data = resp.get_response_data(&n);
    // Fewer bytes than asked would leave part of a challenge or key unfilled.
    if (n != length || (n > 0 && !out))
        return ZUMI_ERR_BUFFER;
    if (n > 0)
        memcpy(out, data, (size_t)n);
    return 0;
}

// Reads a fixed record: algorithm in bytes 0..3, then one byte each for count, tries, two access
// bytes, byte8, byte9 and state. Callers may pass null for what they do not need. Nothing is
// written unless the whole record is present.
int ZumiPrototcol_PinManager::Zumi_GetPinInfo_Response(unsigned long* algorithm, int* count, int* tries,
                                                       struAccessControl* first, struAccessControl* second, int* byte8,
                                                       int* byte9, int* state)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // The last field read is d[10], hence 11 bytes. A longer reply is accepted and its tail
    // ignored.
    if (n < 11 || !d)
        return ZUMI_ERR_BUFFER;
    if (algorithm)
        *algorithm = zumi_get_be32(d);
    if (count)
        *count = d[4];
    if (tries)
        *tries = d[5];
    // Written as a raw byte because the structure's members are not known here.
    if (first)
        *reinterpret_cast<unsigned char*>(first) = d[6];
    if (second)
        *reinterpret_cast<unsigned char*>(second) = d[7];
    if (byte8)
        *byte8 = d[8];
    if (byte9)
        *byte9 = d[9];
    if (state)
        *state = d[10];
    return 0;
}

// *count is the number of entries both arrays can hold on entry, and the number filled in on
// success. On failure it keeps its old value.
int ZumiPrototcol_PinManager::Zumi_GetKeysInfo_Response(int* count, unsigned long* algorithms, int* bytes)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    if (!count || *count < 0)
        return ZUMI_ERR_BUFFER;
    // Rounds up so that a shortened last record counts: 27 bytes give 37 / 11 = 3, while 22 bytes
    // give 32 / 11 = 2.
    int records = (n + 10) / 11;
    // Each record is read up to its fifth byte. With 27 bytes the remainder is 5 and the last
    // record is usable; with 24 it is 2, and reading it would pass the end of the data.
    if (n > 0 && (n % 11) != 0 && (n % 11) < 5)
        return ZUMI_ERR_BUFFER;
    // Checked before the loop so that a reply with too many records leaves the arrays untouched.
    // An empty reply needs no arrays.
    if (records > *count || (records > 0 && (!algorithms || !bytes)))
        return ZUMI_ERR_BUFFER;
    for (int i = 0; i < records; ++i) {
        // For 27 bytes the third record starts at 22: its algorithm is in 22..25 and its byte at
        // 26, the last one received.
        algorithms[i] = zumi_get_be32(d + 11 * i);
        bytes[i] = d[11 * i + 4];
    }
    *count = records;
    return 0;
}

// ---- commands

int zumiapi_pinmgr::InstallKey(int id, unsigned long algorithm, int tries, int key_type, const unsigned char* value,
                               int length, const struAccessControl* first, const struAccessControl* second, int option1,
                               int option2, int p1)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    return run(p,
               p.Zumi_Installkey_Request(id, algorithm, tries, key_type, value, length, first, second, option1, option2,
                                         p1),
               [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_pinmgr::GetChallenge(int length, unsigned char* out)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    // The same length goes into the request and into the reply check, so out must have room for
    // exactly that many bytes.
    return run(p, p.Zumi_GetChallenge_Request(length), [&] { return p.Zumi_Random_Response(out, length); });
}

int zumiapi_pinmgr::GenRandom(int length, unsigned char* out)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    return run(p, p.Zumi_GenRandom_Request(length), [&] { return p.Zumi_Random_Response(out, length); });
}

int zumiapi_pinmgr::DeviceAuth(int key_id, const unsigned char* data, int length)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    return run(p, p.Zumi_DeviceAuth_Request(key_id, data, length), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_pinmgr::InternalAuth(const unsigned char* data, int length, unsigned char* out, int* out_length)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    // *out_length must hold the capacity of out beforehand, since the reply is refused when it
    // does not fit.
    return run(p, p.Zumi_InternalAuth_Request(data, length), [&] { return p.Zumi_Response_WithData(out, out_length); });
}

int zumiapi_pinmgr::VerifyPin(int pin_id, int p1, const unsigned char* data, int length)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    return run(p, p.Zumi_VerifyPin_Request(pin_id, p1, data, length), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_pinmgr::GetPinInfo(int pin_id, unsigned long* algorithm, int* count, int* tries, struAccessControl* first,
                               struAccessControl* second, int* byte8, int* byte9, int* state)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    return run(p, p.Zumi_GetPinInfo_Request(pin_id),
               [&] { return p.Zumi_GetPinInfo_Response(algorithm, count, tries, first, second, byte8, byte9, state); });
}

int zumiapi_pinmgr::GetKeysInfo(int key_id, int* count, unsigned long* algorithms, int* bytes)
{
    // Must come before the request, which already dereferences count.
    if (!count)
        return ZUMI_ERR_BUFFER;
    auto p = keyed<ZumiPrototcol_PinManager>();
    // *count serves twice: as the number of entries asked for, then as the limit the reply is
    // checked against.
    return run(p, p.Zumi_GetKeysInfo_Request(key_id, *count),
               [&] { return p.Zumi_GetKeysInfo_Response(count, algorithms, bytes); });
}

int zumiapi_pinmgr::ChangePin(int pin_id, int p1, const unsigned char* proof, int proof_length,
                              const unsigned char* value, int length)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    // The new value is not checked against any PIN rule here; the card's status decides, and a
    // refusal comes back through the callback.
    return run(p, p.Zumi_ChangePin_Request(pin_id, p1, proof, proof_length, value, length),
               [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_pinmgr::UnblockPin(int pin_id, int p1, const unsigned char* proof, int proof_length,
                               const unsigned char* value, int length)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    return run(p, p.Zumi_UnblockPin_Request(pin_id, p1, proof, proof_length, value, length),
               [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_pinmgr::UnloadPin(int pin_id, const unsigned char* data, int length)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    return run(p, p.Zumi_UnloadPin_Request(pin_id, data, length), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_pinmgr::ClearSecureState(int p1, int p2)
{
    auto p = keyed<ZumiPrototcol_PinManager>();
    // The host keeps no record of which PINs were verified, so there is no local state to reset
    // along with the card's.
    return run(p, p.Zumi_ClearSecureState_Request(p1, p2), [&] { return p.Zumi_Response_WithoutData(); });
}
