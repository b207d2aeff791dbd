#pragma once
// PC/SC reader transport and reader discovery.
#include "device/device_base.h"

#include <string>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

class mac_scard_discover {
public:
    // Names of the readers that match the filter, at most 32; the count.
    int discover_devices(char* filter, char paths[32][256]);
    // 0 when the name contains one of the filter's first 16 tokens.
    int identify_device(char* filter, char* reader_name);
    // 1 when the filter has no token, else 0.
    int split_strings(char* filter, char tokens[16][64]);
};

// Lists the reader names of a context into a buffer of the size PC/SC
// reports. SCARD_S_SUCCESS with the multi-string in names; any other
// result leaves names empty.
LONG scard_list_reader_names(SCARDCONTEXT context, std::string& names);

class mac_device_scard : public device_base {
public:
    explicit mac_device_scard(const char* reader_name);
    ~mac_device_scard() override;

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

    virtual long send_raw_data(unsigned char* unused, int unused_length, unsigned char* command, long length);
    virtual long receive_raw_data(unsigned char* unused, int unused_length, unsigned char* out, long* out_length);
    virtual const char* get_dev_name();
    virtual const char* set_dev_name(char* name);

    // Recovers the connection after a failed call; 0 or the PC/SC error.
    long reset(long error);

    void end_card_call() override;
    bool reselect_before_next() override;

private:
    LONG connect_once();
    // Takes the card for the running card call (first command of the call).
    LONG join_card_call(const unsigned char* command, int length);
    LONG transmit(const unsigned char* command, int length, unsigned char* reply, DWORD* reply_length);
    // Keeps or forgets the last selection after a command was answered.
    void track_selection(const unsigned char* command, int length, const unsigned char* reply, DWORD reply_length);
    void note_failure(LONG rv);
    // Runs the call's start hook before the first command that depends on
    // the current folder.
    void start_folder(const unsigned char* command, int length);

    char m_reader_name[256];
    char m_dev_name[257];
    enmDevState m_state;
    SCARDCONTEXT m_context;
    SCARDHANDLE m_card;
    DWORD m_protocol;
    unsigned char m_response[DEV_REPLY_MAX];
    unsigned long long m_response_length;
    int m_timeout;
    // Within a card call: the transaction is held, and the last selection
    // that nothing has changed since (its command and the card's reply).
    bool m_in_call = false;
    bool m_starting_call = false;
    bool m_folder_pending = false;
    std::string m_selection;
    std::string m_selection_reply;
};
