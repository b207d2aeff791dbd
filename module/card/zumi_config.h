#pragma once
// Configuration commands (CLA 0xF0): USB identifiers, reader name, CD-ROM
// inquiry data and switch, USB vendor name, USB reset. Never wrapped.
#include "card/zumi_protocol.h"

class apdu_configure_manager : public apdu_mgr_base {
public:
    apdu_configure_manager() {}
    explicit apdu_configure_manager(int sm) : apdu_mgr_base(sm) {}

    apdu* create_apdu_configure_vidpid_init(unsigned vid, unsigned pid);
    apdu* create_apdu_configure_reader(const unsigned char* name, unsigned length);
    // 24 bytes: vendor identification (8) then product identification (16).
    apdu* create_apdu_configure_CD_inquiry(const unsigned char* inquiry);
    apdu* create_apdu_enable_CD(unsigned on);
    apdu* create_apdu_configure_vendor(const unsigned char* name, unsigned length);
    apdu* create_apdu_get_vidpid();
    apdu* create_apdu_get_reader();
    apdu* create_apdu_get_CD_inquiry();
    apdu* create_apdu_get_vendor();
    apdu* create_apdu_usb_reset();
};

class ZumiPrototcol_ConfigureManager : public ZumiProtocol_Base {
public:
    ZumiPrototcol_ConfigureManager() {}
    ZumiPrototcol_ConfigureManager(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
        : ZumiProtocol_Base(enc_key, mac_key, sm)
    {}

    int Zumi_Configure_VIDPID_Request(unsigned vid, unsigned pid);
    int Zumi_Configure_Reader_Request(const unsigned char* name, unsigned length);
    int Zumi_Configure_CD_Inquiry_Request(const unsigned char* inquiry);
    int Zumi_Enable_CD_Request(unsigned on);
    int Zumi_Configure_Vendor_Request(const unsigned char* name, unsigned length);
    int Zumi_GetVIDPID_Request();
    int Zumi_GetReader_Request();
    int Zumi_GetCDInquiry_Request();
    int Zumi_GetUSBVendor_Request();
    int Zumi_ResetUSB();
};

class zumiapi_configuremgr : public zumiapi_base {
public:
    zumiapi_configuremgr() {}
    zumiapi_configuremgr(device_base* dev, int sm) { SetDevicePtr(dev, sm); }

    int Configure_VIDPID(unsigned vid, unsigned pid);
    int Configure_Reader(const unsigned char* name, unsigned length);
    // Null texts count as empty; vendor cut to 8 bytes, product to 16, blank-filled.
    int Configure_CD_Inquiry(const char* vendor, const char* product);
    int Enable_CD(unsigned on);
    int Configure_USB_Vendor(const unsigned char* name, unsigned length);
    // Vendor and product id, each sent least significant byte first.
    int Get_VIDPID(int* vid, int* pid);
    int Get_ReaderName(unsigned char* name, int* length);
    int Get_CDInquiry(unsigned char* data, int* length);
    int Get_USB_Vendor(unsigned char* name, int* length);
    int ResetUSB();

private:
    // A reading command's reply through an area of `area` bytes into the caller's buffer.
    int read_text(ZumiPrototcol_ConfigureManager& p, int built, unsigned char* out, int* length);
};

// The 24-byte inquiry field of the CD-ROM function.
void zumi_cd_inquiry(const char* vendor, const char* product, unsigned char out[24]);
