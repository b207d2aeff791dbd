/*
 * Declares the same three layers twice, for digests and for MACs: a builder that shapes single
 * commands, a protocol class that serializes them and reads replies, and a device-facing class for
 * callers. A caller runs init, any number of updates, then final. These classes add no data
 * members of their own, so two interleaved computations are not kept apart on the host.
 */
#pragma once
// Hash and MAC commands (fixed CLA 0x80, never wrapped): init, update and
// final, the card keeping the running value between them.
#include "card/zumi_protocol.h"

// Bytes per update of the one-shot hash and MAC.
const int ZUMI_HASH_PIECE = 1024;

class apdu_digest_manager : public apdu_mgr_base {
public:
    apdu_digest_manager() {}
    explicit apdu_digest_manager(int sm) : apdu_mgr_base(sm) {}

    // The caller owns the returned command; passing it to ZumiProtocol_Base::request hands that
    // ownership over.
    apdu* create_apdu_digest_init(unsigned long algorithm);
    apdu* create_apdu_digest_update(const unsigned char* data, unsigned length);
    apdu* create_apdu_digest_final(const unsigned char* data, unsigned length);
};

class apdu_mac_manager : public apdu_mgr_base {
public:
    apdu_mac_manager() {}
    explicit apdu_mac_manager(int sm) : apdu_mgr_base(sm) {}

    apdu* create_apdu_mac_init(unsigned long algorithm);
    apdu* create_apdu_mac_update(const unsigned char* data, unsigned length);
    apdu* create_apdu_mac_final(const unsigned char* data, unsigned length);
};

class ZumiPrototcol_HashManager : public ZumiProtocol_Base {
public:
    ZumiPrototcol_HashManager() {}
    ZumiPrototcol_HashManager(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
        : ZumiProtocol_Base(enc_key, mac_key, sm)
    {}

    int Zumi_HashInit_Request(unsigned long algorithm);
    int Zumi_HashUpdate_Request(const unsigned char* data, unsigned length);
    int Zumi_HashFinal_Request(const unsigned char* data, unsigned length);
    // Fails with ZUMI_ERR_BUFFER, leaving both outputs as they were, when *length is smaller than
    // the digest received.
    int Zumi_HashFinal_Response(unsigned char* digest, int* length);
};

class ZumiPrototcol_MacManager : public ZumiProtocol_Base {
public:
    ZumiPrototcol_MacManager() {}
    ZumiPrototcol_MacManager(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
        : ZumiProtocol_Base(enc_key, mac_key, sm)
    {}

    int Zumi_MACInit_Request(unsigned long algorithm);
    int Zumi_MACUpdate_Request(const unsigned char* data, unsigned length);
    int Zumi_MACFinal_Request(const unsigned char* data, unsigned length);
    int Zumi_MACFinal_Response(unsigned char* mac, int* length);
};

class zumiapi_hashmgr : public zumiapi_base {
public:
    zumiapi_hashmgr() {}
    // The device is kept as a plain pointer, so it must stay valid for as long as commands are
    // issued through this object.
    zumiapi_hashmgr(device_base* dev, int sm) { SetDevicePtr(dev, sm); }

    int HashInit(unsigned long algorithm);
    int HashUpdate(const unsigned char* data, unsigned length);
    int HashFinal(const unsigned char* data, unsigned length, unsigned char* digest, int* digest_length);
};

class zumiapi_macmgr : public zumiapi_base {
public:
    zumiapi_macmgr() {}
    zumiapi_macmgr(device_base* dev, int sm) { SetDevicePtr(dev, sm); }

    int MacInit(unsigned long algorithm);
    int MacUpdate(const unsigned char* data, unsigned length);
    // On entry *mac_length must hold the size of mac; it is not an output alone.
    int MacFinal(const unsigned char* data, unsigned length, unsigned char* mac, int* mac_length);
};
