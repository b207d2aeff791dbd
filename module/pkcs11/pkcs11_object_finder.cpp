/*
 * Runs a search over an object list in batches. find_init copies the caller's template, each find
 * call tests objects from where the last one stopped, and find_final frees the copy. Between calls
 * the finder remembers a handle, not a pointer, so objects may come and go in the list meanwhile.
 * CKA_VALUE and CKA_MODULUS entries are held apart from the other criteria and compared last,
 * because a value may first have to be read from the card through the loader.
 */
#include "pkcs11/pkcs11_object_finder.h"

#include <cstdlib>
#include <cstring>

#include "base/zq_wipe.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_mgr.h"

namespace {
const CK_ULONG kCountingLimit = 65535;

bool copy_entry(CK_ATTRIBUTE* dst, const CK_ATTRIBUTE& src)
{
    dst->type = src.type;
    dst->ulValueLen = src.ulValueLen;
    // An empty value still gets one byte, because malloc(0) may return null and would look like a
    // lack of memory.
    dst->pValue = std::malloc(src.ulValueLen ? src.ulValueLen : 1);
    if (!dst->pValue)
        return false;
    if (src.ulValueLen)
        std::memcpy(dst->pValue, src.pValue, src.ulValueLen);
    return true;
}
}  // namespace

pkcs11_object_finder::pkcs11_object_finder() : pkcs11_object_finder(nullptr, nullptr) {}

// A new finder counts as finished, so find_init accepts it, while null criteria and a zero
// match_all make find answer CKR_OPERATION_NOT_INITIALIZED until then.
pkcs11_object_finder::pkcs11_object_finder(pkcs11_object_mgr* list, pkcs11_object_value_loader* loader)
    : objects(list),
      position(0),
      token(loader),
      criteria(nullptr),
      criteria_count(0),
      value_entry{0, nullptr, 0},
      has_value_entry(false),
      finished(1),
      match_all(0)
{}

pkcs11_object_finder::~pkcs11_object_finder() { free_criteria(); }

void pkcs11_object_finder::free_criteria()
{
    if (criteria) {
        for (CK_ULONG i = 0; i < criteria_count; ++i)
            zq_wipe_free(criteria[i].pValue, criteria[i].ulValueLen);
        std::free(criteria);
    }
    criteria = nullptr;
    criteria_count = 0;
    // A search for a key value holds that value.
    zq_wipe_free(value_entry.pValue, value_entry.ulValueLen);
    value_entry = CK_ATTRIBUTE{0, nullptr, 0};
    has_value_entry = false;
}

CK_RV pkcs11_object_finder::init_find_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    free_criteria();
    if (count == 0) {
        match_all = 1;
        return CKR_OK;
    }
    match_all = 0;
    // Sized for the whole template even if some entries go to value_entry. A template holding only
    // CKA_VALUE thus still leaves criteria non-null, which has_search relies on.
    criteria = static_cast<CK_ATTRIBUTE*>(std::calloc(count, sizeof(CK_ATTRIBUTE)));
    if (!criteria)
        return CKR_HOST_MEMORY;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& e = tmpl[i];
        if (e.type == CKA_VALUE || e.type == CKA_MODULUS) {
            zq_wipe_free(value_entry.pValue, value_entry.ulValueLen);
            value_entry.pValue = nullptr;
            if (!copy_entry(&value_entry, e)) {
                free_criteria();
                return CKR_HOST_MEMORY;
            }
            has_value_entry = true;
        } else {
            if (!copy_entry(&criteria[criteria_count], e)) {
                free_criteria();
                return CKR_HOST_MEMORY;
            }
            // Counted only after a successful copy, so free_criteria never visits a half-filled
            // slot.
            ++criteria_count;
        }
    }
    return CKR_OK;
}

CK_RV pkcs11_object_finder::find_init(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // A search that has reached the end of the list no longer blocks a new one, even without
    // find_final; init_find_template frees the old criteria.
    if (!finished)
        return CKR_OPERATION_ACTIVE;
    if (count && !tmpl)
        return CKR_ARGUMENTS_BAD;
    // An entry without a readable value cannot be copied or compared.
    for (CK_ULONG i = 0; i < count; ++i)
        if (!pkcs11_attribute::is_valid_entry(&tmpl[i]))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = init_find_template(tmpl, count);
    if (rv != CKR_OK) {
        match_all = 0;
        return rv;
    }
    position = 0;
    finished = 0;
    return CKR_OK;
}

CK_RV pkcs11_object_finder::find_final()
{
    if (!has_search())
        return CKR_OPERATION_NOT_INITIALIZED;
    free_criteria();
    position = 0;
    finished = 1;
    return CKR_OK;
}

namespace {
// A value load that failed for the card's sake, not for the object's.
bool card_failure(CK_RV rv) { return rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_MEMORY; }
}  // namespace

bool pkcs11_object_finder::matches(pkcs11_object* object, CK_RV* failure)
{
    if (match_all)
        return true;
    // The plain criteria go first, so the card is read only for objects that pass them.
    if (!object->is_match(criteria, criteria_count))
        return false;
    if (has_value_entry) {
        if (token) {
            // Held across the load, which reaches the card and the token.
            CK_OBJECT_HANDLE h = object->get_object_handle();
            object->add_reference();
            CK_RV rv = token->load_object_value(object);
            // The load may have taken the object off the list. This is checked while the extra
            // reference still keeps the pointer valid, since giving that reference up may delete
            // the object.
            bool listed = objects->find_object(h) == object;
            pkcs11_object::destroy_object(object);
            // Only a card failure on a listed object reaches the caller; after any other load
            // error the object just does not match.
            if (listed && card_failure(rv))
                *failure = rv;
            if (!listed || rv != CKR_OK)
                return false;
        }
        if (!object->is_match(&value_entry, 1))
            return false;
    }
    return true;
}

// Shared by both find forms, which have already ruled out a finished search. With matching handles
// 5, 6, 7 in list order and a limit of 2, the first call gives 5 and 6 and remembers 7; the second
// gives 7 and finishes.
CK_RV pkcs11_object_finder::step(bool checked, enmSessionType kind, CK_SESSION_HANDLE, CK_OBJECT_HANDLE* handles,
                                 CK_ULONG limit, CK_ULONG* found)
{
    *found = 0;
    if (!objects) {
        finished = 1;
        return CKR_OK;
    }
    pkcs11_object* current;
    if (position) {
        pkcs11_object* remembered = objects->find_object(position);
        // The object the search stopped at has gone: nothing more to give.
        current = remembered ? objects->obj_enum_start(remembered) : nullptr;
        if (!current)
            return CKR_OK;
    } else {
        current = objects->obj_enum_start(nullptr);
    }
    while (current && *found < limit) {
        // Read before matches, which may let go of the last reference; from there on the loop uses
        // h instead of current.
        CK_OBJECT_HANDLE h = current->get_object_handle();
        CK_RV failure = CKR_OK;
        bool take = (!checked || current->is_access_allowed(kind)) && matches(current, &failure);
        if (failure != CKR_OK) {
            // The step ends here with what it took; the next one tries this
            // object again, and reports the failure when it recurs first.
            position = h;
            return *found ? CKR_OK : failure;
        }
        if (take) {
            if (handles)
                handles[*found] = h;
            ++*found;
        }
        // Re-position by handle: a value load may have changed the list.
        pkcs11_object* again = objects->find_object(h);
        // obj_enum_next is called only after a successful obj_enum_start. A failed start clears
        // the list's position, and the next call would begin again at the head and repeat handles.
        current = (again && objects->obj_enum_start(again)) ? objects->obj_enum_next() : nullptr;
    }
    if (current) {
        // This is the first object not yet tested, not the last one given out.
        position = current->get_object_handle();
    } else {
        position = 0;
        finished = 1;
    }
    return CKR_OK;
}

CK_RV pkcs11_object_finder::find(enmSessionType kind, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles,
                                 CK_ULONG max, CK_ULONG* found)
{
    if (!found)
        return CKR_ARGUMENTS_BAD;
    if (!has_search())
        return CKR_OPERATION_NOT_INITIALIZED;
    *found = 0;
    if (finished)
        return CKR_OK;
    if (handles && max == 0)
        return CKR_OK;
    // Without a handle array the call only counts, up to max, or up to 65535 when max is 0.
    // Counting moves the search on just as fetching does.
    CK_ULONG limit = (handles || max) ? max : kCountingLimit;
    return step(true, kind, session, handles, limit, found);
}

CK_RV pkcs11_object_finder::find(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* found)
{
    if (!found)
        return CKR_ARGUMENTS_BAD;
    if (!has_search())
        return CKR_OPERATION_NOT_INITIALIZED;
    *found = 0;
    if (finished || max == 0)
        return CKR_OK;
    // With checked false, step skips is_access_allowed, so the session kind passed here has no
    // effect.
    return step(false, SESSION_RO_PUBLIC, 0, handles, max, found);
}
