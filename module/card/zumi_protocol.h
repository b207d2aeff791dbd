#pragma once
// The frame shared by every card command.
//
// Adding a card command takes four small pieces; everything else (handle
// check, wrapping when the CLA carries 0x04, encoding, exchange, unwrapping,
// status word, result codes) is done here once:
//
//   1. builder   apdu_<family>_manager::create_apdu_<op>(args) -> new apdu
//                  apdu* a = new_apdu(APDU_CASE_2_AUTO, GetCLA(0x80), INS, P1, P2, "Label");
//                  a->set_lc_data(...); a->set_le(...); return a;
//   2. request   ZumiPrototcol_<Family>Manager::Zumi_<Op>_Request(args)
//                  { return request(apdu_<family>_manager(m_sm).create_apdu_<op>(args)); }
//   3. command   zumiapi_<family>mgr::<Op>(args)
//                  auto p = keyed<ZumiPrototcol_<Family>Manager>();   // or plain<...>()
//                  return run(p, p.Zumi_<Op>_Request(args),
//                             [&] { return p.Zumi_Response_WithData(out, len); });
//                A reply with a fixed layout gets its own Zumi_<Op>_Response that
//                starts with Zumi_Response_Begin and then checks the layout (3 when
//                it does not fit).
//   4. export    Tavrik_<Op>(device_base* dev, args)            (see tavrik_frame.h)
//                  { return tavrik_call<zumiapi_<family>mgr>(dev,
//                        [&](zumiapi_<family>mgr& api) { return api.<Op>(args); }); }
//                and the name appended to module/card/exports.txt.
#include "card/apdu.h"

#include <new>

class device_base;

const int ZUMI_BUFFER_SIZE = 4096;

// Card library results of the protocol layer.
enum {
    ZUMI_OK = 0,
    ZUMI_ERR_WRAP = 1,       // wrapping failed (also: bad handle, send failed)
    ZUMI_ERR_ENCODE = 2,     // cannot be encoded or built (also: receive failed)
    ZUMI_ERR_BUFFER = 3,     // reply does not fit the caller's buffer or the fixed layout
    ZUMI_ERR_FILEINFO = 4,   // unusable file information in a SELECT reply
    ZUMI_ERR_REPLY = 0x8005  // reply shorter than 2 bytes or failing its SM check
};

// Big-endian 32-bit fields of command data and replies.
inline void zumi_put_be32(unsigned char* p, unsigned long v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

inline unsigned long zumi_get_be32(const unsigned char* p)
{
    return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

// Allocates a command without throwing; a null result makes the request fail with 2.
inline apdu* new_apdu(int cse, int cla, int ins, int p1, int p2, const char* name)
{
    return new (std::nothrow) apdu(cse, (unsigned char)cla, ins, p1, p2, name);
}

// A command with a data field (left empty when length is 0) and, with le,
// asking for all the reply's data; null when it cannot be allocated.
inline apdu* new_apdu_data(int cse, int cla, int ins, int p1, int p2, const char* name, const unsigned char* data,
                           int length, bool le)
{
    apdu* a = new_apdu(cse, cla, ins, p1, p2, name);
    if (!a)
        return a;
    if (length > 0)
        a->set_lc_data(data, length);
    if (le)
        a->set_le(0);
    return a;
}

class ZumiProtocol_Base {
public:
    ZumiProtocol_Base();
    ZumiProtocol_Base(const unsigned char* enc_key, const unsigned char* mac_key, int sm);
    virtual ~ZumiProtocol_Base();
    ZumiProtocol_Base(const ZumiProtocol_Base&) = delete;
    ZumiProtocol_Base& operator=(const ZumiProtocol_Base&) = delete;

    // Wraps (when the CLA says so) and encodes one command into the request buffer: 0, 1, 2.
    int serialize_apdu(apdu* cmd);
    // serialize_apdu on a builder's fresh command, which it then deletes; a null command gives 2.
    int request(apdu* cmd);

    // Unwraps (after a wrapped command) and decodes the reply: the status word or 0x8005.
    unsigned int deserialize_apdu(apdu* resp);
    // Status-only reply: 0, the status word or 0x8005.
    int Zumi_Response_WithoutData();
    // Reply data copied to out when it fits *length: 0, the status word, 0x8005 or 3.
    int Zumi_Response_WithData(unsigned char* out, int* length);
    // First steps of a fixed-layout parser: 0 with the reply in resp, else the
    // status word or 0x8005 (already recorded as the last status word).
    int Zumi_Response_Begin(apdu* resp);

    int set_response(const unsigned char* data, int length);
    int set_sm_keys(const unsigned char* enc_key, const unsigned char* mac_key);

    unsigned char m_request[ZUMI_BUFFER_SIZE];
    int m_request_length;
    unsigned char m_response[ZUMI_BUFFER_SIZE];
    int m_response_length;
    unsigned int m_last_sw;
    unsigned char m_enc_key[APDU_SM_KEY_LEN];
    unsigned char m_mac_key[APDU_SM_KEY_LEN];
    int m_wrapped;
    int m_sm;
};

class zumiapi_base {
public:
    zumiapi_base() : m_dev(nullptr), m_sm(0) {}
    explicit zumiapi_base(device_base* dev) : m_dev(dev), m_sm(0) {}
    virtual ~zumiapi_base() {}

    int SetDevicePtr(device_base* dev, int sm);
    // Exchanges the protocol object's request for its response: 0, 1 send failed, 2 receive failed.
    int DeviceIO(ZumiProtocol_Base* p);
    // Raw exchange on the caller's buffers, no encoding and no wrapping.
    int DeviceIO(unsigned char* command, int length, unsigned char* response, int* response_length);
    long BeginTransaction(unsigned long ignored);
    long EndTransaction();

protected:
    // Protocol object carrying the device's channel keys and this call's switch.
    template <class P>
    P keyed() const;
    // Protocol object with zero keys and the switch off.
    template <class P>
    P plain() const
    {
        return P();
    }

    // One command: stop on a failed request, exchange, then parse the reply.
    template <class P, class Parse>
    int run(P& p, int built, Parse parse)
    {
        if (built)
            return built;
        int rc = DeviceIO(&p);
        if (rc)
            return rc;
        return parse();
    }

    device_base* m_dev;
    int m_sm;
};

unsigned char* zumi_dev_enc_key(device_base* dev);
unsigned char* zumi_dev_mac_key(device_base* dev);

template <class P>
P zumiapi_base::keyed() const
{
    return P(zumi_dev_enc_key(m_dev), zumi_dev_mac_key(m_dev), m_sm);
}
