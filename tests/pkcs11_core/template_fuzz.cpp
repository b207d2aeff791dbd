// Fuzz target: caller templates through the session operations that build
// objects from them (search, unwrap, derive, key-pair generation) and the
// key manager's mechanism checks, on a token without a device.
// Input: records of [type: 4 bytes LE][length: 1 byte][value bytes].
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_session.h"
#include "pkcs11/pkcs11_token.h"

namespace {

// The attributes point into the buffers in values and own nothing, so both vectors must live and
// stay together for as long as the template is in use.
struct parsed {
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::vector<unsigned char>> values;
};

// Turns the input into at most 24 attributes. With the top bit clear, the type is an index modulo
// the 13 known ones: a raw value of 16 gives 3, which is CKA_PRIVATE.
void parse(const uint8_t* data, size_t size, parsed& out)
{
    static const CK_ATTRIBUTE_TYPE common[] = {CKA_CLASS,     CKA_KEY_TYPE,    CKA_TOKEN,        CKA_PRIVATE,
                                               CKA_LABEL,     CKA_VALUE,       CKA_MODULUS_BITS, CKA_MODULUS,
                                               CKA_EC_PARAMS, CKA_EXTRACTABLE, CKA_SENSITIVE,    CKA_VALUE_LEN,
                                               CKA_ID};
    // Room for more than the cap of 24, so the outer vector does not reallocate while attributes
    // point into its buffers.
    out.values.reserve(32);
    size_t pos = 0;
    // A record needs its 5 header bytes; a shorter tail is ignored.
    while (pos + 5 <= size && out.attrs.size() < 24) {
        uint32_t raw;
        std::memcpy(&raw, data + pos, 4);
        // Mostly known attribute types, sometimes any value.
        CK_ATTRIBUTE_TYPE type = (raw & 0x80000000u) ? raw : common[raw % (sizeof common / sizeof common[0])];
        size_t len = data[pos + 4];
        pos += 5;
        // A length beyond the input is cut: 200 with 10 bytes left becomes 10.
        if (len > size - pos)
            len = size - pos;
        out.values.emplace_back(data + pos, data + pos + len);
        pos += len;
        CK_ATTRIBUTE a;
        a.type = type;
        a.pValue = out.values.back().empty() ? nullptr : out.values.back().data();
        a.ulValueLen = len;
        out.attrs.push_back(a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    parsed p;
    parse(data, size, p);
    CK_ATTRIBUTE* t = p.attrs.empty() ? nullptr : p.attrs.data();
    CK_ULONG n = p.attrs.size();

    // Declared before the session, so it is destroyed after it.
    pkcs11_token token;
    pkcs11_session s(0, nullptr, nullptr);
    // The input size picks the login: a size of 7 gives 1, a user session.
    s.open(CKF_SERIAL_SESSION | CKF_RW_SESSION, size % 3);

    // A session key that unwraps and derives.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE value[16] = {0};
    CK_ATTRIBUTE kt_tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt},
                              {CKA_TOKEN, &no, 1},           {CKA_UNWRAP, &yes, 1},
                              {CKA_WRAP, &yes, 1},           {CKA_VALUE, value, sizeof value}};
    pkcs11_object* key = pkcs11_object::create_object(s.get_handle(), kt_tmpl, 6);
    if (key)
        token.add_object(key);
    CK_OBJECT_HANDLE kh = key ? key->get_object_handle() : 0;

    CK_OBJECT_HANDLE out = 0, found[8];
    CK_ULONG count = 0;
    // The second test also closes a search that a failed init may have left open.
    if (s.find_objects_init(t, n, &token) == CKR_OK || s.has_search()) {
        s.find_objects(found, 8, &count);
        s.find_object_finals();
    }
    CK_MECHANISM m = {CKM_AES_KEY_WRAP, nullptr, 0};
    // The raw input serves twice, as the wrapped key and as the source of the template.
    s.unwrap_key(&m, kh, data, size, t, n, &out, &token);
    s.derive_key(&m, kh, t, n, &out, &token);

    // Key-pair generation: the first half of the template for the public key, the rest for the private key.
    CK_ULONG half = n / 2;
    pkcs11_object* pub = pkcs11_object::create_object(s.get_handle(), CKO_PUBLIC_KEY, t, half);
    pkcs11_object* priv =
        pkcs11_object::create_object(s.get_handle(), CKO_PRIVATE_KEY, half < n ? t + half : nullptr, n - half);
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    if (pub && priv)
        s.generate_key_pair(&gen, pub, priv, &token);
    if (pub)
        pkcs11_object::destroy_object(pub);
    if (priv)
        pkcs11_object::destroy_object(priv);

    pkcs11_key_manager km;
    // Shifting the first byte reaches larger mechanism numbers: bytes 0x10 and 0x08 give 0x1000.
    // Empty input gives type 0 without a parameter.
    CK_MECHANISM fm = {size ? static_cast<CK_MECHANISM_TYPE>(data[0]) << (size > 1 ? data[1] % 24 : 0) : 0,
                       size ? const_cast<uint8_t*>(data) : nullptr, static_cast<CK_ULONG>(size)};
    km.valid_mechansim(&fm);
    pkcs11_object* sk = pkcs11_object::create_object(s.get_handle(), CKO_SECRET_KEY, t, n);
    if (sk) {
        // Results are ignored here, since the fuzzer looks for crashes and not for particular
        // return codes.
        km.valid_gen_secret_key_template(&fm, sk);
        s.generate_key(&fm, sk, &token);
        pkcs11_object::destroy_object(sk);
    }
    return 0;
}
