#pragma once
#include <vector>
// The module's tokens: one per connected device that passes the ownership
// check, their slot ids, discovery, device events and the changed-slot queue.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"

class pkcs11_token;

// Device search string of every enumeration and device-event wait.
extern const char g_device_criteria[];

// Walks a device list of Tavrik_EnumDev: paths one after another, each
// NUL-terminated, ended by an empty one, within length bytes. Returns the
// path at *pos and moves *pos past it; null at the end or at a path that is
// not terminated inside the list.
const char* vq_next_device_path(const char* list, int length, int* pos);

class pkcs11_token_mgr {
public:
    enum { CHANGED_SLOTS = 8 };
    // Called right before a token is deleted, so that the sessions on its
    // slot can be closed first.
    typedef void (*token_removed_fn)(pkcs11_token* token, CK_SLOT_ID slot, void* context);

    pkcs11_token_mgr();
    virtual ~pkcs11_token_mgr();
    pkcs11_token_mgr(const pkcs11_token_mgr&) = delete;
    pkcs11_token_mgr& operator=(const pkcs11_token_mgr&) = delete;

    int init(const char*, const char*) { return 0; }
    void set_token_removed_callback(token_removed_fn fn, void* context)
    {
        m_removed_fn = fn;
        m_removed_ctx = context;
    }
    // Device search string (g_device_criteria unless a tool sets another).
    void set_device_criteria(const char* criteria);
    const char* get_device_criteria() const { return m_criteria; }

    pkcs11_token* create_token(const char* path, CK_SLOT_ID* slot, int* created);
    long discover_all_tokens(int* new_token, int* removed);
    int waitfor_dev_event(int* event);
    int UpdateSlotEvent();
    int cancel_dev_event();
    void remove_all_tokens();

    long get_token_number() const { return m_tokens.get_count(); }
    // Removes every token whose card went away during the call (its
    // sessions close, its slot id is queued as changed); how many went.
    int remove_gone_tokens();
    // Empties the list without disconnecting or freeing a token; the tokens go to keep.
    void abandon_all(std::vector<void*>& keep);
    pkcs11_token* get_first_token(pkcs11_node** cursor) const;
    pkcs11_token* get_next_token(pkcs11_node** cursor) const;
    pkcs11_token* get_token(pkcs11_node* cursor) const;
    pkcs11_token* find_token_by_slot(CK_SLOT_ID slot) const;
    pkcs11_token* find_token_by_device_name(const char* name) const;
    pkcs11_token* find_token_by_serial(const char* serial) const;
    CK_SLOT_ID find_available_slot_id() const;
    long get_exist_token_number() const;
    int remove_token(pkcs11_token* token);
    int remove_token(const char* name, CK_SLOT_ID* slot);

    void set_changed_slot(CK_SLOT_ID slot);
    long long get_last_changed_slot();

private:
    // Enumerates matching devices into the 1024-byte list; its result.
    int enum_devices(char* list, int* length) const;
    // Tells the callback, disconnects and deletes; the caller unlinks.
    void delete_token(pkcs11_token* token);
    void record_changed_slot(long long slot);
    void reset_changed_slots();

    pkcs11_node_list m_tokens;
    long long m_changed[CHANGED_SLOTS];
    char m_criteria[1024];
    token_removed_fn m_removed_fn;
    void* m_removed_ctx;
};
