// Fuzz target: untrusted card replies to the PIN, key-pair and session-key
// commands. Input: one selector byte, one switch byte (odd: wrapped
// commands, so the reply goes through the secure-messaging check), then the
// reply bytes.
#include "card/zumi_asym.h"
#include "card/zumi_pin.h"
#include "card/zumi_sessionkey.h"
#include "device/device_base.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A transport that ignores the command and answers every exchange with the same bytes. It only
// points into the fuzzer's buffer, so it must not be used after that input ends.
class reply_device : public device_base {
public:
    const uint8_t* reply = nullptr;
    size_t size = 0;
    int device_io(unsigned char*, int, unsigned char* out, int* out_length) override
    {
        // A reply larger than the caller's buffer is refused with an error and not cut short, so
        // the copy below stays within bounds.
        if ((int)size > *out_length)
            return 2;
        if (size)
            memcpy(out, reply, size);
        *out_length = (int)size;
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both control bytes must be present; after them, an empty reply is allowed.
    if (size < 2)
        return 0;
    static const unsigned char keys[64] = {1, 2, 3};
    reply_device dev;
    // The 64 bytes are split into two 32-byte keys, so wrapped commands have fixed channel keys
    // and a run can be repeated.
    dev.set_sm_keys((unsigned char*)keys, (unsigned char*)keys + 32);
    dev.reply = data + 2;
    dev.size = size - 2;
    int sm = data[1] & 1;
    unsigned char out[4096];
    unsigned char in[64] = {0};
    // The upper seven bits of the switch byte give the claimed buffer size: at most 127 * 32 =
    // 4064, which fits the 4096 bytes of out.
    int length = (int)(data[1] >> 1) * 32;
    unsigned long alg = 0;
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    unsigned char ac1 = 0, ac2 = 0;
    struECCPublicBlob blob;
    zumiapi_pinmgr pin(&dev, sm);
    zumiapi_keypairmgr asym(&dev, sm);
    zumiapi_sessionkeymgr sk(&dev, sm);
    // Values 0 to 14 have a case of their own and 15 falls to the default.
    switch (data[0] % 16) {
    case 0: pin.GetChallenge(16, out); break;
    case 1: pin.GenRandom(length, out); break;
    case 2: pin.InternalAuth(in, 8, out, &length); break;
    case 3: pin.GetPinInfo(2, &alg, &a, &b, (struAccessControl*)&ac1, (struAccessControl*)&ac2, &c, &d, &e); break;
    case 4: {
        int count = length / 32;
        unsigned long algs[8];
        int bytes[8];
        // The two arrays hold 8 entries while length / 32 can reach 127, so the count is capped
        // before the call.
        if (count > 8)
            count = 8;
        pin.GetKeysInfo(3, &count, algs, bytes);
        break;
    }
    case 5: asym.AsymExportPub(0x4400, &alg, &a, &b, out, &length); break;
    case 6: asym.AsymWrapExportPri(1, 0x4500, &alg, &a, &b, out, &length); break;
    case 7: asym.AsymExportSessionKey(2, 0x4500, &alg, out, &length); break;
    case 8: asym.AsymSign(0x4500, 0x40000013, in, 32, out, &length); break;
    case 9: asym.AsymPrivateDecryption(0x4500, in, 64, out, &length); break;
    case 10: sk.SessionKASGenerateEphemeral(0x40001011, 0, &blob); break;
    case 11: sk.GetSessionKeyInfo(2, &alg); break;
    case 12: sk.SymExportSessionKey(1, 2, &alg, out, &length); break;
    case 13: sk.SymEncryptUpdate(in, 16, out, &length); break;
    case 14: sk.SymDecryptFinal(nullptr, 0, out, &length); break;
    default: pin.VerifyPin(2, 0, in, 16); break;
    }
    return 0;
}
