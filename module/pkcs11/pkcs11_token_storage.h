#pragma once
// The token's three storage managers (data objects, secret keys, key
// containers). Each reaches the card through a card application built on
// the token's current device handle for the operation at hand, so a
// reconnected token never works on a stale handle.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"
#include "pkcs11/storage_records.h"
#include "pkcs11/vq_vendor.h"

#include <cstring>

class pkcs11_token;
class pkcs11_object;
class velquist_mscp;

// Issuer filter of certificate imports (empty: no check).
extern char g_cert_issuer[129];
// Formatting parameters of C_InitToken.
extern const CK_TOKEN_INIT_PARAM g_device_init_param;

// ---- data objects

class dataobject_file_mgr {
public:
    dataobject_file_mgr();
    void set_mscp_ptr(velquist_mscp* app) { m_app = app; }
    // 0, a card result, or 1 (no free entry / bad index).
    int create_object(_DataObjectAttr* entry, const unsigned char* value, unsigned length);
    int delete_object(const _DataObjectAttr* entry);
    int read_object_value(const _DataObjectAttr* entry, unsigned char* buffer, unsigned* length);
    // Replaces the value (its file is made again when the size changes) and
    // rewrites the entry.
    int rewrite_object(const _DataObjectAttr* entry, const unsigned char* value, unsigned length);
    int enum_objects(unsigned* count);
    int get_first_object(_DataObjectAttr** entry);
    int get_next_object(_DataObjectAttr** entry);
    int init_object_file();
    const _DataObjectAttr* entry(unsigned i) const { return i < DATAOBJ_ENTRIES ? &m_entries[i] : nullptr; }

private:
    // Reads the index header; a missing index is made first when create is set.
    int read_header(uint8_t* header, bool create);
    velquist_mscp* m_app;
    _DataObjectAttr m_entries[DATAOBJ_ENTRIES];
    unsigned m_count, m_returned, m_position;
};

class pkcs11_data_object_manager {
public:
    pkcs11_data_object_manager() : m_token(nullptr) {}
    virtual ~pkcs11_data_object_manager() {}
    pkcs11_data_object_manager(const pkcs11_data_object_manager&) = delete;
    pkcs11_data_object_manager& operator=(const pkcs11_data_object_manager&) = delete;
    // Keeps the token and connects its device (the manager works on its
    // handle for the token's life).
    void set_token_ptr(pkcs11_token* token);
    pkcs11_token* get_token_ptr() const { return m_token; }

    CK_RV load_data_objects();
    CK_RV create_data_object(pkcs11_object* object);
    CK_RV update_data_object(pkcs11_object* object);
    CK_RV load_data_object_value(pkcs11_object* object);
    CK_RV delete_object(pkcs11_object* object);
    CK_RV init_data_object_file();

private:
    pkcs11_token* m_token;
    dataobject_file_mgr m_files;
};

// ---- secret keys

class secretobject_file_mgr {
public:
    secretobject_file_mgr();
    void set_mscp_ptr(velquist_mscp* app) { m_app = app; }
    int create_object(_SecretKeyObjectAttar* record);
    int update_object(const _SecretKeyObjectAttar* record);
    int delete_object(const _SecretKeyObjectAttar* record);
    int enum_objects(unsigned* count);
    // 0 one returned, 2 none (first) / 1 or 2 at the end (next).
    int get_first_object(_SecretKeyObjectAttar** record);
    int get_next_object(_SecretKeyObjectAttar** record);
    int init_secret_object_file();

private:
    int read_header(uint8_t* header, bool create);
    velquist_mscp* m_app;
    _SecretKeyObjectAttar m_records[SECRET_RECORDS];
    unsigned m_count, m_returned, m_position;
};

class pkcs11_secret_object_manager {
public:
    pkcs11_secret_object_manager() : m_token(nullptr) {}
    virtual ~pkcs11_secret_object_manager() {}
    pkcs11_secret_object_manager(const pkcs11_secret_object_manager&) = delete;
    pkcs11_secret_object_manager& operator=(const pkcs11_secret_object_manager&) = delete;
    void set_token_ptr(pkcs11_token* token) { m_token = token; }
    pkcs11_token* get_token_ptr() const { return m_token; }

    CK_RV load_secret_objects();
    CK_RV create_secret_object(pkcs11_object* object);
    CK_RV update_secret_object(pkcs11_object* object);
    CK_RV delete_object(pkcs11_object* object);
    CK_RV init_secret_object_file();
    // Reads the value of a private secret key from its own file (needs the
    // user PIN on the card); nothing for other keys or a key with a value.
    CK_RV load_secret_object_value(pkcs11_object* object);

private:
    // Writes the value of a private key into its file ("skv%02d").
    int store_private_value(velquist_mscp& app, unsigned index, const uint8_t* value, unsigned length);
    pkcs11_token* m_token;
    secretobject_file_mgr m_files;
};

// ---- key containers

class pkcs11_container {
public:
    pkcs11_container();
    virtual ~pkcs11_container() {}
    static pkcs11_container* create_container(const char* name, size_t length);
    static pkcs11_container* create_container();
    static void destroy_container(pkcs11_container* container) { delete container; }
    const char* get_name() const { return m_name; }
    size_t get_name_length() const { return m_name_len; }
    unsigned get_index() const { return m_index; }
    void set_index(unsigned index) { m_index = index; }
    // A container that a key-pair generation took: its map entry is not on
    // the card until the pair is complete.
    bool is_reserved() const { return m_reserved; }
    void set_reserved(bool reserved) { m_reserved = reserved; }
    // Size of the key pair generated into it and not yet in its map entry.
    unsigned generated_bits() const { return m_generated_bits; }
    void set_generated_bits(unsigned bits) { m_generated_bits = bits; }
    // A reserved container's record as the generation fills it in: written
    // to the card once, with the pair's commit. Null when there is none.
    _ContInfo* pending_record() { return m_pending ? &m_record : nullptr; }
    void set_pending_record(const _ContInfo* record)
    {
        m_pending = record != nullptr;
        if (record)
            m_record = *record;
        else
            memset(&m_record, 0, sizeof m_record);
    }
    // The container's record, as last read, says it holds no certificate
    // for this key spec (1 or 2); false when not known.
    bool no_cert(CK_ULONG spec) const { return spec < 3 && m_no_cert[spec]; }
    void set_no_cert(CK_ULONG spec, bool none)
    {
        if (spec < 3)
            m_no_cert[spec] = none;
    }

private:
    char m_name[257];
    size_t m_name_len;
    unsigned m_index;
    bool m_reserved = false;
    unsigned m_generated_bits = 0;
    bool m_no_cert[3] = {false, false, false};
    bool m_pending = false;
    _ContInfo m_record{};
};

class pkcs11_container_list {
public:
    pkcs11_container_list() : m_cursor(nullptr) {}
    virtual ~pkcs11_container_list() { remove_all_containers(); }
    pkcs11_container_list(const pkcs11_container_list&) = delete;
    pkcs11_container_list& operator=(const pkcs11_container_list&) = delete;
    pkcs11_container* create_container(const char* name);
    void add_container(pkcs11_container* container);
    long get_container_number() const { return m_list.get_count(); }
    void remove_container(pkcs11_container* container);
    void remove_all_containers();
    pkcs11_container* get_container(long n) const;
    pkcs11_container* get_first_container();
    pkcs11_container* get_next_container();
    pkcs11_container* find_container(const char* name) const;

private:
    pkcs11_node_list m_list;
    pkcs11_node* m_cursor;
};

class pkcs11_container_manager {
public:
    pkcs11_container_manager() : m_token(nullptr) {}
    virtual ~pkcs11_container_manager() {}
    pkcs11_container_manager(const pkcs11_container_manager&) = delete;
    pkcs11_container_manager& operator=(const pkcs11_container_manager&) = delete;
    void set_token_ptr(pkcs11_token* token) { m_token = token; }
    pkcs11_token* get_token_ptr() const { return m_token; }
    // Forgets every container record read from the card.
    void remove_all() { m_list.remove_all_containers(); }
    void clear_list() { m_list.remove_all_containers(); }

    // Reading half.
    CK_RV init_token_containers(CK_ULONG* count);
    CK_RV init_standalone_cert_objects();
    CK_RV load_keypair_objects(pkcs11_object* object);
    CK_RV load_container_cert_object(pkcs11_object* object);
    CK_RV load_standalone_cert_objects(pkcs11_object* object);
    CK_RV update_cert_subject(pkcs11_object* object);
    CK_RV parse_cert_attributes_to_object(pkcs11_object* object, const unsigned char* der, CK_ULONG length);

    // Container operations.
    CK_RV create_container(const char* name);
    CK_RV delete_container(const char* name);
    CK_RV enum_container_names(char* buffer, CK_ULONG* length);
    CK_RV get_container_info(const char* name, CK_BYTE_PTR unused, CK_ULONG* sig_bits, CK_ULONG* exch_bits,
                             CK_BYTE* sig_cert, CK_BYTE* exch_cert);
    pkcs11_container* open_container(pkcs11_object* object, CK_RV* rv);
    pkcs11_container* open_create_container(pkcs11_object* object, CK_RV* rv);
    // As open_create_container, for a key-pair generation: a container it
    // makes is reserved (no map entry until commit_generated_keypair).
    pkcs11_container* open_reserve_container(pkcs11_object* object, CK_RV* rv);
    CK_RV delete_certificate_of_container(pkcs11_object* object);
    CK_RV delete_prikey_of_container(pkcs11_object* object);
    // Public key stored on its own (no private key of its pair left): its pair on the card.
    CK_RV delete_pubkey_of_container(pkcs11_object* object);
    CK_RV delete_object_from_container(pkcs11_object* object);
    CK_RV delete_seckey_of_container(pkcs11_object*) { return CKR_OK; }
    bool is_container_empty(pkcs11_container* container);
    long get_container_number() const { return m_list.get_container_number(); }
    pkcs11_container* get_first_container() { return m_list.get_first_container(); }
    pkcs11_container* get_next_container() { return m_list.get_next_container(); }

    // Writing half.
    CK_RV import_rsa_keypair(pkcs11_object* object, bool require_material);
    CK_RV import_ecdsa_private_key(pkcs11_object* object, bool require_material);
    CK_RV import_ecdsa_public_key(pkcs11_object* object);
    // An RSA public key without its private half on the card.
    CK_RV import_rsa_public_key(pkcs11_object* object);
    CK_RV update_pubkey_into_container(pkcs11_object* object);
    CK_RV update_prikey_into_container(pkcs11_object* object);
    CK_RV update_certificate_object(pkcs11_object* object, bool keep_other = false);
    // The last write of a key-pair generation: the container's map entry
    // with the pair's size. Before it, the card lists no part of the pair.
    CK_RV commit_generated_keypair(pkcs11_object* object);
    // Forgets the containers reserved by a generation that did not complete.
    void drop_reserved();
    static CK_RV verify_cert_issuer(const char* text, const unsigned char* der, CK_ULONG length);
    // 1 full CRT set, 2 modulus and both exponents, 0 otherwise.
    static int get_rsa_keypair_type(const pkcs11_object* object);

    // Index of a named container: the list, else the card's map.
    CK_RV locate(const char* name, unsigned* index);

private:
    // Container of the object's name, made when missing (reserved for a
    // generation: see pkcs11_container::is_reserved).
    pkcs11_container* find_or_create(pkcs11_object* object, CK_RV* rv, bool reserve = false);
    // full: no container record was free.
    CK_RV create_container(const char* name, bool reserve, bool* full);
    CK_RV store_key_block(pkcs11_object* object, bool is_private);
    void init_keypair_objects(pkcs11_container* c, unsigned key_spec, unsigned bits, const _ContInfo& record);
    void init_cert_object(pkcs11_container* c, unsigned key_spec, const _ContInfo& record);

    pkcs11_token* m_token;
    pkcs11_container_list m_list;
};
