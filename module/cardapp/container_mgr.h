#pragma once
// Container map ("cmapfile") and container records ("contInfo") of the
// "mscp" folder, kept in step as key pairs and certificates come and go.
#include "cardapp/card_records.h"

class file_manager;

extern const char CMAPFILE_NAME[];  // "cmapfile"
extern const char CONTINFO_NAME[];  // "contInfo"

// PC/SC codes for a missing folder or file, as the map reader may see them.
const int CARDAPP_NO_DIR = (int)0x80100023;
const int CARDAPP_NO_FILE = (int)0x80100024;

class CCMapfile {
public:
    explicit CCMapfile(file_manager* fm) : m_fm(fm) {}

    int GetCount(unsigned* count);
    int Get(unsigned index, _CONTAINER_MAP_RECORD* out);
    int Set(unsigned index, const _CONTAINER_MAP_RECORD* record);
    int Delete(unsigned index);
    // Records holding a container, packed at the front of out (8 records).
    int GetAll(_CONTAINER_MAP_RECORD* out, unsigned* count);

    // The whole file; 3 when the card holds fewer than 688 bytes.
    int read_all(uint8_t* file);

private:
    file_manager* m_fm;
};

class container_mgr {
public:
    explicit container_mgr(file_manager* fm = nullptr) : m_fm(fm) {}
    void set_file_manager(file_manager* fm) { m_fm = fm; }

    int find_available_container(int* index);
    int create_container(unsigned index, const char* name);
    int delete_container(unsigned index);
    // which: bit 0 the exchange pair, bit 1 the signature pair.
    int delete_container_keypair(unsigned index, unsigned which);
    int import_container_keypair(unsigned index, unsigned key_spec, unsigned bits);
    int generate_container_keypair(unsigned index, unsigned key_spec, unsigned bits);
    // One write of the map: a free entry gets the name; flags and key size.
    int commit_keypair(unsigned index, unsigned key_spec, unsigned bits, const char* name);
    int import_container_certificate(unsigned index, unsigned key_spec, const unsigned char* cert, unsigned length);
    // The certificate's file alone; the caller marks it in the record.
    int write_certificate_file(unsigned index, unsigned key_spec, const unsigned char* cert, unsigned length);
    int delete_container_certificate(unsigned index, unsigned key_spec);
    // *length: capacity on entry, certificate size on return; a certificate
    // larger than the capacity gives 3 and nothing is written.
    int get_container_certificate(unsigned index, unsigned key_spec, unsigned char* buffer, unsigned* length);
    int get_container_number(unsigned* count);
    int get_container_info(unsigned index, _CONTAINER_MAP_RECORD* map, _ContInfo* record);
    int update_container_info(unsigned index, const _CONTAINER_MAP_RECORD* map, const _ContInfo* record);
    // map: 688 bytes; records: 4528 bytes (8 records).
    int get_all_container_info(uint8_t* map, _ContInfo* records, int* count);
    int init_container_info_file();
    int init_container_info_file(const uint8_t* map, _ContInfo* records);
    int upgrade_container_info(const uint8_t* map, _ContInfo* records);

    void init(_ContInfo* record);
    int save_container(unsigned index, const _ContInfo* record);
    int load_container(unsigned index, _ContInfo* record);

private:
    int read_record(unsigned index, _ContInfo* record);
    int write_record(unsigned index, const _ContInfo* record);
    int store_keypair(unsigned index, unsigned key_spec, unsigned bits);

    file_manager* m_fm;
};
