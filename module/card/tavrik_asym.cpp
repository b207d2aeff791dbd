// Card C interface: asymmetric-key functions.
#include "card/tavrik_keys.h"

#include "card/tavrik_frame.h"
#include "card/zumi_asym.h"
#include "card/zumiapi_utility.h"

namespace {

// Fixes the API class to zumiapi_keypairmgr and leaves Body to be deduced, so each function below
// supplies only its own method call. The handle check, the secure-channel switch and the mapping
// of a failed allocation to ZUMI_ERR_ENCODE come from tavrik_call.
template <class Body>
int asym_call(device_base* dev, Body body)
{
    return tavrik_call<zumiapi_keypairmgr>(dev, body);
}

}  // namespace

// The public and the private half get separate file ids, public first. Both are plain ints, so
// swapping them would compile without a warning.
VQ_EXPORT_C int Tavrik_AsymGenKeypair(device_base* dev, int pub_fid, int pri_fid, unsigned long algorithm, int option1,
                                      int option2)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymGenKeypair(pub_fid, pri_fid, algorithm, option1, option2);
    });
}

// Algorithm and options go in by value here; the export counterpart takes pointers to the same
// three values.
VQ_EXPORT_C int Tavrik_AsymImportPub(device_base* dev, int fid, unsigned long algorithm, int option1, int option2,
                                     unsigned char* record, int length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymImportPub(fid, algorithm, option1, option2, record, length);
    });
}

// Takes the arguments of Tavrik_AsymImportPub with session_key put in front of the file id.
VQ_EXPORT_C int Tavrik_AsymWrapImportPub(device_base* dev, int session_key, int fid, unsigned long algorithm,
                                         int option1, int option2, unsigned char* record, int length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymWrapImportPub(session_key, fid, algorithm, option1, option2, record, length);
    });
}

// Unlike the public-key import, this one takes two file ids; they are forwarded in the order
// given, directly after session_key.
VQ_EXPORT_C int Tavrik_AsymWrapImportPri(device_base* dev, int session_key, int fid1, int fid2, unsigned long algorithm,
                                         int option1, int option2, unsigned char* record, int length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymWrapImportPri(session_key, fid1, fid2, algorithm, option1, option2, record, length);
    });
}

// The algorithm and both options are pointers, passed straight to the API along with out and
// length. On a bad handle the API is not reached and these variables keep their old contents, so
// check the return code before reading them.
VQ_EXPORT_C int Tavrik_AsymExportPub(device_base* dev, int fid, unsigned long* algorithm, int* option1, int* option2,
                                     unsigned char* out, int* length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymExportPub(fid, algorithm, option1, option2, out, length);
    });
}

VQ_EXPORT_C int Tavrik_AsymWrapExportPub(device_base* dev, int session_key, int fid, unsigned long* algorithm,
                                         int* option1, int* option2, unsigned char* out, int* length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymWrapExportPub(session_key, fid, algorithm, option1, option2, out, length);
    });
}

// Has the same parameter list as Tavrik_AsymWrapExportPub, so only the method called inside the
// lambda decides which half of the key pair is exported.
VQ_EXPORT_C int Tavrik_AsymWrapExportPri(device_base* dev, int session_key, int fid, unsigned long* algorithm,
                                         int* option1, int* option2, unsigned char* out, int* length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymWrapExportPri(session_key, fid, algorithm, option1, option2, out, length);
    });
}

// Runs the import and then calls zumi_wrap_key_forget for the same device and session_key, because
// a wrap key remembered under that number may no longer match after an import. The caller still
// receives the import's own code.
VQ_EXPORT_C int Tavrik_AsymImportSessionKey(device_base* dev, int session_key, int fid, unsigned long algorithm,
                                            unsigned char* key, int length)
{
    int rc = asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymImportSessionKey(session_key, fid, algorithm, key, length);
    });
    // The handle is checked again because rc alone cannot tell a rejected handle from a command
    // that returned 1. rc is deliberately not tested: the forget step runs after a failed import
    // too.
    if (tavrik_valid(dev))
        zumi_wrap_key_forget(dev, session_key);
    return rc;
}

// Leaves any remembered wrap key alone, since exporting does not replace the key under
// session_key.
VQ_EXPORT_C int Tavrik_AsymExportSessionKey(device_base* dev, int session_key, int fid, unsigned long* algorithm,
                                            unsigned char* out, int* length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymExportSessionKey(session_key, fid, algorithm, out, length);
    });
}

// Takes the data together with hash_algorithm; Tavrik_AsymSignHash takes neither.
VQ_EXPORT_C int Tavrik_AsymSign(device_base* dev, int fid, unsigned long hash_algorithm, unsigned char* data,
                                int length, unsigned char* out, int* out_length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymSign(fid, hash_algorithm, data, length, out, out_length);
    });
}

// No data or digest is passed in, so what is to be signed must be in place before this call.
VQ_EXPORT_C int Tavrik_AsymSignHash(device_base* dev, int fid, unsigned char* out, int* out_length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) { return api.AsymSignHash(fid, out, out_length); });
}

// Here data and length come before hash_algorithm, the reverse of Tavrik_AsymSign. The outcome is
// reported through the return code alone, as there is no output parameter.
VQ_EXPORT_C int Tavrik_AsymVerify(device_base* dev, int fid, unsigned char* data, int length,
                                  unsigned long hash_algorithm, unsigned char* signature, int signature_length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymVerify(fid, data, length, hash_algorithm, signature, signature_length);
    });
}

// Counterpart of Tavrik_AsymSignHash: only the signature is passed, so the hash it is checked
// against must already be in place.
VQ_EXPORT_C int Tavrik_AsymVerifyHash(device_base* dev, int fid, unsigned char* signature, int signature_length)
{
    return asym_call(dev,
                     [&](zumiapi_keypairmgr& api) { return api.AsymVerifyHash(fid, signature, signature_length); });
}

// This function and the three after it have identical parameter lists and differ only in the
// method they call. When copying one, change the method name inside the lambda as well, because
// the compiler will not notice a mismatch.
VQ_EXPORT_C int Tavrik_AsymPublicEncryption(device_base* dev, int fid, unsigned char* data, int length,
                                            unsigned char* out, int* out_length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymPublicEncryption(fid, data, length, out, out_length);
    });
}

VQ_EXPORT_C int Tavrik_AsymPrivateDecryption(device_base* dev, int fid, unsigned char* data, int length,
                                             unsigned char* out, int* out_length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymPrivateDecryption(fid, data, length, out, out_length);
    });
}

VQ_EXPORT_C int Tavrik_AsymPublicOperation(device_base* dev, int fid, unsigned char* data, int length,
                                           unsigned char* out, int* out_length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymPublicOperation(fid, data, length, out, out_length);
    });
}

// The int from the API is returned as it is, so a caller sees the same codes here as from the
// other operations, plus 1 for a bad handle.
VQ_EXPORT_C int Tavrik_AsymPrivateOperation(device_base* dev, int fid, unsigned char* data, int length,
                                            unsigned char* out, int* out_length)
{
    return asym_call(dev, [&](zumiapi_keypairmgr& api) {
        return api.AsymPrivateOperation(fid, data, length, out, out_length);
    });
}
