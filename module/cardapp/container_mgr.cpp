// Container map and container records.
#include "cardapp/container_mgr.h"
#include "cardapp/file_manager.h"
#include "card/zumi_protocol.h"

#include <cstring>
#include <vector>

const char CMAPFILE_NAME[] = "cmapfile";
const char CONTINFO_NAME[] = "contInfo";

namespace {
char* cname(const char* s) { return const_cast<char*>(s); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
}  // namespace

// ---- CCMapfile

int CCMapfile::read_all(uint8_t* file)
{
    unsigned got = 0;
    // The caller provides CMAP_FILE_SIZE bytes.
    memset(file, 0, CMAP_FILE_SIZE);
    int rc = m_fm->ReadFile(cname(CMAPFILE_NAME), 0, CMAP_FILE_SIZE, file, &got);
    if (rc)
        return rc;
    // A short map is an error because Set and Delete write the whole file back: accepting it would
    // store zeros over the records that were not read.
    return got == CMAP_FILE_SIZE ? 0 : ZUMI_ERR_BUFFER;
}

// A missing directory or map file counts as an empty map and succeeds with 0; Get, Set and GetAll
// return the error instead.
int CCMapfile::GetCount(unsigned* count)
{
    uint8_t file[CMAP_FILE_SIZE];
    if (count)
        *count = 0;
    int rc = read_all(file);
    if (rc == CARDAPP_NO_DIR || rc == CARDAPP_NO_FILE)
        return 0;
    if (rc)
        return rc;
    if (count)
        *count = cmap_count(file, sizeof file);
    return 0;
}

// Returns the record whether or not it holds a container, so callers test bFlags themselves. A
// null out just checks that the map can be read.
int CCMapfile::Get(unsigned index, _CONTAINER_MAP_RECORD* out)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    uint8_t file[CMAP_FILE_SIZE];
    int rc = read_all(file);
    if (rc)
        return rc;
    if (out)
        memcpy(out, file + index * CMAP_RECORD_SIZE, CMAP_RECORD_SIZE);
    return 0;
}

// Reads the whole map, replaces 86 bytes (index 3 starts at 258) and writes all 688 back, so a
// change made to the map between the read and the write would be lost.
int CCMapfile::Set(unsigned index, const _CONTAINER_MAP_RECORD* record)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    uint8_t file[CMAP_FILE_SIZE];
    int rc = read_all(file);
    if (rc)
        return rc;
    if (record)
        memcpy(file + index * CMAP_RECORD_SIZE, record, CMAP_RECORD_SIZE);
    return m_fm->WriteFile(CMAPFILE_NAME, 0, file, CMAP_FILE_SIZE);
}

// Zeroing the flags byte makes the slot free for cmap_first_free. The record in contInfo is not
// touched.
int CCMapfile::Delete(unsigned index)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    uint8_t file[CMAP_FILE_SIZE];
    int rc = read_all(file);
    if (rc)
        return rc;
    memset(file + index * CMAP_RECORD_SIZE, 0, CMAP_RECORD_SIZE);
    return m_fm->WriteFile(CMAPFILE_NAME, 0, file, CMAP_FILE_SIZE);
}

// out needs room for 8 records. Held records are packed together, so a position in out is not the
// container's index: records 0 and 3 arrive as out[0] and out[1].
int CCMapfile::GetAll(_CONTAINER_MAP_RECORD* out, unsigned* count)
{
    uint8_t file[CMAP_FILE_SIZE];
    if (count)
        *count = 0;
    int rc = read_all(file);
    if (rc)
        return rc;
    if (!out)
        return 0;
    unsigned n = 0;
    for (unsigned i = 0; i < CMAP_RECORDS; ++i) {
        const uint8_t* r = file + i * CMAP_RECORD_SIZE;
        // An empty name is skipped here although cmap_count would count it, so this number can be
        // lower than the one from GetCount.
        if (r[0] != 0 && (r[__builtin_offsetof(_CONTAINER_MAP_RECORD, bFlags)] & 1))
            memcpy(&out[n++], r, CMAP_RECORD_SIZE);
    }
    if (count)
        *count = n;
    return 0;
}

// ---- container_mgr

int container_mgr::write_record(unsigned index, const _ContInfo* record)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    // Record 2 starts at byte 1132. The record goes out as given, without a magic check, since
    // delete_container writes zeros through here.
    return m_fm->WriteFile(CONTINFO_NAME, index * CONTINFO_RECORD_SIZE, bytes(record), CONTINFO_RECORD_SIZE);
}

// May write to the card: if contInfo is missing, it is created with default records and read once
// more.
int container_mgr::read_record(unsigned index, _ContInfo* record)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    unsigned got = 0;
    memset(record, 0, sizeof *record);
    int rc = m_fm->ReadFile(CONTINFO_NAME, index * CONTINFO_RECORD_SIZE, CONTINFO_RECORD_SIZE, (uint8_t*)record, &got);
    if (rc == SW_FILE_NOT_FOUND) {
        rc = init_container_info_file();
        if (rc)
            return rc;
        memset(record, 0, sizeof *record);
        rc = m_fm->ReadFile(CONTINFO_NAME, index * CONTINFO_RECORD_SIZE, CONTINFO_RECORD_SIZE, (uint8_t*)record, &got);
    }
    if (rc)
        return rc;
    // A short file leaves the rest zero: the magic check replaces it.
    return 0;
}

void container_mgr::init(_ContInfo* record) { continfo_default(record); }

int container_mgr::save_container(unsigned index, const _ContInfo* record) { return write_record(index, record); }

int container_mgr::load_container(unsigned index, _ContInfo* record) { return read_record(index, record); }

// With no free record the result is -1 and *index stays as it was.
int container_mgr::find_available_container(int* index)
{
    uint8_t file[CMAP_FILE_SIZE];
    CCMapfile map(m_fm);
    int rc = map.read_all(file);
    if (rc)
        return rc;
    int i = cmap_first_free(file, sizeof file);
    if (i < 0)
        return (int)0xFFFFFFFF;
    if (index)
        *index = i;
    return 0;
}

// The record in contInfo is written before the map is flagged, so a creation cut off in between
// leaves the slot marked as it was and can be repeated.
int container_mgr::create_container(unsigned index, const char* name)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    _ContInfo record;
    continfo_default(&record);
    int rc = write_record(index, &record);
    if (rc)
        return rc;
    CCMapfile map(m_fm);
    _CONTAINER_MAP_RECORD m;
    rc = map.Get(index, &m);
    if (rc)
        return rc;
    m.bFlags = 1;
    cmap_set_name(&m, name ? name : "");
    return map.Set(index, &m);
}

// The record goes first and the map last: if the second write fails, the map still lists the
// container and the deletion can be repeated. Certificate files are not removed here.
int container_mgr::delete_container(unsigned index)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    _ContInfo zero;
    memset(&zero, 0, sizeof zero);
    int rc = write_record(index, &zero);
    if (rc)
        return rc;
    _CONTAINER_MAP_RECORD m;
    memset(&m, 0, sizeof m);
    return CCMapfile(m_fm).Set(index, &m);
}

// which is a bit mask: 1 for the exchange pair, 2 for the signature pair, 3 for both. bFlags
// stays, so the container remains even with no key left.
int container_mgr::delete_container_keypair(unsigned index, unsigned which)
{
    CCMapfile map(m_fm);
    _CONTAINER_MAP_RECORD m;
    int rc = map.Get(index, &m);
    if (rc)
        return rc;
    _ContInfo record;
    rc = read_record(index, &record);
    if (rc)
        return rc;
    if (which & 1) {
        // One memset covers two neighbouring members, 73 + 73 = 146 bytes from offset 351 up to
        // exch_cert at 497. It depends on the packed layout, with the private block directly after
        // the public one.
        memset(&record.exch_pub, 0, sizeof record.exch_pub + sizeof record.exch_pri);
        m.wKeyExchangeKeySizeBits = 0;
    }
    if (which & 2) {
        memset(&record.sig_pub, 0, sizeof record.sig_pub + sizeof record.sig_pri);
        m.wSigKeySizeBits = 0;
    }
    rc = write_record(index, &record);
    if (rc)
        return rc;
    return map.Set(index, &m);
}

// Reads both records before writing either, so a read error changes neither. A key_spec other than
// KEYSPEC_EXCHANGE is stored as the signature key.
int container_mgr::store_keypair(unsigned index, unsigned key_spec, unsigned bits)
{
    CCMapfile map(m_fm);
    _CONTAINER_MAP_RECORD m;
    int rc = map.Get(index, &m);
    if (rc)
        return rc;
    m.bFlags |= 1;
    _ContInfo record;
    rc = read_record(index, &record);
    if (rc)
        return rc;
    // A deleted or short record gets its default attributes back before it is stored again.
    if (!continfo_magic_ok(record))
        continfo_default(&record);
    if (key_spec == KEYSPEC_EXCHANGE)
        m.wKeyExchangeKeySizeBits = (uint16_t)bits;
    else
        m.wSigKeySizeBits = (uint16_t)bits;
    rc = write_record(index, &record);
    if (rc)
        return rc;
    return map.Set(index, &m);
}

// Updates the records alone and sends no key command, just as generate_container_keypair does; the
// key pair itself is the caller's concern.
int container_mgr::import_container_keypair(unsigned index, unsigned key_spec, unsigned bits)
{
    return store_keypair(index, key_spec, bits);
}

int container_mgr::generate_container_keypair(unsigned index, unsigned key_spec, unsigned bits)
{
    return store_keypair(index, key_spec, bits);
}

// Unlike store_keypair this changes the map alone and leaves contInfo as it is.
int container_mgr::commit_keypair(unsigned index, unsigned key_spec, unsigned bits, const char* name)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    CCMapfile map(m_fm);
    _CONTAINER_MAP_RECORD m;
    int rc = map.Get(index, &m);
    if (rc)
        return rc;
    // A slot without a container is cleared first, so no old name or key size survives in it. A
    // held slot keeps its name and its other key size, and the name argument is then ignored.
    if (!(m.bFlags & 1)) {
        memset(&m, 0, sizeof m);
        cmap_set_name(&m, name ? name : "");
    }
    m.bFlags |= 1;
    if (key_spec == KEYSPEC_EXCHANGE)
        m.wKeyExchangeKeySizeBits = (uint16_t)bits;
    else
        m.wSigKeySizeBits = (uint16_t)bits;
    return map.Set(index, &m);
}

int container_mgr::write_certificate_file(unsigned index, unsigned key_spec, const unsigned char* cert, unsigned length)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    char name[16];
    int id = 0;
    file_manager::GetCertFileName(index, key_spec, name, &id);
    int rc = m_fm->CreateBinFile(name, length, 0xFF, 0x11);
    if (rc == SW_FILE_EXISTS) {
        // A file that no record lists (left by a cut-off store) is made
        // again at this certificate's size.
        rc = m_fm->DeleteFileByName(name);
        // Tried once more, and just when the old file could be deleted; otherwise the deletion's
        // error is returned.
        if (rc == 0)
            rc = m_fm->CreateBinFile(name, length, 0xFF, 0x11);
    }
    if (rc)
        return rc;
    return m_fm->WriteFileToEnd(name, 0, cert, length);
}

// The file is written before its presence byte. For a first certificate, a cut in between leaves a
// file that no record lists, and the next store replaces it.
int container_mgr::import_container_certificate(unsigned index, unsigned key_spec, const unsigned char* cert,
                                                unsigned length)
{
    int rc = write_certificate_file(index, key_spec, cert, length);
    if (rc)
        return rc;
    _ContInfo record;
    rc = read_record(index, &record);
    if (rc)
        return rc;
    if (!continfo_magic_ok(record))
        continfo_default(&record);
    if (key_spec == KEYSPEC_EXCHANGE)
        record.exch_cert_present = 1;
    else
        record.sig_cert_present = 1;
    return write_record(index, &record);
}

int container_mgr::delete_container_certificate(unsigned index, unsigned key_spec)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    char name[16];
    int id = 0;
    file_manager::GetCertFileName(index, key_spec, name, &id);
    // A file that cannot be deleted ends the call here, with the presence byte still set.
    int rc = m_fm->DeleteFileByName(name);
    if (rc)
        return rc;
    _ContInfo record;
    rc = read_record(index, &record);
    if (rc)
        return rc;
    if (key_spec == KEYSPEC_EXCHANGE)
        record.exch_cert_present = 0;
    else
        record.sig_cert_present = 0;
    return write_record(index, &record);
}

// *length is the buffer's capacity on entry and the bytes read on success. When the buffer is too
// small it stays unchanged, so the caller does not learn the size needed.
int container_mgr::get_container_certificate(unsigned index, unsigned key_spec, unsigned char* buffer, unsigned* length)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    if (!length)
        return ZUMI_ERR_BUFFER;
    char name[16];
    int id = 0;
    file_manager::GetCertFileName(index, key_spec, name, &id);
    struFILE f;
    memset(&f, 0, sizeof f);
    int rc = m_fm->GetFileProp(name, &f);
    if (rc)
        return rc;
    if (f.size > *length || (f.size && !buffer))
        return ZUMI_ERR_BUFFER;
    unsigned got = 0;
    rc = m_fm->ReadFile(name, 0, f.size, buffer, &got);
    if (rc)
        return rc;
    *length = got;
    return 0;
}

int container_mgr::get_container_number(unsigned* count) { return CCMapfile(m_fm).GetCount(count); }

// Either pointer may be null to skip that part. If the record cannot be read, map has already been
// filled.
int container_mgr::get_container_info(unsigned index, _CONTAINER_MAP_RECORD* map, _ContInfo* record)
{
    if (map) {
        int rc = CCMapfile(m_fm).Get(index, map);
        if (rc)
            return rc;
    }
    if (record)
        return read_record(index, record);
    return 0;
}

// Writes the map first and does not restore it if the record then fails, so an error can leave the
// two files out of step.
int container_mgr::update_container_info(unsigned index, const _CONTAINER_MAP_RECORD* map, const _ContInfo* record)
{
    if (map) {
        int rc = CCMapfile(m_fm).Set(index, map);
        if (rc)
            return rc;
    }
    if (record)
        return write_record(index, record);
    return 0;
}

// Serves read_record, which has no list of certificate files at hand: the presence bytes are
// written as 0.
int container_mgr::init_container_info_file()
{
    std::vector<_ContInfo> records(CMAP_RECORDS);
    for (auto& r : records)
        continfo_default(&r);
    int rc = m_fm->CreateBinFile(CONTINFO_NAME, CONTINFO_FILE_SIZE, 0xFF, 0x11);
    if (rc)
        return rc;
    return m_fm->WriteFile(CONTINFO_NAME, 0, bytes(records.data()), CONTINFO_FILE_SIZE);
}

// records must hold 8 entries. The presence bytes are rebuilt from the files on the card before
// contInfo is created, so a failed listing leaves no new file behind.
int container_mgr::init_container_info_file(const uint8_t* map, _ContInfo* records)
{
    for (unsigned i = 0; i < CMAP_RECORDS; ++i)
        continfo_default(&records[i]);
    int rc = upgrade_container_info(map, records);
    if (rc)
        return rc;
    rc = m_fm->CreateBinFile(CONTINFO_NAME, CONTINFO_FILE_SIZE, 0xFF, 0x11);
    if (rc)
        return rc;
    return m_fm->WriteFile(CONTINFO_NAME, 0, bytes(records), CONTINFO_FILE_SIZE);
}

int container_mgr::upgrade_container_info(const uint8_t*, _ContInfo* records)
{
    std::vector<uint8_t> ids(2048);
    // Goes in as the capacity, 2048 bytes or 1024 file ids, and is then used as the number of
    // bytes filled.
    int n = (int)ids.size();
    int rc = m_fm->EnumEFIDs(ids.data(), &n);
    if (rc)
        return rc;
    continfo_mark_certificates(records, CMAP_RECORDS, ids.data(), (size_t)n);
    return 0;
}

// map needs 688 bytes and records 4528. With a null map both h and c stay 0, so just record 0 is
// read and its magic is not checked.
int container_mgr::get_all_container_info(uint8_t* map, _ContInfo* records, int* count)
{
    unsigned h = 0, c = 0;
    if (map) {
        int rc = CCMapfile(m_fm).read_all(map);
        if (rc)
            return rc;
        h = cmap_highest(map, CMAP_FILE_SIZE);
        c = cmap_count(map, CMAP_FILE_SIZE);
    }
    if (count)
        *count = (int)c;
    if (!records)
        return 0;
    memset(records, 0, CONTINFO_FILE_SIZE);
    // Reads no further than the highest held container: with h = 5 that is 566 * 6 = 3396 bytes.
    // The remaining records stay zero from the memset.
    unsigned want = CONTINFO_RECORD_SIZE * (h + 1), got = 0;
    int rc = m_fm->ReadFile(CONTINFO_NAME, 0, want, (uint8_t*)records, &got);
    if (rc == SW_FILE_NOT_FOUND)
        return init_container_info_file(map, records);
    if (rc)
        return rc;
    // With no container held, the magic does not matter and nothing is repaired.
    if (c == 0)
        return 0;
    bool replaced = false;
    // Gaps below h are checked too, so a record zeroed by delete_container between two held ones
    // is replaced by a default one.
    for (unsigned i = 0; i <= h; ++i)
        if (!continfo_magic_ok(records[i])) {
            continfo_default(&records[i]);
            replaced = true;
        }
    if (!replaced)
        return 0;
    // Fresh defaults carry no presence bytes, so these are set again from the listed files. Marks
    // beyond record h stay in the caller's array, because want bytes are written back.
    rc = upgrade_container_info(map, records);
    if (rc)
        return rc;
    return m_fm->WriteFile(CONTINFO_NAME, 0, bytes(records), want);
}
