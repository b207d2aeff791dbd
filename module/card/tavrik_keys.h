/*
 * Declares the entry points for PIN, asymmetric-key and session-key work on a device handle, plus
 * key wrapping done on the host without a handle. Keys are named by integers, and a session key
 * must be in place under its number before a cipher run can use it. Tavrik_SymCryptInit picks that
 * key and the mode; the encrypt and decrypt calls after it name no key, so they rely on state left
 * behind on the device handle's side. Functions that may replace a session key also drop the wrap
 * key kept for it. Results are int codes, with 0 for success.
 */
#pragma once
// Card C interface: PIN and authentication, asymmetric-key, session-key and
// symmetric-cipher functions, session-key agreement and host key wrapping.
#include "base/vq_export.h"
#include "card/apdu.h"
#include "card/card_blobs.h"

// Both types are used here through pointers alone, so a forward declaration is enough and users of
// this header need not include their definitions.
class device_base;
struct struAccessControl;

// PINs and authentication
VQ_EXPORT_C int Tavrik_InstallPin(device_base* dev, int pin_id, unsigned long algorithm, int tries, char* value,
                                  int length, struAccessControl* first, struAccessControl* second, int option1,
                                  int option2, int p1);
// Has no tries or option parameters, unlike Tavrik_InstallPin: the implementation passes 0 for all
// three.
VQ_EXPORT_C int Tavrik_InstallSecretKey(device_base* dev, int key_id, unsigned long algorithm, unsigned char* value,
                                        int length, struAccessControl* first, struAccessControl* second, int p1);
VQ_EXPORT_C int Tavrik_GetChallenge(device_base* dev, int length, unsigned char* out);
VQ_EXPORT_C int Tavrik_DRBGGenRandom(device_base* dev, int length, unsigned char* out);
VQ_EXPORT_C int Tavrik_DeviceAuth(device_base* dev, int key_id, unsigned char* data, int length);
// Takes no key id, while Tavrik_DeviceAuth does, so the caller cannot choose a key in this call.
VQ_EXPORT_C int Tavrik_InternalAuth(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                    int* out_length);
// Here p1 comes second, right after pin_id, as in the change and unblock calls, but the two
// install functions take it last. It is a plain int in each of them, so a misplaced argument
// compiles without complaint.
VQ_EXPORT_C int Tavrik_VerifyPin(device_base* dev, int pin_id, int p1, unsigned char* data, int length);
VQ_EXPORT_C int Tavrik_GetPinInfo(device_base* dev, int pin_id, unsigned long* algorithm, int* count, int* tries,
                                  struAccessControl* first, struAccessControl* second, int* byte8, int* byte9,
                                  int* state);
VQ_EXPORT_C int Tavrik_GetSecretKeysInfo(device_base* dev, int key_id, int* count, unsigned long* algorithms,
                                         int* bytes);
// Two separate buffers go in, each with its own length: proof with proof_length, then value with
// length. Tavrik_UnblockPin has the same parameter list, so the compiler cannot tell a mix-up of
// the two functions.
VQ_EXPORT_C int Tavrik_ChangePin(device_base* dev, int pin_id, int p1, unsigned char* proof, int proof_length,
                                 char* value, int length);
VQ_EXPORT_C int Tavrik_UnblockPin(device_base* dev, int pin_id, int p1, unsigned char* proof, int proof_length,
                                  char* value, int length);
VQ_EXPORT_C int Tavrik_UnloadPin(device_base* dev, int pin_id, char* data, int length);
VQ_EXPORT_C int Tavrik_ClearSecureState(device_base* dev, int p1, int p2);

// Asymmetric keys
VQ_EXPORT_C int Tavrik_AsymGenKeypair(device_base* dev, int pub_fid, int pri_fid, unsigned long algorithm, int option1,
                                      int option2);
VQ_EXPORT_C int Tavrik_AsymImportPub(device_base* dev, int fid, unsigned long algorithm, int option1, int option2,
                                     unsigned char* record, int length);
// In the wrapping variants session_key stands before the file id, and both are int: swapped
// arguments compile and address the wrong objects.
VQ_EXPORT_C int Tavrik_AsymWrapImportPub(device_base* dev, int session_key, int fid, unsigned long algorithm,
                                         int option1, int option2, unsigned char* record, int length);
VQ_EXPORT_C int Tavrik_AsymWrapImportPri(device_base* dev, int session_key, int fid1, int fid2, unsigned long algorithm,
                                         int option1, int option2, unsigned char* record, int length);
// The export calls take algorithm and the options as pointers where the import calls take them as
// values, so the caller has to supply variables for them.
VQ_EXPORT_C int Tavrik_AsymExportPub(device_base* dev, int fid, unsigned long* algorithm, int* option1, int* option2,
                                     unsigned char* out, int* length);
VQ_EXPORT_C int Tavrik_AsymWrapExportPub(device_base* dev, int session_key, int fid, unsigned long* algorithm,
                                         int* option1, int* option2, unsigned char* out, int* length);
VQ_EXPORT_C int Tavrik_AsymWrapExportPri(device_base* dev, int session_key, int fid, unsigned long* algorithm,
                                         int* option1, int* option2, unsigned char* out, int* length);
VQ_EXPORT_C int Tavrik_AsymImportSessionKey(device_base* dev, int session_key, int fid, unsigned long algorithm,
                                            unsigned char* key, int length);
VQ_EXPORT_C int Tavrik_AsymExportSessionKey(device_base* dev, int session_key, int fid, unsigned long* algorithm,
                                            unsigned char* out, int* length);
// The hash algorithm stands before the data here but after it in Tavrik_AsymVerify, so the
// argument list of one cannot be copied to the other.
VQ_EXPORT_C int Tavrik_AsymSign(device_base* dev, int fid, unsigned long hash_algorithm, unsigned char* data,
                                int length, unsigned char* out, int* out_length);
VQ_EXPORT_C int Tavrik_AsymSignHash(device_base* dev, int fid, unsigned char* out, int* out_length);
VQ_EXPORT_C int Tavrik_AsymVerify(device_base* dev, int fid, unsigned char* data, int length,
                                  unsigned long hash_algorithm, unsigned char* signature, int signature_length);
VQ_EXPORT_C int Tavrik_AsymVerifyHash(device_base* dev, int fid, unsigned char* signature, int signature_length);
VQ_EXPORT_C int Tavrik_AsymPublicEncryption(device_base* dev, int fid, unsigned char* data, int length,
                                            unsigned char* out, int* out_length);
VQ_EXPORT_C int Tavrik_AsymPrivateDecryption(device_base* dev, int fid, unsigned char* data, int length,
                                             unsigned char* out, int* out_length);
VQ_EXPORT_C int Tavrik_AsymPublicOperation(device_base* dev, int fid, unsigned char* data, int length,
                                           unsigned char* out, int* out_length);
VQ_EXPORT_C int Tavrik_AsymPrivateOperation(device_base* dev, int fid, unsigned char* data, int length,
                                            unsigned char* out, int* out_length);

// Session keys and the card's cipher engine
VQ_EXPORT_C int Tavrik_SessionKASGenerateEphemeral(device_base* dev, unsigned long algorithm, int parameter,
                                                   struECCPublicBlob* out);
// Gives session_key a new value on the card, so a wrap key kept for that number is forgotten, even
// if the command fails.
VQ_EXPORT_C int Tavrik_SessionKDF(device_base* dev, unsigned long algorithm, unsigned long kdf, int session_key,
                                  unsigned long sym_algorithm, struOtherInfo* info, struECCPublicBlob* host_key);
VQ_EXPORT_C int Tavrik_GenSessionKey(device_base* dev, int session_key, unsigned long algorithm);
VQ_EXPORT_C int Tavrik_CreateSessionKey(device_base* dev, int session_key, unsigned long algorithm, unsigned char* key,
                                        int length);
// A query that leaves the session keys alone, so a wrap key kept for the number stays in use.
VQ_EXPORT_C int Tavrik_GetSessionKeyInfo(device_base* dev, int session_key, unsigned long* algorithm);
VQ_EXPORT_C int Tavrik_DestroySessionKey(device_base* dev, int session_key);
VQ_EXPORT_C int Tavrik_DestroyAllSessionKeys(device_base* dev);
VQ_EXPORT_C int Tavrik_SymImportSessionKey(device_base* dev, int wrap_key, int session_key, unsigned long algorithm,
                                           unsigned char* wrapped, int length);
// The wrapping key comes first and the key to be exported second. Both are int numbers, so a swap
// would go unnoticed by the compiler.
VQ_EXPORT_C int Tavrik_SymExportSessionKey(device_base* dev, int wrap_key, int session_key, unsigned long* algorithm,
                                           unsigned char* out, int* length);
// Has to come before the update and final calls, which carry neither key number, mode nor iv.
VQ_EXPORT_C int Tavrik_SymCryptInit(device_base* dev, int session_key, int mode, unsigned char* iv, int iv_length);
VQ_EXPORT_C int Tavrik_SymEncryptUpdate(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                        int* out_length);
VQ_EXPORT_C int Tavrik_SymEncryptFinal(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                       int* out_length);
VQ_EXPORT_C int Tavrik_SymDecryptUpdate(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                        int* out_length);
VQ_EXPORT_C int Tavrik_SymDecryptFinal(device_base* dev, unsigned char* data, int length, unsigned char* out,
                                       int* out_length);
// Saving leaves the session key in place and keeps its wrap key. Tavrik_SymLoadSessionKey below
// overwrites the session key, so it drops the wrap key.
VQ_EXPORT_C int Tavrik_SymSaveSessionKey(device_base* dev, int session_key, int key_number);
VQ_EXPORT_C int Tavrik_SymLoadSessionKey(device_base* dev, int session_key, int key_number);

// Agreement and host key wrapping
VQ_EXPORT_C int Tavrik_KASSessionKey(device_base* dev, int session_key, unsigned long sym_algorithm, unsigned char* out,
                                     int* length);
// Differs from Tavrik_KASSessionKey in using a static host key pair instead of passing none. Both
// return 1 at once for an invalid handle.
VQ_EXPORT_C int Tavrik_KASSessionKeyFast(device_base* dev, int session_key, unsigned long sym_algorithm,
                                         unsigned char* out, int* length);
VQ_EXPORT_C int Tavrik_SetSessionKey(device_base* dev, int wrap_key, int session_key, unsigned long algorithm,
                                     unsigned char* key, unsigned int length);
// On entry out_length holds the room in out, on success the wrapped size, which is length + 8. The
// input must be a multiple of 8 bytes and the key 16, 24 or 32 bytes long, else the result is 1
// and out_length is untouched.
VQ_EXPORT_C int Tavrik_SoftAESKeyWrap(unsigned char* kek, unsigned char kek_length, unsigned char* in, int length,
                                      unsigned char* out, int* out_length);
// Takes out_length as room on entry and stores the unwrapped size on success only; after a failure
// the caller's value is still there.
VQ_EXPORT_C int Tavrik_SoftAESKeyUnwrap(unsigned char* kek, unsigned char kek_length, unsigned char* in, int length,
                                        unsigned char* out, int* out_length);
// These two keep C++ linkage.
VQ_EXPORT int Tavrik_SoftDES3KeyWrap(unsigned char* kek, unsigned char kek_length, unsigned char* in, int length,
                                     unsigned char* out, int* out_length);
// With C++ linkage the exported name is mangled, so a caller needs this very declaration; looking
// up the plain name fails. Input must be a multiple of 4 bytes, not 8 as in the AES pair.
VQ_EXPORT int Tavrik_SoftDES3KeyUnwrap(unsigned char* kek, unsigned char kek_length, unsigned char* in, int length,
                                       unsigned char* out, int* out_length);
