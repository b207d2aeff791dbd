#include "mechanism/mech_util.h"

#include <string.h>

#include "mechanism/card_result.h"
#include "pkcs11/pkcs11_object.h"

void vq_wipe(void* p, size_t n) {
    if (!p || !n) return;
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

bool vq_equal_ct(const unsigned char* a, const unsigned char* b, size_t n) {
    unsigned char d = 0;
    for (size_t i = 0; i < n; ++i) d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

CK_RV vq_card_result(long rc) { return vq_card_result_rv(rc); }

CK_RV vq_read_value(const pkcs11_object* o, CK_ATTRIBUTE_TYPE type, unsigned char* buf, CK_ULONG size,
                    CK_ULONG* len) {
    *len = 0;
    if (!o) return CKR_KEY_HANDLE_INVALID;
    CK_ULONG n = 0;
    CK_RV rv = o->get_attribute2(type, nullptr, &n);
    if (rv != CKR_OK) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (n > size) return CKR_BUFFER_TOO_SMALL;
    n = size;
    rv = o->get_attribute2(type, buf, &n);
    if (rv != CKR_OK) return rv;
    *len = n;
    return CKR_OK;
}
