#pragma once
// Device object: one token reached through a PC/SC reader or directly over USB.
#include "base/zq_os.h"

#include <atomic>
#include <pthread.h>

// State of a device as the last discovery saw it.
enum enmDevState {
    DEV_PRESENT = 0,  // found again by the last discovery
    DEV_NEW = 1,      // created by the last discovery
    DEV_REMOVED = 2,  // not found; deleted at the end of the enumeration
    DEV_CREATED = 3   // created by path, not yet seen by a discovery
};

// Largest device path, without the terminating NUL.
const int DEV_PATH_MAX = 255;
// Largest reply a transport delivers from device_io.
const int DEV_REPLY_MAX = 2048;

class device_locker {
public:
    virtual ~device_locker() {}
    virtual int init(char* name, void* unused);
    virtual int lock(long timeout);
    virtual int unlock();
    virtual int uninit();
};

// Per-device lock on a portable mutex. The mutex block lives until uninit or
// destruction; unlocking never frees it, so concurrent users stay safe.
class device_mutex_locker : public device_locker {
public:
    device_mutex_locker() {}
    ~device_mutex_locker() override;
    device_mutex_locker(const device_mutex_locker&) = delete;
    device_mutex_locker& operator=(const device_mutex_locker&) = delete;
    int init(char* name, void* unused) override;
    int lock(long timeout) override;
    int unlock() override;
    int uninit() override;

    zq_mutex m_mutex;

private:
    pthread_mutex_t m_guard = PTHREAD_MUTEX_INITIALIZER;  // guards creation of the block
    std::atomic<unsigned long> m_owner{0};                // thread holding the lock, 0 when free
};

class device_base {
public:
    device_base();
    virtual ~device_base();
    device_base(const device_base&) = delete;
    device_base& operator=(const device_base&) = delete;

    virtual int open();
    virtual int close();
    virtual int send_data(unsigned char* command, int length);
    // *out_length: capacity of out on entry, bytes delivered on success.
    virtual int receive_data(unsigned char* out, int* out_length);
    // 0; 1 when sending failed; 2 when receiving failed.
    virtual int device_io(unsigned char* command, int length, unsigned char* out, int* out_length);
    virtual int set_comm_timeout(int milliseconds);
    virtual const char* get_dev_path();
    virtual void set_dev_state(enmDevState state);
    virtual void set_device_parameter(void* first, void* second);
    virtual enmDevState get_dev_state();
    virtual long get_device_type();
    virtual long dev_present();
    virtual void* get_dev_os_handle();
    virtual int lock(long timeout);
    virtual int unlock();
    virtual long begin_transaction();
    virtual long end_transaction();
    virtual int set_sm_keys(unsigned char* encryption_key, unsigned char* mac_key);
    virtual unsigned char* sm_enc_keys();
    virtual unsigned char* sm_mac_keys();

    // The card went away (removed, reader gone, card service stopped or
    // restarted) while this device was connected to it; the flag stays.
    bool is_gone() const { return m_gone.load(); }
    void mark_gone() { m_gone.store(true); }

    // Ends what a card call left open on this device (its transaction).
    virtual void end_card_call() {}
    // Within a card call: the call's start hook runs again before the next
    // command that depends on the current folder. False when the device
    // does not do that (the caller selects the folder itself then).
    virtual bool reselect_before_next() { return false; }

protected:
    std::atomic<bool> m_gone{false};
    device_mutex_locker m_lock;
    unsigned char m_enc_key[32];
    unsigned char m_mac_key[32];
};

// Card calls. Between card_call_begin and card_call_end in one thread, a
// device that can hold the card for itself (a PC/SC transaction) does so
// from the first command it sends until card_call_end, so that no other
// application's command falls inside the call. Before the first command that
// depends on the current folder the start hook runs (once per device and
// call) unless that command is itself a selection: the module selects its
// application folder there. Calls nest.
typedef void (*card_call_start_fn)(device_base* dev);
void card_call_begin();
void card_call_end();
bool card_call_active();
// A number for the running outermost card call of this thread, different
// for every call; 0 outside a call.
unsigned long card_call_serial();
void card_call_set_start_hook(card_call_start_fn hook);
card_call_start_fn card_call_start_hook();
// A device's card call holds until card_call_end (or the device's close).
void card_call_enlist(device_base* dev);
void card_call_delist(device_base* dev);

// Shared by both transports: send, then receive; 1 send failed, 2 receive failed.
int device_send_receive(device_base* dev, unsigned char* command, int length, unsigned char* out, int* out_length);

// Splits a device filter at "|" (empty fields skipped) into at most max_rows
// rows of 64 bytes, each token cut to 63 characters; only the first 255
// characters of the filter are used. Returns the number of tokens.
int split_device_filter(const char* filter, char rows[][64], int max_rows);
