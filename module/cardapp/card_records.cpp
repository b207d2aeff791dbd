// Record layouts and the checks on card content.
#include "cardapp/card_records.h"
#include "cardapp/crc_ccitt.h"
#include "cardapp/file_manager.h"

#include <cstdio>
#include <cstring>

// Clears the record first, so identifiers, labels and both certificate bytes start at zero. By the
// bit lists of the header, 0xF2 includes ENCRYPT, VERIFY, VERIFY_RECOVER and WRAP.
void continfo_default(_ContInfo* r)
{
    memset(r, 0, sizeof *r);
    r->magic = CONTINFO_MAGIC;
    r->sig_pub.attrs = r->exch_pub.attrs = 0xF2;
    // 0x6FB sets bits 0, 1, 3 to 7, 9 and 10: a private, sensitive, never extractable key that may
    // decrypt, sign and unwrap. DERIVE (bit 2) and EXTRACTABLE (bit 8) stay off.
    r->sig_pri.attrs = r->exch_pri.attrs = 0x6FB;
    r->sig_cert.attrs = r->exch_cert.attrs = 6;
}

// A record of zeros fails this test, which is how deleted records and the unread tail of a short
// file are recognised.
bool continfo_magic_ok(const _ContInfo& r) { return r.magic == CONTINFO_MAGIC; }

// A partial record at the end is dropped: 200 bytes give 2 records (172 bytes). The cap of 8
// bounds longer input.
static unsigned whole_records(size_t length)
{
    size_t n = length / CMAP_RECORD_SIZE;
    return n > CMAP_RECORDS ? CMAP_RECORDS : (unsigned)n;
}

// The flags byte follows the 80 bytes of name, so record 1 has it at 86 + 80 = 166. The caller
// keeps i below whole_records.
static uint8_t flags_of(const uint8_t* file, unsigned i)
{
    return file[i * CMAP_RECORD_SIZE + __builtin_offsetof(_CONTAINER_MAP_RECORD, bFlags)];
}

unsigned cmap_count(const uint8_t* file, size_t length)
{
    unsigned count = 0;
    if (!file)
        return 0;
    for (unsigned i = 0; i < whole_records(length); ++i)
        if (flags_of(file, i) & 1)
            ++count;
    return count;
}

// Record 0 need not be looked at, because 0 is also the answer for an empty map; cmap_count tells
// the two apart. Flags set in records 0, 2 and 5 give 5.
unsigned cmap_highest(const uint8_t* file, size_t length)
{
    unsigned h = 0;
    if (!file)
        return 0;
    for (unsigned i = 1; i < whole_records(length); ++i)
        if (flags_of(file, i) & 1)
            h = i;
    return h;
}

// The whole flags byte must be 0, which is stricter than the bit 0 test of cmap_count: a record
// with flags 0x02 is neither counted nor free.
int cmap_first_free(const uint8_t* file, size_t length)
{
    if (!file)
        return -1;
    for (unsigned i = 0; i < whole_records(length); ++i)
        if (flags_of(file, i) == 0)
            return (int)i;
    return -1;
}

void cmap_set_name(_CONTAINER_MAP_RECORD* r, const char* name)
{
    if (!r || !name)
        return;
    size_t n = strlen(name);
    size_t stored = n < CMAP_NAME_MAX ? n : CMAP_NAME_MAX;
    // Byte 0xE9 is stored as 0xFFE9; cmap_get_name keeps the low byte and so gives 0xE9 back.
    for (size_t i = 0; i < stored; ++i)
        r->wszGuid[i] = (uint16_t)(int16_t)(signed char)name[i];
    if (n < CMAP_NAME_MAX)
        r->wszGuid[n] = 0;
}

size_t cmap_get_name(const _CONTAINER_MAP_RECORD& r, char* out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    size_t n = 0;
    // One place is kept for the NUL: with cap 4 the name "ABCDE" comes out as "ABC" and the result
    // is 3.
    for (unsigned i = 0; i < CMAP_NAME_UNITS && n + 1 < cap; ++i) {
        uint16_t u = r.wszGuid[i];
        if (u == 0)
            break;
        out[n++] = (char)(u & 0xFF);
    }
    out[n] = 0;
    return n;
}

// The length byte comes from card content and may exceed the field: 200 is cut to 63, then to cap.
size_t record_label(const uint8_t* label, uint8_t label_len, uint8_t* out, size_t cap)
{
    size_t n = label_len < RECORD_LABEL_MAX ? label_len : RECORD_LABEL_MAX;
    if (n > cap)
        n = cap;
    if (n && out && label)
        memcpy(out, label, n);
    return out ? n : 0;
}

void record_set_label(uint8_t* label, uint8_t* label_len, const void* value, size_t length)
{
    size_t n = length < RECORD_LABEL_MAX ? length : RECORD_LABEL_MAX;
    // Clears the whole 64-byte field so that no tail of a longer old label remains. value must
    // therefore not point into the label itself.
    memset(label, 0, 64);
    if (n && value)
        memcpy(label, value, n);
    *label_len = (uint8_t)(value ? n : 0);
}

// A key_spec other than KEYSPEC_EXCHANGE selects the signature identifier. The stored length is
// cut to 64 before use, so a bad length byte cannot lead the copy past the field.
size_t continfo_get_id(const _ContInfo& r, int key_spec, uint8_t* out, size_t cap)
{
    const uint8_t* id = key_spec == KEYSPEC_EXCHANGE ? r.exch_id : r.sig_id;
    size_t n = key_spec == KEYSPEC_EXCHANGE ? r.exch_id_len : r.sig_id_len;
    if (n > RECORD_ID_MAX)
        n = RECORD_ID_MAX;
    if (n > cap)
        n = cap;
    if (!out)
        return 0;
    memcpy(out, id, n);
    return n;
}

void continfo_set_id(_ContInfo* r, int key_spec, const void* value, size_t length)
{
    uint8_t* id = key_spec == KEYSPEC_EXCHANGE ? r->exch_id : r->sig_id;
    uint8_t* len = key_spec == KEYSPEC_EXCHANGE ? &r->exch_id_len : &r->sig_id_len;
    size_t n = length < RECORD_ID_MAX ? length : RECORD_ID_MAX;
    // Cleared before the copy, so value must not point into this same field. A null value leaves
    // an empty identifier of length 0.
    memset(id, 0, RECORD_ID_MAX);
    if (!value)
        n = 0;
    if (n)
        memcpy(id, value, n);
    *len = (uint8_t)n;
}

bool ef_ids_contain(const uint8_t* ids, size_t length, uint16_t id)
{
    if (!ids)
        return false;
    for (size_t i = 0; i + 1 < length; i += 2)
        if ((uint16_t)(ids[i] << 8 | ids[i + 1]) == id)
            return true;
    return false;
}

void continfo_mark_certificates(_ContInfo* records, unsigned count, const uint8_t* ids, size_t length)
{
    if (!records || !ids)
        return;
    for (size_t i = 0; i + 1 < length; i += 2) {
        int index = 0, spec = 0;
        // Files that are not container certificates are skipped. A negative index turns into a
        // large unsigned number and fails the count test below. Certificate bytes are set here but
        // not cleared.
        if (file_manager::GetCertSpecByFID(ids[i] << 8 | ids[i + 1], &index, &spec) != 0)
            continue;
        if ((unsigned)index >= count)
            continue;
        if (spec == KEYSPEC_SIGNATURE)
            records[index].sig_cert_present = 1;
        else
            records[index].exch_cert_present = 1;
    }
}

int standalone_cert_names(const uint8_t* ids, size_t length, char* out, unsigned capacity, unsigned* written)
{
    unsigned used = 0;
    for (unsigned n = 0; n < 10; ++n) {
        char name[16];
        int id = 0;
        file_manager::GetCertFileName(n, name, &id);
        if (!ef_ids_contain(ids, length, (uint16_t)id))
            continue;
        // Two names of 6 characters need 14 bytes, so capacity 13 returns 3 with the first name
        // already in out and *written untouched.
        size_t need = strlen(name) + 1;
        if (!out || used + need > capacity)
            return 3;
        memcpy(out + used, name, need);
        used += (unsigned)need;
    }
    if (written)
        *written = used;
    return 0;
}

bool parse_storage_info(const uint8_t* data, size_t length, _DevStorageInfo* out)
{
    if (!data || !out || length < sizeof(_DevStorageInfo))
        return false;
    // Built by shifts, so the result depends on neither host byte order nor alignment: 00 01 00 00
    // gives 65536.
    out->total = (uint32_t)data[0] << 24 | (uint32_t)data[1] << 16 | (uint32_t)data[2] << 8 | data[3];
    out->free = (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 | (uint32_t)data[6] << 8 | data[7];
    out->value = (uint16_t)(data[8] << 8 | data[9]);
    return true;
}

// The id is taken from the end of the answer, so bytes in front of it are ignored.
bool parse_current_df(const uint8_t* data, size_t length, uint16_t* id)
{
    if (!data || !id || length < 2)
        return false;
    *id = (uint16_t)(data[length - 2] << 8 | data[length - 1]);
    return true;
}

bool parse_auth_state(const uint8_t* data, size_t length, unsigned* state)
{
    if (!data || !state || length < 2)
        return false;
    *state = data[1];
    return true;
}

// Byte values other than 1 are reported as mode 0.
bool parse_working_mode(const uint8_t* data, size_t length, unsigned* mode)
{
    if (!data || !mode || length < 1)
        return false;
    *mode = data[0] == 1 ? 1 : 0;
    return true;
}
