/*
 * Sends administrative commands to a card device and sets up its secure-message channel. A command
 * passes through three layers: a builder in apdu_device_manager lays out the bytes, a Zumi request
 * method hands the result to request(), and a zumiapi_devmgr method calls run() with that outcome
 * and a lambda that parses the reply. setup_channel() chains two of these commands around a local
 * P-521 key agreement. It stores the derived keys in the device only after the second command has
 * succeeded.
 */
#include "card/zumi_device.h"

#include "base/zq_wipe.h"
#include "card/card_algo_id.h"
#include "card/sm_crypto.h"
#include "device/device_base.h"

#include <cstring>

namespace {

// Copies at most width characters and stops at the terminator, writing neither a terminator nor
// padding. The caller must have zeroed the field: "abc" in a 32-byte field relies on 29 zero bytes
// already being there, and a text of 32 or more characters fills it with no zero at the end.
void put_text(unsigned char* field, const char* text, size_t width)
{
    // A null text writes nothing, so the record looks the same as for an empty one.
    if (text)
        for (size_t i = 0; i < width && text[i]; ++i)
            field[i] = (unsigned char)text[i];
}

// Common shape of the reading commands: no command data, only le as the expected reply length. A
// null from new_apdu() is passed on to the caller.
apdu* status_command(int cse, int cla, int ins, int p1, int p2, const char* name, int le)
{
    apdu* a = new_apdu(cse, cla, ins, p1, p2, name);
    if (a)
        a->set_le(le);
    return a;
}

// The array size includes the terminating zero: 17 characters plus one make 18 bytes.
// create_apdu_format() copies all of them, which is why its first text field starts at 18.
const unsigned char kFormatTag[18] = "DEV:FORMAT:ENABLE";
// Here too the terminator is part of what is sent: 15 characters plus the zero, 16 bytes of
// command data.
const unsigned char kBootTag[16] = "DEV:BOOT:ENABLE";

}  // namespace

// ---- builders

apdu* apdu_device_manager::create_apdu_get_fs_maxcap()
{
    // Asks for 4 bytes, the big-endian number that Zumi_GetFSMaxSpace_Response() decodes.
    return status_command(APDU_CASE_2_AUTO, GetCLA(0x80), 0x01, 0x00, 0x00, "GetFSMaxSpace", 4);
}

apdu* apdu_device_manager::create_apdu_get_chip_id()
{
    return status_command(APDU_CASE_2_AUTO, GetCLA(0x80), 0x03, 0x00, 0x00, "GetChipID", 0);
}

apdu* apdu_device_manager::create_apdu_get_health_status()
{
    // The 8 has to agree with Zumi_GetHealthStatus_Response(), which rejects a reply of another
    // size.
    return status_command(APDU_CASE_2_AUTO, GetCLA(0x80), 0x05, 0x00, 0x00, "GetHealthStatus", 8);
}

apdu* apdu_device_manager::create_apdu_get_error_log(int selector)
{
    // Only the low byte of selector is sent, in P2: 0x103 goes out as 0x03.
    return status_command(APDU_CASE_2_AUTO, GetCLA(0x80), 0x07, 0x00, selector & 0xFF, "GetErrorLog", 8);
}

apdu* apdu_device_manager::create_apdu_change_working_mode(int mode)
{
    // The mode travels in P1, cut to its low byte, as a case 1 command has no data field to hold
    // it.
    return new_apdu(APDU_CASE_1, GetCLA(0x80), 0x06, mode & 0xFF, 0x00, "ChangeWorkingMode");
}

apdu* apdu_device_manager::create_apdu_health_check()
{
    return new_apdu(APDU_CASE_1, GetCLA(0x80), 0x16, 0x00, 0x00, "HealthCheck");
}

apdu* apdu_device_manager::create_apdu_drgb_reseed()
{
    // The class byte is given directly as 0x80, without going through GetCLA() as the other
    // builders here do.
    return new_apdu(APDU_CASE_1, 0x80, 0x21, 0x00, 0x00, "DrbgReseed");
}

// Lays out one record: tag at 0, four 32-byte texts at 18, 50, 82 and 114, value at 150, mode at
// 160, name length at 161, the name from 162, then three 37-byte entries. The total is 162 + n + 3
// * 37 = 273 + n bytes, so a 5-byte name gives 278. Each key must point to 32 readable bytes.
apdu* apdu_device_manager::create_apdu_format(const char* text1, const char* text2, const char* text3,
                                              const char* text4, unsigned long value, int mode, const char* name,
                                              unsigned long alg1, const unsigned char* key1, int tries1,
                                              unsigned long alg2, const unsigned char* key2, int tries2,
                                              unsigned long alg3, const unsigned char* key3, int tries3)
{
    // A null name counts as empty: the length byte is 0 and the key entries start at 162.
    size_t n = name ? strlen(name) : 0;
    // Has to come before any copying. The length must fit in one byte, record has room for 255
    // name bytes at most, and the keys are read below without another check.
    if (n > 255 || !key1 || !key2 || !key3)
        return nullptr;
    unsigned char record[273 + 255];
    // Supplies the padding of short texts and the bytes not written below, 146 to 149 and 154 to
    // 159.
    memset(record, 0, sizeof record);
    memcpy(record, kFormatTag, sizeof kFormatTag);
    put_text(record + 18, text1, 32);
    put_text(record + 50, text2, 32);
    put_text(record + 82, text3, 32);
    put_text(record + 114, text4, 32);
    zumi_put_be32(record + 150, value);
    record[160] = (unsigned char)mode;
    record[161] = (unsigned char)n;
    if (n)
        memcpy(record + 162, name, n);
    const unsigned long algs[3] = {alg1, alg2, alg3};
    const unsigned char* keys[3] = {key1, key2, key3};
    const int tries[3] = {tries1, tries2, tries3};
    // The entries follow the name directly, so they move with n: for n = 5 they start at 167, 204
    // and 241.
    unsigned char* p = record + 162 + n;
    for (int i = 0; i < 3; ++i, p += 37) {
        zumi_put_be32(p, algs[i]);
        memcpy(p + 4, keys[i], 32);
        // Last byte of an entry, after 4 bytes of algorithm and 32 of key; tries keeps its low
        // byte only.
        p[36] = (unsigned char)tries[i];
    }
    apdu* a = new_apdu(APDU_CASE_3_AUTO, GetCLA(0x80), 0x02, 0x00, 0x00, "FormatDevice");
    if (a)
        a->set_lc_data(record, (int)(273 + n));
    // The three keys are still in this stack buffer, so it is wiped whether or not the command
    // could be created.
    zq_wipe(record, sizeof record);
    return a;
}

apdu* apdu_device_manager::create_apdu_clear_fw()
{
    apdu* a = new_apdu(APDU_CASE_3_AUTO, GetCLA(0x80), 0x04, 0x00, 0x00, "ClearFW");
    if (a)
        a->set_lc_data(kBootTag, sizeof kBootTag);
    return a;
}

// First of two steps that share instruction 0x11: P1 is 0x00 here and 0x01 for the key agreement.
// The data is the algorithm in big-endian order and the low byte of parameter, 5 bytes in all.
apdu* apdu_device_manager::create_apdu_secure_message_generate_ephemeral(unsigned long algorithm, int parameter)
{
    unsigned char data[5];
    zumi_put_be32(data, algorithm);
    data[4] = (unsigned char)parameter;
    return new_apdu_data(APDU_CASE_4_AUTO, GetCLA(0x80), 0x11, 0x00, 0x00, "SecureMessageKAS", data, sizeof data, true);
}

// Sends algorithm, kdf, the serialised info and host_key without gaps between them. The blob is
// copied as it lies in memory, so the layout of struECCPublicBlob is also the layout on the wire.
apdu* apdu_device_manager::create_apdu_secure_message_key_agreement(unsigned long algorithm, unsigned long kdf,
                                                                    const struOtherInfo* info,
                                                                    const struECCPublicBlob* host_key)
{
    if (!info || !host_key)
        return nullptr;
    unsigned char data[8 + OTHER_INFO_MAX + sizeof(struECCPublicBlob)];
    zumi_put_be32(data, algorithm);
    zumi_put_be32(data + 4, kdf);
    // Goes in as the room at data + 8 and comes back as the length written, which then places the
    // public key and sets the total length.
    int fixed = OTHER_INFO_MAX;
    if (OtherInfoSerialize(info, data + 8, &fixed) != 0)
        return nullptr;
    memcpy(data + 8 + fixed, host_key, sizeof(struECCPublicBlob));
    return new_apdu_data(APDU_CASE_4_AUTO, GetCLA(0x80), 0x11, 0x01, 0x00, "SecureMessageKAS", data,
                         8 + fixed + (int)sizeof(struECCPublicBlob), true);
}

// ---- requests

int ZumiPrototcol_DeviceManager::Zumi_GetFSMaxSpace_Request()
{
    // The builder is a temporary that receives m_sm, so the command is built for this object's
    // mode. The other requests follow the same pattern.
    return request(apdu_device_manager(m_sm).create_apdu_get_fs_maxcap());
}

int ZumiPrototcol_DeviceManager::Zumi_GetChipID_Request()
{
    return request(apdu_device_manager(m_sm).create_apdu_get_chip_id());
}

int ZumiPrototcol_DeviceManager::Zumi_GetHealthStatus_Request()
{
    return request(apdu_device_manager(m_sm).create_apdu_get_health_status());
}

int ZumiPrototcol_DeviceManager::Zumi_GetErrorLog_Request(int selector)
{
    return request(apdu_device_manager(m_sm).create_apdu_get_error_log(selector));
}

int ZumiPrototcol_DeviceManager::Zumi_ChangeWorkingMode_Request(int mode)
{
    return request(apdu_device_manager(m_sm).create_apdu_change_working_mode(mode));
}

int ZumiPrototcol_DeviceManager::Zumi_HealthCheck_Request()
{
    return request(apdu_device_manager(m_sm).create_apdu_health_check());
}

int ZumiPrototcol_DeviceManager::Zumi_DRBGReseed_Request()
{
    return request(apdu_device_manager(m_sm).create_apdu_drgb_reseed());
}

int ZumiPrototcol_DeviceManager::Zumi_FormatDevice_Request(const char* text1, const char* text2, const char* text3,
                                                           const char* text4, unsigned long value, int mode,
                                                           const char* name, unsigned long alg1,
                                                           const unsigned char* key1, int tries1, unsigned long alg2,
                                                           const unsigned char* key2, int tries2, unsigned long alg3,
                                                           const unsigned char* key3, int tries3)
{
    // A null from the builder, for a missing key or an overlong name, goes to request() as it is.
    return request(apdu_device_manager(m_sm).create_apdu_format(text1, text2, text3, text4, value, mode, name, alg1,
                                                                key1, tries1, alg2, key2, tries2, alg3, key3, tries3));
}

int ZumiPrototcol_DeviceManager::Zumi_ClearFW_Request()
{
    return request(apdu_device_manager(m_sm).create_apdu_clear_fw());
}

int ZumiPrototcol_DeviceManager::Zumi_SecureMessageGenEphemeral_Request(unsigned long algorithm, int parameter)
{
    return request(apdu_device_manager(m_sm).create_apdu_secure_message_generate_ephemeral(algorithm, parameter));
}

int ZumiPrototcol_DeviceManager::Zumi_SecureMessageKDF_Request(unsigned long algorithm, unsigned long kdf,
                                                               const struOtherInfo* info,
                                                               const struECCPublicBlob* host_key)
{
    return request(apdu_device_manager(m_sm).create_apdu_secure_message_key_agreement(algorithm, kdf, info, host_key));
}

// ---- reply parsers

int ZumiPrototcol_DeviceManager::Zumi_GetFSMaxSpace_Response(unsigned long* space)
{
    apdu resp;
    // The reply has to get through this call before its data is looked at, and its error code is
    // returned unchanged. The other parsers that open a reply themselves begin the same way.
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // A longer reply is accepted, but only its first four bytes count: 00 01 00 00 gives 65536.
    if (n < 4 || !space)
        return ZUMI_ERR_BUFFER;
    *space = zumi_get_be32(d);
    return 0;
}

int ZumiPrototcol_DeviceManager::Zumi_GetChipID_Response(unsigned char* out, int* length)
{
    return Zumi_Response_WithData(out, length);
}

int ZumiPrototcol_DeviceManager::Zumi_GetHealthStatus_Response(unsigned char* out)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // An exact match, because out is a bare pointer with no size and callers are only expected to
    // provide 8 bytes.
    if (n != 8 || !out)
        return ZUMI_ERR_BUFFER;
    memcpy(out, d, 8);
    return 0;
}

int ZumiPrototcol_DeviceManager::Zumi_SecureMessageGenEphemeral_Response(struECCPublicBlob* card_key)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // The minimum belongs to the copy below: 4 bytes skipped plus a blob of 144 make 148. If
    // struECCPublicBlob changes size, this number must change with it.
    if (n < 148 || !card_key)
        return ZUMI_ERR_BUFFER;
    memcpy(card_key, d + 4, sizeof(struECCPublicBlob));
    return 0;
}

// ---- commands

int zumiapi_devmgr::GetFSMaxSpace(unsigned long* space)
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    // The request is an argument, so it is built before run() is entered, while the lambda leaves
    // parsing until run() calls it. Capturing by reference works because p and space both outlive
    // the call.
    return run(p, p.Zumi_GetFSMaxSpace_Request(), [&] { return p.Zumi_GetFSMaxSpace_Response(space); });
}

int zumiapi_devmgr::FormatDevice(const char* text1, const char* text2, const char* text3, const char* text4,
                                 unsigned long value, int mode, const char* name, unsigned long alg1,
                                 const unsigned char* key1, int tries1, unsigned long alg2, const unsigned char* key2,
                                 int tries2, unsigned long alg3, const unsigned char* key3, int tries3)
{
    // The only command of this class that goes through keyed<>; the others use plain<>.
    auto p = keyed<ZumiPrototcol_DeviceManager>();
    return run(p,
               p.Zumi_FormatDevice_Request(text1, text2, text3, text4, value, mode, name, alg1, key1, tries1, alg2,
                                           key2, tries2, alg3, key3, tries3),
               [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_devmgr::GetChipID(unsigned char* out, int* length)
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    return run(p, p.Zumi_GetChipID_Request(), [&] { return p.Zumi_GetChipID_Response(out, length); });
}

int zumiapi_devmgr::GetHealthStatus(unsigned char* out)
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    return run(p, p.Zumi_GetHealthStatus_Request(), [&] { return p.Zumi_GetHealthStatus_Response(out); });
}

int zumiapi_devmgr::GetErrorLog(int selector, unsigned char* out)
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    // The log entry is read as 8 bytes like the health status, so that parser serves both.
    return run(p, p.Zumi_GetErrorLog_Request(selector), [&] { return p.Zumi_GetHealthStatus_Response(out); });
}

int zumiapi_devmgr::ChangeWorkingMode(int mode)
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    return run(p, p.Zumi_ChangeWorkingMode_Request(mode), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_devmgr::HealthCheck()
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    return run(p, p.Zumi_HealthCheck_Request(), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_devmgr::DRBGReseed()
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    return run(p, p.Zumi_DRBGReseed_Request(), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_devmgr::ClearFW()
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    return run(p, p.Zumi_ClearFW_Request(), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_devmgr::SecureMessageGenEphemeral(unsigned long algorithm, int parameter, struECCPublicBlob* card_key)
{
    auto p = plain<ZumiPrototcol_DeviceManager>();
    return run(p, p.Zumi_SecureMessageGenEphemeral_Request(algorithm, parameter),
               [&] { return p.Zumi_SecureMessageGenEphemeral_Response(card_key); });
}

int zumiapi_devmgr::SecureMessageKDF(unsigned long algorithm, unsigned long kdf, const struOtherInfo* info,
                                     const struECCPublicBlob* host_key)
{
    // Both key set-up steps go through plain<>, since the new keys are stored only once this
    // command has succeeded.
    auto p = plain<ZumiPrototcol_DeviceManager>();
    return run(p, p.Zumi_SecureMessageKDF_Request(algorithm, kdf, info, host_key),
               [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_devmgr::SetupSecureMessageChannel() { return setup_channel(true); }

int zumiapi_devmgr::SetupSecureMessageChannelFast() { return setup_channel(false); }

// Fetches the card's ephemeral key, generates a host key pair, computes the shared secret, derives
// 64 bytes, sends the host key and then stores the keys. set_sm_keys() is not reached if a step
// reports an error. Returns 1 without a device, otherwise the first non-zero code, or 0.
int zumiapi_devmgr::setup_channel(bool with_fixed_info)
{
    if (!m_dev)
        return 1;
    struECCPublicBlob card_key;
    memset(&card_key, 0, sizeof card_key);
    int rc = SecureMessageGenEphemeral(CARD_ALGO_EC_P521, 0, &card_key);
    if (rc)
        return rc;

    // A P-521 coordinate needs 66 bytes (521 bits rounded up) but is kept in a 68-byte field, so X
    // and Y together take 136. The shared secret z has the bare 66 bytes.
    unsigned char priv[68], pub[136], peer[136], z[66], k[64];
    memcpy(peer, card_key.X, 68);
    memcpy(peer + 68, card_key.Y, 68);
    rc = ECDH521_Generate(priv, pub);
    if (rc == 0)
        rc = ECDH521_Exchange(priv, pub, peer, z, sizeof z);
    // Wiped before rc is tested, so the error path is covered too; the exchange was its last use.
    zq_wipe(priv, sizeof priv);
    if (rc) {
        zq_wipe(z, sizeof z);
        return rc;
    }

    unsigned char zeros[32] = {0};
    struOtherInfo info;
    info.algorithm_id = nullptr;
    // These party fields and the fixed buffer below must describe the same bytes: 32 + 32 in the
    // full variant, none in the fast one. The card receives the former and the host derives with
    // the latter, so a mismatch would leave the two ends with different keys.
    info.party_u_info = with_fixed_info ? zeros : nullptr;
    info.party_u_length = with_fixed_info ? 32 : 0;
    info.party_v_info = with_fixed_info ? zeros : nullptr;
    info.party_v_length = with_fixed_info ? 32 : 0;
    unsigned char fixed[64] = {0};
    // 528 is the 66 bytes of z counted in bits. The 64 bytes of output are two 32-byte keys.
    SSKDF_SHA512_Derivation((const char*)z, 528, (const char*)fixed, with_fixed_info ? 64 : 0, k, sizeof k);
    zq_wipe(z, sizeof z);

    struECCPublicBlob host_key;
    memset(&host_key, 0, sizeof host_key);
    // Setting single bytes makes the length little-endian whatever the host's byte order: 0x0209
    // is 521. The remaining bytes keep the zeros from memset.
    unsigned char* bits = (unsigned char*)&host_key.BitLen;
    bits[0] = 0x09;  // 521, little-endian
    bits[1] = 0x02;
    memcpy(host_key.X, pub, 68);
    memcpy(host_key.Y, pub + 68, 68);

    rc = SecureMessageKDF(CARD_ALGO_EC_P521, CARD_ALGO_SHA512, &info, &host_key);
    // Bytes 32 to 63 of k go in as the first key and bytes 0 to 31 as the second; swapping them
    // would exchange the roles of the two keys.
    if (rc == 0)
        m_dev->set_sm_keys(k + 32, k);
    // Reached after success and failure alike, so the derived keys do not stay on the stack.
    zq_wipe(k, sizeof k);
    return rc;
}
