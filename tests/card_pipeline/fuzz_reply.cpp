// Fuzz target: card replies (plain and wrapped) through the reply decoding,
// the secure-messaging unwrap and every parser of the device family, and
// command bytes through the APDU parser.
//
// Input: one selector byte, then the reply bytes. Selector bit 0: the command
// was wrapped; bits 1-3: the caller's buffer size class. Wrapped replies use
// the keys below (the corpus holds replies made with them).
#include "card/apdu.h"
#include "card/zumi_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

const unsigned char kEnc[32] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
const unsigned char kMac[32] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};

void load(ZumiPrototcol_DeviceManager& p, bool wrapped, const uint8_t* data, size_t n)
{
    p.set_response(data, (int)n);
    p.m_wrapped = wrapped ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    data++;
    size--;
    if (size > ZUMI_BUFFER_SIZE)
        size = ZUMI_BUFFER_SIZE;
    bool wrapped = sel & 1;
    static const int kSizes[8] = {0, 1, 4, 8, 16, 148, 255, 4096};
    int cap = kSizes[(sel >> 1) & 7];

    {
        ZumiPrototcol_DeviceManager p(kEnc, kMac, 1);
        load(p, wrapped, data, size);
        unsigned char out[4096];
        int length = cap;
        p.Zumi_Response_WithData(out, &length);
    }
    {
        ZumiPrototcol_DeviceManager p(kEnc, kMac, 1);
        load(p, wrapped, data, size);
        p.Zumi_Response_WithoutData();
    }
    {
        ZumiPrototcol_DeviceManager p(kEnc, kMac, 1);
        load(p, wrapped, data, size);
        unsigned long space = 0;
        p.Zumi_GetFSMaxSpace_Response(&space);
    }
    {
        ZumiPrototcol_DeviceManager p(kEnc, kMac, 1);
        load(p, wrapped, data, size);
        unsigned char out[8];
        p.Zumi_GetHealthStatus_Response(out);
    }
    {
        ZumiPrototcol_DeviceManager p(kEnc, kMac, 1);
        load(p, wrapped, data, size);
        struECCPublicBlob key;
        p.Zumi_SecureMessageGenEphemeral_Response(&key);
    }
    {
        ZumiPrototcol_DeviceManager p(kEnc, kMac, 1);
        load(p, wrapped, data, size);
        unsigned char out[4096];
        int length = cap;
        p.Zumi_GetChipID_Response(out, &length);
    }
    {
        // The unwrap on its own, over the whole input as reply data.
        unsigned char buf[4096];
        memcpy(buf, data, size);
        apdu a;
        int plain = 0;
        a.decrypt_sm_apdu(buf, (int)size, &plain, kEnc, kMac);
    }
    {
        apdu a;
        a.bytes2apdu(data, (int)size);
        apdu b;
        b.deserialize(data, (int)size);
    }
    return 0;
}
