// Fuzz target for the attribute TLV reader and for what a parsed list does
// as a template: object reads, changes, template checks and searches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkcs11/pkcs11_attribute.h"
#include "pkcs11/pkcs11_attribute_mgr.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_finder.h"
#include "pkcs11/pkcs11_object_mgr.h"

namespace {

// Aborts the process when a property does not hold, which is how this fuzz target reports a
// failure. The entry point reads the input as an attribute list, writes it out, reads it back and
// compares the two streams. The parsed attributes then serve as a template for objects of several
// classes, and last the same input is read directly as an object. Most object calls have their
// results ignored: they may refuse the data, but must not crash.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

void exercise_template(CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // The five classes 0 to 4 are tried with the same template; a null result means this class
    // does not accept it.
    for (CK_OBJECT_CLASS cls = CKO_DATA; cls <= CKO_SECRET_KEY; ++cls) {
        pkcs11_object* o = pkcs11_object::create_object(1, cls, tmpl, count);
        if (!o)
            continue;
        o->check_create_template(tmpl, count);
        o->check_copy_template(tmpl, count);
        o->check_generate_template(tmpl, count);
        o->check_unwrap_template(tmpl, count);
        o->is_match(tmpl, count);
        pkcs11_object_mgr mgr;
        mgr.add_object(o);
        pkcs11_object_finder finder(&mgr);
        if (finder.find_init(tmpl, count) == CKR_OK) {
            CK_OBJECT_HANDLE h[4];
            CK_ULONG n = 0;
            // The array has room for 4 handles, so a larger count would mean a write past its end.
            check(finder.find(SESSION_RW_USER, 9, h, 4, &n) == CKR_OK && n <= 4);
            finder.find_final();
        }
        for (int kind = 0; kind <= 4; ++kind) {
            o->set_attribute(static_cast<enmSessionType>(kind), tmpl, count);
        }
        // Read every attribute back into buffers of the announced sizes.
        std::vector<CK_ATTRIBUTE> q(count);
        std::vector<std::vector<unsigned char>> bufs(count);
        for (CK_ULONG i = 0; i < count; ++i) {
            // Announced lengths are capped: 10 gives 10 bytes, 5000 gives 4096. Length 0 leaves
            // pValue null, which makes that entry a length query.
            bufs[i].resize(tmpl[i].ulValueLen < 4096 ? tmpl[i].ulValueLen : 4096);
            q[i].type = tmpl[i].type;
            q[i].pValue = bufs[i].empty() ? nullptr : bufs[i].data();
            q[i].ulValueLen = bufs[i].size();
        }
        o->get_attribute(SESSION_RO_PUBLIC, q.data(), count);
        for (CK_ULONG i = 0; i < count; ++i) {
            // Never a length larger than the buffer unless it is the length query or unavailable.
            check(q[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || !q[i].pValue || q[i].ulValueLen <= bufs[i].size());
        }
        pkcs11_object* copy = o->clone(3);
        check(copy != nullptr);
        pkcs11_object::destroy_object(copy);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pkcs11_attribute_mgr mgr;
    CK_ULONG len = size;
    // On failure the list may hold some records or none; the round trip below must work in either
    // case.
    CK_RV rv = mgr.deserialize(size ? data : nullptr, &len);
    if (rv == CKR_OK)
        check(len == size);

    // What was read serialises to exactly its announced size and reads back
    // to the same stream.
    CK_ULONG need = 0;
    mgr.serialize(nullptr, &need);
    check(need == mgr.get_attributes_size());
    // At least one byte, so that an empty list still passes a real buffer and not the null of a
    // length query.
    std::vector<unsigned char> out(need ? need : 1);
    CK_ULONG out_len = need;
    check(mgr.serialize(out.data(), &out_len) == CKR_OK && out_len == need);
    pkcs11_attribute_mgr again;
    CK_ULONG in = out_len;
    check(again.deserialize(out.data(), &in) == CKR_OK && in == out_len);
    std::vector<unsigned char> out2(need ? need : 1);
    CK_ULONG out2_len = need;
    check(again.serialize(out2.data(), &out2_len) == CKR_OK && out2_len == out_len);
    check(std::memcmp(out.data(), out2.data(), out_len) == 0);

    CK_ATTRIBUTE** all = nullptr;
    CK_ULONG count = mgr.get_all_attributes(all);
    // The limit of 64 bounds the work, since each class goes through the whole template many
    // times.
    if (all && count <= 64) {
        std::vector<CK_ATTRIBUTE> tmpl(count);
        // Copies the structures only; pValue still points to the original values, so the list is
        // released after the exercise.
        for (CK_ULONG i = 0; i < count; ++i)
            tmpl[i] = *all[i];
        exercise_template(tmpl.data(), count);
    }
    pkcs11_attribute_mgr::free_attributes_ptr(all, count);

    // The queries run only on an object that was read completely.
    pkcs11_object obj;
    CK_ULONG olen = size;
    if (obj.deserialize(size ? data : nullptr, &olen) == CKR_OK) {
        obj.is_sensitive();
        obj.require_to_load();
        obj.get_key_spec();
        CK_ULONG bits;
        obj.get_rsa_key_size(&bits);
    }
    return 0;
}
