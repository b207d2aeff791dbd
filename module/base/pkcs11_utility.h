#pragma once
// Stateless text, byte and random helpers, the exported text functions and
// the PKCS#11 name tables.
#include "vq_export.h"
#include "vq_pkcs11.h"

class pkcs11_utility {
public:
    void DES_set_odd_parity(unsigned char key[8]);
    char* generate_rand_string(char* text, long length);
    void fill_buff_with_random(unsigned char* buffer, long length);
    void string_fill_with_blank(char* buffer, long length);
    void string_copy_fill_with_blank(char* field, const char* text, long length);
    long string_replace_with_blank(char* text, long length);
    long string_exists(const char* list, long length, const char* text);
    long pkcs11_unicode_to_ascii(const unsigned short* units, int count, char* out);
    long pkcs11_ascii_to_unicode(const char* text, unsigned short* out, int* size);
    void byte2string(const unsigned char* bytes, long length, char* text);
    void reverse_bytes(unsigned char* buffer, long length);
    int pkcs11_is_string(const char* text);
    // Copies a blank-padded field without its trailing blanks (no NUL);
    // returns the number of bytes copied.
    long string_copy_without_blank(char* out, const char* field, long length);
};

// Fills the buffer from the platform's cryptographic random source; false on failure.
bool vq_random_bytes(unsigned char* buffer, unsigned long length);

VQ_EXPORT_C char* my_strdup(const char* text);
VQ_EXPORT_C int my_strnicmp(const char* a, const char* b, int n);
VQ_EXPORT_C void my_itoa(unsigned long value, char* out, unsigned base);
VQ_EXPORT_C char* my_strlwr(char* text);

struct vq_name_row {
    CK_ULONG value;
    char name[64];
};
extern const vq_name_row object_types[8];
extern const vq_name_row attribute_types[102];

const char* pkcs11_object_get_type_string(CK_OBJECT_CLASS value);
const char* pkcs11_object_get_attribute_string(CK_ATTRIBUTE_TYPE value);
