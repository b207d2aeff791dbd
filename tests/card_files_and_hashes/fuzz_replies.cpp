// Fuzz target: card replies through the reply parsers of the configuration,
// hash, file and data-object commands (SELECT file information, record
// number and length, configuration reads, binary and data-object reads).
//
// Input: a selector byte, then the reply. Selector bits 0-3 choose the
// command, bit 4 sends it with the secure-messaging switch on (the reply is
// then unwrapped with the test keys), bits 5-7 the caller's buffer size class.
#include "card/zumi_config.h"
#include "card/zumi_file.h"
#include "card/zumi_hash.h"

#include "scripted_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    data++;
    size--;
    if (size > ZUMI_BUFFER_SIZE)
        size = ZUMI_BUFFER_SIZE;

    static const int caps[8] = {0, 1, 2, 8, 16, 37, 256, 4096};
    testsupport::scripted_device dev;
    unsigned char enc[32], mac[32];
    memset(enc, 0x11, sizeof enc);
    memset(mac, 0x22, sizeof mac);
    dev.set_sm_keys(enc, mac);
    dev.answer(testsupport::Bytes(data, data + size));
    int sm = (sel & 0x10) ? 1 : 0;
    int cap = caps[(sel >> 5) & 7];
    static unsigned char out[4096];
    int n = cap;
    struFILE f;
    int v = 0, p = 0;
    switch (sel & 0x0F) {
    case 0: {
        const unsigned char mf[2] = {0x3F, 0x00};
        if (zumiapi_filemgr(&dev, sm).SelectFileById(mf, &f) == 0) {
            int a1, a2;
            zumi_file_ac_offsets(&f, &a1, &a2);
        }
        break;
    }
    case 1: zumiapi_filemgr(&dev, sm).SelectParentDF(&f); break;
    case 2: zumiapi_filemgr(&dev, sm).ReadRecordLength(1, &v); break;
    case 3: zumiapi_filemgr(&dev, sm).AppendRecord((const unsigned char*)"r", 1, &v); break;
    case 4: zumiapi_filemgr(&dev, sm).ReadBinaryName("cardid", 0, 16, out, &n); break;
    case 5: zumiapi_filemgr(&dev, sm).ReadRecordName("rec", 1, out, &n); break;
    case 6: zumiapi_filemgr(&dev, sm).GetData(0x0106, out, &n); break;
    case 7: zumiapi_configuremgr(&dev, sm).Get_VIDPID(&v, &p); break;
    case 8: zumiapi_configuremgr(&dev, sm).Get_ReaderName(out, &n); break;
    case 9: zumiapi_configuremgr(&dev, sm).Get_CDInquiry(out, &n); break;
    case 10: zumiapi_hashmgr(&dev, sm).HashFinal(nullptr, 0, out, &n); break;
    case 11: zumiapi_macmgr(&dev, sm).MacFinal((const unsigned char*)"x", 1, out, &n); break;
    case 12: zumiapi_configuremgr(&dev, sm).ResetUSB(); break;
    default: ZumiPrototcol_FileManager::FillFileProps(&f, size ? data[0] & 1 : 0, data, (int)size); break;
    }
    // The output never grows past the caller's capacity.
    if (n > cap)
        __builtin_trap();
    return 0;
}
