#pragma once
// Small helpers shared by the mechanism contexts.
#include <stddef.h>

#include "base/vq_pkcs11.h"

class pkcs11_key_ctx;
class pkcs11_object;

// Equality of two byte strings in time that depends only on the length.
bool vq_equal_ct(const unsigned char* a, const unsigned char* b, size_t n);

// The answer to a call whose output of `need` bytes may not fit: NULL out,
// the length query (need written, CKR_OK); a shorter *out_len, need written
// and CKR_BUFFER_TOO_SMALL. False: the buffer has room and the call goes on.
bool vq_size_answer(const void* out, CK_ULONG* out_len, CK_ULONG need, CK_RV* answer);

// Reads an attribute into a caller buffer: absent CKR_ATTRIBUTE_TYPE_INVALID,
// longer than the buffer CKR_BUFFER_TOO_SMALL; *len gets the value's length.
CK_RV vq_read_value(const pkcs11_object* o, CK_ATTRIBUTE_TYPE type, unsigned char* buf, CK_ULONG size, CK_ULONG* len);

// The one-shot sign and verify of a multi-part context: init, update and
// final in turn, stopping at the first failure.
CK_RV vq_sign_in_one(pkcs11_key_ctx* ctx, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV vq_verify_in_one(pkcs11_key_ctx* ctx, const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig,
                       CK_ULONG sig_len);
