/*
 * Carries out the module's PKCS#11 calls by routing each one to the session, token or object that
 * does the work. A session call turns its handle into a session and then into the token of that
 * session's slot, while a slot call goes through slot_token, which looks for tokens first when
 * none is held. Sessions and tokens live in two managers joined by the slot id, so the removal of
 * a token closes its slot's sessions through a callback. A monitor thread waits for device events
 * and the token manager queues the changed slots, which C_WaitForSlotEvent takes out. end_call
 * settles the card's change counters and drops tokens that have gone. C_Finalize has to stop the
 * monitor before it takes the module lock and clears both managers.
 */
#include "pkcs11/pkcs11_core.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/pkcs11_utility.h"
#include "base/vq_mutex.h"
#include "device/device_base.h"
#include "device/mac_scard_util.h"
#include "pkcs11/libpkcs11_global.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_mgr.h"
#include "pkcs11/pkcs11_token.h"

namespace {
// Guards the monitor's record between a start and C_Finalize's release.
std::mutex g_monitor_lock;

// A template that asks for CKA_TRUSTED true.
bool asks_trusted(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // The pointer and length tests come before the read, so an entry without a value counts as not
    // asking.
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == CKA_TRUSTED && tmpl[i].pValue && tmpl[i].ulValueLen >= 1 &&
            *static_cast<const CK_BBOOL*>(tmpl[i].pValue) == CK_TRUE)
            return true;
    return false;
}

// What every template of a creation or change must get right: each CK_BBOOL
// value one byte of 0 or 1, no attribute named twice, and no
// CKA_ALWAYS_AUTHENTICATE true (no operation here asks for the
// context-specific login that attribute would promise).
CK_RV check_template_entries(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // A null template is accepted with a count of 0, in which case neither loop below runs.
    if (count && !tmpl)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        // Values of other types are not judged here; they still take part in the duplicate test
        // below.
        if (!pkcs11_attribute::is_BBOOL_attribute(tmpl[i].type))
            continue;
        if (!tmpl[i].pValue || tmpl[i].ulValueLen != 1)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // The raw byte is compared, so 0xFF or 2 is refused instead of passing as true.
        CK_BYTE b = *static_cast<const CK_BYTE*>(tmpl[i].pValue);
        if (b > 1)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (tmpl[i].type == CKA_ALWAYS_AUTHENTICATE && b == CK_TRUE)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Each entry is compared with those before it: three entries give the pairs (1,0), (2,0) and
    // (2,1). Since this runs after the value checks, a template with both faults is answered with
    // CKR_ATTRIBUTE_VALUE_INVALID.
    for (CK_ULONG i = 1; i < count; ++i)
        for (CK_ULONG j = 0; j < i; ++j)
            if (tmpl[i].type == tmpl[j].type)
                return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

// Lets C_CreateObject answer a template without CKA_CLASS as incomplete, before a failed
// construction would be answered as inconsistent. The value of the entry is not looked at.
bool names_class(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == CKA_CLASS)
            return true;
    return false;
}

// A slot id this module answers for: the four fixed slots and every slot a
// token was found in.
bool slot_exists(CK_SLOT_ID slot, const pkcs11_token* t) { return t || slot <= 3; }

// An RSA public key made from its modulus reports its size from the start.
CK_RV set_modulus_bits(pkcs11_object* o)
{
    // Anything but a public key is left alone, and so is a size that is already present, even if
    // it disagrees with the modulus.
    CK_ULONG cls = 0, type = 0;
    if (!o->read_ulong(CKA_CLASS, &cls) || cls != CKO_PUBLIC_KEY || o->has_attribute(CKA_MODULUS_BITS))
        return CKR_OK;
    // A key type that cannot be read does not stop the computation; one that reads as something
    // other than RSA does.
    if (o->read_ulong(CKA_KEY_TYPE, &type) && type != CKK_RSA)
        return CKR_OK;
    CK_ULONG n = 0;
    // The call with a null buffer asks for the length alone, and the second one below fills a
    // buffer of that size. A missing or empty modulus is no error here: the object simply gets no
    // size.
    if (o->get_attribute2(CKA_MODULUS, nullptr, &n) != CKR_OK || n == 0)
        return CKR_OK;
    std::vector<CK_BYTE> mod(n);
    if (o->get_attribute2(CKA_MODULUS, mod.data(), &n) != CKR_OK)
        return CKR_OK;
    // Leading zero bytes are no part of the number. For the bytes 00 01 FF, i stops at 1, the one
    // byte after it gives (3 - 1 - 1) * 8 = 8 bits, and the top byte 01 adds 1, which makes 9.
    CK_ULONG i = 0;
    while (i < n && mod[i] == 0)
        ++i;
    CK_ULONG bits = 0;
    // A modulus of zeros alone leaves i equal to n and the size at 0; without this test mod[i]
    // would be read past the end.
    if (i < n) {
        bits = (n - i - 1) * 8;
        for (CK_BYTE b = mod[i]; b; b >>= 1)
            ++bits;
    }
    return o->set_attribute(CKA_MODULUS_BITS, &bits, sizeof bits);
}

// Fills a fixed-width Cryptoki text field, which is padded with blanks and has no terminating
// zero. "Virtual Slot 2" has 14 characters, so a field of 64 gets 50 blanks after it.
void pad_copy(CK_UTF8CHAR* field, const char* text, size_t width)
{
    size_t n = std::strlen(text);
    // Longer text is cut to the field, which keeps the copy below inside it.
    if (n > width)
        n = width;
    std::memset(field, ' ', width);
    std::memcpy(field, text, n);
}

// A copy keeps what the object is: its class, key type and certificate
// type may be given only with the values they already have.
CK_RV check_copy_keeps_kind(const pkcs11_object* src, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE_TYPE t = tmpl[i].type;
        if (t != CKA_CLASS && t != CKA_KEY_TYPE && t != CKA_CERTIFICATE_TYPE)
            continue;
        // An attribute the source does not have counts as a change, so a copy cannot gain a key
        // type or certificate type either.
        const pkcs11_attribute* a = src->get_attribute_mgr().find_attribute(t);
        if (!a || !a->equal(&tmpl[i]))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_OK;
}

// The copy is a creation in the session: a read-only session makes no token
// object and a public session no private one.
CK_RV check_copy_creation(const pkcs11_object* copy, const pkcs11_session* s)
{
    // This test alone decides whether the copy is allowed; the lines after it choose the reason to
    // report. A private token object in a read-only public session is answered with
    // CKR_SESSION_READ_ONLY, because the token test comes first.
    if (copy->is_change_allowed(s->get_session_type()))
        return CKR_OK;
    if (copy->is_token_object() && s->is_readonly())
        return CKR_SESSION_READ_ONLY;
    if (copy->is_private())
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_SESSION_READ_ONLY;
}
}  // namespace

Pkcs11Core::Pkcs11Core() : monitor(nullptr), finalize_flag(0), monitor_running(0)
{
    // The object hands out its own address as the callback's context, so the callback has to be
    // cleared before the object goes, as the destructor does.
    token_mgr.set_token_removed_callback(&Pkcs11Core::token_removed, this);
    card_call_set_start_hook(&vq_token_select_application);
}

// Takes the result of a finished call and returns what the caller is told. A failure becomes
// CKR_DEVICE_REMOVED when tokens turn out to have gone, while a success stays a success.
CK_RV Pkcs11Core::end_call(CK_RV rv)
{
    // The call's changes of token objects count once in the card's counters.
    pkcs11_node* cursor = nullptr;
    // The walk over the tokens ends before gone ones are removed below, since removal changes the
    // list the cursor moves along.
    for (pkcs11_token* t = token_mgr.get_first_token(&cursor); t; t = token_mgr.get_next_token(&cursor))
        t->flush_card_change();
    // The removal stands on the left of the && so that it also runs after a successful call.
    // Swapping the two conditions would leave gone tokens in place until a call fails.
    if (token_mgr.remove_gone_tokens() > 0 && rv != CKR_OK)
        return CKR_DEVICE_REMOVED;
    return rv;
}

// The monitor is stopped first because its thread works on token_mgr through this object. The
// callback is cleared last, so a token removed here can still reach the session manager.
Pkcs11Core::~Pkcs11Core()
{
    release_monitor_thread();
    token_mgr.remove_all_tokens();
    session_mgr.clear();
    token_mgr.set_token_removed_callback(nullptr, nullptr);
}

// Static, so that it fits a plain function pointer; the instance comes back through the context
// pointer given in the constructor. The token itself is not needed, as sessions are matched by
// slot id.
void Pkcs11Core::token_removed(pkcs11_token*, CK_SLOT_ID slot, void* core)
{
    static_cast<Pkcs11Core*>(core)->close_slot_sessions(slot);
}

// Works on the session manager alone. C_CloseAllSessions in contrast reports each closing to the
// token and logs it out, which has no point for a token that is being removed.
void Pkcs11Core::close_slot_sessions(CK_SLOT_ID slot) { session_mgr.close_all_sessions(slot); }

// Writes the slot ids to report and returns how many were written. With tokens in slots 2 and 5,
// present true gives 2, 5 and present false gives 0, 1, 2, 3, 5. The list is cut silently at
// capacity, so the caller must provide room for the tokens and the four fixed ids.
CK_ULONG vq_slot_list_ids(CK_BBOOL present, const CK_SLOT_ID* tokens, CK_ULONG count, CK_SLOT_ID* out,
                          CK_ULONG capacity)
{
    CK_ULONG n = 0;
    if (!present) {
        // The four fixed ids, and every present token above them.
        for (CK_SLOT_ID i = 0; i < 4 && n < capacity; ++i)
            out[n++] = i;
    }
    for (CK_ULONG i = 0; i < count && n < capacity; ++i) {
        // A token in a fixed slot was already listed by the loop above and would appear twice.
        if (!present && tokens[i] <= 3)
            continue;
        out[n++] = tokens[i];
    }
    return n;
}

// ---- lookups ----

CK_RV Pkcs11Core::lookup(CK_SESSION_HANDLE h, pkcs11_session** s, pkcs11_token** t)
{
    *s = session_mgr.get_session(h);
    // The token pointer is left unset on this path, so callers must test the result before they
    // use it.
    if (!*s)
        return CKR_SESSION_HANDLE_INVALID;
    *t = token_mgr.find_token_by_slot((*s)->get_slot_id());
    // The handle is still good but its slot holds no token, so the device is named as the reason
    // and not the handle. No search for tokens is started here, unlike in slot_token.
    if (!*t)
        return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

// Resolves a session handle and an object handle together. The object is sought in the token of
// the session's slot, so a handle from another slot's token is not found there. The object may be
// used only after CKR_OK.
CK_RV Pkcs11Core::session_object(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, pkcs11_session** s, pkcs11_token** t,
                                 pkcs11_object** o)
{
    CK_RV rv = lookup(h, s, t);
    if (rv != CKR_OK)
        return rv;
    *o = (*t)->find_object(obj);
    // A private object is out of reach while nobody is logged in.
    if (*o && (*o)->is_private() && !(*o)->is_access_allowed((*s)->get_session_type()))
        *o = nullptr;
    // A private object hidden from this session is answered exactly like a handle that does not
    // exist, so the caller learns nothing of its presence.
    return *o ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

// Like session_object, but a token object is first brought in line with the card. Session objects
// have no copy on the card and are returned at once.
CK_RV Pkcs11Core::current_object(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, pkcs11_session** s, pkcs11_token** t,
                                 pkcs11_object** o)
{
    CK_RV rv = session_object(h, obj, s, t, o);
    if (rv != CKR_OK || !(*o)->is_token_object())
        return rv;
    rv = (*t)->sync_objects();
    if (rv != CKR_OK)
        return rv;
    // The lookup is repeated because the sync may have dropped or replaced the object; the pointer
    // found before it must not be used any more.
    return session_object(h, obj, s, t, o);
}

// Undoes a failed generation, where the object may or may not have reached the token yet. One the
// token holds must leave through the token, or its list would keep a dangling pointer; a loose one
// is freed directly. A null object is accepted.
void Pkcs11Core::remove_or_release(pkcs11_token* token, pkcs11_object* object)
{
    if (!object)
        return;
    // The pointers are compared, not just the handles, so a different object found under the same
    // handle is not destroyed.
    if (token && token->find_object(object->get_object_handle()) == object)
        token->destroy_object(object);
    else
        pkcs11_object::destroy_object(object);
}

void Pkcs11Core::discover_tokens()
{
    // The readers are searched only while no token is held. Once there is one, later arrivals are
    // not looked for here.
    if (token_mgr.get_token_number() != 0 || !g_CK_Initialized.load())
        return;
    int added = 0, removed = 0;
    token_mgr.discover_all_tokens(&added, &removed);
    // Reaching this again while a monitor exists is harmless, as start_monitor_thread then returns
    // without doing anything.
    if (token_mgr.get_token_number() > 0 && g_mondev_with_thread)
        start_monitor_thread();
}

// Entry for calls that name a slot, which may come before any token has been looked for. Returns
// null when the slot holds no token; callers choose the error code, which differs between them.
pkcs11_token* Pkcs11Core::slot_token(CK_SLOT_ID slot)
{
    discover_tokens();
    return token_mgr.find_token_by_slot(slot);
}

// ---- module ----

CK_RV Pkcs11Core::C_Initialize() { return CKR_OK; }

CK_RV Pkcs11Core::C_Finalize()
{
    // Set before anything else so that a caller polling in C_WaitForSlotEvent gives up after its
    // current sleep.
    finalize_flag.store(1);
    // Done before the module lock is taken: ending the thread while holding that lock could block
    // for good if the thread needed the lock to finish.
    release_monitor_thread();
    mutex lock(g_pMutex);
    // Sessions go before tokens, so the removal of a token finds no session left to close.
    session_mgr.clear();
    token_mgr.remove_all_tokens();
    return CKR_OK;
}

void Pkcs11Core::abandon_after_fork()
{
    // Kept reachable and never freed: their destructors would talk to the
    // parent's card connections through descriptors the child shares.
    static std::vector<void*>* kept = new std::vector<void*>();
    // Both managers move what they hold into this list, which is itself allocated and not freed,
    // so no destructor runs for it when the child exits.
    token_mgr.abandon_all(*kept);
    session_mgr.abandon_all(*kept);
    // The parent's monitor thread does not exist in the child.
    if (monitor)
        kept->push_back(monitor);
    // start_monitor_thread refuses to work while this is set, so clearing it lets the child start
    // a monitor of its own.
    monitor = nullptr;
    monitor_running.store(0);
    finalize_flag.store(0);
    os_watch_after_fork();
}

void Pkcs11Core::start_monitor_thread()
{
    // The test and the creation share one lock, so two callers arriving together cannot start two
    // monitors.
    std::lock_guard<std::mutex> guard(g_monitor_lock);
    if (monitor || !g_CK_Initialized.load())
        return;
    // A cancel left over from an earlier monitor must not stop the new one.
    os_reset_waitfor_dev_event();
    // Set before the thread exists, because the thread tests it first; in the other order it could
    // find 0 and end at once.
    monitor_running.store(1);
    monitor = thread_create(&Pkcs11Core::slot_monitor_thread, this);
    // A failed start leaves both fields as they were, so a later call can try again.
    if (!monitor)
        monitor_running.store(0);
}

// Stops the monitor and frees its record; does nothing when there is none. It may be called more
// than once, as C_Finalize and the destructor both do.
void Pkcs11Core::release_monitor_thread()
{
    thread_record* rec;
    {
        std::lock_guard<std::mutex> guard(g_monitor_lock);
        // Taking the record out under the lock gives it to one caller alone: a second one finds
        // null and returns without ending the same thread twice.
        rec = monitor;
        monitor = nullptr;
        // A wait that begins after this point sees the pending cancel.
        monitor_running.store(0);
        // The cancel is sent while the lock is still held, so a new monitor cannot start in
        // between and be stopped by it.
        if (rec)
            token_mgr.cancel_dev_event();
    }
    if (!rec)
        return;
    // The record belongs to this call by now, so the lock need not be held while the thread ends.
    thread_exit(rec);
    thread_terminate(rec);
}

// Body of the monitor thread; the event value itself is not passed on. The wait is made for its
// effect on the token manager, whose queue of changed slots is read through take_changed_slot.
long Pkcs11Core::slot_monitor_thread(void* p)
{
    Pkcs11Core* core = static_cast<Pkcs11Core*>(p);
    while (core->monitor_running.load()) {
        int event = 0;
        // A failed or cancelled wait ends the loop, as does an event other than 1 or 2 below.
        // Without this a lasting failure would make the thread spin.
        if (core->token_mgr.waitfor_dev_event(&event) != 0)
            break;
        if (event != 1 && event != 2)
            break;
    }
    return 0;
}

// Takes one slot id out of the queue. An empty queue shows as -1 converted to CK_SLOT_ID, the
// value C_WaitForSlotEvent compares with.
CK_SLOT_ID Pkcs11Core::take_changed_slot()
{
    // The queue takes the module-wide lock for the moment of the take.
    return static_cast<CK_SLOT_ID>(token_mgr.get_last_changed_slot());
}

// Works in one of three ways: a single look at the queue with CKF_DONT_BLOCK, repeated looks while
// the monitor thread fills the queue, or a wait for the device on the caller's own thread when no
// monitor is configured.
CK_RV Pkcs11Core::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
{
    if (!slot)
        return CKR_ARGUMENTS_BAD;
    const CK_SLOT_ID none = static_cast<CK_SLOT_ID>(-1);
    if (flags & CKF_DONT_BLOCK) {
        // A single look does not wait for events itself, so something else has to collect them
        // between calls.
        start_monitor_thread();
        CK_SLOT_ID id = take_changed_slot();
        if (id == none)
            return CKR_NO_EVENT;
        *slot = id;
        return CKR_OK;
    }
    if (g_mondev_with_thread) {
        start_monitor_thread();
        if (!g_CK_Initialized.load())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        // A flag left at 1 by an earlier C_Finalize would end the loop below after its first
        // sleep. The initialized state is tested again afterwards, because this store could wipe
        // out the flag of a C_Finalize that began after the first test.
        finalize_flag.store(0);
        if (!g_CK_Initialized.load())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        for (;;) {
            // The queue is looked at before sleeping, so an event that is already waiting is
            // returned without delay.
            CK_SLOT_ID id = take_changed_slot();
            if (id != none) {
                *slot = id;
                return CKR_OK;
            }
            thread_sleep(300);
            // Tested right after waking and before the queue is touched again, since the module
            // may have been shut down during the sleep.
            if (finalize_flag.load() || !g_CK_Initialized.load())
                return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
    }
    int event = 0;
    int rc = token_mgr.waitfor_dev_event(&event);
    // The queue is asked whatever the wait returned, and a changed slot takes precedence over the
    // wait's own result.
    CK_SLOT_ID id = take_changed_slot();
    if (id != none) {
        *slot = id;
        return CKR_OK;
    }
    return static_cast<CK_RV>(rc);
}

// ---- slots and tokens ----

CK_RV Pkcs11Core::C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    discover_tokens();
    CK_SLOT_ID held[64];
    CK_ULONG held_n = 0;
    pkcs11_node* cursor = nullptr;
    for (pkcs11_token* t = token_mgr.get_first_token(&cursor); t && held_n < 64; t = token_mgr.get_next_token(&cursor))
        held[held_n++] = t->get_slot_id();
    // Room for the 64 tokens held above and the four fixed ids, so vq_slot_list_ids cannot cut the
    // list for lack of space.
    CK_SLOT_ID ids[68];
    CK_ULONG n = vq_slot_list_ids(present, held, held_n, ids, 68);
    // A null list asks for the number alone.
    if (!list) {
        *count = n;
        return CKR_OK;
    }
    // The caller learns the needed number and the list stays untouched. With no token held and
    // present false, a *count of 3 comes back as 4 with CKR_BUFFER_TOO_SMALL.
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i)
        list[i] = ids[i];
    *count = n;
    return CKR_OK;
}

CK_RV Pkcs11Core::C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    pkcs11_token* t = slot_token(slot);
    // The fixed slots 0 to 3 are described even when empty; a higher id needs a token in it.
    if (!slot_exists(slot, t))
        return CKR_SLOT_ID_INVALID;
    char text[80];
    // The id is printed as a signed 32-bit number, so where CK_SLOT_ID is wider its upper bits do
    // not show in the text.
    std::snprintf(text, sizeof text, "Virtual Slot %d", static_cast<int>(static_cast<int32_t>(slot)));
    pad_copy(info->slotDescription, text, sizeof info->slotDescription);
    pad_copy(info->manufacturerID, "Brisela", sizeof info->manufacturerID);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (t)
        info->flags |= CKF_TOKEN_PRESENT;
    // These version numbers are constants of the module and are not read from the device.
    info->hardwareVersion.major = 5;
    info->hardwareVersion.minor = 0;
    info->firmwareVersion.major = 3;
    info->firmwareVersion.minor = 12;
    return CKR_OK;
}

CK_RV Pkcs11Core::C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    pkcs11_token* t = slot_token(slot);
    // A slot of the list without a token, or a slot id the list never gave.
    if (!t)
        return slot <= 3 ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
    CK_RV rv = t->get_token_info(info);
    // A token-information file the card does not find yet is asked once
    // more (the export waits for it, without the module lock).
    if (rv != CKR_OK && t->last_info_status() == 0x6A82)
        rv = t->get_token_info(info);
    return rv;
}

CK_RV Pkcs11Core::C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    pkcs11_token* t = slot_token(slot);
    if (!t)
        return CKR_SLOT_ID_INVALID;
    // Only the mechanisms that have a context in this module are reported.
    return t->get_mechanism_mgr()->get_mechanism_list(list, count, &pkcs11_key_manager::has_context);
}

CK_RV Pkcs11Core::C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    pkcs11_token* t = slot_token(slot);
    if (!t)
        return CKR_SLOT_ID_INVALID;
    // The filter is the one C_GetMechanismList uses, so both calls agree on which mechanisms
    // exist.
    return t->get_mechanism_mgr()->get_mechanism_info(type, info, &pkcs11_key_manager::has_context);
}

CK_RV Pkcs11Core::C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label)
{
    pkcs11_token* t = slot_token(slot);
    if (!t)
        return CKR_SLOT_ID_INVALID;
    return t->init_token(pin, len, label);
}

CK_RV Pkcs11Core::C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    pkcs11_session* s = session_mgr.get_session(h);
    if (!s)
        return CKR_SESSION_HANDLE_INVALID;
    // Tested before the token is sought, which is why lookup is not used here: a session without
    // the security officer's login gets CKR_USER_NOT_LOGGED_IN even when its token has gone.
    if (s->get_state() != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    pkcs11_token* t = token_mgr.find_token_by_slot(s->get_slot_id());
    if (!t)
        return CKR_DEVICE_REMOVED;
    return t->init_pin(pin, len);
}

CK_RV Pkcs11Core::C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin,
                           CK_ULONG new_len)
{
    pkcs11_session* s;
    pkcs11_token* t;
    CK_RV rv = lookup(h, &s, &t);
    if (rv != CKR_OK)
        return rv;
    // The session's state chooses the PIN to change: the security officer's own in an officer
    // session, the user's in a read-write session with or without the user's login. Read-only
    // sessions fall through to the default.
    switch (s->get_state()) {
    case CKS_RW_SO_FUNCTIONS: return t->set_so_pin(old_pin, old_len, new_pin, new_len);
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_USER_FUNCTIONS: return t->set_user_pin(old_pin, old_len, new_pin, new_len);
    default: return CKR_SESSION_READ_ONLY;
    }
}

// ---- sessions ----

CK_RV Pkcs11Core::C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                                CK_SESSION_HANDLE_PTR out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    pkcs11_token* t = slot_token(slot);
    if (!t)
        return CKR_SLOT_ID_INVALID;
    // Rules that forbid the session are checked before one is created, so a refusal here leaves
    // nothing to remove.
    CK_RV rv = session_mgr.validate_open_session(t, flags);
    if (rv != CKR_OK) {
        // A refused open consumes a handle, as one refused by the state step does.
        if (rv == CKR_SESSION_READ_WRITE_SO_EXISTS)
            ++pkcs11_session::_base_sesstion_handle;
        return rv;
    }
    pkcs11_session* s = session_mgr.create_session(slot, app, notify);
    // The new session takes over the login the token already has, so it starts in the same user
    // state as the others on that token.
    rv = s->open(flags, t->get_user_type());
    // The token is told last, so a failure in either step is undone by removing the session alone.
    if (rv == CKR_OK)
        rv = t->open_session(flags);
    if (rv != CKR_OK) {
        session_mgr.remove_session(s->get_handle());
        return rv;
    }
    *out = s->get_handle();
    return CKR_OK;
}

CK_RV Pkcs11Core::C_CloseSession(CK_SESSION_HANDLE h)
{
    pkcs11_session* s = session_mgr.get_session(h);
    if (!s)
        return CKR_SESSION_HANDLE_INVALID;
    pkcs11_token* t = token_mgr.find_token_by_slot(s->get_slot_id());
    // A session whose token has gone is still closed. The token is told first, because s must not
    // be read once the session manager has closed it.
    if (t)
        t->close_session(h, s->is_readonly());
    session_mgr.close_session(h);
    return CKR_OK;
}

CK_RV Pkcs11Core::C_CloseAllSessions(CK_SLOT_ID slot)
{
    pkcs11_token* t = slot_token(slot);
    if (!slot_exists(slot, t))
        return CKR_SLOT_ID_INVALID;
    // The first session is fetched anew each round, since closing one changes the list. The handle
    // is saved beforehand because s is gone after the close.
    while (pkcs11_session* s = session_mgr.get_first_session_by_slot(slot)) {
        CK_SESSION_HANDLE h = s->get_handle();
        if (t)
            t->close_session(h, s->is_readonly());
        session_mgr.close_session(h);
    }
    // Closing the last session of a token ends its login, so the logout follows the loop.
    if (t)
        t->logout();
    return CKR_OK;
}

CK_RV Pkcs11Core::C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    pkcs11_session* s;
    pkcs11_token* t;
    CK_RV rv = lookup(h, &s, &t);
    if (rv != CKR_OK)
        return rv;
    // The login may have changed through another session, so the state is renewed from the token
    // before it is reported.
    rv = s->update_session_state(t->get_user_type());
    if (rv != CKR_OK)
        return rv;
    return s->get_session_info(info);
}

CK_RV Pkcs11Core::C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    // The values 0 to 2 are CKU_SO, CKU_USER and CKU_CONTEXT_SPECIFIC; the last is turned away
    // further down, once the session is known to be valid.
    if (user > 2)
        return CKR_USER_TYPE_INVALID;
    pkcs11_session* s;
    pkcs11_token* t;
    CK_RV rv = lookup(h, &s, &t);
    if (rv != CKR_OK)
        return rv;
    // No key here asks for a login of its own before an operation.
    if (user == CKU_CONTEXT_SPECIFIC)
        return CKR_OPERATION_NOT_INITIALIZED;
    rv = t->login(user, pin, len);
    // Runs after a failed login too. The sessions follow the user type the token now has and not
    // the result code, so they match the token either way.
    session_mgr.sync_all_sessions_state(s, t->get_user_type());
    // A login that ends with CKR_NEW_PIN_MODE is reported to the caller as a plain success.
    return rv == CKR_NEW_PIN_MODE ? CKR_OK : rv;
}

CK_RV Pkcs11Core::C_Logout(CK_SESSION_HANDLE h)
{
    pkcs11_session* s;
    pkcs11_token* t;
    CK_RV rv = lookup(h, &s, &t);
    if (rv != CKR_OK)
        return rv;
    // Read before the logout, which would change the answer. Note the sense of the value: isLogin
    // returns 1 when nobody is logged in. The logout and the sync run in that case too, and the
    // error is returned afterwards.
    int not_logged_in = t->isLogin();
    t->logout();
    session_mgr.sync_all_sessions_state(s, t->get_user_type());
    return not_logged_in == 1 ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

// ---- objects ----

CK_RV Pkcs11Core::C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out)
{
    pkcs11_session* s;
    pkcs11_token* t;
    CK_RV rv = lookup(h, &s, &t);
    if (rv != CKR_OK)
        return rv;
    if (!out || (count && !tmpl))
        return CKR_ARGUMENTS_BAD;
    rv = check_template_entries(tmpl, count);
    if (rv != CKR_OK)
        return rv;
    if (!names_class(tmpl, count))
        return CKR_TEMPLATE_INCOMPLETE;
    // From here until the token accepts it, the object belongs to this call, and each way out with
    // an error has to destroy it.
    pkcs11_object* o = pkcs11_object::create_object(h, tmpl, count);
    if (!o)
        return CKR_TEMPLATE_INCONSISTENT;
    // The object itself names the reason, as it knows whether its token or its private attribute
    // is what the session may not create.
    if (!o->is_change_allowed(s->get_session_type())) {
        rv = o->change_refused_rv(s->get_session_type());
        pkcs11_object::destroy_object(o);
        return rv;
    }
    rv = o->check_create_template(tmpl, count);
    // Only the security officer marks an object trusted.
    if (rv == CKR_OK && s->get_session_type() != SESSION_RW_SO && asks_trusted(tmpl, count))
        rv = CKR_ATTRIBUTE_READ_ONLY;
    if (rv == CKR_OK)
        rv = set_modulus_bits(o);
    if (rv == CKR_OK) {
        // A key or certificate goes to the card's containers: the counters,
        // read first and bumped at once, tell whether what this program
        // knows of them holds. A list still to be loaded is read in this
        // call, after the bump. A certificate needs the containers loaded;
        // the free-standing ones, when listed later, take it as it is.
        CK_OBJECT_CLASS cls = o->get_class();
        // Session objects and other classes, such as secret keys, skip the counters.
        bool keys = o->is_token_object() && (cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY);
        // Asked before the load below, because loading changes the answer. The list is noted as
        // read only if it was unread at this point and the load succeeded.
        bool unread = t->holds_no_card_objects();
        if (keys) {
            t->sync_objects(true);
            t->count_change_ahead();
        }
        CK_RV loaded = cls == CKO_CERTIFICATE ? t->load_pki_objects() : t->load_objects_by_template(tmpl, count);
        if (loaded == CKR_OK && keys && unread)
            t->note_list_read();
        rv = t->create_object(o);
    }
    // The object is freed here after a refusal by the token as well, so the token's create_object
    // must not keep or free an object it refuses.
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(o);
        return rv;
    }
    *out = o->get_object_handle();
    return CKR_OK;
}

CK_RV Pkcs11Core::C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                               CK_OBJECT_HANDLE_PTR out)
{
    pkcs11_session* s;
    pkcs11_token* t;
    pkcs11_object* src;
    CK_RV rv = session_object(h, obj, &s, &t, &src);
    if (rv != CKR_OK)
        return rv;
    if (!out || (count && !tmpl))
        return CKR_ARGUMENTS_BAD;
    // The source is judged first: a session that may not change it may not copy it either.
    if (!src->is_change_allowed(s->get_session_type()))
        return CKR_SESSION_READ_ONLY;
    rv = check_template_entries(tmpl, count);
    if (rv != CKR_OK)
        return rv;
    rv = check_copy_keeps_kind(src, tmpl, count);
    if (rv != CKR_OK)
        return rv;
    rv = src->check_copy_template(tmpl, count);
    if (rv != CKR_OK)
        return rv;
    // The template is applied to the clone, so a refused value leaves the source as it was.
    pkcs11_object* copy = src->clone(h);
    if (!copy)
        return CKR_GENERAL_ERROR;
    rv = count ? copy->set_attribute(tmpl, count) : CKR_OK;
    // Judged once the template is in place, because the template can turn a session object into a
    // token object or a public one into a private one.
    if (rv == CKR_OK)
        rv = check_copy_creation(copy, s);
    // Comes after the template so that it works on the final attributes, and before the token gets
    // the object.
    if (rv == CKR_OK)
        rv = copy->configure_sensitive_attr();
    if (rv == CKR_OK)
        rv = t->create_object(copy);
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(copy);
        return rv;
    }
    *out = copy->get_object_handle();
    return CKR_OK;
}

CK_RV Pkcs11Core::C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj)
{
    pkcs11_session* s;
    pkcs11_token* t;
    pkcs11_object* o;
    CK_RV rv = session_object(h, obj, &s, &t, &o);
    if (rv != CKR_OK)
        return rv;
    // A key goes as this program listed its pair (the halves share the
    // card's files); any other token object as the card holds it now.
    CK_OBJECT_CLASS cls = o->get_class();
    // current_object may hand back a different pointer for o, so the checks and the removal below
    // must come after it.
    if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY)
        rv = current_object(h, obj, &s, &t, &o);
    if (rv != CKR_OK)
        return rv;
    if (!o->is_change_allowed(s->get_session_type()))
        return CKR_SESSION_READ_ONLY;
    // The change is counted before the card is touched; session objects are not on the card and
    // are not counted.
    if (o->is_token_object())
        t->count_change_ahead();
    return t->destroy_object(o);
}

CK_RV Pkcs11Core::C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ULONG_PTR size)
{
    pkcs11_session* s;
    pkcs11_token* t;
    pkcs11_object* o;
    CK_RV rv = session_object(h, obj, &s, &t, &o);
    if (rv != CKR_OK)
        return rv;
    if (!size)
        return CKR_ARGUMENTS_BAD;
    *size = o->get_object_size();
    return CKR_OK;
}

CK_RV Pkcs11Core::C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    if (!tmpl)
        return CKR_ARGUMENTS_BAD;
    pkcs11_session* s;
    pkcs11_token* t;
    pkcs11_object* o;
    CK_RV rv = session_object(h, obj, &s, &t, &o);
    if (rv != CKR_OK)
        return rv;
    // What the object holds already is answered without the card; an empty
    // value may be one still to be read. A certificate's value, once read,
    // gives the attributes parsed from it.
    bool held = o->get_class() != CKO_CERTIFICATE;
    // One attribute that is absent, empty or unavailable is enough to go to the card: a template
    // of a filled label and an empty modulus ends with held false. A certificate starts with false
    // and skips the loop.
    for (CK_ULONG i = 0; held && i < count; ++i) {
        CK_ULONG n = 0;
        held = o->has_attribute(tmpl[i].type) && o->get_attribute2(tmpl[i].type, nullptr, &n) == CKR_OK && n > 0 &&
               n != CK_UNAVAILABLE_INFORMATION;
    }
    // The result of the load is not looked at; get_attribute below answers for each attribute with
    // what the object then holds.
    if (o->is_token_object() && !held)
        t->load_object_value(o);
    return o->get_attribute(s->get_session_type(), tmpl, count);
}

CK_RV Pkcs11Core::C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    if (!tmpl)
        return CKR_ARGUMENTS_BAD;
    pkcs11_session* s;
    pkcs11_token* t;
    pkcs11_object* o;
    // The change is applied to the object as the card holds it now, so that a change made by
    // another program is not overwritten with old data.
    CK_RV rv = current_object(h, obj, &s, &t, &o);
    if (rv != CKR_OK)
        return rv;
    rv = check_template_entries(tmpl, count);
    if (rv != CKR_OK)
        return rv;
    // Has to be asked while the object still holds its old values, as set_attribute replaces them.
    bool value_changed = o->require_to_update_value(tmpl, count);
    rv = o->set_attribute(s->get_session_type(), tmpl, count);
    if (rv != CKR_OK)
        return rv;
    if (o->is_token_object())
        t->count_change_ahead();
    return t->update_object(o, value_changed ? 1 : 0);
}

CK_RV Pkcs11Core::C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    pkcs11_session* s;
    pkcs11_token* t;
    CK_RV rv = lookup(h, &s, &t);
    if (rv != CKR_OK)
        return rv;
    // A session has one search at a time, and C_FindObjectsFinal must end it before another can
    // begin.
    if (s->has_search())
        return CKR_OPERATION_ACTIVE;
    return s->find_objects_init(tmpl, count, t);
}

// Continues from the session alone and does not look for the token. A null out is accepted when
// max is 0.
CK_RV Pkcs11Core::C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count)
{
    pkcs11_session* s = session_mgr.get_session(h);
    if (!s)
        return CKR_SESSION_HANDLE_INVALID;
    if (!out && max)
        return CKR_ARGUMENTS_BAD;
    return s->find_objects(out, max, count);
}

CK_RV Pkcs11Core::C_FindObjectsFinal(CK_SESSION_HANDLE h)
{
    pkcs11_session* s = session_mgr.get_session(h);
    if (!s)
        return CKR_SESSION_HANDLE_INVALID;
    return s->find_object_finals();
}

// ---- cryptographic operations ----

#define VQ_SESSION_OR_RETURN      \
    pkcs11_session* s;            \
    pkcs11_token* t;              \
    CK_RV rv = lookup(h, &s, &t); \
    if (rv != CKR_OK)             \
        return rv;                \
    (void)t

// The operations from here on keep their state in the session. The Init calls pass the token
// along, while the later steps work from what the session holds. The macro declares s, t and rv,
// so it fits once in a function, and it refuses a step when the token has gone since the Init.
CK_RV Pkcs11Core::C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key)
{
    VQ_SESSION_OR_RETURN;
    return s->encrypt_init(m, key, t);
}
CK_RV Pkcs11Core::C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    // The length is required because it carries the size back. A null out is passed on, since
    // PKCS#11 uses it to ask for the size alone.
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->encrypt(in, in_len, out, out_len);
}
CK_RV Pkcs11Core::C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                                  CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->encrypt_update(in, in_len, out, out_len);
}
CK_RV Pkcs11Core::C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->encrypt_final(out, out_len);
}
CK_RV Pkcs11Core::C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key)
{
    VQ_SESSION_OR_RETURN;
    return s->decrypt_init(m, key, t);
}
CK_RV Pkcs11Core::C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->decrypt(in, in_len, out, out_len);
}
CK_RV Pkcs11Core::C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                                  CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->decrypt_update(in, in_len, out, out_len);
}
CK_RV Pkcs11Core::C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->decrypt_final(out, out_len);
}
CK_RV Pkcs11Core::C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m)
{
    VQ_SESSION_OR_RETURN;
    return s->digest_init(m, t);
}
CK_RV Pkcs11Core::C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->digest(in, in_len, out, out_len);
}
CK_RV Pkcs11Core::C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len)
{
    VQ_SESSION_OR_RETURN;
    return s->digest_update(in, in_len);
}
// Takes an object where the Init calls pass a handle on, so the key is resolved here, under the
// same rule for private objects.
CK_RV Pkcs11Core::C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key)
{
    pkcs11_session* s;
    pkcs11_token* t;
    pkcs11_object* o;
    CK_RV rv = session_object(h, key, &s, &t, &o);
    // The lookup speaks of objects, but the caller passed a key, so the code is translated; other
    // failures go back unchanged.
    if (rv == CKR_OBJECT_HANDLE_INVALID)
        return CKR_KEY_HANDLE_INVALID;
    if (rv != CKR_OK)
        return rv;
    return s->digest_key(o);
}
CK_RV Pkcs11Core::C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->digest_final(out, out_len);
}
CK_RV Pkcs11Core::C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key)
{
    VQ_SESSION_OR_RETURN;
    return s->sign_init(m, key, t);
}
CK_RV Pkcs11Core::C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->sign(in, in_len, out, out_len);
}
CK_RV Pkcs11Core::C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len)
{
    VQ_SESSION_OR_RETURN;
    return s->sign_update(in, in_len);
}
CK_RV Pkcs11Core::C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    return s->sign_final(out, out_len);
}
CK_RV Pkcs11Core::C_SignRecover(CK_SESSION_HANDLE h)
{
    // The handle is checked even though the function is not offered, so a bad session is reported
    // as such.
    if (!session_mgr.get_session(h))
        return CKR_SESSION_HANDLE_INVALID;
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV Pkcs11Core::C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key)
{
    VQ_SESSION_OR_RETURN;
    return s->verify_init(m, key, t);
}
// The signature is input here, so its length comes by value and there is no output length to
// check.
CK_RV Pkcs11Core::C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sig_len)
{
    VQ_SESSION_OR_RETURN;
    return s->verify(data, len, sig, sig_len);
}
CK_RV Pkcs11Core::C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len)
{
    VQ_SESSION_OR_RETURN;
    return s->verify_update(in, in_len);
}
CK_RV Pkcs11Core::C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sig_len)
{
    VQ_SESSION_OR_RETURN;
    return s->verify_final(sig, sig_len);
}

CK_RV Pkcs11Core::C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                CK_OBJECT_HANDLE_PTR out)
{
    VQ_SESSION_OR_RETURN;
    if (!m || !out || (count && !tmpl))
        return CKR_ARGUMENTS_BAD;
    rv = check_template_entries(tmpl, count);
    if (rv != CKR_OK)
        return rv;
    // Builds the object from the template without key material. It can return null while rv is
    // still CKR_OK, which is then reported as an inconsistent template.
    pkcs11_object* o =
        pkcs11_object::generate_object(h, s->get_session_type(), CKO_SECRET_KEY, m->mechanism, tmpl, count, &rv);
    if (!o)
        return rv != CKR_OK ? rv : CKR_TEMPLATE_INCONSISTENT;
    CK_MECHANISM_TYPE mt = m->mechanism;
    rv = o->set_attribute(CKA_KEY_GEN_MECHANISM, &mt, sizeof mt);
    if (rv == CKR_OK)
        rv = s->generate_key(m, o, t);
    // Set once the key exists, since generate_key may still change the object.
    if (rv == CKR_OK)
        rv = o->configure_sensitive_attr();
    if (rv != CKR_OK) {
        // generate_key may have given the object to the token before a later step failed, so a
        // plain destroy is not enough here.
        remove_or_release(t, o);
        return rv;
    }
    *out = o->get_object_handle();
    return CKR_OK;
}

CK_RV Pkcs11Core::C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub_tmpl,
                                    CK_ULONG pub_count, CK_ATTRIBUTE_PTR priv_tmpl, CK_ULONG priv_count,
                                    CK_OBJECT_HANDLE_PTR pub_out, CK_OBJECT_HANDLE_PTR priv_out)
{
    pkcs11_session* s = session_mgr.get_session(h);
    if (!s)
        return CKR_SESSION_HANDLE_INVALID;
    // The security officer is refused before the token and the arguments are looked at, so this
    // code comes back even if the token has gone.
    if (s->get_session_type() == SESSION_RW_SO)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    pkcs11_token* t = token_mgr.find_token_by_slot(s->get_slot_id());
    if (!t)
        return CKR_DEVICE_REMOVED;
    if (!m || !pub_out || !priv_out || (pub_count && !pub_tmpl) || (priv_count && !priv_tmpl))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = check_template_entries(pub_tmpl, pub_count);
    if (rv == CKR_OK)
        rv = check_template_entries(priv_tmpl, priv_count);
    if (rv != CKR_OK)
        return rv;
    enmSessionType kind = s->get_session_type();
    pkcs11_object* pub =
        pkcs11_object::generate_object(h, kind, CKO_PUBLIC_KEY, m->mechanism, pub_tmpl, pub_count, &rv);
    if (!pub && rv == CKR_SESSION_READ_ONLY) {
        // A private key without the user's login is the first reason given.
        CK_RV why = CKR_OK;
        // The probe is built just to learn why a private key would be refused and is dropped at
        // once. If it succeeds or fails for another reason, CKR_SESSION_READ_ONLY stays the
        // answer.
        pkcs11_object* probe =
            pkcs11_object::generate_object(h, kind, CKO_PRIVATE_KEY, m->mechanism, priv_tmpl, priv_count, &why);
        if (probe)
            pkcs11_object::destroy_object(probe);
        else if (why == CKR_USER_NOT_LOGGED_IN)
            rv = why;
    }
    if (!pub)
        return rv != CKR_OK ? rv : CKR_TEMPLATE_INCONSISTENT;
    pkcs11_object* priv =
        pkcs11_object::generate_object(h, kind, CKO_PRIVATE_KEY, m->mechanism, priv_tmpl, priv_count, &rv);
    if (!priv) {
        // The public half has not been given to the token yet, so it can be freed directly.
        pkcs11_object::destroy_object(pub);
        return rv != CKR_OK ? rv : CKR_TEMPLATE_INCONSISTENT;
    }
    CK_MECHANISM_TYPE mt = m->mechanism;
    rv = pub->set_attribute(CKA_KEY_GEN_MECHANISM, &mt, sizeof mt);
    if (rv == CKR_OK)
        rv = priv->set_attribute(CKA_KEY_GEN_MECHANISM, &mt, sizeof mt);
    // A list still to be loaded is read whole in this call, after the
    // counters are read and bumped (a loaded one has them looked at with the
    // pair's container).
    bool unread = t->holds_no_card_objects();
    if (rv == CKR_OK && unread && (pub->is_token_object() || priv->is_token_object())) {
        t->sync_objects(true);
        t->count_change_ahead();
    }
    if (rv == CKR_OK)
        rv = t->load_pki_objects();
    if (rv == CKR_OK && unread)
        t->note_list_read();
    if (rv == CKR_OK)
        rv = s->generate_key_pair(m, pub, priv, t);
    if (rv == CKR_OK)
        rv = pub->configure_sensitive_attr();
    if (rv == CKR_OK)
        rv = priv->configure_sensitive_attr();
    if (rv != CKR_OK) {
        // Each half is judged on its own, because the generation may have stopped after the token
        // took one of them. The output handles stay unwritten.
        remove_or_release(t, pub);
        remove_or_release(t, priv);
        return rv;
    }
    *pub_out = pub->get_object_handle();
    *priv_out = priv->get_object_handle();
    return CKR_OK;
}

CK_RV Pkcs11Core::C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key,
                            CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    VQ_SESSION_OR_RETURN;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    // Both handles go to the session unresolved, together with the token in which to find them.
    return s->wrap_key(m, wrapping, key, out, out_len, t);
}

CK_RV Pkcs11Core::C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR wrapped,
                              CK_ULONG wrapped_len, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out)
{
    VQ_SESSION_OR_RETURN;
    // A null pointer is accepted with a length of 0 and passed on to the session.
    if (!wrapped && wrapped_len)
        return CKR_ARGUMENTS_BAD;
    rv = check_template_entries(tmpl, count);
    if (rv != CKR_OK)
        return rv;
    return s->unwrap_key(m, unwrapping, wrapped, wrapped_len, tmpl, count, out, t);
}

CK_RV Pkcs11Core::C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR tmpl,
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR out)
{
    VQ_SESSION_OR_RETURN;
    // Also refuses a null template with a nonzero count, so no separate test is needed.
    rv = check_template_entries(tmpl, count);
    if (rv != CKR_OK)
        return rv;
    return s->derive_key(m, base, tmpl, count, out, t);
}

// Takes no seed at all: the call succeeds for a valid session with a token and changes nothing.
CK_RV Pkcs11Core::C_SeedRandom(CK_SESSION_HANDLE h)
{
    VQ_SESSION_OR_RETURN;
    return CKR_OK;
}

CK_RV Pkcs11Core::C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len)
{
    VQ_SESSION_OR_RETURN;
    // Zero bytes may be asked for without a buffer.
    if (!out && len)
        return CKR_ARGUMENTS_BAD;
    return t->generate_random(out, len);
}

// ---- vendor functions ----

CK_RV Pkcs11Core::M_GetUserInfo(CK_SLOT_ID slot, CK_ULONG user, M_USER_INFO* info)
{
    pkcs11_token* t = slot_token(slot);
    if (!t)
        return CKR_DEVICE_REMOVED;
    // Without a record the call serves as a test for a token in the slot. The calls that name a
    // slot in this section answer an empty one with CKR_DEVICE_REMOVED, not CKR_SLOT_ID_INVALID.
    if (!info)
        return CKR_OK;
    // The flags are answered as 0 or 1: nothing stale stays in the record.
    info->count_low = info->final_try = info->locked = 0;
    return t->get_user_info(user, info);
}

CK_RV Pkcs11Core::M_UnblockUserPin(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR so_pin, CK_ULONG so_len, CK_UTF8CHAR_PTR pin,
                                   CK_ULONG len)
{
    VQ_SESSION_OR_RETURN;
    // The security officer's PIN travels with the call, so no login state is asked for here.
    return t->unblock_pin(so_pin, so_len, pin, len);
}

CK_RV Pkcs11Core::M_RemoteUnblockPin(CK_SESSION_HANDLE h, CK_BYTE_PTR resp, CK_ULONG resp_len, CK_UTF8CHAR_PTR pin,
                                     CK_ULONG len)
{
    VQ_SESSION_OR_RETURN;
    return t->remote_unblock_pin(resp, resp_len, pin, len);
}

CK_RV Pkcs11Core::M_SetTokenLabel(CK_SESSION_HANDLE h, const char* label)
{
    VQ_SESSION_OR_RETURN;
    if (!label)
        return CKR_ARGUMENTS_BAD;
    return t->set_label(label);
}

CK_RV Pkcs11Core::M_FormatToken(CK_SESSION_HANDLE h, CK_TOKEN_INIT_PARAM* param)
{
    VQ_SESSION_OR_RETURN;
    if (!param)
        return CKR_ARGUMENTS_BAD;
    return t->format(param);
}

CK_RV Pkcs11Core::M_CreateContainer(CK_SESSION_HANDLE h, const char* name)
{
    VQ_SESSION_OR_RETURN;
    if (!name)
        return CKR_ARGUMENTS_BAD;
    return t->create_container(name);
}

CK_RV Pkcs11Core::M_DeleteContainer(CK_SESSION_HANDLE h, const char* name)
{
    VQ_SESSION_OR_RETURN;
    // A return of 1 means that nobody is logged in, and this is reported as CKR_SESSION_READ_ONLY,
    // as in M_CheckUserLogin. It is tested before the name, so a null name without a login gets
    // this code.
    if (t->isLogin() == 1)
        return CKR_SESSION_READ_ONLY;
    if (!name)
        return CKR_ARGUMENTS_BAD;
    return t->delete_container(name);
}

CK_RV Pkcs11Core::M_EnumContainer(CK_SESSION_HANDLE h, char* buffer, CK_ULONG* len)
{
    VQ_SESSION_OR_RETURN;
    // The length is required; a null buffer is passed on to the token.
    if (!len)
        return CKR_ARGUMENTS_BAD;
    return t->enum_containers(buffer, len);
}

CK_RV Pkcs11Core::M_GetContainerInfo(CK_SESSION_HANDLE h, const char* name, CK_BYTE_PTR unused, CK_ULONG* sign_bits,
                                     CK_ULONG* exchange_bits, CK_BYTE* sign_cert, CK_BYTE* exchange_cert)
{
    VQ_SESSION_OR_RETURN;
    // The name is the one argument tested here; the output pointers go to the token as they are.
    if (!name)
        return CKR_ARGUMENTS_BAD;
    return t->get_container_info(name, unused, sign_bits, exchange_bits, sign_cert, exchange_cert);
}

CK_RV Pkcs11Core::M_ReloadObjects(CK_SESSION_HANDLE h)
{
    VQ_SESSION_OR_RETURN;
    return t->reload_objects();
}

CK_RV Pkcs11Core::M_GetTokenExtInfo(CK_SLOT_ID slot, CK_VERSION* version)
{
    pkcs11_token* t = slot_token(slot);
    if (!t)
        return CKR_DEVICE_REMOVED;
    // Unlike in M_GetUserInfo, a missing record is an error here.
    if (!version)
        return CKR_ARGUMENTS_BAD;
    return t->get_build_version_info(version);
}

CK_RV Pkcs11Core::M_CheckUserLogin(CK_SESSION_HANDLE h)
{
    VQ_SESSION_OR_RETURN;
    // Asks the token and not the session's recorded state, so a login made through another session
    // counts too.
    return t->isLogin() == 1 ? CKR_SESSION_READ_ONLY : CKR_OK;
}

CK_RV Pkcs11Core::M_UpdateSessionState(CK_SESSION_HANDLE h)
{
    pkcs11_session* s = session_mgr.get_session(h);
    if (!s)
        return CKR_SESSION_HANDLE_INVALID;
    // The user state only follows a user the card reports authenticated.
    pkcs11_token* t = token_mgr.find_token_by_slot(s->get_slot_id());
    if (!t)
        return CKR_DEVICE_REMOVED;
    // Unlike C_Login, which brings the other sessions along, this changes the given session alone,
    // and only once the token no longer reports 1 for nobody logged in.
    if (t->isLogin() == 1)
        return CKR_USER_NOT_LOGGED_IN;
    s->set_user_state();
    return CKR_OK;
}
