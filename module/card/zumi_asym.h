/*
 * Declares three layers that a command passes through from top to bottom. A call on
 * zumiapi_keypairmgr makes a protocol object for that one exchange, which uses an
 * apdu_keypair_manager to lay out the command and afterwards decodes the reply. Request and
 * response methods therefore come in pairs and must be used on the same object, request first.
 * Where a call returns data, the length pointer carries the buffer's room in and the number of
 * bytes out.
 */
#pragma once
// Asymmetric-key commands: key-pair generation, plain and wrapped import and
// export, session keys under an asymmetric key, signing, verification,
// encryption, decryption and the raw key operations.
#include "card/zumi_key_records.h"
#include "card/zumi_protocol.h"

// Turns arguments into commands and keeps no state of its own between calls. Numbers go into the
// data area big-endian; fids are cut to 16 bits, options and session key numbers to 8.
class apdu_keypair_manager : public apdu_mgr_base {
public:
    apdu_keypair_manager() {}
    // The request methods use this form, passing on the protocol object's own sm value.
    explicit apdu_keypair_manager(int sm) : apdu_mgr_base(sm) {}

    // Each returns null (the request gives 2, nothing sent) when the data would
    // not fit the 4096-byte data area or a buffer is missing.
    apdu* create_apdu_asym_gen_keypair(int pub_fid, int pri_fid, unsigned long algorithm, int option1, int option2);
    // Takes the record with its leading bit length in little-endian order and sends that field
    // reversed. The caller's buffer is not modified.
    apdu* create_apdu_asym_import_pub(int fid, unsigned long algorithm, int option1, int option2,
                                      const unsigned char* record, int length);
    // The record is already wrapped and is sent as it stands, without the reversal done by the
    // plain import.
    apdu* create_apdu_asym_wrap_import_pub(int session_key, int fid, unsigned long algorithm, int option1, int option2,
                                           const unsigned char* record, int length);
    // Needs two fids, sent in the order given, ahead of the algorithm and options.
    apdu* create_apdu_asym_wrap_import_pri(int session_key, int fid1, int fid2, unsigned long algorithm, int option1,
                                           int option2, const unsigned char* record, int length);
    apdu* create_apdu_asym_export_pub(int fid);
    apdu* create_apdu_asym_wrap_export_pub(int session_key, int fid);
    apdu* create_apdu_asym_wrap_export_pri(int session_key, int fid);
    // The session key number goes out as P2, while fid, algorithm and key bytes form the data.
    apdu* create_apdu_asym_import_session_key(int session_key, int fid, unsigned long algorithm,
                                              const unsigned char* key, int length);
    apdu* create_apdu_asym_export_session_key(int session_key, int fid);
    apdu* create_apdu_asym_sign(int fid, unsigned long hash_algorithm, const unsigned char* data, int length);
    // Takes no hash argument: the command carries just the fid and a zero algorithm field.
    apdu* create_apdu_asym_sign_hash(int fid);
    // A length outside 0 to 65535 also gives null, because the data length is sent in two bytes.
    apdu* create_apdu_asym_verify(int fid, const unsigned char* data, int length, unsigned long hash_algorithm,
                                  const unsigned char* signature, int signature_length);
    apdu* create_apdu_asym_verify_hash(int fid, const unsigned char* signature, int signature_length);
    // The next four share one layout, fid then data. The public and private forms of a pair have
    // the same instruction and differ in P1.
    apdu* create_apdu_asym_public_encryption(int fid, const unsigned char* data, int length);
    apdu* create_apdu_asym_private_decryption(int fid, const unsigned char* data, int length);
    apdu* create_apdu_public_operation(int fid, const unsigned char* data, int length);
    apdu* create_apdu_private_operation(int fid, const unsigned char* data, int length);
};

// Pairs each request with a way to read its reply. Commands that return no data have no response
// method here; their callers use the inherited Zumi_Response_WithoutData.
class ZumiPrototcol_AsymManager : public ZumiProtocol_Base {
public:
    ZumiPrototcol_AsymManager() {}
    ZumiPrototcol_AsymManager(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
        : ZumiProtocol_Base(enc_key, mac_key, sm)
    {}

    // The request methods return what request() gives for the built command. They do not read a
    // reply; that is left to the response methods after the exchange.
    int Zumi_AsymGenKeypair_Request(int pub_fid, int pri_fid, unsigned long algorithm, int option1, int option2);
    int Zumi_AsymImportPub_Request(int fid, unsigned long algorithm, int option1, int option2,
                                   const unsigned char* record, int length);
    int Zumi_AsymWrapImportPub_Request(int session_key, int fid, unsigned long algorithm, int option1, int option2,
                                       const unsigned char* record, int length);
    int Zumi_AsymWrapImportPri_Request(int session_key, int fid1, int fid2, unsigned long algorithm, int option1,
                                       int option2, const unsigned char* record, int length);
    int Zumi_AsymExportPub_Request(int fid);
    int Zumi_AsymWrapExportPub_Request(int session_key, int fid);
    int Zumi_AsymWrapExportPri_Request(int session_key, int fid);
    int Zumi_AsymImportSessionKey_Request(int session_key, int fid, unsigned long algorithm, const unsigned char* key,
                                          int length);
    int Zumi_AsymExportSessionKey_Request(int session_key, int fid);
    int Zumi_AsymSign_Request(int fid, unsigned long hash_algorithm, const unsigned char* data, int length);
    int Zumi_AsymSignHash_Request(int fid);
    int Zumi_AsymVerify_Request(int fid, const unsigned char* data, int length, unsigned long hash_algorithm,
                                const unsigned char* signature, int signature_length);
    int Zumi_AsymVerifyHash_Request(int fid, const unsigned char* signature, int signature_length);
    int Zumi_AsymPublicEncryption_Request(int fid, const unsigned char* data, int length);
    int Zumi_AsymPrivateDecryption_Request(int fid, const unsigned char* data, int length);
    int Zumi_PublicOperation_Request(int fid, const unsigned char* data, int length);
    int Zumi_PrivateOperation_Request(int fid, const unsigned char* data, int length);

    // Algorithm id (4 bytes) then the result.
    int Zumi_Response_WithAlgData(unsigned long* algorithm, unsigned char* out, int* length);
    // Algorithm id, two option bytes, then the record; the plain form turns
    // the record's bit length into host order.
    int Zumi_AsymExportPub_Response(unsigned long* algorithm, int* option1, int* option2, unsigned char* out,
                                    int* length);
    // The wrapped forms leave the record untouched. Reading a plain export with one of these would
    // leave its bit length big-endian.
    int Zumi_AsymWrapExportPub_Response(unsigned long* algorithm, int* option1, int* option2, unsigned char* out,
                                        int* length);
    int Zumi_AsymWrapExportPri_Response(unsigned long* algorithm, int* option1, int* option2, unsigned char* out,
                                        int* length);
    // Same layout as Zumi_Response_WithAlgData, without option bytes, so the key starts at offset
    // 4 and not at 6.
    int Zumi_AsymExportSessionKey_Response(unsigned long* algorithm, unsigned char* out, int* length);

private:
    // Shared by the three export responses. plain is true for the unwrapped public key alone and
    // turns on the reversal of the first four record bytes.
    int export_response(unsigned long* algorithm, int* option1, int* option2, unsigned char* out, int* length,
                        bool plain);
};

// The entry points for callers. No key or reply is stored in this class; each command works on a
// fresh protocol object from keyed(), and its result code comes from run().
class zumiapi_keypairmgr : public zumiapi_base {
public:
    zumiapi_keypairmgr() {}
    // Sets the device and sm at once. After the default constructor they have to be supplied
    // separately.
    zumiapi_keypairmgr(device_base* dev, int sm) { SetDevicePtr(dev, sm); }

    int AsymGenKeypair(int pub_fid, int pri_fid, unsigned long algorithm, int option1, int option2);
    int AsymImportPub(int fid, unsigned long algorithm, int option1, int option2, const unsigned char* record,
                      int length);
    int AsymWrapImportPub(int session_key, int fid, unsigned long algorithm, int option1, int option2,
                          const unsigned char* record, int length);
    int AsymWrapImportPri(int session_key, int fid1, int fid2, unsigned long algorithm, int option1, int option2,
                          const unsigned char* record, int length);
    // algorithm, option1 and option2 may be null when not wanted. length may not, and out may be
    // null just when the record is empty.
    int AsymExportPub(int fid, unsigned long* algorithm, int* option1, int* option2, unsigned char* out, int* length);
    int AsymWrapExportPub(int session_key, int fid, unsigned long* algorithm, int* option1, int* option2,
                          unsigned char* out, int* length);
    int AsymWrapExportPri(int session_key, int fid, unsigned long* algorithm, int* option1, int* option2,
                          unsigned char* out, int* length);
    int AsymImportSessionKey(int session_key, int fid, unsigned long algorithm, const unsigned char* key, int length);
    int AsymExportSessionKey(int session_key, int fid, unsigned long* algorithm, unsigned char* out, int* length);
    // The algorithm id in the reply is read but not returned. The same holds for AsymSignHash and
    // for the encryption, decryption and raw operation calls below.
    int AsymSign(int fid, unsigned long hash_algorithm, const unsigned char* data, int length, unsigned char* out,
                 int* out_length);
    int AsymSignHash(int fid, unsigned char* out, int* out_length);
    // The verdict is the return code alone; there is no output parameter to look at.
    int AsymVerify(int fid, const unsigned char* data, int length, unsigned long hash_algorithm,
                   const unsigned char* signature, int signature_length);
    int AsymVerifyHash(int fid, const unsigned char* signature, int signature_length);
    int AsymPublicEncryption(int fid, const unsigned char* data, int length, unsigned char* out, int* out_length);
    int AsymPrivateDecryption(int fid, const unsigned char* data, int length, unsigned char* out, int* out_length);
    int AsymPublicOperation(int fid, const unsigned char* data, int length, unsigned char* out, int* out_length);
    int AsymPrivateOperation(int fid, const unsigned char* data, int length, unsigned char* out, int* out_length);
};
