/*
 * Selects, creates, deletes, reads and writes files and records on the card. Builders in
 * apdu_file_manager assemble the command data, thin request methods pass the result to request(),
 * and zumiapi_filemgr methods run the exchange with a matching reply parser. Content commands
 * share one addressing scheme: the current file, a sid in P2, or a name in the data. Multi-byte
 * numbers are big-endian on the wire, and the select reply is converted to host order in place.
 * Arguments that cannot be encoded make a builder return null, which goes on to request().
 */
#include "card/zumi_file.h"
#include "base/zq_wipe.h"

#include <cstring>
#include <vector>

namespace {

// Command data may be keys and PINs: wiped when the buffer goes.
typedef zq_secure_bytes bytes;

// Length of a name, -1 when it is longer than a name field holds.
int name_length(const char* name)
{
    // A null name counts as empty, so the callers need no null test of their own before using the
    // length.
    if (!name)
        return 0;
    // Looking one character past the limit is enough to tell a full name from an overlong one: 16
    // characters return 16, while 17 or more stop at 17 and return -1.
    size_t n = strnlen(name, ZUMI_FILE_NAME_MAX + 1);
    return n > (size_t)ZUMI_FILE_NAME_MAX ? -1 : (int)n;
}

// Appends the low 16 bits, high byte first: 0x3F00 becomes 3F 00. Higher bits are dropped without
// notice, so 0x12345 becomes 23 45.
void put16(bytes& b, int v)
{
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

// Length byte and the name's bytes.
void put_name(bytes& b, const char* name, int n)
{
    // n has to come from name_length() with -1 already ruled out, since a negative value would be
    // written as length byte 0xFF.
    b.push_back((unsigned char)n);
    if (n > 0)
        b.insert(b.end(), name, name + n);
}

// The name in a 16-byte field, zero bytes after a shorter name.
void put_name_field(bytes& b, const char* name, int n)
{
    // The position is kept as an index, because resize() may move the storage and would leave an
    // earlier pointer dangling. A 3-character name leaves 13 of the new zero bytes in place.
    size_t at = b.size();
    b.resize(at + ZUMI_FILE_NAME_MAX, 0);
    if (n > 0)
        memcpy(&b[at], name, (size_t)n);
}

// Appends length bytes after whatever b already holds. Returns false, with b unchanged, for a
// negative length, a null pointer with a positive length, or more than 65535 bytes. Null with
// length 0 is accepted and adds nothing. The limit covers data alone, not the prefix before it.
bool put_data(bytes& b, const unsigned char* data, int length)
{
    if (length < 0 || (length > 0 && !data) || length > 65535)
        return false;
    if (length > 0)
        b.insert(b.end(), data, data + length);
    return true;
}

// A missing access control is sent as 0 rather than refused.
unsigned char ac(const struAccessControl* a) { return a ? a->value : 0; }

// With le true the command asks for a reply without a specific length. A caller that wants an
// exact one passes false and then calls set_le(), as read_binary() does.
apdu* command(int cse, int cla, int ins, int p1, int p2, const char* label, const bytes& data, bool le)
{
    return new_apdu_data(cse, cla, ins, p1, p2, label, data.data(), (int)data.size(), le);
}

uint16_t be16(const unsigned char* p) { return (uint16_t)(p[0] << 8 | p[1]); }

}  // namespace

// Gives the byte offsets of two neighbouring access control values inside struFILE. They depend on
// the kind and type, because FillFileProps() leaves different amounts of data ahead of them.
// Returns false for a null file or an unknown type, and then leaves both outputs alone.
bool zumi_file_ac_offsets(const struFILE* f, int* first, int* second)
{
    if (!f)
        return false;
    int a;
    // kind is tested first because ef_type is filled in only for the other kinds. Here 20 and 21
    // are the last two of the 20 bytes that FillFileProps() copies to offset 2.
    if (f->kind == 0)
        a = 20;
    else if (f->ef_type == ZUMI_EF_BINARY)
        a = 25;
    else if (f->ef_type == ZUMI_EF_RECORD)
        a = 26;
    else if (f->ef_type == ZUMI_EF_PUBLIC_KEY || f->ef_type == ZUMI_EF_PRIVATE_KEY)
        a = 33;
    else
        return false;
    // Either output may be null when the caller needs just one of the offsets.
    if (first)
        *first = a;
    if (second)
        *second = a + 1;
    return true;
}

// ---- builders: selection, creation, deletion

apdu* apdu_file_manager::create_apdu_select_file_by_id(const unsigned char fid[2])
{
    // The id is given as two bytes already in wire order, unlike the int ids below, which put16()
    // splits. The select builders share instruction 0xA4 and differ in P1, which says how the file
    // is addressed.
    if (!fid)
        return nullptr;
    return command(APDU_CASE_4_AUTO, GetCLA(0x00), 0xA4, 0x00, 0x00, "SelectFile", bytes(fid, fid + 2), true);
}

apdu* apdu_file_manager::create_apdu_select_childDF_by_id(int fid)
{
    bytes d;
    put16(d, fid);
    return command(APDU_CASE_4_AUTO, GetCLA(0x00), 0xA4, 0x01, 0x00, "SelectFile", d, true);
}

apdu* apdu_file_manager::create_apdu_select_EF_by_id(int fid)
{
    bytes d;
    put16(d, fid);
    return command(APDU_CASE_4_AUTO, GetCLA(0x00), 0xA4, 0x02, 0x00, "SelectFile", d, true);
}

apdu* apdu_file_manager::create_apdu_select_parentDF()
{
    // The parent needs no identification, so this is a case 2 command with no data.
    return command(APDU_CASE_2_AUTO, GetCLA(0x00), 0xA4, 0x03, 0x00, "SelectFile", bytes(), true);
}

apdu* apdu_file_manager::create_apdu_select_DF_by_name(const char* name)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    // An empty name leaves a case 4 without data, which the encoder refuses.
    return command(APDU_CASE_4_AUTO, GetCLA(0x00), 0xA4, 0x04, 0x00, "SelectFile", bytes(name, name + n), true);
}

apdu* apdu_file_manager::create_apdu_select_EF_by_name(const char* name)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    // P2 is all that separates this from the DF selection by name: 0x01 here, 0x00 there.
    return command(APDU_CASE_4_AUTO, GetCLA(0x00), 0xA4, 0x04, 0x01, "SelectFile", bytes(name, name + n), true);
}

apdu* apdu_file_manager::create_apdu_select_file_by_path_from_MF(const unsigned char* path, int length)
{
    bytes d;
    // Refuses a null path with a positive length. An empty path passes this check and goes on as a
    // case 4 command without data.
    if (!put_data(d, path, length))
        return nullptr;
    return command(APDU_CASE_4_AUTO, GetCLA(0x00), 0xA4, 0x08, 0x00, "SelectFile", d, true);
}

apdu* apdu_file_manager::create_apdu_select_file_by_path_from_DF(const unsigned char* path, int length)
{
    bytes d;
    if (!put_data(d, path, length))
        return nullptr;
    return command(APDU_CASE_4_AUTO, GetCLA(0x00), 0xA4, 0x09, 0x00, "SelectFile", d, true);
}

// Data is 21 bytes: a 0x00 marker, two access bytes, the 16-byte name field and the id. The marker
// is what tells it from create_apdu_create_ef(), as both use the same instruction and parameters.
apdu* apdu_file_manager::create_apdu_create_df(const char* name, int fid, const struAccessControl* first,
                                               const struAccessControl* second)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    bytes d;
    d.push_back(0x00);
    d.push_back(ac(first));
    d.push_back(ac(second));
    put_name_field(d, name, n);
    put16(d, fid);
    return command(APDU_CASE_3_AUTO, GetCLA(0x80), 0x42, 0x00, 0x00, "CreateFile", d, false);
}

// Data is 27 bytes: marker 0x01, type, three access bytes, value_a, the 16-byte name field, id,
// value_b and size. value_a and value_b stand in the opposite order in the parameter list, so
// check both when changing a call. size has two bytes on the wire and must not exceed 65535.
apdu* apdu_file_manager::create_apdu_create_ef(int type, int fid, int value_b, int size, int value_a, const char* name,
                                               const struAccessControl* first, const struAccessControl* second,
                                               const struAccessControl* third)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    bytes d;
    d.push_back(0x01);
    d.push_back((unsigned char)type);
    d.push_back(ac(first));
    d.push_back(ac(second));
    d.push_back(ac(third));
    d.push_back((unsigned char)value_a);
    put_name_field(d, name, n);
    put16(d, fid);
    d.push_back((unsigned char)value_b);
    put16(d, size);
    return command(APDU_CASE_3_AUTO, GetCLA(0x80), 0x42, 0x00, 0x00, "CreateFile", d, false);
}

apdu* apdu_file_manager::create_apdu_delete_current_file()
{
    // Acts on the current file, so a selection has to come before it. No data and no reply length
    // makes it case 1.
    return command(APDU_CASE_1, GetCLA(0x80), 0x43, 0x00, 0x00, "DeleteFile", bytes(), false);
}

apdu* apdu_file_manager::create_apdu_delete_file_by_id(int fid)
{
    bytes d;
    put16(d, fid);
    return command(APDU_CASE_3_AUTO, GetCLA(0x80), 0x43, 0x02, 0x00, "DeleteFile", d, false);
}

// kind goes into P2, cut to its low byte. The name is sent at its real length after a count byte,
// so "AB" gives 02 41 42.
apdu* apdu_file_manager::create_apdu_delete_file_by_name(int kind, const char* name)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    bytes d;
    put_name(d, name, n);
    return command(APDU_CASE_3_AUTO, GetCLA(0x80), 0x43, 0x03, kind & 0xFF, "DeleteFile", d, false);
}

// ---- builders: content

namespace {

// The callers put the offset, and a name if there is one, into d, because P1 and P2 are taken by
// the addressing: 0x00 for the current file, 0x80 with the sid in P2, 0x40 with a name in the
// data. The update, append and record builders use the same values.
apdu* read_binary(int cla, int p1, int p2, const bytes& d, int length)
{
    // The upper limit is one above that of put_data(), since this is a length to read and not data
    // to send.
    if (length < 0 || length > 65536)
        return nullptr;
    apdu* a = command(APDU_CASE_4_AUTO, cla, 0x44, p1, p2, "ReadBinary", d, false);
    // The exact number of bytes wanted replaces the general reply request, which is why command()
    // was given false.
    if (a)
        a->set_le(length);
    return a;
}

// Data is the lead byte, the offset, the name if there is one, then the content. With lead 0,
// offset 0x0100, name "AB" and content FF the card receives 00 01 00 02 41 42 FF.
apdu* update_binary(int cla, int p1, int p2, int lead, int offset, const char* name, int n, const unsigned char* data,
                    int length)
{
    bytes d;
    d.push_back((unsigned char)lead);
    put16(d, offset);
    // Null means that no name part is written at all. An empty string still writes a length byte
    // of 0, so callers that address by name must not pass null.
    if (name)
        put_name(d, name, n);
    if (!put_data(d, data, length))
        return nullptr;
    return command(APDU_CASE_3_AUTO, cla, 0x45, p1, p2, "UpdateBinary", d, false);
}

// prefix is empty or holds the name part, and it is copied so the record can follow it. The reply
// is requested because it carries the number of the new record, which Zumi_AppendRecord_Response()
// reads.
apdu* append_record(int cla, int p1, int p2, const bytes& prefix, const unsigned char* record, int length)
{
    bytes d = prefix;
    if (!put_data(d, record, length))
        return nullptr;
    // An empty record goes as case 1; after a name prefix that cannot be encoded unwrapped.
    return command(length > 0 ? APDU_CASE_4_AUTO : APDU_CASE_1, cla, 0x46, p1, p2, "AppendRecord", d, length > 0);
}

// Same pattern as update_binary(), with the record number first and no lead byte.
apdu* update_record(int cla, int p1, int p2, int record, const char* name, int n, const unsigned char* data, int length)
{
    bytes d;
    put16(d, record);
    if (name)
        put_name(d, name, n);
    if (!put_data(d, data, length))
        return nullptr;
    return command(APDU_CASE_3_AUTO, cla, 0x48, p1, p2, "UpdateRecord", d, false);
}

}  // namespace

apdu* apdu_file_manager::create_apdu_read_binary(int offset, int length)
{
    bytes d;
    put16(d, offset);
    return read_binary(GetCLA(0x80), 0x00, 0x00, d, length);
}

apdu* apdu_file_manager::create_apdu_read_binary_sid(int sid, int offset, int length)
{
    // The data holds the offset alone; the sid goes into P2, cut to its low byte.
    bytes d;
    put16(d, offset);
    return read_binary(GetCLA(0x80), 0x80, sid & 0xFF, d, length);
}

apdu* apdu_file_manager::create_apdu_read_binary_name(const char* name, int offset, int length)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    bytes d;
    // The offset comes before the name. The card finds the two parts by position, so the order is
    // part of the command format.
    put16(d, offset);
    put_name(d, name, n);
    return read_binary(GetCLA(0x80), 0x40, 0x00, d, length);
}

apdu* apdu_file_manager::create_apdu_update_binary(int offset, const unsigned char* data, int length, int lead)
{
    return update_binary(GetCLA(0x80), 0x00, 0x00, lead, offset, nullptr, 0, data, length);
}

apdu* apdu_file_manager::create_apdu_update_binary_sid(int sid, int offset, const unsigned char* data, int length,
                                                       int lead)
{
    return update_binary(GetCLA(0x80), 0x80, sid & 0xFF, lead, offset, nullptr, 0, data, length);
}

apdu* apdu_file_manager::create_apdu_update_binary_name(const char* name, int offset, const unsigned char* data,
                                                        int length, int lead)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    // A null name is turned into "" so that update_binary() still writes the length byte that P1 =
    // 0x40 announces.
    return update_binary(GetCLA(0x80), 0x40, 0x00, lead, offset, name ? name : "", n, data, length);
}

apdu* apdu_file_manager::create_apdu_append_record(const unsigned char* record, int length)
{
    return append_record(GetCLA(0x80), 0x00, 0x00, bytes(), record, length);
}

apdu* apdu_file_manager::create_apdu_append_record_sid(int sid, const unsigned char* record, int length)
{
    return append_record(GetCLA(0x80), 0x80, sid & 0xFF, bytes(), record, length);
}

apdu* apdu_file_manager::create_apdu_append_record_name(const char* name, const unsigned char* record, int length)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    // The name part is built here so that append_record() can serve all three kinds of addressing.
    bytes prefix;
    put_name(prefix, name, n);
    return append_record(GetCLA(0x80), 0x40, 0x00, prefix, record, length);
}

apdu* apdu_file_manager::create_apdu_read_record_length(int record)
{
    bytes d;
    put16(d, record);
    // The length queries use the same instruction as the record reads with the low bit of P1 set:
    // 0x01, 0x81 and 0x41 against 0x00, 0x80 and 0x40.
    return command(APDU_CASE_4_AUTO, GetCLA(0x80), 0x47, 0x01, 0x00, "ReadRecord", d, true);
}

apdu* apdu_file_manager::create_apdu_read_record_length_sid(int sid, int record)
{
    bytes d;
    put16(d, record);
    return command(APDU_CASE_4_AUTO, GetCLA(0x80), 0x47, 0x81, sid & 0xFF, "ReadRecord", d, true);
}

apdu* apdu_file_manager::create_apdu_read_record_length_name(const char* name, int record)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    // Number and counted name only: for "AB" the data is 2 + 1 + 2 = 5 bytes.
    bytes d;
    put16(d, record);
    put_name(d, name, n);
    return command(APDU_CASE_4_AUTO, GetCLA(0x80), 0x47, 0x41, 0x00, "ReadRecord", d, true);
}

apdu* apdu_file_manager::create_apdu_read_record(int record)
{
    bytes d;
    put16(d, record);
    // No length is given, so the card's reply decides the size. ReadRecordLength() can be called
    // first to size the buffer.
    return command(APDU_CASE_4_AUTO, GetCLA(0x80), 0x47, 0x00, 0x00, "ReadRecord", d, true);
}

apdu* apdu_file_manager::create_apdu_read_record_sid(int sid, int record)
{
    bytes d;
    put16(d, record);
    return command(APDU_CASE_4_AUTO, GetCLA(0x80), 0x47, 0x80, sid & 0xFF, "ReadRecord", d, true);
}

apdu* apdu_file_manager::create_apdu_read_record_name(const char* name, int record)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    bytes d;
    put16(d, record);
    // The count byte is followed by the full 16-byte field and not just the name's own bytes, so
    // the data is 2 + 1 + 16 = 19 bytes whatever the name's length.
    d.push_back((unsigned char)n);
    put_name_field(d, name, n);
    return command(APDU_CASE_4_AUTO, GetCLA(0x80), 0x47, 0x40, 0x00, "ReadRecord", d, true);
}

apdu* apdu_file_manager::create_apdu_update_record(int record, const unsigned char* data, int length)
{
    return update_record(GetCLA(0x80), 0x00, 0x00, record, nullptr, 0, data, length);
}

apdu* apdu_file_manager::create_apdu_update_record_sid(int sid, int record, const unsigned char* data, int length)
{
    return update_record(GetCLA(0x80), 0x80, sid & 0xFF, record, nullptr, 0, data, length);
}

apdu* apdu_file_manager::create_apdu_update_record_name(const char* name, int record, const unsigned char* data,
                                                        int length)
{
    int n = name_length(name);
    if (n < 0)
        return nullptr;
    // As in the binary update, "" stands in for null so that the name part is kept.
    return update_record(GetCLA(0x80), 0x40, 0x00, record, name ? name : "", n, data, length);
}

apdu* apdu_file_manager::create_apdu_get_data(int tag)
{
    // The tag is split over P1 and P2, high byte first: 0x1234 gives P1 0x12 and P2 0x34. Bits
    // above the lowest 16 are lost.
    return command(APDU_CASE_2_AUTO, GetCLA(0x00), 0xCA, (tag >> 8) & 0xFF, tag & 0xFF, "GetData", bytes(), true);
}

apdu* apdu_file_manager::create_apdu_put_data(int tag, const unsigned char* data, int length)
{
    bytes d;
    // Runs before the command is made, so unusable data ends in null and nothing is built.
    if (!put_data(d, data, length))
        return nullptr;
    return command(APDU_CASE_3_AUTO, GetCLA(0x00), 0xDA, (tag >> 8) & 0xFF, tag & 0xFF, "PubData", d, false);
}

// ---- requests

#define FILE_REQUEST(call) return request(apdu_file_manager(m_sm).call)

// The macro body contains the return statement, so each request method consists of that one line.
// It creates a temporary builder with this object's m_sm and forwards the arguments unchanged;
// their checks are in the builders.
int ZumiPrototcol_FileManager::Zumi_SelectFileById_Request(const unsigned char fid[2])
{
    FILE_REQUEST(create_apdu_select_file_by_id(fid));
}
int ZumiPrototcol_FileManager::Zumi_SelectChildDFById_Request(int fid)
{
    FILE_REQUEST(create_apdu_select_childDF_by_id(fid));
}
int ZumiPrototcol_FileManager::Zumi_SelectEFById_Request(int fid) { FILE_REQUEST(create_apdu_select_EF_by_id(fid)); }
int ZumiPrototcol_FileManager::Zumi_SelectParentDF_Request() { FILE_REQUEST(create_apdu_select_parentDF()); }
int ZumiPrototcol_FileManager::Zumi_SelectDFByName_Request(const char* name)
{
    FILE_REQUEST(create_apdu_select_DF_by_name(name));
}
int ZumiPrototcol_FileManager::Zumi_SelectEFByName_Request(const char* name)
{
    FILE_REQUEST(create_apdu_select_EF_by_name(name));
}
int ZumiPrototcol_FileManager::Zumi_SelectFileByPathFromMF_Request(const unsigned char* path, int length)
{
    FILE_REQUEST(create_apdu_select_file_by_path_from_MF(path, length));
}
int ZumiPrototcol_FileManager::Zumi_SelectFileByPathFromDF_Request(const unsigned char* path, int length)
{
    FILE_REQUEST(create_apdu_select_file_by_path_from_DF(path, length));
}
int ZumiPrototcol_FileManager::Zumi_CreateDF_Request(const char* name, int fid, const struAccessControl* first,
                                                     const struAccessControl* second)
{
    FILE_REQUEST(create_apdu_create_df(name, fid, first, second));
}
// The arguments keep the builder's order, with value_b ahead of size and value_a. All are plain
// ints, so the compiler would not notice a swap.
int ZumiPrototcol_FileManager::Zumi_CreateEF_Request(int type, int fid, int value_b, int size, int value_a,
                                                     const char* name, const struAccessControl* first,
                                                     const struAccessControl* second, const struAccessControl* third)
{
    FILE_REQUEST(create_apdu_create_ef(type, fid, value_b, size, value_a, name, first, second, third));
}
int ZumiPrototcol_FileManager::Zumi_DeleteCurrentFile_Request() { FILE_REQUEST(create_apdu_delete_current_file()); }
int ZumiPrototcol_FileManager::Zumi_DeleteFileById_Request(int fid)
{
    FILE_REQUEST(create_apdu_delete_file_by_id(fid));
}
int ZumiPrototcol_FileManager::Zumi_DeleteFileByName_Request(int kind, const char* name)
{
    FILE_REQUEST(create_apdu_delete_file_by_name(kind, name));
}
int ZumiPrototcol_FileManager::Zumi_ReadBinary_Request(int offset, int length)
{
    FILE_REQUEST(create_apdu_read_binary(offset, length));
}
int ZumiPrototcol_FileManager::Zumi_ReadBinarySid_Request(int sid, int offset, int length)
{
    FILE_REQUEST(create_apdu_read_binary_sid(sid, offset, length));
}
int ZumiPrototcol_FileManager::Zumi_ReadBinaryName_Request(const char* name, int offset, int length)
{
    FILE_REQUEST(create_apdu_read_binary_name(name, offset, length));
}
int ZumiPrototcol_FileManager::Zumi_UpdateBinary_Request(int offset, const unsigned char* data, int length, int lead)
{
    FILE_REQUEST(create_apdu_update_binary(offset, data, length, lead));
}
int ZumiPrototcol_FileManager::Zumi_UpdateBinarySid_Request(int sid, int offset, const unsigned char* data, int length,
                                                            int lead)
{
    FILE_REQUEST(create_apdu_update_binary_sid(sid, offset, data, length, lead));
}
int ZumiPrototcol_FileManager::Zumi_UpdateBinaryName_Request(const char* name, int offset, const unsigned char* data,
                                                             int length, int lead)
{
    FILE_REQUEST(create_apdu_update_binary_name(name, offset, data, length, lead));
}
int ZumiPrototcol_FileManager::Zumi_AppendRecord_Request(const unsigned char* record, int length)
{
    FILE_REQUEST(create_apdu_append_record(record, length));
}
int ZumiPrototcol_FileManager::Zumi_AppendRecordSid_Request(int sid, const unsigned char* record, int length)
{
    FILE_REQUEST(create_apdu_append_record_sid(sid, record, length));
}
int ZumiPrototcol_FileManager::Zumi_AppendRecordName_Request(const char* name, const unsigned char* record, int length)
{
    FILE_REQUEST(create_apdu_append_record_name(name, record, length));
}
int ZumiPrototcol_FileManager::Zumi_ReadRecordLength_Request(int record)
{
    FILE_REQUEST(create_apdu_read_record_length(record));
}
int ZumiPrototcol_FileManager::Zumi_ReadRecordLengthSid_Request(int sid, int record)
{
    FILE_REQUEST(create_apdu_read_record_length_sid(sid, record));
}
int ZumiPrototcol_FileManager::Zumi_ReadRecordLengthName_Request(const char* name, int record)
{
    FILE_REQUEST(create_apdu_read_record_length_name(name, record));
}
int ZumiPrototcol_FileManager::Zumi_ReadRecord_Request(int record) { FILE_REQUEST(create_apdu_read_record(record)); }
int ZumiPrototcol_FileManager::Zumi_ReadRecordSid_Request(int sid, int record)
{
    FILE_REQUEST(create_apdu_read_record_sid(sid, record));
}
int ZumiPrototcol_FileManager::Zumi_ReadRecordName_Request(const char* name, int record)
{
    FILE_REQUEST(create_apdu_read_record_name(name, record));
}
int ZumiPrototcol_FileManager::Zumi_UpdateRecord_Request(int record, const unsigned char* data, int length)
{
    FILE_REQUEST(create_apdu_update_record(record, data, length));
}
int ZumiPrototcol_FileManager::Zumi_UpdateRecordSid_Request(int sid, int record, const unsigned char* data, int length)
{
    FILE_REQUEST(create_apdu_update_record_sid(sid, record, data, length));
}
int ZumiPrototcol_FileManager::Zumi_UpdateRecordName_Request(const char* name, int record, const unsigned char* data,
                                                             int length)
{
    FILE_REQUEST(create_apdu_update_record_name(name, record, data, length));
}
int ZumiPrototcol_FileManager::Zumi_GetData_Request(int tag) { FILE_REQUEST(create_apdu_get_data(tag)); }
int ZumiPrototcol_FileManager::Zumi_PutData_Request(int tag, const unsigned char* data, int length)
{
    FILE_REQUEST(create_apdu_put_data(tag, data, length));
}

#undef FILE_REQUEST

// ---- reply parsers

int ZumiPrototcol_FileManager::FillFileProps(struFILE* out, int kind, const unsigned char* info, int length)
{
    // Fills out as raw bytes, with info being the reply after its kind byte. The offsets used here
    // are the layout of struFILE, so its fields must not be moved without changing this method and
    // zumi_file_ac_offsets(). Returns 1 for missing or short input and 2 for an unknown type.
    unsigned char* f = reinterpret_cast<unsigned char*>(out);
    if (!out || length < 0 || (length > 0 && !info))
        return 1;
    if (kind == 0) {
        // This kind has a fixed part of 20 bytes, and a longer reply is cut to it. f[1] is not
        // written here and keeps the zero from the caller's memset.
        if (length < 20)
            return 1;
        memcpy(f + 2, info, 20);
    } else {
        // Reply byte 23 is info[22].
        if (length < 23)
            return 1;
        // The type must be read before anything is copied, as it decides how many bytes are
        // needed. It ends up twice in out: at f[1] and, through the copy below, at f[24].
        int type = info[22];
        f[1] = (unsigned char)type;
        int need;
        // Lengths without the kind byte, so a whole reply has one more: 27, 28 or 36 bytes.
        switch (type) {
        case ZUMI_EF_BINARY: need = 26; break;
        case ZUMI_EF_RECORD: need = 27; break;
        case ZUMI_EF_PUBLIC_KEY:
        case ZUMI_EF_PRIVATE_KEY: need = 35; break;
        default: return 2;
        }
        if (length < need)
            return 1;
        memcpy(f + 2, info, (size_t)need);
        // Converts from wire to host order in place: bytes 01 00 are read as 256 and written back
        // as the host stores 256. This must happen exactly once, after the copy.
        uint16_t size = be16(f + 22);
        memcpy(f + 22, &size, 2);
        if (type == ZUMI_EF_PUBLIC_KEY || type == ZUMI_EF_PRIVATE_KEY) {
            // Key files carry two more numbers, of 4 and 2 bytes. They sit at the odd offsets 25
            // and 29, so they are moved with memcpy and not through wider pointers, which could be
            // misaligned.
            uint32_t v32 = (uint32_t)zumi_get_be32(f + 25);
            uint16_t v16 = be16(f + 29);
            memcpy(f + 25, &v32, 4);
            memcpy(f + 29, &v16, 2);
        }
    }
    // The id lies at the same place for both kinds, so one conversion after the branches is
    // enough.
    uint16_t fid = be16(f + 18);
    memcpy(f + 18, &fid, 2);
    return 0;
}

// Splits the reply into its first byte, the kind, and the rest for FillFileProps(), whose two
// failure codes both become ZUMI_ERR_FILEINFO. After that error out is already cleared and may be
// partly filled, so its contents must not be used.
int ZumiPrototcol_FileManager::Zumi_SelectFile_Response(struFILE* out)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* data = resp.get_response_data(&n);
    if (n <= 0 || !data)
        return ZUMI_ERR_BUFFER;
    if (!out)
        return ZUMI_ERR_BUFFER;
    // Clears what an earlier selection left, since the shorter layouts do not write all the
    // fields.
    memset(out, 0, sizeof *out);
    out->kind = data[0];
    return FillFileProps(out, data[0], data + 1, n - 1) ? ZUMI_ERR_FILEINFO : 0;
}

int ZumiPrototcol_FileManager::Zumi_ReadBinary_Response(unsigned char* out, int* length)
{
    // *length goes in as the room in out and comes back as the number of bytes received; the
    // record and data replies work the same way.
    return Zumi_Response_WithData(out, length);
}

int ZumiPrototcol_FileManager::Zumi_ReadRecord_Response(unsigned char* out, int* length)
{
    return Zumi_Response_WithData(out, length);
}

int ZumiPrototcol_FileManager::Zumi_GetData_Response(unsigned char* out, int* length)
{
    return Zumi_Response_WithData(out, length);
}

int ZumiPrototcol_FileManager::Zumi_ReadRecordLength_Response(int* length)
{
    apdu resp;
    int rc = Zumi_Response_Begin(&resp);
    if (rc)
        return rc;
    int n = 0;
    const unsigned char* data = resp.get_response_data(&n);
    // Two bytes are needed for the number, and further ones are ignored: 01 00 reports a length of
    // 256.
    if (n < 2 || !data)
        return ZUMI_ERR_BUFFER;
    // The caller may pass null to learn only whether the query succeeded. An output parameter for
    // the record number is treated likewise below.
    if (length)
        *length = be16(data);
    return 0;
}

int ZumiPrototcol_FileManager::Zumi_AppendRecord_Response(int* record)
{
    unsigned char area[8];
    // Has to hold the size of area before the call, which replaces it with the reply's length.
    int n = sizeof area;
    int rc = Zumi_Response_WithData(area, &n);
    if (rc)
        return rc;
    if (n < 1)
        return ZUMI_ERR_BUFFER;
    // One byte is the number itself; two or more carry it big-endian in the first two.
    int number = n == 1 ? area[0] : be16(area);
    // A reply of 05 gives record 5, and 01 02 gives record 258.
    if (record)
        *record = number;
    return 0;
}

// ---- commands

#define FILE_RUN(req, parse)                     \
    auto p = keyed<ZumiPrototcol_FileManager>(); \
    return run(p, p.req, [&] { return p.parse; })

// FILE_RUN creates a keyed<> protocol object, builds the request on it and lets run() call the
// parser on that same object. The file commands all go this way, unlike most of the device
// commands. The object lives for one call only, so a selection is remembered by the card and not
// here.
int zumiapi_filemgr::SelectFileById(const unsigned char fid[2], struFILE* out)
{
    FILE_RUN(Zumi_SelectFileById_Request(fid), Zumi_SelectFile_Response(out));
}
int zumiapi_filemgr::SelectChildDFById(int fid, struFILE* out)
{
    FILE_RUN(Zumi_SelectChildDFById_Request(fid), Zumi_SelectFile_Response(out));
}
// The by-id, by-name and by-path variants share one reply parser, so out is filled alike however
// the file was addressed.
int zumiapi_filemgr::SelectEFById(int fid, struFILE* out)
{
    FILE_RUN(Zumi_SelectEFById_Request(fid), Zumi_SelectFile_Response(out));
}
int zumiapi_filemgr::SelectParentDF(struFILE* out)
{
    FILE_RUN(Zumi_SelectParentDF_Request(), Zumi_SelectFile_Response(out));
}
int zumiapi_filemgr::SelectDFByName(const char* name, struFILE* out)
{
    FILE_RUN(Zumi_SelectDFByName_Request(name), Zumi_SelectFile_Response(out));
}
int zumiapi_filemgr::SelectEFByName(const char* name, struFILE* out)
{
    FILE_RUN(Zumi_SelectEFByName_Request(name), Zumi_SelectFile_Response(out));
}
int zumiapi_filemgr::SelectFileByPathFromMF(const unsigned char* path, int length, struFILE* out)
{
    FILE_RUN(Zumi_SelectFileByPathFromMF_Request(path, length), Zumi_SelectFile_Response(out));
}
int zumiapi_filemgr::SelectFileByPathFromDF(const unsigned char* path, int length, struFILE* out)
{
    FILE_RUN(Zumi_SelectFileByPathFromDF_Request(path, length), Zumi_SelectFile_Response(out));
}
int zumiapi_filemgr::CreateDF(const char* name, int fid, const struAccessControl* first,
                              const struAccessControl* second)
{
    FILE_RUN(Zumi_CreateDF_Request(name, fid, first, second), Zumi_Response_WithoutData());
}
// A null access control is sent as 0, and a name over 16 characters yields no command.
int zumiapi_filemgr::CreateEF(int type, int fid, int value_b, int size, int value_a, const char* name,
                              const struAccessControl* first, const struAccessControl* second,
                              const struAccessControl* third)
{
    FILE_RUN(Zumi_CreateEF_Request(type, fid, value_b, size, value_a, name, first, second, third),
             Zumi_Response_WithoutData());
}
// Depends on which file the card has selected, so nothing that selects another file may come
// between the selection and this call.
int zumiapi_filemgr::DeleteCurrentFile() { FILE_RUN(Zumi_DeleteCurrentFile_Request(), Zumi_Response_WithoutData()); }
int zumiapi_filemgr::DeleteFileById(int fid)
{
    FILE_RUN(Zumi_DeleteFileById_Request(fid), Zumi_Response_WithoutData());
}
int zumiapi_filemgr::DeleteFileByName(int kind, const char* name)
{
    FILE_RUN(Zumi_DeleteFileByName_Request(kind, name), Zumi_Response_WithoutData());
}
// length is what the card is asked for, whereas *out_length is the room in out on entry and the
// received count on return. Both have to be set by the caller.
int zumiapi_filemgr::ReadBinary(int offset, int length, unsigned char* out, int* out_length)
{
    FILE_RUN(Zumi_ReadBinary_Request(offset, length), Zumi_ReadBinary_Response(out, out_length));
}
int zumiapi_filemgr::ReadBinarySid(int sid, int offset, int length, unsigned char* out, int* out_length)
{
    FILE_RUN(Zumi_ReadBinarySid_Request(sid, offset, length), Zumi_ReadBinary_Response(out, out_length));
}
int zumiapi_filemgr::ReadBinaryName(const char* name, int offset, int length, unsigned char* out, int* out_length)
{
    FILE_RUN(Zumi_ReadBinaryName_Request(name, offset, length), Zumi_ReadBinary_Response(out, out_length));
}
// lead is the last parameter here but the first byte of the command data, ahead of the offset.
int zumiapi_filemgr::UpdateBinary(int offset, const unsigned char* data, int length, int lead)
{
    FILE_RUN(Zumi_UpdateBinary_Request(offset, data, length, lead), Zumi_Response_WithoutData());
}
int zumiapi_filemgr::UpdateBinarySid(int sid, int offset, const unsigned char* data, int length, int lead)
{
    FILE_RUN(Zumi_UpdateBinarySid_Request(sid, offset, data, length, lead), Zumi_Response_WithoutData());
}
int zumiapi_filemgr::UpdateBinaryName(const char* name, int offset, const unsigned char* data, int length, int lead)
{
    FILE_RUN(Zumi_UpdateBinaryName_Request(name, offset, data, length, lead), Zumi_Response_WithoutData());
}
// number receives the record number from the card's reply and may be null.
int zumiapi_filemgr::AppendRecord(const unsigned char* record, int length, int* number)
{
    FILE_RUN(Zumi_AppendRecord_Request(record, length), Zumi_AppendRecord_Response(number));
}
int zumiapi_filemgr::AppendRecordSid(int sid, const unsigned char* record, int length, int* number)
{
    FILE_RUN(Zumi_AppendRecordSid_Request(sid, record, length), Zumi_AppendRecord_Response(number));
}
int zumiapi_filemgr::AppendRecordName(const char* name, const unsigned char* record, int length, int* number)
{
    FILE_RUN(Zumi_AppendRecordName_Request(name, record, length), Zumi_AppendRecord_Response(number));
}
// Needs no buffer, as the card answers with the length alone; the result suits the buffer for a
// later ReadRecord().
int zumiapi_filemgr::ReadRecordLength(int record, int* length)
{
    FILE_RUN(Zumi_ReadRecordLength_Request(record), Zumi_ReadRecordLength_Response(length));
}
int zumiapi_filemgr::ReadRecordLengthSid(int sid, int record, int* length)
{
    FILE_RUN(Zumi_ReadRecordLengthSid_Request(sid, record), Zumi_ReadRecordLength_Response(length));
}
int zumiapi_filemgr::ReadRecordLengthName(const char* name, int record, int* length)
{
    FILE_RUN(Zumi_ReadRecordLengthName_Request(name, record), Zumi_ReadRecordLength_Response(length));
}
int zumiapi_filemgr::ReadRecord(int record, unsigned char* out, int* out_length)
{
    FILE_RUN(Zumi_ReadRecord_Request(record), Zumi_ReadRecord_Response(out, out_length));
}
int zumiapi_filemgr::ReadRecordSid(int sid, int record, unsigned char* out, int* out_length)
{
    FILE_RUN(Zumi_ReadRecordSid_Request(sid, record), Zumi_ReadRecord_Response(out, out_length));
}
int zumiapi_filemgr::ReadRecordName(const char* name, int record, unsigned char* out, int* out_length)
{
    FILE_RUN(Zumi_ReadRecordName_Request(name, record), Zumi_ReadRecord_Response(out, out_length));
}
// The reply is checked for success only, so no number or length comes back, in contrast to
// AppendRecord().
int zumiapi_filemgr::UpdateRecord(int record, const unsigned char* data, int length)
{
    FILE_RUN(Zumi_UpdateRecord_Request(record, data, length), Zumi_Response_WithoutData());
}
int zumiapi_filemgr::UpdateRecordSid(int sid, int record, const unsigned char* data, int length)
{
    FILE_RUN(Zumi_UpdateRecordSid_Request(sid, record, data, length), Zumi_Response_WithoutData());
}
int zumiapi_filemgr::UpdateRecordName(const char* name, int record, const unsigned char* data, int length)
{
    FILE_RUN(Zumi_UpdateRecordName_Request(name, record, data, length), Zumi_Response_WithoutData());
}
int zumiapi_filemgr::GetData(int tag, unsigned char* out, int* out_length)
{
    FILE_RUN(Zumi_GetData_Request(tag), Zumi_GetData_Response(out, out_length));
}
// An empty value may be passed as null with length 0; the builder's checks accept that pair.
int zumiapi_filemgr::PutData(int tag, const unsigned char* data, int length)
{
    FILE_RUN(Zumi_PutData_Request(tag, data, length), Zumi_Response_WithoutData());
}

#undef FILE_RUN
