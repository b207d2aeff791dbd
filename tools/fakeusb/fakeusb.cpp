// A fake USB bus for tests: the subset of libusb-1.0 that the module calls,
// with CCID tokens whose card is the virtual token's engine.
#include "fakeusb.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_engine.h"

// Takes the place of libusb with an in-memory bus, and adds fakeusb_ calls that let a test plug,
// unplug and configure devices and read what happened to them. All of it shares one state() behind
// one mutex, which the exported calls take and the inner helpers for knobs, replies and
// descriptors expect to be held. A bulk OUT transfer runs the CCID message through the device's
// card engine and queues the replies; bulk IN hands them out from the front of the queue. Knobs
// read with take() act once, while those read with knob() stay until they are changed.
#define FAKE_API extern "C" __attribute__((visibility("default")))

using Bytes = std::vector<uint8_t>;

namespace {

// Shared by the bus map and the libusb_device objects made from it, so it outlives removal for as
// long as somebody still refers to it. Then present is false and calls that check it report a
// missing device.
struct Device {
    int id = 0;
    uint16_t vid = 0, pid = 0;
    uint8_t address = 0;
    bool present = true;
    std::unique_ptr<fakeusb::Engine> engine;
    std::deque<Bytes> replies;
    Bytes last_out;
    std::map<std::string, long> knobs;
    std::map<std::string, long> counters;
    // One bit per interface, joining the claims of the open handles; libusb_device_handle keeps
    // its own share.
    int claimed_mask = 0;
};

struct State {
    std::mutex mu;
    // Starts at 1 because fakeusb_get() uses id 0 for the global counters.
    int next_id = 1;
    std::map<int, std::shared_ptr<Device>> devices;
    std::map<std::string, long> global;
    std::map<std::string, long> global_counters;
};

// Never destroyed: devices may still be closed by other exit-time code.
State& state()
{
    static State* s = new State();
    return *s;
}

long knob(Device& d, const char* name)
{
    auto it = d.knobs.find(name);
    return it == d.knobs.end() ? 0 : it->second;
}

// Reads a knob and erases it, so an armed fault hits one message only. An unset knob and one set
// to zero both give 0.
long take(Device& d, const char* name)
{
    long v = knob(d, name);
    d.knobs.erase(name);
    return v;
}

// Little-endian, as CCID length fields are: 300 becomes 2C 01 00 00.
void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Builds a CCID reply: a ten-byte header with type, data length, slot, sequence number, status and
// error, followed by the data.
Bytes message(uint8_t type, uint8_t slot, uint8_t seq, uint8_t status, uint8_t error, const Bytes& data)
{
    Bytes m(10 + data.size());
    m[0] = type;
    put_le32(&m[1], uint32_t(data.size()));
    m[5] = slot;
    m[6] = seq;
    m[7] = status;
    m[8] = error;
    m[9] = 0;
    if (!data.empty())
        memcpy(&m[10], data.data(), data.size());
    return m;
}

// Queues the reply to one host message, with the armed faults.
void answer(Device& d, const uint8_t* msg, int len)
{
    if (len < 10)
        return;
    uint8_t type = msg[0];
    uint32_t dw = uint32_t(msg[1]) | uint32_t(msg[2]) << 8 | uint32_t(msg[3]) << 16 | uint32_t(msg[4]) << 24;
    uint8_t slot = msg[5], seq = msg[6];
    // Returns before the engine is called, so the card never sees this command, and other armed
    // faults wait for the next message.
    if (take(d, "no_reply"))
        return;

    uint8_t rtype = 0x80, status = 0, error = 0;
    Bytes data;
    if (type == 0x62) {
        data = d.engine->power_on();
        d.counters["power_on"]++;
    } else if (type == 0x6F && dw == uint32_t(len - 10)) {
        // Reached only if the length field matches the bytes that follow the header; otherwise the
        // message falls through to the error reply.
        data = d.engine->transmit(msg + 10, dw);
    } else if (type == 0x63) {
        rtype = 0x81;
        status = 0x01;
    } else {
        rtype = 0x81;
        status = 0x40;
        error = 0x00;  // command not supported
    }
    // The engine has already run, so the card's state moves on and only its answer is replaced. A
    // value of 2 gives A5 A5 90 00.
    if (long n = take(d, "reply_size")) {
        data.assign(size_t(n), 0xA5);
        data.push_back(0x90);
        data.push_back(0x00);
    }
    // Comes after reply_size and clears the data, so the failure wins if both are armed. The
    // knob's value becomes the error byte.
    if (long e = take(d, "fail_status")) {
        status = 0x40;
        error = uint8_t(e);
        data.clear();
    }
    // These go out ahead of the real reply with the previous sequence number, so the host has to
    // skip them; sequence 0 wraps to 255.
    for (long i = take(d, "stale"); i > 0; --i)
        d.replies.push_back(message(0x80, slot, uint8_t(seq - 1), 0, 0, {0x90, 0x00}));
    // Time extension requests carry the current sequence number and no data, and the final answer
    // follows them.
    for (long i = take(d, "time_ext"); i > 0; --i)
        d.replies.push_back(message(0x80, slot, seq, 0x80, 0x01, {}));
    // Changed only now, because the stale and time extension messages above need the true number.
    if (take(d, "wrong_seq"))
        seq = uint8_t(seq + 0x40);
    Bytes r = message(rtype, slot, seq, status, error, data);
    if (take(d, "bad_type"))
        r[0] = 0x81;
    // Only the length field grows; the data stays as it is, so the header promises n bytes that
    // don't follow.
    if (long n = take(d, "overlong"))
        put_le32(&r[1], uint32_t(data.size() + size_t(n)));
    // Zero is a useful value here, giving an empty message, so presence is tested instead of the
    // value. A negative or too large value leaves the reply whole.
    if (d.knobs.count("short")) {
        long n = take(d, "short");
        if (n >= 0 && size_t(n) < r.size())
            r.resize(size_t(n));
    }
    d.replies.push_back(std::move(r));
}

void add_env_devices()
{
    const char* env = getenv("FAKEUSB_DEVICES");
    if (!env)
        return;
    std::string s = env;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(',', pos);
        std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        unsigned vid = 0, pid = 0, addr = 1;
        // Vendor and product are hex and the address is decimal: 1a2b:3c4d@5 gives address 5, and
        // without "@5" it stays 1. Items lacking either id are skipped.
        if (sscanf(item.c_str(), "%x:%x@%u", &vid, &pid, &addr) >= 2)
            fakeusb_add_device(vid, pid, addr);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
}

// Its constructor runs during static initialisation, so devices named in the environment are on
// the bus before a test calls in. state() builds itself on first use, which makes this early call
// possible.
struct EnvInit {
    EnvInit() { add_env_devices(); }
} g_env_init;

}  // namespace

struct libusb_context {
    int magic = 0x55534243;
};

// Starts with the one reference that the device list holds; the count changes only under the state
// mutex.
struct libusb_device {
    std::shared_ptr<Device> dev;
    int refs = 1;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    int claimed_mask = 0;
};

// ---- control interface ----

FAKE_API int fakeusb_add_device(unsigned vid, unsigned pid, unsigned address)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto d = std::make_shared<Device>();
    d->id = s.next_id++;
    d->vid = uint16_t(vid);
    d->pid = uint16_t(pid);
    d->address = uint8_t(address);
    d->engine = fakeusb::make_engine();
    // Layout 1 puts a HID interface first and the CCID interface at number 1; see build_config().
    d->knobs["layout"] = 1;
    d->knobs["kernel_driver"] = 0x3;  // both interfaces bound
    s.devices[d->id] = d;
    return d->id;
}

FAKE_API int fakeusb_remove_device(int id)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.devices.find(id);
    if (it == s.devices.end())
        return -1;
    // Handles and list entries may still share the device, and this flag is how they learn that it
    // is gone.
    it->second->present = false;
    s.devices.erase(it);
    return 0;
}

FAKE_API void fakeusb_reset(void)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& kv : s.devices)
        kv.second->present = false;
    // Ids keep counting and the global counters keep their values, so an old id never matches a
    // device added after a reset.
    s.devices.clear();
    s.global.clear();
}

FAKE_API int fakeusb_set(int id, const char* name, long value)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.devices.find(id);
    if (it == s.devices.end() || !name)
        return -1;
    // The address is a field of the device and not a knob, so it is changed directly.
    if (strcmp(name, "address") == 0) {
        it->second->address = uint8_t(value);
        return 0;
    }
    it->second->knobs[name] = value;
    return 0;
}

FAKE_API long fakeusb_get(int id, const char* name)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (id == 0 && name) {
        auto g = s.global_counters.find(name);
        return g == s.global_counters.end() ? 0 : g->second;
    }
    auto it = s.devices.find(id);
    // An unknown id gives -1, while a counter that was never touched gives 0.
    if (it == s.devices.end() || !name)
        return -1;
    auto c = it->second->counters.find(name);
    return c == it->second->counters.end() ? 0 : c->second;
}

FAKE_API int fakeusb_global(const char* name, long value)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!name)
        return -1;
    s.global[name] = value;
    return 0;
}

FAKE_API int fakeusb_last_out(int id, unsigned char* buffer, int capacity)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.devices.find(id);
    if (it == s.devices.end())
        return -1;
    const Bytes& b = it->second->last_out;
    // The full length is returned even if fewer bytes fit, so a caller can see that its copy was
    // cut.
    int n = int(b.size());
    if (buffer && capacity > 0)
        memcpy(buffer, b.data(), size_t(n < capacity ? n : capacity));
    return n;
}

// ---- libusb-1.0 ----

FAKE_API int libusb_init(libusb_context** ctx)
{
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.global["init_fail"])
            return LIBUSB_ERROR_OTHER;
    }
    if (ctx)
        *ctx = new libusb_context();
    return 0;
}

FAKE_API void libusb_exit(libusb_context* ctx) { delete ctx; }

FAKE_API libusb_device* libusb_ref_device(libusb_device* dev)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (dev)
        ++dev->refs;
    return dev;
}

// The caller must hold the state mutex; libusb_close() uses this while it already has the lock.
static void unref_locked(libusb_device* dev)
{
    if (dev && --dev->refs == 0)
        delete dev;
}

FAKE_API void libusb_unref_device(libusb_device* dev)
{
    std::lock_guard<std::mutex> lock(state().mu);
    unref_locked(dev);
}

FAKE_API ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.global_counters["device_lists"]++;
    // The value is returned as it was set, so a test gives it a negative libusb error code.
    if (long e = s.global["list_fail"])
        return e;
    size_t n = s.devices.size();
    // The extra zeroed entry ends the list; libusb_free_device_list() walks until it meets that
    // null.
    auto** arr = static_cast<libusb_device**>(calloc(n + 1, sizeof(libusb_device*)));
    if (!arr)
        return LIBUSB_ERROR_NO_MEM;
    size_t i = 0;
    for (auto& kv : s.devices) {
        // A new wrapper is made for each listing, so the same device has different pointers in two
        // lists but shares one Device.
        auto* d = new libusb_device();
        d->dev = kv.second;
        arr[i++] = d;
    }
    *list = arr;
    return ssize_t(n);
}

FAKE_API void libusb_free_device_list(libusb_device** list, int unref)
{
    if (!list)
        return;
    std::lock_guard<std::mutex> lock(state().mu);
    // Without unref only the array is freed, and the caller still owns a reference to each entry.
    if (unref)
        for (libusb_device** p = list; *p; ++p)
            unref_locked(*p);
    free(list);
}

FAKE_API int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    Device& d = *dev->dev;
    if (knob(d, "desc_fail"))
        return LIBUSB_ERROR_IO;
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = d.vid;
    desc->idProduct = d.pid;
    desc->bNumConfigurations = 1;
    return 0;
}

FAKE_API uint8_t libusb_get_device_address(libusb_device* dev)
{
    std::lock_guard<std::mutex> lock(state().mu);
    return dev ? dev->dev->address : 0;
}

FAKE_API uint8_t libusb_get_bus_number(libusb_device*) { return 1; }

namespace {

// Holds a descriptor and all it points to in one allocation. config must stay the first member,
// because libusb_free_config_descriptor() casts its address back to the whole block.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interfaces[2];
    libusb_interface_descriptor alts[2];
    libusb_endpoint_descriptor endpoints[3];
};

libusb_config_descriptor* build_config(Device& d)
{
    auto* b = new ConfigBlock();
    // Everything not set below stays zero or null, including the extra descriptor pointers and
    // their lengths.
    memset(b, 0, sizeof *b);
    long layout = knob(d, "layout");
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    b->config.bConfigurationValue = 1;
    b->config.interface = b->interfaces;
    // CCID interface with bulk OUT 0x02, bulk IN 0x82 and an interrupt IN.
    auto ccid = [&](libusb_interface_descriptor& a, uint8_t number) {
        a.bLength = LIBUSB_DT_INTERFACE_SIZE;
        a.bDescriptorType = LIBUSB_DT_INTERFACE;
        a.bInterfaceNumber = number;
        a.bNumEndpoints = 3;
        a.bInterfaceClass = LIBUSB_CLASS_SMART_CARD;
        a.endpoint = b->endpoints;
        b->endpoints[0].bEndpointAddress = 0x02;
        b->endpoints[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        b->endpoints[1].bEndpointAddress = 0x82;
        b->endpoints[1].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        b->endpoints[2].bEndpointAddress = 0x83;
        b->endpoints[2].bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
    };
    auto hid = [&](libusb_interface_descriptor& a, uint8_t number) {
        a.bLength = LIBUSB_DT_INTERFACE_SIZE;
        a.bDescriptorType = LIBUSB_DT_INTERFACE;
        a.bInterfaceNumber = number;
        a.bInterfaceClass = LIBUSB_CLASS_HID;
    };
    int n = 0;
    // Layout 0 has only the CCID interface and 2 only the HID one; any other value gives both.
    if (layout == 0) {
        ccid(b->alts[0], 0);
        n = 1;
    } else if (layout == 2) {
        hid(b->alts[0], 0);
        n = 1;
    } else {
        hid(b->alts[0], 0);
        ccid(b->alts[1], 1);
        n = 2;
    }
    for (int i = 0; i < n; ++i) {
        b->interfaces[i].altsetting = &b->alts[i];
        b->interfaces[i].num_altsetting = 1;
    }
    b->config.bNumInterfaces = uint8_t(n);
    return &b->config;
}

}  // namespace

FAKE_API int libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Fails only this call, so a caller can still fall back to libusb_get_config_descriptor() with
    // index 0.
    if (knob(*dev->dev, "active_config_fail"))
        return LIBUSB_ERROR_NOT_FOUND;
    *config = build_config(*dev->dev);
    return 0;
}

FAKE_API int libusb_get_config_descriptor(libusb_device* dev, uint8_t index, libusb_config_descriptor** config)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    *config = build_config(*dev->dev);
    return 0;
}

FAKE_API void libusb_free_config_descriptor(libusb_config_descriptor* config)
{
    delete reinterpret_cast<ConfigBlock*>(config);
}

FAKE_API int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (!dev || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    Device& d = *dev->dev;
    if (!d.present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (long e = knob(d, "open_fail"))
        return int(e);
    auto* h = new libusb_device_handle();
    h->device = dev;
    // The handle keeps its own reference, so the caller may free the device list while it is open.
    // libusb_close() drops it.
    ++dev->refs;
    d.counters["open_handles"]++;
    *handle = h;
    return 0;
}

FAKE_API void libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> lock(state().mu);
    Device& d = *h->device->dev;
    // Clears only the bits this handle claimed; claims made through other handles stay.
    d.claimed_mask &= ~h->claimed_mask;
    d.counters["open_handles"]--;
    // Must follow the last use of d, since dropping the final reference can destroy the device
    // after it was unplugged.
    unref_locked(h->device);
    delete h;
}

FAKE_API int libusb_kernel_driver_active(libusb_device_handle* h, int iface)
{
    std::lock_guard<std::mutex> lock(state().mu);
    // The upper limit of 30 keeps 1 << iface within a positive int in the claim masks.
    if (!h || iface < 0 || iface > 30)
        return LIBUSB_ERROR_INVALID_PARAM;
    Device& d = *h->device->dev;
    if (!d.present)
        return LIBUSB_ERROR_NO_DEVICE;
    d.counters["queried"] |= 1L << iface;
    return (knob(d, "kernel_driver") >> iface) & 1 ? 1 : 0;
}

FAKE_API int libusb_detach_kernel_driver(libusb_device_handle* h, int iface)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (!h || iface < 0 || iface > 30)
        return LIBUSB_ERROR_INVALID_PARAM;
    Device& d = *h->device->dev;
    if (!d.present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (long e = knob(d, "detach_fail"))
        return int(e);
    // With the mask at 3, detaching interface 1 leaves 1, and detaching it again reports not
    // found.
    if (!((knob(d, "kernel_driver") >> iface) & 1))
        return LIBUSB_ERROR_NOT_FOUND;
    d.knobs["kernel_driver"] &= ~(1L << iface);
    d.counters["detached"] |= 1L << iface;
    return 0;
}

FAKE_API int libusb_claim_interface(libusb_device_handle* h, int iface)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (!h || iface < 0 || iface > 30)
        return LIBUSB_ERROR_INVALID_PARAM;
    Device& d = *h->device->dev;
    if (!d.present)
        return LIBUSB_ERROR_NO_DEVICE;
    // Counts down: a value of 2 makes two claims fail and lets the third through.
    if (long busy = knob(d, "busy")) {
        d.knobs["busy"] = busy - 1;
        d.counters["claim_failures"]++;
        return LIBUSB_ERROR_BUSY;
    }
    int bit = 1 << iface;
    // Another handle holds the interface. Claiming it again through the same handle succeeds and
    // is counted again.
    if ((d.claimed_mask & bit) && !(h->claimed_mask & bit)) {
        d.counters["claim_failures"]++;
        return LIBUSB_ERROR_BUSY;
    }
    d.claimed_mask |= bit;
    h->claimed_mask |= bit;
    d.counters["claims"]++;
    return 0;
}

FAKE_API int libusb_release_interface(libusb_device_handle* h, int iface)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (!h || iface < 0 || iface > 30)
        return LIBUSB_ERROR_INVALID_PARAM;
    Device& d = *h->device->dev;
    int bit = 1 << iface;
    // Presence is not checked, so an interface can still be released after the device was
    // unplugged.
    if (!(h->claimed_mask & bit))
        return LIBUSB_ERROR_NOT_FOUND;
    h->claimed_mask &= ~bit;
    d.claimed_mask &= ~bit;
    d.counters["releases"]++;
    return 0;
}

FAKE_API int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                  int* transferred, unsigned int)
{
    std::lock_guard<std::mutex> lock(state().mu);
    if (transferred)
        *transferred = 0;
    if (!h || !data || length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    Device& d = *h->device->dev;
    if (!d.present)
        return LIBUSB_ERROR_NO_DEVICE;
    // The transfer goes on without a claim; the counter lets a test notice it.
    if (!h->claimed_mask)
        d.counters["unclaimed_transfers"]++;
    if (endpoint == 0x02) {
        d.last_out.assign(data, data + length);
        d.counters["out_messages"]++;
        // The replies are made and queued before this call returns, so a following IN transfer
        // finds them waiting.
        answer(d, data, length);
        if (transferred)
            *transferred = length;
        return 0;
    }
    if (endpoint == 0x82) {
        // Reports a timeout at once instead of waiting, whatever timeout the caller passed.
        if (d.replies.empty())
            return LIBUSB_ERROR_TIMEOUT;
        Bytes r = std::move(d.replies.front());
        d.replies.pop_front();
        d.counters["in_messages"]++;
        // The message has already left the queue, so the part that does not fit is lost and the
        // next read starts with the next message.
        if (r.size() > size_t(length)) {
            memcpy(data, r.data(), size_t(length));
            if (transferred)
                *transferred = length;
            return LIBUSB_ERROR_OVERFLOW;
        }
        if (!r.empty())
            memcpy(data, r.data(), r.size());
        if (transferred)
            *transferred = int(r.size());
        return 0;
    }
    return LIBUSB_ERROR_PIPE;
}
