#pragma once
// One card command and its reply as ISO 7816-4 APDUs, with the secure-messaging
// wrap of the command and unwrap of the reply.

// Cases: 1..4 short, 0x12..0x14 extended 2..4, 0x22..0x24 automatic 2..4
// (short or extended, decided when encoding). There is no extended case 1.
enum {
    APDU_CASE_1 = 1,
    APDU_CASE_2 = 2,
    APDU_CASE_3 = 3,
    APDU_CASE_4 = 4,
    APDU_CASE_2_EXT = 0x12,
    APDU_CASE_3_EXT = 0x13,
    APDU_CASE_4_EXT = 0x14,
    APDU_CASE_2_AUTO = 0x22,
    APDU_CASE_3_AUTO = 0x23,
    APDU_CASE_4_AUTO = 0x24
};

// Codec results; they never leave the protocol layer.
enum {
    APDU_ERR_CHECK = -1300,       // case, Lc, data and Le disagree; null input or output
    APDU_ERR_CAPACITY = -1303,    // output smaller than the encoding
    APDU_ERR_PARSE = -1305,       // malformed command bytes; wrapped reply shorter than its MAC
    APDU_ERR_ENCODING = -1400,    // no encoding for the case; reply shorter than 2 bytes
    APDU_ERR_SM_PADDING = -1600,  // unwrapped reply data with bad padding or partial block
    APDU_ERR_SM_MAC = -1612       // reply MAC mismatch
};

const int APDU_SM_KEY_LEN = 32;
const int APDU_SM_MAC_LEN = 16;

class apdu {
public:
    apdu();
    apdu(int cse, unsigned char cla, int ins, int p1, int p2, const char* name);
    ~apdu();
    apdu(const apdu&) = delete;
    apdu& operator=(const apdu&) = delete;

    void init();
    int set_lc_data(const unsigned char* data, int length);
    int set_le(int le);

    // Null out: *length receives the encoded length. Else *length is the capacity
    // on entry and the encoded length on success.
    int serialize(unsigned char* out, int* length);
    int deserialize(const unsigned char* reply, int length);

    unsigned int get_sw() const;
    unsigned char* get_response_data(int* length) const;
    int is_sm() const;
    int get_ins() const;

    // Wraps the command in place with the channel keys (32 bytes each): 0 or 1.
    int gen_sm_apdu(const unsigned char* enc_key, const unsigned char* mac_key);
    // Unwraps reply data (the bytes before SW1 SW2) in place: 0, -1305, -1612, -1600.
    int decrypt_sm_apdu(unsigned char* data, int length, int* plain_length, const unsigned char* enc_key,
                        const unsigned char* mac_key);
    int sm_mac_gen(const unsigned char* key, int key_length, const unsigned char* data, int length, unsigned char* out);

    // Command parser (the inverse of the encoder); the data points into bytes.
    int bytes2apdu(const unsigned char* bytes, int n);
    int get_octets(unsigned char* out, int* length);
    int get_length() const;
    int detect_cse() const;
    int set_resp(const unsigned char* bytes, int length);
    int set_not_last_ins();
    int set_last_ins();
    void change_case(int cse);
    apdu* clone() const;
    void release_resp();
    void release_data();

    int m_case = 0;
    unsigned char m_cla = 0;
    unsigned char m_ins = 0;
    unsigned char m_p1 = 0;
    unsigned char m_p2 = 0;
    int m_lc = 0;
    int m_le = 0;
    int m_own_data = 0;
    unsigned char* m_data = nullptr;
    int m_data_length = 0;
    unsigned char* m_resp = nullptr;
    int m_resp_length = 0;
    unsigned int m_sw1 = 0;
    unsigned int m_sw2 = 0;
    char m_name[64] = {};

private:
    static int resolve_case(int cse, int lc, int le);
    int check() const;
    int write_bytes(unsigned char* out) const;
    static int encoded_length(int cse, int lc);
};

// Fixed information of the key derivation.
struct struOtherInfo {
    const char* algorithm_id;
    const unsigned char* party_u_info;
    int party_u_length;
    const unsigned char* party_v_info;
    int party_v_length;
};

const int OTHER_INFO_MAX = 512;

// Base of the command builders: the secure-messaging bit of the CLA and the
// serialisation of the derivation's fixed information.
class apdu_mgr_base {
public:
    apdu_mgr_base() : m_sm(0) {}
    explicit apdu_mgr_base(int sm) : m_sm(sm) {}

    int GetCLA(int base) const { return m_sm ? (base | 0x04) : base; }
    void EnableSMChannel(int sm) { m_sm = sm; }
    // 0; 1 more than 512 bytes; 2 *length too small.
    static int OtherInfoSerialize(const struOtherInfo* info, unsigned char* out, int* length);

protected:
    int m_sm;
};
