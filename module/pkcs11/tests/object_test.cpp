/*
 * Checks a single pkcs11_object from creation to release: the defaults added to a template,
 * handles and references, cloning, access by session kind, key generation and the serialized form.
 * Creation with a session gives an object holding one reference, which obj_ptr returns through
 * destroy_object. Creation from a template alone gives a bare object with no reference, which the
 * tests free with delete. The helpers value_of and ulong_of read attributes back through calls
 * that take no session kind, so the access rules are tested apart from the stored content.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_verifier.h"
#include "pkcs11/vq_vendor.h"
#include "test_util.h"

namespace {

// Holds one reference and gives it back at the end of the scope. Hand the object on with get() and
// not by copying the holder, since the destructor of a copy would give the same reference back
// again. A null pointer is fine, because destroy_object accepts it.
struct obj_ptr {
    pkcs11_object* p;
    explicit obj_ptr(pkcs11_object* o) : p(o) {}
    ~obj_ptr() { pkcs11_object::destroy_object(p); }
    pkcs11_object* operator->() const { return p; }
    pkcs11_object* get() const { return p; }
};

// Asks for the length with a null buffer first and then fetches that many bytes. A missing
// attribute and an empty one both give an empty vector, so tests that care about presence call
// has_attribute instead.
std::vector<unsigned char> value_of(pkcs11_object* o, CK_ATTRIBUTE_TYPE t)
{
    CK_ULONG len = 0;
    if (o->get_attribute2(t, nullptr, &len) != CKR_OK)
        return {};
    std::vector<unsigned char> v(len);
    o->get_attribute2(t, v.data(), &len);
    return v;
}

CK_ULONG ulong_of(pkcs11_object* o, CK_ATTRIBUTE_TYPE t)
{
    CK_ULONG v = 0;
    EXPECT_TRUE(o->read_ulong(t, &v)) << t;
    return v;
}

// The default of the index attributes, and what a clone gets back in place of the index its source
// had.
std::vector<unsigned char> ones8() { return std::vector<unsigned char>(8, 0xFF); }

// The template's own entry comes first and the nine defaults follow in a fixed order, which makes
// ten attributes. The walk below follows the linked list, so a change of order in the default
// table fails here even if the values are right.
TEST(ObjectCreate, DataObjectGetsNineDefaultsInOrder)
{
    tmpl_builder t;
    t.ulong_(CKA_CLASS, CKO_DATA);
    obj_ptr o(pkcs11_object::create_object(77, t.get(), t.count()));
    ASSERT_NE(o.get(), nullptr);
    EXPECT_EQ(o->get_class(), static_cast<CK_OBJECT_CLASS>(CKO_DATA));
    EXPECT_EQ(o->get_create_session(), 77u);
    EXPECT_EQ(o->get_reference_count(), 1u);
    EXPECT_EQ(o->get_attribute_mgr().get_count(), 10u);
    const CK_ATTRIBUTE_TYPE order[] = {CKA_CLASS,       CKA_TOKEN,     CKA_LABEL, CKA_PRIVATE,   CKA_MODIFIABLE,
                                       CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE, CKA_VALUE_LEN, CKA_OBJECT_FILE_INDEX};
    pkcs11_node* n = o->get_attribute_mgr().get_head();
    for (CK_ATTRIBUTE_TYPE t2 : order) {
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(static_cast<pkcs11_attribute*>(n->data)->get_type(), t2);
        n = n->next;
    }
    std::string label = "A data object";
    EXPECT_EQ(value_of(o.get(), CKA_LABEL), std::vector<unsigned char>(label.begin(), label.end()));
    EXPECT_EQ(value_of(o.get(), CKA_APPLICATION).size(), 0u);
    EXPECT_EQ(value_of(o.get(), CKA_VALUE).size(), 0u);
    EXPECT_EQ(ulong_of(o.get(), CKA_VALUE_LEN), 0u);
    EXPECT_EQ(value_of(o.get(), CKA_OBJECT_FILE_INDEX), ones8());
    EXPECT_FALSE(o->is_token_object());
    EXPECT_FALSE(o->is_private());
    // Type 1 is an object that is neither a token object nor private.
    EXPECT_EQ(o->get_object_type(), 1);
}

TEST(ObjectCreate, DefaultTablesPerClass)
{
    struct Case {
        CK_OBJECT_CLASS cls;
        size_t defaults;  // attributes besides CKA_CLASS (public/private keys list CKA_CLASS themselves)
        const char* label;
        bool priv;
    } cases[] = {
        {CKO_DATA, 9, "A data object", false},         {CKO_CERTIFICATE, 5, "", false},
        {CKO_PUBLIC_KEY, 16, "A public obj", false},   {CKO_PRIVATE_KEY, 21, "A private obj", true},
        {CKO_SECRET_KEY, 25, "A secret object", true},
    };
    // The class comes as an argument here, so an empty template is enough. The object ends up with
    // CKA_CLASS plus the defaults of its class, for example 9 + 1 = 10 attributes for data.
    for (const Case& c : cases) {
        obj_ptr o(pkcs11_object::create_object(0, c.cls, nullptr, 0));
        ASSERT_NE(o.get(), nullptr) << c.cls;
        EXPECT_EQ(o->get_attribute_mgr().get_count(), c.defaults + 1) << c.cls;
        std::string l(c.label);
        EXPECT_EQ(value_of(o.get(), CKA_LABEL), std::vector<unsigned char>(l.begin(), l.end())) << c.cls;
        EXPECT_EQ(o->is_private(), c.priv) << c.cls;
        EXPECT_EQ(ulong_of(o.get(), CKA_CLASS), c.cls);
    }
    // A secret key gets no default key type, so the caller has to supply one, while a public key
    // without one is taken as RSA.
    obj_ptr sk(pkcs11_object::create_object(0, CKO_SECRET_KEY, nullptr, 0));
    EXPECT_EQ(value_of(sk.get(), CKA_ID), std::vector<unsigned char>(64, 0));
    EXPECT_EQ(value_of(sk.get(), CKA_SECRET_KEY_INDEX), ones8());
    EXPECT_EQ(value_of(sk.get(), CKA_KEY_GEN_MECHANISM), ones8());
    EXPECT_FALSE(sk->has_attribute(CKA_KEY_TYPE));
    EXPECT_TRUE(sk->is_sensitive());  // extractable is false by default
    obj_ptr pk(pkcs11_object::create_object(0, CKO_PUBLIC_KEY, nullptr, 0));
    EXPECT_EQ(value_of(pk.get(), CKA_START_DATE), std::vector<unsigned char>(8, 0));
    EXPECT_EQ(ulong_of(pk.get(), CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_RSA));
    EXPECT_FALSE(pk->is_sensitive());
    CK_BYTE trusted = 0;
    EXPECT_TRUE(pk->read_byte(CKA_TRUSTED, &trusted));
    EXPECT_EQ(trusted, CK_FALSE);  // only the security officer marks a key trusted
    obj_ptr cert(pkcs11_object::create_object(0, CKO_CERTIFICATE, nullptr, 0));
    EXPECT_FALSE(cert->is_sensitive());
}

// Template entries are stored first, in their own order, and a default is added just for a type
// the template lacks. That is why the subject stays second, right after the class, and the label
// keeps the four bytes of mine.
TEST(ObjectCreate, TemplateValuesWinAndKeepTheirPosition)
{
    tmpl_builder t;
    t.ulong_(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_SUBJECT, "subj").text(CKA_LABEL, "mine").bool_(CKA_TOKEN, true);
    obj_ptr o(pkcs11_object::create_object(1, t.get(), t.count()));
    ASSERT_NE(o.get(), nullptr);
    EXPECT_EQ(value_of(o.get(), CKA_SUBJECT).size(), 4u);
    EXPECT_EQ(value_of(o.get(), CKA_LABEL).size(), 4u);
    EXPECT_EQ(o->get_object_type(), 3);
    pkcs11_node* n = o->get_attribute_mgr().get_head();
    EXPECT_EQ(static_cast<pkcs11_attribute*>(n->data)->get_type(), static_cast<CK_ATTRIBUTE_TYPE>(CKA_CLASS));
    EXPECT_EQ(static_cast<pkcs11_attribute*>(n->next->data)->get_type(), static_cast<CK_ATTRIBUTE_TYPE>(CKA_SUBJECT));
}

// When the class has to come from the template, it must be there, be 8 bytes long and be a known
// class; otherwise no object is made. The 4-byte form is refused here although a search accepts
// it.
TEST(ObjectCreate, ClassMustBeEightBytesAndKnown)
{
    tmpl_builder four, none, unknown, ok;
    four.u32(CKA_CLASS, CKO_DATA);
    none.text(CKA_LABEL, "x");
    unknown.ulong_(CKA_CLASS, 9);
    EXPECT_EQ(pkcs11_object::create_object(1, four.get(), four.count()), nullptr);
    EXPECT_EQ(pkcs11_object::create_object(1, none.get(), none.count()), nullptr);
    EXPECT_EQ(pkcs11_object::create_object(1, unknown.get(), unknown.count()), nullptr);
    EXPECT_EQ(pkcs11_object::get_class(four.get(), four.count()), CK_UNAVAILABLE_INFORMATION);
    ok.ulong_(CKA_CLASS, CKO_CERTIFICATE);
    EXPECT_EQ(pkcs11_object::get_class(ok.get(), ok.count()), static_cast<CK_OBJECT_CLASS>(CKO_CERTIFICATE));
}

TEST(ObjectCreate, ConflictingClassEntryIsRefused)
{
    tmpl_builder t;
    t.ulong_(CKA_CLASS, CKO_DATA).ulong_(CKA_CLASS, CKO_PRIVATE_KEY);
    EXPECT_EQ(pkcs11_object::create_object(1, t.get(), t.count()), nullptr);
    tmpl_builder same;
    // The class is already known from the argument, so the entry has to agree with it in value and
    // the 4-byte form passes.
    same.u32(CKA_CLASS, CKO_SECRET_KEY);  // same class in 4 bytes
    obj_ptr o(pkcs11_object::create_object(1, CKO_SECRET_KEY, same.get(), same.count()));
    EXPECT_NE(o.get(), nullptr);
}

// A null pointer with a length of 16 announces bytes that cannot be read. Both the full and the
// bare form of creation then return null rather than an object with that attribute left out.
TEST(ObjectCreate, NullValueWithLengthMakesNoObject)
{
    tmpl_builder t;
    t.ulong_(CKA_CLASS, CKO_DATA).raw(CKA_VALUE, nullptr, 16);
    EXPECT_EQ(pkcs11_object::create_object(1, t.get(), t.count()), nullptr);
    EXPECT_EQ(pkcs11_object::create_object(t.get(), t.count()), nullptr);
}

// The default key type is RSA, which would be wrong for a key that brings EC parameters. Creation
// therefore sets EC when the template has the parameters but no key type, for public and private
// keys alike.
TEST(ObjectCreate, EcKeyWithoutKeyTypeIsEc)
{
    const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        tmpl_builder t;
        t.ulong_(CKA_CLASS, cls).bytes(CKA_EC_PARAMS, p256, sizeof(p256));
        obj_ptr o(pkcs11_object::create_object(1, t.get(), t.count()));
        ASSERT_NE(o.get(), nullptr);
        EXPECT_EQ(ulong_of(o.get(), CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_EC));
        EXPECT_EQ(o->get_key_type(), static_cast<CK_KEY_TYPE>(CKK_EC));
    }
    // An explicit key type is kept.
    tmpl_builder t;
    t.ulong_(CKA_CLASS, CKO_PUBLIC_KEY).ulong_(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_EC_PARAMS, p256, sizeof(p256));
    obj_ptr o(pkcs11_object::create_object(1, t.get(), t.count()));
    EXPECT_EQ(ulong_of(o.get(), CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_RSA));
}

// The static counter holds the next handle to give out, and bare objects use up handles as well.
// If it starts at 1000, a gets 1000, the template check consumes 1001, b gets 1002 and the clone
// 1003. Tests should compare against the counter's current value, because earlier tests have moved
// it.
TEST(ObjectHandles, EveryRecordTakesTheNextHandle)
{
    CK_OBJECT_HANDLE before = pkcs11_object::_base_object_handle;
    EXPECT_GE(before, 1000u);
    obj_ptr a(pkcs11_object::create_object(0, CKO_DATA, nullptr, 0));
    EXPECT_EQ(a->get_object_handle(), before);
    // A template check builds and drops one bare object.
    tmpl_builder t;
    t.ulong_(CKA_CLASS, CKO_DATA);
    EXPECT_EQ(a->check_create_template(t.get(), t.count()), CKR_OK);
    obj_ptr b(pkcs11_object::create_object(0, CKO_DATA, nullptr, 0));
    EXPECT_EQ(b->get_object_handle(), before + 2);
    obj_ptr c(b->clone());
    EXPECT_EQ(c->get_object_handle(), before + 3);
}

// Creation gives 1, add_reference makes it 2, the first destroy_object brings it back to 1 and the
// second one frees the object.
TEST(ObjectLife, ReferenceCounting)
{
    pkcs11_object* o = pkcs11_object::create_object(0, CKO_DATA, nullptr, 0);
    o->add_reference();
    EXPECT_EQ(o->get_reference_count(), 2u);
    pkcs11_object::destroy_object(o);
    EXPECT_EQ(o->get_reference_count(), 1u);
    pkcs11_object::destroy_object(o);  // freed here (ASan checks)
    pkcs11_object::destroy_object(nullptr);
    // With a count of 0 there is no reference to give back, so destroy_object leaves the object
    // alone and the owner has to delete it.
    pkcs11_object* bare = pkcs11_object::create_object(nullptr, 0);
    EXPECT_EQ(bare->get_reference_count(), 0u);
    pkcs11_object::destroy_object(bare);  // no reference: nothing happens
    delete bare;
}

// A clone is an object of its own with one reference and its own verifier. It belongs to the
// session passed to clone, 42 here, and to session 0 if none is passed; the source's session 5 is
// not taken over.
TEST(ObjectLife, CloneCopiesAttributesAndCarriesTheSession)
{
    tmpl_builder t;
    t.ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).text(CKA_VALUE, "0123456789abcdef");
    obj_ptr o(pkcs11_object::create_object(5, t.get(), t.count()));
    obj_ptr plain(o->clone());
    EXPECT_EQ(plain->get_create_session(), 0u);
    obj_ptr copy(o->clone(42));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_EQ(copy->get_create_session(), 42u);
    EXPECT_EQ(copy->get_reference_count(), 1u);
    EXPECT_EQ(copy->get_class(), static_cast<CK_OBJECT_CLASS>(CKO_SECRET_KEY));
    EXPECT_NE(copy->get_verifier(), nullptr);
    EXPECT_EQ(copy->get_attribute_mgr().get_count(), o->get_attribute_mgr().get_count());
    EXPECT_EQ(value_of(copy.get(), CKA_VALUE), value_of(o.get(), CKA_VALUE));
}

// The file name and the indexes say where the source lies on the card. If a clone kept them, two
// objects would claim the same place, so the name is dropped and the indexes go back to their
// defaults, while ordinary attributes such as the label are copied.
TEST(ObjectLife, CloneDoesNotInheritCardPlacement)
{
    CK_ULONG index = 3;
    pkcs11_object* cert = pkcs11_object::create_object(0, CKO_CERTIFICATE, nullptr, 0);
    cert->set_attribute(CKA_OBJECT_FILE_NAME, "cert03", 6);
    cert->set_attribute(CKA_LABEL, "c", 1);
    obj_ptr src(cert);
    obj_ptr c(src->clone(1));
    EXPECT_FALSE(c->has_attribute(CKA_OBJECT_FILE_NAME));
    EXPECT_EQ(value_of(c.get(), CKA_LABEL).size(), 1u);

    obj_ptr sk(pkcs11_object::create_object(0, CKO_SECRET_KEY, nullptr, 0));
    sk->set_attribute(CKA_SECRET_KEY_INDEX, &index, sizeof(index));
    // Stored in 4 bytes here, yet the clone holds the full 8-byte default: the reset changes the
    // length as well as the content.
    sk->set_attribute(CKA_OBJECT_FILE_INDEX, &index, 4);
    obj_ptr skc(sk->clone(1));
    EXPECT_EQ(value_of(skc.get(), CKA_SECRET_KEY_INDEX), ones8());
    EXPECT_EQ(value_of(skc.get(), CKA_OBJECT_FILE_INDEX), ones8());
    EXPECT_EQ(ulong_of(sk.get(), CKA_SECRET_KEY_INDEX), 3u);  // the source keeps its own

    // A public key has no secret key index by default. The reset applies to attributes the source
    // has and must not bring in new ones.
    obj_ptr pub(pkcs11_object::create_object(0, CKO_PUBLIC_KEY, nullptr, 0));
    obj_ptr pubc(pub->clone(1));
    EXPECT_FALSE(pubc->has_attribute(CKA_SECRET_KEY_INDEX));  // nothing is added
}

// ---- access ----

pkcs11_object* object_of_type(int type)
{
    tmpl_builder t;
    // The type is 1, plus 1 for a private object, plus 2 for a token object: 1 is a public session
    // object, 2 a private session object, 3 a public token object and 4 a private token object.
    t.bool_(CKA_TOKEN, type >= 3).bool_(CKA_PRIVATE, type == 2 || type == 4);
    return pkcs11_object::create_object(0, CKO_DATA, t.get(), t.count());
}

// The rows follow the numeric values of enmSessionType from 0 to 5, so renumbering that enum means
// reordering both tables. Kinds 2 and 3 may read private objects. Kinds 0 and 2 read token objects
// but may not change them: kind 0 changes type 1 and kind 2 changes types 1 and 2. Kind 5 is
// refused everything.
TEST(ObjectAccess, TableBySessionKindAndObjectType)
{
    // read[kind][type-1], change[kind][type-1]
    const bool read[6][4] = {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 0, 1, 0}, {0, 0, 0, 0}};
    const bool change[6][4] = {{1, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 1}, {1, 0, 1, 0}, {0, 0, 0, 0}};
    for (int type = 1; type <= 4; ++type) {
        obj_ptr o(object_of_type(type));
        ASSERT_EQ(o->get_object_type(), type);
        for (int kind = 0; kind <= 5; ++kind) {
            enmSessionType k = static_cast<enmSessionType>(kind);
            EXPECT_EQ(o->is_access_allowed(k), read[kind][type - 1]) << kind << "/" << type;
            EXPECT_EQ(o->is_change_allowed(k), change[kind][type - 1]) << kind << "/" << type;
        }
    }
}

// A flag counts as set if its value is exactly one byte long and not zero. So token {2} with
// private {0} gives 3, and {0} with {5} gives 2. Token {1, 1} is two bytes long and is ignored,
// which leaves private {1} and type 2. An empty token flag and a two-byte private flag give 1.
TEST(ObjectAccess, ObjectTypeReadsOneByteFlags)
{
    struct Case {
        std::vector<unsigned char> token, priv;
        int type;
    } cases[] = {
        {{1}, {1}, 4}, {{2}, {0}, 3}, {{0}, {5}, 2}, {{1, 1}, {1}, 2}, {{}, {1, 0}, 1},
    };
    for (const Case& c : cases) {
        tmpl_builder t;
        t.bytes(CKA_TOKEN, c.token.data(), c.token.size()).bytes(CKA_PRIVATE, c.priv.data(), c.priv.size());
        pkcs11_object* bare = pkcs11_object::create_object(t.get(), t.count());
        EXPECT_EQ(bare->get_object_type(), c.type);
        delete bare;  // a bare object holds no reference
    }
}

// If the session may not read the object at all, no entry is looked at: both lengths become
// unavailable, even that of the class, which is no secret in itself.
TEST(ObjectAccess, RefusedReadMarksEveryEntryUnavailable)
{
    obj_ptr priv(pkcs11_object::create_object(0, CKO_PRIVATE_KEY, nullptr, 0));
    unsigned char buf[64];
    CK_ATTRIBUTE t[] = {{CKA_LABEL, buf, sizeof(buf)}, {CKA_CLASS, nullptr, 0}};
    EXPECT_EQ(priv->get_attribute(SESSION_RO_PUBLIC, t, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The refused call overwrote the length, so the buffer size has to be set again before the
    // entry can be reused. The label then read is the default, A private obj, with 13 characters.
    t[0].ulValueLen = sizeof(buf);
    EXPECT_EQ(priv->get_attribute(SESSION_RO_USER, t, 2), CKR_OK);
    EXPECT_EQ(t[0].ulValueLen, 13u);
}

// An object hides its sensitive attributes if it is marked sensitive or is not extractable, so of
// the four combinations just sensitive 0 with extractable 1 shows the value.
TEST(ObjectAccess, SensitiveObjectsHideSensitiveSetOnly)
{
    struct Case {
        int sensitive;    // -1 absent
        int extractable;  // -1 absent
        bool hidden;
    } cases[] = {
        {1, 1, true},
        {0, 0, true},
        {0, 1, false},
        {-1, -1, true /* secret defaults: not extractable */},
    };
    for (const Case& c : cases) {
        tmpl_builder t;
        t.ulong_(CKA_KEY_TYPE, CKK_AES).text(CKA_VALUE, "k").text(CKA_ID, "id");
        if (c.sensitive >= 0)
            t.bool_(CKA_SENSITIVE, c.sensitive);
        if (c.extractable >= 0)
            t.bool_(CKA_EXTRACTABLE, c.extractable);
        obj_ptr o(pkcs11_object::create_object(1, CKO_SECRET_KEY, t.get(), t.count()));
        EXPECT_EQ(o->is_sensitive(), c.hidden);
        unsigned char v[8], id[8];
        // One entry that may be hidden, one readable and one the object does not have. A failing
        // entry does not stop the call: the ID after it is still delivered with its 2 bytes, and
        // entries that fail get an unavailable length.
        CK_ATTRIBUTE q[] = {{CKA_VALUE, v, 8}, {CKA_ID, id, 8}, {CKA_MODULUS, v, 8}};
        CK_RV rv = o->get_attribute(SESSION_RW_USER, q, 3);
        EXPECT_EQ(q[1].ulValueLen, 2u);
        EXPECT_EQ(q[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
        if (c.hidden) {
            EXPECT_EQ(q[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
            // The last failing entry decides: the absent modulus.
            EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
            CK_ATTRIBUTE only[] = {{CKA_VALUE, v, 8}};
            EXPECT_EQ(o->get_attribute(SESSION_RW_USER, only, 1), CKR_ATTRIBUTE_SENSITIVE);
        } else {
            EXPECT_EQ(q[0].ulValueLen, 1u);
            EXPECT_EQ(v[0], 'k');
        }
    }
}

// The checks run before anything is stored: the session must be allowed to change the object, the
// object must be modifiable, and the entries must be acceptable.
TEST(ObjectAccess, SetAttributeChecksInOrder)
{
    tmpl_builder t;
    // CKA_SENSITIVE is left to its default. Making the key extractable is enough to turn
    // is_sensitive off, which the writes below rely on.
    t.ulong_(CKA_KEY_TYPE, CKK_AES).text(CKA_VALUE, "k").bool_(CKA_EXTRACTABLE, true);
    obj_ptr sk(pkcs11_object::create_object(1, CKO_SECRET_KEY, t.get(), t.count()));
    ASSERT_FALSE(sk->is_sensitive());
    tmpl_builder label;
    label.text(CKA_LABEL, "new");
    EXPECT_EQ(sk->set_attribute(SESSION_RO_PUBLIC, label.get(), label.count()), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(sk->set_attribute(SESSION_RW_USER, label.get(), label.count()), CKR_OK);
    EXPECT_EQ(value_of(sk.get(), CKA_LABEL).size(), 3u);

    tmpl_builder bad;
    bad.text(CKA_LABEL, "x").text(CKA_CLASS, "y");  // second entry not modifiable
    // The label comes first and is valid, but the class after it is refused, so neither is
    // written. The label keeps the 3 bytes of new; a length of 1 would mean that entries are
    // stored while the rest is still being checked.
    EXPECT_EQ(sk->set_attribute(SESSION_RW_USER, bad.get(), bad.count()), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(value_of(sk.get(), CKA_LABEL).size(), 3u);  // nothing stored

    tmpl_builder nul;
    nul.raw(CKA_LABEL, nullptr, 4);
    EXPECT_EQ(sk->set_attribute(SESSION_RW_USER, nul.get(), nul.count()), CKR_ATTRIBUTE_VALUE_INVALID);

    tmpl_builder mod;
    mod.ulong_(CKA_KEY_TYPE, CKK_AES).text(CKA_VALUE, "k").bool_(CKA_MODIFIABLE, false);
    obj_ptr ro(pkcs11_object::create_object(1, CKO_SECRET_KEY, mod.get(), mod.count()));
    // An object that is not modifiable refuses the call even with an empty template, so the
    // refusal depends on the object and not on the entries.
    EXPECT_EQ(ro->set_attribute(SESSION_RW_USER, nullptr, 0), CKR_ATTRIBUTE_READ_ONLY);
}

TEST(ObjectAccess, SensitiveValueCannotBeWritten)
{
    obj_ptr priv(pkcs11_object::create_object(0, CKO_DATA, nullptr, 0));
    tmpl_builder v;
    v.text(CKA_VALUE, "data");
    EXPECT_EQ(priv->set_attribute(SESSION_RW_USER, v.get(), v.count()), CKR_OK);

    tmpl_builder s;
    s.text(CKA_VALUE, "k").bool_(CKA_SENSITIVE, true);
    // The sensitive flag is not among the defaults of a data object, but a template can add it.
    // The value that was writable on the plain data object above is then refused with its own
    // error code.
    obj_ptr data_sensitive(pkcs11_object::create_object(1, CKO_DATA, s.get(), s.count()));
    EXPECT_EQ(data_sensitive->set_attribute(SESSION_RW_USER, v.get(), v.count()), CKR_INFORMATION_SENSITIVE);
}

// ---- generation and key helpers ----

TEST(ObjectGenerate, EcPairGenerationOverridesUsageFlags)
{
    tmpl_builder t;
    // The template asks for encryption and decryption, but an EC key pair does not serve for these
    // or for wrapping, so generation sets the four flags to false whatever the template says.
    t.bool_(CKA_ENCRYPT, true).bool_(CKA_DECRYPT, true).bool_(CKA_TOKEN, true).bool_(CKA_PRIVATE, true);
    CK_RV rv;
    obj_ptr o(pkcs11_object::generate_object(9, SESSION_RW_USER, CKO_PRIVATE_KEY, CKM_EC_KEY_PAIR_GEN, t.get(),
                                             t.count(), &rv));
    ASSERT_EQ(rv, CKR_OK);
    for (CK_ATTRIBUTE_TYPE f : {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP}) {
        // Starts at 1 so that a read which leaves the variable untouched fails the check for
        // false.
        CK_BYTE b = 1;
        EXPECT_TRUE(o->read_byte(f, &b));
        EXPECT_EQ(b, CK_FALSE) << f;
    }
    // The template has neither a key type nor EC parameters, so the type comes from the mechanism.
    EXPECT_EQ(o->get_key_type(), static_cast<CK_KEY_TYPE>(CKK_EC));
    EXPECT_TRUE(o->is_local());
    CK_BYTE b = 0;
    EXPECT_TRUE(o->read_byte(CKA_ALWAYS_SENSITIVE, &b));
    EXPECT_EQ(b, CK_TRUE);
    EXPECT_EQ(o->get_create_session(), 9u);
}

// A refused generation returns null and puts the reason in rv. The cases are an unknown class, a
// session without login, a template that brings the value to be generated, and an RSA public key
// without a modulus size.
TEST(ObjectGenerate, Refusals)
{
    CK_RV rv = CKR_OK;
    EXPECT_EQ(pkcs11_object::generate_object(1, SESSION_RW_USER, 77, CKM_AES_KEY_GEN, nullptr, 0, &rv), nullptr);
    EXPECT_EQ(rv, CKR_TEMPLATE_INCOMPLETE);
    // A private key cannot be made without the user's login.
    EXPECT_EQ(pkcs11_object::generate_object(1, SESSION_RO_PUBLIC, CKO_SECRET_KEY, CKM_AES_KEY_GEN, nullptr, 0, &rv),
              nullptr);
    // The class here is a secret key. It is private by default, and a public session may not
    // create private objects.
    EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
    tmpl_builder v;
    v.text(CKA_VALUE, "given");
    EXPECT_EQ(pkcs11_object::generate_object(1, SESSION_RW_USER, CKO_SECRET_KEY, CKM_AES_KEY_GEN, v.get(), v.count(),
                                             &rv),
              nullptr);
    EXPECT_EQ(rv, CKR_TEMPLATE_INCONSISTENT);
    tmpl_builder rsa;
    EXPECT_EQ(pkcs11_object::generate_object(1, SESSION_RW_USER, CKO_PUBLIC_KEY, CKM_RSA_PKCS_KEY_PAIR_GEN, rsa.get(),
                                             rsa.count(), &rv),
              nullptr);
    EXPECT_EQ(rv, CKR_TEMPLATE_INCOMPLETE);  // no CKA_MODULUS_BITS
    rsa.ulong_(CKA_MODULUS_BITS, 2048);
    obj_ptr pub(pkcs11_object::generate_object(1, SESSION_RW_USER, CKO_PUBLIC_KEY, CKM_RSA_PKCS_KEY_PAIR_GEN, rsa.get(),
                                               rsa.count(), &rv));
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_TRUE(pub->is_local());
}

// Key spec, RSA size and expected attributes are derived from what the object stores, so the test
// changes one attribute at a time on the same private key.
TEST(ObjectKeys, KeySpecRsaSizeAndExpectations)
{
    obj_ptr o(pkcs11_object::create_object(0, CKO_PRIVATE_KEY, nullptr, 0));
    EXPECT_EQ(o->get_key_spec(), 2u);
    EXPECT_FALSE(o->has_attribute(CKA_KEY_SPEC));
    // Until now get_key_spec gave 2 without an attribute behind it. update_key_spec stores that 2;
    // a value already present, such as the 1 set below, is kept.
    EXPECT_EQ(o->update_key_spec(), CKR_OK);
    EXPECT_EQ(ulong_of(o.get(), CKA_KEY_SPEC), 2u);
    CK_ULONG one = 1;
    o->set_attribute(CKA_KEY_SPEC, &one, sizeof(one));
    o->update_key_spec();
    EXPECT_EQ(o->get_key_spec(), 1u);

    CK_ULONG bits = 0;
    EXPECT_EQ(o->get_rsa_key_size(&bits), CKR_ATTRIBUTE_TYPE_INVALID);
    // Without CKA_MODULUS_BITS the size comes from the modulus: 128 bytes times 8 is 1024 bits.
    std::vector<unsigned char> mod(128, 0xA5);
    o->set_attribute(CKA_MODULUS, mod.data(), mod.size());
    EXPECT_EQ(o->get_rsa_key_size(&bits), CKR_OK);
    EXPECT_EQ(bits, 1024u);
    // 384 bytes would be 3072 bits, which is outside the accepted sizes. The call fails and leaves
    // the caller's variable at 7.
    std::vector<unsigned char> mod3k(384, 0xA5);
    o->set_attribute(CKA_MODULUS, mod3k.data(), mod3k.size());
    bits = 7;
    EXPECT_EQ(o->get_rsa_key_size(&bits), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(bits, 7u);
    // The stored bit count goes before the length of the modulus, so the result is 2048 although
    // the modulus still has 384 bytes.
    CK_ULONG b2048 = 2048;
    o->set_attribute(CKA_MODULUS_BITS, &b2048, sizeof(b2048));
    EXPECT_EQ(o->get_rsa_key_size(&bits), CKR_OK);
    EXPECT_EQ(bits, 2048u);

    CK_BBOOL t = CK_TRUE;
    // A different value and a null expected value both give CKR_KEY_TYPE_INCONSISTENT, while an
    // attribute the key does not have, such as CKA_ENCRYPT on a private key, gives
    // CKR_ATTRIBUTE_TYPE_INVALID.
    EXPECT_EQ(o->check_key_attribute_as_expect(CKA_SIGN, &t, 1), CKR_OK);
    EXPECT_EQ(o->check_key_attribute_as_expect(CKA_EXTRACTABLE, &t, 1), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(o->check_key_attribute_as_expect(CKA_ENCRYPT, &t, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(o->check_key_attribute_as_expect(CKA_SIGN, nullptr, 1), CKR_KEY_TYPE_INCONSISTENT);
    // The ID equals the expected bytes, but 300 bytes are more than the check can take in, so it
    // reports the size instead of comparing.
    std::vector<unsigned char> longer(300, 1);
    o->set_attribute(CKA_ID, longer.data(), longer.size());
    EXPECT_EQ(o->check_key_attribute_as_expect(CKA_ID, longer.data(), longer.size()), CKR_BUFFER_TOO_SMALL);
}

// Reads a key type straight from a template, with no object involved. EC parameters decide even
// though the same template names RSA, unlike object creation, which keeps an explicit type.
TEST(ObjectKeys, KeyTypeFromTemplate)
{
    tmpl_builder ec, kt, shortkt, none;
    ec.text(CKA_LABEL, "x").text(CKA_EC_PARAMS, "p").ulong_(CKA_KEY_TYPE, CKK_RSA);
    kt.ulong_(CKA_KEY_TYPE, CKK_AES);
    // A key type of a single byte is accepted and widened to the full number.
    shortkt.bytes(CKA_KEY_TYPE, "\x1f", 1);
    EXPECT_EQ(pkcs11_object::get_key_type(ec.get(), ec.count()), static_cast<CK_KEY_TYPE>(CKK_EC));
    EXPECT_EQ(pkcs11_object::get_key_type(kt.get(), kt.count()), static_cast<CK_KEY_TYPE>(CKK_AES));
    EXPECT_EQ(pkcs11_object::get_key_type(shortkt.get(), shortkt.count()), static_cast<CK_KEY_TYPE>(CKK_AES));
    EXPECT_EQ(pkcs11_object::get_key_type(none.get(), none.count()), CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE nul = {CKA_KEY_TYPE, nullptr, 8};
    EXPECT_EQ(pkcs11_object::get_key_type(&nul, 1), CK_UNAVAILABLE_INFORMATION);
}

// configure_sensitive_attr derives the two history flags from the present state. The key is
// neither sensitive nor unextractable, so both must come out false; they start at 1 to make a
// missing write visible.
TEST(ObjectKeys, ConfigureSensitiveAttributes)
{
    tmpl_builder t;
    t.ulong_(CKA_KEY_TYPE, CKK_AES).bool_(CKA_SENSITIVE, false).bool_(CKA_EXTRACTABLE, true);
    CK_RV rv;
    obj_ptr o(
        pkcs11_object::generate_object(1, SESSION_RW_USER, CKO_SECRET_KEY, CKM_AES_KEY_GEN, t.get(), t.count(), &rv));
    ASSERT_EQ(rv, CKR_OK);
    o->configure_sensitive_attr();
    CK_BYTE as = 1, ne = 1;
    o->read_byte(CKA_ALWAYS_SENSITIVE, &as);
    o->read_byte(CKA_NEVER_EXTRACTABLE, &ne);
    EXPECT_EQ(as, CK_FALSE);
    EXPECT_EQ(ne, CK_FALSE);
}

// A data object with an empty value and a new certificate still need their value loaded, while a
// secret key does not report this.
TEST(ObjectLoad, RequireToLoadAndUpdate)
{
    obj_ptr data(pkcs11_object::create_object(0, CKO_DATA, nullptr, 0));
    EXPECT_TRUE(data->require_to_load());  // empty value
    obj_ptr cert(pkcs11_object::create_object(0, CKO_CERTIFICATE, nullptr, 0));
    EXPECT_TRUE(cert->require_to_load());
    obj_ptr secret(pkcs11_object::create_object(0, CKO_SECRET_KEY, nullptr, 0));
    EXPECT_FALSE(secret->require_to_load());

    // Updating the stored value concerns token objects. For a certificate the template must
    // contain the value, for a data object a changed label is enough, and a public key needs no
    // update even when a value is given.
    tmpl_builder tok;
    tok.bool_(CKA_TOKEN, true);
    obj_ptr tcert(pkcs11_object::create_object(0, CKO_CERTIFICATE, tok.get(), tok.count()));
    tmpl_builder value, label;
    value.text(CKA_VALUE, "der");
    label.text(CKA_LABEL, "l");
    EXPECT_TRUE(tcert->require_to_update_value(value.get(), value.count()));
    EXPECT_FALSE(tcert->require_to_update_value(label.get(), label.count()));
    EXPECT_FALSE(cert->require_to_update_value(value.get(), value.count()));  // session object
    obj_ptr tdata(pkcs11_object::create_object(0, CKO_DATA, tok.get(), tok.count()));
    EXPECT_TRUE(tdata->require_to_update_value(label.get(), label.count()));
    obj_ptr tpub(pkcs11_object::create_object(0, CKO_PUBLIC_KEY, tok.get(), tok.count()));
    EXPECT_FALSE(tpub->require_to_update_value(value.get(), value.count()));
}

TEST(ObjectSerialize, RoundTripAndRefusals)
{
    tmpl_builder t;
    t.ulong_(CKA_KEY_TYPE, CKK_AES).text(CKA_VALUE, "0123456789abcdef");
    obj_ptr o(pkcs11_object::create_object(1, CKO_SECRET_KEY, t.get(), t.count()));
    // A buffer that is too small makes the call fail but sets the length to the size needed, which
    // the second call then uses.
    CK_ULONG len = 4;
    unsigned char small[4];
    EXPECT_EQ(o->serialize(small, &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(len, o->get_object_size());
    std::vector<unsigned char> buf(len);
    ASSERT_EQ(o->serialize(buf.data(), &len), CKR_OK);

    // Created on the stack, so it must not be passed to destroy_object. Deserializing has to
    // restore the class and the verifier as well as the attributes.
    pkcs11_object back;
    CK_ULONG in = buf.size();
    ASSERT_EQ(back.deserialize(buf.data(), &in), CKR_OK);
    EXPECT_EQ(back.get_class(), static_cast<CK_OBJECT_CLASS>(CKO_SECRET_KEY));
    EXPECT_NE(back.get_verifier(), nullptr);
    EXPECT_EQ(value_of(&back, CKA_VALUE), value_of(o.get(), CKA_VALUE));

    // No class record, then an unknown class.
    unsigned char label_rec[] = {3, 0, 0, 0, 1, 0, 0, 0, 'x'};
    pkcs11_object a;
    in = sizeof(label_rec);
    EXPECT_EQ(a.deserialize(label_rec, &in), CKR_ATTRIBUTE_TYPE_INVALID);
    // The class is present this time but unknown, which gives a different error from a missing
    // class.
    unsigned char class_rec[] = {0, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
    pkcs11_object b;
    in = sizeof(class_rec);
    EXPECT_EQ(b.deserialize(class_rec, &in), CKR_TEMPLATE_INCOMPLETE);
}

// The matching rule without a finder: an absent subject or container name does not rule an object
// out, an absent ID does. A template with no entries matches.
TEST(ObjectMatch, AbsentSubjectAndContainerStillMatch)
{
    tmpl_builder t;
    t.text(CKA_LABEL, "x");
    obj_ptr o(pkcs11_object::create_object(0, CKO_DATA, t.get(), t.count()));
    tmpl_builder subj, cont, id;
    subj.text(CKA_SUBJECT, "s");
    cont.text(CKA_CONTAINER_NAME, "c");
    id.text(CKA_ID, "i");
    EXPECT_TRUE(o->is_match(subj.get(), subj.count()));
    EXPECT_TRUE(o->is_match(cont.get(), cont.count()));
    EXPECT_FALSE(o->is_match(id.get(), id.count()));
    EXPECT_TRUE(o->is_match(nullptr, 0));
}

}  // namespace
