/*
 * Provides byte and string helpers for a PKCS#11 module: random data, hex text, blank-padded
 * fields, DES parity, and names for object class and attribute numbers. The helpers keep no
 * changing state between calls and write into buffers the caller supplies, so the caller must size
 * them. Padded fields carry no terminating zero and have to be read back with their length, as
 * string_copy_without_blank does. Random helpers draw through vq_random_bytes, and both name
 * lookups go through find_name.
 */
#include "pkcs11_utility.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

// Vendor names known to the name table only.
#define CKA_ATTESTCERT 0x80000014UL
#define CKA_ATTESTSTATEMENT 0x80000015UL
#ifndef CKA_SUBPRIME_BITS
#define CKA_SUBPRIME_BITS 0x134UL
#endif

// Fills the buffer from the kernel and returns true only when every byte was delivered. On false
// the buffer may be partly filled, so its content must not be used. A length of 0 succeeds without
// touching it.
bool vq_random_bytes(unsigned char* buffer, unsigned long length)
{
    while (length > 0) {
        // getrandom may deliver fewer bytes than asked, for instance when a signal interrupts a
        // large request, so the loop moves on by what arrived and asks for the rest.
        ssize_t n = getrandom(buffer, length, 0);
        if (n < 0) {
            // A signal before any byte arrived is no failure; the same request is made again.
            if (errno == EINTR)
                continue;
            return false;
        }
        buffer += n;
        length -= static_cast<unsigned long>(n);
    }
    return true;
}

// Maps each byte value to the one with the same upper seven bits and an odd number of set bits.
// The local static is built once, on the first call, and C++11 makes that initialisation
// thread-safe.
static const unsigned char* odd_parity_table()
{
    static const struct table {
        unsigned char v[256];
        table()
        {
            for (int i = 0; i < 256; ++i) {
                // The lowest bit is left out of the count because it is the parity bit being set.
                // 0x03 gives 0x02, which has one bit and stays 0x02; 0x06 has two bits and becomes
                // 0x07.
                int bits = __builtin_popcount(static_cast<unsigned>(i & 0xfe));
                v[i] = static_cast<unsigned char>((i & 0xfe) | ((bits & 1) ? 0 : 1));
            }
        }
    } t;
    return t.v;
}

// Works in place on exactly eight bytes, so a longer triple-DES key needs one call for each
// eight-byte part. Only parity bits change, which DES leaves out of the key proper.
void pkcs11_utility::DES_set_odd_parity(unsigned char key[8])
{
    const unsigned char* t = odd_parity_table();
    for (int i = 0; i < 8; ++i)
        key[i] = t[key[i]];
}

// Appends random hex digits to the string already in text, which must therefore be terminated, if
// only as an empty string. Returns text, or null for a null buffer, a length below 2 or failed
// random data; in the last case digits from earlier chunks may remain.
char* pkcs11_utility::generate_rand_string(char* text, long length)
{
    if (!text || length < 2)
        return nullptr;
    // One byte makes two digits, so an odd length is rounded down: 7 gives 3 bytes and 6 digits.
    // The terminating zero comes on top of length.
    long n = length / 2;
    char* p = text + strlen(text);
    unsigned char b[64];
    while (n > 0) {
        long chunk = n < 64 ? n : 64;
        if (!vq_random_bytes(b, static_cast<unsigned long>(chunk)))
            return nullptr;
        for (long i = 0; i < chunk; ++i) {
            sprintf(p, "%02x", b[i]);
            p += 2;
        }
        n -= chunk;
    }
    return text;
}

void pkcs11_utility::fill_buff_with_random(unsigned char* buffer, long length)
{
    if (!buffer || length <= 0)
        return;
    vq_random_bytes(buffer, static_cast<unsigned long>(length));
    // The result is meant to hold no zero byte, so each zero is drawn again by itself. A redraw
    // can give zero too, hence the inner while.
    for (long i = 0; i < length; ++i) {
        while (buffer[i] == 0) {
            if (!vq_random_bytes(&buffer[i], 1))
                buffer[i] = 0xff;
        }
    }
}

void pkcs11_utility::string_fill_with_blank(char* buffer, long length)
{
    if (buffer && length > 0)
        memset(buffer, ' ', static_cast<size_t>(length));
}

// Writes a field of exactly length bytes with no terminating zero: "ab" with length 5 becomes "ab"
// and three blanks. Longer text is cut, null text gives a field of blanks, and the two buffers
// must not overlap.
void pkcs11_utility::string_copy_fill_with_blank(char* field, const char* text, long length)
{
    if (!field || length <= 0)
        return;
    size_t n = text ? strnlen(text, static_cast<size_t>(length)) : 0;
    if (n)
        memcpy(field, text, n);
    memset(field + n, ' ', static_cast<size_t>(length) - n);
}

// Pads in place, overwriting everything from the first zero byte to the end of the field. Text
// that already fills the field is left alone. The return value is 0 in every case.
long pkcs11_utility::string_replace_with_blank(char* text, long length)
{
    if (!text || length <= 0)
        return 0;
    size_t n = strnlen(text, static_cast<size_t>(length));
    if (n < static_cast<size_t>(length))
        memset(text + n, ' ', static_cast<size_t>(length) - n);
    return 0;
}

// Searches a list of zero-terminated strings laid end to end and closed by an empty one. Returns 0
// when found and -1 otherwise, so the result must not be read as a boolean.
long pkcs11_utility::string_exists(const char* list, long, const char* text)
{
    if (!list || !text)
        return -1;
    // Steps over one string and its zero at a time. The empty entry ends the walk, so searching
    // for an empty text gives -1.
    for (const char* p = list; *p; p += strlen(p) + 1) {
        if (strcmp(p, text) == 0)
            return 0;
    }
    return -1;
}

// Keeps only the low byte of each unit, so 0x0041 becomes 'A' but 0x0141 does too. out needs count
// + 1 bytes for the terminating zero; null units give an empty string.
long pkcs11_utility::pkcs11_unicode_to_ascii(const unsigned short* units, int count, char* out)
{
    if (!out)
        return 0;
    int i = 0;
    for (; units && i < count; ++i)
        out[i] = static_cast<char>(units[i] & 0xff);
    out[i < 0 ? 0 : i] = '\0';
    return 0;
}

long pkcs11_utility::pkcs11_ascii_to_unicode(const char* text, unsigned short* out, int* size)
{
    if (!text || !size || *size < 0)
        return 1;
    size_t n = strlen(text);
    // *size counts bytes, not units: the room available on entry, the bytes written on success.
    // "abc" needs at least 8 and sets it to 6. When the room is too small, 1 is returned and *size
    // stays as it was.
    if (static_cast<size_t>(*size) < 2 * n + 2)
        return 1;
    // The cast stops a negative char from being sign-extended: 0xe9 becomes 0x00e9, not 0xffe9.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(text[i]);
    *size = static_cast<int>(2 * n);
    return 0;
}

// Appends two lower-case hex digits per byte to the string already in text, so text must be
// terminated beforehand and have room for 2 * length more characters and the zero.
void pkcs11_utility::byte2string(const unsigned char* bytes, long length, char* text)
{
    if (!bytes || !text)
        return;
    char* p = text + strlen(text);
    for (long i = 0; i < length; ++i) {
        sprintf(p, "%02x", bytes[i]);
        p += 2;
    }
}

void pkcs11_utility::reverse_bytes(unsigned char* buffer, long length)
{
    if (!buffer || length < 2)
        return;
    // Swaps pairs from the outside in. With an odd length the middle byte stays: for 5 bytes, 0
    // goes with 4, 1 with 3, and 2 is untouched.
    for (long i = 0; i < length / 2; ++i) {
        unsigned char t = buffer[i];
        buffer[i] = buffer[length - 1 - i];
        buffer[length - 1 - i] = t;
    }
}

// Returns 1 when each character is printable ASCII, blank included. Tabs, line ends and bytes
// above 0x7e give 0; an empty string gives 1 and null gives 0.
int pkcs11_utility::pkcs11_is_string(const char* text)
{
    if (!text)
        return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p > 0x7e)
            return 0;
    }
    return 1;
}

// Copies a padded field without its trailing blanks and returns the number of bytes copied. Blanks
// inside the text stay. No terminating zero is added, so the caller needs the returned length; a
// field of blanks gives 0.
long pkcs11_utility::string_copy_without_blank(char* out, const char* field, long length)
{
    if (!out || !field || length <= 0)
        return 0;
    long n = length;
    while (n > 0 && field[n - 1] == ' ')
        --n;
    memcpy(out, field, static_cast<size_t>(n));
    return n;
}

// The copy comes from malloc, so the caller must release it with free, not delete. Null comes back
// for null input or when memory runs out.
char* my_strdup(const char* text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p)
        memcpy(p, text, n);
    return p;
}

// Compares without regard to case and returns the difference of the first unequal characters in
// lower case: "ABc" against "abD" gives -1. Null sorts before any string, and two nulls are equal.
int my_strnicmp(const char* a, const char* b, int n)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    // An n of 0 or less means no limit, so the whole strings are compared; the check for a zero
    // character then ends the loop.
    for (int i = 0; n <= 0 || i < n; ++i) {
        int ca = tolower(static_cast<unsigned char>(a[i]));
        int cb = tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb || ca == 0)
            return ca - cb;
    }
    return 0;
}

// Writes value in a base from 2 to 36 with lower-case letters as digits; another base gives an
// empty string. out must have room for the digits and the zero, up to 65 bytes for a 64-bit value
// in base 2.
void my_itoa(unsigned long value, char* out, unsigned base)
{
    if (!out)
        return;
    if (base < 2 || base > 36) {
        out[0] = '\0';
        return;
    }
    char tmp[72];
    int n = 0;
    // Digits come out lowest first: 26 in base 10 gives '6', then '2', and the loop after this one
    // reverses them to "26". Testing at the end lets 0 still produce one digit.
    do {
        unsigned d = static_cast<unsigned>(value % base);
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        value /= base;
    } while (value);
    for (int i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    out[n] = '\0';
}

// Changes the string in place, so it must not be given a string literal. Returns the same pointer,
// null included.
char* my_strlwr(char* text)
{
    if (!text)
        return text;
    for (char* p = text; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

const vq_name_row object_types[8] = {{CKO_DATA, "CKO_DATA"},
                                     {CKO_CERTIFICATE, "CKO_CERTIFICATE"},
                                     {CKO_PUBLIC_KEY, "CKO_PUBLIC_KEY"},
                                     {CKO_PRIVATE_KEY, "CKO_PRIVATE_KEY"},
                                     {CKO_SECRET_KEY, "CKO_SECRET_KEY"},
                                     {CKO_HW_FEATURE, "CKO_HW_FEATURE"},
                                     {CKO_DOMAIN_PARAMETERS, "CKO_DOMAIN_PARAMETERS"},
                                     {CKO_MECHANISM, "CKO_MECHANISM"}};

// Searched from the top, so row order decides where two names share a number: CKA_SUBPRIME_BITS
// hides CKA_SUB_PRIME_BITS, and CKA_ECDSA_PARAMS hides CKA_EC_PARAMS. The array size must match
// the rows, since surplus rows would be zero-filled with a null name.
const vq_name_row attribute_types[102] = {{CKA_CLASS, "CKA_CLASS"},
                                          {CKA_TOKEN, "CKA_TOKEN"},
                                          {CKA_PRIVATE, "CKA_PRIVATE"},
                                          {CKA_LABEL, "CKA_LABEL"},
                                          {CKA_APPLICATION, "CKA_APPLICATION"},
                                          {CKA_VALUE, "CKA_VALUE"},
                                          {CKA_OBJECT_ID, "CKA_OBJECT_ID"},
                                          {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE"},
                                          {CKA_ISSUER, "CKA_ISSUER"},
                                          {CKA_SERIAL_NUMBER, "CKA_SERIAL_NUMBER"},
                                          {CKA_AC_ISSUER, "CKA_AC_ISSUER"},
                                          {CKA_OWNER, "CKA_OWNER"},
                                          {CKA_ATTR_TYPES, "CKA_ATTR_TYPES"},
                                          {CKA_TRUSTED, "CKA_TRUSTED"},
                                          {CKA_CERTIFICATE_CATEGORY, "CKA_CERTIFICATE_CATEGORY"},
                                          {CKA_JAVA_MIDP_SECURITY_DOMAIN, "CKA_JAVA_MIDP_SECURITY_DOMAIN"},
                                          {CKA_URL, "CKA_URL"},
                                          {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, "CKA_HASH_OF_SUBJECT_PUBLIC_KEY"},
                                          {CKA_HASH_OF_ISSUER_PUBLIC_KEY, "CKA_HASH_OF_ISSUER_PUBLIC_KEY"},
                                          {CKA_CHECK_VALUE, "CKA_CHECK_VALUE"},
                                          {CKA_KEY_TYPE, "CKA_KEY_TYPE"},
                                          {CKA_SUBJECT, "CKA_SUBJECT"},
                                          {CKA_ID, "CKA_ID"},
                                          {CKA_SENSITIVE, "CKA_SENSITIVE"},
                                          {CKA_ENCRYPT, "CKA_ENCRYPT"},
                                          {CKA_DECRYPT, "CKA_DECRYPT"},
                                          {CKA_WRAP, "CKA_WRAP"},
                                          {CKA_UNWRAP, "CKA_UNWRAP"},
                                          {CKA_SIGN, "CKA_SIGN"},
                                          {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER"},
                                          {CKA_VERIFY, "CKA_VERIFY"},
                                          {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER"},
                                          {CKA_DERIVE, "CKA_DERIVE"},
                                          {CKA_START_DATE, "CKA_START_DATE"},
                                          {CKA_END_DATE, "CKA_END_DATE"},
                                          {CKA_MODULUS, "CKA_MODULUS"},
                                          {CKA_MODULUS_BITS, "CKA_MODULUS_BITS"},
                                          {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT"},
                                          {CKA_PRIVATE_EXPONENT, "CKA_PRIVATE_EXPONENT"},
                                          {CKA_PRIME_1, "CKA_PRIME_1"},
                                          {CKA_PRIME_2, "CKA_PRIME_2"},
                                          {CKA_EXPONENT_1, "CKA_EXPONENT_1"},
                                          {CKA_EXPONENT_2, "CKA_EXPONENT_2"},
                                          {CKA_COEFFICIENT, "CKA_COEFFICIENT"},
                                          {CKA_PRIME, "CKA_PRIME"},
                                          {CKA_SUBPRIME, "CKA_SUBPRIME"},
                                          {CKA_BASE, "CKA_BASE"},
                                          {CKA_PRIME_BITS, "CKA_PRIME_BITS"},
                                          {CKA_SUBPRIME_BITS, "CKA_SUBPRIME_BITS"},
                                          {CKA_SUB_PRIME_BITS, "CKA_SUB_PRIME_BITS"},
                                          {CKA_VALUE_BITS, "CKA_VALUE_BITS"},
                                          {CKA_VALUE_LEN, "CKA_VALUE_LEN"},
                                          {CKA_EXTRACTABLE, "CKA_EXTRACTABLE"},
                                          {CKA_LOCAL, "CKA_LOCAL"},
                                          {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE"},
                                          {CKA_ALWAYS_SENSITIVE, "CKA_ALWAYS_SENSITIVE"},
                                          {CKA_KEY_GEN_MECHANISM, "CKA_KEY_GEN_MECHANISM"},
                                          {CKA_MODIFIABLE, "CKA_MODIFIABLE"},
                                          {CKA_ECDSA_PARAMS, "CKA_ECDSA_PARAMS"},
                                          {CKA_EC_PARAMS, "CKA_EC_PARAMS"},
                                          {CKA_EC_POINT, "CKA_EC_POINT"},
                                          {CKA_SECONDARY_AUTH, "CKA_SECONDARY_AUTH"},
                                          {CKA_AUTH_PIN_FLAGS, "CKA_AUTH_PIN_FLAGS"},
                                          {CKA_ALWAYS_AUTHENTICATE, "CKA_ALWAYS_AUTHENTICATE"},
                                          {CKA_WRAP_WITH_TRUSTED, "CKA_WRAP_WITH_TRUSTED"},
                                          {CKA_WRAP_TEMPLATE, "CKA_WRAP_TEMPLATE"},
                                          {CKA_UNWRAP_TEMPLATE, "CKA_UNWRAP_TEMPLATE"},
                                          {CKA_OTP_FORMAT, "CKA_OTP_FORMAT"},
                                          {CKA_OTP_LENGTH, "CKA_OTP_LENGTH"},
                                          {CKA_OTP_TIME_INTERVAL, "CKA_OTP_TIME_INTERVAL"},
                                          {CKA_OTP_USER_FRIENDLY_MODE, "CKA_OTP_USER_FRIENDLY_MODE"},
                                          {CKA_OTP_CHALLENGE_REQUIREMENT, "CKA_OTP_CHALLENGE_REQUIREMENT"},
                                          {CKA_OTP_TIME_REQUIREMENT, "CKA_OTP_TIME_REQUIREMENT"},
                                          {CKA_OTP_COUNTER_REQUIREMENT, "CKA_OTP_COUNTER_REQUIREMENT"},
                                          {CKA_OTP_PIN_REQUIREMENT, "CKA_OTP_PIN_REQUIREMENT"},
                                          {CKA_OTP_COUNTER, "CKA_OTP_COUNTER"},
                                          {CKA_OTP_TIME, "CKA_OTP_TIME"},
                                          {CKA_OTP_USER_IDENTIFIER, "CKA_OTP_USER_IDENTIFIER"},
                                          {CKA_OTP_SERVICE_IDENTIFIER, "CKA_OTP_SERVICE_IDENTIFIER"},
                                          {CKA_OTP_SERVICE_LOGO, "CKA_OTP_SERVICE_LOGO"},
                                          {CKA_OTP_SERVICE_LOGO_TYPE, "CKA_OTP_SERVICE_LOGO_TYPE"},
                                          {CKA_HW_FEATURE_TYPE, "CKA_HW_FEATURE_TYPE"},
                                          {CKA_RESET_ON_INIT, "CKA_RESET_ON_INIT"},
                                          {CKA_HAS_RESET, "CKA_HAS_RESET"},
                                          {CKA_PIXEL_X, "CKA_PIXEL_X"},
                                          {CKA_PIXEL_Y, "CKA_PIXEL_Y"},
                                          {CKA_RESOLUTION, "CKA_RESOLUTION"},
                                          {CKA_CHAR_ROWS, "CKA_CHAR_ROWS"},
                                          {CKA_CHAR_COLUMNS, "CKA_CHAR_COLUMNS"},
                                          {CKA_COLOR, "CKA_COLOR"},
                                          {CKA_BITS_PER_PIXEL, "CKA_BITS_PER_PIXEL"},
                                          {CKA_CHAR_SETS, "CKA_CHAR_SETS"},
                                          {CKA_ENCODING_METHODS, "CKA_ENCODING_METHODS"},
                                          {CKA_MIME_TYPES, "CKA_MIME_TYPES"},
                                          {CKA_MECHANISM_TYPE, "CKA_MECHANISM_TYPE"},
                                          {CKA_REQUIRED_CMS_ATTRIBUTES, "CKA_REQUIRED_CMS_ATTRIBUTES"},
                                          {CKA_DEFAULT_CMS_ATTRIBUTES, "CKA_DEFAULT_CMS_ATTRIBUTES"},
                                          {CKA_SUPPORTED_CMS_ATTRIBUTES, "CKA_SUPPORTED_CMS_ATTRIBUTES"},
                                          {CKA_ALLOWED_MECHANISMS, "CKA_ALLOWED_MECHANISMS"},
                                          {CKA_VENDOR_DEFINED, "CKA_VENDOR_DEFINED"},
                                          {CKA_ATTESTCERT, "CKA_ATTESTCERT"},
                                          {CKA_ATTESTSTATEMENT, "CKA_ATTESTSTATEMENT"}};

// Taking the table by reference lets the compiler supply its length N, so the loop bound follows
// the table's declared size.
template <size_t N>
static const char* find_name(const vq_name_row (&rows)[N], CK_ULONG value)
{
    for (size_t i = 0; i < N; ++i) {
        if (rows[i].value == value)
            return rows[i].name;
    }
    // Numbers not in the table give null, so callers must check before printing the name.
    return nullptr;
}

const char* pkcs11_object_get_type_string(CK_OBJECT_CLASS value) { return find_name(object_types, value); }

// The returned string is a constant from the table and must not be freed.
const char* pkcs11_object_get_attribute_string(CK_ATTRIBUTE_TYPE value) { return find_name(attribute_types, value); }
