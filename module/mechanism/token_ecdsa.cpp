/*
 * Signs with EC keys held on the card, verifies in software with mbedTLS, and generates key pairs
 * on the card. Between init and final the context gathers input, into a running mbedTLS digest or,
 * when card_algo is 0, as raw bytes in stream; value() then hands the outcome to the handler. The
 * handler derives curve size and public point from the key's attributes and reaches the card
 * through velquist_mscp. Pair generation first completes both templates, then opens a container,
 * and last writes the new public point into both objects.
 */
#include "mechanism/token_ecdsa.h"

#include "base/pkcs11_utility.h"
#include "base/zq_wipe.h"
#include "card/card_algo_id.h"
#include "card/card_blobs.h"
#include "cardapp/velquist_mscp.h"
#include "cardapp/card_result.h"
#include "mechanism/mech_util.h"
#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_storage.h"
#include "pkcs11/storage_records.h"

#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>

#include <string.h>

namespace {

// Sizes the buffers that sign_final and verify_final pass to value(), which must hold raw input as
// well as a digest.
const CK_ULONG kMaxRaw = 256;
const CK_ULONG kNameMax = 256;

// Bytes in one coordinate, and in one half of a signature. 256 bits give 32, but 521 / 8 would
// round down to 65 where 66 are needed.
CK_ULONG field_len(CK_ULONG bits) { return bits == 521 ? 66 : bits / 8; }

// Decides which mechanisms the factory below accepts. A hashing mechanism added here also needs
// its digest in md_of, or start() refuses it.
bool ec_mechanism(CK_MECHANISM_TYPE t)
{
    switch (t) {
    case CKM_EC_KEY_PAIR_GEN:
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512: return true;
    default: return false;
    }
}

const mbedtls_md_info_t* md_of(CK_ULONG card_algo)
{
    switch (card_algo) {
    case CARD_ALGO_SHA1: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case CARD_ALGO_SHA256: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case CARD_ALGO_SHA384: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case CARD_ALGO_SHA512: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default: return nullptr;
    }
}

// The DER OCTET STRING around an uncompressed point (CKA_EC_POINT).
CK_ULONG der_point(const CK_BYTE* point, CK_ULONG len, CK_BYTE* out)
{
    // A 65-byte P-256 point becomes 04 41 and the point, 67 bytes. A 133-byte P-521 point needs
    // the long form, 04 81 85, 136 bytes in all. One length byte limits len to 255, and out must
    // have room for len + 3.
    CK_ULONG at = 0;
    out[at++] = 0x04;
    if (len >= 0x80)
        out[at++] = 0x81;
    out[at++] = (CK_BYTE)len;
    memcpy(out + at, point, len);
    return at + len;
}

// Reads an attribute that must fit into cap bytes: 0x12 when absent.
CK_RV read_attr(pkcs11_object* o, CK_ATTRIBUTE_TYPE t, CK_BYTE* buf, CK_ULONG cap, CK_ULONG* len)
{
    *len = cap;
    if (!o->has_attribute(t))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    return o->get_attribute2(t, buf, len);
}

}  // namespace

// ---- handler

CK_RV pkcs11_token_ecdsa_handler::get_curve_bitsize(const CK_BYTE* params, CK_ULONG len, CK_ULONG* bits)
{
    unsigned b = ec_params_bits(params, len);
    if (!b)
        return CKR_CURVE_NOT_SUPPORTED;
    *bits = b;
    return CKR_OK;
}

CK_RV pkcs11_token_ecdsa_handler::get_curve_bitsize(pkcs11_object* key, CK_ULONG* bits)
{
    if (!key || !bits)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE params[256];
    CK_ULONG len = 0;
    CK_RV rv = read_attr(key, CKA_EC_PARAMS, params, sizeof params, &len);
    // Parameters that do not fit into 256 bytes are reported as an unsupported curve, so callers
    // never see a buffer error for a buffer they did not supply.
    if (rv == CKR_BUFFER_TOO_SMALL)
        return CKR_CURVE_NOT_SUPPORTED;
    if (rv != CKR_OK)
        return rv;
    return get_curve_bitsize(params, len, bits);
}

CK_RV pkcs11_token_ecdsa_handler::get_public_key_blob(pkcs11_object* key, struECCPublicBlob* blob)
{
    CK_ULONG bits = 0;
    CK_RV rv = get_curve_bitsize(key, &bits);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE point[1024];
    CK_ULONG len = 0;
    rv = read_attr(key, CKA_EC_POINT, point, sizeof point, &len);
    if (rv == CKR_BUFFER_TOO_SMALL)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv != CKR_OK)
        return rv;
    const uint8_t *x = nullptr, *y = nullptr;
    if (!ec_point_parse(point, len, (unsigned)bits, &x, &y))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_ULONG f = field_len(bits);
    blob->BitLen = (unsigned)bits;
    memset(blob->X, 0, sizeof blob->X);
    memset(blob->Y, 0, sizeof blob->Y);
    // Coordinates are right-aligned in the fixed-size fields with zeros in front: on P-256 the 32
    // bytes fill the end of X. verify reads them back from the end, so both sides must keep this
    // layout.
    memcpy(blob->X + sizeof blob->X - f, x, f);
    memcpy(blob->Y + sizeof blob->Y - f, y, f);
    return CKR_OK;
}

CK_RV pkcs11_token_ecdsa_handler::sign(pkcs11_object* key, CK_ULONG card_algo, CK_ULONG len, const CK_BYTE* value,
                                       CK_BYTE* sig, CK_ULONG* sig_len)
{
    if (!key || !sig_len || (len && !value))
        return CKR_ARGUMENTS_BAD;
    CK_ULONG bits = 0;
    CK_RV rv = get_curve_bitsize(key, &bits);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG need = 2 * field_len(bits);
    CK_RV answer = CKR_OK;
    // The size depends on the curve alone, 64 bytes for P-256 and 132 for P-521, so a size query
    // is answered before the container or the card is touched.
    if (vq_size_answer(sig, sig_len, need, &answer))
        return answer;
    if (!token)
        return CKR_DEVICE_REMOVED;
    pkcs11_container* c = token->get_container_mgr()->open_container(key, &rv);
    // The key's container is no longer on the token: so is the key.
    if (!c)
        return CKR_KEY_HANDLE_INVALID;
    device_base* dev = token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    // The signature is verified before it leaves: the public point is needed.
    token->load_object_value(key);
    struECCPublicBlob blob;
    memset(&blob, 0, sizeof blob);
    rv = get_public_key_blob(key, &blob);
    if (rv != CKR_OK)
        return rv;
    // The card writes into a local buffer, and sig and sig_len stay as they are until the length
    // and verification checks below have passed.
    CK_BYTE out[512];
    unsigned out_len = sizeof out;
    int rc;
    {
        velquist_mscp app(dev);
        app.NavigateToMscp();
        rc = app.ECDSASign(c->get_index(), (unsigned)key->get_key_spec(), card_algo, value, (unsigned)len, out,
                           &out_len);
    }
    if (rc)
        return vq_card_rv(rc, VQ_CARD_KEY_USE);
    // A signature of another length than the curve's is not passed on.
    if (out_len != need)
        return CKR_DEVICE_ERROR;
    // Nor one changed on the link or miscomputed by the card.
    rv = verify(key, card_algo, len, value, out, need);
    // A bad signature at this point is the device's failure, not the caller's, so the verification
    // code is replaced by a device error.
    if (rv == CKR_SIGNATURE_INVALID)
        return CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
        return rv;
    memcpy(sig, out, need);
    *sig_len = need;
    return CKR_OK;
}

// The algorithm parameter is unused because value is already the digest, or the raw input, that
// was signed.
CK_RV pkcs11_token_ecdsa_handler::verify(pkcs11_object* key, CK_ULONG, CK_ULONG len, const CK_BYTE* value,
                                         const CK_BYTE* sig, CK_ULONG sig_len)
{
    if (!key || !sig || (len && !value))
        return CKR_ARGUMENTS_BAD;
    CK_ULONG bits = 0;
    CK_RV rv = get_curve_bitsize(key, &bits);
    if (rv != CKR_OK)
        return rv;
    // Without a token the check still works, provided the object already carries its curve
    // parameters and point.
    if (token)
        token->load_object_value(key);
    struECCPublicBlob blob;
    memset(&blob, 0, sizeof blob);
    rv = get_public_key_blob(key, &blob);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG f = field_len(bits);
    // The signature is r followed by s, each padded to the coordinate length, with no DER around
    // them.
    if (sig_len != 2 * f)
        return CKR_SIGNATURE_LEN_RANGE;
    // Room for the largest point handled, P-521: the 0x04 marker and two coordinates of 66 bytes.
    CK_BYTE point[1 + 2 * 66];
    point[0] = 0x04;
    memcpy(point + 1, blob.X + sizeof blob.X - f, f);
    memcpy(point + 1 + f, blob.Y + sizeof blob.Y - f, f);

    mbedtls_ecp_group grp;
    mbedtls_ecp_point q;
    mbedtls_mpi r, s;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    // Gives mbedTLS a valid address when the signed value is empty and value may be null.
    static const CK_BYTE empty = 0;
    // The chain stops at its first failure, so r and s are not used unless the point has been
    // found to lie on the curve. Each failure, even one in loading the group, comes out as
    // CKR_SIGNATURE_INVALID. Sizes other than 256 select P-521, so another curve needs its own
    // branch here.
    bool ok = mbedtls_ecp_group_load(&grp, bits == 256 ? MBEDTLS_ECP_DP_SECP256R1 : MBEDTLS_ECP_DP_SECP521R1) == 0 &&
              mbedtls_ecp_point_read_binary(&grp, &q, point, 1 + 2 * f) == 0 &&
              mbedtls_ecp_check_pubkey(&grp, &q) == 0 && mbedtls_mpi_read_binary(&r, sig, f) == 0 &&
              mbedtls_mpi_read_binary(&s, sig + f, f) == 0 &&
              mbedtls_ecdsa_verify(&grp, len ? value : &empty, len, &q, &r, &s) == 0;
    // These run whether or not the chain got to the end; the init calls above make freeing an
    // unfilled object valid.
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&grp);
    return ok ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Makes sure the public object has a container name, since generate_key_pair opens the container
// through that object. A name present on one side is copied to the other.
CK_RV pkcs11_token_ecdsa_handler::check_keypair_container(pkcs11_object* pub, pkcs11_object* priv)
{
    CK_BYTE a[kNameMax], b[kNameMax];
    CK_ULONG la = 0, lb = 0;
    CK_RV ra = read_attr(pub, CKA_CONTAINER_NAME, a, sizeof a, &la);
    CK_RV rb = read_attr(priv, CKA_CONTAINER_NAME, b, sizeof b, &lb);
    // Absence is the one read failure that is accepted. Others, such as a name longer than the
    // buffer, must not pass for absence, or a generated name would replace the given one.
    if (ra != CKR_OK && ra != CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (rb != CKR_OK && rb != CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A new name goes to the public object alone; generate_key_pairs later writes the container's
    // name into both.
    if (ra != CKR_OK && rb != CKR_OK) {
        char name[32] = "cont_";
        pkcs11_utility().generate_rand_string(name, 20);
        return pub->set_attribute(CKA_CONTAINER_NAME, name, (CK_ULONG)strlen(name));
    }
    if (ra != CKR_OK)
        return pub->set_attribute(CKA_CONTAINER_NAME, b, lb);
    if (rb != CKR_OK)
        return priv->set_attribute(CKA_CONTAINER_NAME, a, la);
    return CKR_OK;
}

// Gives both halves the same CKA_ID, by which applications match a private key to its public key:
// a missing one is copied from the other side, and if both are missing one random value is set on
// both.
CK_RV pkcs11_token_ecdsa_handler::check_keypair_cka_id(pkcs11_object* pub, pkcs11_object* priv)
{
    CK_BYTE a[256], b[256];
    CK_ULONG la = 0, lb = 0;
    CK_RV ra = read_attr(pub, CKA_ID, a, sizeof a, &la);
    CK_RV rb = read_attr(priv, CKA_ID, b, sizeof b, &lb);
    if (ra != CKR_OK && ra != CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (rb != CKR_OK && rb != CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (ra != CKR_OK && rb != CKR_OK) {
        char id[40] = "";
        pkcs11_utility().generate_rand_string(id, 32);
        CK_RV rv = pub->set_attribute(CKA_ID, id, (CK_ULONG)strlen(id));
        return rv != CKR_OK ? rv : priv->set_attribute(CKA_ID, id, (CK_ULONG)strlen(id));
    }
    if (ra != CKR_OK)
        return pub->set_attribute(CKA_ID, b, lb);
    if (rb != CKR_OK)
        return priv->set_attribute(CKA_ID, a, la);
    // Lengths are compared first, so memcmp stays within what was read. Two different IDs supplied
    // by the caller are refused rather than overwritten.
    return la == lb && memcmp(a, b, la) == 0 ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

CK_RV pkcs11_token_ecdsa_handler::check_keypair_keyspec(pkcs11_object* pub, pkcs11_object* priv)
{
    CK_ULONG a = 0, b = 0;
    bool ha = pub->has_attribute(CKA_KEY_SPEC) && pub->read_ulong(CKA_KEY_SPEC, &a);
    bool hb = priv->has_attribute(CKA_KEY_SPEC) && priv->read_ulong(CKA_KEY_SPEC, &b);
    // With no key spec on either side each object works out its own; with one side set, the other
    // takes that value.
    if (!ha && !hb) {
        pub->update_key_spec();
        return priv->update_key_spec();
    }
    if (!ha)
        return pub->set_attribute(CKA_KEY_SPEC, &b, sizeof b);
    if (!hb)
        return priv->set_attribute(CKA_KEY_SPEC, &a, sizeof a);
    return CKR_OK;
}

// Creates the pair in an open container and describes it in both objects. Key spec and curve are
// taken from the public object and written to the private one, so the templates must have been
// completed before this call.
CK_RV pkcs11_token_ecdsa_handler::generate_key_pairs(pkcs11_container* c, pkcs11_object* pub, pkcs11_object* priv)
{
    if (!c || !pub || !priv || !token)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG spec = pub->get_key_spec();
    if (spec != 1 && spec != 2)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_ULONG bits = 0;
    CK_RV rv = get_curve_bitsize(pub, &bits);
    if (rv != CKR_OK)
        return rv;
    device_base* dev = token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    struECCPublicBlob blob;
    memset(&blob, 0, sizeof blob);
    {
        velquist_mscp app(dev);
        app.NavigateToMscp();
        int rc = app.GenerateContainerKeys(c->get_index(), (unsigned)spec, (unsigned)bits);
        if (rc)
            return vq_card_rv(rc, VQ_CARD_KEY_USE);
        c->set_generated_bits((unsigned)bits);
        unsigned char buf[sizeof(struECCPublicBlob)];
        unsigned len = sizeof buf;
        rc = app.ExportPublicKey(c->get_index(), (unsigned)spec, buf, &len);
        if (rc)
            return vq_card_rv(rc, VQ_CARD_KEY_USE);
        // The blob is copied as a whole structure, so an export of another size cannot be
        // interpreted and is refused.
        if (len != sizeof blob)
            return CKR_DEVICE_ERROR;
        memcpy(&blob, buf, sizeof blob);
    }
    CK_ULONG f = field_len(bits);
    CK_BYTE point[1 + 2 * 66];
    point[0] = 0x04;
    // The exported coordinates are right-aligned like those in get_public_key_blob, hence the copy
    // from the end of each field.
    memcpy(point + 1, blob.X + sizeof blob.X - f, f);
    memcpy(point + 1 + f, blob.Y + sizeof blob.Y - f, f);
    // Three bytes are the longest header der_point writes, so a P-521 point fills this buffer
    // exactly: 3 + 133 = 136.
    CK_BYTE der[3 + sizeof point];
    CK_ULONG der_len = der_point(point, 1 + 2 * f, der);

    CK_OBJECT_CLASS pub_class = CKO_PUBLIC_KEY, priv_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE name[kNameMax];
    // A container name longer than the buffer is cut to 256 bytes.
    CK_ULONG name_len = c->get_name_length() < sizeof name ? (CK_ULONG)c->get_name_length() : sizeof name;
    memcpy(name, c->get_name(), name_len);
    CK_ATTRIBUTE pub_attrs[] = {
        {CKA_CLASS, &pub_class, sizeof pub_class},
        {CKA_KEY_TYPE, &kt, sizeof kt},
        {CKA_EC_POINT, der, der_len},
        {CKA_LOCAL, &yes, sizeof yes},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_KEY_SPEC, &spec, sizeof spec},
        {CKA_CONTAINER_NAME, name, name_len},
    };
    rv = pub->set_attribute(pub_attrs, sizeof pub_attrs / sizeof pub_attrs[0]);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE params[256];
    CK_ULONG params_len = 0;
    // The curve parameters came with the public template. The private object needs its own copy,
    // because signing determines the curve from the private key.
    rv = read_attr(pub, CKA_EC_PARAMS, params, sizeof params, &params_len);
    if (rv != CKR_OK)
        return rv;
    CK_ATTRIBUTE priv_attrs[] = {
        {CKA_CLASS, &priv_class, sizeof priv_class},
        {CKA_KEY_TYPE, &kt, sizeof kt},
        {CKA_EC_PARAMS, params, params_len},
        {CKA_EC_POINT, der, der_len},
        {CKA_LOCAL, &yes, sizeof yes},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_KEY_SPEC, &spec, sizeof spec},
        {CKA_CONTAINER_NAME, name, name_len},
    };
    return priv->set_attribute(priv_attrs, sizeof priv_attrs / sizeof priv_attrs[0]);
}

// ---- context

pkcs11_hardware_ecdsa_ctx::pkcs11_hardware_ecdsa_ctx(const CK_MECHANISM* mechanism, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_key_ctx(mechanism, k, t), handler(t), card_algo(0), hash_size(0), md_running(false)
{
    pkcs11_algo algo;
    algo.init_from_P11_mech(mechanism, k);
    card_algo = algo.get_algo();
    hash_size = algo.get_hash_val_size();
    // Makes md valid to free from the start, as the destructor releases it even if no operation
    // was ever begun.
    mbedtls_md_init(&md);
}

pkcs11_hardware_ecdsa_ctx::~pkcs11_hardware_ecdsa_ctx()
{
    release_digest();
    stream.clear();
}

// Can be called repeatedly and in any state: the context is initialised again after the free,
// ready for the next mbedtls_md_setup.
void pkcs11_hardware_ecdsa_ctx::release_digest()
{
    mbedtls_md_free(&md);
    mbedtls_md_init(&md);
    md_running = false;
}

CK_RV pkcs11_hardware_ecdsa_ctx::encrypt_init()
{
    if (!key || key->get_class() != CKO_PUBLIC_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    return begin_op();
}
// ECDSA signs and verifies only, so the cipher data calls and the wrap calls refuse without
// looking at their arguments.
CK_RV pkcs11_hardware_ecdsa_ctx::encrypt_update(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_MECHANISM_INVALID;
}
CK_RV pkcs11_hardware_ecdsa_ctx::encrypt_final(CK_BYTE*, CK_ULONG*) { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_ecdsa_ctx::encrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_MECHANISM_INVALID;
}
CK_RV pkcs11_hardware_ecdsa_ctx::decrypt_init()
{
    if (!key || key->get_class() != CKO_PRIVATE_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    return begin_op();
}
CK_RV pkcs11_hardware_ecdsa_ctx::decrypt_update(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_MECHANISM_INVALID;
}
CK_RV pkcs11_hardware_ecdsa_ctx::decrypt_final(CK_BYTE*, CK_ULONG*) { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_ecdsa_ctx::decrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_MECHANISM_INVALID;
}
CK_RV pkcs11_hardware_ecdsa_ctx::wrap_key(pkcs11_object*, CK_BYTE*, CK_ULONG*) { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_ecdsa_ctx::unwrap_key(const CK_BYTE*, CK_ULONG, pkcs11_object*) { return CKR_MECHANISM_INVALID; }

// Common to sign_init, which asks for a private key, and verify_init, which asks for a public one.
// The key checks come before the reset below, so a key refused by them leaves the collected state
// alone.
CK_RV pkcs11_hardware_ecdsa_ctx::start(CK_OBJECT_CLASS cls)
{
    if (get_mechansim_type() == CKM_EC_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    if (!key || key->get_class() != cls)
        return CKR_TEMPLATE_INCONSISTENT;
    // A missing key type is tolerated; only one that is present and not EC is refused.
    if (key->has_attribute(CKA_KEY_TYPE) && key->get_key_type() != CKK_EC)
        return CKR_KEY_TYPE_INCONSISTENT;
    // A key on another curve is refused before anything is computed.
    CK_ULONG bits = 0;
    CK_RV rv = handler.get_curve_bitsize(key, &bits);
    if (rv != CKR_OK)
        return rv;
    // Drops what an unfinished operation left behind. Setting up md again without freeing it would
    // leak its digest state, and old raw bytes would be signed along with the new ones.
    release_digest();
    stream.clear();
    if (card_algo != 0) {
        const mbedtls_md_info_t* info = md_of(card_algo);
        if (!info)
            return CKR_MECHANISM_INVALID;
        // The last argument 0 asks for a plain hash without HMAC buffers.
        if (mbedtls_md_setup(&md, info, 0) != 0 || mbedtls_md_starts(&md) != 0) {
            release_digest();
            return CKR_HOST_MEMORY;
        }
        md_running = true;
    }
    return begin_op();
}

CK_RV pkcs11_hardware_ecdsa_ctx::feed(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (in_len && !in)
        return CKR_ARGUMENTS_BAD;
    // Hashing mechanisms consume the input at once and keep none of it, so its length is not
    // limited by kMaxRaw.
    if (card_algo != 0) {
        if (!md_running)
            return CKR_OPERATION_NOT_INITIALIZED;
        return mbedtls_md_update(&md, in, in_len) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    if (stream.get_data_size() + in_len > kMaxRaw)
        return CKR_DATA_LEN_RANGE;
    if (in_len)
        stream.push(in, (long)in_len);
    return CKR_OK;
}

// Yields what is to be signed or verified. A digest can be taken once, since finishing it releases
// md and clears md_running; raw bytes stay in stream until the caller clears them.
CK_RV pkcs11_hardware_ecdsa_ctx::value(CK_BYTE* buf, CK_ULONG* len)
{
    if (card_algo != 0) {
        if (!md_running)
            return CKR_OPERATION_NOT_INITIALIZED;
        // buf must therefore have at least 128 bytes, however short the digest is.
        memset(buf, 0, 128);
        if (mbedtls_md_finish(&md, buf) != 0)
            return CKR_FUNCTION_FAILED;
        *len = mbedtls_md_get_size(md_of(card_algo));
        release_digest();
        return CKR_OK;
    }
    *len = stream.get_data_size();
    if (*len)
        memcpy(buf, stream.get_buffer_ptr(), *len);
    return CKR_OK;
}

CK_RV pkcs11_hardware_ecdsa_ctx::sign_init() { return start(CKO_PRIVATE_KEY); }
CK_RV pkcs11_hardware_ecdsa_ctx::sign_update(const CK_BYTE* in, CK_ULONG in_len) { return feed(in, in_len); }

CK_RV pkcs11_hardware_ecdsa_ctx::sign_final(CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG bits = 0;
    rv = handler.get_curve_bitsize(key, &bits);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG need = 2 * field_len(bits);
    CK_RV answer = CKR_OK;
    // Has to precede value(): a size query would otherwise use up the digest, and the real call
    // after it would have nothing to sign.
    if (vq_size_answer(out, out_len, need, &answer))
        return answer;
    CK_BYTE v[kMaxRaw];
    CK_ULONG vlen = 0;
    rv = value(v, &vlen);
    if (rv == CKR_OK)
        rv = handler.sign(key, card_algo, vlen, v, out, out_len);
    // Comes before the result is tested, so the copy is erased on failure too.
    zq_wipe(v, sizeof v);
    if (rv != CKR_OK)
        return rv;
    stream.clear();
    return end_op();
}

CK_RV pkcs11_hardware_ecdsa_ctx::sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return vq_sign_in_one(this, in, in_len, out, out_len);
}

CK_RV pkcs11_hardware_ecdsa_ctx::verify_init() { return start(CKO_PUBLIC_KEY); }
CK_RV pkcs11_hardware_ecdsa_ctx::verify_update(const CK_BYTE* in, CK_ULONG in_len) { return feed(in, in_len); }

CK_RV pkcs11_hardware_ecdsa_ctx::verify_final(const CK_BYTE* sig, CK_ULONG sig_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (!sig)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG bits = 0;
    rv = handler.get_curve_bitsize(key, &bits);
    if (rv != CKR_OK)
        return rv;
    // Checked before value(), so a signature of the wrong length does not use up the digest.
    if (sig_len != 2 * field_len(bits))
        return CKR_SIGNATURE_LEN_RANGE;
    CK_BYTE v[kMaxRaw];
    CK_ULONG vlen = 0;
    rv = value(v, &vlen);
    if (rv == CKR_OK)
        rv = handler.verify(key, card_algo, vlen, v, sig, sig_len);
    if (rv != CKR_OK)
        return rv;
    stream.clear();
    return end_op();
}

CK_RV pkcs11_hardware_ecdsa_ctx::verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    return vq_verify_in_one(this, data, data_len, sig, sig_len);
}

// The order matters: the curve is checked before either template is changed, and the container
// name must be settled before the container is opened with the public object. The key spec must be
// set by the time generate_key_pairs reads it, as that accepts only 1 and 2.
CK_RV pkcs11_hardware_ecdsa_ctx::generate_key_pair(pkcs11_object* pub, pkcs11_object* priv)
{
    if (!pub || !priv || !token)
        return CKR_ARGUMENTS_BAD;
    if (get_mechansim_type() != CKM_EC_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    if (!pub->has_attribute(CKA_EC_PARAMS))
        return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG bits = 0;
    CK_RV rv = handler.get_curve_bitsize(pub, &bits);
    if (rv != CKR_OK)
        return rv;
    rv = handler.check_keypair_container(pub, priv);
    if (rv == CKR_OK)
        rv = handler.check_keypair_cka_id(pub, priv);
    if (rv == CKR_OK)
        rv = handler.check_keypair_keyspec(pub, priv);
    if (rv != CKR_OK)
        return rv;
    pkcs11_container* c = token->get_container_mgr()->open_reserve_container(pub, &rv);
    // No container could be made for the pair: the vendor's code stays inside.
    if (!c)
        return rv != CKR_OK && rv != CKR_CONTAINER_NOT_FOUND ? rv : CKR_DEVICE_ERROR;
    return handler.generate_key_pairs(c, pub, priv);
}

// Returns null for a mechanism outside the EC list; otherwise the new context belongs to the
// caller.
pkcs11_key_ctx* make_token_ecdsa_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token)
{
    if (!mechanism || !ec_mechanism(mechanism->mechanism))
        return nullptr;
    return new pkcs11_hardware_ecdsa_ctx(mechanism, key, token);
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_TOKEN_ECDSA, make_token_ecdsa_ctx)
