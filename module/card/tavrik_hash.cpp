// Card C interface: hash and MAC commands and the one-shot forms.
#include "card/tavrik_hash.h"

#include "card/tavrik_frame.h"
#include "card/zumi_hash.h"

// The init, update and final steps carry no context argument: dev alone links them, so two digests
// interleaved on one handle could not be told apart by these calls.
VQ_EXPORT_C int Tavrik_HashInit(device_base* dev, unsigned long algorithm)
{
    return tavrik_call<zumiapi_hashmgr>(dev, [&](zumiapi_hashmgr& api) { return api.HashInit(algorithm); });
}

VQ_EXPORT_C int Tavrik_HashUpdate(device_base* dev, unsigned char* data, unsigned length)
{
    return tavrik_call<zumiapi_hashmgr>(dev, [&](zumiapi_hashmgr& api) { return api.HashUpdate(data, length); });
}

VQ_EXPORT_C int Tavrik_HashFinal(device_base* dev, unsigned char* data, unsigned length, unsigned char* digest,
                                 int* digest_length)
{
    return tavrik_call<zumiapi_hashmgr>(dev, [&](zumiapi_hashmgr& api) {
        return api.HashFinal(data, length, digest, digest_length);
    });
}

VQ_EXPORT_C int Tavrik_MacInit(device_base* dev, unsigned long algorithm)
{
    return tavrik_call<zumiapi_macmgr>(dev, [&](zumiapi_macmgr& api) { return api.MacInit(algorithm); });
}

// The MAC functions take char buffers where zumiapi_macmgr wants unsigned char. The casts change
// only the pointer type, so the bytes and the length go through as given.
VQ_EXPORT_C int Tavrik_MacUpdate(device_base* dev, char* data, unsigned length)
{
    return tavrik_call<zumiapi_macmgr>(dev, [&](zumiapi_macmgr& api) {
        return api.MacUpdate((const unsigned char*)data, length);
    });
}

VQ_EXPORT_C int Tavrik_MacFinal(device_base* dev, char* data, unsigned length, char* mac, int* mac_length)
{
    return tavrik_call<zumiapi_macmgr>(dev, [&](zumiapi_macmgr& api) {
        return api.MacFinal((const unsigned char*)data, length, (unsigned char*)mac, mac_length);
    });
}

namespace {

// Init, one update per whole 1024-byte piece, and a final with the rest.
template <class Init, class Update, class Final>
int one_shot(device_base* dev, char* data, int length, Init init, Update update, Final final_step)
{
    // A negative length or missing data cannot be sent (the handle is checked first).
    if (length < 0 || (length > 0 && !data))
        return tavrik_valid(dev) ? ZUMI_ERR_ENCODE : 1;
    // A failed init ends the run before any data is passed on. A failed update returns in the same
    // way, without the final step.
    int rc = init();
    if (rc)
        return rc;
    // The division rounds down: a length of 2500 gives 2 pieces and leaves 452 bytes for the final
    // step, while 1000 gives no piece and the loop is skipped.
    int pieces = length / ZUMI_HASH_PIECE;
    for (int i = 0; i < pieces; ++i) {
        rc = update((unsigned char*)data + (long)i * ZUMI_HASH_PIECE, (unsigned)ZUMI_HASH_PIECE);
        if (rc)
            return rc;
    }
    // An exact multiple leaves nothing over: 2048 gives two updates, then a final with a null
    // pointer and length 0. A length of 0 gives init and that same empty final, which is why data
    // may be null then.
    unsigned rest = (unsigned)(length % ZUMI_HASH_PIECE);
    return final_step(rest ? (unsigned char*)data + (long)pieces * ZUMI_HASH_PIECE : nullptr, rest);
}

}  // namespace

VQ_EXPORT_C int Tavrik_Hash(device_base* dev, unsigned long algorithm, char* data, int length, unsigned char* digest,
                            int* digest_length)
{
    return one_shot(
        dev, data, length, [&] { return Tavrik_HashInit(dev, algorithm); },
        [&](unsigned char* p, unsigned n) { return Tavrik_HashUpdate(dev, p, n); },
        [&](unsigned char* p, unsigned n) { return Tavrik_HashFinal(dev, p, n, digest, digest_length); });
}

VQ_EXPORT_C int Tavrik_Mac(device_base* dev, int algorithm, char* data, int length, char* mac, int* mac_length)
{
    // The int is widened through unsigned so that its sign bit does not spread where unsigned long
    // has 64 bits: -1 becomes 0xFFFFFFFF, not 0xFFFFFFFFFFFFFFFF.
    return one_shot(
        dev, data, length, [&] { return Tavrik_MacInit(dev, (unsigned long)(unsigned)algorithm); },
        [&](unsigned char* p, unsigned n) { return Tavrik_MacUpdate(dev, (char*)p, n); },
        [&](unsigned char* p, unsigned n) { return Tavrik_MacFinal(dev, (char*)p, n, mac, mac_length); });
}
