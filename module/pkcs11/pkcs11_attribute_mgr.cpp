/*
 * Keeps a set of attributes in a linked list and offers lookup, template-style reads, bulk copies
 * and a flat record stream. The list nodes carry untyped pointers, so this class creates and
 * deletes the attributes itself. Creating an attribute replaces an existing one of the same type,
 * while loading a stream appends records without that lookup. Writing a stream relies on the
 * summed record sizes agreeing with what each attribute writes.
 */
#include "pkcs11/pkcs11_attribute_mgr.h"

#include <cstdlib>
#include <new>

#include "base/zq_wipe.h"

pkcs11_attribute_mgr::pkcs11_attribute_mgr() {}

pkcs11_attribute_mgr::~pkcs11_attribute_mgr() { remove_all(); }

void pkcs11_attribute_mgr::remove_all()
{
    // Attributes go first, since the nodes are needed to reach them.
    for (pkcs11_node* n = list.get_head(); n; n = n->next)
        delete static_cast<pkcs11_attribute*>(n->data);
    list.remove_all();
}

// Returns a borrowed pointer to the first match in list order; it stays owned by the manager and
// dies with the attribute's removal.
pkcs11_attribute* pkcs11_attribute_mgr::find_attribute(CK_ATTRIBUTE_TYPE t) const
{
    for (pkcs11_node* n = list.get_head(); n; n = n->next) {
        pkcs11_attribute* a = static_cast<pkcs11_attribute*>(n->data);
        if (a->get_type() == t)
            return a;
    }
    return nullptr;
}

pkcs11_attribute* pkcs11_attribute_mgr::create_attribute(const CK_ATTRIBUTE* attr)
{
    if (!pkcs11_attribute::is_valid_entry(attr))
        return nullptr;
    pkcs11_attribute* a = find_attribute(attr->type);
    // Updating in place keeps pointers from earlier lookups valid. A null result here means the
    // update failed and the old value is still present.
    if (a)
        return a->set_attribute(attr) == CKR_OK ? a : nullptr;
    a = new (std::nothrow) pkcs11_attribute();
    if (!a)
        return nullptr;
    if (a->set_attribute(attr) != CKR_OK) {
        delete a;
        return nullptr;
    }
    list.add(a);
    return a;
}

void pkcs11_attribute_mgr::remove_attribute(CK_ATTRIBUTE_TYPE t)
{
    pkcs11_attribute* a = find_attribute(t);
    if (!a)
        return;
    // Unlinked before deletion so that the list never holds a dangling pointer.
    list.remove(a);
    delete a;
}

CK_ULONG pkcs11_attribute_mgr::get_count() const { return static_cast<CK_ULONG>(list.get_count()); }

CK_ULONG pkcs11_attribute_mgr::get_attributes_size() const
{
    CK_ULONG size = 0;
    for (pkcs11_node* n = list.get_head(); n; n = n->next)
        size += static_cast<pkcs11_attribute*>(n->data)->get_tlv_size();
    return size;
}

// The caller gets an array of separately allocated entries to release with free_attributes_ptr and
// the returned count. A return of 0 has two meanings: out is null after a failed allocation, but a
// valid array for an empty list.
CK_ULONG pkcs11_attribute_mgr::get_all_attributes(CK_ATTRIBUTE**& out) const
{
    CK_ULONG count = get_count();
    out = static_cast<CK_ATTRIBUTE**>(std::calloc(count ? count : 1, sizeof(CK_ATTRIBUTE*)));
    if (!out)
        return 0;
    CK_ULONG i = 0;
    for (pkcs11_node* n = list.get_head(); n; n = n->next, ++i) {
        CK_ATTRIBUTE* e = static_cast<CK_ATTRIBUTE*>(std::calloc(1, sizeof(CK_ATTRIBUTE)));
        if (!e || static_cast<pkcs11_attribute*>(n->data)->get_attribute(e) != CKR_OK) {
            std::free(e);
            // Only the i finished entries are handed over; the current one has no value to release
            // and was freed just above.
            free_attributes_ptr(out, i);
            out = nullptr;
            return 0;
        }
        out[i] = e;
    }
    return count;
}

CK_RV pkcs11_attribute_mgr::free_attributes_ptr(CK_ATTRIBUTE** attrs, CK_ULONG count)
{
    if (!attrs)
        return CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!attrs[i])
            continue;
        // Copies may hold key material, so each is wiped over ulValueLen bytes; callers must leave
        // that field as they received it.
        zq_wipe_free(attrs[i]->pValue, attrs[i]->ulValueLen);
        std::free(attrs[i]);
    }
    std::free(attrs);
    return CKR_OK;
}

CK_RV pkcs11_attribute_mgr::get_attribute_value(CK_ATTRIBUTE* entry) const
{
    if (!entry)
        return CKR_ARGUMENTS_BAD;
    const pkcs11_attribute* a = find_attribute(entry->type);
    if (!a) {
        entry->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // A null pValue asks only for the length.
    if (!entry->pValue) {
        entry->ulValueLen = a->get_value_len();
        return CKR_OK;
    }
    return a->get_value(entry->pValue, &entry->ulValueLen);
}

// Every entry is processed even after a failure, and the last failure is returned: an unknown type
// followed by a short buffer yields CKR_BUFFER_TOO_SMALL.
CK_RV pkcs11_attribute_mgr::get_attribute_value(CK_ATTRIBUTE* tmpl, CK_ULONG count) const
{
    if (!tmpl && count)
        return CKR_ARGUMENTS_BAD;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv = get_attribute_value(&tmpl[i]);
        if (rv != CKR_OK)
            result = rv;
    }
    return result;
}

CK_RV pkcs11_attribute_mgr::serialize(unsigned char* buffer, CK_ULONG* buffer_len) const
{
    if (!buffer_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG need = get_attributes_size();
    // An empty list skips this check, so it succeeds with a null buffer and reports 0 bytes.
    if (list.get_head() && (!buffer || *buffer_len < need)) {
        *buffer_len = need;
        return CKR_DATA_LEN_RANGE;
    }
    CK_ULONG written = 0;
    for (pkcs11_node* n = list.get_head(); n; n = n->next) {
        // Passes in the space left and comes back as the record's size: with 40 bytes and a first
        // record of 24, the second sees 16.
        CK_ULONG room = *buffer_len - written;
        CK_RV rv = static_cast<pkcs11_attribute*>(n->data)->serialize(buffer + written, &room);
        if (rv != CKR_OK)
            return rv;
        written += room;
    }
    *buffer_len = written;
    return CKR_OK;
}

// Adds to the attributes already present. When a record fails, those parsed before it stay in the
// list and buffer_len is unchanged.
CK_RV pkcs11_attribute_mgr::deserialize(const unsigned char* buffer, CK_ULONG* buffer_len)
{
    if (!buffer_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG total = *buffer_len;
    if (total && !buffer)
        return CKR_DATA_LEN_RANGE;
    // Append behind a tail kept here: a long stream must not cost a walk
    // of the list per record.
    pkcs11_node* tail = list.get_tail();
    CK_ULONG consumed = 0;
    while (consumed < total) {
        pkcs11_attribute* a = new (std::nothrow) pkcs11_attribute();
        // The node is allocated before parsing, so a parsed attribute can be linked without a
        // further step that might fail.
        pkcs11_node* node = a ? new (std::nothrow) pkcs11_node(a) : nullptr;
        if (!node) {
            delete a;
            return CKR_HOST_MEMORY;
        }
        CK_ULONG rec = total - consumed;
        CK_RV rv = a->deserialize(buffer + consumed, &rec);
        if (rv != CKR_OK) {
            delete node;
            delete a;
            return rv;
        }
        if (tail)
            tail->next = node;
        else
            list.head = node;
        tail = node;
        // A parsed record takes at least its 8-byte header, so the loop always advances; fewer
        // than 8 trailing bytes end in CKR_DATA_LEN_RANGE.
        consumed += rec;
    }
    *buffer_len = consumed;
    return CKR_OK;
}
