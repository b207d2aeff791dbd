#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pkcs11/pkcs11_attribute.h"
#include "pkcs11/pkcs11_attribute_mgr.h"
#include "pkcs11/vq_vendor.h"
#include "test_util.h"

namespace {

std::vector<unsigned char> stored(const pkcs11_attribute& a)
{
    return std::vector<unsigned char>(a.get_value_ptr(), a.get_value_ptr() + a.get_value_len());
}

TEST(AttributeStorage, UlongSetIsWidenedOrCutToEightBytes)
{
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        std::vector<unsigned char> given;
        std::vector<unsigned char> expect;
    } cases[] = {
        {CKA_CLASS, {3, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0}},
        {CKA_KEY_TYPE, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {CKA_MODULUS_BITS, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {CKA_KEY_SPEC, {2}, {2, 0, 0, 0, 0, 0, 0, 0}},
        {CKA_VALUE_LEN, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        // Not in the set: kept as given.
        {CKA_OBJECT_FILE_INDEX, {5, 0, 0, 0}, {5, 0, 0, 0}},
        {CKA_CONTAINER_NAME, {'a', 'b'}, {'a', 'b'}},
        {CKA_LABEL, {}, {}},
        {CKA_ID, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        tmpl_builder t;
        t.bytes(c.type, c.given.data(), c.given.size());
        pkcs11_attribute a(t.get());
        EXPECT_EQ(a.get_type(), c.type);
        EXPECT_EQ(stored(a), c.expect) << std::hex << c.type;
        EXPECT_EQ(a.get_tlv_size(), c.expect.size() + 8);
    }
}

TEST(AttributeStorage, NullValueWithLengthIsRefused)
{
    pkcs11_attribute a;
    CK_ATTRIBUTE bad = {CKA_LABEL, nullptr, 5};
    EXPECT_EQ(a.set_attribute(&bad), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ATTRIBUTE bad_ulong = {CKA_CLASS, nullptr, 8};
    EXPECT_EQ(a.set_attribute(&bad_ulong), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ATTRIBUTE empty = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(a.set_attribute(&empty), CKR_OK);
    EXPECT_EQ(a.get_value_len(), 0u);

    pkcs11_attribute_mgr mgr;
    EXPECT_EQ(mgr.create_attribute(&bad), nullptr);
    EXPECT_EQ(mgr.get_count(), 0u);
}

TEST(AttributeValue, ShortBufferGivesUnavailableLength)
{
    tmpl_builder t;
    t.u32(CKA_CLASS, 3);
    pkcs11_attribute a(t.get());
    unsigned char buf[8];
    CK_ULONG len = 4;
    EXPECT_EQ(a.get_value(buf, &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, CK_UNAVAILABLE_INFORMATION);
    len = 8;
    EXPECT_EQ(a.get_value(buf, &len), CKR_OK);
    EXPECT_EQ(len, 8u);
    CK_ULONG v;
    std::memcpy(&v, buf, 8);
    EXPECT_EQ(v, 3u);
}

struct MatchCase {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    std::vector<unsigned char> stored;
    std::vector<unsigned char> tmpl;
    bool null_template;
    bool expect;
};

TEST(AttributeMatch, RuleTable)
{
    const CK_ULONG big = (1UL << 32) | 3;
    std::vector<unsigned char> big_bytes(8);
    std::memcpy(big_bytes.data(), &big, 8);
    MatchCase cases[] = {
        {"label with NUL vs without", CKA_LABEL, {'a', 'b', 'c', 0}, {'a', 'b', 'c'}, false, true},
        {"label same bytes", CKA_LABEL, {'a', 'b', 'c', 0}, {'a', 'b', 'c', 0}, false, true},
        {"label other last byte", CKA_LABEL, {'a', 'b', 'c', 0}, {'a', 'b', 'c', 'd'}, false, false},
        {"label longer stored text is not a prefix match",
         CKA_LABEL,
         {'a', 'b', 'c', 'd'},
         {'a', 'b', 'c'},
         false,
         false},
        {"application with NUL", CKA_APPLICATION, {'x', 0}, {'x'}, false, true},
        {"non-text type needs equal length", CKA_SUBJECT, {'a', 'b', 'c', 0}, {'a', 'b', 'c'}, false, false},
        {"bytes equal", CKA_ID, {1, 2, 3}, {1, 2, 3}, false, true},
        {"bytes differ", CKA_ID, {1, 2, 3}, {1, 2, 4}, false, false},
        {"empty vs empty", CKA_ID, {}, {}, false, true},
        {"class 4-byte template", CKA_CLASS, {3, 0, 0, 0}, {3, 0, 0, 0}, false, true},
        {"class 8-byte template", CKA_CLASS, {3}, {3, 0, 0, 0, 0, 0, 0, 0}, false, true},
        {"class differs", CKA_CLASS, {3}, {2, 0, 0, 0}, false, false},
        {"class null template", CKA_CLASS, {3}, {}, true, false},
        {"high bits ignored", CKA_CLASS, big_bytes, {3, 0, 0, 0}, false, true},
        {"short template widened with zeros", CKA_KEY_TYPE, {3}, {3}, false, true},
        {"short template other value", CKA_KEY_TYPE, {0x03, 0x01}, {3}, false, false},
        {"empty template matches zero", CKA_KEY_TYPE, {0}, {}, false, true},
    };
    for (const MatchCase& c : cases) {
        tmpl_builder s;
        s.bytes(c.type, c.stored.data(), c.stored.size());
        pkcs11_attribute a(s.get());
        // Template values live in exactly-sized heap blocks so that ASan
        // catches a read beyond the template length.
        std::vector<unsigned char>* heap = new std::vector<unsigned char>(c.tmpl);
        CK_ATTRIBUTE t = {c.type, c.null_template ? nullptr : heap->data(), static_cast<CK_ULONG>(heap->size())};
        unsigned char one = 0;
        if (!c.null_template && heap->empty())
            t.pValue = &one;
        EXPECT_EQ(a.equal(&t), c.expect) << c.name;
        delete heap;
    }
}

TEST(AttributeMatch, DifferentTypesNeverMatch)
{
    tmpl_builder s, t;
    s.text(CKA_LABEL, "x");
    t.text(CKA_ID, "x");
    pkcs11_attribute a(s.get());
    EXPECT_FALSE(a.equal(t.get()));
}

TEST(AttributeMatch, NullValueWithLengthNeverMatches)
{
    tmpl_builder s;
    s.text(CKA_ID, "abc");
    pkcs11_attribute a(s.get());
    CK_ATTRIBUTE t = {CKA_ID, nullptr, 3};
    EXPECT_FALSE(a.equal(&t));
    CK_ATTRIBUTE l = {CKA_LABEL, nullptr, 2};
    tmpl_builder s2;
    s2.text(CKA_LABEL, "abc");
    pkcs11_attribute b(s2.get());
    EXPECT_FALSE(b.equal(&l));
}

TEST(AttributeList, ReplaceKeepsPositionAndCount)
{
    pkcs11_attribute_mgr mgr;
    tmpl_builder t;
    t.text(CKA_LABEL, "one").text(CKA_ID, "id").text(CKA_LABEL, "two-two");
    mgr.create_attribute(&t.get()[0]);
    mgr.create_attribute(&t.get()[1]);
    mgr.create_attribute(&t.get()[2]);
    EXPECT_EQ(mgr.get_count(), 2u);
    pkcs11_attribute* first = static_cast<pkcs11_attribute*>(mgr.get_head()->data);
    EXPECT_EQ(first->get_type(), static_cast<CK_ATTRIBUTE_TYPE>(CKA_LABEL));
    EXPECT_EQ(first->get_value_len(), 7u);
    EXPECT_EQ(mgr.get_attributes_size(), (7u + 8) + (2u + 8));
    mgr.remove_attribute(CKA_LABEL);
    EXPECT_EQ(mgr.get_count(), 1u);
    EXPECT_EQ(mgr.find_attribute(CKA_LABEL), nullptr);
    mgr.remove_attribute(CKA_LABEL);  // absent: nothing happens
    EXPECT_EQ(mgr.get_count(), 1u);
}

TEST(AttributeList, GetAllAttributesCopiesInOrder)
{
    pkcs11_attribute_mgr mgr;
    tmpl_builder t;
    t.u32(CKA_CLASS, 1).text(CKA_LABEL, "L").text(CKA_VALUE, "");
    for (CK_ULONG i = 0; i < t.count(); ++i)
        mgr.create_attribute(&t.get()[i]);
    CK_ATTRIBUTE** all = nullptr;
    CK_ULONG n = mgr.get_all_attributes(all);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(all[0]->type, static_cast<CK_ATTRIBUTE_TYPE>(CKA_CLASS));
    EXPECT_EQ(all[0]->ulValueLen, 8u);
    EXPECT_EQ(all[1]->ulValueLen, 1u);
    EXPECT_EQ(0, std::memcmp(all[1]->pValue, "L", 1));
    EXPECT_EQ(all[2]->ulValueLen, 0u);
    EXPECT_NE(all[0]->pValue, mgr.find_attribute(CKA_CLASS)->get_value_ptr());
    EXPECT_EQ(pkcs11_attribute_mgr::free_attributes_ptr(all, n), CKR_OK);

    pkcs11_attribute_mgr empty;
    CK_ATTRIBUTE** none = nullptr;
    EXPECT_EQ(empty.get_all_attributes(none), 0u);
    pkcs11_attribute_mgr::free_attributes_ptr(none, 0);
}

TEST(AttributeCopyOut, EntryRules)
{
    pkcs11_attribute_mgr mgr;
    tmpl_builder s;
    s.text(CKA_LABEL, "label").u32(CKA_CLASS, 2);
    for (CK_ULONG i = 0; i < s.count(); ++i)
        mgr.create_attribute(&s.get()[i]);

    unsigned char small[2], big[16];
    CK_ATTRIBUTE tmpl[] = {
        {CKA_LABEL, nullptr, 99},  // length query
        {CKA_LABEL, small, 2},     // too small
        {CKA_CLASS, big, 16},      // fits
        {CKA_ID, big, 16},         // absent
    };
    EXPECT_EQ(mgr.get_attribute_value(tmpl, 4), CKR_ATTRIBUTE_TYPE_INVALID);  // last failing entry
    EXPECT_EQ(tmpl[0].ulValueLen, 5u);
    EXPECT_EQ(tmpl[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(tmpl[2].ulValueLen, 8u);
    EXPECT_EQ(big[0], 2);
    EXPECT_EQ(tmpl[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    CK_ATTRIBUTE order[] = {{CKA_ID, big, 16}, {CKA_LABEL, small, 2}};
    EXPECT_EQ(mgr.get_attribute_value(order, 2), CKR_BUFFER_TOO_SMALL);
    CK_ATTRIBUTE ok[] = {{CKA_LABEL, big, 16}};
    EXPECT_EQ(mgr.get_attribute_value(ok, 1), CKR_OK);
    EXPECT_EQ(0, std::memcmp(big, "label", 5));
}

// ---- TLV ----

TEST(AttributeTlv, EmptyListAndOneClassRecord)
{
    pkcs11_attribute_mgr mgr;
    CK_ULONG len = 0;
    EXPECT_EQ(mgr.serialize(nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 0u);

    tmpl_builder t;
    t.ulong_(CKA_CLASS, 3);
    mgr.create_attribute(t.get());
    unsigned char buf[32];
    len = 15;
    EXPECT_EQ(mgr.serialize(buf, &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(len, 16u);
    len = sizeof(buf);
    ASSERT_EQ(mgr.serialize(buf, &len), CKR_OK);
    ASSERT_EQ(len, 16u);
    const unsigned char expect[16] = {0, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(buf, expect, 16));
}

TEST(AttributeTlv, RoundTripKeepsOrderTypesAndValues)
{
    pkcs11_attribute_mgr mgr;
    tmpl_builder t;
    std::vector<unsigned char> big(3000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    t.ulong_(CKA_CLASS, CKO_SECRET_KEY)
        .text(CKA_LABEL, "secret")
        .bytes(CKA_VALUE, big.data(), big.size())
        .text(CKA_ID, "")
        .u32(CKA_OBJECT_FILE_INDEX, 7)
        .ulong_(CKA_KEY_SPEC, 1);
    for (CK_ULONG i = 0; i < t.count(); ++i)
        mgr.create_attribute(&t.get()[i]);

    CK_ULONG len = 0;
    EXPECT_EQ(mgr.serialize(nullptr, &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(len, mgr.get_attributes_size());
    std::vector<unsigned char> stream(len);
    ASSERT_EQ(mgr.serialize(stream.data(), &len), CKR_OK);

    pkcs11_attribute_mgr back;
    CK_ULONG in = stream.size();
    ASSERT_EQ(back.deserialize(stream.data(), &in), CKR_OK);
    EXPECT_EQ(in, stream.size());
    ASSERT_EQ(back.get_count(), mgr.get_count());
    pkcs11_node* a = mgr.get_head();
    pkcs11_node* b = back.get_head();
    for (; a && b; a = a->next, b = b->next) {
        const pkcs11_attribute* x = static_cast<pkcs11_attribute*>(a->data);
        const pkcs11_attribute* y = static_cast<pkcs11_attribute*>(b->data);
        EXPECT_EQ(x->get_type(), y->get_type());
        EXPECT_EQ(stored(*x), stored(*y));
    }
}

std::vector<unsigned char> record(uint32_t type, uint32_t n, const std::vector<unsigned char>& value)
{
    std::vector<unsigned char> r(8);
    std::memcpy(r.data(), &type, 4);
    std::memcpy(r.data() + 4, &n, 4);
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

TEST(AttributeTlv, MalformedStreams)
{
    std::vector<unsigned char> good = record(CKA_LABEL, 2, {'o', 'k'});
    struct Case {
        const char* name;
        std::vector<unsigned char> tail;
        CK_RV rv;
    } cases[] = {
        {"ends inside a header", {1, 0, 0}, CKR_DATA_LEN_RANGE},
        {"ends inside a value", record(CKA_ID, 10, {1, 2, 3}), CKR_DATA_LEN_RANGE},
        {"length that would wrap", record(CKA_ID, 0xFFFFFFFFu, {1, 2, 3, 4, 5, 6, 7, 8}), CKR_DATA_LEN_RANGE},
        {"length just past the end", record(CKA_ID, 9, {1, 2, 3, 4, 5, 6, 7, 8}), CKR_DATA_LEN_RANGE},
        {"exact fit", record(CKA_ID, 8, {1, 2, 3, 4, 5, 6, 7, 8}), CKR_OK},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> stream = good;
        stream.insert(stream.end(), c.tail.begin(), c.tail.end());
        pkcs11_attribute_mgr mgr;
        // Exactly-sized heap copy so that any read past the end is caught.
        unsigned char* heap = new unsigned char[stream.size()];
        std::memcpy(heap, stream.data(), stream.size());
        CK_ULONG len = stream.size();
        EXPECT_EQ(mgr.deserialize(heap, &len), c.rv) << c.name;
        delete[] heap;
        // The good record before the failure stays.
        ASSERT_NE(mgr.find_attribute(CKA_LABEL), nullptr) << c.name;
        EXPECT_EQ(mgr.find_attribute(CKA_LABEL)->get_value_len(), 2u);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(len, stream.size());
        }
    }
}

TEST(AttributeTlv, SingleRecordBounds)
{
    std::vector<unsigned char> r = record(CKA_CLASS, 4, {3, 0, 0, 0});
    pkcs11_attribute a;
    CK_ULONG len = 7;
    EXPECT_EQ(a.deserialize(r.data(), &len), CKR_DATA_LEN_RANGE);
    len = r.size();
    ASSERT_EQ(a.deserialize(r.data(), &len), CKR_OK);
    EXPECT_EQ(len, 12u);               // bytes consumed
    EXPECT_EQ(a.get_value_len(), 8u);  // widened on read
    EXPECT_EQ(a.get_value_ptr()[0], 3);

    unsigned char out[16];
    CK_ULONG olen = 15;
    EXPECT_EQ(a.serialize(out, &olen), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(olen, 16u);
}

TEST(AttributeTlv, RepeatedTypeIsAppended)
{
    std::vector<unsigned char> s = record(CKA_LABEL, 1, {'a'});
    std::vector<unsigned char> s2 = record(CKA_LABEL, 1, {'b'});
    s.insert(s.end(), s2.begin(), s2.end());
    pkcs11_attribute_mgr mgr;
    CK_ULONG len = s.size();
    ASSERT_EQ(mgr.deserialize(s.data(), &len), CKR_OK);
    EXPECT_EQ(mgr.get_count(), 2u);
    EXPECT_EQ(mgr.find_attribute(CKA_LABEL)->get_value_ptr()[0], 'a');
}

TEST(AttributeSets, Membership)
{
    EXPECT_TRUE(pkcs11_attribute::is_UTF8CHAR_attribute(CKA_LABEL));
    EXPECT_TRUE(pkcs11_attribute::is_UTF8CHAR_attribute(CKA_APPLICATION));
    EXPECT_FALSE(pkcs11_attribute::is_UTF8CHAR_attribute(CKA_SUBJECT));
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        EXPECT_TRUE(pkcs11_attribute::is_sensitive(t)) << t;
    for (CK_ATTRIBUTE_TYPE t : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_LABEL, CKA_EC_POINT})
        EXPECT_FALSE(pkcs11_attribute::is_sensitive(t)) << t;
    EXPECT_FALSE(pkcs11_attribute::is_ULONG_attribute(CKA_OBJECT_FILE_INDEX));
    EXPECT_FALSE(pkcs11_attribute::is_ULONG_attribute(CKA_SECRET_KEY_INDEX));
    EXPECT_FALSE(pkcs11_attribute::is_ULONG_attribute(CKA_CONTAINER_NAME));
}

}  // namespace
