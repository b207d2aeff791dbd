// Card C interface: PIN and authentication functions.
#include "card/tavrik_keys.h"

#include "card/tavrik_frame.h"
#include "card/zumi_pin.h"

namespace {

// Fixes the manager type to zumiapi_pinmgr, so each function below supplies just the method to
// run. The bodies capture their parameters by reference, which holds only while the exported
// function is still active: a body must run before this returns and must not be stored for later.
template <class Body>
int pin_call(device_base* dev, Body body)
{
    return tavrik_call<zumiapi_pinmgr>(dev, body);
}

}  // namespace

VQ_EXPORT_C int Tavrik_InstallPin(device_base* dev, int pin_id, unsigned long algorithm, int tries, char* value,
                                  int length, struAccessControl* first, struAccessControl* second, int option1,
                                  int option2, int p1)
{
    // PINs and secret keys share InstallKey and are told apart by the key type constant. The PIN
    // form is the one that hands on the caller's tries and options.
    return pin_call(dev, [&](zumiapi_pinmgr& api) {
        return api.InstallKey(pin_id, algorithm, tries, ZUMI_KEY_TYPE_PIN, (const unsigned char*)value, length, first,
                              second, option1, option2, p1);
    });
}

VQ_EXPORT_C int Tavrik_InstallSecretKey(device_base* dev, int key_id, unsigned long algorithm, unsigned char* value,
                                        int length, struAccessControl* first, struAccessControl* second, int p1)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) {
        // The 0 after algorithm fills the tries place and the two before p1 fill the options. They
        // are positional, so a change in the InstallKey parameter order must be followed here and
        // in Tavrik_InstallPin.
        return api.InstallKey(key_id, algorithm, 0, ZUMI_KEY_TYPE_SECRET, value, length, first, second, 0, 0, p1);
    });
}

VQ_EXPORT_C int Tavrik_GetChallenge(device_base* dev, int length, unsigned char* out)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) { return api.GetChallenge(length, out); });
}

VQ_EXPORT_C int Tavrik_DRBGGenRandom(device_base* dev, int length, unsigned char* out)
{
    // GenRandom and GetChallenge take the same arguments, so the method name is all that separates
    // this function from the one above.
    return pin_call(dev, [&](zumiapi_pinmgr& api) { return api.GenRandom(length, out); });
}

VQ_EXPORT_C int Tavrik_DeviceAuth(device_base* dev, int key_id, unsigned char* data, int length)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) { return api.DeviceAuth(key_id, data, length); });
}

VQ_EXPORT_C int Tavrik_InternalAuth(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                    int* out_length)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) { return api.InternalAuth(data, length, out, out_length); });
}

VQ_EXPORT_C int Tavrik_VerifyPin(device_base* dev, int pin_id, int p1, unsigned char* data, int length)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) { return api.VerifyPin(pin_id, p1, data, length); });
}

VQ_EXPORT_C int Tavrik_GetPinInfo(device_base* dev, int pin_id, unsigned long* algorithm, int* count, int* tries,
                                  struAccessControl* first, struAccessControl* second, int* byte8, int* byte9,
                                  int* state)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) {
        // The pointers are handed on as they are. Five of them are int*, namely count, tries,
        // byte8, byte9 and state, so a wrong order here would compile and put results in the wrong
        // variables.
        return api.GetPinInfo(pin_id, algorithm, count, tries, first, second, byte8, byte9, state);
    });
}

VQ_EXPORT_C int Tavrik_GetSecretKeysInfo(device_base* dev, int key_id, int* count, unsigned long* algorithms,
                                         int* bytes)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) { return api.GetKeysInfo(key_id, count, algorithms, bytes); });
}

VQ_EXPORT_C int Tavrik_ChangePin(device_base* dev, int pin_id, int p1, unsigned char* proof, int proof_length,
                                 char* value, int length)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) {
        // Only value needs a cast, since this interface declares it as char while proof is already
        // unsigned char.
        return api.ChangePin(pin_id, p1, proof, proof_length, (const unsigned char*)value, length);
    });
}

VQ_EXPORT_C int Tavrik_UnblockPin(device_base* dev, int pin_id, int p1, unsigned char* proof, int proof_length,
                                  char* value, int length)
{
    return pin_call(dev, [&](zumiapi_pinmgr& api) {
        // The arguments match those of ChangePin one for one; picking the wrong method would still
        // compile.
        return api.UnblockPin(pin_id, p1, proof, proof_length, (const unsigned char*)value, length);
    });
}

VQ_EXPORT_C int Tavrik_UnloadPin(device_base* dev, int pin_id, char* data, int length)
{
    return pin_call(dev,
                    [&](zumiapi_pinmgr& api) { return api.UnloadPin(pin_id, (const unsigned char*)data, length); });
}

VQ_EXPORT_C int Tavrik_ClearSecureState(device_base* dev, int p1, int p2)
{
    // Names no PIN: p1 and p2 are all that the command gets, in the caller's order.
    return pin_call(dev, [&](zumiapi_pinmgr& api) { return api.ClearSecureState(p1, p2); });
}
