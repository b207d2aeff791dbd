#pragma once
// File-system commands: SELECT in its forms, CREATE FILE, DELETE FILE, the
// binary and record content commands and GET DATA / PUT DATA.
#include "card/zumi_protocol.h"

#include <stdint.h>

// Longest file name a name field carries.
const int ZUMI_FILE_NAME_MAX = 16;

// One access condition of a file, a key or a PIN.
struct struAccessControl {
    unsigned char value;
};

#pragma pack(push, 1)
// File information of a SELECT reply: byte n holds reply byte n - 1 from
// byte 2 on; the file id, the EF size and the key files' 32-bit and 16-bit
// values in host order. The access conditions are at bytes 20/21 (DF),
// 25/26 (EF type 0x00), 26/27 (0x10) or 33/34 (0x20, 0x30).
struct struFILE {
    unsigned char kind;      // 0 DF, other values EF
    unsigned char ef_type;   // reply byte 23 for an EF, 0 for a DF
    unsigned char name[16];  // zero bytes after a shorter name
    uint16_t file_id;
    unsigned char info20;
    unsigned char info21;
    uint16_t size;  // EF only
    unsigned char info24;
    unsigned char tail[12];  // bytes 25..36
};
#pragma pack(pop)
static_assert(sizeof(struFILE) == 37, "struFILE is a packed 37-byte record");

// EF types whose file information can be taken apart.
enum { ZUMI_EF_BINARY = 0x00, ZUMI_EF_RECORD = 0x10, ZUMI_EF_PUBLIC_KEY = 0x20, ZUMI_EF_PRIVATE_KEY = 0x30 };

// Byte offsets of the two access conditions of a file in its struFILE; false for an unknown layout.
bool zumi_file_ac_offsets(const struFILE* f, int* first, int* second);

class apdu_file_manager : public apdu_mgr_base {
public:
    apdu_file_manager() {}
    explicit apdu_file_manager(int sm) : apdu_mgr_base(sm) {}

    // Names longer than 16 bytes give a null command (refused before anything is sent).
    apdu* create_apdu_select_file_by_id(const unsigned char fid[2]);
    apdu* create_apdu_select_childDF_by_id(int fid);
    apdu* create_apdu_select_EF_by_id(int fid);
    apdu* create_apdu_select_parentDF();
    apdu* create_apdu_select_DF_by_name(const char* name);
    apdu* create_apdu_select_EF_by_name(const char* name);
    apdu* create_apdu_select_file_by_path_from_MF(const unsigned char* path, int length);
    apdu* create_apdu_select_file_by_path_from_DF(const unsigned char* path, int length);
    apdu* create_apdu_create_df(const char* name, int fid, const struAccessControl* first,
                                const struAccessControl* second);
    apdu* create_apdu_create_ef(int type, int fid, int value_b, int size, int value_a, const char* name,
                                const struAccessControl* first, const struAccessControl* second,
                                const struAccessControl* third);
    apdu* create_apdu_delete_current_file();
    apdu* create_apdu_delete_file_by_id(int fid);
    apdu* create_apdu_delete_file_by_name(int kind, const char* name);

    apdu* create_apdu_read_binary(int offset, int length);
    apdu* create_apdu_read_binary_sid(int sid, int offset, int length);
    apdu* create_apdu_read_binary_name(const char* name, int offset, int length);
    apdu* create_apdu_update_binary(int offset, const unsigned char* data, int length, int lead);
    apdu* create_apdu_update_binary_sid(int sid, int offset, const unsigned char* data, int length, int lead);
    apdu* create_apdu_update_binary_name(const char* name, int offset, const unsigned char* data, int length, int lead);
    apdu* create_apdu_append_record(const unsigned char* record, int length);
    apdu* create_apdu_append_record_sid(int sid, const unsigned char* record, int length);
    apdu* create_apdu_append_record_name(const char* name, const unsigned char* record, int length);
    apdu* create_apdu_read_record_length(int record);
    apdu* create_apdu_read_record_length_sid(int sid, int record);
    apdu* create_apdu_read_record_length_name(const char* name, int record);
    apdu* create_apdu_read_record(int record);
    apdu* create_apdu_read_record_sid(int sid, int record);
    apdu* create_apdu_read_record_name(const char* name, int record);
    apdu* create_apdu_update_record(int record, const unsigned char* data, int length);
    apdu* create_apdu_update_record_sid(int sid, int record, const unsigned char* data, int length);
    apdu* create_apdu_update_record_name(const char* name, int record, const unsigned char* data, int length);
    apdu* create_apdu_get_data(int tag);
    apdu* create_apdu_put_data(int tag, const unsigned char* data, int length);
};

class ZumiPrototcol_FileManager : public ZumiProtocol_Base {
public:
    ZumiPrototcol_FileManager() {}
    ZumiPrototcol_FileManager(const unsigned char* enc_key, const unsigned char* mac_key, int sm)
        : ZumiProtocol_Base(enc_key, mac_key, sm)
    {}

    int Zumi_SelectFileById_Request(const unsigned char fid[2]);
    int Zumi_SelectChildDFById_Request(int fid);
    int Zumi_SelectEFById_Request(int fid);
    int Zumi_SelectParentDF_Request();
    int Zumi_SelectDFByName_Request(const char* name);
    int Zumi_SelectEFByName_Request(const char* name);
    int Zumi_SelectFileByPathFromMF_Request(const unsigned char* path, int length);
    int Zumi_SelectFileByPathFromDF_Request(const unsigned char* path, int length);
    int Zumi_CreateDF_Request(const char* name, int fid, const struAccessControl* first,
                              const struAccessControl* second);
    int Zumi_CreateEF_Request(int type, int fid, int value_b, int size, int value_a, const char* name,
                              const struAccessControl* first, const struAccessControl* second,
                              const struAccessControl* third);
    int Zumi_DeleteCurrentFile_Request();
    int Zumi_DeleteFileById_Request(int fid);
    int Zumi_DeleteFileByName_Request(int kind, const char* name);

    int Zumi_ReadBinary_Request(int offset, int length);
    int Zumi_ReadBinarySid_Request(int sid, int offset, int length);
    int Zumi_ReadBinaryName_Request(const char* name, int offset, int length);
    int Zumi_UpdateBinary_Request(int offset, const unsigned char* data, int length, int lead);
    int Zumi_UpdateBinarySid_Request(int sid, int offset, const unsigned char* data, int length, int lead);
    int Zumi_UpdateBinaryName_Request(const char* name, int offset, const unsigned char* data, int length, int lead);
    int Zumi_AppendRecord_Request(const unsigned char* record, int length);
    int Zumi_AppendRecordSid_Request(int sid, const unsigned char* record, int length);
    int Zumi_AppendRecordName_Request(const char* name, const unsigned char* record, int length);
    int Zumi_ReadRecordLength_Request(int record);
    int Zumi_ReadRecordLengthSid_Request(int sid, int record);
    int Zumi_ReadRecordLengthName_Request(const char* name, int record);
    int Zumi_ReadRecord_Request(int record);
    int Zumi_ReadRecordSid_Request(int sid, int record);
    int Zumi_ReadRecordName_Request(const char* name, int record);
    int Zumi_UpdateRecord_Request(int record, const unsigned char* data, int length);
    int Zumi_UpdateRecordSid_Request(int sid, int record, const unsigned char* data, int length);
    int Zumi_UpdateRecordName_Request(const char* name, int record, const unsigned char* data, int length);
    int Zumi_GetData_Request(int tag);
    int Zumi_PutData_Request(int tag, const unsigned char* data, int length);

    // 0, the status word, 0x8005, 3 (no file information) or 4 (unusable file information).
    int Zumi_SelectFile_Response(struFILE* out);
    int Zumi_ReadBinary_Response(unsigned char* out, int* length);
    int Zumi_ReadRecord_Response(unsigned char* out, int* length);
    int Zumi_GetData_Response(unsigned char* out, int* length);
    // The first two data bytes, big-endian; 3 for fewer than 2.
    int Zumi_ReadRecordLength_Response(int* length);
    // At most 8 data bytes; the new record's number, big-endian in the first two.
    int Zumi_AppendRecord_Response(int* record);

    // information: reply bytes 1 onwards (length without the kind byte).
    // 0; 1 too short for its kind and type; 2 EF type not accepted.
    static int FillFileProps(struFILE* out, int kind, const unsigned char* information, int length);
};

class zumiapi_filemgr : public zumiapi_base {
public:
    zumiapi_filemgr() {}
    zumiapi_filemgr(device_base* dev, int sm) { SetDevicePtr(dev, sm); }

    int SelectFileById(const unsigned char fid[2], struFILE* out);
    int SelectChildDFById(int fid, struFILE* out);
    int SelectEFById(int fid, struFILE* out);
    int SelectParentDF(struFILE* out);
    int SelectDFByName(const char* name, struFILE* out);
    int SelectEFByName(const char* name, struFILE* out);
    int SelectFileByPathFromMF(const unsigned char* path, int length, struFILE* out);
    int SelectFileByPathFromDF(const unsigned char* path, int length, struFILE* out);
    int CreateDF(const char* name, int fid, const struAccessControl* first, const struAccessControl* second);
    int CreateEF(int type, int fid, int value_b, int size, int value_a, const char* name,
                 const struAccessControl* first, const struAccessControl* second, const struAccessControl* third);
    int DeleteCurrentFile();
    int DeleteFileById(int fid);
    int DeleteFileByName(int kind, const char* name);

    int ReadBinary(int offset, int length, unsigned char* out, int* out_length);
    int ReadBinarySid(int sid, int offset, int length, unsigned char* out, int* out_length);
    int ReadBinaryName(const char* name, int offset, int length, unsigned char* out, int* out_length);
    int UpdateBinary(int offset, const unsigned char* data, int length, int lead);
    int UpdateBinarySid(int sid, int offset, const unsigned char* data, int length, int lead);
    int UpdateBinaryName(const char* name, int offset, const unsigned char* data, int length, int lead);
    int AppendRecord(const unsigned char* record, int length, int* number);
    int AppendRecordSid(int sid, const unsigned char* record, int length, int* number);
    int AppendRecordName(const char* name, const unsigned char* record, int length, int* number);
    int ReadRecordLength(int record, int* length);
    int ReadRecordLengthSid(int sid, int record, int* length);
    int ReadRecordLengthName(const char* name, int record, int* length);
    int ReadRecord(int record, unsigned char* out, int* out_length);
    int ReadRecordSid(int sid, int record, unsigned char* out, int* out_length);
    int ReadRecordName(const char* name, int record, unsigned char* out, int* out_length);
    int UpdateRecord(int record, const unsigned char* data, int length);
    int UpdateRecordSid(int sid, int record, const unsigned char* data, int length);
    int UpdateRecordName(const char* name, int record, const unsigned char* data, int length);
    int GetData(int tag, unsigned char* out, int* out_length);
    int PutData(int tag, const unsigned char* data, int length);
};
