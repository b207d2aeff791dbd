/*
 * Keeps raw pointers in the order they were added, with head as the only state, so appending,
 * counting and finding the tail each walk the chain. Whoever adds a payload must also release it.
 * Tag changes no behaviour; it makes the two lists named at the end distinct types that cannot be
 * mixed up.
 */
#pragma once
// Singly linked list of untyped pointers; the list owns its nodes, never the payloads.

template <int Tag>
class vq_basic_node {
public:
    vq_basic_node() : next(nullptr), data(nullptr) {}
    explicit vq_basic_node(void* d) : next(nullptr), data(d) {}
    virtual ~vq_basic_node()
    {
        next = nullptr;
        data = nullptr;
    }
    vq_basic_node* next;
    void* data;
};

template <int Tag>
class vq_basic_node_list {
public:
    typedef vq_basic_node<Tag> node_type;
    vq_basic_node_list() : head(nullptr) {}
    virtual ~vq_basic_node_list() { remove_all(); }
    // Copying is barred because two lists sharing nodes would both delete them.
    vq_basic_node_list(const vq_basic_node_list&) = delete;
    vq_basic_node_list& operator=(const vq_basic_node_list&) = delete;

    // Returns the new length, so the third add gives 3.
    long add(void* data)
    {
        node_type* n = new node_type(data);
        long count = 1;
        if (!head) {
            head = n;
            return count;
        }
        node_type* p = head;
        ++count;
        while (p->next) {
            p = p->next;
            ++count;
        }
        p->next = n;
        return count;
    }
    int remove(void* data)
    {
        // Pointing at the link instead of the node lets the head be unlinked like any other. Only
        // the first match goes; 1 means none was found.
        node_type** link = &head;
        while (*link) {
            node_type* n = *link;
            if (n->data == data) {
                *link = n->next;
                delete n;
                return 0;
            }
            link = &n->next;
        }
        return 1;
    }
    node_type* get_head() const { return head; }
    node_type* get_tail() const
    {
        node_type* p = head;
        while (p && p->next)
            p = p->next;
        return p;
    }
    long get_count() const
    {
        long c = 0;
        for (node_type* p = head; p; p = p->next)
            ++c;
        return c;
    }
    void remove_all()
    {
        while (head) {
            node_type* n = head;
            head = n->next;
            delete n;
        }
    }
    node_type* head;
};

typedef vq_basic_node<0> pkcs11_node;
typedef vq_basic_node_list<0> pkcs11_node_list;
typedef vq_basic_node<1> zq_node;
typedef vq_basic_node_list<1> zq_node_list;
