/*
 * Builds, checks, encodes and parses one card command and keeps the card's reply beside it.
 * Setters fill the fields, serialize settles an automatic case into short or extended form and
 * writes the bytes, and deserialize splits the reply into data and status word. encoded_length and
 * write_bytes describe the same layouts and must be changed together, since the capacity test
 * relies on the first and the writing on the second. Command data is either an owned copy or a
 * pointer into a parsed buffer, and m_own_data tells which.
 */
#include "card/apdu.h"
#include "base/zq_wipe.h"

#include <cstdlib>
#include <cstring>

apdu::apdu() { init(); }

apdu::apdu(int cse, unsigned char cla, int ins, int p1, int p2, const char* name)
{
    // init releases the buffers before it clears them, so it depends on the in-class initialisers
    // having made both pointers null.
    init();
    m_case = cse;
    m_cla = cla;
    m_ins = (unsigned char)ins;
    m_p1 = (unsigned char)p1;
    m_p2 = (unsigned char)p2;
    if (name) {
        // Keeps at most 63 characters, leaving room for the terminator.
        size_t n = strnlen(name, sizeof m_name - 1);
        memcpy(m_name, name, n);
        m_name[n] = 0;
    }
}

apdu::~apdu()
{
    release_resp();
    release_data();
}

void apdu::init()
{
    // The buffers are released first so that a reuse leaks nothing.
    release_resp();
    release_data();
    m_case = 0;
    m_cla = m_ins = m_p1 = m_p2 = 0;
    m_lc = 0;
    m_le = 0;
    m_own_data = 0;
    m_data = nullptr;
    m_data_length = 0;
    m_resp = nullptr;
    m_resp_length = 0;
    m_sw1 = m_sw2 = 0;
    memset(m_name, 0, sizeof m_name);
}

void apdu::release_resp()
{
    if (m_resp) {
        // Command and reply data may carry keys and PINs.
        zq_wipe_free(m_resp, (size_t)m_resp_length);
    }
    m_resp = nullptr;
    m_resp_length = 0;
}

// Frees only an owned copy; data set by bytes2apdu belongs to the caller and is just forgotten.
// m_data_length is left as it is, so the callers set it afterwards.
void apdu::release_data()
{
    if (m_own_data && m_data) {
        zq_wipe_free(m_data, (size_t)(m_data_length > 0 ? m_data_length : 0));
    }
    m_data = nullptr;
    m_own_data = 0;
}

// Copies the data, so the caller keeps its buffer. data must not point into this command's own
// m_data, which is released first. A negative length, or null data, counts as no data. The result
// is 0 even when the allocation fails.
int apdu::set_lc_data(const unsigned char* data, int length)
{
    release_data();
    if (length < 0 || (length > 0 && !data))
        length = 0;
    m_lc = length;
    m_data_length = length;
    if (length > 0) {
        m_data = (unsigned char*)malloc((size_t)length);
        if (!m_data) {
            // Leaves an inconsistent command that the encoder refuses.
            m_data_length = 0;
            return 0;
        }
        memcpy(m_data, data, (size_t)length);
        m_own_data = 1;
    }
    return 0;
}

int apdu::set_le(int le)
{
    m_le = le;
    return 0;
}

// Turns 0x22..0x24 into 2..4, or into 0x12..0x14 when Lc or Le exceeds 255; other cases pass
// through. For example, 0x24 with Lc 16 and Le 256 becomes 0x14.
int apdu::resolve_case(int cse, int lc, int le)
{
    if (cse >= APDU_CASE_2_AUTO && cse <= APDU_CASE_4_AUTO) {
        int base = cse - 0x20;
        return (le > 255 || lc > 255) ? (base | 0x10) : base;
    }
    return cse;
}

int apdu::detect_cse() const { return resolve_case(m_case, m_lc, m_le); }

// Four header bytes plus the length fields and data. Short Lc and Le take one byte each. The
// extended form has one zero marker byte and then two bytes per field, so 0x14 needs 4 + 1 + 2 +
// lc + 2 = lc + 9. Automatic cases give 0 until they are resolved.
int apdu::encoded_length(int cse, int lc)
{
    switch (cse) {
    case 1: return 4;
    case 2: return 5;
    case 3: return lc + 5;
    case 4: return lc + 6;
    case 0x12: return 7;
    case 0x13: return lc + 7;
    case 0x14: return lc + 9;
    default: return 0;
    }
}

int apdu::get_length() const { return encoded_length(m_case, m_lc); }

int apdu::check() const
{
    // Rejects values above 15 without the extended bit, which includes an automatic case that was
    // not resolved first.
    if (m_case > 15 && !(m_case & 0x10))
        return APDU_ERR_CHECK;
    if (m_case < 0)
        return APDU_ERR_CHECK;
    long limit = (m_case & 0x10) ? 65536 : 256;
    if (m_lc < 0 || m_le < 0 || m_data_length < 0)
        return APDU_ERR_CHECK;
    int low = m_case & 0x0F;
    if (low != 1) {
        // Le may equal the limit but Lc may not: a Le of 256 is sent as the byte 0x00, whereas a
        // zero Lc byte cannot stand for 256 data bytes.
        if (m_le > limit || m_lc >= limit)
            return APDU_ERR_CHECK;
    }
    switch (low) {
    case 1:
        if (m_lc != 0 || m_data_length != 0 || m_le != 0)
            return APDU_ERR_CHECK;
        return 0;
    case 2:
        if (m_lc != 0 || m_data_length != 0)
            return APDU_ERR_CHECK;
        return 0;
    case 3:
        if (m_lc <= 0 || !m_data || m_data_length != m_lc || m_le != 0)
            return APDU_ERR_CHECK;
        return 0;
    case 4:
        if (m_lc <= 0 || !m_data || m_data_length != m_lc)
            return APDU_ERR_CHECK;
        return 0;
    default: return APDU_ERR_CHECK;
    }
}

// Does no checks: the caller has verified the capacity, and that m_data holds m_lc bytes. The
// casts turn the maximum Le, 256 or 65536, into zero bytes.
int apdu::write_bytes(unsigned char* out) const
{
    int n = 0;
    out[n++] = m_cla;
    out[n++] = m_ins;
    out[n++] = m_p1;
    out[n++] = m_p2;
    switch (m_case) {
    case 1: break;
    case 2: out[n++] = (unsigned char)m_le; break;
    case 3:
    case 4:
        out[n++] = (unsigned char)m_lc;
        memcpy(out + n, m_data, (size_t)m_lc);
        n += m_lc;
        if (m_case == 4)
            out[n++] = (unsigned char)m_le;
        break;
    case 0x12:
        out[n++] = 0;
        out[n++] = (unsigned char)(m_le >> 8);
        out[n++] = (unsigned char)m_le;
        break;
    case 0x13:
    case 0x14:
        out[n++] = 0;
        out[n++] = (unsigned char)(m_lc >> 8);
        out[n++] = (unsigned char)m_lc;
        memcpy(out + n, m_data, (size_t)m_lc);
        n += m_lc;
        if (m_case == 0x14) {
            out[n++] = (unsigned char)(m_le >> 8);
            out[n++] = (unsigned char)m_le;
        }
        break;
    }
    return n;
}

int apdu::serialize(unsigned char* out, int* length)
{
    if (!length)
        return APDU_ERR_CHECK;
    // The resolved case is stored, so later calls keep the chosen form even if Lc or Le changes.
    // gen_sm_apdu reads it to find the header size.
    m_case = resolve_case(m_case, m_lc, m_le);
    int need = encoded_length(m_case, m_lc);
    if (!out) {
        *length = need;
        return 0;
    }
    int rc = check();
    if (rc)
        return rc;
    if (need == 0)
        return APDU_ERR_ENCODING;  // 0x11 and its like: checked, but no encoding
    if (*length < need)
        return APDU_ERR_CAPACITY;
    *length = write_bytes(out);
    return 0;
}

// Unlike serialize it leaves an automatic case unresolved, so such a command gets
// APDU_ERR_ENCODING here.
int apdu::get_octets(unsigned char* out, int* length)
{
    if (!out || !length)
        return APDU_ERR_CHECK;
    int need = encoded_length(m_case, m_lc);
    if (need == 0)
        return APDU_ERR_ENCODING;
    // Without the full check, still never read beyond the command data.
    int low = m_case & 0x0F;
    if (m_lc < 0 || ((low == 3 || low == 4) && (!m_data || m_data_length < m_lc)))
        return APDU_ERR_CHECK;
    if (*length < need)
        return APDU_ERR_CAPACITY;
    *length = write_bytes(out);
    return 0;
}

// The last two bytes are the status word and the rest is copied as reply data; a reply of exactly
// two bytes leaves m_resp null. The old reply is released first, so reply must not point into it.
int apdu::deserialize(const unsigned char* reply, int length)
{
    if (!reply || length < 2)
        return APDU_ERR_ENCODING;
    release_resp();
    m_sw1 = reply[length - 2];
    m_sw2 = reply[length - 1];
    if (length >= 3) {
        m_resp = (unsigned char*)malloc((size_t)(length - 2));
        if (!m_resp)
            return APDU_ERR_ENCODING;
        memcpy(m_resp, reply, (size_t)(length - 2));
        m_resp_length = length - 2;
    }
    return 0;
}

int apdu::set_resp(const unsigned char* bytes, int length) { return deserialize(bytes, length); }

unsigned int apdu::get_sw() const { return m_sw1 * 256 + m_sw2; }

// The pointer still belongs to this object and is valid until the reply is replaced or released.
// It is null when the reply had no data.
unsigned char* apdu::get_response_data(int* length) const
{
    if (length)
        *length = m_resp_length;
    return m_resp;
}

int apdu::is_sm() const { return (m_cla & 0x04) ? 1 : 0; }

int apdu::get_ins() const { return m_ins; }

// Does not copy the data: b must stay valid as long as the command uses it. The header fields are
// overwritten before the lengths are checked, so after APDU_ERR_PARSE the command may be half
// filled.
int apdu::bytes2apdu(const unsigned char* b, int n)
{
    if (!b)
        return APDU_ERR_CHECK;
    if (n < 4)
        return APDU_ERR_PARSE;
    release_data();
    m_cla = b[0];
    m_ins = b[1];
    m_p1 = b[2];
    m_p2 = b[3];
    m_lc = m_le = m_data_length = 0;
    if (n == 4) {
        m_case = 1;
        return 0;
    }
    int pos;
    // A zero fifth byte with at least seven bytes in total marks the extended form. In 00 A4 04 00
    // 02 3F 00 the fifth byte is 2, so it is short: Lc is 2, the data ends at byte 7 and the case
    // is 3. One more 00 would make it case 4 with Le 256.
    if (b[4] == 0 && n >= 7) {
        if (n == 7) {
            m_case = 0x12;
            int le = b[5] << 8 | b[6];
            // A zero Le field means the maximum, the reverse of the cast in write_bytes.
            m_le = le ? le : 65536;
            return 0;
        }
        int lc = b[5] << 8 | b[6];
        pos = 7;
        if (n - pos < lc)
            return APDU_ERR_PARSE;
        m_lc = m_data_length = lc;
        m_data = const_cast<unsigned char*>(b + pos);
        pos += lc;
        if (pos == n) {
            m_case = 0x13;
            return 0;
        }
        if (n - pos < 2)
            return APDU_ERR_PARSE;
        int le = b[pos] << 8 | b[pos + 1];
        m_le = le ? le : 65536;
        pos += 2;
        m_case = 0x14;
    } else {
        if (n == 5) {
            m_case = 2;
            m_le = b[4] ? b[4] : 256;
            return 0;
        }
        int lc = b[4];
        pos = 5;
        if (n - pos < lc)
            return APDU_ERR_PARSE;
        m_lc = m_data_length = lc;
        m_data = const_cast<unsigned char*>(b + pos);
        pos += lc;
        if (pos == n) {
            m_case = 3;
            return 0;
        }
        m_le = b[pos] ? b[pos] : 256;
        pos += 1;
        m_case = 4;
    }
    if (pos != n)
        return APDU_ERR_PARSE;
    return 0;
}

int apdu::set_not_last_ins()
{
    // Bit 0x10 of the CLA is the command chaining bit of ISO 7816-4: more commands of the chain
    // follow.
    m_cla |= 0x10;
    return m_cla;
}

int apdu::set_last_ins()
{
    m_cla &= (unsigned char)~0x10;
    return m_cla;
}

void apdu::change_case(int cse) { m_case = cse; }

// Copies the case, header bytes and name only; Lc, Le, data and reply start empty. The caller must
// delete the result.
apdu* apdu::clone() const { return new apdu(m_case, m_cla, m_ins, m_p1, m_p2, m_name); }

// Joins the three parts without separators or length fields. A null part, or a party length of
// zero or less, adds nothing. *length is the capacity on entry and the total on success; the
// 512-byte limit is tested before the capacity.
int apdu_mgr_base::OtherInfoSerialize(const struOtherInfo* info, unsigned char* out, int* length)
{
    if (!info || !length)
        return 2;
    size_t text = info->algorithm_id ? strlen(info->algorithm_id) : 0;
    size_t u = (info->party_u_info && info->party_u_length > 0) ? (size_t)info->party_u_length : 0;
    size_t v = (info->party_v_info && info->party_v_length > 0) ? (size_t)info->party_v_length : 0;
    size_t total = text + u + v;
    if (total > (size_t)OTHER_INFO_MAX)
        return 1;
    if (*length < 0 || (size_t)*length < total || (!out && total > 0))
        return 2;
    size_t n = 0;
    if (text) {
        memcpy(out + n, info->algorithm_id, text);
        n += text;
    }
    if (u) {
        memcpy(out + n, info->party_u_info, u);
        n += u;
    }
    if (v) {
        memcpy(out + n, info->party_v_info, v);
        n += v;
    }
    *length = (int)total;
    return 0;
}
