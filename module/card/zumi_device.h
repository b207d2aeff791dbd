/*
 * Declares the three layers behind the device commands: builders that return an apdu, a protocol
 * class that pairs requests with reply parsers, and a caller-facing class whose methods run a
 * whole exchange. The mode given as sm is handed from the protocol class to the builder. The
 * secure channel is set up by two of the commands, sent in a fixed order with key computation
 * between them.
 */
#pragma once
// Device administration and secure-channel commands.
#include "card/card_blobs.h"
#include "card/zumi_protocol.h"

// Turns arguments into command bytes and adds no fields of its own to the base. Callers must allow
// for a null result from the create methods.
class apdu_device_manager : public apdu_mgr_base {
public:
    apdu_device_manager() {}
    explicit apdu_device_manager(int sm) : apdu_mgr_base(sm) {}

    apdu* create_apdu_get_fs_maxcap();
    apdu* create_apdu_get_chip_id();
    apdu* create_apdu_get_health_status();
    apdu* create_apdu_get_error_log(int selector);
    apdu* create_apdu_change_working_mode(int mode);
    apdu* create_apdu_health_check();
    apdu* create_apdu_drgb_reseed();
    // Null when the record cannot be built (name over 255 bytes, a missing key).
    apdu* create_apdu_format(const char* text1, const char* text2, const char* text3, const char* text4,
                             unsigned long value, int mode, const char* name, unsigned long alg1,
                             const unsigned char* key1, int tries1, unsigned long alg2, const unsigned char* key2,
                             int tries2, unsigned long alg3, const unsigned char* key3, int tries3);
    apdu* create_apdu_clear_fw();
    apdu* create_apdu_secure_message_generate_ephemeral(unsigned long algorithm, int parameter);
    // Null when the fixed information cannot be serialised.
    apdu* create_apdu_secure_message_key_agreement(unsigned long algorithm, unsigned long kdf,
                                                   const struOtherInfo* info, const struECCPublicBlob* host_key);
};

// Request and response are used in pairs on one object: first the request, then the parser that
// fits that command. Commands whose reply carries no data use Zumi_Response_WithoutData() instead
// of a parser declared here.
class ZumiPrototcol_DeviceManager : public ZumiProtocol_Base {
public:
    ZumiPrototcol_DeviceManager() {}
    ZumiPrototcol_DeviceManager(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
        : ZumiProtocol_Base(enc_key, mac_key, sm)
    {}

    int Zumi_GetFSMaxSpace_Request();
    int Zumi_GetChipID_Request();
    int Zumi_GetHealthStatus_Request();
    int Zumi_GetErrorLog_Request(int selector);
    int Zumi_ChangeWorkingMode_Request(int mode);
    int Zumi_HealthCheck_Request();
    int Zumi_DRBGReseed_Request();
    int Zumi_FormatDevice_Request(const char* text1, const char* text2, const char* text3, const char* text4,
                                  unsigned long value, int mode, const char* name, unsigned long alg1,
                                  const unsigned char* key1, int tries1, unsigned long alg2, const unsigned char* key2,
                                  int tries2, unsigned long alg3, const unsigned char* key3, int tries3);
    int Zumi_ClearFW_Request();
    int Zumi_SecureMessageGenEphemeral_Request(unsigned long algorithm, int parameter);
    int Zumi_SecureMessageKDF_Request(unsigned long algorithm, unsigned long kdf, const struOtherInfo* info,
                                      const struECCPublicBlob* host_key);

    // At least 4 data bytes: the first four big-endian.
    int Zumi_GetFSMaxSpace_Response(unsigned long* space);
    int Zumi_GetChipID_Response(unsigned char* out, int* length);
    // Exactly 8 data bytes (health status and error log).
    int Zumi_GetHealthStatus_Response(unsigned char* out);
    // At least 148 data bytes: bytes 4..147 are the card's public key.
    int Zumi_SecureMessageGenEphemeral_Response(struECCPublicBlob* card_key);
};

// Each command method creates its own protocol object, so no request or reply is kept between
// calls. A device must be set first; without one the channel set-up returns 1.
class zumiapi_devmgr : public zumiapi_base {
public:
    zumiapi_devmgr() {}
    zumiapi_devmgr(device_base* dev, int sm) { SetDevicePtr(dev, sm); }

    int GetFSMaxSpace(unsigned long* space);
    // The four texts may be null and are cut to 32 bytes. Each key is 32 bytes and must be
    // present, while name may be null or up to 255 bytes long.
    int FormatDevice(const char* text1, const char* text2, const char* text3, const char* text4, unsigned long value,
                     int mode, const char* name, unsigned long alg1, const unsigned char* key1, int tries1,
                     unsigned long alg2, const unsigned char* key2, int tries2, unsigned long alg3,
                     const unsigned char* key3, int tries3);
    // On entry *length is the room in out, on return the number of bytes received.
    int GetChipID(unsigned char* out, int* length);
    // Needs room for 8 bytes in out, as does GetErrorLog().
    int GetHealthStatus(unsigned char* out);
    int GetErrorLog(int selector, unsigned char* out);
    int ChangeWorkingMode(int mode);
    int HealthCheck();
    int DRBGReseed();
    int ClearFW();
    // First step of the channel set-up; a null card_key gives ZUMI_ERR_BUFFER once the reply has
    // been opened.
    int SecureMessageGenEphemeral(unsigned long algorithm, int parameter, struECCPublicBlob* card_key);
    int SecureMessageKDF(unsigned long algorithm, unsigned long kdf, const struOtherInfo* info,
                         const struECCPublicBlob* host_key);
    // Ephemeral ECDH on P-521, the key derivation, and the new keys stored in the device.
    int SetupSecureMessageChannel();
    // The same with empty fixed information, both in the derivation and in the command.
    int SetupSecureMessageChannelFast();

private:
    // Common body of the two set-up methods. The flag decides whether 32 bytes of information per
    // party are used or none.
    int setup_channel(bool with_fixed_info);
};
