/*
 * Declares the C entry points for a card's file system: selecting, creating and deleting files,
 * reading and writing their content, and accessing data objects by tag. A select call sets the
 * file that later calls without a file argument work on, so the order of calls matters. Content
 * calls can instead name their target through a sid or a name. A null or unregistered handle gives
 * 1 before any command is sent.
 */
#pragma once
// Card C interface: file selection, creation and deletion, file content and data objects.
#include "base/vq_export.h"
#include "card/zumi_file.h"

class device_base;

// Only the low 16 bits of fid are used.
VQ_EXPORT_C int Tavrik_SelectFileById(device_base* dev, int fid, struFILE* out);
VQ_EXPORT_C int Tavrik_SelectFileById2(device_base* dev, unsigned char* fid, struFILE* out);
VQ_EXPORT_C int Tavrik_SelectChildDFById(device_base* dev, int fid, struFILE* out);
VQ_EXPORT_C int Tavrik_SelectEFById(device_base* dev, int fid, struFILE* out);
VQ_EXPORT_C int Tavrik_SelectParentDF(device_base* dev, struFILE* out);
VQ_EXPORT_C int Tavrik_SelectDFByName(device_base* dev, char* name, struFILE* out);
VQ_EXPORT_C int Tavrik_SelectEFByName(device_base* dev, char* name, struFILE* out);
// path is a byte string of the given length; this one is resolved from the MF, the next from the
// current DF.
VQ_EXPORT_C int Tavrik_SelectDFByPathFromMF(device_base* dev, unsigned char* path, int length, struFILE* out);
VQ_EXPORT_C int Tavrik_SelectDFByPathFromDF(device_base* dev, unsigned char* path, int length, struFILE* out);
VQ_EXPORT_C int Tavrik_CreateDF(device_base* dev, char* name, int fid, struAccessControl* first,
                                struAccessControl* second);
// Mind the order of the ints: value_b, size, value_a.
VQ_EXPORT_C int Tavrik_CreateEF(device_base* dev, int type, int fid, int value_b, int size, int value_a, char* name,
                                struAccessControl* first, struAccessControl* second, struAccessControl* third);
// Acts on the current selection, so a wrong or forgotten select deletes the wrong file.
VQ_EXPORT_C int Tavrik_DeleteCurrentFile(device_base* dev);
VQ_EXPORT_C int Tavrik_DeleteFileById(device_base* dev, int fid);
VQ_EXPORT_C int Tavrik_DeleteFileByName(device_base* dev, int kind, char* name);

// out and out_length belong to the caller and are left alone when the handle is rejected.
VQ_EXPORT_C int Tavrik_ReadBinary(device_base* dev, int offset, int length, unsigned char* out, int* out_length);
VQ_EXPORT_C int Tavrik_ReadBinarySid(device_base* dev, int sid, int offset, int length, unsigned char* out,
                                     int* out_length);
VQ_EXPORT_C int Tavrik_ReadBinaryName(device_base* dev, char* name, int offset, int length, unsigned char* out,
                                      int* out_length);
VQ_EXPORT_C int Tavrik_UpdateBinary(device_base* dev, int offset, unsigned char* data, int length, int lead);
VQ_EXPORT_C int Tavrik_UpdateBinarySid(device_base* dev, int sid, int offset, unsigned char* data, int length,
                                       int lead);
// The only binary update that takes its data as char*; the bytes are passed on unconverted.
VQ_EXPORT_C int Tavrik_UpdateBinaryName(device_base* dev, char* name, int offset, char* data, int length, int lead);
// number is a pointer to a caller's variable, not the number of the record to write.
VQ_EXPORT_C int Tavrik_AppendRecord(device_base* dev, unsigned char* record, int length, int* number);
VQ_EXPORT_C int Tavrik_AppendRecordSid(device_base* dev, int sid, unsigned char* record, int length, int* number);
VQ_EXPORT_C int Tavrik_AppendRecordName(device_base* dev, char* name, unsigned char* record, int length, int* number);
// Call this before reading a record whose size is not known in advance, and use the form matching
// the later read.
VQ_EXPORT_C int Tavrik_ReadRecordLength(device_base* dev, int record, int* length);
VQ_EXPORT_C int Tavrik_ReadRecordLengthSid(device_base* dev, int sid, int record, int* length);
VQ_EXPORT_C int Tavrik_ReadRecordLengthName(device_base* dev, char* name, int record, int* length);
VQ_EXPORT_C int Tavrik_ReadRecord(device_base* dev, int record, unsigned char* out, int* out_length);
VQ_EXPORT_C int Tavrik_ReadRecordSid(device_base* dev, int sid, int record, unsigned char* out, int* out_length);
VQ_EXPORT_C int Tavrik_ReadRecordName(device_base* dev, char* name, int record, unsigned char* out, int* out_length);
// Here record is the record's number and data its new content; in the append calls, record is the
// content itself.
VQ_EXPORT_C int Tavrik_UpdateRecord(device_base* dev, int record, unsigned char* data, int length);
VQ_EXPORT_C int Tavrik_UpdateRecordSid(device_base* dev, int sid, int record, unsigned char* data, int length);
VQ_EXPORT_C int Tavrik_UpdateRecordName(device_base* dev, char* name, int record, unsigned char* data, int length);
VQ_EXPORT_C int Tavrik_GetData(device_base* dev, int tag, unsigned char* out, int* out_length);
// Takes char* data, whereas Tavrik_GetData fills an unsigned char buffer; length gives the number
// of bytes.
VQ_EXPORT_C int Tavrik_PutData(device_base* dev, int tag, char* data, int length);
