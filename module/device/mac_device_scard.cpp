#include "device/mac_device_scard.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const DWORD kPreferred = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
const int kConnectAttempts = 10;

void copy_cut(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

// Results that say the card, its reader or the card service has gone.
bool gone_error(LONG rv)
{
    switch (rv) {
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_INVALID_HANDLE:
    case SCARD_E_NO_READERS_AVAILABLE: return true;
    default: return false;
    }
}

// SELECT in the plain or the wrapped class.
bool is_select(const unsigned char* c, int n) { return n >= 2 && (c[0] & ~0x04) == 0x00 && c[1] == 0xA4; }

// A SELECT that leaves the same selection however often it is sent: a path
// from the MF (plain or wrapped: the wrapping of the same command gives the
// same bytes), or the MF by its id.
bool is_repeatable_select(const unsigned char* c, int n)
{
    if (n < 5 || !is_select(c, n))
        return false;
    if (c[2] == 0x08)
        return true;
    return c[0] == 0x00 && c[2] == 0x00 && n >= 7 && c[4] == 2 && c[5] == 0x3F && c[6] == 0x00;
}

// Commands of this card that change neither the current folder nor, in a
// way a later selection depends on, the current file.
bool keeps_selection(const unsigned char* c, int n)
{
    if (n < 2)
        return false;
    unsigned char cla = c[0] & ~0x04, ins = c[1];
    if (cla == 0x00) {
        switch (ins) {
        case 0x20:
        case 0x82:
        case 0x84:
        case 0x88:
        case 0xCA:
        case 0xDA: return true;
        case 0xA4:
            // An EF of the current folder (by id, or by name with P2 01)
            // keeps that folder current.
            return n >= 4 && (c[2] == 0x02 || (c[2] == 0x04 && c[3] == 0x01));
        default: return false;
        }
    }
    if (cla == 0x80) {
        switch (ins) {
        case 0x01:
        case 0x03:
        case 0x05:
        case 0x16:
        case 0x17:
        case 0x32:
        case 0x44:
        case 0x45:
        case 0x46:
        case 0x47:
        case 0x48:
        case 0x51:
        case 0x52:
        case 0x53:
        case 0x71:
        case 0x72:
        case 0x73:
        // The key commands name their key files by id.
        case 0x81:
        case 0x82:
        case 0x83:
        case 0x84:
        case 0x85:
        case 0x86:
        case 0x87:
        case 0x88:
        case 0x89:
        case 0x8A:
        case 0x8B: return true;
        case 0x42: {
            // CREATE FILE of an EF (first data byte 01) leaves the folder;
            // a new folder becomes the current one. Wrapped data is not read.
            if (c[0] & 0x04 || n < 6)
                return false;
            int data = c[4] ? 5 : 7;
            return n > data && c[data] == 0x01;
        }
        case 0x43:
            // DELETE FILE of a child by id or name; P1 00 deletes the current file or folder.
            return n >= 4 && (c[2] == 0x02 || c[2] == 0x03);
        default: return false;
        }
    }
    return false;
}

// Commands whose effect does not depend on the current folder: the card's
// data objects other than the folder's own (0106, 0107), the label write,
// random bytes from the generator (not a challenge a proof would answer),
// the device queries and the clearing of the security state. A call that
// sends only these needs no selection of the application folder.
bool ignores_folder(const unsigned char* c, int n)
{
    if (n < 4)
        return false;
    unsigned char cla = c[0] & ~0x04, ins = c[1], p1 = c[2], p2 = c[3];
    if (cla == 0x00) {
        switch (ins) {
        case 0xCA:
            return p1 == 0x01 && (p2 == 0x01 || p2 == 0x02 || p2 == 0x03 || p2 == 0x04 || p2 == 0x08 || p2 == 0x09);
        case 0xDA: return p1 == 0x01 && p2 == 0x01;
        case 0x84: return p1 == 0x01;
        default: return false;
        }
    }
    if (cla == 0x80) {
        switch (ins) {
        case 0x01:
        case 0x03:
        case 0x05:
        case 0x16:
        case 0x35: return true;
        default: return false;
        }
    }
    return false;
}

// No card in the reader (or no reader): connecting again does not change that.
bool no_card_error(LONG rv)
{
    switch (rv) {
    case SCARD_E_NO_SMARTCARD:
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_NO_READERS_AVAILABLE:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_INVALID_HANDLE: return true;
    default: return false;
    }
}

// The card service's context that discovery and every reader connection of
// this process share: each context of its own costs the service a client
// thread. Established on first use; again in a forked child (the parent's
// belongs to the parent) and after the service restarted. Kept while idle.
std::mutex g_context_mutex;
SCARDCONTEXT g_context = 0;
pid_t g_context_pid = 0;

// Results that say the context no longer reaches the card service.
bool stale_context_error(LONG rv)
{
    return rv == SCARD_E_INVALID_HANDLE || rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED;
}

LONG take_context(SCARDCONTEXT* out, bool fresh)
{
    std::lock_guard<std::mutex> lock(g_context_mutex);
    pid_t pid = getpid();
    if (g_context && g_context_pid == pid && fresh) {
        SCardReleaseContext(g_context);
        g_context = 0;
    }
    if (!g_context || g_context_pid != pid) {
        SCARDCONTEXT c = 0;
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c);
        if (rv != SCARD_S_SUCCESS) {
            g_context = 0;
            *out = 0;
            return rv;
        }
        g_context = c;
        g_context_pid = pid;
    }
    *out = g_context;
    return SCARD_S_SUCCESS;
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
    if (take_context(&context, false) != SCARD_S_SUCCESS)
        return 0;
    std::string names;
    LONG rv = scard_list_reader_names(context, names);
    if (stale_context_error(rv) && take_context(&context, true) == SCARD_S_SUCCESS)
        rv = scard_list_reader_names(context, names);
    if (rv != SCARD_S_SUCCESS || names.size() < 2)
        return 0;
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
    return kept;
}

mac_device_scard::mac_device_scard(const char* reader_name)
    : m_state(DEV_CREATED), m_context(0), m_card(0), m_protocol(SCARD_PROTOCOL_T1), m_response_length(0), m_timeout(0)
{
    copy_cut(m_reader_name, sizeof m_reader_name, reader_name);
    m_dev_name[0] = '\0';
    memset(m_response, 0, sizeof m_response);
}

mac_device_scard::~mac_device_scard() { close(); }

int mac_device_scard::open()
{
    close();
    LONG rv = take_context(&m_context, false);
    if (rv != SCARD_S_SUCCESS) {
        m_context = 0;
        return static_cast<int>(rv);
    }
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        rv = connect_once();
        // The shared context outlived the card service: a new one, once.
        if (stale_context_error(rv) && attempt == 0 && take_context(&m_context, true) == SCARD_S_SUCCESS)
            rv = connect_once();
        if (rv == SCARD_S_SUCCESS)
            return 0;
        if (no_card_error(rv))
            break;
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
    end_card_call();
    if (m_card) {
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
    }
    // The context is the process's shared one: it stays.
    m_context = 0;
    return 0;
}

void mac_device_scard::note_failure(LONG rv)
{
    if (gone_error(rv)) {
        mark_gone();
        return;
    }
    // A failed exchange may mean the card has just left the reader.
    DWORD state = 0, protocol = 0, atr_length = 0, name_length = 0;
    LONG st = SCardStatus(m_card, nullptr, &name_length, &state, &protocol, nullptr, &atr_length);
    if (gone_error(st) || (st == SCARD_S_SUCCESS && (state & SCARD_ABSENT)))
        mark_gone();
}

LONG mac_device_scard::join_card_call(const unsigned char* command, int length)
{
    LONG rv = SCardBeginTransaction(m_card);
    if (rv == SCARD_W_REMOVED_CARD) {
        // Taken out since the last call (and maybe put back): whatever the
        // module knew of that card session is void, so the call stops here.
        mark_gone();
        return rv;
    }
    if (rv == SCARD_W_RESET_CARD) {
        // Another application reset the card: reconnect and go on.
        DWORD protocol = 0;
        LONG re = SCardReconnect(m_card, SCARD_SHARE_SHARED, kPreferred, SCARD_LEAVE_CARD, &protocol);
        if (re != SCARD_S_SUCCESS) {
            note_failure(re);
            return re;
        }
        m_protocol = protocol;
        rv = SCardBeginTransaction(m_card);
    }
    if (rv != SCARD_S_SUCCESS) {
        note_failure(rv);
        return rv;
    }
    m_in_call = true;
    m_selection.clear();
    m_selection_reply.clear();
    card_call_enlist(this);
    // Another application may have selected anything since the last call:
    // the start hook runs before the first command that depends on it.
    m_folder_pending = true;
    start_folder(command, length);
    return SCARD_S_SUCCESS;
}

void mac_device_scard::start_folder(const unsigned char* command, int length)
{
    if (!m_folder_pending || m_starting_call || ignores_folder(command, length))
        return;
    m_folder_pending = false;
    card_call_start_fn hook = card_call_start_hook();
    if (hook && !is_select(command, length)) {
        m_starting_call = true;
        hook(this);
        m_starting_call = false;
    }
}

bool mac_device_scard::reselect_before_next()
{
    if (!m_in_call || !card_call_start_hook())
        return false;
    m_folder_pending = true;
    return true;
}

void mac_device_scard::end_card_call()
{
    card_call_delist(this);
    if (!m_in_call)
        return;
    m_in_call = false;
    m_selection.clear();
    m_selection_reply.clear();
    if (m_card)
        SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
}

LONG mac_device_scard::transmit(const unsigned char* command, int length, unsigned char* reply, DWORD* reply_length)
{
    DWORD capacity = *reply_length;
    LONG rv = SCardTransmit(m_card, SCARD_PCI_T1, command, static_cast<DWORD>(length), nullptr, reply, reply_length);
    if (rv == SCARD_S_SUCCESS)
        return rv;
    if (rv == SCARD_W_RESET_CARD || rv == SCARD_W_REMOVED_CARD) {
        if (rv == SCARD_W_REMOVED_CARD)
            mark_gone();
        DWORD protocol = 0;
        LONG re = SCardReconnect(m_card, SCARD_SHARE_SHARED, kPreferred, SCARD_LEAVE_CARD, &protocol);
        if (re != SCARD_S_SUCCESS) {
            note_failure(re);
            return re;
        }
        m_protocol = protocol;
        // The reconnected card no longer holds the call's transaction.
        if (m_in_call)
            SCardBeginTransaction(m_card);
        m_selection.clear();
    }
    // One resend, whatever the first failure was.
    *reply_length = capacity;
    rv = SCardTransmit(m_card, SCARD_PCI_T1, command, static_cast<DWORD>(length), nullptr, reply, reply_length);
    if (rv != SCARD_S_SUCCESS) {
        note_failure(rv);
        // Within a call, a link to the card that failed twice leaves the
        // card's state unknown (it may have lost power): the module starts
        // again with it as with a new card.
        if (m_in_call && rv != SCARD_E_INVALID_PARAMETER && rv != SCARD_E_INSUFFICIENT_BUFFER)
            mark_gone();
    }
    return rv;
}

void mac_device_scard::track_selection(const unsigned char* command, int length, const unsigned char* reply,
                                       DWORD reply_length)
{
    bool ok = reply_length >= 2 && reply[reply_length - 2] == 0x90 && reply[reply_length - 1] == 0x00;
    if (is_repeatable_select(command, length) && ok) {
        m_selection.assign(reinterpret_cast<const char*>(command), static_cast<size_t>(length));
        m_selection_reply.assign(reinterpret_cast<const char*>(reply), reply_length);
    } else if (!keeps_selection(command, length)) {
        m_selection.clear();
        m_selection_reply.clear();
    }
}

int mac_device_scard::send_data(unsigned char* command, int length)
{
    m_response_length = 0;
    memset(m_response, 0, sizeof m_response);
    if (!command || length <= 0 || length > DEV_REPLY_MAX)
        return static_cast<int>(SCARD_E_INVALID_PARAMETER);
    unsigned char transmit_buffer[DEV_REPLY_MAX];
    memcpy(transmit_buffer, command, static_cast<size_t>(length));

    if (card_call_active() && !m_in_call && !m_starting_call && m_card) {
        LONG rv = join_card_call(transmit_buffer, length);
        if (rv != SCARD_S_SUCCESS)
            return static_cast<int>(rv);
        m_response_length = 0;
        memset(m_response, 0, sizeof m_response);
    } else if (m_in_call && m_folder_pending) {
        start_folder(transmit_buffer, length);
        m_response_length = 0;
        memset(m_response, 0, sizeof m_response);
    }
    // Within one call, a selection that is already in place is not sent again.
    if (m_in_call && !m_selection.empty() && m_selection.size() == static_cast<size_t>(length) &&
        memcmp(m_selection.data(), transmit_buffer, static_cast<size_t>(length)) == 0) {
        memcpy(m_response, m_selection_reply.data(), m_selection_reply.size());
        m_response_length = m_selection_reply.size();
        return 0;
    }

    unsigned char reply[DEV_REPLY_MAX];
    DWORD reply_length = sizeof reply;
    LONG rv = transmit(transmit_buffer, length, reply, &reply_length);
    if (rv != SCARD_S_SUCCESS) {
        m_selection.clear();
        m_selection_reply.clear();
        return static_cast<int>(rv);
    }
    if (reply_length > sizeof reply)
        reply_length = sizeof reply;
    if (m_in_call)
        track_selection(transmit_buffer, length, reply, reply_length);
    memcpy(m_response, reply, reply_length);
    m_response_length = reply_length;
    return 0;
}

int mac_device_scard::receive_data(unsigned char* out, int* out_length)
{
    if (m_response_length < 2)
        return 3;
    // The caller's length is the capacity of out: never write past it.
    if (!out || !out_length || *out_length < 0 || static_cast<unsigned long long>(*out_length) < m_response_length)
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
    if (!out || !out_length || *out_length < 0 || static_cast<unsigned long long>(*out_length) < m_response_length)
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
        LONG rv = take_context(&m_context, true);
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
