#pragma once
// One connected token: device handle, token and slot information, PIN state,
// login, session counting, random numbers and label; owner of the token's
// objects, mechanism list and storage managers. Callers hold the module lock.
#include "base/vq_pkcs11.h"
#include "cardapp/card_result.h"
#include "pkcs11/pkcs11_mechanism.h"
#include "pkcs11/pkcs11_object_mgr.h"
#include "pkcs11/pkcs11_token_storage.h"
#include "pkcs11/vq_vendor.h"

class device_base;
class velquist_mscp;

// Logged-in user of a token.
enum { TOKEN_USER_SO = 0, TOKEN_USER_USER = 1, TOKEN_USER_NOBODY = 2 };

// PIN-state bits of the token flags.
#define VQ_USER_PIN_BITS \
    (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED)
#define VQ_SO_PIN_BITS (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED)

// Token information image of a new token.
extern const CK_TOKEN_INFO g_oem_token_info;

class pkcs11_token {
public:
    pkcs11_token();
    explicit pkcs11_token(const char* device_path);
    virtual ~pkcs11_token();
    pkcs11_token(const pkcs11_token&) = delete;
    pkcs11_token& operator=(const pkcs11_token&) = delete;

    // Connection.
    device_base* get_token_handle();
    // The card this token was connected to has gone (or was replaced).
    bool is_gone() const;
    CK_RV disconnect();
    bool is_exist();
    CK_RV connect();
    // Ownership check: 0 when the card's "cardid" holds the expected OEM
    // identifier; the identifier read goes to out (32 bytes, zero-filled).
    CK_RV IsMatchedOEMID(const char* expected, char* out);

    const char* get_device_name() const { return m_device_name; }
    CK_SLOT_ID get_slot_id() const { return m_slot_id; }
    void set_slot_id(CK_SLOT_ID id);
    unsigned get_discovery_state() const { return m_discovery_state; }
    void set_discovery_state(unsigned v) { m_discovery_state = v; }
    pkcs11_object_mgr* get_object_mgr() { return &m_objects; }
    pkcs11_mechanism_mgr* get_mechanism_mgr() { return &m_mechanisms; }
    pkcs11_data_object_manager* get_data_object_mgr() { return &m_data_objects; }
    pkcs11_secret_object_manager* get_secret_object_mgr() { return &m_secret_objects; }
    pkcs11_container_manager* get_container_mgr() { return &m_containers; }

    // Information.
    CK_RV get_token_info(CK_TOKEN_INFO* out);
    CK_RV update_token_info();
    // Card status of the last failed token-information read (0 after success).
    int last_info_status() const { return m_info_status; }
    CK_RV update_token_info_flags();
    CK_RV get_pin_info(CK_ULONG user_type, CK_ULONG* remaining, CK_ULONG* maximum, unsigned char* state);
    CK_RV get_build_version_info(CK_VERSION* out);
    void get_slot_info(CK_SLOT_INFO* out);
    int is_token_inited(unsigned char* out);
    CK_RV NavigateToMscp();
    CK_FLAGS get_flags() const { return m_info.flags; }
    void set_flags(CK_FLAGS bits) { m_info.flags |= bits; }

    // Label, random numbers, working mode.
    CK_RV set_label(const char* label);
    CK_RV generate_random(unsigned char* out, CK_ULONG length);
    CK_RV seed_random(const unsigned char*, CK_ULONG) { return CKR_OK; }
    CK_RV workingmode(unsigned* out);

    // Sessions.
    CK_RV open_session(CK_FLAGS flags);
    CK_RV close_session(CK_SESSION_HANDLE session, bool read_only);
    void increase_session_count(bool read_write);
    void decrease_session_count(bool read_write);
    void remove_session_object(CK_SESSION_HANDLE session);

    // Objects.
    CK_RV add_object(pkcs11_object* object);
    pkcs11_object* find_object(CK_OBJECT_HANDLE handle);

    // PINs and login.
    CK_RV login(CK_USER_TYPE user_type, const unsigned char* pin, CK_ULONG length);
    CK_RV login_with_pin(CK_USER_TYPE user_type, const char* pin, int* tries);
    CK_RV validate_login(CK_USER_TYPE user_type);
    CK_RV logout();
    int isLogin();
    CK_ULONG get_user_type() const { return m_user; }
    void set_user_type(CK_ULONG type) { m_user = type; }
    static int get_pin_id(CK_ULONG user_type) { return user_type ? 2 : 1; }
    CK_RV get_user_info(CK_ULONG user_type, M_USER_INFO* info);
    CK_RV set_user_pin(const unsigned char* old_pin, CK_ULONG old_len, const unsigned char* new_pin, CK_ULONG new_len);
    CK_RV set_so_pin(const unsigned char* old_pin, CK_ULONG old_len, const unsigned char* new_pin, CK_ULONG new_len);
    CK_RV init_pin(const unsigned char* pin, CK_ULONG length);
    CK_RV unblock_pin(const unsigned char* so_pin, CK_ULONG so_len, const unsigned char* new_pin, CK_ULONG new_len);
    CK_RV remote_unblock_pin(const unsigned char* response, CK_ULONG response_len, const unsigned char* new_pin,
                             CK_ULONG new_len);
    CK_RV device_auth(const unsigned char key[32]);

    // Load flags (data objects, key containers and their certificates, secret
    // keys, token information, free-standing certificates).
    enum { LOAD_DATA = 0, LOAD_PKI = 1, LOAD_SECRET = 2, LOAD_INFO = 3, LOAD_CERTS = 4 };
    bool is_loaded(int which) const { return m_loaded[which] != 0; }
    void set_loaded(int which, bool on) { m_loaded[which] = on ? 1 : 0; }

    // Object routing, loading and formatting (pkcs11_token_objects.cpp).
    CK_RV create_object(pkcs11_object* object);
    CK_RV generate_object(pkcs11_object* object);
    CK_RV update_object(pkcs11_object* object, unsigned char unused);
    CK_RV destroy_object(pkcs11_object* object);
    CK_RV destroy_object(CK_OBJECT_HANDLE handle);
    CK_RV update_certificate_object(pkcs11_object* object);
    CK_RV update_public_key_object(pkcs11_object* object, int flag);
    CK_RV update_private_key_object(pkcs11_object* object, int flag);
    CK_RV set_object_container(pkcs11_object* object);
    CK_RV load_objects_by_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV load_pki_objects();
    CK_RV load_standalone_certs();
    CK_RV load_data_objects();
    CK_RV load_secret_objects();
    CK_RV load_all_objects();
    CK_RV reload_objects();
    CK_RV unload_all_objects();
    CK_RV release_objects();
    CK_RV unload_private_objects();
    CK_RV load_object_value(pkcs11_object* object);
    // Brings the object list in line with the card when the card's
    // freshness counters ("cardcf") moved since this token last looked, or
    // when they cannot tell (never bumped, unreadable, a sync asked for):
    // the loaded index records are read again, an object still on the card
    // keeps its handle (its attributes as the card has them), one that went
    // is dropped, a new one is listed. A change (for_change) reads the
    // counters even when nothing is loaded yet, so that it can bump them
    // before it changes anything.
    CK_RV sync_objects(bool for_change = false);
    // The next sync reads the index records again whatever the counters say.
    void force_sync() { m_sync_forced = true; }
    // No kind of card object is loaded yet.
    bool holds_no_card_objects() const { return !m_loaded[LOAD_DATA] && !m_loaded[LOAD_PKI] && !m_loaded[LOAD_SECRET]; }
    // The objects loaded now were all read from the card in the running
    // call: they are what the card holds, whatever the counters said.
    void note_list_read();
    // A token object was stored, changed or removed on the card in this call.
    void note_card_change() { m_card_changed = true; }
    // Bumps the card's freshness counters once for the changes of this call,
    // unless the call bumped them already before its changes.
    void flush_card_change();
    // A call about to change token objects bumps the counters right after
    // it read them (they are still in the call's buffer): a call cut off
    // after its change still leaves them moved. Nothing when the call has
    // not read them.
    void count_change_ahead();
    // Bumps them now through the card application, keeping track of this
    // module's own bumps; 0 or the card's result.
    int count_card_change(velquist_mscp& app);
    CK_RV create_container(const char* name);
    CK_RV delete_container(const char* name);
    CK_RV remove_all_objects_of_container(const char* name);
    CK_RV enum_containers(char* buffer, CK_ULONG* length);
    CK_RV get_container_info(const char* name, CK_BYTE_PTR unused, CK_ULONG* sig_bits, CK_ULONG* exch_bits,
                             CK_BYTE* sig_cert, CK_BYTE* exch_cert);
    static CK_RV err2rv(int card_result);
    // M_FormatToken: a card that carries the application needs a security-officer login.
    CK_RV format(CK_TOKEN_INIT_PARAM* param);
    CK_RV init_token(const unsigned char* so_pin, CK_ULONG length, const unsigned char* label);

private:
    void init_fields(const char* device_path);
    // Empties the object list and the container records and clears the load flags.
    void drop_card_objects();
    // Disconnects a device that is not to be used and forgets its handle.
    void release_handle();
    // Clears the card's security state when a PIN was verified through this token.
    void clear_card_login();
    // Drops what a login made visible (private data, PKI objects) and the load flags that go with it.
    void drop_login_objects();
    CK_RV change_pin(int pin_id, const unsigned char* old_pin, CK_ULONG old_len, const unsigned char* new_pin,
                     CK_ULONG new_len);
    // Sets the four PIN-state bits of one PIN from its remaining tries and state byte, clearing the rest.
    void apply_pin_state(CK_ULONG user_type, CK_ULONG remaining, CK_ULONG maximum, unsigned char state);
    // Re-reads one PIN's state after a PIN operation succeeded.
    void refresh_pin_state(CK_ULONG user_type);
    // Reads the six counter bytes of "cardcf" (leaves the card's root
    // folder selected); 0 or a card result.
    int read_cardcf(unsigned char cf[6]);
    // Reads the loaded kinds of objects again and merges them into the list.
    CK_RV reconcile_objects();
    // Values of private objects read from the card are forgotten at the end
    // of a login; the objects stay listed, out of reach until the next one.
    void forget_private_values();
    // The format itself, after the caller's checks.
    CK_RV do_format(CK_TOKEN_INIT_PARAM* param);

    char m_device_name[256];
    CK_TOKEN_INFO m_info;
    CK_SLOT_INFO m_slot_info;
    CK_ULONG m_user;
    CK_SLOT_ID m_slot_id;
    unsigned m_discovery_state;
    pkcs11_mechanism_mgr m_mechanisms;
    pkcs11_object_mgr m_objects;
    device_base* m_dev;
    unsigned char m_loaded[5];
    // A PIN was verified on the card through this token since its security state was last cleared.
    bool m_card_verified;
    int m_info_status;
    // The serial number from "cardid", read with the identifier check of
    // this connection; forgotten with the connection and by a format.
    char m_serial[16];
    bool m_serial_known;
    // The "cardcf" counters as this token last knew them to match its list.
    unsigned char m_cardcf[6];
    bool m_cardcf_known;
    // The card call in which the counters were last read or bumped, and the
    // one in which the object list was read whole.
    unsigned long m_cardcf_call;
    unsigned long m_list_call;
    // The card call whose changes the counters count already.
    unsigned long m_counted_call;
    bool m_sync_forced;
    bool m_card_changed;
    pkcs11_data_object_manager m_data_objects;
    pkcs11_secret_object_manager m_secret_objects;
    pkcs11_container_manager m_containers;
};

// Selects the card application's folder on a device (result not kept). The
// first command of a call on a card runs it, so that what another
// application selected between two calls does not count.
void vq_token_select_application(device_base* dev);
