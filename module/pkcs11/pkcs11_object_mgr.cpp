/*
 * Keeps objects in a singly linked list, together with one enumeration position. Adding takes no
 * new reference and removing gives one up, so the list takes over the reference an object arrives
 * with. Nodes leave the list through unlink, which keeps the enumeration position off freed nodes.
 * Bulk removals share remove_if and differ only in their predicate.
 */
#include "pkcs11/pkcs11_object_mgr.h"

#include <utility>

#include "pkcs11/pkcs11_object.h"

// ---- object list ----

pkcs11_object_mgr::pkcs11_object_mgr() : enum_position(nullptr), close_session_data(0) {}

pkcs11_object_mgr::~pkcs11_object_mgr() { remove_all(); }

long pkcs11_object_mgr::add_object(pkcs11_object* object)
{
    if (!object)
        return list.get_count();
    return list.add(object);
}

// The result carries no reference of its own; a caller that keeps it while the list may change
// must add one.
pkcs11_object* pkcs11_object_mgr::find_object(CK_OBJECT_HANDLE handle) const
{
    for (pkcs11_node* n = list.get_head(); n; n = n->next) {
        pkcs11_object* o = static_cast<pkcs11_object*>(n->data);
        if (o->get_object_handle() == handle)
            return o;
    }
    return nullptr;
}

// Frees the node but not the object, which the caller must release or move. prev must be the
// direct predecessor, null for the head. If the enumeration stands on the head A of A, B and A
// goes, the position becomes null and obj_enum_next returns B.
void pkcs11_object_mgr::unlink(pkcs11_node* node, pkcs11_node* prev)
{
    // The enumeration goes on after the node that preceded the removed one.
    if (enum_position == node)
        enum_position = prev;
    if (prev)
        prev->next = node->next;
    else
        list.head = node->next;
    delete node;
}

// Matches by pointer and returns 0 when removed, 1 when not listed. The object may be deleted on
// return.
int pkcs11_object_mgr::remove_object(pkcs11_object* object)
{
    pkcs11_node* prev = nullptr;
    for (pkcs11_node* n = list.get_head(); n; prev = n, n = n->next) {
        if (n->data == object) {
            unlink(n, prev);
            pkcs11_object::destroy_object(object);
            return 0;
        }
    }
    return 1;
}

int pkcs11_object_mgr::remove_if(object_pred pred, CK_ULONG arg)
{
    int removed = 0;
    pkcs11_node* prev = nullptr;
    pkcs11_node* n = list.get_head();
    while (n) {
        // Read first, because unlink deletes the node. prev moves on only past nodes that stay.
        pkcs11_node* next = n->next;
        pkcs11_object* o = static_cast<pkcs11_object*>(n->data);
        if (pred(o, arg)) {
            unlink(n, prev);
            pkcs11_object::destroy_object(o);
            ++removed;
        } else {
            prev = n;
        }
        n = next;
    }
    return removed;
}

namespace {
bool any_object(pkcs11_object*, CK_ULONG) { return true; }
// Only session objects end with their session; a token object belongs to the token.
bool of_session(pkcs11_object* o, CK_ULONG session)
{
    return !o->is_token_object() && o->get_create_session() == session;
}
bool private_data(pkcs11_object* o, CK_ULONG)
{
    CK_OBJECT_CLASS c = o->get_class();
    return o->is_private() && (c == CKO_DATA || c == CKO_SECRET_KEY);
}
bool pki_object(pkcs11_object* o, CK_ULONG)
{
    CK_OBJECT_CLASS c = o->get_class();
    return c == CKO_CERTIFICATE || c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY;
}
bool token_pki_object(pkcs11_object* o, CK_ULONG) { return o->is_token_object() && pki_object(o, 0); }
}  // namespace

int pkcs11_object_mgr::remove_token_pki_objects()
{
    remove_if(token_pki_object, 0);
    return 0;
}

pkcs11_object* pkcs11_object_mgr::find_token_object(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE t, CK_ULONG value) const
{
    for (pkcs11_node* n = list.get_head(); n; n = n->next) {
        pkcs11_object* o = static_cast<pkcs11_object*>(n->data);
        CK_ULONG v = 0;
        // The result of read_ulong is tested before v, so an object lacking the attribute does not
        // match a search for 0.
        if (o->is_token_object() && o->get_class() == cls && o->read_ulong(t, &v) && v == value)
            return o;
    }
    return nullptr;
}

void pkcs11_object_mgr::remove_all()
{
    remove_if(any_object, 0);
    enum_position = nullptr;
}

void pkcs11_object_mgr::remove_session_object(CK_SESSION_HANDLE session)
{
    // Handle 0 means no creating session, so objects bound to none are not swept up here.
    if (session == 0)
        return;
    if (remove_if(of_session, session) > 0)
        close_session_data = 1;
}

int pkcs11_object_mgr::remove_private_data_objects()
{
    remove_if(private_data, 0);
    return 0;
}

int pkcs11_object_mgr::remove_pki_objects()
{
    remove_if(pki_object, 0);
    return 0;
}

void pkcs11_object_mgr::swap(pkcs11_object_mgr& other)
{
    std::swap(list.head, other.list.head);
    // Each position would otherwise point at a node that now belongs to the other list.
    enum_position = other.enum_position = nullptr;
}

// Moves over the objects whose handle is not listed here, along with their references; the rest
// stay in other. With 3 and 4 here and 4 and 5 there, 5 moves, 4 stays and the result is 1.
int pkcs11_object_mgr::take_unlisted(pkcs11_object_mgr& other)
{
    int moved = 0;
    pkcs11_node* prev = nullptr;
    pkcs11_node* n = other.list.get_head();
    while (n) {
        pkcs11_node* next = n->next;
        pkcs11_object* o = static_cast<pkcs11_object*>(n->data);
        if (!find_object(o->get_object_handle())) {
            other.unlink(n, prev);
            list.add(o);
            ++moved;
        } else {
            prev = n;
        }
        n = next;
    }
    return moved;
}

// Swaps the pointer inside the node, so list order and the enumeration position hold. On 0 the
// list has taken over the caller's reference to kept; on 1 nothing changed and the caller still
// owns it.
int pkcs11_object_mgr::replace_object(pkcs11_object* listed, pkcs11_object* kept)
{
    for (pkcs11_node* n = list.get_head(); n; n = n->next) {
        if (n->data == listed) {
            n->data = kept;
            pkcs11_object::destroy_object(listed);
            return 0;
        }
    }
    return 1;
}

// Null starts at the head. Otherwise the object is looked up by handle, and the position is
// cleared if it is not listed.
pkcs11_object* pkcs11_object_mgr::obj_enum_start(pkcs11_object* object)
{
    if (!object) {
        enum_position = list.get_head();
        return enum_position ? static_cast<pkcs11_object*>(enum_position->data) : nullptr;
    }
    CK_OBJECT_HANDLE h = object->get_object_handle();
    for (pkcs11_node* n = list.get_head(); n; n = n->next) {
        pkcs11_object* o = static_cast<pkcs11_object*>(n->data);
        if (o->get_object_handle() == h) {
            enum_position = n;
            return o;
        }
    }
    enum_position = nullptr;
    return nullptr;
}

pkcs11_object* pkcs11_object_mgr::obj_enum_next()
{
    // Without a position the enumeration begins at the head. At the end the position stays on the
    // last node, so a further call does not wrap round.
    pkcs11_node* n = enum_position ? enum_position->next : list.get_head();
    if (!n)
        return nullptr;
    enum_position = n;
    return static_cast<pkcs11_object*>(n->data);
}
