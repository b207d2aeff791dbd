/*
 * Builds the commands that manage session keys and drive the card's cipher engine, exchanges them
 * and parses the replies. A command method creates a protocol object with the device's channel
 * keys; its request method has a temporary builder make an apdu and encodes it, then run does the
 * exchange and calls the parser. A nonzero result at one step ends the call, so a parser runs only
 * after a completed exchange. The protocol object lives for one call and keeps nothing for the
 * next. Cipher data therefore has to follow SymCryptInit, because updates and finals carry no key
 * number.
 */
#include "card/zumi_sessionkey.h"

#include <cstring>

#include "base/zq_wipe.h"

namespace {

// Algorithm id followed by the caller's bytes, in the 1024-byte area.
apdu* alg_data_command(int cse, int cla, int ins, int p1, int p2, const char* name, unsigned long algorithm,
                       const unsigned char* data, int length)
{
    // Four of the 1024 bytes go to the algorithm id, so 1020 is the longest caller length
    // accepted. A null pointer passes only with length 0, which is how GenSessionKey calls this. A
    // refusal returns null, which request turns into 2.
    if (length < 0 || (length > 0 && !data) || length > ZUMI_SESSION_AREA - 4)
        return nullptr;
    unsigned char area[ZUMI_SESSION_AREA];
    memset(area, 0, sizeof area);
    zumi_put_be32(area, algorithm);
    if (length)
        memcpy(area + 4, data, (size_t)length);
    // The mask keeps the low byte of the key numbers, so 0x102 goes out as 0x02.
    apdu* a = new_apdu(cse, cla, ins, p1 & 0xFF, p2 & 0xFF, name);
    // A 16-byte key gives a 20-byte data field: the id in bytes 0..3 and the key in bytes 4..19.
    // The rest of the area is not sent.
    if (a)
        a->set_lc_data(area, 4 + length);
    // For CreateSessionKey the area holds the caller's key value, so it is cleared before the
    // stack frame is given up, also when the allocation failed.
    zq_wipe(area, sizeof area);
    return a;
}

// The cipher steps take the caller's bytes as the data field directly.
apdu* cipher_command(int cse, int ins, const char* name, const unsigned char* data, int length)
{
    // The negative case has to be caught here, because new_apdu_data treats a length of 0 or less
    // as no data and would build an empty command from it.
    if (length < 0 || (length > 0 && !data))
        return nullptr;
    // The CLA is a literal 0x80 without the 0x04 bit, so these commands are not wrapped even when
    // the manager was built with the sm switch on. Le is set so that the card's output comes back
    // in the same exchange.
    return new_apdu_data(cse, 0x80, ins, 0x00, 0x00, name, data, length, true);
}

}  // namespace

// ---- builders

apdu* apdu_key_manager::create_apdu_session_kas_generate_ephemeral(unsigned long algorithm, int parameter)
{
    // Bytes 0..3 take the algorithm and byte 4 the low byte of parameter. P1 0x00 selects this
    // half of the agreement; the other half uses the same INS 0x12 with P1 0x01.
    unsigned char data[5];
    zumi_put_be32(data, algorithm);
    data[4] = (unsigned char)parameter;
    return new_apdu_data(APDU_CASE_4_AUTO, GetCLA(0x80), 0x12, 0x00, 0x00, "SessionKeyKAS", data, sizeof data, true);
}

// Concatenates three 4-byte ids, the serialised info and the host's public record. With 60 bytes
// of serialised info the record starts at offset 12 + 60 = 72, so the card has to find it from the
// length of what precedes it.
apdu* apdu_key_manager::create_apdu_session_kas_agreement(unsigned long algorithm, unsigned long kdf, int session_key,
                                                          unsigned long sym_algorithm, const struOtherInfo* info,
                                                          const struECCPublicBlob* host_key)
{
    if (!info || !host_key)
        return nullptr;
    unsigned char fixed[1024];
    // Goes in as the capacity of fixed and is used afterwards as the number of bytes to send,
    // which also sets the offset of the host record.
    int fixed_length = sizeof fixed;
    if (OtherInfoSerialize(info, fixed, &fixed_length) != 0)
        return nullptr;
    unsigned char area[2048];
    memset(area, 0, sizeof area);
    // The ids go out as algorithm, kdf, sym_algorithm. The session key number, which stands
    // between them in the parameter list, travels in P2 instead.
    zumi_put_be32(area, algorithm);
    zumi_put_be32(area + 4, kdf);
    zumi_put_be32(area + 8, sym_algorithm);
    memcpy(area + 12, fixed, (size_t)fixed_length);
    // Even with the full 1024 bytes of serialised info the record starts at 1036, which leaves
    // 1012 bytes of the area for it.
    memcpy(area + 12 + fixed_length, host_key, sizeof(struECCPublicBlob));
    return new_apdu_data(APDU_CASE_4_AUTO, GetCLA(0x80), 0x12, 0x01, session_key & 0xFF, "SessionKeyKAS", area,
                         12 + fixed_length + (int)sizeof(struECCPublicBlob), true);
}

// No key bytes are passed, so the data field is just the 4-byte algorithm id and the key value is
// left to the card.
apdu* apdu_key_manager::create_apdu_gen_session_key(int session_key, unsigned long algorithm)
{
    return alg_data_command(APDU_CASE_3_AUTO, GetCLA(0x80), 0x13, 0x00, session_key, "GenSessionKey", algorithm,
                            nullptr, 0);
}

// Differs from generation in the INS and in the key bytes that follow the algorithm id. The key
// value travels as given unless the CLA from GetCLA asks for wrapping.
apdu* apdu_key_manager::create_apdu_create_session_key(int session_key, unsigned long algorithm,
                                                       const unsigned char* key, int length)
{
    return alg_data_command(APDU_CASE_3_AUTO, GetCLA(0x80), 0x14, 0x00, session_key, "CreateSessionKey", algorithm, key,
                            length);
}

// Case 2 sends no data field; the Le set below is what asks the card for the information.
apdu* apdu_key_manager::create_apdu_get_session_info(int session_key)
{
    apdu* a = new_apdu(APDU_CASE_2_AUTO, GetCLA(0x80), 0x17, 0x00, session_key & 0xFF, "GetSessionInfo");
    if (a)
        a->set_le(0);
    return a;
}

// Case 1 has neither data nor Le, so the outcome is the status word alone. With P1 0x00 the key to
// destroy is the one numbered in P2.
apdu* apdu_key_manager::create_apdu_destroy_session_key(int session_key)
{
    return new_apdu(APDU_CASE_1, GetCLA(0x80), 0x15, 0x00, session_key & 0xFF, "DestroySessionKey");
}

// Shares INS 0x15 with the single destroy. P1 0x01 is what widens it to all session keys, so P1
// must not be mixed up between the two builders.
apdu* apdu_key_manager::create_apdu_destroy_all_session_key()
{
    return new_apdu(APDU_CASE_1, GetCLA(0x80), 0x15, 0x01, 0x00, "DestroySessionKey");
}

// P1 numbers the wrapping key and P2 the session key to fill. The wrapped bytes follow the
// algorithm id, so at most 1020 of them fit.
apdu* apdu_key_manager::create_apdu_sym_import_session_key(int wrap_key, int session_key, unsigned long algorithm,
                                                           const unsigned char* wrapped, int length)
{
    return alg_data_command(APDU_CASE_3_AUTO, GetCLA(0x80), 0x61, wrap_key, session_key, "SymImportSessionKey",
                            algorithm, wrapped, length);
}

// Uses the same P1 and P2 places as the import. No algorithm is sent; the reply brings it in front
// of the wrapped key.
apdu* apdu_key_manager::create_apdu_sym_export_session_key(int wrap_key, int session_key)
{
    apdu* a =
        new_apdu(APDU_CASE_2_AUTO, GetCLA(0x80), 0x62, wrap_key & 0xFF, session_key & 0xFF, "SymExportSessionKey");
    if (a)
        a->set_le(0);
    return a;
}

apdu* apdu_key_manager::create_apdu_sym_crypt_init(int session_key, int mode, const unsigned char* iv, int iv_length)
{
    // Without a vector the command has no data field, and a negative length counts as no vector.
    // Mode goes in P1 and the key number in P2 in both forms.
    if (iv_length <= 0)
        return new_apdu(APDU_CASE_1, 0x80, 0x63, mode & 0xFF, session_key & 0xFF, "SymCryptInit");
    // The full 1024 bytes are allowed here, since no algorithm id precedes the vector.
    if (iv_length > ZUMI_SESSION_AREA)
        return nullptr;
    apdu* a = new_apdu(APDU_CASE_3_AUTO, 0x80, 0x63, mode & 0xFF, session_key & 0xFF, "SymCryptInit");
    // A null vector leaves the data field empty, which the encoder refuses.
    if (a && iv)
        a->set_lc_data(iv, iv_length);
    return a;
}

// A negative length, or null data with a positive length, yields a null command, so the request
// fails with 2 and nothing is sent.
apdu* apdu_key_manager::create_apdu_sym_encrypt_update(const unsigned char* data, int length)
{
    return cipher_command(APDU_CASE_4_AUTO, 0x64, "SymEncryptUpdate", data, length);
}

// A length of 0 or less means there is no last input: case 2 then sends no data but still asks for
// output. A negative length is passed on as 0 because cipher_command would refuse it. With 16
// bytes the command is case 4, as in the update.
apdu* apdu_key_manager::creaet_apdu_sym_encrypt_final(const unsigned char* data, int length)
{
    return cipher_command(length <= 0 ? APDU_CASE_2_AUTO : APDU_CASE_4_AUTO, 0x65, "SymEncryptFinal", data,
                          length < 0 ? 0 : length);
}

// The direction is chosen by the INS: 0x64 and 0x65 encrypt, 0x66 and 0x67 decrypt. Nothing here
// compares it with the mode given to SymCryptInit.
apdu* apdu_key_manager::create_apdu_sym_decrypt_update(const unsigned char* data, int length)
{
    return cipher_command(APDU_CASE_4_AUTO, 0x66, "SymDecryptUpdate", data, length);
}

// Follows the length rule of the encrypting final, so null data with length 0 closes the run.
apdu* apdu_key_manager::creaet_apdu_sym_decrypt_final(const unsigned char* data, int length)
{
    return cipher_command(length <= 0 ? APDU_CASE_2_AUTO : APDU_CASE_4_AUTO, 0x67, "SymDecryptFinal", data,
                          length < 0 ? 0 : length);
}

// The numbers swap places on the wire: key_number goes in P1 and session_key in P2. No key bytes
// pass through the host.
apdu* apdu_key_manager::create_apdu_save_session_key(int session_key, int key_number)
{
    return new_apdu(APDU_CASE_1, GetCLA(0x80), 0x18, key_number & 0xFF, session_key & 0xFF, "SaveSession");
}

// Keeps the layout of the save command, so saving and loading with session_key 3 and key_number 7
// both send P1 7 and P2 3.
apdu* apdu_key_manager::create_apdu_load_session_key(int session_key, int key_number)
{
    return new_apdu(APDU_CASE_1, GetCLA(0x80), 0x19, key_number & 0xFF, session_key & 0xFF, "LoadSession");
}

// ---- requests

#define SK_REQUEST(call) return request(apdu_key_manager(m_sm).call)

// SK_REQUEST makes a temporary builder from this object's m_sm, so the CLA follows the same switch
// as the object that will wrap the command. The builder's result goes straight to request, which
// takes over its deletion.
int ZumiPrototcol_SessionKeyManager::Zumi_SessionKASGenerateEphemeral_Request(unsigned long algorithm, int parameter)
{
    SK_REQUEST(create_apdu_session_kas_generate_ephemeral(algorithm, parameter));
}

// A missing info or host_key and a failed serialisation look the same to the caller: each reaches
// request as a null command and comes back as 2.
int ZumiPrototcol_SessionKeyManager::Zumi_SessionKDF_Request(unsigned long algorithm, unsigned long kdf,
                                                             int session_key, unsigned long sym_algorithm,
                                                             const struOtherInfo* info,
                                                             const struECCPublicBlob* host_key)
{
    SK_REQUEST(create_apdu_session_kas_agreement(algorithm, kdf, session_key, sym_algorithm, info, host_key));
}

int ZumiPrototcol_SessionKeyManager::Zumi_GenSessionKey_Request(int session_key, unsigned long algorithm)
{
    SK_REQUEST(create_apdu_gen_session_key(session_key, algorithm));
}

int ZumiPrototcol_SessionKeyManager::Zumi_CreateSessionKey_Request(int session_key, unsigned long algorithm,
                                                                   const unsigned char* key, int length)
{
    SK_REQUEST(create_apdu_create_session_key(session_key, algorithm, key, length));
}

int ZumiPrototcol_SessionKeyManager::Zumi_GetSessionKeyInfo_Request(int session_key)
{
    SK_REQUEST(create_apdu_get_session_info(session_key));
}

int ZumiPrototcol_SessionKeyManager::Zumi_DestroySessionKey_Request(int session_key)
{
    SK_REQUEST(create_apdu_destroy_session_key(session_key));
}

int ZumiPrototcol_SessionKeyManager::Zumi_DestroyAllSessionKeys_Request()
{
    SK_REQUEST(create_apdu_destroy_all_session_key());
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymImportSessionKey_Request(int wrap_key, int session_key,
                                                                      unsigned long algorithm,
                                                                      const unsigned char* wrapped, int length)
{
    SK_REQUEST(create_apdu_sym_import_session_key(wrap_key, session_key, algorithm, wrapped, length));
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymExportSessionKey_Request(int wrap_key, int session_key)
{
    SK_REQUEST(create_apdu_sym_export_session_key(wrap_key, session_key));
}

// m_sm is handed to the builder here too, but the cipher builders use a fixed CLA, so the switch
// does not change this request.
int ZumiPrototcol_SessionKeyManager::Zumi_SymCryptInit_Request(int session_key, int mode, const unsigned char* iv,
                                                               int iv_length)
{
    SK_REQUEST(create_apdu_sym_crypt_init(session_key, mode, iv, iv_length));
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymEncryptUpdate_Request(const unsigned char* data, int length)
{
    SK_REQUEST(create_apdu_sym_encrypt_update(data, length));
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymEncryptFinal_Request(const unsigned char* data, int length)
{
    SK_REQUEST(creaet_apdu_sym_encrypt_final(data, length));
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymDecryptUpdate_Request(const unsigned char* data, int length)
{
    SK_REQUEST(create_apdu_sym_decrypt_update(data, length));
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymDecryptFinal_Request(const unsigned char* data, int length)
{
    SK_REQUEST(creaet_apdu_sym_decrypt_final(data, length));
}

int ZumiPrototcol_SessionKeyManager::Zumi_SaveSessionKey_Request(int session_key, int key_number)
{
    SK_REQUEST(create_apdu_save_session_key(session_key, key_number));
}

int ZumiPrototcol_SessionKeyManager::Zumi_LoadSessionKey_Request(int session_key, int key_number)
{
    SK_REQUEST(create_apdu_load_session_key(session_key, key_number));
}

#undef SK_REQUEST

// ---- replies

int ZumiPrototcol_SessionKeyManager::Zumi_SessionKASGenerateEphemeral_Response(unsigned long* algorithm,
                                                                               struECCPublicBlob* out)
{
    apdu resp;
    // A bad status word or a failed check ends the parse here, with the caller's outputs
    // untouched.
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // 148 is the 4-byte algorithm id plus the 144 bytes of the card's record. A longer reply is
    // accepted and its tail ignored.
    if (n < 148 || !out)
        return ZUMI_ERR_BUFFER;
    if (algorithm)
        *algorithm = zumi_get_be32(d);
    memcpy(out, d + 4, sizeof(struECCPublicBlob));
    return 0;
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymExportSessionKey_Response(unsigned long* algorithm, unsigned char* out,
                                                                       int* length)
{
    // *length carries the capacity of out on entry and the number of wrapped bytes on success.
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // The capacity is compared without the 4 id bytes, so a 36-byte reply needs room for 32. A
    // reply of exactly 4 bytes passes even with a null out and sets *length to 0.
    if (n < 4 || !length || n - 4 > *length || (n > 4 && !out))
        return 1;
    // Outputs are written after the checks, so a refused reply leaves the caller's values as they
    // were.
    if (algorithm)
        *algorithm = zumi_get_be32(d);
    if (n > 4)
        memcpy(out, d + 4, (size_t)(n - 4));
    *length = n - 4;
    return 0;
}

// Common parser of the encrypt and decrypt replies. The whole data field is cipher output, with no
// algorithm id in front, and *length changes from capacity to byte count.
int ZumiPrototcol_SessionKeyManager::cipher_response(unsigned char* out, int* length)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // An empty reply is accepted, even with a null out, and gives *length 0.
    if (!length || n > *length || (n > 0 && !out))
        return 1;
    // The copy has to happen before returning, since d was obtained from the local resp.
    if (n > 0)
        memcpy(out, d, (size_t)n);
    *length = n;
    return 0;
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymEncryptUpdate_Response(unsigned char* out, int* length)
{
    return cipher_response(out, length);
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymEncryptFinal_Response(unsigned char* out, int* length)
{
    return cipher_response(out, length);
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymDecryptUpdate_Response(unsigned char* out, int* length)
{
    return cipher_response(out, length);
}

int ZumiPrototcol_SessionKeyManager::Zumi_SymDecryptFinal_Response(unsigned char* out, int* length)
{
    return cipher_response(out, length);
}

// ---- commands

#define SK_STATUS(req)                                 \
    auto p = keyed<ZumiPrototcol_SessionKeyManager>(); \
    return run(p, p.req, [&] { return p.Zumi_Response_WithoutData(); })

int zumiapi_sessionkeymgr::SessionKASGenerateEphemeral(unsigned long algorithm, int parameter, struECCPublicBlob* out)
{
    // The protocol class cannot be copied, so returning it from keyed relies on C++17 constructing
    // the result directly in p.
    auto p = keyed<ZumiPrototcol_SessionKeyManager>();
    // Receives the algorithm id of the reply and is then dropped; the caller gets just the public
    // record.
    unsigned long alg = 0;
    // The request is encoded while run's arguments are evaluated, so its result is known before
    // run starts. The lambda runs after the exchange and reads the reply from the same p.
    return run(p, p.Zumi_SessionKASGenerateEphemeral_Request(algorithm, parameter),
               [&] { return p.Zumi_SessionKASGenerateEphemeral_Response(&alg, out); });
}

// SK_STATUS declares p and returns, so it has to be the last statement of a method, and that
// method cannot have a parameter named p.
int zumiapi_sessionkeymgr::SessionKDF(unsigned long algorithm, unsigned long kdf, int session_key,
                                      unsigned long sym_algorithm, const struOtherInfo* info,
                                      const struECCPublicBlob* host_key)
{
    SK_STATUS(Zumi_SessionKDF_Request(algorithm, kdf, session_key, sym_algorithm, info, host_key));
}

int zumiapi_sessionkeymgr::GenSessionKey(int session_key, unsigned long algorithm)
{
    SK_STATUS(Zumi_GenSessionKey_Request(session_key, algorithm));
}

int zumiapi_sessionkeymgr::CreateSessionKey(int session_key, unsigned long algorithm, const unsigned char* key,
                                            int length)
{
    SK_STATUS(Zumi_CreateSessionKey_Request(session_key, algorithm, key, length));
}

int zumiapi_sessionkeymgr::GetSessionKeyInfo(int session_key, unsigned long* algorithm)
{
    auto p = keyed<ZumiPrototcol_SessionKeyManager>();
    unsigned char area[32];
    // Zeroed so that the four bytes read below are defined even when the reply carries fewer.
    memset(area, 0, sizeof area);
    int length = sizeof area;
    int rc =
        run(p, p.Zumi_GetSessionKeyInfo_Request(session_key), [&] { return p.Zumi_Response_WithData(area, &length); });
    // A null algorithm is allowed and leaves the call as a plain query whose result code is the
    // answer.
    if (rc == 0 && algorithm)
        *algorithm = zumi_get_be32(area);
    return rc;
}

int zumiapi_sessionkeymgr::DestroySessionKey(int session_key)
{
    SK_STATUS(Zumi_DestroySessionKey_Request(session_key));
}

int zumiapi_sessionkeymgr::DestroyAllSessionKeys() { SK_STATUS(Zumi_DestroyAllSessionKeys_Request()); }

int zumiapi_sessionkeymgr::SymImportSessionKey(int wrap_key, int session_key, unsigned long algorithm,
                                               const unsigned char* wrapped, int length)
{
    SK_STATUS(Zumi_SymImportSessionKey_Request(wrap_key, session_key, algorithm, wrapped, length));
}

// out receives the wrapped bytes alone and the algorithm comes back separately, matching the
// separate arguments that SymImportSessionKey takes.
int zumiapi_sessionkeymgr::SymExportSessionKey(int wrap_key, int session_key, unsigned long* algorithm,
                                               unsigned char* out, int* length)
{
    auto p = keyed<ZumiPrototcol_SessionKeyManager>();
    return run(p, p.Zumi_SymExportSessionKey_Request(wrap_key, session_key),
               [&] { return p.Zumi_SymExportSessionKey_Response(algorithm, out, length); });
}

// Key, mode and vector are given here and not repeated later, so this call must come before the
// updates and the final that depend on them.
int zumiapi_sessionkeymgr::SymCryptInit(int session_key, int mode, const unsigned char* iv, int iv_length)
{
    SK_STATUS(Zumi_SymCryptInit_Request(session_key, mode, iv, iv_length));
}

// *out_length must be set to the capacity again before each call, because the previous one left
// its byte count there: after 16 bytes of output in a 64-byte buffer it reads 16.
int zumiapi_sessionkeymgr::SymEncryptUpdate(const unsigned char* data, int length, unsigned char* out, int* out_length)
{
    auto p = keyed<ZumiPrototcol_SessionKeyManager>();
    return run(p, p.Zumi_SymEncryptUpdate_Request(data, length),
               [&] { return p.Zumi_SymEncryptUpdate_Response(out, out_length); });
}

// data may be null with length 0 to finish without more input, but out_length is still needed,
// because the parser refuses a null one.
int zumiapi_sessionkeymgr::SymEncryptFinal(const unsigned char* data, int length, unsigned char* out, int* out_length)
{
    auto p = keyed<ZumiPrototcol_SessionKeyManager>();
    return run(p, p.Zumi_SymEncryptFinal_Request(data, length),
               [&] { return p.Zumi_SymEncryptFinal_Response(out, out_length); });
}

// out is written in the parse step, after the input has been encoded and exchanged.
int zumiapi_sessionkeymgr::SymDecryptUpdate(const unsigned char* data, int length, unsigned char* out, int* out_length)
{
    auto p = keyed<ZumiPrototcol_SessionKeyManager>();
    return run(p, p.Zumi_SymDecryptUpdate_Request(data, length),
               [&] { return p.Zumi_SymDecryptUpdate_Response(out, out_length); });
}

int zumiapi_sessionkeymgr::SymDecryptFinal(const unsigned char* data, int length, unsigned char* out, int* out_length)
{
    auto p = keyed<ZumiPrototcol_SessionKeyManager>();
    return run(p, p.Zumi_SymDecryptFinal_Request(data, length),
               [&] { return p.Zumi_SymDecryptFinal_Response(out, out_length); });
}

// The result tells just whether the card accepted the command; no data comes back.
int zumiapi_sessionkeymgr::SymSaveSessionKey(int session_key, int key_number)
{
    SK_STATUS(Zumi_SaveSessionKey_Request(session_key, key_number));
}

int zumiapi_sessionkeymgr::SymLoadSessionKey(int session_key, int key_number)
{
    SK_STATUS(Zumi_LoadSessionKey_Request(session_key, key_number));
}

#undef SK_STATUS
