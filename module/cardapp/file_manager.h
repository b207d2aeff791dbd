#pragma once
// The card application's access to the on-card file system: navigation,
// named files (ids from the file-naming CRC), piecewise content transfer,
// listings and the fixed ids of the container files.
#include "card/zumi_file.h"

class device_base;

// Result for a container index above 7 or a key spec other than 1 and 2.
const int CARDAPP_NO_CONTAINER = (int)0x80100030;
// Card statuses the file callers interpret.
const int SW_FILE_NOT_FOUND = 0x6A82;
const int SW_FILE_EXISTS = 0x6A89;
// Largest piece of one read or write command.
const unsigned FILE_PIECE = 1024;

class file_manager {
public:
    explicit file_manager(device_base* dev = nullptr) : m_dev(dev) {}
    void set_handle(device_base* dev) { m_dev = dev; }
    device_base* handle() const { return m_dev; }

    int NavigateToRoot();
    int NavigateToMscp();
    int NavigateToDirectory(const char* name);

    int CreateBinFile(const char* name, unsigned size, unsigned char first, unsigned char second);
    int DeleteFileByName(const char* name);
    int CreateDF(const char* name, unsigned char first, unsigned char second);
    int DeleteDF(const char* name);

    // Reads up to length bytes into buffer (which holds length bytes);
    // *read receives the total. A short piece ends the reading.
    int ReadFile(const char* name, unsigned offset, unsigned length, unsigned char* buffer, unsigned* read);
    int WriteFile(const char* name, unsigned offset, const unsigned char* data, unsigned length);
    int WriteFileToEnd(const char* name, unsigned offset, const unsigned char* data, unsigned length);

    int GetFileProp(const char* name, struFILE* out);
    int GetDFProp(const char* name, struFILE* out);
    int GetFileAC(const char* name, unsigned char* first, unsigned char* second);
    int GetDFAC(const char* name, unsigned char* first, unsigned char* second);

    // *length: capacity on entry, bytes received on return.
    int EnumEFIDs(unsigned char* buffer, int* length);
    // Names of the files of the current folder, each with a NUL; *length:
    // capacity on entry, bytes written plus one (or 0 for none) on return.
    int EnumFiles(int ignored, char* names, unsigned* length);

    // Forgets what the running card call read from dev's files (after a
    // command that changes files in a way the call does not follow).
    static void ForgetCallFiles(device_base* dev);
    // The running call's bytes of the container files ("cmapfile",
    // "contInfo") become what this module knows of them while the card's
    // freshness counters read cf; a later call that reads the same counters
    // takes them back (RecallKeptFiles, false when there is nothing to take).
    // A write to these files voids them until they are kept again.
    static void KeepCallFiles(device_base* dev, const unsigned char cf[6]);
    static bool RecallKeptFiles(device_base* dev, const unsigned char cf[6]);
    static void DropKeptFiles(device_base* dev);

    static int GetKeyPairFID(unsigned index, unsigned key_spec, int* pub_id, int* pri_id, char* pub_name,
                             char* pri_name);
    static int GetCertFileName(unsigned index, unsigned key_spec, char* name, int* id);
    static int GetCertFileName(unsigned n, char* name, int* id);
    static int GetCertSpecByFID(int id, int* index, int* key_spec);

private:
    int write_pieces(const char* name, unsigned offset, const unsigned char* data, unsigned length, int lead);

    device_base* m_dev;
};
