#pragma once
// Small helpers shared by the mechanism contexts.
#include <stddef.h>

#include "base/vq_pkcs11.h"

class pkcs11_object;

// Overwrites memory in a way the compiler keeps.
void vq_wipe(void* p, size_t n);

// Equality of two byte strings in time that depends only on the length.
bool vq_equal_ct(const unsigned char* a, const unsigned char* b, size_t n);

// A result of the card library as a PKCS#11 result (vq_card_result_rv).
CK_RV vq_card_result(long rc);

// Reads an attribute into a caller buffer: absent CKR_ATTRIBUTE_TYPE_INVALID,
// longer than the buffer CKR_BUFFER_TOO_SMALL; *len gets the value's length.
CK_RV vq_read_value(const pkcs11_object* o, CK_ATTRIBUTE_TYPE type, unsigned char* buf, CK_ULONG size,
                    CK_ULONG* len);
