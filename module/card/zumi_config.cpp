/*
 * Reads and changes the device's USB identity, its reader and vendor names and its CD settings,
 * and can ask for a USB reset. Builders produce the commands through set_command and get_command,
 * the protocol methods pass them to request(), and the zumiapi_configuremgr calls hand the outcome
 * to run() with a lambda that reads the reply. Setting and getting one item share an instruction
 * byte and differ in P1. Replies with data are first read into a local buffer and reach the caller
 * after the length checks.
 */
#include "card/zumi_config.h"

#include <cstring>

namespace {

// Used as it stands for all commands in this file, without going through GetCLA.
const int CFG_CLA = 0xF0;
const int VIDPID_AREA = 32;
// Room for any text reply read by read_text, whatever the size of the caller's buffer.
const int TEXT_AREA = 1024;
// Spelled out letter by letter so that there is no terminating zero: sizeof gives 9, the exact
// number of bytes to send.
const unsigned char kUsbReset[9] = {'u', 's', 'b', '.', 'r', 'e', 's', 'e', 't'};

// The length is tested while still unsigned. Cast first, 0x80000000 would turn negative and slip
// under the limit. The command is returned even when no data was attached, so the refusal comes
// later, at encoding.
apdu* set_command(int ins, const unsigned char* data, unsigned length, const char* label)
{
    apdu* a = new_apdu(APDU_CASE_3_AUTO, CFG_CLA, ins, 0x00, 0x00, label);
    // Without data (or with more than any command can carry) the encoder refuses it: 2.
    if (a && length <= 65535u)
        a->set_lc_data(data, (int)length);
    return a;
}

apdu* get_command(int ins, const char* label)
{
    apdu* a = new_apdu(APDU_CASE_2_AUTO, CFG_CLA, ins, 0x01, 0x00, label);
    // Under ISO 7816 a zero Le asks for the maximum, not for nothing, so the getters need not know
    // the reply's size.
    if (a)
        a->set_le(0);
    return a;
}

}  // namespace

// Fills two fixed fields, vendor in bytes 0 to 7 and product in 8 to 23, padded with spaces and
// without a terminator. The vendor "Disk" becomes those four letters and four spaces; a longer
// text is cut. strnlen stops at the field width, so a full-width text need not end in a zero. Null
// leaves its field blank.
void zumi_cd_inquiry(const char* vendor, const char* product, unsigned char out[24])
{
    memset(out, 0x20, 24);
    if (vendor)
        memcpy(out, vendor, strnlen(vendor, 8));
    if (product)
        memcpy(out + 8, product, strnlen(product, 16));
}

// ---- builders

apdu* apdu_configure_manager::create_apdu_configure_vidpid_init(unsigned vid, unsigned pid)
{
    // Two 16-bit values, high byte first: vid 0x1234 and pid 0x0056 give 12 34 00 56. Higher bits
    // are dropped.
    const unsigned char d[4] = {(unsigned char)(vid >> 8), (unsigned char)vid, (unsigned char)(pid >> 8),
                                (unsigned char)pid};
    return set_command(0x10, d, 4, "SetUSBVIDPID");
}

apdu* apdu_configure_manager::create_apdu_configure_reader(const unsigned char* name, unsigned length)
{
    return set_command(0x20, name, length, "SetReaderName");
}

// Takes no length: inquiry must point to 24 readable bytes, as zumi_cd_inquiry produces them.
apdu* apdu_configure_manager::create_apdu_configure_CD_inquiry(const unsigned char* inquiry)
{
    return set_command(0x30, inquiry, 24, "SetCDInquriy");
}

// The switch travels in P1, so the command has no data. Just the low byte of on counts; 256 would
// be sent as 0.
apdu* apdu_configure_manager::create_apdu_enable_CD(unsigned on)
{
    return new_apdu(APDU_CASE_1, CFG_CLA, 0x40, on & 0xFF, 0x00, "EnableDisableCD");
}

apdu* apdu_configure_manager::create_apdu_configure_vendor(const unsigned char* name, unsigned length)
{
    return set_command(0x12, name, length, "SetVendorName");
}

apdu* apdu_configure_manager::create_apdu_get_vidpid() { return get_command(0x10, "GetUSBVIDPID"); }
apdu* apdu_configure_manager::create_apdu_get_reader() { return get_command(0x20, "GetReaderName"); }
apdu* apdu_configure_manager::create_apdu_get_CD_inquiry() { return get_command(0x30, "GetCDInquriy"); }
apdu* apdu_configure_manager::create_apdu_get_vendor() { return get_command(0x12, "GetVendorName"); }

apdu* apdu_configure_manager::create_apdu_usb_reset()
{
    return set_command(0x60, kUsbReset, sizeof kUsbReset, "USB Reset");
}

// ---- requests

#define CFG_REQUEST(call) return request(apdu_configure_manager(m_sm).call)

int ZumiPrototcol_ConfigureManager::Zumi_Configure_VIDPID_Request(unsigned vid, unsigned pid)
{
    CFG_REQUEST(create_apdu_configure_vidpid_init(vid, pid));
}
int ZumiPrototcol_ConfigureManager::Zumi_Configure_Reader_Request(const unsigned char* name, unsigned length)
{
    CFG_REQUEST(create_apdu_configure_reader(name, length));
}
int ZumiPrototcol_ConfigureManager::Zumi_Configure_CD_Inquiry_Request(const unsigned char* inquiry)
{
    CFG_REQUEST(create_apdu_configure_CD_inquiry(inquiry));
}
int ZumiPrototcol_ConfigureManager::Zumi_Enable_CD_Request(unsigned on) { CFG_REQUEST(create_apdu_enable_CD(on)); }
int ZumiPrototcol_ConfigureManager::Zumi_Configure_Vendor_Request(const unsigned char* name, unsigned length)
{
    CFG_REQUEST(create_apdu_configure_vendor(name, length));
}
int ZumiPrototcol_ConfigureManager::Zumi_GetVIDPID_Request() { CFG_REQUEST(create_apdu_get_vidpid()); }
int ZumiPrototcol_ConfigureManager::Zumi_GetReader_Request() { CFG_REQUEST(create_apdu_get_reader()); }
int ZumiPrototcol_ConfigureManager::Zumi_GetCDInquiry_Request() { CFG_REQUEST(create_apdu_get_CD_inquiry()); }
int ZumiPrototcol_ConfigureManager::Zumi_GetUSBVendor_Request() { CFG_REQUEST(create_apdu_get_vendor()); }
// Builds the request like the methods above, although its name lacks their suffix. The exchange
// itself is started by zumiapi_configuremgr::ResetUSB.
int ZumiPrototcol_ConfigureManager::Zumi_ResetUSB() { CFG_REQUEST(create_apdu_usb_reset()); }

#undef CFG_REQUEST

// ---- commands

int zumiapi_configuremgr::Configure_VIDPID(unsigned vid, unsigned pid)
{
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return run(p, p.Zumi_Configure_VIDPID_Request(vid, pid), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_configuremgr::Configure_Reader(const unsigned char* name, unsigned length)
{
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return run(p, p.Zumi_Configure_Reader_Request(name, length), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_configuremgr::Configure_CD_Inquiry(const char* vendor, const char* product)
{
    unsigned char inquiry[24];
    zumi_cd_inquiry(vendor, product, inquiry);
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return run(p, p.Zumi_Configure_CD_Inquiry_Request(inquiry), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_configuremgr::Enable_CD(unsigned on)
{
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return run(p, p.Zumi_Enable_CD_Request(on), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_configuremgr::Configure_USB_Vendor(const unsigned char* name, unsigned length)
{
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return run(p, p.Zumi_Configure_Vendor_Request(name, length), [&] { return p.Zumi_Response_WithoutData(); });
}

int zumiapi_configuremgr::Get_VIDPID(int* vid, int* pid)
{
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return run(p, p.Zumi_GetVIDPID_Request(), [&] {
        unsigned char area[VIDPID_AREA];
        // Goes in as the buffer's size and comes back as the number of bytes received, which is
        // why it is tested again below.
        int n = sizeof area;
        int rc = p.Zumi_Response_WithData(area, &n);
        if (rc)
            return rc;
        // Both values need two bytes each. A shorter reply is refused before either output is
        // written; a null output is simply skipped.
        if (n < 4)
            return 1;
        // Whole values, so that no stale high bytes of the caller's ints remain.
        if (vid)
            *vid = area[0] | area[1] << 8;
        if (pid)
            *pid = area[2] | area[3] << 8;
        return 0;
    });
}

// Common tail of the getters with a variable-length reply. built is the result of a request
// already made on p, so p must be that same object.
int zumiapi_configuremgr::read_text(ZumiPrototcol_ConfigureManager& p, int built, unsigned char* out, int* length)
{
    return run(p, built, [&] {
        unsigned char area[TEXT_AREA];
        int n = sizeof area;
        int rc = p.Zumi_Response_WithData(area, &n);
        if (rc)
            return rc;
        // On entry *length is the caller's room: with 5 there and an 8-byte reply the result is 1,
        // and both out and *length stay as they were. On success *length is the exact count, with
        // no terminating zero added.
        if (!length || *length < n || (n > 0 && !out))
            return 1;
        if (n > 0)
            memcpy(out, area, (size_t)n);
        *length = n;
        return 0;
    });
}

int zumiapi_configuremgr::Get_ReaderName(unsigned char* name, int* length)
{
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return read_text(p, p.Zumi_GetReader_Request(), name, length);
}

int zumiapi_configuremgr::Get_CDInquiry(unsigned char* data, int* length)
{
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return read_text(p, p.Zumi_GetCDInquiry_Request(), data, length);
}

int zumiapi_configuremgr::Get_USB_Vendor(unsigned char* name, int* length)
{
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return read_text(p, p.Zumi_GetUSBVendor_Request(), name, length);
}

int zumiapi_configuremgr::ResetUSB()
{
    // The exchange's and the card's failures are reported like those of any other command.
    auto p = keyed<ZumiPrototcol_ConfigureManager>();
    return run(p, p.Zumi_ResetUSB(), [&] { return p.Zumi_Response_WithoutData(); });
}
