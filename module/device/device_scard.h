#pragma once
// USB CCID transport and USB discovery.
#include "device/device_base.h"

#include <libusb.h>

class scard_discover {
public:
    // Paths of the matching USB devices, at most 32; the count or a negative
    // USB library error.
    int discover_devices(char* filter, char paths[32][256]);
    // 0 with the path written when the device matches one of the filter's
    // first 8 tokens, else 1.
    int inquiry_identify(libusb_device* device, char* filter, char* path_out);
    int split_strings(char* filter, char tokens[8][64]);
};

// First three filter tokens; 1 no token, 2 only one, else 0.
int split_filter_strings(char* filter, char* first, char* second, char* third);

// "scard_vid_%04x&pid_%04x&addr_%04x" of a device; false when its descriptor
// cannot be read.
bool usb_device_path(libusb_device* device, char* out, size_t size);

// CCID message types and status bits.
enum {
    CCID_PC_TO_RDR_ICC_POWER_ON = 0x62,
    CCID_PC_TO_RDR_XFR_BLOCK = 0x6F,
    CCID_RDR_TO_PC_DATA_BLOCK = 0x80,
    CCID_HEADER_SIZE = 10,
    CCID_MESSAGE_MAX = 2048
};

// Results of receive_data besides 0 and the USB library's negative errors.
enum {
    CCID_ERR_SHORT = 1,                             // fewer bytes than the message header
    CCID_ERR_MALFORMED = 3,                         // wrong message type or sequence, failed command status
    CCID_ERR_OVERFLOW = 4,                          // reply data larger than the caller's buffer
    CCID_ERR_TOO_LONG = LIBUSB_ERROR_INVALID_PARAM  // command does not fit one message
};

// Outcome of checking one bulk-IN message besides the errors above.
enum {
    CCID_SKIP_STALE = 5,          // reply to an earlier message: read again
    CCID_SKIP_TIME_EXTENSION = 6  // the card asks for more time: read again
};

// Checks one RDR_to_PC_DataBlock of length bytes against the sequence number
// of the message sent. 0: the data (never more than arrived behind the
// header) is copied to out and its length written; CCID_ERR_SHORT,
// CCID_ERR_MALFORMED, CCID_ERR_OVERFLOW (more data than capacity) or one of
// the CCID_SKIP_* values, with out and *out_length untouched.
int ccid_check_reply(const unsigned char* message, int length, unsigned char expected_seq, unsigned char* out,
                     int capacity, int* out_length);

class device_scard : public device_base {
public:
    explicit device_scard(const char* path);
    ~device_scard() override;

    int open() override;
    int close() override;
    int send_data(unsigned char* command, int length) override;
    int receive_data(unsigned char* out, int* out_length) override;
    int device_io(unsigned char* command, int length, unsigned char* out, int* out_length) override;
    int set_comm_timeout(int milliseconds) override;
    const char* get_dev_path() override;
    void set_dev_state(enmDevState state) override;
    enmDevState get_dev_state() override;
    long get_device_type() override;
    long begin_transaction() override;
    long end_transaction() override;

    libusb_device* identify_device(libusb_device* device);
    int get_ccid_interface_id(libusb_device* device);
    int claim();
    int poweron();
    int release();

private:
    int read_reply(unsigned char* data, int* data_length, int capacity, unsigned char expected_seq);
    int bulk_out(unsigned char* message, int length);
    void fill_header(unsigned char* message, unsigned char type, int data_length);

    unsigned char m_ep_in;
    unsigned char m_ep_out;
    int m_interface;
    bool m_interface_is_ccid;
    char m_path[256];
    enmDevState m_state;
    int m_timeout;
    libusb_device_handle* m_handle;
    unsigned char m_slot;
    unsigned char m_seq;
    unsigned char m_last_seq;  // sequence number of the last message sent
    libusb_context* m_ctx;
    int m_claimed;
};
