/*
 * Pins down the pointer list by walking it from head to tail and comparing the payload addresses
 * with the expected order. Payloads are compared by address and stay the caller's property. The
 * cases cover counts, duplicates, relinking, null payloads and removal during a walk.
 */
#include "base/pkcs11_node_list.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<void*> contents(const pkcs11_node_list& l)
{
    std::vector<void*> v;
    for (pkcs11_node* n = l.get_head(); n; n = n->next)
        v.push_back(n->data);
    return v;
}

int a, b, c, d;

TEST(NodeList, AddReturnsCountAfterAppendAndKeepsOrder)
{
    pkcs11_node_list l;
    EXPECT_EQ(l.add(&a), 1);
    EXPECT_EQ(l.add(&b), 2);
    EXPECT_EQ(l.add(&c), 3);
    EXPECT_EQ(l.add(&d), 4);
    EXPECT_EQ(l.get_count(), 4);
    EXPECT_EQ(contents(l), (std::vector<void*>{&a, &b, &c, &d}));
    EXPECT_EQ(l.get_tail()->data, &d);
}

TEST(NodeList, RemoveTakesOnlyTheNodeNearestTheHead)
{
    pkcs11_node_list l;
    l.add(&a);
    l.add(&b);
    l.add(&a);
    // With a, b, a in the list, 0 reports a removal and the second a stays behind.
    EXPECT_EQ(l.remove(&a), 0);
    EXPECT_EQ(contents(l), (std::vector<void*>{&b, &a}));
}

TEST(NodeList, RemoveUnknownOrFromEmptyLeavesListAsItWas)
{
    pkcs11_node_list l;
    EXPECT_EQ(l.remove(&a), 1);
    EXPECT_EQ(l.get_head(), nullptr);
    EXPECT_EQ(l.get_tail(), nullptr);
    l.add(&a);
    l.add(&b);
    EXPECT_EQ(l.remove(&c), 1);
    EXPECT_EQ(contents(l), (std::vector<void*>{&a, &b}));
}

TEST(NodeList, RemoveTailAndMiddleRelinks)
{
    pkcs11_node_list l;
    l.add(&a);
    l.add(&b);
    l.add(&c);
    EXPECT_EQ(l.remove(&c), 0);
    // Appending right after the tail was removed shows that the tail moved back to b; a stale tail
    // would lose d from the walk.
    EXPECT_EQ(l.add(&d), 3);
    EXPECT_EQ(l.remove(&b), 0);
    EXPECT_EQ(contents(l), (std::vector<void*>{&a, &d}));
}

TEST(NodeList, NullPayloadAndRemoveWhileVisiting)
{
    zq_node_list l;
    l.add(nullptr);
    l.add(&a);
    l.add(&b);
    int visited = 0;
    for (zq_node* n = l.get_head(); n;) {
        zq_node* next = n->next;  // taken before the node goes
        // Removal goes by payload, and since the walk starts at the head, the first match is the
        // node being visited, the null one included.
        l.remove(n->data);
        n = next;
        ++visited;
    }
    EXPECT_EQ(visited, 3);
    EXPECT_EQ(l.get_count(), 0);
}

TEST(NodeList, RemoveAllNeverTouchesPayloads)
{
    pkcs11_node_list l;
    int* p = new int(7);
    l.add(p);
    l.add(p);
    l.remove_all();
    EXPECT_EQ(l.get_count(), 0);
    // Reading and deleting p here would fail under a memory checker if the list had freed its
    // payloads, which hold p twice.
    EXPECT_EQ(*p, 7);
    delete p;
}

}  // namespace
