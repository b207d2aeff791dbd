#pragma once
// RSA operations of the token-side RSA contexts. Private-key steps run on
// the card in the key's container (CKA_CONTAINER_NAME, the pair chosen by
// CKA_KEY_SPEC) through a card-application facade made for each call;
// public-key steps run on the host with mbed TLS and the key object's
// CKA_MODULUS and CKA_PUBLIC_EXPONENT. Every result is a PKCS#11 code.
#include <mbedtls/rsa.h>

#include <vector>

#include "base/vq_pkcs11.h"
#include "card/card_algo_id.h"

class pkcs11_container;
class pkcs11_object;
class pkcs11_token;

// An mbed TLS RSA public key that frees itself.
struct vq_rsa_public {
    vq_rsa_public() { mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0); }
    ~vq_rsa_public() { mbedtls_rsa_free(&rsa); }
    vq_rsa_public(const vq_rsa_public&) = delete;
    vq_rsa_public& operator=(const vq_rsa_public&) = delete;
    mbedtls_rsa_context rsa;
};

class pkcs11_token_rsa_handler {
public:
    explicit pkcs11_token_rsa_handler(pkcs11_token* token = nullptr) : token(token) {}
    virtual ~pkcs11_token_rsa_handler() {}
    void set_token_ptr(pkcs11_token* t) { token = t; }
    pkcs11_token* get_token_ptr() const { return token; }

    // PKCS#1 v1.5 signature by the card over the DigestInfo of the hash
    // (hash id of a known hash) or over the bytes as they are (id 0). NULL
    // signature: the length k; a shorter buffer: k and CKR_BUFFER_TOO_SMALL.
    // Every signature of the card is verified with the key's public half
    // before it is written: one that does not verify is CKR_DEVICE_ERROR.
    CK_RV rsa_sign(pkcs11_object* key, CK_ULONG hash_id, CK_ULONG hash_len, const CK_BYTE* hash, CK_BYTE* signature,
                   CK_ULONG* signature_len);
    // The card's private-key operation on a block of k bytes already
    // encoded by the host, in place.
    CK_RV rsa_sign(pkcs11_object* key, CK_BYTE* buffer, CK_ULONG* length);
    // Host verification: CKR_OK or CKR_SIGNATURE_INVALID (CKR_SIGNATURE_LEN_RANGE
    // for a signature that is not k bytes).
    CK_RV rsa_verify(pkcs11_object* key, CK_ULONG hash_id, CK_ULONG hash_len, const CK_BYTE* hash,
                     const CK_BYTE* signature, CK_ULONG signature_len);
    // The first steps of every verification: CKR_ARGUMENTS_BAD without a
    // signature, the key's length in bytes in *k, CKR_SIGNATURE_LEN_RANGE
    // unless the signature has k bytes; with a block, the signature raised
    // on the host to the public exponent (CKR_SIGNATURE_INVALID for one not
    // below the modulus).
    CK_RV open_signature(pkcs11_object* key, const CK_BYTE* signature, CK_ULONG signature_len, CK_ULONG* k,
                         std::vector<CK_BYTE>* block);
    // Raw operations on exactly k bytes, in place: public on the host
    // (CKR_DATA_INVALID for a value not below the modulus), private on the card.
    CK_RV rsa_public_operation(pkcs11_object* key, CK_ULONG length, CK_BYTE* data);
    CK_RV rsa_private_operation(pkcs11_object* key, CK_ULONG length, CK_BYTE* data);
    // The private-key operation of a signature: as rsa_private_operation,
    // and the result is written only when its public-key operation gives
    // the block back (else CKR_DEVICE_ERROR).
    CK_RV rsa_private_sign(pkcs11_object* key, CK_ULONG length, CK_BYTE* data);
    // PKCS#1 v1.5 encryption on the host.
    CK_RV rsa_pkcs1_enc(pkcs11_object* key, CK_ULONG length, const CK_BYTE* data, CK_ULONG* out_len, CK_BYTE* out);
    // PKCS#1 v1.5 decryption on the card; every refusal of the ciphertext
    // gives CKR_ENCRYPTED_DATA_INVALID, and the output is written only on success.
    CK_RV rsa_pkcs1_decrypt(pkcs11_object* key, CK_ULONG length, const CK_BYTE* data, CK_ULONG* out_len, CK_BYTE* out);
    // A secret key's CKA_VALUE (at most 64 bytes) encrypted with PKCS#1 v1.5
    // under the wrapping public key.
    CK_RV rsa_wrap_session_key(pkcs11_object* wrapping_key, pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len);

    // Key-pair generation: the template checks, then the card generates the
    // pair into the container and both templates get the public key.
    CK_RV check_keypair_container(pkcs11_object* public_tmpl, pkcs11_object* private_tmpl);
    CK_RV check_keypair_cka_id(pkcs11_object* public_tmpl, pkcs11_object* private_tmpl);
    CK_RV check_keypair_keyspec(pkcs11_object* public_tmpl, pkcs11_object* private_tmpl);
    CK_RV rsa_generate_key_pairs(pkcs11_container* container, pkcs11_object* public_tmpl, pkcs11_object* private_tmpl);
    // The three checks and the container of the public template, opened or
    // created, then the generation: what generate_key_pair of every
    // key-generating RSA context does.
    CK_RV generate_key_pair(pkcs11_object* public_tmpl, pkcs11_object* private_tmpl);

    // Helpers of the RSA contexts.
    // k, the key size in bytes (128 or 256).
    static CK_RV key_bytes(const pkcs11_object* key, CK_ULONG* k);
    // The mbed TLS digest of a card hash id; false (MBEDTLS_MD_NONE) for another id.
    static bool md_of_hash_id(CK_ULONG id, mbedtls_md_type_t* md);
    // Loads the key's value from the card when needed and builds the public key.
    CK_RV load_public_key(pkcs11_object* key, vq_rsa_public* out);
    // Card container index of the key.
    CK_RV container_index(pkcs11_object* key, unsigned* index);
    // Random bytes for mbed TLS from the system's cryptographic source.
    static int random(void* unused, unsigned char* out, size_t length);

private:
    pkcs11_token* token;
};
