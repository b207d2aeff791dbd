#pragma once
// Records the card application keeps on the card or reads from it: the
// container map ("cmapfile"), the container records ("contInfo") and the
// device records of GET DATA, with the checks that card content needs
// before it is used. Multi-byte numbers of "cmapfile" and "contInfo" are
// little-endian (the host byte order; checked below).
#include <stddef.h>
#include <stdint.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record layouts assume a little-endian host");

const unsigned CMAP_RECORD_SIZE = 86;
const unsigned CMAP_RECORDS = 8;
const unsigned CMAP_FILE_SIZE = CMAP_RECORD_SIZE * CMAP_RECORDS;  // 688
const unsigned CMAP_NAME_UNITS = 40;
const unsigned CMAP_NAME_MAX = 39;
const unsigned CONTINFO_RECORD_SIZE = 566;
const unsigned CONTINFO_FILE_SIZE = CONTINFO_RECORD_SIZE * CMAP_RECORDS;  // 4528
const uint32_t CONTINFO_MAGIC = 0x636F6E32;
const unsigned RECORD_LABEL_MAX = 63;
const unsigned RECORD_ID_MAX = 64;

// Container key specs.
enum { KEYSPEC_EXCHANGE = 1, KEYSPEC_SIGNATURE = 2 };

#pragma pack(push, 1)
struct _CONTAINER_MAP_RECORD {
    uint16_t wszGuid[40];  // container name, UTF-16LE, NUL-terminated when shorter than 40
    uint8_t bFlags;        // bit 0: the record holds a container
    uint8_t bReserved;
    uint16_t wSigKeySizeBits;
    uint16_t wKeyExchangeKeySizeBits;
};

struct _PublicKeyObjectAttr {
    uint8_t label[64];
    uint8_t label_len;
    uint32_t key_type;
    uint32_t attrs;  // bit 0 PRIVATE, 2 DERIVE, 4 ENCRYPT, 5 VERIFY, 6 VERIFY_RECOVER, 7 WRAP, 8 TRUSTED
};

struct _PrivateKeyObjectAttr {
    uint8_t label[64];
    uint8_t label_len;
    uint32_t key_type;
    uint32_t attrs;  // bit 0 PRIVATE, 1 MODIFIABLE, 2 DERIVE, 3 SENSITIVE, 4 DECRYPT, 5 SIGN,
                     // 6 SIGN_RECOVER, 7 UNWRAP, 8 EXTRACTABLE, 9 ALWAYS_SENSITIVE,
                     // 10 NEVER_EXTRACTABLE, 11 WRAP_WITH_TRUSTED, 12 ALWAYS_AUTHENTICATE
};

struct _CertObjectAttr {
    uint8_t label[64];
    uint8_t label_len;
    uint8_t attrs;  // bit 0 PRIVATE, 1 MODIFIABLE, 2 TRUSTED
    uint8_t reserved[3];
};

struct _ContInfo {
    uint32_t magic;
    uint8_t sig_id[64];
    uint8_t sig_id_len;
    uint8_t exch_id[64];
    uint8_t exch_id_len;
    uint8_t sig_cert_present;   // byte 134
    uint8_t exch_cert_present;  // byte 135
    _PublicKeyObjectAttr sig_pub;
    _PrivateKeyObjectAttr sig_pri;
    _CertObjectAttr sig_cert;
    _PublicKeyObjectAttr exch_pub;
    _PrivateKeyObjectAttr exch_pri;
    _CertObjectAttr exch_cert;
};

// GET DATA 0x101.
struct _DevBaseInfo {
    char manufacturer[32];
    char model[32];
    char label[32];
    char serial[16];
    uint8_t reserved[16];
};

// GET DATA 0x102.
struct _DevVersionInfo {
    uint8_t hw_major, hw_minor, fw_major, fw_minor, build_major, build_minor;
};

// GET DATA 0x103: big-endian on the card, host order after GetDevStorageInfo.
struct _DevStorageInfo {
    uint32_t total;
    uint32_t free;
    uint16_t value;
};
#pragma pack(pop)

static_assert(sizeof(_CONTAINER_MAP_RECORD) == CMAP_RECORD_SIZE, "map record is 86 bytes");
static_assert(sizeof(_PublicKeyObjectAttr) == 73 && sizeof(_PrivateKeyObjectAttr) == 73, "key blocks are 73 bytes");
static_assert(sizeof(_CertObjectAttr) == 69, "certificate block is 69 bytes");
static_assert(sizeof(_ContInfo) == CONTINFO_RECORD_SIZE, "container record is 566 bytes");
static_assert(__builtin_offsetof(_ContInfo, sig_pub) == 136 && __builtin_offsetof(_ContInfo, exch_pub) == 351 &&
                  __builtin_offsetof(_ContInfo, exch_cert) == 497,
              "container record offsets");
static_assert(sizeof(_DevBaseInfo) == 128 && sizeof(_DevVersionInfo) == 6 && sizeof(_DevStorageInfo) == 10,
              "device records");

// Container records.
void continfo_default(_ContInfo* r);
bool continfo_magic_ok(const _ContInfo& r);

// The container map as read from the card: only whole records of the
// given bytes count.
unsigned cmap_count(const uint8_t* file, size_t length);
// Highest index 1..7 whose record holds a container, else 0.
unsigned cmap_highest(const uint8_t* file, size_t length);
// First record whose flags byte is 0, or -1.
int cmap_first_free(const uint8_t* file, size_t length);

// Writes the name as stored by the module: each byte sign-extended to a
// 16-bit unit, at most 39, its NUL when shorter; the rest stays.
void cmap_set_name(_CONTAINER_MAP_RECORD* r, const char* name);
// The low bytes of the name's units up to a NUL or the field's end,
// NUL-terminated in out (cap > 0); the number of characters written.
size_t cmap_get_name(const _CONTAINER_MAP_RECORD& r, char* out, size_t cap);

// Labels and identifiers of a container record, clamped to their fields.
size_t record_label(const uint8_t* label, uint8_t label_len, uint8_t* out, size_t cap);
void record_set_label(uint8_t* label, uint8_t* label_len, const void* value, size_t length);
size_t continfo_get_id(const _ContInfo& r, int key_spec, uint8_t* out, size_t cap);
void continfo_set_id(_ContInfo* r, int key_spec, const void* value, size_t length);

// GET DATA 0x106: 2-byte big-endian file ids; a trailing odd byte is ignored.
bool ef_ids_contain(const uint8_t* ids, size_t length, uint16_t id);
// Sets the certificate bytes of the container records (count records) for
// every container certificate file listed.
void continfo_mark_certificates(_ContInfo* records, unsigned count, const uint8_t* ids, size_t length);
// Names "cert00".."cert09" of the listed files, each with a NUL, into out.
// 0 (written := bytes used), or 3 when they do not fit the capacity.
int standalone_cert_names(const uint8_t* ids, size_t length, char* out, unsigned capacity, unsigned* written);

// GET DATA layouts; false when the answer is too short.
bool parse_storage_info(const uint8_t* data, size_t length, _DevStorageInfo* out);
bool parse_current_df(const uint8_t* data, size_t length, uint16_t* id);
bool parse_auth_state(const uint8_t* data, size_t length, unsigned* state);
bool parse_working_mode(const uint8_t* data, size_t length, unsigned* mode);
