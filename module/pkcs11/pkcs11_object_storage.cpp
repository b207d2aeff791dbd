// Data objects ("ObjFileIdx" and one value file each) and secret keys
// ("keyObjects") on the card.
#include <string.h>

#include <vector>

#include "base/zq_wipe.h"
#include "cardapp/file_manager.h"
#include "cardapp/velquist_mscp.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_storage.h"
#include "pkcs11/vq_vendor.h"

namespace {

// A record file whose header or records are not what the module writes.
const int RECORDS_CORRUPT = (int)CKR_DEVICE_ERROR;
// The card's answer for a full store; an index with no free entry is one too.
const int SW_NOT_ENOUGH_MEMORY = 0x6A84;
// Largest value file.
const unsigned kValueMax = 0xFFFF;

// Steps a cursor to the next in-use entry of a table: 0 with *out set,
// 1 once all counted entries were returned, 2 when the table ends first.
template <class T>
int next_in_use(T* table, unsigned size, unsigned count, unsigned& position, unsigned& returned, T** out)
{
    if (returned >= count)
        return 1;
    for (; position < size; ++position)
        if (table[position].in_use) {
            *out = &table[position++];
            ++returned;
            return 0;
        }
    return 2;
}

// Starts a cursor over a table: as next_in_use, from the first entry.
template <class T>
int first_in_use(T* table, unsigned size, unsigned count, unsigned& position, unsigned& returned, T** out)
{
    returned = 0;
    position = 0;
    return next_in_use(table, size, count, position, returned, out);
}

const unsigned char AC_ANY = 0xFF;
const unsigned char AC_USER = 0x11;

// Card application on the token's current handle, bound to a file manager
// for the length of one operation.
template <class Files>
struct bound_app {
    velquist_mscp app;
    Files& files;
    bound_app(device_base* dev, Files& f) : app(dev), files(f)
    {
        files.set_mscp_ptr(&app);
        app.NavigateToMscp();
    }
    ~bound_app() { files.set_mscp_ptr(nullptr); }
};

// Reads a record file's entries and adds a token object of class cls for
// each; an entry that to_object cannot convert is left out.
// An entry already listed (kept over a logout, or loaded before a failed
// load) is not added a second time: its index attribute names its place on
// the card.
template <class Entry, class Files>
CK_RV load_entry_objects(pkcs11_token* token, Files& files, CK_OBJECT_CLASS cls,
                         CK_RV (*to_object)(const Entry&, pkcs11_object*), CK_ATTRIBUTE_TYPE index_type)
{
    device_base* dev = token ? token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    bound_app<Files> b(dev, files);
    unsigned count = 0;
    int rc = files.enum_objects(&count);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_OBJECT_LOAD);
    Entry* e = nullptr;
    for (int r = files.get_first_object(&e); r == 0; r = files.get_next_object(&e)) {
        pkcs11_object* o = pkcs11_object::create_object(0, cls, nullptr, 0);
        if (!o)
            continue;
        CK_ULONG index = 0;
        bool made = to_object(*e, o) == CKR_OK;
        bool listed = made && o->read_ulong(index_type, &index) &&
                      token->get_object_mgr()->find_token_object(cls, index_type, index) != nullptr;
        if (!made || listed || token->add_object(o) != CKR_OK)
            pkcs11_object::destroy_object(o);
    }
    return CKR_OK;
}

// Reads a record file's header. A file the card does not find is looked
// for once more from a fresh selection of the application folder, so that
// a folder another caller selected is never taken for a missing file.
int read_record_header(velquist_mscp* app, const char* name, unsigned size, uint8_t* header, unsigned* got)
{
    int rc = app->ReadFile(name, 0, size, header, got);
    if (rc != SW_FILE_NOT_FOUND)
        return rc;
    int nav = app->NavigateToMscp();
    if (nav)
        return nav == SW_FILE_NOT_FOUND ? (int)CKR_DEVICE_ERROR : nav;
    return app->ReadFile(name, 0, size, header, got);
}

// Creates a binary file, replacing a stale one of the same name.
int create_file(velquist_mscp* app, const char* name, unsigned size, unsigned char ac)
{
    int rc = app->CreateBinFile(name, size, ac, ac);
    if (rc == SW_FILE_EXISTS) {
        rc = app->DeleteFileByName(name);
        if (rc == 0)
            rc = app->CreateBinFile(name, size, ac, ac);
    }
    return rc;
}

bool read_index(const pkcs11_object* o, CK_ATTRIBUTE_TYPE t, unsigned limit, unsigned* out)
{
    CK_ULONG v = 0;
    if (!o->read_ulong(t, &v) || v >= limit)
        return false;
    *out = (unsigned)v;
    return true;
}

CK_RV read_value(const pkcs11_object* o, std::vector<unsigned char>* out, CK_ULONG limit)
{
    out->clear();
    CK_ULONG n = 0;
    if (o->get_attribute2(CKA_VALUE, nullptr, &n) != CKR_OK)
        return CKR_OK;
    if (n > limit)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    out->resize(n);
    if (n && o->get_attribute2(CKA_VALUE, out->data(), &n) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

void wipe(std::vector<unsigned char>& v)
{
    if (!v.empty())
        zq_wipe(v.data(), v.size());
}

// A record file: a header (four magic bytes, then the bitmap of the records
// in use) followed by fixed-size records.
struct record_file {
    const char* name;
    const char* magic;
    unsigned header_size, record_size, records, file_size;
    bool (*header_ok)(const uint8_t*, size_t);
};

const record_file kDataIndex = {DATAOBJ_INDEX_NAME, "data",          DATAOBJ_HEADER_SIZE,
                                DATAOBJ_ENTRY_SIZE, DATAOBJ_ENTRIES, DATAOBJ_FILE_SIZE,
                                dataobj_header_ok};
const record_file kSecretFile = {SECRET_FILE_NAME, "secr",           SECRET_HEADER_SIZE, SECRET_RECORD_SIZE,
                                 SECRET_RECORDS,   SECRET_FILE_SIZE, secret_header_ok};
const unsigned kHeaderMax = 64;
static_assert(DATAOBJ_HEADER_SIZE <= kHeaderMax && SECRET_HEADER_SIZE <= kHeaderMax, "record file header");

// The card writes and reads of one record file, with the manager's copy of
// its records (f.records of them).
template <class R>
struct record_io {
    velquist_mscp* app;
    const record_file& f;
    R* cache;

    // Creates the file with an empty header.
    int init() const
    {
        int rc = app->CreateBinFile(f.name, f.file_size, AC_ANY, AC_ANY);
        if (rc)
            return rc;
        uint8_t header[kHeaderMax];
        memset(header, 0, sizeof header);
        memcpy(header, f.magic, 4);
        memset(cache, 0, sizeof(R) * f.records);
        return app->WriteFile(f.name, 0, header, f.header_size);
    }

    // Reads the header; with create, a missing file is made first.
    int read_header(uint8_t* header, bool create) const
    {
        unsigned got = 0;
        int rc = read_record_header(app, f.name, f.header_size, header, &got);
        if (rc == SW_FILE_NOT_FOUND && create) {
            rc = init();
            if (rc)
                return rc;
            rc = app->ReadFile(f.name, 0, f.header_size, header, &got);
        }
        if (rc)
            return rc;
        return f.header_ok(header, got) ? 0 : RECORDS_CORRUPT;
    }

    // Reads the records into the cache: only those the bitmap and ok() agree
    // on, the others left zero. What was read is wiped afterwards. Once all
    // is read, *kept and *count (if given) are the number of records kept.
    int load(const uint8_t* header, bool (*ok)(const R&, unsigned), unsigned* kept, unsigned* count) const
    {
        unsigned valid = 0;
        int rc = read_records(header, ok, &valid);
        if (rc)
            return rc;
        *kept = valid;
        if (count)
            *count = valid;
        return 0;
    }

    int read_records(const uint8_t* header, bool (*ok)(const R&, unsigned), unsigned* valid) const
    {
        int highest = -1;
        bitmap_count(header + 4, f.records, &highest);
        memset(cache, 0, sizeof(R) * f.records);
        *valid = 0;
        if (highest < 0)
            return 0;
        unsigned want = f.record_size * (unsigned)(highest + 1), got = 0;
        std::vector<uint8_t> buf(want, 0);
        int rc = app->ReadFile(f.name, f.header_size, want, buf.data(), &got);
        if (rc == 0 && got != want)
            rc = RECORDS_CORRUPT;
        for (unsigned i = 0; rc == 0 && i <= (unsigned)highest; ++i) {
            R r;
            memcpy(&r, buf.data() + f.record_size * i, sizeof r);
            if (bitmap_get(header + 4, i) && ok(r, i)) {
                cache[i] = r;
                ++*valid;
            }
            zq_wipe(&r, sizeof r);
        }
        zq_wipe(buf.data(), buf.size());
        return rc;
    }

    int write_record(unsigned index, const R* r) const
    {
        return app->WriteFile(f.name, f.header_size + f.record_size * index, (const unsigned char*)r, f.record_size);
    }

    // Sets a record's bit in the header and writes the header.
    int mark(uint8_t* header, unsigned index, bool in_use) const
    {
        bitmap_set(header + 4, index, in_use);
        return app->WriteFile(f.name, 0, header, f.header_size);
    }

    // The bitmap first: once it is written the record is gone, whatever
    // happens to the rest. Then the record is zeroed, on the card and here.
    int clear(uint8_t* header, unsigned index) const
    {
        int rc = mark(header, index, false);
        if (rc)
            return rc;
        R zero;
        memset(&zero, 0, sizeof zero);
        rc = write_record(index, &zero);
        zq_wipe(&cache[index], sizeof cache[index]);
        return rc;
    }

    // Writes a record in use and keeps it in the cache.
    int rewrite(unsigned index, const R* r) const
    {
        int rc = write_record(index, r);
        if (rc == 0)
            cache[index] = *r;
        return rc;
    }

    // Takes a record out of use: the header read, then clear.
    int remove(unsigned index) const
    {
        uint8_t header[kHeaderMax];
        int rc = read_header(header, false);
        return rc ? rc : clear(header, index);
    }
};

}  // namespace

// ---- data-object files

dataobject_file_mgr::dataobject_file_mgr() : m_app(nullptr), m_count(0), m_returned(0), m_position(0)
{
    memset(m_entries, 0, sizeof m_entries);
}

int dataobject_file_mgr::read_header(uint8_t* header, bool create)
{
    // A card formatted without the module's index: the first store makes it.
    return record_io<_DataObjectAttr>{m_app, kDataIndex, m_entries}.read_header(header, create);
}

int dataobject_file_mgr::enum_objects(unsigned* count)
{
    uint8_t header[DATAOBJ_HEADER_SIZE];
    int rc = read_header(header, false);
    if (rc == SW_FILE_NOT_FOUND) {
        // No index yet: no data object has been stored.
        memset(m_entries, 0, sizeof m_entries);
        m_count = 0;
        if (count)
            *count = 0;
        return 0;
    }
    if (rc)
        return rc;
    return record_io<_DataObjectAttr>{m_app, kDataIndex, m_entries}.load(header, dataobj_entry_ok, &m_count, count);
}

int dataobject_file_mgr::get_first_object(_DataObjectAttr** entry)
{
    return first_in_use(m_entries, DATAOBJ_ENTRIES, m_count, m_position, m_returned, entry) ? 1 : 0;
}

int dataobject_file_mgr::get_next_object(_DataObjectAttr** entry)
{
    return next_in_use(m_entries, DATAOBJ_ENTRIES, m_count, m_position, m_returned, entry) ? 1 : 0;
}

int dataobject_file_mgr::create_object(_DataObjectAttr* e, const unsigned char* value, unsigned length)
{
    uint8_t header[DATAOBJ_HEADER_SIZE];
    int rc = read_header(header, true);
    if (rc)
        return rc;
    int free_bit = bitmap_first_clear(header + 4, DATAOBJ_ENTRIES);
    if (free_bit < 0)
        return SW_NOT_ENOUGH_MEMORY;  // every entry in use
    unsigned index = (unsigned)free_bit;
    bool priv = (e->flags & 1) != 0;
    e->index = index;
    e->in_use = 1;
    e->value_size = length;
    memset(e->file_name, 0, sizeof e->file_name);
    dataobj_file_name(index, priv, e->file_name);
    // Value file first, then the entry, then the bitmap: a failure part way
    // leaves no entry that names a missing or partial value.
    rc = create_file(m_app, e->file_name, length, priv ? AC_USER : AC_ANY);
    if (rc)
        return rc;
    record_io<_DataObjectAttr> io{m_app, kDataIndex, m_entries};
    if (length)
        rc = m_app->WriteFile(e->file_name, 0, value, length);
    if (rc == 0)
        rc = io.write_record(index, e);
    if (rc == 0)
        rc = io.mark(header, index, true);
    if (rc) {
        m_app->DeleteFileByName(e->file_name);
        return rc;
    }
    m_entries[index] = *e;
    return 0;
}

int dataobject_file_mgr::rewrite_object(const _DataObjectAttr* e, const unsigned char* value, unsigned length)
{
    if (e->index >= DATAOBJ_ENTRIES)
        return 1;
    const _DataObjectAttr& old = m_entries[e->index];
    char old_name[8];
    if (old.in_use)
        memcpy(old_name, old.file_name, sizeof old_name);
    else
        dataobj_file_name(e->index, (e->flags & 1) != 0, old_name);
    old_name[7] = 0;
    bool priv = (e->flags & 1) != 0;
    struFILE f;
    memset(&f, 0, sizeof f);
    bool same_file = strcmp(old_name, e->file_name) == 0;
    bool same_size = same_file && old.in_use && old.value_size == length;
    int rc;
    if (!same_size) {
        // A new size or kind: the value file is made again.
        rc = m_app->DeleteFileByName(old_name);
        if (rc && rc != SW_FILE_NOT_FOUND)
            return rc;
        rc = create_file(m_app, e->file_name, length, priv ? AC_USER : AC_ANY);
        if (rc)
            return rc;
    }
    rc = length ? m_app->WriteFile(e->file_name, 0, value, length) : 0;
    if (rc)
        return rc;
    return record_io<_DataObjectAttr>{m_app, kDataIndex, m_entries}.rewrite(e->index, e);
}

int dataobject_file_mgr::read_object_value(const _DataObjectAttr* e, unsigned char* buffer, unsigned* length)
{
    unsigned got = 0;
    int rc = m_app->ReadFile(e->file_name, 0, *length, buffer, &got);
    if (rc)
        return rc;
    *length = got;
    return 0;
}

int dataobject_file_mgr::delete_object(const _DataObjectAttr* e)
{
    if (e->index >= DATAOBJ_ENTRIES)
        return 1;
    int rc = record_io<_DataObjectAttr>{m_app, kDataIndex, m_entries}.remove(e->index);
    if (rc)
        return rc;
    rc = m_app->DeleteFileByName(e->file_name);
    return rc == SW_FILE_NOT_FOUND ? 0 : rc;
}

int dataobject_file_mgr::init_object_file() { return record_io<_DataObjectAttr>{m_app, kDataIndex, m_entries}.init(); }

// ---- data-object manager

CK_RV pkcs11_data_object_manager::load_data_objects()
{
    return load_entry_objects<_DataObjectAttr>(m_token, m_files, CKO_DATA, entry_to_data_object, CKA_OBJECT_FILE_INDEX);
}

CK_RV pkcs11_data_object_manager::create_data_object(pkcs11_object* o)
{
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    _DataObjectAttr e;
    data_object_to_entry(o, &e);
    std::vector<unsigned char> value;
    CK_RV rv = read_value(o, &value, kValueMax);
    if (rv != CKR_OK)
        return rv;
    if (value.empty()) {
        CK_ULONG zero = 0;
        if ((rv = o->set_attribute(CKA_VALUE_LEN, &zero, sizeof zero)) != CKR_OK)
            return rv;
    }
    int rc;
    {
        bound_app<dataobject_file_mgr> b(dev, m_files);
        rc = m_files.create_object(&e, value.data(), (unsigned)value.size());
    }
    wipe(value);
    if (rc)
        return vq_card_rv(rc);
    uint32_t index = e.index;
    o->set_attribute(CKA_OBJECT_FILE_NAME, e.file_name, (CK_ULONG)strnlen(e.file_name, sizeof e.file_name));
    return o->set_attribute(CKA_OBJECT_FILE_INDEX, &index, sizeof index);
}

namespace {

// The first steps of changing a stored data object: the card, the object's
// place in the index and its entry.
CK_RV stored_entry(pkcs11_token* token, pkcs11_object* o, device_base** dev, unsigned* index, _DataObjectAttr* e)
{
    *dev = token ? token->get_token_handle() : nullptr;
    if (!*dev)
        return CKR_DEVICE_REMOVED;
    if (!read_index(o, CKA_OBJECT_FILE_INDEX, DATAOBJ_ENTRIES, index))
        return CKR_FUNCTION_FAILED;
    data_object_to_entry(o, e);
    return CKR_OK;
}

}  // namespace

CK_RV pkcs11_data_object_manager::update_data_object(pkcs11_object* o)
{
    device_base* dev = nullptr;
    unsigned index = 0;
    _DataObjectAttr e;
    CK_RV rv = stored_entry(m_token, o, &dev, &index, &e);
    if (rv != CKR_OK)
        return rv;
    std::vector<unsigned char> value;
    rv = read_value(o, &value, kValueMax);
    if (rv != CKR_OK)
        return rv;
    e.index = index;
    e.in_use = 1;
    e.value_size = (uint32_t)value.size();
    dataobj_file_name(index, (e.flags & 1) != 0, e.file_name);
    int rc;
    {
        bound_app<dataobject_file_mgr> b(dev, m_files);
        rc = m_files.rewrite_object(&e, value.data(), (unsigned)value.size());
    }
    wipe(value);
    if (rc)
        return vq_card_rv(rc);
    CK_ULONG len = e.value_size;
    o->set_attribute(CKA_VALUE_LEN, &len, sizeof len);
    return o->set_attribute(CKA_OBJECT_FILE_NAME, e.file_name, (CK_ULONG)strnlen(e.file_name, sizeof e.file_name));
}

CK_RV pkcs11_data_object_manager::load_data_object_value(pkcs11_object* o)
{
    CK_ULONG n = 0;
    if (o->get_attribute2(CKA_VALUE, nullptr, &n) == CKR_OK && n > 0)
        return CKR_OK;
    CK_ULONG size = 0;
    if (!o->has_attribute(CKA_VALUE_LEN))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!o->read_ulong(CKA_VALUE_LEN, &size) || size > kValueMax)
        return CKR_DEVICE_ERROR;
    unsigned index = 0;
    if (!read_index(o, CKA_OBJECT_FILE_INDEX, DATAOBJ_ENTRIES, &index))
        return CKR_FUNCTION_FAILED;
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    _DataObjectAttr e;
    data_object_to_entry(o, &e);
    dataobj_file_name(index, (e.flags & 1) != 0, e.file_name);
    std::vector<unsigned char> value(size);
    unsigned got = (unsigned)size;
    int rc;
    {
        bound_app<dataobject_file_mgr> b(dev, m_files);
        rc = m_files.read_object_value(&e, value.data(), &got);
    }
    if (rc) {
        wipe(value);
        return vq_card_rv(rc);
    }
    CK_RV rv = o->set_attribute(CKA_VALUE, value.data(), got);
    wipe(value);
    return rv;
}

CK_RV pkcs11_data_object_manager::delete_object(pkcs11_object* o)
{
    device_base* dev = nullptr;
    unsigned index = 0;
    _DataObjectAttr e;
    CK_RV rv = stored_entry(m_token, o, &dev, &index, &e);
    if (rv != CKR_OK)
        return rv;
    e.index = index;
    const _DataObjectAttr* known = m_files.entry(index);
    if (known && known->in_use)
        memcpy(e.file_name, known->file_name, sizeof e.file_name);
    else
        dataobj_file_name(index, (e.flags & 1) != 0, e.file_name);
    e.file_name[7] = 0;
    bound_app<dataobject_file_mgr> b(dev, m_files);
    return vq_card_rv(m_files.delete_object(&e));
}

CK_RV pkcs11_data_object_manager::init_data_object_file()
{
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    bound_app<dataobject_file_mgr> b(dev, m_files);
    return vq_card_rv(m_files.init_object_file());
}

// ---- secret-key file

secretobject_file_mgr::secretobject_file_mgr() : m_app(nullptr), m_count(0), m_returned(0), m_position(0)
{
    memset(m_records, 0, sizeof m_records);
}

int secretobject_file_mgr::read_header(uint8_t* header, bool create)
{
    return record_io<_SecretKeyObjectAttar>{m_app, kSecretFile, m_records}.read_header(header, create);
}

int secretobject_file_mgr::init_secret_object_file()
{
    return record_io<_SecretKeyObjectAttar>{m_app, kSecretFile, m_records}.init();
}

int secretobject_file_mgr::enum_objects(unsigned* count)
{
    uint8_t header[SECRET_HEADER_SIZE];
    int rc = read_header(header, true);
    if (rc)
        return rc;
    return record_io<_SecretKeyObjectAttar>{m_app, kSecretFile, m_records}.load(header, secret_record_ok, &m_count,
                                                                                count);
}

int secretobject_file_mgr::get_first_object(_SecretKeyObjectAttar** record)
{
    int r = first_in_use(m_records, SECRET_RECORDS, m_count, m_position, m_returned, record);
    return m_count ? r : 2;
}

int secretobject_file_mgr::get_next_object(_SecretKeyObjectAttar** record)
{
    return next_in_use(m_records, SECRET_RECORDS, m_count, m_position, m_returned, record);
}

int secretobject_file_mgr::create_object(_SecretKeyObjectAttar* r)
{
    uint8_t header[SECRET_HEADER_SIZE];
    int rc = read_header(header, true);
    if (rc)
        return rc;
    int free_bit = bitmap_first_clear(header + 4, SECRET_RECORDS);
    if (free_bit < 0)
        return SW_NOT_ENOUGH_MEMORY;  // every record in use
    unsigned index = (unsigned)free_bit;
    r->index = index;
    r->in_use = 1;
    record_io<_SecretKeyObjectAttar> io{m_app, kSecretFile, m_records};
    rc = io.write_record(index, r);
    if (rc)
        return rc;
    rc = io.mark(header, index, true);
    if (rc) {
        _SecretKeyObjectAttar zero;
        memset(&zero, 0, sizeof zero);
        io.write_record(index, &zero);
        return rc;
    }
    m_records[index] = *r;
    return 0;
}

int secretobject_file_mgr::update_object(const _SecretKeyObjectAttar* r)
{
    if (r->index >= SECRET_RECORDS)
        return 1;
    return record_io<_SecretKeyObjectAttar>{m_app, kSecretFile, m_records}.rewrite(r->index, r);
}

int secretobject_file_mgr::delete_object(const _SecretKeyObjectAttar* r)
{
    if (r->index >= SECRET_RECORDS)
        return 1;
    return record_io<_SecretKeyObjectAttar>{m_app, kSecretFile, m_records}.remove(r->index);
}

// ---- secret-key manager

int pkcs11_secret_object_manager::store_private_value(velquist_mscp& app, unsigned index, const uint8_t* value,
                                                      unsigned length)
{
    char name[8];
    secret_value_file_name(index, name);
    int rc = create_file(&app, name, length, AC_USER);
    if (rc == 0 && length)
        rc = app.WriteFile(name, 0, value, length);
    return rc;
}

CK_RV pkcs11_secret_object_manager::load_secret_objects()
{
    return load_entry_objects<_SecretKeyObjectAttar>(m_token, m_files, CKO_SECRET_KEY, record_to_secret_object,
                                                     CKA_SECRET_KEY_INDEX);
}

CK_RV pkcs11_secret_object_manager::load_secret_object_value(pkcs11_object* o)
{
    if (!o->is_private() || o->has_attribute(CKA_VALUE))
        return CKR_OK;
    unsigned index = 0;
    if (!read_index(o, CKA_SECRET_KEY_INDEX, SECRET_RECORDS, &index))
        return CKR_OK;
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    char name[8];
    secret_value_file_name(index, name);
    unsigned char value[SECRET_VALUE_MAX];
    unsigned got = 0;
    int rc;
    {
        bound_app<secretobject_file_mgr> b(dev, m_files);
        rc = b.app.ReadFile(name, 0, sizeof value, value, &got);
    }
    if (rc == SW_FILE_NOT_FOUND)
        return CKR_OK;  // the key was stored without a value
    if (rc) {
        zq_wipe(value, sizeof value);
        return vq_card_rv(rc);
    }
    CK_RV rv = o->set_attribute(CKA_VALUE, value, got);
    CK_ULONG len = got;
    if (rv == CKR_OK)
        rv = o->set_attribute(CKA_VALUE_LEN, &len, sizeof len);
    zq_wipe(value, sizeof value);
    return rv;
}

namespace {

// The first steps of storing a secret key: a value that does not fit its
// 32-byte field is refused, not dropped; the card; the key as a record
// (wiped when it cannot be made).
CK_RV record_to_store(pkcs11_token* token, pkcs11_object* o, device_base** dev, _SecretKeyObjectAttar* r)
{
    CK_ULONG vlen = 0;
    if (o->get_attribute2(CKA_VALUE, nullptr, &vlen) == CKR_OK && vlen > SECRET_VALUE_MAX)
        return CKR_KEY_SIZE_RANGE;
    *dev = token ? token->get_token_handle() : nullptr;
    if (!*dev)
        return CKR_DEVICE_REMOVED;
    CK_RV rv = secret_object_to_record(o, r);
    if (rv != CKR_OK)
        zq_wipe(r, sizeof *r);
    return rv;
}

}  // namespace

CK_RV pkcs11_secret_object_manager::create_secret_object(pkcs11_object* o)
{
    device_base* dev = nullptr;
    _SecretKeyObjectAttar r;
    CK_RV rv = record_to_store(m_token, o, &dev, &r);
    if (rv != CKR_OK)
        return rv;
    uint8_t value[SECRET_VALUE_MAX];
    unsigned value_len = r.value_len;
    memcpy(value, r.value, sizeof value);
    bool own_file = o->is_private() && value_len > 0;
    if (own_file) {
        zq_wipe(r.value, sizeof r.value);
        r.value_len = 0;
        r.flags |= SECRET_FLAG_VALUE_FILE;
    }
    int rc;
    {
        bound_app<secretobject_file_mgr> b(dev, m_files);
        rc = m_files.create_object(&r);
        if (rc == 0 && own_file) {
            rc = store_private_value(b.app, r.index, value, value_len);
            if (rc) {
                char name[8];
                secret_value_file_name(r.index, name);
                b.app.DeleteFileByName(name);
                m_files.delete_object(&r);
            }
        }
    }
    zq_wipe(value, sizeof value);
    unsigned index = r.index;
    zq_wipe(&r, sizeof r);
    if (rc)
        return vq_card_rv(rc);
    uint32_t idx = index;
    return o->set_attribute(CKA_SECRET_KEY_INDEX, &idx, sizeof idx);
}

CK_RV pkcs11_secret_object_manager::update_secret_object(pkcs11_object* o)
{
    device_base* dev = nullptr;
    _SecretKeyObjectAttar r;
    CK_RV rv = record_to_store(m_token, o, &dev, &r);
    if (rv != CKR_OK)
        return rv;
    if (r.index >= SECRET_RECORDS) {
        zq_wipe(&r, sizeof r);
        return CKR_DEVICE_ERROR;  // no record of the card holds it
    }
    uint8_t value[SECRET_VALUE_MAX];
    unsigned value_len = r.value_len;
    memcpy(value, r.value, sizeof value);
    bool priv = o->is_private();
    char name[8];
    secret_value_file_name(r.index, name);
    int rc = 0;
    {
        bound_app<secretobject_file_mgr> b(dev, m_files);
        if (priv) {
            zq_wipe(r.value, sizeof r.value);
            r.value_len = 0;
            if (value_len) {
                rc = store_private_value(b.app, r.index, value, value_len);
                r.flags |= SECRET_FLAG_VALUE_FILE;
            } else {
                // Value not read on this host: its file stays as it is.
                struFILE f;
                if (b.app.GetFileProp(name, &f) == 0)
                    r.flags |= SECRET_FLAG_VALUE_FILE;
                b.app.NavigateToMscp();
            }
        } else {
            int d = b.app.DeleteFileByName(name);
            if (d && d != SW_FILE_NOT_FOUND)
                rc = d;
        }
        if (rc == 0)
            rc = m_files.update_object(&r);
    }
    zq_wipe(value, sizeof value);
    zq_wipe(&r, sizeof r);
    return vq_card_rv(rc);
}

CK_RV pkcs11_secret_object_manager::delete_object(pkcs11_object* o)
{
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    _SecretKeyObjectAttar r;
    CK_RV rv = secret_object_to_record(o, &r);
    zq_wipe(r.value, sizeof r.value);
    if (rv != CKR_OK)
        return rv;
    if (r.index >= SECRET_RECORDS)
        return 1;
    bound_app<secretobject_file_mgr> b(dev, m_files);
    int rc = m_files.delete_object(&r);
    if (rc == 0) {
        char name[8];
        secret_value_file_name(r.index, name);
        int d = b.app.DeleteFileByName(name);
        if (d && d != SW_FILE_NOT_FOUND)
            rc = d;
    }
    return vq_card_rv(rc);
}

CK_RV pkcs11_secret_object_manager::init_secret_object_file()
{
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    bound_app<secretobject_file_mgr> b(dev, m_files);
    return vq_card_rv(m_files.init_secret_object_file());
}
