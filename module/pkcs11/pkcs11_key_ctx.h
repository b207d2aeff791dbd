#pragma once
// Key context: one cryptographic operation of a session, and the per-session
// key manager that makes and owns the contexts.
//
// How a mechanism family plugs in:
//   - It lives in module/mechanism/, one source file per context family, and
//     derives its classes directly from pkcs11_key_ctx.
//   - The file provides a maker
//       pkcs11_key_ctx* make_<family>_ctx(const CK_MECHANISM*, pkcs11_object* key, pkcs11_token*);
//     that returns a new context for the mechanisms of its family and null for
//     every other one, and registers it at load time under its family's name
//     (pkcs11_ctx_family, whose order is the order the makers are asked) with
//       VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_<FAMILY>, make_<family>_ctx);
//     (a static initializer calling pkcs11_key_manager::set_family_maker). The
//     shared module links the mechanism component whole-archive; test
//     programs link the target vq_mechanisms (whole-archive as well), so the
//     registrations run there too.
//   - Each mechanism has one row in myMechanismList (pkcs11_mechanism.cpp):
//     its reported information, its family, the key manager's rules, its key
//     type and its card algorithm parameters. The key manager asks the maker
//     of the row's family; only a mechanism without a row goes to every
//     family in turn.
//   - The key manager does the generic steps before it asks the makers: the
//     working-mode refusals, no RC2/RC4 context on a token object, the usage
//     attribute of the operation (CKR_KEY_FUNCTION_NOT_PERMITTED) and the
//     key-type stamp (an existing different CKA_KEY_TYPE gives
//     CKR_KEY_TYPE_INCONSISTENT). A maker only chooses and builds its class.
//   - The mechanism's parameter is the caller's: read it in the constructor
//     or the init operation, never later.
//   - A maker and the constructors it calls accept a NULL parameter, a null
//     key and a null token: digests and key-pair generation have no key,
//     and the key manager probes the makers that way (has_context) to
//     report the mechanisms of the token.
//   - Operations follow the session's rules: a NULL output pointer is a length
//     query (needed length, CKR_OK), a short buffer gives CKR_BUFFER_TOO_SMALL
//     with the needed length and leaves the operation usable. Every result is
//     a PKCS#11 code: map library errors and card status words before
//     returning them. The init operations call begin_op(), the updates
//     check_op(), and the finals end_op() once their work is done.
//   - Nothing reports a signature made or valid without computing it: the
//     base answers every final, one-shot, generation, wrap and derive call
//     with CKR_FUNCTION_NOT_SUPPORTED.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_mechanism.h"

class pkcs11_object;
class pkcs11_token;

class pkcs11_key_ctx {
public:
    // Serial number for a context made without a mechanism.
    pkcs11_key_ctx();
    // Keeps the mechanism type and the parameter pointer and length (not the
    // bytes), the key (one reference taken, given back by the destructor)
    // and the token.
    pkcs11_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    virtual ~pkcs11_key_ctx();
    pkcs11_key_ctx(const pkcs11_key_ctx&) = delete;
    pkcs11_key_ctx& operator=(const pkcs11_key_ctx&) = delete;

    virtual CK_RV encrypt_init();
    virtual CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV decrypt_init();
    virtual CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV digest_init();
    virtual CK_RV digest_update(const CK_BYTE* in, CK_ULONG in_len);
    virtual CK_RV digest_final(CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV sign_init();
    virtual CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len);
    virtual CK_RV sign_final(CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV verify_init();
    virtual CK_RV verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len);
    virtual CK_RV verify_update(const CK_BYTE* in, CK_ULONG in_len);
    virtual CK_RV verify_final(const CK_BYTE* sig, CK_ULONG sig_len);
    virtual CK_RV sign_recover_init();
    virtual CK_RV sign_recover(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV verify_recover_init();
    virtual CK_RV verify_recover(const CK_BYTE* sig, CK_ULONG sig_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV generate_key();
    virtual CK_RV generate_key_pair(pkcs11_object* public_key, pkcs11_object* private_key);
    virtual CK_RV wrap_key(pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key);
    virtual CK_RV derive_key(pkcs11_object* new_key);
    // The context's serial number (0 for a context made for a mechanism).
    virtual CK_ULONG get_key_handle();

    const pkcs11_mechanism& get_mechanism() const { return mechanism; }
    CK_MECHANISM_TYPE get_mechansim_type() const { return mechanism.get_mechanism_type(); }
    void* get_mechanism_parameter(CK_ULONG* len) const { return mechanism.get_mech_parameter(len); }
    pkcs11_object* get_key() const { return key; }
    pkcs11_token* get_token() const { return token; }
    bool is_active() const { return initialised && !finished; }
    bool is_finished() const { return finished; }

    // Private-key attributes of a new RSA key object from an unencrypted DER
    // private key (PKCS#8 or PKCS#1): CKR_DATA_INVALID for anything else or a
    // modulus above 2048 bits, and then the object gets no key material.
    static CK_RV pk_ctx_to_rsa_pri_blob(const CK_BYTE* der, CK_ULONG len, pkcs11_object* new_key);

protected:
    // Bookkeeping: begin makes the operation active; check answers
    // CKR_OPERATION_NOT_INITIALIZED unless it is; end finishes it (once).
    CK_RV begin_op();
    CK_RV check_op() const;
    CK_RV end_op();

    pkcs11_object* key;
    pkcs11_token* token;

private:
    static CK_ULONG s_global_key_handle;

    bool initialised;
    bool finished;
    pkcs11_mechanism mechanism;
    CK_ULONG key_handle;
};

// Makes a context for a mechanism of its family, or null for any other.
typedef pkcs11_key_ctx* (*pkcs11_key_ctx_factory)(const CK_MECHANISM* mechanism, pkcs11_object* key,
                                                  pkcs11_token* token);

class pkcs11_key_manager {
public:
    pkcs11_key_manager() {}
    ~pkcs11_key_manager();
    pkcs11_key_manager(const pkcs11_key_manager&) = delete;
    pkcs11_key_manager& operator=(const pkcs11_key_manager&) = delete;

    // New context listed in this manager, or null (no context for the
    // mechanism, or one of the generic refusals).
    pkcs11_key_ctx* create_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    // The same with the reason of a refusal: CKR_MECHANISM_INVALID (no
    // context, working mode, RC2/RC4 on a token object),
    // CKR_KEY_FUNCTION_NOT_PERMITTED (usage attribute of the key not true;
    // usage 0 checks nothing), CKR_KEY_TYPE_INCONSISTENT (the key has another
    // key type than the mechanism's).
    CK_RV create_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token,
                         CK_ATTRIBUTE_TYPE usage, pkcs11_key_ctx** out);
    // Unlinks without deleting: 0 when it was listed, 1 when not.
    int remove(pkcs11_key_ctx* ctx);
    // Deletes every context.
    void clear();
    CK_RV valid_mechansim(const CK_MECHANISM* mechanism) const;
    CK_RV valid_gen_secret_key_template(const CK_MECHANISM* mechanism, pkcs11_object* object) const;
    // CKR_KEY_UNEXTRACTABLE for a key whose CKA_EXTRACTABLE is not true.
    static CK_RV check_wrappable(const pkcs11_object* key);
    // CKR_KEY_FUNCTION_NOT_PERMITTED unless the key's usage attribute is true.
    static CK_RV check_usage(const pkcs11_object* key, CK_ATTRIBUTE_TYPE usage);
    long get_count() const { return contexts.get_count(); }

    // Whether a maker answers for the mechanism (asked with a NULL parameter,
    // no key and no token): the mechanisms the token reports.
    static bool has_context(CK_MECHANISM_TYPE type);

    // A context family's maker, asked in the order of pkcs11_ctx_family
    // whatever the order of registration.
    static void set_family_maker(pkcs11_ctx_family family, pkcs11_key_ctx_factory maker);
    // Further makers (test doubles), asked after the families in the order
    // they were added; the first one that answers wins.
    static void add_factory(pkcs11_key_ctx_factory factory);
    static void remove_factory(pkcs11_key_ctx_factory factory);

private:
    pkcs11_node_list contexts;
};

#define VQ_KEY_CTX_CONCAT2(a, b) a##b
#define VQ_KEY_CTX_CONCAT(a, b) VQ_KEY_CTX_CONCAT2(a, b)
// Registers a family's maker when the program or module is loaded.
#define VQ_REGISTER_KEY_CTX_FACTORY(family, maker)                    \
    namespace {                                                       \
    struct VQ_KEY_CTX_CONCAT(vq_factory_registration_, __LINE__) {    \
        VQ_KEY_CTX_CONCAT(vq_factory_registration_, __LINE__)()       \
        {                                                             \
            pkcs11_key_manager::set_family_maker(family, maker);      \
        }                                                             \
    } VQ_KEY_CTX_CONCAT(vq_factory_registration_instance_, __LINE__); \
    }
