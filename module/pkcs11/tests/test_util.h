/*
 * Each call appends one PKCS#11 attribute and returns the builder so that calls chain, and get()
 * with count() then expose the resulting array.
 */
#pragma once
// Template builder for the object model tests: owns the value bytes.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"

class tmpl_builder {
public:
    tmpl_builder& ulong_(CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return bytes(t, &v, sizeof(v)); }
    tmpl_builder& u32(CK_ATTRIBUTE_TYPE t, uint32_t v) { return bytes(t, &v, sizeof(v)); }
    tmpl_builder& bool_(CK_ATTRIBUTE_TYPE t, bool v)
    {
        CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
        return bytes(t, &b, 1);
    }
    tmpl_builder& text(CK_ATTRIBUTE_TYPE t, const std::string& s) { return bytes(t, s.data(), s.size()); }
    // Copies the value, so the setters above may pass the address of a parameter or local.
    tmpl_builder& bytes(CK_ATTRIBUTE_TYPE t, const void* p, size_t n)
    {
        store.emplace_back(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
        CK_ATTRIBUTE a;
        a.type = t;
        // A zero length gives a null pointer, whatever data() returns for an empty vector.
        a.pValue = store.back().empty() ? nullptr : store.back().data();
        a.ulValueLen = n;
        attrs.push_back(a);
        return *this;
    }
    // Stores pointer and length unchecked and uncopied; the caller keeps the buffer alive.
    tmpl_builder& raw(CK_ATTRIBUTE_TYPE t, void* p, CK_ULONG n)
    {
        CK_ATTRIBUTE a = {t, p, n};
        attrs.push_back(a);
        return *this;
    }
    // Fetch after the last append, since a later one may reallocate the array.
    CK_ATTRIBUTE* get() { return attrs.empty() ? nullptr : attrs.data(); }
    CK_ULONG count() const { return attrs.size(); }

private:
    // Growth at the end leaves elements in place, so earlier pValue pointers stay valid.
    std::deque<std::vector<unsigned char>> store;
    std::vector<CK_ATTRIBUTE> attrs;
};

// Empty values still need a non-null pointer in some cases.
inline tmpl_builder& empty_value(tmpl_builder& b, CK_ATTRIBUTE_TYPE t)
{
    // Static, so the stored pointer outlives this call.
    static unsigned char dummy;
    return b.raw(t, &dummy, 0);
}
