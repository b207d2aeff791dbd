/*
 * Builds the card commands that work on asymmetric keys, prepares them as protocol requests, reads
 * their replies and offers each exchange as a single call. A builder packs its fields in a fixed
 * order into a local Area, which becomes the data of a new command. The protocol methods pass that
 * command to request() and later decode the reply with a matching response method. The
 * zumiapi_keypairmgr calls tie the two halves together through run(), using the same protocol
 * object for both. A piece that does not fit is remembered in the Area, so builders append without
 * checking and the failure surfaces as a null command.
 */
#include "card/zumi_asym.h"

#include <cstring>

#include "base/zq_wipe.h"

namespace {

// Limits the whole data area, fixed fields included. A command with eight bytes of fields before
// its record has 4096 - 8 = 4088 bytes left for the record.
const int kArea = 4096;

// The zero-filled data area of one command.
class Area {
public:
    Area() { memset(m_buf, 0, sizeof m_buf); }
    // Runs on every way out of a builder, the null returns included, so key material does not stay
    // behind on the stack.
    ~Area() { zq_wipe(m_buf, sizeof m_buf); }
    // Without copies there is no second Area holding the same bytes, and one destructor call
    // covers them.
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;

    // Keeps the low eight bits and drops the rest without an error: an option of 0x1FF is stored
    // as 0xFF.
    void u8(int v) { put_raw((unsigned char)v); }
    // High byte first, so 0x3F01 is stored as 3F 01. Bits above the sixteenth are dropped without
    // setting the failure flag; callers for whom that matters check the range beforehand, as
    // create_apdu_asym_verify does.
    void u16(int v)
    {
        put_raw((unsigned char)(v >> 8));
        put_raw((unsigned char)v);
    }
    // Stores the low 32 bits, high byte first. Four bytes are written even where unsigned long is
    // 64 bits wide, so the offsets of later fields do not depend on the platform.
    void u32(unsigned long v)
    {
        put_raw((unsigned char)(v >> 24));
        put_raw((unsigned char)(v >> 16));
        put_raw((unsigned char)(v >> 8));
        put_raw((unsigned char)v);
    }
    // Appends a block whole or not at all. A refused block leaves m_n where it was and clears
    // m_ok; later pieces may still be stored, but make() then returns null whatever follows.
    void bytes(const unsigned char* p, int n)
    {
        // The free space is computed by subtraction because m_n + n could overflow for a huge n.
        // With m_n at 8, n = 4088 is accepted and 4089 is refused. A null pointer is allowed when
        // n is 0.
        if (n < 0 || (n > 0 && !p) || n > kArea - m_n) {
            m_ok = false;
            return;
        }
        // Skipping the copy for an empty block keeps a null p away from memcpy.
        if (n)
            memcpy(m_buf + m_n, p, (size_t)n);
        m_n += n;
    }
    // Does no bounds check. The caller must know that the bytes from this offset on have been
    // stored, which means testing ok() and the length first.
    unsigned char* at(int offset) { return m_buf + offset; }
    int size() const { return m_n; }
    bool ok() const { return m_ok; }

    // A command with the area as its data; null when something did not fit.
    apdu* make(int cse, int cla, int ins, int p1, int p2, const char* name)
    {
        // A failed append shows up here, at the end, instead of after each piece. The builders in
        // this file start with a two-byte fid, so an empty area does not arise from them.
        if (!m_ok || m_n == 0)
            return nullptr;
        // m_buf belongs to an Area that is local to the builder and is wiped as the builder
        // returns, so the pointer is good during this call and must not be kept. P1 and P2 are cut
        // to one byte, which also applies to a session key number passed as P2: 0x105 goes out as
        // 0x05.
        return new_apdu_data(cse, cla, ins, p1 & 0xFF, p2 & 0xFF, name, m_buf, m_n, true);
    }

private:
    // The one place where single bytes are stored, so the limit check for u8, u16 and u32 sits
    // here.
    void put_raw(unsigned char b)
    {
        // A wider value can be cut in the middle: with m_n at 4095, u16 stores its high byte and
        // then fails on the low one. The half-written field does no harm because m_ok is now false
        // and make() gives null.
        if (m_n >= kArea) {
            m_ok = false;
            return;
        }
        m_buf[m_n++] = b;
    }

    unsigned char m_buf[kArea];
    // Bytes used so far, and the offset of the next one. It stays within 0 to kArea, which is what
    // keeps the subtraction in bytes() from going negative.
    int m_n = 0;
    // Goes from true to false once and is not set back, so an early failure cannot be hidden by a
    // later append that succeeds.
    bool m_ok = true;
};

// Shared by the four commands whose data is a fid followed directly by the caller's bytes. The
// block has no length field, so its size follows from the total. With length 0 the command carries
// the two fid bytes alone; at most 4094 bytes of data fit. The class byte is a parameter because
// this free function has no GetCLA of its own.
apdu* fid_data_command(int cla, int ins, int p1, int fid, const unsigned char* data, int length, const char* name)
{
    Area a;
    a.u16(fid);
    a.bytes(data, length);
    return a.make(APDU_CASE_4_AUTO, cla, ins, p1, 0x00, name);
}

}  // namespace

// ---- builders

apdu* apdu_keypair_manager::create_apdu_asym_gen_keypair(int pub_fid, int pri_fid, unsigned long algorithm, int option1,
                                                         int option2)
{
    // Both fids come first, public before private, then the algorithm and the two options: 2 + 2 +
    // 4 + 1 + 1 = 10 bytes in all.
    Area a;
    a.u16(pub_fid);
    a.u16(pri_fid);
    a.u32(algorithm);
    a.u8(option1);
    a.u8(option2);
    return a.make(APDU_CASE_4_AUTO, GetCLA(0x80), 0x81, 0x00, 0x00, "AsymGenKeypair");
}

// Sends the record unwrapped, marked by P1 = 1, with P2 unused at 0. The first four bytes of the
// record are reversed on the way, and export_response does the opposite for the plain export.
apdu* apdu_keypair_manager::create_apdu_asym_import_pub(int fid, unsigned long algorithm, int option1, int option2,
                                                        const unsigned char* record, int length)
{
    Area a;
    a.u16(fid);
    a.u32(algorithm);
    a.u8(option1);
    a.u8(option2);
    a.bytes(record, length);
    // The record starts at offset 8, after fid (2), algorithm (4) and the options (1 + 1). The
    // ok() test comes first because a refused record leaves nothing at that offset to swap. For a
    // bit length of 2048 held little-endian, 00 08 00 00 becomes 00 00 08 00. A record shorter
    // than four bytes is sent unchanged.
    if (a.ok() && length >= 4) {
        // The record's bit length goes big-endian; the caller's record stays as it is.
        unsigned char* b = a.at(8);
        unsigned char t = b[0];
        b[0] = b[3];
        b[3] = t;
        t = b[1];
        b[1] = b[2];
        b[2] = t;
    }
    return a.make(APDU_CASE_3_AUTO, GetCLA(0x80), 0x82, 0x01, 0x00, "AsymImportPub");
}

// Same instruction and field order as the plain import, but P1 is 0 and P2 names the session key.
// The record goes out exactly as given: its first bytes are not reversed here, so do not merge
// this with the plain form without keeping that difference.
apdu* apdu_keypair_manager::create_apdu_asym_wrap_import_pub(int session_key, int fid, unsigned long algorithm,
                                                             int option1, int option2, const unsigned char* record,
                                                             int length)
{
    Area a;
    a.u16(fid);
    a.u32(algorithm);
    a.u8(option1);
    a.u8(option2);
    a.bytes(record, length);
    return a.make(APDU_CASE_3_AUTO, GetCLA(0x80), 0x82, 0x00, session_key, "AsymWrapImportPub");
}

// Takes two fids, so the record starts at offset 10 instead of 8 and may be at most 4086 bytes
// long. The record is passed on unchanged.
apdu* apdu_keypair_manager::create_apdu_asym_wrap_import_pri(int session_key, int fid1, int fid2,
                                                             unsigned long algorithm, int option1, int option2,
                                                             const unsigned char* record, int length)
{
    Area a;
    a.u16(fid1);
    a.u16(fid2);
    a.u32(algorithm);
    a.u8(option1);
    a.u8(option2);
    a.bytes(record, length);
    return a.make(APDU_CASE_3_AUTO, GetCLA(0x80), 0x83, 0x00, session_key, "AsymImportPri");
}

// Plain and wrapped export share instruction 0x84. P1 = 1 selects the plain form, whose reply must
// be read with the plain response method because its bit length needs reversing.
apdu* apdu_keypair_manager::create_apdu_asym_export_pub(int fid)
{
    Area a;
    a.u16(fid);
    return a.make(APDU_CASE_4_AUTO, GetCLA(0x80), 0x84, 0x01, 0x00, "AsymExportPub");
}

apdu* apdu_keypair_manager::create_apdu_asym_wrap_export_pub(int session_key, int fid)
{
    Area a;
    a.u16(fid);
    return a.make(APDU_CASE_4_AUTO, GetCLA(0x80), 0x84, 0x00, session_key, "AsymWrapExportPub");
}

// Has an instruction of its own, 0x8B, where the public-key exports share 0x84. The reply has the
// same layout as that of the wrapped public export.
apdu* apdu_keypair_manager::create_apdu_asym_wrap_export_pri(int session_key, int fid)
{
    Area a;
    a.u16(fid);
    return a.make(APDU_CASE_4_AUTO, GetCLA(0x80), 0x8B, 0x00, session_key, "AsymWrapExportPri");
}

// The key block follows the six bytes of fid and algorithm without a length field. The session key
// number travels in P2 and not in the data.
apdu* apdu_keypair_manager::create_apdu_asym_import_session_key(int session_key, int fid, unsigned long algorithm,
                                                                const unsigned char* key, int length)
{
    Area a;
    a.u16(fid);
    a.u32(algorithm);
    a.bytes(key, length);
    return a.make(APDU_CASE_3_AUTO, GetCLA(0x80), 0x85, 0x00, session_key, "AsymImportSessionKey");
}

apdu* apdu_keypair_manager::create_apdu_asym_export_session_key(int session_key, int fid)
{
    Area a;
    a.u16(fid);
    return a.make(APDU_CASE_4_AUTO, GetCLA(0x80), 0x86, 0x00, session_key, "AsymExportSessionKey");
}

// P1 = 1 marks the form that carries the data to be signed; it follows the six bytes of fid and
// hash algorithm, so at most 4090 bytes fit.
apdu* apdu_keypair_manager::create_apdu_asym_sign(int fid, unsigned long hash_algorithm, const unsigned char* data,
                                                  int length)
{
    Area a;
    a.u16(fid);
    a.u32(hash_algorithm);
    a.bytes(data, length);
    return a.make(APDU_CASE_4_AUTO, GetCLA(0x80), 0x89, 0x01, 0x00, "AsymSign");
}

// The form with P1 = 0 carries no data of the caller's. The algorithm field is still present, as
// zero, so the area is six bytes long.
apdu* apdu_keypair_manager::create_apdu_asym_sign_hash(int fid)
{
    Area a;
    a.u16(fid);
    a.u32(0);
    return a.make(APDU_CASE_4_AUTO, GetCLA(0x80), 0x89, 0x00, 0x00, "AsymSign");
}

// Two blocks of variable size follow each other here, so the length of the first is sent ahead of
// it; the signature is whatever remains. With 20 bytes of data and a 64-byte signature the area
// holds 2 + 4 + 2 + 20 + 64 = 92 bytes.
apdu* apdu_keypair_manager::create_apdu_asym_verify(int fid, const unsigned char* data, int length,
                                                    unsigned long hash_algorithm, const unsigned char* signature,
                                                    int signature_length)
{
    // u16 would silently cut a larger length, and the field would then disagree with the data
    // after it. The area's own limit is tighter: data and signature together may take 4088 bytes.
    if (length < 0 || length > 0xFFFF)
        return nullptr;
    Area a;
    a.u16(fid);
    a.u32(hash_algorithm);
    a.u16(length);
    a.bytes(data, length);
    a.bytes(signature, signature_length);
    return a.make(APDU_CASE_3_AUTO, GetCLA(0x80), 0x8A, 0x01, 0x00, "AsymVerifySign");
}

apdu* apdu_keypair_manager::create_apdu_asym_verify_hash(int fid, const unsigned char* signature, int signature_length)
{
    if (signature_length < 0 || signature_length > 0xFFFF)
        return nullptr;
    Area a;
    a.u16(fid);
    a.u32(0);
    a.u16(signature_length);
    a.bytes(signature, signature_length);
    return a.make(APDU_CASE_4_AUTO, GetCLA(0x80), 0x8A, 0x00, 0x00, "AsymVerifySign");
}

// Encryption and decryption differ in P1 alone: 1 for the public key, 0 for the private one. The
// raw operations below follow the same pattern under instruction 0x88.
apdu* apdu_keypair_manager::create_apdu_asym_public_encryption(int fid, const unsigned char* data, int length)
{
    return fid_data_command(GetCLA(0x80), 0x87, 0x01, fid, data, length, "AsymEnDecrypt");
}

apdu* apdu_keypair_manager::create_apdu_asym_private_decryption(int fid, const unsigned char* data, int length)
{
    return fid_data_command(GetCLA(0x80), 0x87, 0x00, fid, data, length, "AsymEnDecrypt");
}

apdu* apdu_keypair_manager::create_apdu_public_operation(int fid, const unsigned char* data, int length)
{
    return fid_data_command(GetCLA(0x80), 0x88, 0x01, fid, data, length, "AsymKeyOperation");
}

apdu* apdu_keypair_manager::create_apdu_private_operation(int fid, const unsigned char* data, int length)
{
    return fid_data_command(GetCLA(0x80), 0x88, 0x00, fid, data, length, "AsymKeyOperation");
}

// ---- requests

#define ASYM_REQUEST(call) return request(apdu_keypair_manager(m_sm).call)

// The request methods all work alike: a temporary builder made with this object's m_sm creates the
// command, and request() takes it and supplies the result. The macro contains the return
// statement, so nothing placed after it would run.
int ZumiPrototcol_AsymManager::Zumi_AsymGenKeypair_Request(int pub_fid, int pri_fid, unsigned long algorithm,
                                                           int option1, int option2)
{
    ASYM_REQUEST(create_apdu_asym_gen_keypair(pub_fid, pri_fid, algorithm, option1, option2));
}

int ZumiPrototcol_AsymManager::Zumi_AsymImportPub_Request(int fid, unsigned long algorithm, int option1, int option2,
                                                          const unsigned char* record, int length)
{
    ASYM_REQUEST(create_apdu_asym_import_pub(fid, algorithm, option1, option2, record, length));
}

int ZumiPrototcol_AsymManager::Zumi_AsymWrapImportPub_Request(int session_key, int fid, unsigned long algorithm,
                                                              int option1, int option2, const unsigned char* record,
                                                              int length)
{
    ASYM_REQUEST(create_apdu_asym_wrap_import_pub(session_key, fid, algorithm, option1, option2, record, length));
}

int ZumiPrototcol_AsymManager::Zumi_AsymWrapImportPri_Request(int session_key, int fid1, int fid2,
                                                              unsigned long algorithm, int option1, int option2,
                                                              const unsigned char* record, int length)
{
    ASYM_REQUEST(
        create_apdu_asym_wrap_import_pri(session_key, fid1, fid2, algorithm, option1, option2, record, length));
}

int ZumiPrototcol_AsymManager::Zumi_AsymExportPub_Request(int fid) { ASYM_REQUEST(create_apdu_asym_export_pub(fid)); }

int ZumiPrototcol_AsymManager::Zumi_AsymWrapExportPub_Request(int session_key, int fid)
{
    ASYM_REQUEST(create_apdu_asym_wrap_export_pub(session_key, fid));
}

int ZumiPrototcol_AsymManager::Zumi_AsymWrapExportPri_Request(int session_key, int fid)
{
    ASYM_REQUEST(create_apdu_asym_wrap_export_pri(session_key, fid));
}

int ZumiPrototcol_AsymManager::Zumi_AsymImportSessionKey_Request(int session_key, int fid, unsigned long algorithm,
                                                                 const unsigned char* key, int length)
{
    ASYM_REQUEST(create_apdu_asym_import_session_key(session_key, fid, algorithm, key, length));
}

int ZumiPrototcol_AsymManager::Zumi_AsymExportSessionKey_Request(int session_key, int fid)
{
    ASYM_REQUEST(create_apdu_asym_export_session_key(session_key, fid));
}

int ZumiPrototcol_AsymManager::Zumi_AsymSign_Request(int fid, unsigned long hash_algorithm, const unsigned char* data,
                                                     int length)
{
    ASYM_REQUEST(create_apdu_asym_sign(fid, hash_algorithm, data, length));
}

int ZumiPrototcol_AsymManager::Zumi_AsymSignHash_Request(int fid) { ASYM_REQUEST(create_apdu_asym_sign_hash(fid)); }

int ZumiPrototcol_AsymManager::Zumi_AsymVerify_Request(int fid, const unsigned char* data, int length,
                                                       unsigned long hash_algorithm, const unsigned char* signature,
                                                       int signature_length)
{
    ASYM_REQUEST(create_apdu_asym_verify(fid, data, length, hash_algorithm, signature, signature_length));
}

int ZumiPrototcol_AsymManager::Zumi_AsymVerifyHash_Request(int fid, const unsigned char* signature,
                                                           int signature_length)
{
    ASYM_REQUEST(create_apdu_asym_verify_hash(fid, signature, signature_length));
}

int ZumiPrototcol_AsymManager::Zumi_AsymPublicEncryption_Request(int fid, const unsigned char* data, int length)
{
    ASYM_REQUEST(create_apdu_asym_public_encryption(fid, data, length));
}

int ZumiPrototcol_AsymManager::Zumi_AsymPrivateDecryption_Request(int fid, const unsigned char* data, int length)
{
    ASYM_REQUEST(create_apdu_asym_private_decryption(fid, data, length));
}

int ZumiPrototcol_AsymManager::Zumi_PublicOperation_Request(int fid, const unsigned char* data, int length)
{
    ASYM_REQUEST(create_apdu_public_operation(fid, data, length));
}

int ZumiPrototcol_AsymManager::Zumi_PrivateOperation_Request(int fid, const unsigned char* data, int length)
{
    ASYM_REQUEST(create_apdu_private_operation(fid, data, length));
}

#undef ASYM_REQUEST

// ---- replies

int ZumiPrototcol_AsymManager::Zumi_Response_WithAlgData(unsigned long* algorithm, unsigned char* out, int* length)
{
    // Begin fills resp and reports failures of its own; these are passed on before any output is
    // touched.
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // On entry *length is the room in out, on success the number of bytes written. The n < 4 test
    // must come first, so that n - 4 cannot be negative. A 260-byte reply needs room for 256. A
    // reply of exactly four bytes is accepted with a null out and gives length 0. On refusal none
    // of the outputs has been changed.
    if (n < 4 || !length || n - 4 > *length || (n > 4 && !out))
        return ZUMI_ERR_BUFFER;
    // The algorithm is optional; callers that have no use for it may pass null.
    if (algorithm)
        *algorithm = zumi_get_be32(d);
    if (n > 4)
        memcpy(out, d + 4, (size_t)(n - 4));
    *length = n - 4;
    return 0;
}

// Common reader for the three key exports. The reply is a six-byte head (algorithm 4, options 1 +
// 1) and then the record. The plain flag must match the command that was sent, since the reply
// itself is not examined for its form.
int ZumiPrototcol_AsymManager::export_response(unsigned long* algorithm, int* option1, int* option2, unsigned char* out,
                                               int* length, bool plain)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* d = resp.get_response_data(&n);
    // All checks are made before the first write, so a caller whose buffer is too small gets an
    // error with its variables intact. As above, *length is room on entry and size on return.
    if (n < 6 || !length || n - 6 > *length || (n > 6 && !out))
        return ZUMI_ERR_BUFFER;
    if (algorithm)
        *algorithm = zumi_get_be32(d);
    if (option1)
        *option1 = d[4];
    if (option2)
        *option2 = d[5];
    int m = n - 6;
    if (m)
        memcpy(out, d + 6, (size_t)m);
    // Undoes the big-endian bit length, working in the caller's buffer after the copy: 00 00 01
    // 00, which is 256, becomes 00 01 00 00. The result is host order on a little-endian machine.
    // Having m >= 4 also guarantees that out is not null, thanks to the check above.
    if (plain && m >= 4) {
        unsigned char t = out[0];
        out[0] = out[3];
        out[3] = t;
        t = out[1];
        out[1] = out[2];
        out[2] = t;
    }
    *length = m;
    return 0;
}

int ZumiPrototcol_AsymManager::Zumi_AsymExportPub_Response(unsigned long* algorithm, int* option1, int* option2,
                                                           unsigned char* out, int* length)
{
    return export_response(algorithm, option1, option2, out, length, true);
}

// Passes false, so the wrapped record reaches the caller byte for byte and can be handed back to
// the wrapped import unchanged.
int ZumiPrototcol_AsymManager::Zumi_AsymWrapExportPub_Response(unsigned long* algorithm, int* option1, int* option2,
                                                               unsigned char* out, int* length)
{
    return export_response(algorithm, option1, option2, out, length, false);
}

int ZumiPrototcol_AsymManager::Zumi_AsymWrapExportPri_Response(unsigned long* algorithm, int* option1, int* option2,
                                                               unsigned char* out, int* length)
{
    return export_response(algorithm, option1, option2, out, length, false);
}

int ZumiPrototcol_AsymManager::Zumi_AsymExportSessionKey_Response(unsigned long* algorithm, unsigned char* out,
                                                                  int* length)
{
    return Zumi_Response_WithAlgData(algorithm, out, length);
}

// ---- commands

#define ASYM_STATUS(req)                         \
    auto p = keyed<ZumiPrototcol_AsymManager>(); \
    return run(p, p.req, [&] { return p.Zumi_Response_WithoutData(); })
// Like the status macro, this declares locals and returns, so it has to be the whole body of a
// function. The request is evaluated as an argument and is therefore built before run() is
// entered; the lambda then reads the reply through the same p. The algorithm id at the front of
// the reply lands in alg and is dropped, so callers receive the result bytes alone.
#define ASYM_ALGDATA(req, out, len)              \
    auto p = keyed<ZumiPrototcol_AsymManager>(); \
    unsigned long alg = 0;                       \
    return run(p, p.req, [&] { return p.Zumi_Response_WithAlgData(&alg, out, len); })

int zumiapi_keypairmgr::AsymGenKeypair(int pub_fid, int pri_fid, unsigned long algorithm, int option1, int option2)
{
    ASYM_STATUS(Zumi_AsymGenKeypair_Request(pub_fid, pri_fid, algorithm, option1, option2));
}

int zumiapi_keypairmgr::AsymImportPub(int fid, unsigned long algorithm, int option1, int option2,
                                      const unsigned char* record, int length)
{
    ASYM_STATUS(Zumi_AsymImportPub_Request(fid, algorithm, option1, option2, record, length));
}

int zumiapi_keypairmgr::AsymWrapImportPub(int session_key, int fid, unsigned long algorithm, int option1, int option2,
                                          const unsigned char* record, int length)
{
    ASYM_STATUS(Zumi_AsymWrapImportPub_Request(session_key, fid, algorithm, option1, option2, record, length));
}

int zumiapi_keypairmgr::AsymWrapImportPri(int session_key, int fid1, int fid2, unsigned long algorithm, int option1,
                                          int option2, const unsigned char* record, int length)
{
    ASYM_STATUS(Zumi_AsymWrapImportPri_Request(session_key, fid1, fid2, algorithm, option1, option2, record, length));
}

// Written out instead of using a macro because the caller wants the algorithm and options as well
// as the record. The record comes back with its bit length already reversed, in the form
// AsymImportPub expects.
int zumiapi_keypairmgr::AsymExportPub(int fid, unsigned long* algorithm, int* option1, int* option2, unsigned char* out,
                                      int* length)
{
    auto p = keyed<ZumiPrototcol_AsymManager>();
    return run(p, p.Zumi_AsymExportPub_Request(fid),
               [&] { return p.Zumi_AsymExportPub_Response(algorithm, option1, option2, out, length); });
}

int zumiapi_keypairmgr::AsymWrapExportPub(int session_key, int fid, unsigned long* algorithm, int* option1,
                                          int* option2, unsigned char* out, int* length)
{
    auto p = keyed<ZumiPrototcol_AsymManager>();
    return run(p, p.Zumi_AsymWrapExportPub_Request(session_key, fid),
               [&] { return p.Zumi_AsymWrapExportPub_Response(algorithm, option1, option2, out, length); });
}

int zumiapi_keypairmgr::AsymWrapExportPri(int session_key, int fid, unsigned long* algorithm, int* option1,
                                          int* option2, unsigned char* out, int* length)
{
    auto p = keyed<ZumiPrototcol_AsymManager>();
    return run(p, p.Zumi_AsymWrapExportPri_Request(session_key, fid),
               [&] { return p.Zumi_AsymWrapExportPri_Response(algorithm, option1, option2, out, length); });
}

int zumiapi_keypairmgr::AsymImportSessionKey(int session_key, int fid, unsigned long algorithm,
                                             const unsigned char* key, int length)
{
    ASYM_STATUS(Zumi_AsymImportSessionKey_Request(session_key, fid, algorithm, key, length));
}

// Unlike the signing and encryption calls, this one hands the algorithm id to the caller.
int zumiapi_keypairmgr::AsymExportSessionKey(int session_key, int fid, unsigned long* algorithm, unsigned char* out,
                                             int* length)
{
    auto p = keyed<ZumiPrototcol_AsymManager>();
    return run(p, p.Zumi_AsymExportSessionKey_Request(session_key, fid),
               [&] { return p.Zumi_AsymExportSessionKey_Response(algorithm, out, length); });
}

// out_length must hold the room in out before the call. A result that does not fit is refused by
// the response method, after the command has been answered, so the operation on the card is not
// undone by the error.
int zumiapi_keypairmgr::AsymSign(int fid, unsigned long hash_algorithm, const unsigned char* data, int length,
                                 unsigned char* out, int* out_length)
{
    ASYM_ALGDATA(Zumi_AsymSign_Request(fid, hash_algorithm, data, length), out, out_length);
}

int zumiapi_keypairmgr::AsymSignHash(int fid, unsigned char* out, int* out_length)
{
    ASYM_ALGDATA(Zumi_AsymSignHash_Request(fid), out, out_length);
}

int zumiapi_keypairmgr::AsymVerify(int fid, const unsigned char* data, int length, unsigned long hash_algorithm,
                                   const unsigned char* signature, int signature_length)
{
    ASYM_STATUS(Zumi_AsymVerify_Request(fid, data, length, hash_algorithm, signature, signature_length));
}

int zumiapi_keypairmgr::AsymVerifyHash(int fid, const unsigned char* signature, int signature_length)
{
    ASYM_STATUS(Zumi_AsymVerifyHash_Request(fid, signature, signature_length));
}

int zumiapi_keypairmgr::AsymPublicEncryption(int fid, const unsigned char* data, int length, unsigned char* out,
                                             int* out_length)
{
    ASYM_ALGDATA(Zumi_AsymPublicEncryption_Request(fid, data, length), out, out_length);
}

int zumiapi_keypairmgr::AsymPrivateDecryption(int fid, const unsigned char* data, int length, unsigned char* out,
                                              int* out_length)
{
    ASYM_ALGDATA(Zumi_AsymPrivateDecryption_Request(fid, data, length), out, out_length);
}

// The raw operations use the same reply layout as encryption and decryption, a four-byte algorithm
// id ahead of the result, and so share the same macro.
int zumiapi_keypairmgr::AsymPublicOperation(int fid, const unsigned char* data, int length, unsigned char* out,
                                            int* out_length)
{
    ASYM_ALGDATA(Zumi_PublicOperation_Request(fid, data, length), out, out_length);
}

int zumiapi_keypairmgr::AsymPrivateOperation(int fid, const unsigned char* data, int length, unsigned char* out,
                                             int* out_length)
{
    ASYM_ALGDATA(Zumi_PrivateOperation_Request(fid, data, length), out, out_length);
}

#undef ASYM_STATUS
#undef ASYM_ALGDATA
