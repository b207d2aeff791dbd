// Card C interface: the file-system, file-content and data-object commands.
#include "card/tavrik_file.h"

#include "card/tavrik_frame.h"

// Wraps one zumiapi_filemgr call in the shared frame and returns its result. The function using it
// must name its handle dev, and any preparation, such as building the id bytes in
// Tavrik_SelectFileById, has to come before the macro because it returns.
#define FILE_CALL(expr) return tavrik_call<zumiapi_filemgr>(dev, [&](zumiapi_filemgr& api) { return api.expr; })

VQ_EXPORT_C int Tavrik_SelectFileById(device_base* dev, int fid, struFILE* out)
{
    // Splits the id into two bytes, high byte first: 0x3F00 becomes 3F 00. Only the low 16 bits
    // count, so 0x13F00 selects the same file. The array outlives its use, as the command finishes
    // before this function returns.
    const unsigned char id[2] = {(unsigned char)(fid >> 8), (unsigned char)fid};
    FILE_CALL(SelectFileById(id, out));
}

// For callers who already hold the id as bytes; fid must point to two bytes in the order
// Tavrik_SelectFileById builds them.
VQ_EXPORT_C int Tavrik_SelectFileById2(device_base* dev, unsigned char* fid, struFILE* out)
{
    FILE_CALL(SelectFileById(fid, out));
}

// The id stays an int here and is handed on unsplit, unlike in Tavrik_SelectFileById.
VQ_EXPORT_C int Tavrik_SelectChildDFById(device_base* dev, int fid, struFILE* out)
{
    FILE_CALL(SelectChildDFById(fid, out));
}

VQ_EXPORT_C int Tavrik_SelectEFById(device_base* dev, int fid, struFILE* out) { FILE_CALL(SelectEFById(fid, out)); }

VQ_EXPORT_C int Tavrik_SelectParentDF(device_base* dev, struFILE* out) { FILE_CALL(SelectParentDF(out)); }

VQ_EXPORT_C int Tavrik_SelectDFByName(device_base* dev, char* name, struFILE* out)
{
    FILE_CALL(SelectDFByName(name, out));
}

VQ_EXPORT_C int Tavrik_SelectEFByName(device_base* dev, char* name, struFILE* out)
{
    FILE_CALL(SelectEFByName(name, out));
}

// Despite the DF in its name, it calls the general SelectFileByPathFromMF; length is the size of
// path, which is binary and not zero-terminated text.
VQ_EXPORT_C int Tavrik_SelectDFByPathFromMF(device_base* dev, unsigned char* path, int length, struFILE* out)
{
    FILE_CALL(SelectFileByPathFromMF(path, length, out));
}

VQ_EXPORT_C int Tavrik_SelectDFByPathFromDF(device_base* dev, unsigned char* path, int length, struFILE* out)
{
    FILE_CALL(SelectFileByPathFromDF(path, length, out));
}

// Takes two access-control blocks, where Tavrik_CreateEF takes three.
VQ_EXPORT_C int Tavrik_CreateDF(device_base* dev, char* name, int fid, struAccessControl* first,
                                struAccessControl* second)
{
    FILE_CALL(CreateDF(name, fid, first, second));
}

// value_b stands before size and value_a after it. All of these are ints, so a call with them in
// alphabetical order would compile and create a different file.
VQ_EXPORT_C int Tavrik_CreateEF(device_base* dev, int type, int fid, int value_b, int size, int value_a, char* name,
                                struAccessControl* first, struAccessControl* second, struAccessControl* third)
{
    FILE_CALL(CreateEF(type, fid, value_b, size, value_a, name, first, second, third));
}

// Has no file argument: the target is whatever file is current, so select the intended one right
// before calling.
VQ_EXPORT_C int Tavrik_DeleteCurrentFile(device_base* dev) { FILE_CALL(DeleteCurrentFile()); }

VQ_EXPORT_C int Tavrik_DeleteFileById(device_base* dev, int fid) { FILE_CALL(DeleteFileById(fid)); }

VQ_EXPORT_C int Tavrik_DeleteFileByName(device_base* dev, int kind, char* name)
{
    FILE_CALL(DeleteFileByName(kind, name));
}

// The content functions come in three forms: this plain one names no file and relies on the
// current selection, the Sid form takes a sid, and the Name form takes a name. The remaining
// arguments keep the same order in each.
VQ_EXPORT_C int Tavrik_ReadBinary(device_base* dev, int offset, int length, unsigned char* out, int* out_length)
{
    FILE_CALL(ReadBinary(offset, length, out, out_length));
}

VQ_EXPORT_C int Tavrik_ReadBinarySid(device_base* dev, int sid, int offset, int length, unsigned char* out,
                                     int* out_length)
{
    FILE_CALL(ReadBinarySid(sid, offset, length, out, out_length));
}

VQ_EXPORT_C int Tavrik_ReadBinaryName(device_base* dev, char* name, int offset, int length, unsigned char* out,
                                      int* out_length)
{
    FILE_CALL(ReadBinaryName(name, offset, length, out, out_length));
}

// The data comes before its length, and offset before both, whereas the read functions take offset
// and length together.
VQ_EXPORT_C int Tavrik_UpdateBinary(device_base* dev, int offset, unsigned char* data, int length, int lead)
{
    FILE_CALL(UpdateBinary(offset, data, length, lead));
}

VQ_EXPORT_C int Tavrik_UpdateBinarySid(device_base* dev, int sid, int offset, unsigned char* data, int length, int lead)
{
    FILE_CALL(UpdateBinarySid(sid, offset, data, length, lead));
}

// Takes char* where the other two update forms take unsigned char*; the cast changes only the
// type, and length, not a terminating zero, sets how much is sent.
VQ_EXPORT_C int Tavrik_UpdateBinaryName(device_base* dev, char* name, int offset, char* data, int length, int lead)
{
    FILE_CALL(UpdateBinaryName(name, offset, (const unsigned char*)data, length, lead));
}

// Unlike the update functions, it takes no record number as input; number is a pointer handed to
// the API.
VQ_EXPORT_C int Tavrik_AppendRecord(device_base* dev, unsigned char* record, int length, int* number)
{
    FILE_CALL(AppendRecord(record, length, number));
}

VQ_EXPORT_C int Tavrik_AppendRecordSid(device_base* dev, int sid, unsigned char* record, int length, int* number)
{
    FILE_CALL(AppendRecordSid(sid, record, length, number));
}

VQ_EXPORT_C int Tavrik_AppendRecordName(device_base* dev, char* name, unsigned char* record, int length, int* number)
{
    FILE_CALL(AppendRecordName(name, record, length, number));
}

// Lets a caller learn the size of one record before providing a buffer to Tavrik_ReadRecord.
VQ_EXPORT_C int Tavrik_ReadRecordLength(device_base* dev, int record, int* length)
{
    FILE_CALL(ReadRecordLength(record, length));
}

VQ_EXPORT_C int Tavrik_ReadRecordLengthSid(device_base* dev, int sid, int record, int* length)
{
    FILE_CALL(ReadRecordLengthSid(sid, record, length));
}

VQ_EXPORT_C int Tavrik_ReadRecordLengthName(device_base* dev, char* name, int record, int* length)
{
    FILE_CALL(ReadRecordLengthName(name, record, length));
}

VQ_EXPORT_C int Tavrik_ReadRecord(device_base* dev, int record, unsigned char* out, int* out_length)
{
    FILE_CALL(ReadRecord(record, out, out_length));
}

VQ_EXPORT_C int Tavrik_ReadRecordSid(device_base* dev, int sid, int record, unsigned char* out, int* out_length)
{
    FILE_CALL(ReadRecordSid(sid, record, out, out_length));
}

VQ_EXPORT_C int Tavrik_ReadRecordName(device_base* dev, char* name, int record, unsigned char* out, int* out_length)
{
    FILE_CALL(ReadRecordName(name, record, out, out_length));
}

// Addresses an existing record by number, while Tavrik_AppendRecord is the call for adding one.
VQ_EXPORT_C int Tavrik_UpdateRecord(device_base* dev, int record, unsigned char* data, int length)
{
    FILE_CALL(UpdateRecord(record, data, length));
}

VQ_EXPORT_C int Tavrik_UpdateRecordSid(device_base* dev, int sid, int record, unsigned char* data, int length)
{
    FILE_CALL(UpdateRecordSid(sid, record, data, length));
}

VQ_EXPORT_C int Tavrik_UpdateRecordName(device_base* dev, char* name, int record, unsigned char* data, int length)
{
    FILE_CALL(UpdateRecordName(name, record, data, length));
}

// Data objects are addressed by tag alone, so no file id, sid or name is involved.
VQ_EXPORT_C int Tavrik_GetData(device_base* dev, int tag, unsigned char* out, int* out_length)
{
    FILE_CALL(GetData(tag, out, out_length));
}

// data may hold zero bytes, since length and not a terminator bounds it.
VQ_EXPORT_C int Tavrik_PutData(device_base* dev, int tag, char* data, int length)
{
    FILE_CALL(PutData(tag, (const unsigned char*)data, length));
}
