/*
 * Finds USB devices by filter and exchanges CCID messages with a smart card over libusb bulk
 * transfers. Discovery turns each match into a path string, and open() later walks the bus again
 * to find the device with that same string, so both must format paths alike. open() then picks the
 * interface, detaches a kernel driver from it and powers the card on. After that a command is one
 * send_data() followed by one receive_data(), tied together by the sequence number in m_last_seq.
 * The interface is claimed just around each transfer step and released after it.
 */
#include "device/device_scard.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// With 100 retries, claim() makes up to 101 attempts and sleeps 100 times 20 ms, so it can block
// for about two seconds before it gives up.
const int kClaimRetries = 100;  // after the first attempt
const int kClaimPauseMs = 20;
const int kMaxCommand = CCID_MESSAGE_MAX - CCID_HEADER_SIZE;  // 2038
const int kMaxStaleReplies = 8;                               // replies to earlier messages skipped per read
// Each accepted extension starts another read with the full m_timeout, so this bound, not the
// timeout alone, limits how long one reply can take.
const int kMaxTimeExtensions = 256;                           // time-extension replies accepted per read

// Cuts a long source to size - 1 characters and always terminates; a null source gives an empty
// string.
void copy_cut(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

}  // namespace

bool usb_device_path(libusb_device* device, char* out, size_t size)
{
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(device, &desc) != 0)
        return false;
    // The bus address tells apart two devices with the same ids. It is assigned when a device is
    // attached, so plugging the device in again can change its path.
    unsigned address = libusb_get_device_address(device) % 256;
    snprintf(out, size, "scard_vid_%04x&pid_%04x&addr_%04x", desc.idVendor, desc.idProduct, address);
    return true;
}

int scard_discover::split_strings(char* filter, char tokens[8][64])
{
    // Turns the splitter's result round: its 0 becomes 1 here, and any other value becomes 0.
    return split_device_filter(filter, tokens, 8) == 0 ? 1 : 0;
}

int scard_discover::inquiry_identify(libusb_device* device, char* filter, char* path_out)
{
    libusb_device_descriptor desc;
    if (!device || libusb_get_device_descriptor(device, &desc) != 0)
        return 1;
    char tokens[8][64];
    split_strings(filter, tokens);
    char id[64];
    snprintf(id, sizeof id, "vid_%04x&pid_%04x", desc.idVendor, desc.idProduct);
    // All eight rows are looked at whatever split_strings() returned, so the splitter must leave
    // unused rows empty. The match is exact and the ids are printed in lower case: vendor 0x1A2B
    // with product 0x3C needs the token "vid_1a2b&pid_003c".
    for (int i = 0; i < 8; ++i) {
        if (tokens[i][0] && strcmp(tokens[i], id) == 0) {
            unsigned address = libusb_get_device_address(device) % 256;
            // Must stay the same format as in usb_device_path(), because identify_device()
            // compares the two strings when the device is opened.
            snprintf(path_out, 256, "scard_vid_%04x&pid_%04x&addr_%04x", desc.idVendor, desc.idProduct, address);
            return 0;
        }
    }
    return 1;
}

int scard_discover::discover_devices(char* filter, char paths[32][256])
{
    // A context for this scan alone: the results are plain strings, so nothing returned depends on
    // it after libusb_exit().
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0 || !ctx)
        return LIBUSB_ERROR_OTHER;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
        libusb_exit(ctx);
        return static_cast<int>(n);
    }
    int kept = 0;
    for (ssize_t i = 0; i < n && kept < 32; ++i) {
        char path[256];
        if (inquiry_identify(list[i], filter, path) == 0) {
            memcpy(paths[kept], path, sizeof path);
            ++kept;
        }
    }
    // The 1 also drops the list's reference on each device. The list has to go before its context
    // does.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return kept;
}

// Each non-null output must hold 64 bytes; outputs without a token become empty strings, and null
// ones are skipped. Tokens after the third are ignored.
int split_filter_strings(char* filter, char* first, char* second, char* third)
{
    char rows[3][64];
    int n = 0;
    if (filter) {
        char head[1025];
        snprintf(head, sizeof head, "%s", filter);
        // Same splitting as the discoverers, over the first 1024 characters.
        size_t total = strlen(head);
        size_t i = 0;
        // Empty pieces do not count as tokens: "a||b" gives rows "a" and "b", n = 2 and an empty
        // third output. A piece longer than 63 characters is cut to fit its row.
        while (i < total && n < 3) {
            size_t start = i;
            while (i < total && head[i] != '|')
                ++i;
            size_t len = i - start;
            if (len > 0) {
                if (len > 63)
                    len = 63;
                memcpy(rows[n], head + start, len);
                rows[n][len] = '\0';
                ++n;
            }
            ++i;
        }
    }
    char* outs[3] = {first, second, third};
    for (int k = 0; k < 3; ++k) {
        if (outs[k])
            snprintf(outs[k], 64, "%s", k < n ? rows[k] : "");
    }
    if (n == 0)
        return 1;
    if (n == 1)
        return 2;
    return 0;
}

// Only stores the path and creates the object's own libusb context; no device is touched until
// open(). If the context cannot be created, m_ctx stays null and open() returns 1.
device_scard::device_scard(const char* path)
    : m_ep_in(0x82),
      m_ep_out(0x02),
      m_interface(1),
      m_interface_is_ccid(false),
      m_state(DEV_CREATED),
      m_timeout(20000),
      m_handle(nullptr),
      m_slot(0),
      m_seq(0),
      m_last_seq(0),
      m_ctx(nullptr),
      m_claimed(0)
{
    copy_cut(m_path, sizeof m_path, path);
    if (libusb_init(&m_ctx) != 0)
        m_ctx = nullptr;
}

device_scard::~device_scard()
{
    // The handle belongs to m_ctx, so it must be closed before the context is torn down.
    close();
    if (m_ctx)
        libusb_exit(m_ctx);
    m_ctx = nullptr;
}

// Returns the same pointer without taking a reference, so the result is valid only as long as the
// caller's device list or own reference.
libusb_device* device_scard::identify_device(libusb_device* device)
{
    char path[256];
    if (!device || !usb_device_path(device, path, sizeof path))
        return nullptr;
    return strcmp(path, m_path) == 0 ? device : nullptr;
}

int device_scard::get_ccid_interface_id(libusb_device* device)
{
    // Interface 0 is both a real number and the answer when nothing was found; this flag tells the
    // two apart for open().
    m_interface_is_ccid = false;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || !config) {
        config = nullptr;
        // With no readable active configuration, the first configuration of the device is used
        // instead.
        if (libusb_get_config_descriptor(device, 0, &config) != 0 || !config)
            return 0;
    }
    int found = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            if (itf.altsetting[a].bInterfaceClass == LIBUSB_CLASS_SMART_CARD) {
                found = itf.altsetting[a].bInterfaceNumber;
                m_interface_is_ccid = true;
                break;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

int device_scard::claim()
{
    if (!m_handle)
        return LIBUSB_ERROR_NO_DEVICE;
    int rc = LIBUSB_ERROR_OTHER;
    for (int attempt = 0; attempt <= kClaimRetries; ++attempt) {
        if (attempt > 0)
            usleep(kClaimPauseMs * 1000);
        rc = libusb_claim_interface(m_handle, m_interface);
        if (rc == 0) {
            m_claimed = 1;
            return 0;
        }
    }
    return rc;
}

int device_scard::release()
{
    // Makes release() harmless when nothing is claimed, as in close() after a finished exchange.
    if (!m_claimed || !m_handle) {
        m_claimed = 0;
        return 0;
    }
    m_claimed = 0;
    return libusb_release_interface(m_handle, m_interface);
}

void device_scard::fill_header(unsigned char* message, unsigned char type, int data_length)
{
    uint32_t len = static_cast<uint32_t>(data_length);
    message[0] = type;
    // The data length goes out low byte first: 300 (0x12C) becomes 2C 01 00 00. It does not count
    // the ten header bytes.
    message[1] = static_cast<unsigned char>(len);
    message[2] = static_cast<unsigned char>(len >> 8);
    message[3] = static_cast<unsigned char>(len >> 16);
    message[4] = static_cast<unsigned char>(len >> 24);
    message[5] = m_slot;
    // Remembers the number of this message for the matching read, then moves on; the counter wraps
    // from 255 to 0.
    m_last_seq = m_seq;
    message[6] = m_seq;
    m_seq = static_cast<unsigned char>(m_seq + 1);
    message[7] = 0;
    if (type == CCID_PC_TO_RDR_XFR_BLOCK) {
        message[8] = 0x00;
        message[9] = 0x08;
    } else {
        message[8] = 0;
        message[9] = 0;
    }
}

int device_scard::bulk_out(unsigned char* message, int length)
{
    int sent = 0;
    int rc = libusb_bulk_transfer(m_handle, m_ep_out, message, length, &sent, static_cast<unsigned>(m_timeout));
    // A partly sent message is no complete CCID command, so it counts as an I/O error even though
    // the transfer itself reported success.
    if (rc == 0 && sent != length)
        rc = LIBUSB_ERROR_IO;
    return rc;
}

int ccid_check_reply(const unsigned char* message, int length, unsigned char expected_seq, unsigned char* out,
                     int capacity, int* out_length)
{
    if (!message || length < CCID_HEADER_SIZE)
        return CCID_ERR_SHORT;
    if (message[0] != CCID_RDR_TO_PC_DATA_BLOCK)
        return CCID_ERR_MALFORMED;
    // Checked before the status, so that a failure reported for an earlier command is skipped and
    // not blamed on the current one.
    if (message[6] != expected_seq)
        return CCID_SKIP_STALE;
    // The top two bits of the status byte: 0x80 gives 2, a time extension, and 0x40 gives 1, a
    // failure.
    unsigned command_status = (message[7] >> 6) & 3;
    if (command_status == 2)
        return CCID_SKIP_TIME_EXTENSION;
    if (command_status != 0)  // failed (bError says why) or reserved
        return CCID_ERR_MALFORMED;
    uint32_t announced = static_cast<uint32_t>(message[1]) | (static_cast<uint32_t>(message[2]) << 8) |
                         (static_cast<uint32_t>(message[3]) << 16) | (static_cast<uint32_t>(message[4]) << 24);
    uint32_t arrived = static_cast<uint32_t>(length - CCID_HEADER_SIZE);
    // Trusting the smaller count keeps the copy inside what was received: 20 bytes announced in a
    // 22-byte message leave 12 behind the header, so 12 are copied.
    uint32_t n = announced < arrived ? announced : arrived;
    // The negative capacity has to be ruled out before the cast, which would turn -1 into
    // 4294967295. A null out is accepted when there is no data to copy.
    if (capacity < 0 || n > static_cast<uint32_t>(capacity) || (n && !out) || !out_length)
        return CCID_ERR_OVERFLOW;
    if (n)
        memcpy(out, message + CCID_HEADER_SIZE, n);
    *out_length = static_cast<int>(n);
    return 0;
}

// Reads the reply to the message with sequence number expected_seq: skips
// replies to earlier messages and time-extension replies, a bounded number
// of each.
int device_scard::read_reply(unsigned char* data, int* data_length, int capacity, unsigned char expected_seq)
{
    unsigned char message[CCID_MESSAGE_MAX];
    int stale = 0;
    int extensions = 0;
    for (;;) {
        int got = 0;
        int rc =
            libusb_bulk_transfer(m_handle, m_ep_in, message, sizeof message, &got, static_cast<unsigned>(m_timeout));
        if (rc != 0)
            return rc;
        rc = ccid_check_reply(message, got, expected_seq, data, capacity, data_length);
        if (rc == CCID_SKIP_STALE) {
            // Eight stale replies are passed over; the ninth ends the read.
            if (++stale > kMaxStaleReplies)
                return CCID_ERR_MALFORMED;
            continue;
        }
        if (rc == CCID_SKIP_TIME_EXTENSION) {
            if (++extensions > kMaxTimeExtensions)
                return CCID_ERR_MALFORMED;
            continue;
        }
        return rc;
    }
}

int device_scard::poweron()
{
    if (!m_handle)
        return LIBUSB_ERROR_NO_DEVICE;
    unsigned char message[CCID_HEADER_SIZE];
    fill_header(message, CCID_PC_TO_RDR_ICC_POWER_ON, 0);
    int rc = bulk_out(message, sizeof message);
    if (rc != 0)
        return rc;
    unsigned char atr[1024];
    int atr_length = 0;
    // The card's answer is read to confirm the power-on and to take it off the pipe; its bytes are
    // not kept.
    rc = read_reply(atr, &atr_length, sizeof atr, m_last_seq);
    if (rc > 0)
        rc = LIBUSB_ERROR_IO;  // keep 1 for "not on the bus"
    return rc;
}

int device_scard::open()
{
    // Drops a handle left by an earlier open(), including one whose power-on failed, before
    // m_handle is written again.
    close();
    if (!m_ctx)
        return 1;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(m_ctx, &list);
    if (n < 0)
        return 1;
    if (n == 0) {
        libusb_free_device_list(list, 1);
        return 1;
    }
    bool found = false;
    int result = 1;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* dev = identify_device(list[i]);
        if (!dev)
            continue;
        found = true;
        // The open handle holds its own reference to the device, so the list can be freed
        // afterwards. If opening fails, the loop tries a further device with the same path, and
        // the last error is returned when none opens.
        int rc = libusb_open(dev, &m_handle);
        if (rc != 0) {
            m_handle = nullptr;
            result = rc;
            continue;
        }
        // Find the CCID interface first: a kernel driver is detached from it
        // and from no other interface.
        m_interface = get_ccid_interface_id(dev);
        if (m_interface_is_ccid) {
            // 1 means a kernel driver holds the interface, which would keep it from being claimed;
            // 0 means it is free, and a negative value is an error that ends open().
            int active = libusb_kernel_driver_active(m_handle, m_interface);
            if (active == 1) {
                int d = libusb_detach_kernel_driver(m_handle, m_interface);
                if (d != 0) {
                    libusb_free_device_list(list, 1);
                    return d;
                }
            } else if (active != 0) {
                libusb_free_device_list(list, 1);
                return active;
            }
        }
        claim();
        rc = poweron();
        release();
        libusb_free_device_list(list, 1);
        return rc;
    }
    libusb_free_device_list(list, 1);
    return found ? result : 1;
}

int device_scard::close()
{
    if (m_handle) {
        release();
        libusb_close(m_handle);
        m_handle = nullptr;
    }
    m_claimed = 0;
    return 0;
}

int device_scard::send_data(unsigned char* command, int length)
{
    // Zero length is allowed and sends a bare header. The upper limit keeps header plus data
    // within the 2048-byte message buffer.
    if (!command || length < 0 || length > kMaxCommand)
        return CCID_ERR_TOO_LONG;
    if (!m_handle)
        return LIBUSB_ERROR_NO_DEVICE;
    unsigned char message[CCID_MESSAGE_MAX];
    fill_header(message, CCID_PC_TO_RDR_XFR_BLOCK, length);
    if (length)
        memcpy(message + CCID_HEADER_SIZE, command, static_cast<size_t>(length));
    claim();
    int rc = bulk_out(message, length + CCID_HEADER_SIZE);
    release();
    return rc;
}

int device_scard::receive_data(unsigned char* out, int* out_length)
{
    if (!out || !out_length)
        return CCID_ERR_OVERFLOW;
    if (!m_handle) {
        *out_length = 0;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // On entry *out_length is the capacity of out. It becomes the data length only on result 0;
    // negative errors set it to 0, and positive ones leave the capacity in it, so check the result
    // first.
    int capacity = *out_length;
    claim();
    int got = 0;
    // Expects the reply to the last message sent. If an earlier reply was never fetched, it
    // arrives here first and is skipped by its sequence number.
    int rc = read_reply(out, &got, capacity, m_last_seq);
    release();
    if (rc < 0) {
        *out_length = 0;
        return rc;
    }
    if (rc == 0)
        *out_length = got;
    return rc;
}

int device_scard::device_io(unsigned char* command, int length, unsigned char* out, int* out_length)
{
    return device_send_receive(this, command, length, out, out_length);
}

int device_scard::set_comm_timeout(int milliseconds)
{
    // Applies to each later bulk transfer, not to a whole command; libusb takes 0 as no time
    // limit.
    m_timeout = milliseconds;
    return m_timeout;
}

const char* device_scard::get_dev_path() { return m_path; }
// The state is kept purely for callers: open() and close() neither read nor change it.
void device_scard::set_dev_state(enmDevState state) { m_state = state; }
enmDevState device_scard::get_dev_state() { return m_state; }
long device_scard::get_device_type() { return 2; }
// Neither transaction call claims the interface or holds off other users; exclusive use lasts only
// from claim() to release() within a single step.
long device_scard::begin_transaction() { return 0; }
long device_scard::end_transaction() { return 0; }
