/*
 * Carries a single command from object to bytes and its reply back again. request serializes into
 * m_request, wrapping first for secure messaging; DeviceIO exchanges the buffers with the device;
 * the response methods unwrap, parse and check the status. The steps share one ZumiProtocol_Base,
 * because m_wrapped and the keys used for the request also decide how the reply is read.
 */
#include "card/zumi_protocol.h"

#include "base/zq_wipe.h"
#include "device/device_base.h"

#include <cstring>
#include <memory>

unsigned char* zumi_dev_enc_key(device_base* dev) { return dev ? dev->sm_enc_keys() : nullptr; }

unsigned char* zumi_dev_mac_key(device_base* dev) { return dev ? dev->sm_mac_keys() : nullptr; }

ZumiProtocol_Base::ZumiProtocol_Base()
    : m_request_length(ZUMI_BUFFER_SIZE), m_response_length(ZUMI_BUFFER_SIZE), m_last_sw(0), m_wrapped(0), m_sm(0)
{
    memset(m_enc_key, 0, sizeof m_enc_key);
    memset(m_mac_key, 0, sizeof m_mac_key);
}

// Delegating first gives the keys and lengths defined values, so a null key pointer just leaves
// that key at its default.
ZumiProtocol_Base::ZumiProtocol_Base(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
    : ZumiProtocol_Base()
{
    if (enc_key)
        memcpy(m_enc_key, enc_key, sizeof m_enc_key);
    if (mac_key)
        memcpy(m_mac_key, mac_key, sizeof m_mac_key);
    m_sm = sm;
}

ZumiProtocol_Base::~ZumiProtocol_Base()
{
    // The copies of the channel keys and the buffers (PINs, keys) are secrets.
    zq_wipe(m_enc_key, sizeof m_enc_key);
    zq_wipe(m_mac_key, sizeof m_mac_key);
    zq_wipe(m_request, sizeof m_request);
    zq_wipe(m_response, sizeof m_response);
}

int ZumiProtocol_Base::serialize_apdu(apdu* cmd)
{
    // Cleared before anything can fail, so an earlier wrapped command cannot make a later plain
    // reply go through decryption.
    m_wrapped = 0;
    if (!cmd)
        return ZUMI_ERR_ENCODE;
    // Wrapping changes the command object itself, so it has to happen before serialize turns it
    // into bytes.
    if (cmd->is_sm()) {
        m_wrapped = 1;
        if (cmd->gen_sm_apdu(m_enc_key, m_mac_key) != 0)
            return ZUMI_ERR_WRAP;
    }
    // In and out: the capacity of m_request going in, the bytes used coming back. The member is
    // updated on success alone.
    int length = ZUMI_BUFFER_SIZE;
    if (cmd->serialize(m_request, &length) != 0)
        return ZUMI_ERR_ENCODE;
    m_request_length = length;
    return 0;
}

int ZumiProtocol_Base::request(apdu* cmd)
{
    // Takes ownership, so the command is deleted on success and failure alike.
    std::unique_ptr<apdu> owned(cmd);
    return serialize_apdu(owned.get());
}

// Returns either the card's status word or ZUMI_ERR_REPLY in the same integer.
unsigned int ZumiProtocol_Base::deserialize_apdu(apdu* resp)
{
    if (!resp || m_response_length < 2 || m_response_length > ZUMI_BUFFER_SIZE)
        return ZUMI_ERR_REPLY;
    // Two bytes are a bare status word with nothing to decrypt, even after a wrapped command.
    if (m_wrapped && m_response_length > 2) {
        unsigned char sw1 = m_response[m_response_length - 2];
        unsigned char sw2 = m_response[m_response_length - 1];
        int plain = 0;
        if (resp->decrypt_sm_apdu(m_response, m_response_length - 2, &plain, m_enc_key, m_mac_key) != 0)
            return ZUMI_ERR_REPLY;
        // The status word is put back right behind the plaintext: 50 bytes that decrypt to 16
        // become a reply of 18. As the buffer is rewritten in place, a wrapped reply should be
        // read once only.
        m_response[plain] = sw1;
        m_response[plain + 1] = sw2;
        m_response_length = plain + 2;
    }
    if (resp->deserialize(m_response, m_response_length) != 0)
        return ZUMI_ERR_REPLY;
    return resp->get_sw();
}

int ZumiProtocol_Base::Zumi_Response_Begin(apdu* resp)
{
    unsigned int v = deserialize_apdu(resp);
    m_last_sw = v;
    // Status 0x9000 becomes 0; anything else is returned as it is, so 0x6A82 reaches the caller as
    // 0x6A82.
    return v == 0x9000 ? 0 : (int)v;
}

int ZumiProtocol_Base::Zumi_Response_WithoutData()
{
    apdu resp;
    return Zumi_Response_Begin(&resp);
}

int ZumiProtocol_Base::Zumi_Response_WithData(unsigned char* out, int* length)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    unsigned char* data = resp.get_response_data(&n);
    // *length is the capacity of out. It is overwritten only after the copy, so a refused reply
    // leaves it unchanged.
    if (!length || *length < n || (n > 0 && !out))
        return ZUMI_ERR_BUFFER;
    if (n > 0)
        memcpy(out, data, (size_t)n);
    *length = n;
    return 0;
}

// Puts a reply in place without a device. m_wrapped stays as the last request set it, so the bytes
// must be in the form that request calls for.
int ZumiProtocol_Base::set_response(const unsigned char* data, int length)
{
    if (length < 0 || length > ZUMI_BUFFER_SIZE || (length > 0 && !data))
        return 1;
    if (length > 0)
        memcpy(m_response, data, (size_t)length);
    m_response_length = length;
    return 0;
}

int ZumiProtocol_Base::set_sm_keys(const unsigned char* enc_key, const unsigned char* mac_key)
{
    if (enc_key)
        memcpy(m_enc_key, enc_key, sizeof m_enc_key);
    if (mac_key)
        memcpy(m_mac_key, mac_key, sizeof m_mac_key);
    return 0;
}

int zumiapi_base::SetDevicePtr(device_base* dev, int sm)
{
    m_dev = dev;
    m_sm = sm;
    return 0;
}

int zumiapi_base::DeviceIO(ZumiProtocol_Base* p)
{
    if (!m_dev || !p)
        return 1;
    // Restores the full capacity, because the previous exchange left the size of its reply here.
    p->m_response_length = ZUMI_BUFFER_SIZE;
    int rc = m_dev->device_io(p->m_request, p->m_request_length, p->m_response, &p->m_response_length);
    if (rc)
        return rc;
    // A transport never delivers more than its buffer; treat anything else as a failed receive.
    if (p->m_response_length < 0 || p->m_response_length > ZUMI_BUFFER_SIZE) {
        p->m_response_length = 0;
        return 2;
    }
    return 0;
}

// Raw exchange without wrapping or status check. It gives 1 for a missing device or bad command
// and 2 for a bad response buffer; other results come from the device.
int zumiapi_base::DeviceIO(unsigned char* command, int length, unsigned char* response, int* response_length)
{
    if (!m_dev)
        return 1;
    if (!command || length < 0)
        return 1;
    if (!response || !response_length || *response_length < 0)
        return 2;
    return m_dev->device_io(command, length, response, response_length);
}

// The argument is ignored. Without a device both transaction calls return 1.
long zumiapi_base::BeginTransaction(unsigned long) { return m_dev ? m_dev->begin_transaction() : 1; }

long zumiapi_base::EndTransaction() { return m_dev ? m_dev->end_transaction() : 1; }
