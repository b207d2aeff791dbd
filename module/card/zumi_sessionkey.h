/*
 * Splits each command into three layers. The api class holds the device and the sm switch and runs
 * one command per call. It creates a protocol object whose request methods get an apdu from the
 * builder class and whose response methods read the reply held in that object. The switch is
 * handed down through the constructors, so the builder's choice of CLA and the protocol object's
 * wrapping rest on the same value.
 */
#pragma once
// Session-key and symmetric-cipher commands: the two halves of a key
// agreement, generation, creation from a value, information, destruction,
// wrapped import and export, save and load, and the card's cipher engine.
#include "card/card_blobs.h"
#include "card/zumi_protocol.h"

// Data area of the session-key builders (the derivation command has 2048).
const int ZUMI_SESSION_AREA = 1024;

// A create method returns a newly allocated apdu, or null when its arguments are refused or memory
// runs out. The caller owns the result; the protocol class hands it to request, which deletes it.
// Key numbers and modes are cut to their low byte without an error.
class apdu_key_manager : public apdu_mgr_base {
public:
    apdu_key_manager() {}
    explicit apdu_key_manager(int sm) : apdu_mgr_base(sm) {}

    // Of parameter, just the low byte is sent.
    apdu* create_apdu_session_kas_generate_ephemeral(unsigned long algorithm, int parameter);
    // Null when the fixed information cannot be serialised or a record is missing.
    apdu* create_apdu_session_kas_agreement(unsigned long algorithm, unsigned long kdf, int session_key,
                                            unsigned long sym_algorithm, const struOtherInfo* info,
                                            const struECCPublicBlob* host_key);
    apdu* create_apdu_gen_session_key(int session_key, unsigned long algorithm);
    // Accepts a length of 0 to 1020; key may be null only when length is 0.
    apdu* create_apdu_create_session_key(int session_key, unsigned long algorithm, const unsigned char* key,
                                         int length);
    apdu* create_apdu_get_session_info(int session_key);
    apdu* create_apdu_destroy_session_key(int session_key);
    apdu* create_apdu_destroy_all_session_key();
    // The limits on wrapped and length are those of create_apdu_create_session_key.
    apdu* create_apdu_sym_import_session_key(int wrap_key, int session_key, unsigned long algorithm,
                                             const unsigned char* wrapped, int length);
    apdu* create_apdu_sym_export_session_key(int wrap_key, int session_key);
    // An iv_length of 0 or less builds the command without a data field; one above 1024 gives
    // null.
    apdu* create_apdu_sym_crypt_init(int session_key, int mode, const unsigned char* iv, int iv_length);
    // The update and final builders take no key number, so they depend on an earlier init command.
    apdu* create_apdu_sym_encrypt_update(const unsigned char* data, int length);
    // Unlike the update, this takes a length of 0 or less, meaning that no input is left.
    apdu* creaet_apdu_sym_encrypt_final(const unsigned char* data, int length);
    apdu* create_apdu_sym_decrypt_update(const unsigned char* data, int length);
    apdu* creaet_apdu_sym_decrypt_final(const unsigned char* data, int length);
    apdu* create_apdu_save_session_key(int session_key, int key_number);
    apdu* create_apdu_load_session_key(int session_key, int key_number);
};

// One object serves one command: a request method fills the request buffer, the exchange fills the
// response buffer, and the matching response method reads it. Calling a response method before the
// exchange would parse a reply that has not arrived. The two 4096-byte buffers sit inside the
// object, so an api method that declares it locally uses over 8 KB of stack.
class ZumiPrototcol_SessionKeyManager : public ZumiProtocol_Base {
public:
    // plain<P>() needs this constructor.
    ZumiPrototcol_SessionKeyManager() {}
    // keyed<P>() calls this form, so the order of the parameters must stay as it is.
    ZumiPrototcol_SessionKeyManager(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
        : ZumiProtocol_Base(enc_key, mac_key, sm)
    {}

    int Zumi_SessionKASGenerateEphemeral_Request(unsigned long algorithm, int parameter);
    int Zumi_SessionKDF_Request(unsigned long algorithm, unsigned long kdf, int session_key,
                                unsigned long sym_algorithm, const struOtherInfo* info,
                                const struECCPublicBlob* host_key);
    int Zumi_GenSessionKey_Request(int session_key, unsigned long algorithm);
    int Zumi_CreateSessionKey_Request(int session_key, unsigned long algorithm, const unsigned char* key, int length);
    int Zumi_GetSessionKeyInfo_Request(int session_key);
    int Zumi_DestroySessionKey_Request(int session_key);
    int Zumi_DestroyAllSessionKeys_Request();
    int Zumi_SymImportSessionKey_Request(int wrap_key, int session_key, unsigned long algorithm,
                                         const unsigned char* wrapped, int length);
    int Zumi_SymExportSessionKey_Request(int wrap_key, int session_key);
    int Zumi_SymCryptInit_Request(int session_key, int mode, const unsigned char* iv, int iv_length);
    int Zumi_SymEncryptUpdate_Request(const unsigned char* data, int length);
    int Zumi_SymEncryptFinal_Request(const unsigned char* data, int length);
    int Zumi_SymDecryptUpdate_Request(const unsigned char* data, int length);
    int Zumi_SymDecryptFinal_Request(const unsigned char* data, int length);
    int Zumi_SaveSessionKey_Request(int session_key, int key_number);
    int Zumi_LoadSessionKey_Request(int session_key, int key_number);

    // At least 148 data bytes: bytes 4..147 are the card's record.
    int Zumi_SessionKASGenerateEphemeral_Response(unsigned long* algorithm, struECCPublicBlob* out);
    // *length is the capacity of out on entry and, on success, the reply's size less the 4 id
    // bytes. algorithm may be null.
    int Zumi_SymExportSessionKey_Response(unsigned long* algorithm, unsigned char* out, int* length);
    // In the cipher responses *length is the capacity on entry and the output size on success; it
    // keeps its value on failure.
    int Zumi_SymEncryptUpdate_Response(unsigned char* out, int* length);
    int Zumi_SymEncryptFinal_Response(unsigned char* out, int* length);
    int Zumi_SymDecryptUpdate_Response(unsigned char* out, int* length);
    int Zumi_SymDecryptFinal_Response(unsigned char* out, int* length);

private:
    // Holds the parsing that the encrypt and decrypt responses share, so a change here affects
    // both directions.
    int cipher_response(unsigned char* out, int* length);
};

// Keeps the device pointer and the switch between calls but no reply data and no cipher progress.
class zumiapi_sessionkeymgr : public zumiapi_base {
public:
    // Leaves the device null and the switch off, so SetDevicePtr has to supply a device before a
    // command is run.
    zumiapi_sessionkeymgr() {}
    zumiapi_sessionkeymgr(device_base* dev, int sm) { SetDevicePtr(dev, sm); }

    // A null out is noticed when the reply is parsed, by which time the card has already carried
    // out the command.
    int SessionKASGenerateEphemeral(unsigned long algorithm, int parameter, struECCPublicBlob* out);
    int SessionKDF(unsigned long algorithm, unsigned long kdf, int session_key, unsigned long sym_algorithm,
                   const struOtherInfo* info, const struECCPublicBlob* host_key);
    int GenSessionKey(int session_key, unsigned long algorithm);
    int CreateSessionKey(int session_key, unsigned long algorithm, const unsigned char* key, int length);
    // algorithm may be null; it is written only on success.
    int GetSessionKeyInfo(int session_key, unsigned long* algorithm);
    int DestroySessionKey(int session_key);
    int DestroyAllSessionKeys();
    int SymImportSessionKey(int wrap_key, int session_key, unsigned long algorithm, const unsigned char* wrapped,
                            int length);
    int SymExportSessionKey(int wrap_key, int session_key, unsigned long* algorithm, unsigned char* out, int* length);
    int SymCryptInit(int session_key, int mode, const unsigned char* iv, int iv_length);
    // For a cipher run, call SymCryptInit, then the updates, then the final of the same direction,
    // and set *out_length to the capacity before each call.
    int SymEncryptUpdate(const unsigned char* data, int length, unsigned char* out, int* out_length);
    int SymEncryptFinal(const unsigned char* data, int length, unsigned char* out, int* out_length);
    int SymDecryptUpdate(const unsigned char* data, int length, unsigned char* out, int* out_length);
    int SymDecryptFinal(const unsigned char* data, int length, unsigned char* out, int* out_length);
    int SymSaveSessionKey(int session_key, int key_number);
    int SymLoadSessionKey(int session_key, int key_number);
};
