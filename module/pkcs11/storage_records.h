#pragma once
// The module's own record files on the card: the data-object index
// "ObjFileIdx" and the secret-key file "keyObjects", and the conversions
// between their records, the attribute blocks of "contInfo" and objects.
// Card content is untrusted: every length read from a record is checked
// against its field before use.
#include <stddef.h>
#include <stdint.h>

#include "base/vq_pkcs11.h"
#include "cardapp/card_records.h"

class pkcs11_object;

// ---- "ObjFileIdx"
const unsigned DATAOBJ_HEADER_SIZE = 36;
const unsigned DATAOBJ_ENTRY_SIZE = 185;
const unsigned DATAOBJ_ENTRIES = 64;
const unsigned DATAOBJ_FILE_SIZE = DATAOBJ_HEADER_SIZE + DATAOBJ_ENTRY_SIZE * DATAOBJ_ENTRIES;  // 11876
const unsigned DATAOBJ_LABEL_MAX = 63;
const unsigned DATAOBJ_APP_MAX = 63;
const unsigned DATAOBJ_OID_MAX = 32;
extern const char DATAOBJ_INDEX_NAME[];  // "ObjFileIdx"

// ---- "keyObjects"
const unsigned SECRET_HEADER_SIZE = 16;
const unsigned SECRET_RECORD_SIZE = 187;
const unsigned SECRET_RECORDS = 16;
const unsigned SECRET_FILE_SIZE = SECRET_HEADER_SIZE + SECRET_RECORD_SIZE * SECRET_RECORDS;  // 3008
const unsigned SECRET_VALUE_MAX = 32;
extern const char SECRET_FILE_NAME[];  // "keyObjects"

// Flag bits of a secret-key record beyond those of the record layout:
// CKA_SENSITIVE, and "the value is kept in its own file" (private keys).
const uint32_t SECRET_FLAG_SENSITIVE = 1u << 15;
const uint32_t SECRET_FLAG_VALUE_FILE = 1u << 16;

#pragma pack(push, 1)
struct _DataObjectAttr {
    uint32_t in_use;
    uint8_t label[63];
    uint8_t label_len;
    uint8_t application[63];
    uint8_t application_len;
    uint8_t object_id[32];
    uint32_t flags;  // bit 0 PRIVATE, bit 1 MODIFIABLE
    uint32_t index;
    uint32_t value_size;
    uint8_t object_id_len;
    char file_name[8];
};

struct _SecretKeyObjectAttar {
    uint32_t in_use;
    uint8_t label[64];
    uint8_t label_len;
    uint32_t key_type;
    uint8_t id[64];
    uint8_t id_len;
    uint32_t key_gen_mechanism;
    uint8_t value[32];
    uint8_t value_len;
    uint32_t reserved;
    uint32_t flags;
    uint32_t index;
};
#pragma pack(pop)

static_assert(sizeof(_DataObjectAttr) == DATAOBJ_ENTRY_SIZE, "data-object entry is 185 bytes");
static_assert(__builtin_offsetof(_DataObjectAttr, object_id) == 132 &&
                  __builtin_offsetof(_DataObjectAttr, flags) == 164 &&
                  __builtin_offsetof(_DataObjectAttr, object_id_len) == 176 &&
                  __builtin_offsetof(_DataObjectAttr, file_name) == 177,
              "data-object entry offsets");
static_assert(sizeof(_SecretKeyObjectAttar) == SECRET_RECORD_SIZE, "secret-key record is 187 bytes");
static_assert(__builtin_offsetof(_SecretKeyObjectAttar, id) == 73 &&
                  __builtin_offsetof(_SecretKeyObjectAttar, value) == 142 &&
                  __builtin_offsetof(_SecretKeyObjectAttar, flags) == 179 &&
                  __builtin_offsetof(_SecretKeyObjectAttar, index) == 183,
              "secret-key record offsets");

// Allocation bitmaps: entry i is bit 7 - (i mod 8) of byte i / 8.
bool bitmap_get(const uint8_t* bitmap, unsigned i);
void bitmap_set(uint8_t* bitmap, unsigned i, bool on);
// Number of set bits among the first n; *highest the highest set index (-1: none).
unsigned bitmap_count(const uint8_t* bitmap, unsigned n, int* highest);
// First clear bit among the first n, or -1.
int bitmap_first_clear(const uint8_t* bitmap, unsigned n);

// Value-file name of a data-object entry: "pri%02d" or "pub%02d".
void dataobj_file_name(unsigned index, bool is_private, char out[8]);
// Value file of a private secret key: "skv%02d".
void secret_value_file_name(unsigned index, char out[8]);

// Header checks (magic "data" / "secr"); false for a short or foreign header.
bool dataobj_header_ok(const uint8_t* header, size_t length);
bool secret_header_ok(const uint8_t* header, size_t length);

// An entry / record read from the card is usable: in use, its index equals
// its place, every length within its field (and for a data object the value
// file named as its index and kind demand).
bool dataobj_entry_ok(const _DataObjectAttr& e, unsigned place);
bool secret_record_ok(const _SecretKeyObjectAttar& r, unsigned place);

// Object <-> record conversions.
CK_RV data_object_to_entry(const pkcs11_object* object, _DataObjectAttr* entry);
CK_RV entry_to_data_object(const _DataObjectAttr& entry, pkcs11_object* object);
CK_RV secret_object_to_record(const pkcs11_object* object, _SecretKeyObjectAttar* record);
CK_RV record_to_secret_object(const _SecretKeyObjectAttar& record, pkcs11_object* object);

// "contInfo" attribute blocks -> object attributes (lengths clamped to the
// fields), and object attributes -> blocks (all other bits kept).
CK_RV pubkey_block_to_object(const _PublicKeyObjectAttr& block, pkcs11_object* object);
CK_RV prikey_block_to_object(const _PrivateKeyObjectAttr& block, pkcs11_object* object);
CK_RV cert_block_to_object(const _CertObjectAttr& block, pkcs11_object* object);
CK_RV object_to_pubkey_block(const pkcs11_object* object, _PublicKeyObjectAttr* block);
CK_RV object_to_prikey_block(const pkcs11_object* object, _PrivateKeyObjectAttr* block);
// Without a label of its own a certificate block takes the container name.
CK_RV object_to_cert_block(const pkcs11_object* object, _CertObjectAttr* block);

// Key identifier of the objects of one key spec of a container.
size_t continfo_object_id(const _ContInfo& record, unsigned key_spec, const char* container_name, uint8_t* out,
                          size_t cap);

// DER encodings of the curve identifiers.
extern const uint8_t OID_P256[10];
extern const uint8_t OID_P521[7];
// Bits of the curve named by CKA_EC_PARAMS (256, 521), else 0.
unsigned ec_params_bits(const uint8_t* params, size_t length);
// The uncompressed point 04 X Y of a curve, given raw or wrapped in a DER
// OCTET STRING; false for anything else. X and Y point into the input.
bool ec_point_parse(const uint8_t* in, size_t length, unsigned bits, const uint8_t** x, const uint8_t** y);
