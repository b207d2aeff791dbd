#include "device/mac_device_scard.h"

#include <cstdio>
#include <cstring>
#include <string>


namespace {

const DWORD kPreferred = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
const int kConnectAttempts = 10;

void copy_cut(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

}  // namespace

LONG scard_list_reader_names(SCARDCONTEXT context, std::string& names)
{
    names.clear();
    // The list may grow between the size query and the listing; try again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD length = 0;
        LONG rv = SCardListReaders(context, nullptr, nullptr, &length);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        if (length == 0)
            return SCARD_S_SUCCESS;
        std::string buffer(length, '\0');
        rv = SCardListReaders(context, nullptr, &buffer[0], &length);
        if (rv == SCARD_E_INSUFFICIENT_BUFFER)
            continue;
        if (rv != SCARD_S_SUCCESS)
            return rv;
        if (length > buffer.size())
            length = static_cast<DWORD>(buffer.size());
        buffer.resize(length);
        names.swap(buffer);
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
}

int mac_scard_discover::split_strings(char* filter, char tokens[16][64])
{
    return split_device_filter(filter, tokens, 16) == 0 ? 1 : 0;
}

int mac_scard_discover::identify_device(char* filter, char* reader_name)
{
    char tokens[16][64];
    split_strings(filter, tokens);
    if (!reader_name)
        return 1;
    for (int i = 0; i < 16 && tokens[i][0]; ++i) {
        if (strstr(reader_name, tokens[i]))
            return 0;
    }
    return 1;
}

int mac_scard_discover::discover_devices(char* filter, char paths[32][256])
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return 0;
    std::string names;
    LONG rv = scard_list_reader_names(context, names);
    if (rv != SCARD_S_SUCCESS || names.size() < 2) {
        SCardReleaseContext(context);
        return 0;
    }
    char tokens[16][64];
    split_strings(filter, tokens);
    int kept = 0;
    size_t pos = 0;
    while (pos < names.size() && kept < 32) {
        const char* name = names.c_str() + pos;
        size_t len = strnlen(name, names.size() - pos);
        if (len == 0)
            break;
        for (int i = 0; i < 16 && tokens[i][0]; ++i) {
            if (strstr(name, tokens[i])) {
                copy_cut(paths[kept], 256, name);
                ++kept;
                break;
            }
        }
        pos += len + 1;
    }
    SCardReleaseContext(context);
    return kept;
}

mac_device_scard::mac_device_scard(const char* reader_name)
    : m_state(DEV_CREATED), m_context(0), m_card(0), m_protocol(SCARD_PROTOCOL_T1),
      m_response_length(0), m_timeout(0)
{
    copy_cut(m_reader_name, sizeof m_reader_name, reader_name);
    m_dev_name[0] = '\0';
    memset(m_response, 0, sizeof m_response);
}

mac_device_scard::~mac_device_scard()
{
    close();
}

int mac_device_scard::open()
{
    close();
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context);
    if (rv != SCARD_S_SUCCESS) {
        m_context = 0;
        return static_cast<int>(rv);
    }
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        rv = connect_once();
        if (rv == SCARD_S_SUCCESS)
            return 0;
    }
    close();
    return static_cast<int>(rv);
}

LONG mac_device_scard::connect_once()
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rv = SCardConnect(m_context, m_reader_name, SCARD_SHARE_SHARED, kPreferred, &card, &protocol);
    if (rv == SCARD_S_SUCCESS) {
        m_card = card;
        m_protocol = protocol;
    }
    return rv;
}

int mac_device_scard::close()
{
    if (m_card) {
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
    }
    if (m_context) {
        SCardReleaseContext(m_context);
        m_context = 0;
    }
    return 0;
}

int mac_device_scard::send_data(unsigned char* command, int length)
{
    m_response_length = 0;
    memset(m_response, 0, sizeof m_response);
    if (!command || length <= 0 || length > DEV_REPLY_MAX)
        return static_cast<int>(SCARD_E_INVALID_PARAMETER);
    unsigned char transmit[DEV_REPLY_MAX];
    memcpy(transmit, command, static_cast<size_t>(length));

    unsigned char reply[DEV_REPLY_MAX];
    DWORD reply_length = sizeof reply;
    LONG rv = SCardTransmit(m_card, SCARD_PCI_T1, transmit, static_cast<DWORD>(length), nullptr,
                            reply, &reply_length);
    if (rv != SCARD_S_SUCCESS) {
        if (rv == SCARD_W_RESET_CARD || rv == SCARD_W_REMOVED_CARD) {
            DWORD protocol = 0;
            LONG re = SCardReconnect(m_card, SCARD_SHARE_SHARED, kPreferred, SCARD_LEAVE_CARD, &protocol);
            if (re != SCARD_S_SUCCESS)
                return static_cast<int>(re);
            m_protocol = protocol;
        }
        // One resend, whatever the first failure was.
        reply_length = sizeof reply;
        rv = SCardTransmit(m_card, SCARD_PCI_T1, transmit, static_cast<DWORD>(length), nullptr,
                           reply, &reply_length);
        if (rv != SCARD_S_SUCCESS)
            return static_cast<int>(rv);
    }
    if (reply_length > sizeof reply)
        reply_length = sizeof reply;
    memcpy(m_response, reply, reply_length);
    m_response_length = reply_length;
    return 0;
}

int mac_device_scard::receive_data(unsigned char* out, int* out_length)
{
    if (m_response_length < 2)
        return 3;
    // The caller's length is the capacity of out: never write past it.
    if (!out || !out_length || *out_length < 0 ||
        static_cast<unsigned long long>(*out_length) < m_response_length)
        return 4;
    memcpy(out, m_response, static_cast<size_t>(m_response_length));
    *out_length = static_cast<int>(m_response_length);
    return 0;
}

int mac_device_scard::device_io(unsigned char* command, int length, unsigned char* out, int* out_length)
{
    return device_send_receive(this, command, length, out, out_length);
}

int mac_device_scard::set_comm_timeout(int milliseconds)
{
    m_timeout = milliseconds;
    return m_timeout;
}

const char* mac_device_scard::get_dev_path() { return m_reader_name; }
void mac_device_scard::set_dev_state(enmDevState state) { m_state = state; }
enmDevState mac_device_scard::get_dev_state() { return m_state; }
long mac_device_scard::get_device_type() { return 2; }
long mac_device_scard::begin_transaction() { return 0; }
long mac_device_scard::end_transaction() { return 0; }

long mac_device_scard::send_raw_data(unsigned char*, int, unsigned char* command, long length)
{
    if (length < 0 || length > DEV_REPLY_MAX)
        return SCARD_E_INVALID_PARAMETER;
    return send_data(command, static_cast<int>(length));
}

long mac_device_scard::receive_raw_data(unsigned char*, int, unsigned char* out, long* out_length)
{
    if (!out || !out_length || *out_length < 0 ||
        static_cast<unsigned long long>(*out_length) < m_response_length)
        return 4;
    memcpy(out, m_response, static_cast<size_t>(m_response_length));
    *out_length = static_cast<long>(m_response_length);
    return 0;
}

const char* mac_device_scard::get_dev_name() { return m_reader_name; }

const char* mac_device_scard::set_dev_name(char* name)
{
    copy_cut(m_dev_name, sizeof m_dev_name, name);
    return m_dev_name;
}

long mac_device_scard::reset(long error)
{
    if (error == static_cast<long>(SCARD_E_SERVICE_STOPPED)) {
        close();
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context);
        if (rv == SCARD_S_SUCCESS)
            rv = connect_once();
        if (rv != SCARD_S_SUCCESS) {
            close();
            return rv;
        }
        return 0;
    }
    if (error == static_cast<long>(SCARD_W_RESET_CARD) || error == static_cast<long>(SCARD_W_REMOVED_CARD)) {
        DWORD protocol = 0;
        LONG rv = SCardReconnect(m_card, SCARD_SHARE_SHARED, kPreferred, SCARD_LEAVE_CARD, &protocol);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        m_protocol = protocol;
    }
    return 0;
}
