#pragma once
// PIN and authentication commands: key installation, challenges and random
// bytes, external and internal authentication, verify, change, unblock and
// unload, PIN and secret-key information, clear security state.
#include "card/zumi_protocol.h"

// One access-condition byte of a file, a key or a PIN (defined with the file
// commands); this family only copies the byte, through its address.
struct struAccessControl;

const int ZUMI_KEY_TYPE_PIN = 0x82;
const int ZUMI_KEY_TYPE_SECRET = 0x84;
// Key installation carries the value in a 32-byte field.
const int ZUMI_KEY_VALUE_MAX = 32;
// Proof plus new value of CHANGE / UNBLOCK PIN, and UNLOAD PIN data.
const int ZUMI_PIN_DATA_MAX = 1024;

class apdu_pin_manager : public apdu_mgr_base {
public:
    apdu_pin_manager() {}
    explicit apdu_pin_manager(int sm) : apdu_mgr_base(sm) {}

    // Null (nothing sent) when the value is longer than its 32-byte field.
    apdu* create_apdu_install_key(int id, unsigned long algorithm, int tries, int key_type, const unsigned char* value,
                                  int length, const struAccessControl* first, const struAccessControl* second,
                                  int option1, int option2, int p1);
    apdu* create_apdu_get_challenge(int length);
    apdu* create_apdu_gen_random(int length);
    apdu* create_apdu_external_auth(int key_id, const unsigned char* data, int length);
    apdu* create_apdu_internal_auth(const unsigned char* data, int length);
    apdu* create_apdu_verify_pin(int pin_id, int p1, const unsigned char* data, int length);
    apdu* create_apdu_get_pin_info(int pin_id);
    apdu* create_apdu_get_keys_info(int key_id, int count);
    apdu* create_apdu_change_pin(int pin_id, int p1, const unsigned char* proof, int proof_length,
                                 const unsigned char* value, int length);
    apdu* create_apdu_unblock_pin(int pin_id, int p1, const unsigned char* proof, int proof_length,
                                  const unsigned char* value, int length);
    apdu* create_apdu_unload_pin(int pin_id, const unsigned char* data, int length);
    apdu* create_apdu_clear_secure_state(int p1, int p2);
};

class ZumiPrototcol_PinManager : public ZumiProtocol_Base {
public:
    ZumiPrototcol_PinManager() {}
    ZumiPrototcol_PinManager(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
        : ZumiProtocol_Base(enc_key, mac_key, sm)
    {}

    int Zumi_Installkey_Request(int id, unsigned long algorithm, int tries, int key_type, const unsigned char* value,
                                int length, const struAccessControl* first, const struAccessControl* second,
                                int option1, int option2, int p1);
    int Zumi_GetChallenge_Request(int length);
    int Zumi_GenRandom_Request(int length);
    int Zumi_DeviceAuth_Request(int key_id, const unsigned char* data, int length);
    int Zumi_InternalAuth_Request(const unsigned char* data, int length);
    int Zumi_VerifyPin_Request(int pin_id, int p1, const unsigned char* data, int length);
    int Zumi_GetPinInfo_Request(int pin_id);
    int Zumi_GetKeysInfo_Request(int key_id, int count);
    int Zumi_ChangePin_Request(int pin_id, int p1, const unsigned char* proof, int proof_length,
                               const unsigned char* value, int length);
    int Zumi_UnblockPin_Request(int pin_id, int p1, const unsigned char* proof, int proof_length,
                                const unsigned char* value, int length);
    int Zumi_UnloadPin_Request(int pin_id, const unsigned char* data, int length);
    int Zumi_ClearSecureState_Request(int p1, int p2);

    // Exactly `length` bytes into out; a shorter or longer reply gives 3 and writes nothing.
    int Zumi_Random_Response(unsigned char* out, int length);
    // 11 data bytes at least.
    int Zumi_GetPinInfo_Response(unsigned long* algorithm, int* count, int* tries, struAccessControl* first,
                                 struAccessControl* second, int* byte8, int* byte9, int* state);
    // 11-byte records; the last may stop after its fifth byte.
    int Zumi_GetKeysInfo_Response(int* count, unsigned long* algorithms, int* bytes);
};

class zumiapi_pinmgr : public zumiapi_base {
public:
    zumiapi_pinmgr() {}
    zumiapi_pinmgr(device_base* dev, int sm) { SetDevicePtr(dev, sm); }

    int InstallKey(int id, unsigned long algorithm, int tries, int key_type, const unsigned char* value, int length,
                   const struAccessControl* first, const struAccessControl* second, int option1, int option2, int p1);
    int GetChallenge(int length, unsigned char* out);
    int GenRandom(int length, unsigned char* out);
    int DeviceAuth(int key_id, const unsigned char* data, int length);
    int InternalAuth(const unsigned char* data, int length, unsigned char* out, int* out_length);
    int VerifyPin(int pin_id, int p1, const unsigned char* data, int length);
    int GetPinInfo(int pin_id, unsigned long* algorithm, int* count, int* tries, struAccessControl* first,
                   struAccessControl* second, int* byte8, int* byte9, int* state);
    int GetKeysInfo(int key_id, int* count, unsigned long* algorithms, int* bytes);
    int ChangePin(int pin_id, int p1, const unsigned char* proof, int proof_length, const unsigned char* value,
                  int length);
    int UnblockPin(int pin_id, int p1, const unsigned char* proof, int proof_length, const unsigned char* value,
                   int length);
    int UnloadPin(int pin_id, const unsigned char* data, int length);
    int ClearSecureState(int p1, int p2);
};
