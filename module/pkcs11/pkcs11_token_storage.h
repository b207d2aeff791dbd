#pragma once
// The token's three storage managers (data objects, secret keys, key
// containers). Only what the token itself needs of them lives here for
// now; the object storage fills them in.
class pkcs11_token;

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

private:
    pkcs11_token* m_token;
};

class pkcs11_secret_object_manager {
public:
    pkcs11_secret_object_manager() : m_token(nullptr) {}
    virtual ~pkcs11_secret_object_manager() {}
    pkcs11_secret_object_manager(const pkcs11_secret_object_manager&) = delete;
    pkcs11_secret_object_manager& operator=(const pkcs11_secret_object_manager&) = delete;
    void set_token_ptr(pkcs11_token* token) { m_token = token; }
    pkcs11_token* get_token_ptr() const { return m_token; }

private:
    pkcs11_token* m_token;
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
    void remove_all() {}

private:
    pkcs11_token* m_token;
};
