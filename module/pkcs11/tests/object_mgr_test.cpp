/*
 * Tests how pkcs11_object_mgr keeps its objects and how pkcs11_object_finder searches them. The
 * tests fill a manager through make, which hands the new object over to it, and then look objects
 * up by pointer or handle. A search runs from find_init through repeated find calls, which move a
 * cursor along the manager's list, to find_final. Objects may be removed between two find calls,
 * and some tests pin down what the cursor does then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_finder.h"
#include "pkcs11/pkcs11_object_mgr.h"
#include "pkcs11/vq_vendor.h"
#include "test_util.h"

namespace {

// The reference that creation gives passes to the manager with add_object, so the returned pointer
// is borrowed: it dies with the removal of the object unless the caller has called add_reference
// first.
pkcs11_object* make(pkcs11_object_mgr& mgr, CK_OBJECT_CLASS cls, tmpl_builder t = tmpl_builder(),
                    CK_SESSION_HANDLE session = 0)
{
    pkcs11_object* o = pkcs11_object::create_object(session, cls, t.get(), t.count());
    EXPECT_NE(o, nullptr);
    mgr.add_object(o);
    return o;
}

pkcs11_object* make_labelled(pkcs11_object_mgr& mgr, const std::string& label, CK_SESSION_HANDLE session = 0)
{
    tmpl_builder t;
    t.text(CKA_LABEL, label);
    return make(mgr, CKO_DATA, t, session);
}

// Makes one find call for a session and returns the handles it stored. The buffer has one element
// more than asked for, so its address is not null even for a maximum of 0; a null array would turn
// the call into counting.
std::vector<CK_OBJECT_HANDLE> step(pkcs11_object_finder& f, CK_ULONG max, enmSessionType kind = SESSION_RW_USER,
                                   CK_SESSION_HANDLE session = 1)
{
    std::vector<CK_OBJECT_HANDLE> h(max + 1, 0);
    CK_ULONG n = 99;
    EXPECT_EQ(f.find(kind, session, h.data(), max, &n), CKR_OK);
    h.resize(n);
    return h;
}

TEST(ObjectList, AddFindRemove)
{
    pkcs11_object_mgr mgr;
    pkcs11_object* a = make_labelled(mgr, "a");
    pkcs11_object* b = make_labelled(mgr, "b");
    EXPECT_EQ(mgr.get_count(), 2);
    EXPECT_EQ(mgr.find_object(b->get_object_handle()), b);
    EXPECT_EQ(mgr.find_object(1), nullptr);
    EXPECT_EQ(mgr.remove_object(a), 0);
    EXPECT_EQ(mgr.get_count(), 1);
    EXPECT_EQ(mgr.find_object(b->get_object_handle()), b);
}

// Eight objects of mixed class, privacy and session go through the removals in turn, and the count
// falls 8, 7, 4, 1, 0. The order matters to these numbers, since an object can qualify for more
// than one removal.
TEST(ObjectList, BulkRemovals)
{
    pkcs11_object_mgr mgr;
    tmpl_builder priv, tok_priv;
    priv.bool_(CKA_PRIVATE, true);
    tok_priv.bool_(CKA_PRIVATE, true).bool_(CKA_TOKEN, true);
    make(mgr, CKO_DATA, priv);                                // private data
    make(mgr, CKO_DATA);                                      // public data
    make(mgr, CKO_SECRET_KEY);                                // private secret
    make(mgr, CKO_CERTIFICATE);                               // pki
    pkcs11_object* pub = make(mgr, CKO_PUBLIC_KEY);           // pki
    make(mgr, CKO_PRIVATE_KEY, tok_priv);                     // pki, private
    pkcs11_object* mine = make(mgr, CKO_DATA, tok_priv, 55);  // token object made in session 55
    make(mgr, CKO_DATA, priv, 55);                            // session object of session 55
    EXPECT_EQ(mgr.get_count(), 8);

    mgr.remove_session_object(56);
    // No object came from session 56, so the value stays 0; it becomes 1 below when session 55
    // takes its one session data object with it.
    EXPECT_EQ(mgr.get_close_session_data_obj(), 0);
    mgr.remove_session_object(55);
    EXPECT_EQ(mgr.get_close_session_data_obj(), 1);
    // The token object belongs to the token, not to the session that made it.
    EXPECT_EQ(mgr.get_count(), 7);
    EXPECT_EQ(mgr.find_object(mine->get_object_handle()), mine);
    mgr.set_close_session_data_obj(0);

    // Three go here: the private session data object, the secret key and the private token object
    // from session 55. The private key stays although it is private, because this pass leaves it
    // to remove_pki_objects.
    EXPECT_EQ(mgr.remove_private_data_objects(), 0);
    EXPECT_EQ(mgr.get_count(), 4);  // private data and private secret gone
    EXPECT_NE(mgr.find_object(pub->get_object_handle()), nullptr);
    EXPECT_EQ(mgr.remove_pki_objects(), 0);
    EXPECT_EQ(mgr.get_count(), 1);
    mgr.remove_all();
    EXPECT_EQ(mgr.get_count(), 0);
}

TEST(ObjectList, ObjectInUseOutlivesBulkRemoval)
{
    pkcs11_object_mgr mgr;
    tmpl_builder t;
    t.ulong_(CKA_KEY_TYPE, CKK_AES).text(CKA_VALUE, "key");
    pkcs11_object* key = make(mgr, CKO_SECRET_KEY, t, 7);
    // The count is now 2, one for the manager and one for the operation; removing the session
    // object gives back just the manager's.
    key->add_reference();  // an operation keeps using the key
    mgr.remove_session_object(7);
    EXPECT_EQ(mgr.get_count(), 0);
    // Still valid for the operation (ASan would report a use after free).
    EXPECT_EQ(key->get_reference_count(), 1u);
    EXPECT_EQ(key->get_class(), static_cast<CK_OBJECT_CLASS>(CKO_SECRET_KEY));
    pkcs11_object::destroy_object(key);  // the operation ends

    pkcs11_object* other = make(mgr, CKO_PUBLIC_KEY);
    other->add_reference();
    mgr.remove_all();
    EXPECT_EQ(other->get_reference_count(), 1u);
    pkcs11_object::destroy_object(other);
}

// The manager keeps the enumeration position between calls, so removing the object just returned
// must still leave the way to its successor: after b is gone the next call gives c, not a and not
// the end.
TEST(ObjectList, EnumerationSurvivesRemovalAtPosition)
{
    pkcs11_object_mgr mgr;
    pkcs11_object* a = make_labelled(mgr, "a", 1);
    pkcs11_object* b = make_labelled(mgr, "b", 2);
    pkcs11_object* c = make_labelled(mgr, "c", 3);
    EXPECT_EQ(mgr.obj_enum_start(nullptr), a);
    EXPECT_EQ(mgr.obj_enum_next(), b);
    mgr.remove_session_object(2);  // removes the node at the position
    EXPECT_EQ(mgr.obj_enum_next(), c);
    EXPECT_EQ(mgr.obj_enum_next(), nullptr);
    EXPECT_EQ(mgr.obj_enum_start(c), c);
    pkcs11_object* stranger = pkcs11_object::create_object(0, CKO_DATA, nullptr, 0);
    EXPECT_EQ(mgr.obj_enum_start(stranger), nullptr);
    EXPECT_EQ(mgr.obj_enum_next(), a);  // no position: from the first
    pkcs11_object::destroy_object(stranger);
    pkcs11_object_mgr empty;
    EXPECT_EQ(empty.obj_enum_start(nullptr), nullptr);
    EXPECT_EQ(empty.obj_enum_next(), nullptr);
}

// The cursor carries over between find calls: five matches fetched two at a time come as 2, 2, 1
// and then 0, in the order they were added. Asking again after the end is no error.
TEST(Finder, BatchesAndCursor)
{
    pkcs11_object_mgr mgr;
    std::vector<CK_OBJECT_HANDLE> all;
    for (int i = 0; i < 5; ++i)
        all.push_back(make(mgr, CKO_CERTIFICATE)->get_object_handle());
    make(mgr, CKO_PUBLIC_KEY);  // does not match
    pkcs11_object_finder f(&mgr);
    tmpl_builder t;
    t.u32(CKA_CLASS, CKO_CERTIFICATE);  // 4-byte class still finds
    ASSERT_EQ(f.find_init(t.get(), t.count()), CKR_OK);
    EXPECT_EQ(f.find_init(t.get(), t.count()), CKR_OPERATION_ACTIVE);
    std::vector<CK_OBJECT_HANDLE> got;
    std::vector<size_t> sizes;
    for (int i = 0; i < 4; ++i) {
        std::vector<CK_OBJECT_HANDLE> h = step(f, 2);
        sizes.push_back(h.size());
        got.insert(got.end(), h.begin(), h.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1, 0}));
    EXPECT_EQ(got, all);
    EXPECT_TRUE(f.is_finished());
    EXPECT_EQ(f.find_final(), CKR_OK);
    EXPECT_EQ(f.find_final(), CKR_OPERATION_NOT_INITIALIZED);
    CK_ULONG n;
    CK_OBJECT_HANDLE h[2];
    EXPECT_EQ(f.find(SESSION_RW_USER, 1, h, 2, &n), CKR_OPERATION_NOT_INITIALIZED);
}

// A null array asks for the number of matches, but the call still moves the cursor over what it
// counts. The first call counts 3 and the second 0, so a caller cannot count first and then fetch
// within the same search.
TEST(Finder, CountingModeConsumesMatches)
{
    pkcs11_object_mgr mgr;
    for (int i = 0; i < 3; ++i)
        make_labelled(mgr, "x");
    pkcs11_object_finder f(&mgr);
    ASSERT_EQ(f.find_init(nullptr, 0), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(f.find(SESSION_RW_USER, 1, nullptr, 0, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(f.find(SESSION_RW_USER, 1, nullptr, 0, &n), CKR_OK);
    EXPECT_EQ(n, 0u);

    pkcs11_object_finder g(&mgr);
    ASSERT_EQ(g.find_init(nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE h[4];
    // With a null array a maximum of 0 meant no limit, as above; with a real array it means no
    // room, so the cursor stays put.
    EXPECT_EQ(g.find(SESSION_RW_USER, 1, h, 0, &n), CKR_OK);  // array with maximum 0: nothing examined
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(g.find(SESSION_RW_USER, 1, nullptr, 2, &n), CKR_OK);  // counts up to the maximum
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(step(g, 4).size(), 1u);
}

// After two results the cursor points at the next object to examine, objs[2]. When that object is
// destroyed the search has lost its place and ends: later calls give CKR_OK and no handles, so
// objs[3] is not reported although it still exists.
TEST(Finder, DestroyedPositionEndsQuietly)
{
    pkcs11_object_mgr mgr;
    std::vector<pkcs11_object*> objs;
    for (int i = 0; i < 4; ++i)
        objs.push_back(make_labelled(mgr, "x"));
    pkcs11_object_finder f(&mgr);
    ASSERT_EQ(f.find_init(nullptr, 0), CKR_OK);
    EXPECT_EQ(step(f, 2).size(), 2u);
    mgr.remove_object(objs[2]);  // the object the search stopped at
    EXPECT_EQ(step(f, 2).size(), 0u);
    EXPECT_EQ(step(f, 2).size(), 0u);
    EXPECT_EQ(f.find_final(), CKR_OK);
}

// The counterpart of the test above: after one result the cursor is at objs[1], so removing
// objs[0], already reported, costs nothing and the other three follow.
TEST(Finder, RemovingOtherObjectsKeepsTheCursor)
{
    pkcs11_object_mgr mgr;
    std::vector<pkcs11_object*> objs;
    for (int i = 0; i < 4; ++i)
        objs.push_back(make_labelled(mgr, "x"));
    pkcs11_object_finder f(&mgr);
    ASSERT_EQ(f.find_init(nullptr, 0), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> first = step(f, 1);
    mgr.remove_object(objs[0]);
    std::vector<CK_OBJECT_HANDLE> rest = step(f, 10);
    EXPECT_EQ(rest, (std::vector<CK_OBJECT_HANDLE>{objs[1]->get_object_handle(), objs[2]->get_object_handle(),
                                                   objs[3]->get_object_handle()}));
}

// Fixes how template entries compare. An object without a container name or subject counts as a
// match for these two, so they exclude just the objects that hold a different value. A label must
// be equal, apart from a trailing zero byte, and a longer label such as abcd does not match abc.
TEST(Finder, TemplateSemantics)
{
    pkcs11_object_mgr mgr;
    tmpl_builder c1, c2, subj, empty_subj, lab, labnul, labd;
    c1.text(CKA_CONTAINER_NAME, "x");
    c2.text(CKA_CONTAINER_NAME, "y");
    subj.text(CKA_SUBJECT, "s");
    empty_subj.text(CKA_SUBJECT, "");
    lab.text(CKA_LABEL, "abc");
    labnul.bytes(CKA_LABEL, "abc\0", 4);
    labd.text(CKA_LABEL, "abcd");
    CK_OBJECT_HANDLE hx = make(mgr, CKO_CERTIFICATE, c1)->get_object_handle();
    make(mgr, CKO_CERTIFICATE, c2);
    CK_OBJECT_HANDLE hnone = make(mgr, CKO_DATA)->get_object_handle();
    CK_OBJECT_HANDLE hs = make(mgr, CKO_DATA, subj)->get_object_handle();
    make(mgr, CKO_DATA, empty_subj);
    CK_OBJECT_HANDLE hl = make(mgr, CKO_DATA, lab)->get_object_handle();
    CK_OBJECT_HANDLE hln = make(mgr, CKO_DATA, labnul)->get_object_handle();
    make(mgr, CKO_DATA, labd);

    // Runs a complete search with the find form that takes no session. The 32 slots are enough for
    // the eight objects here, so one call returns every match.
    auto search = [&](tmpl_builder& t) {
        pkcs11_object_finder f(&mgr);
        EXPECT_EQ(f.find_init(t.get(), t.count()), CKR_OK);
        CK_OBJECT_HANDLE h[32];
        CK_ULONG n = 0;
        EXPECT_EQ(f.find(h, 32, &n), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(h, h + n);
    };
    tmpl_builder q1;
    q1.text(CKA_CONTAINER_NAME, "x");
    std::vector<CK_OBJECT_HANDLE> r1 = search(q1);
    EXPECT_EQ(r1.size(), 7u);  // every object but the one in container y
    EXPECT_EQ(r1.front(), hx);
    tmpl_builder q2;
    q2.text(CKA_SUBJECT, "s");
    std::vector<CK_OBJECT_HANDLE> r2 = search(q2);
    EXPECT_EQ(std::count(r2.begin(), r2.end(), hs), 1);
    EXPECT_EQ(std::count(r2.begin(), r2.end(), hnone), 1);
    EXPECT_EQ(r2.size(), 7u);  // all but the object whose subject is present and empty
    tmpl_builder q3;
    q3.text(CKA_LABEL, "abc");
    EXPECT_EQ(search(q3), (std::vector<CK_OBJECT_HANDLE>{hl, hln}));
}

// A public session skips the private object, so it sees three of the four. Reporting an object
// must not record the searching session in it, because closing that session could then take the
// object away.
TEST(Finder, AccessAndNoBinding)
{
    pkcs11_object_mgr mgr;
    tmpl_builder priv, tok;
    priv.bool_(CKA_PRIVATE, true);
    tok.bool_(CKA_TOKEN, true);
    pkcs11_object* cert = make(mgr, CKO_CERTIFICATE);
    pkcs11_object* hidden = make(mgr, CKO_DATA, priv);
    pkcs11_object* data1 = make(mgr, CKO_DATA, tok);
    pkcs11_object* data2 = make(mgr, CKO_DATA, tok);

    pkcs11_object_finder f(&mgr);
    ASSERT_EQ(f.find_init(nullptr, 0), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> r = step(f, 10, SESSION_RO_PUBLIC, 321);
    EXPECT_EQ(r, (std::vector<CK_OBJECT_HANDLE>{cert->get_object_handle(), data1->get_object_handle(),
                                                data2->get_object_handle()}));
    // The first object of the step was a certificate: nothing is bound.
    EXPECT_EQ(data1->get_create_session(), 0u);
    EXPECT_EQ(hidden->get_create_session(), 0u);

    pkcs11_object_finder g(&mgr);
    tmpl_builder q;
    q.ulong_(CKA_CLASS, CKO_DATA);
    ASSERT_EQ(g.find_init(q.get(), q.count()), CKR_OK);
    EXPECT_EQ(step(g, 1, SESSION_RO_PUBLIC, 321).size(), 1u);
    // A search takes no object into the searching session.
    EXPECT_EQ(data1->get_create_session(), 0u);
    EXPECT_EQ(data2->get_create_session(), 0u);
    CK_OBJECT_HANDLE h1 = data1->get_object_handle();
    mgr.remove_session_object(321);
    EXPECT_EQ(mgr.find_object(h1), data1);
    EXPECT_EQ(mgr.get_count(), 4);
    EXPECT_EQ(mgr.get_close_session_data_obj(), 0);
}

// Plays the device: it writes the value registered under an object's handle into the object and
// reports a device error for other handles. Failed loads are counted too.
class fake_loader : public pkcs11_object_value_loader {
public:
    std::map<CK_OBJECT_HANDLE, std::string> values;
    int calls = 0;
    CK_RV load_object_value(pkcs11_object* o) override
    {
        ++calls;
        auto it = values.find(o->get_object_handle());
        if (it == values.end())
            return CKR_DEVICE_ERROR;
        o->set_attribute(CKA_VALUE, it->second.data(), it->second.size());
        return CKR_OK;
    }
};

// The query lists the value first and the ID second, yet the finder settles the ID before it loads
// a value. So o2, whose ID is 2, causes no load; o1 loads and matches; o3 tries to load, fails and
// is left out without failing the search.
TEST(Finder, ValueEntryLoadsOnlyAfterCheapCriteria)
{
    pkcs11_object_mgr mgr;
    tmpl_builder a, b;
    a.text(CKA_ID, "1");
    b.text(CKA_ID, "2");
    pkcs11_object* o1 = make(mgr, CKO_CERTIFICATE, a);
    pkcs11_object* o2 = make(mgr, CKO_CERTIFICATE, b);
    pkcs11_object* o3 = make(mgr, CKO_CERTIFICATE, a);  // load fails: skipped
    fake_loader loader;
    loader.values[o1->get_object_handle()] = "DER";
    loader.values[o2->get_object_handle()] = "DER";
    pkcs11_object_finder f(&mgr, &loader);
    tmpl_builder q;
    q.text(CKA_VALUE, "DER").text(CKA_ID, "1");
    ASSERT_EQ(f.find_init(q.get(), q.count()), CKR_OK);
    EXPECT_EQ(step(f, 10), (std::vector<CK_OBJECT_HANDLE>{o1->get_object_handle()}));
    EXPECT_EQ(loader.calls, 2);  // o1 and o3, not o2
    (void)o3;

    // An empty value is a real criterion, not "any value".
    pkcs11_object* d = make(mgr, CKO_DATA);  // default value: empty
    pkcs11_object_finder g(&mgr);
    tmpl_builder e;
    e.text(CKA_VALUE, "");
    ASSERT_EQ(g.find_init(e.get(), e.count()), CKR_OK);
    EXPECT_EQ(step(g, 10), (std::vector<CK_OBJECT_HANDLE>{d->get_object_handle()}));
}

TEST(Finder, RefusesUnreadableEntries)
{
    pkcs11_object_mgr mgr;
    pkcs11_object_finder f(&mgr);
    // A null pointer with a length of 4 claims bytes that cannot be read. The entry is refused at
    // the start, and the refusal leaves no search active for find_final to close.
    CK_ATTRIBUTE bad = {CKA_LABEL, nullptr, 4};
    EXPECT_EQ(f.find_init(&bad, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(f.find_final(), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f.find_init(nullptr, 1), CKR_ARGUMENTS_BAD);
    // A finder without a manager behaves like a search over an empty list. The count starts at 5
    // to show that find writes 0 to it.
    pkcs11_object_finder empty;
    EXPECT_EQ(empty.find_init(nullptr, 0), CKR_OK);
    CK_ULONG n = 5;
    EXPECT_EQ(empty.find(nullptr, 4, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
}

// The find form without a session kind applies no access check, so it returns a private object. A
// maximum of 0 leaves the cursor at the start, and the next call still finds the object.
TEST(Finder, InternalFormIgnoresAccess)
{
    pkcs11_object_mgr mgr;
    tmpl_builder priv;
    priv.bool_(CKA_PRIVATE, true).text(CKA_CONTAINER_NAME, "c");
    pkcs11_object* d = make(mgr, CKO_DATA, priv);
    pkcs11_object_finder f(&mgr);
    tmpl_builder q;
    q.text(CKA_CONTAINER_NAME, "c");
    ASSERT_EQ(f.find_init(q.get(), q.count()), CKR_OK);
    CK_OBJECT_HANDLE h[64];
    CK_ULONG n = 0;
    EXPECT_EQ(f.find(h, 0, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f.find(h, 64, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(h[0], d->get_object_handle());
    EXPECT_EQ(d->get_create_session(), 0u);
}

}  // namespace
