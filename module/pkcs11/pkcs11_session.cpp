/*
 * Carries out the cryptographic, key management and search calls of one session against a token.
 * Multi-part operations keep a context in one of three places (digest, cipher, sign) from init to
 * the final call, and complete() decides when a result ends the operation. Generating, wrapping,
 * unwrapping and deriving keys instead make a context, use it and drop it within one call. The
 * login state is mapped to a session type, which decides what objects the session can reach or
 * create. A search keeps its finder and value loader between find_objects_init and
 * find_object_finals.
 */
#include "pkcs11/pkcs11_session.h"

#include <cstring>

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_finder.h"
#include "pkcs11/pkcs11_object_mgr.h"
#include "pkcs11/pkcs11_token.h"

namespace {
// A private object is out of reach while nobody is logged in.
pkcs11_object* reachable_object(pkcs11_token* token, CK_OBJECT_HANDLE handle, enmSessionType kind)
{
    pkcs11_object* o = token->find_object(handle);
    // An unknown handle and an unreachable private object both come back as null, so callers
    // report the same invalid-handle code for either. Public objects skip the access test.
    if (o && o->is_private() && !o->is_access_allowed(kind))
        return nullptr;
    return o;
}

// The token as the search's value loader.
class token_value_loader : public pkcs11_object_value_loader {
public:
    // The token is borrowed, so it has to outlive the search that uses this loader.
    explicit token_value_loader(pkcs11_token* t) : token(t) {}
    CK_RV load_object_value(pkcs11_object* object) override { return token->load_object_value(object); }

private:
    pkcs11_token* token;
};
}  // namespace

// Shared by all sessions and incremented after use: the first session gets handle 1000, the next
// 1001.
CK_SESSION_HANDLE pkcs11_session::_base_sesstion_handle = 1000;

namespace {
// These match the PKCS#11 user types CKU_SO and CKU_USER. Any other user_type means that nobody is
// logged in.
const CK_ULONG USER_SO = 0;
const CK_ULONG USER_NORMAL = 1;

bool is_true(const pkcs11_object* o, CK_ATTRIBUTE_TYPE t)
{
    // A missing attribute counts as false and any nonzero byte as true. In wrap_key, a wrapping
    // key without CKA_TRUSTED is therefore treated as not trusted.
    CK_BYTE b = 0;
    return o->read_byte(t, &b) && b != CK_FALSE;
}

// A new object is a creation in the session: a read-only session makes no
// token object and a public session no private one.
CK_RV creation_allowed(const pkcs11_object* o, const pkcs11_session* s)
{
    // The object itself decides; the tests below only pick the code that explains a refusal. A
    // private token object in a read-only public session gives CKR_SESSION_READ_ONLY, because that
    // test comes first, while a private session object there gives CKR_USER_NOT_LOGGED_IN.
    if (o->is_change_allowed(s->get_session_type()))
        return CKR_OK;
    if (o->is_token_object() && s->is_readonly())
        return CKR_SESSION_READ_ONLY;
    if (o->is_private())
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_SESSION_READ_ONLY;
}
}  // namespace

pkcs11_session::pkcs11_session(CK_SLOT_ID slot, CK_VOID_PTR app, CK_NOTIFY cb)
    : application(app),
      notify(cb),
      state(CKS_RW_PUBLIC_SESSION),
      flags(CKF_SERIAL_SESSION | CKF_RW_SESSION),
      handle(_base_sesstion_handle++),
      slot_id(slot),
      search(nullptr),
      loader(nullptr),
      digest_ctx(nullptr),
      cipher_ctx(nullptr),
      sign_ctx(nullptr)
{}

pkcs11_session::~pkcs11_session()
{
    // The key manager deletes the contexts of the operation places.
    digest_ctx = cipher_ctx = sign_ctx = nullptr;
    // The finder was built with a pointer to the loader, so it goes first.
    delete search;
    search = nullptr;
    delete loader;
    loader = nullptr;
}

CK_RV pkcs11_session::open(CK_FLAGS f, CK_ULONG user_type)
{
    // Only the read-write bit is taken from the caller and the serial bit is forced on: f = 0
    // gives a read-only serial session. The flags must be set before the state, because
    // update_session_state asks is_readonly().
    flags = CKF_SERIAL_SESSION | (f & CKF_RW_SESSION);
    return update_session_state(user_type);
}

CK_RV pkcs11_session::update_session_state(CK_ULONG user_type)
{
    bool rw = !is_readonly();
    if (user_type == USER_NORMAL)
        state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else if (user_type == USER_SO) {
        // A security officer session exists only as read-write, so a read-only session is refused
        // here and its state stays as it was.
        if (!rw)
            return CKR_SESSION_READ_WRITE_SO_EXISTS;
        state = CKS_RW_SO_FUNCTIONS;
    } else
        state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    return CKR_OK;
}

void pkcs11_session::set_user_state() { state = is_readonly() ? CKS_RO_USER_FUNCTIONS : CKS_RW_USER_FUNCTIONS; }

CK_RV pkcs11_session::get_session_info(CK_SESSION_INFO* info) const
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    info->slotID = slot_id;
    info->state = state;
    info->flags = flags;
    info->ulDeviceError = 0;
    return CKR_OK;
}

enmSessionType pkcs11_session::get_session_type() const
{
    // The default covers the read-only public state and any unexpected value, which thus gets the
    // session type with the fewest rights.
    switch (state) {
    case CKS_RO_USER_FUNCTIONS: return SESSION_RO_USER;
    case CKS_RW_PUBLIC_SESSION: return SESSION_RW_PUBLIC;
    case CKS_RW_USER_FUNCTIONS: return SESSION_RW_USER;
    case CKS_RW_SO_FUNCTIONS: return SESSION_RW_SO;
    default: return SESSION_RO_PUBLIC;
    }
}

bool pkcs11_session::is_loggedin() const
{
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

// Returns a reference to the pointer, so callers can test, fill or clear the place through it.
// Encrypt and decrypt share one place, and sign and verify share another: an active decryption
// makes encrypt_init answer CKR_OPERATION_ACTIVE.
pkcs11_key_ctx*& pkcs11_session::place(place_id id)
{
    switch (id) {
    case DIGEST_PLACE: return digest_ctx;
    case CIPHER_PLACE: return cipher_ctx;
    default: return sign_ctx;
    }
}

void pkcs11_session::drop_context(pkcs11_key_ctx* ctx)
{
    if (!ctx)
        return;
    // The context leaves the manager before it is deleted, because the manager deletes the
    // contexts it still holds when the session ends.
    key_manager.remove(ctx);
    delete ctx;
}

void pkcs11_session::end_operation(place_id id)
{
    // p refers to the member itself. The pointer is copied out and the place cleared first, so the
    // place never holds a deleted context.
    pkcs11_key_ctx*& p = place(id);
    pkcs11_key_ctx* ctx = p;
    p = nullptr;
    drop_context(ctx);
}

// Ends the operation unless the caller still has to come back for its output. Callers pass the
// context's result as an argument, so the context has finished its work before it can be deleted
// here.
CK_RV pkcs11_session::complete(place_id id, CK_RV rv, const void* out)
{
    // The caller may retry with a larger buffer, so the context has to survive.
    if (rv == CKR_BUFFER_TOO_SMALL)
        return rv;
    // Success with no output buffer was a length query. For example, encrypt with a null out keeps
    // the context, and the second call with a real buffer gets the data and ends the operation. A
    // failure ends it even when out is null.
    if (rv == CKR_OK && !out)
        return rv;
    end_operation(id);
    return rv;
}

// Common start of the four keyed operations. usage names the attribute for the operation asked
// for, and init is the context member that starts it. The key is looked up before the place is
// tested, so a bad handle is reported even while another operation is active.
CK_RV pkcs11_session::key_op_init(place_id id, CK_ATTRIBUTE_TYPE usage, bool check_mechanism, CK_MECHANISM* mechanism,
                                  CK_OBJECT_HANDLE key_handle, pkcs11_token* token, CK_RV (pkcs11_key_ctx::*init)())
{
    if (!token || !mechanism)
        return CKR_ARGUMENTS_BAD;
    pkcs11_object* key = reachable_object(token, key_handle, get_session_type());
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    if (place(id))
        return CKR_OPERATION_ACTIVE;
    CK_RV rv = CKR_OK;
    // Only encrypt_init and decrypt_init ask for this check; sign_init and verify_init pass false
    // and go straight to create_key_ctx.
    if (check_mechanism) {
        rv = key_manager.valid_mechansim(mechanism);
        if (rv != CKR_OK)
            return rv;
    }
    pkcs11_key_ctx* ctx = nullptr;
    rv = key_manager.create_key_ctx(mechanism, key, token, usage, &ctx);
    if (rv != CKR_OK)
        return rv;
    rv = (ctx->*init)();
    // The place is filled only after init succeeds. A failed init drops the context and leaves the
    // place free for another attempt.
    if (rv != CKR_OK) {
        drop_context(ctx);
        return rv;
    }
    place(id) = ctx;
    return CKR_OK;
}

CK_RV pkcs11_session::encrypt_init(CK_MECHANISM* m, CK_OBJECT_HANDLE k, pkcs11_token* t)
{
    return key_op_init(CIPHER_PLACE, CKA_ENCRYPT, true, m, k, t, &pkcs11_key_ctx::encrypt_init);
}
CK_RV pkcs11_session::decrypt_init(CK_MECHANISM* m, CK_OBJECT_HANDLE k, pkcs11_token* t)
{
    return key_op_init(CIPHER_PLACE, CKA_DECRYPT, true, m, k, t, &pkcs11_key_ctx::decrypt_init);
}
CK_RV pkcs11_session::sign_init(CK_MECHANISM* m, CK_OBJECT_HANDLE k, pkcs11_token* t)
{
    return key_op_init(SIGN_PLACE, CKA_SIGN, false, m, k, t, &pkcs11_key_ctx::sign_init);
}
CK_RV pkcs11_session::verify_init(CK_MECHANISM* m, CK_OBJECT_HANDLE k, pkcs11_token* t)
{
    return key_op_init(SIGN_PLACE, CKA_VERIFY, false, m, k, t, &pkcs11_key_ctx::verify_init);
}

CK_RV pkcs11_session::digest_init(CK_MECHANISM* mechanism, pkcs11_token* token)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    if (digest_ctx)
        return CKR_OPERATION_ACTIVE;
    pkcs11_key_ctx* ctx = nullptr;
    // A plain digest uses no key, hence the null key and a usage of 0.
    CK_RV rv = key_manager.create_key_ctx(mechanism, nullptr, token, 0, &ctx);
    if (rv != CKR_OK)
        return rv;
    rv = ctx->digest_init();
    if (rv != CKR_OK) {
        drop_context(ctx);
        return rv;
    }
    digest_ctx = ctx;
    return CKR_OK;
}

CK_RV pkcs11_session::encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!cipher_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return complete(CIPHER_PLACE, cipher_ctx->encrypt(in, in_len, out, out_len), out);
}
CK_RV pkcs11_session::decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!cipher_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return complete(CIPHER_PLACE, cipher_ctx->decrypt(in, in_len, out, out_len), out);
}
CK_RV pkcs11_session::digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!digest_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return complete(DIGEST_PLACE, digest_ctx->digest(in, in_len, out, out_len), out);
}
CK_RV pkcs11_session::sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!sign_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return complete(SIGN_PLACE, sign_ctx->sign(in, in_len, out, out_len), out);
}

CK_RV pkcs11_session::encrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!cipher_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return complete(CIPHER_PLACE, cipher_ctx->encrypt_final(out, out_len), out);
}
CK_RV pkcs11_session::decrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!cipher_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return complete(CIPHER_PLACE, cipher_ctx->decrypt_final(out, out_len), out);
}
CK_RV pkcs11_session::digest_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!digest_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return complete(DIGEST_PLACE, digest_ctx->digest_final(out, out_len), out);
}
CK_RV pkcs11_session::sign_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!sign_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return complete(SIGN_PLACE, sign_ctx->sign_final(out, out_len), out);
}

CK_RV pkcs11_session::verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    if (!sign_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The signature stands in for the output pointer in complete(), where null would look like a
    // length query. Since it is not null from here on, a successful verification ends the
    // operation.
    if (!sig)
        return CKR_ARGUMENTS_BAD;
    // A wrong signature also ends the operation, as does any other result except
    // CKR_BUFFER_TOO_SMALL.
    return complete(SIGN_PLACE, sign_ctx->verify(data, data_len, sig, sig_len), sig);
}

CK_RV pkcs11_session::verify_final(const CK_BYTE* sig, CK_ULONG sig_len)
{
    if (!sign_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!sig)
        return CKR_ARGUMENTS_BAD;
    return complete(SIGN_PLACE, sign_ctx->verify_final(sig, sig_len), sig);
}

CK_RV pkcs11_session::encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!cipher_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Updates do not go through complete(): the context has to stay in its place for further
    // updates and the final call.
    return cipher_ctx->encrypt_update(in, in_len, out, out_len);
}
CK_RV pkcs11_session::decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!cipher_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return cipher_ctx->decrypt_update(in, in_len, out, out_len);
}
CK_RV pkcs11_session::digest_update(const CK_BYTE* in, CK_ULONG in_len)
{
    if (!digest_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return digest_ctx->digest_update(in, in_len);
}
CK_RV pkcs11_session::sign_update(const CK_BYTE* in, CK_ULONG in_len)
{
    if (!sign_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return sign_ctx->sign_update(in, in_len);
}
CK_RV pkcs11_session::verify_update(const CK_BYTE* in, CK_ULONG in_len)
{
    if (!sign_ctx)
        return CKR_OPERATION_NOT_INITIALIZED;
    return sign_ctx->verify_update(in, in_len);
}

CK_RV pkcs11_session::digest_key(pkcs11_object* key)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    CK_BYTE value[256];
    // len goes in as the buffer size and comes back as the length of the value.
    CK_ULONG len = sizeof value;
    CK_RV rv = key->get_attribute2(CKA_VALUE, value, &len);
    // Keeps digest_update from reading past the array: a reported length of 300 against 256 bytes
    // becomes CKR_BUFFER_TOO_SMALL.
    if (rv == CKR_OK && len > sizeof value)
        rv = CKR_BUFFER_TOO_SMALL;
    if (rv == CKR_OK && !digest_ctx)
        rv = CKR_OPERATION_NOT_INITIALIZED;
    if (rv == CKR_OK)
        rv = digest_ctx->digest_update(value, len);
    std::memset(value, 0, sizeof value);
    return rv;
}

// The object belongs to the caller: nothing here destroys it on failure, unlike unwrap_key and
// derive_key, which make their own.
CK_RV pkcs11_session::generate_key(CK_MECHANISM* mechanism, pkcs11_object* object, pkcs11_token* token)
{
    if (!mechanism || !object || !token)
        return CKR_ARGUMENTS_BAD;
    if (!object->is_change_allowed(get_session_type()))
        return object->change_refused_rv(get_session_type());
    CK_RV rv = key_manager.valid_gen_secret_key_template(mechanism, object);
    if (rv != CKR_OK)
        return rv;
    pkcs11_key_ctx* ctx = nullptr;
    // The context is bound to the new object itself, which is why ctx->generate_key() takes no
    // argument.
    rv = key_manager.create_key_ctx(mechanism, object, token, 0, &ctx);
    if (rv != CKR_OK)
        return rv;
    rv = token->generate_object(object);
    if (rv == CKR_OK)
        rv = ctx->generate_key();
    // The value the context made goes to the card with the token object.
    if (rv == CKR_OK && object->is_token_object())
        rv = token->update_object(object, 1);
    drop_context(ctx);
    return rv;
}

CK_RV pkcs11_session::generate_key_pair(CK_MECHANISM* mechanism, pkcs11_object* pub, pkcs11_object* priv,
                                        pkcs11_token* token)
{
    if (!mechanism || !pub || !priv || !token)
        return CKR_ARGUMENTS_BAD;
    enmSessionType kind = get_session_type();
    // The private key is checked first, so its reason is the one reported when both keys are
    // refused.
    if (!priv->is_change_allowed(kind))
        return priv->change_refused_rv(kind);
    if (!pub->is_change_allowed(kind))
        return pub->change_refused_rv(kind);
    if (!priv->is_token_object())
        return CKR_TEMPLATE_INCONSISTENT;
    if (pub->get_key_type() == CKK_RSA) {
        // The card makes 1024- and 2048-bit keys; no size asked means 1024.
        CK_ULONG bits = 0;
        // Kept apart from bits so that a size which was given but could not be read (bits stays 0)
        // is refused, while a template with no size gets the default.
        bool given = false;
        if (pub->has_attribute(CKA_MODULUS_BITS)) {
            given = true;
            if (!pub->read_ulong(CKA_MODULUS_BITS, &bits))
                bits = 0;
        } else if (pub->has_attribute(CKA_MODULUS)) {
            CK_ULONG len = 0;
            given = true;
            // Only the length is asked for, with a null buffer: a modulus of 128 bytes means 1024
            // bits and one of 256 bytes means 2048.
            if (pub->get_attribute2(CKA_MODULUS, nullptr, &len) == CKR_OK)
                bits = len * 8;
        }
        if (given && bits != 1024 && bits != 2048)
            return CKR_KEY_SIZE_RANGE;
        if (!given) {
            CK_ULONG def = 1024;
            // The default is stored on the public key object, so that generate_key_pair on the
            // context receives it with the template.
            CK_RV rv = pub->set_attribute(CKA_MODULUS_BITS, &def, sizeof def);
            if (rv != CKR_OK)
                return rv;
        }
    }
    pkcs11_key_ctx* ctx = nullptr;
    CK_RV rv = key_manager.create_key_ctx(mechanism, nullptr, token, 0, &ctx);
    if (rv != CKR_OK)
        return rv;
    rv = ctx->generate_key_pair(pub, priv);
    // Both objects are handed to the token only after the pair has been made, public key first.
    // Each step runs only if the one before it succeeded.
    if (rv == CKR_OK)
        rv = token->generate_object(pub);
    if (rv == CKR_OK)
        rv = token->generate_object(priv);
    // The pair's map entry goes last: a generation cut off before it leaves
    // no part of the pair on the card's list.
    pkcs11_container_manager* containers = token->get_container_mgr();
    if (rv == CKR_OK && containers)
        rv = containers->commit_generated_keypair(priv);
    // Not tied to rv: a failed generation reaches this as well as a successful one. It has to stay
    // after the commit.
    if (containers)
        containers->drop_reserved();
    drop_context(ctx);
    return rv;
}

CK_RV pkcs11_session::wrap_key(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key_handle,
                               CK_BYTE* out, CK_ULONG* out_len, pkcs11_token* token)
{
    if (!mechanism || !token)
        return CKR_ARGUMENTS_BAD;
    // The two handles are looked up separately so that each has its own error code.
    pkcs11_object* wk = reachable_object(token, wrapping, get_session_type());
    if (!wk)
        return CKR_WRAPPING_KEY_HANDLE_INVALID;
    pkcs11_object* key = reachable_object(token, key_handle, get_session_type());
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    // A key that may not leave the token is never wrapped.
    CK_RV rv = pkcs11_key_manager::check_wrappable(key);
    if (rv != CKR_OK)
        return rv;
    // One marked for trusted wrapping keys leaves only under one of them.
    if (is_true(key, CKA_WRAP_WITH_TRUSTED) && !is_true(wk, CKA_TRUSTED))
        return CKR_KEY_NOT_WRAPPABLE;
    pkcs11_key_ctx* ctx = nullptr;
    // The context never enters an operation place, so wrapping leaves an active encryption or
    // signature of the session untouched.
    rv = key_manager.create_key_ctx(mechanism, wk, token, CKA_WRAP, &ctx);
    if (rv != CKR_OK)
        return rv;
    rv = ctx->wrap_key(key, out, out_len);
    drop_context(ctx);
    return rv;
}

CK_RV pkcs11_session::unwrap_key(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrapping, const CK_BYTE* wrapped,
                                 CK_ULONG wrapped_len, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out,
                                 pkcs11_token* token)
{
    if (!mechanism || !token || !out)
        return CKR_ARGUMENTS_BAD;
    if (count && !tmpl)
        return CKR_ARGUMENTS_BAD;
    pkcs11_object* uk = reachable_object(token, unwrapping, get_session_type());
    if (!uk)
        return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    // Tested before any object is created, so a refusal has nothing to clean up.
    if (pkcs11_key_manager::check_usage(uk, CKA_UNWRAP) != CKR_OK)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;

    CK_KEY_TYPE kt = pkcs11_object::get_key_type(tmpl, count);
    // Without a key type, CKA_EC_PARAMS is the one attribute accepted as a hint; otherwise the
    // template is incomplete.
    if (kt == CK_UNAVAILABLE_INFORMATION) {
        bool ec = false;
        for (CK_ULONG i = 0; i < count; ++i)
            if (tmpl[i].type == CKA_EC_PARAMS)
                ec = true;
        if (!ec)
            return CKR_TEMPLATE_INCOMPLETE;
        kt = CKK_EC;
    }
    CK_OBJECT_CLASS cls = pkcs11_object::get_class(tmpl, count);
    // Default class when the template names none: CKK_RSA gives a private key, CKK_AES a secret
    // key.
    if (cls == CK_UNAVAILABLE_INFORMATION)
        cls = kt == CKK_RSA ? CKO_PRIVATE_KEY : CKO_SECRET_KEY;
    pkcs11_object* obj = pkcs11_object::create_object(handle, cls, tmpl, count);
    if (!obj)
        return CKR_TEMPLATE_INCOMPLETE;
    // From here until the token accepts it, obj belongs to this function, so each failing path has
    // to destroy it.
    CK_RV rv = obj->check_unwrap_template(tmpl, count);
    if (rv == CKR_OK)
        rv = creation_allowed(obj, this);
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(obj);
        return rv;
    }
    pkcs11_key_ctx* ctx = nullptr;
    rv = key_manager.create_key_ctx(mechanism, uk, token, CKA_UNWRAP, &ctx);
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(obj);
        return rv;
    }
    // The template's CKA_EXTRACTABLE and CKA_SENSITIVE stand (the class
    // defaults where it is silent); a key that came in wrapped was never
    // sensitive nor unextractable all along.
    CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
    CK_BBOOL no = CK_FALSE;
    // PKCS#11 uses this value for a key that was not generated on the token.
    obj->set_attribute(CKA_KEY_GEN_MECHANISM, &unavailable, sizeof unavailable);
    obj->set_attribute(CKA_LOCAL, &no, 1);
    obj->set_attribute(CKA_ALWAYS_SENSITIVE, &no, 1);
    obj->set_attribute(CKA_NEVER_EXTRACTABLE, &no, 1);
    rv = ctx->unwrap_key(wrapped, wrapped_len, obj);
    // The context is done whether or not the unwrap succeeded, so it is dropped before the result
    // is tested.
    drop_context(ctx);
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(obj);
        return rv;
    }
    // The handle is read while obj is still held here; once create_object succeeds, the object is
    // the token's and is not touched again.
    CK_OBJECT_HANDLE h = obj->get_object_handle();
    rv = token->create_object(obj);
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(obj);
        return rv;
    }
    *out = h;
    return rv;
}

CK_RV pkcs11_session::derive_key(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE base, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                 CK_OBJECT_HANDLE* out, pkcs11_token* token)
{
    if (!mechanism || !token || !out)
        return CKR_ARGUMENTS_BAD;
    if (count && !tmpl)
        return CKR_ARGUMENTS_BAD;
    pkcs11_object* bk = reachable_object(token, base, get_session_type());
    if (!bk)
        return CKR_KEY_HANDLE_INVALID;
    if (pkcs11_key_manager::check_usage(bk, CKA_DERIVE) != CKR_OK)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // The new key's template passes the checks of a key generation.
    CK_RV rv = CKR_OK;
    // The session type goes along so that the session's rights can be checked there too. A null
    // result brings its reason in rv; if rv is still CKR_OK, the template is reported as
    // inconsistent.
    pkcs11_object* obj = pkcs11_object::generate_object(handle, get_session_type(), CKO_SECRET_KEY,
                                                        mechanism->mechanism, tmpl, count, &rv);
    if (!obj)
        return rv != CKR_OK ? rv : CKR_TEMPLATE_INCONSISTENT;
    pkcs11_key_ctx* ctx = nullptr;
    // The usage is 0 because CKA_DERIVE was already checked on the base key above.
    rv = key_manager.create_key_ctx(mechanism, bk, token, 0, &ctx);
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(obj);
        return rv;
    }
    rv = ctx->derive_key(obj);
    drop_context(ctx);
    if (rv == CKR_OK) {
        // Sensitive all along only when the base was and the new key is;
        // never extractable only when the base never was and the new key
        // is not; made from another key, not on the token.
        CK_BBOOL always_sensitive = is_true(bk, CKA_ALWAYS_SENSITIVE) && is_true(obj, CKA_SENSITIVE);
        // For example, a base key that was never extractable and a new key with CKA_EXTRACTABLE
        // true give false. An attribute missing on the base key reads as false, so neither flag
        // can be claimed without proof from the base.
        CK_BBOOL never_extractable = is_true(bk, CKA_NEVER_EXTRACTABLE) && !is_true(obj, CKA_EXTRACTABLE);
        CK_BBOOL no = CK_FALSE;
        rv = obj->set_attribute(CKA_ALWAYS_SENSITIVE, &always_sensitive, 1);
        if (rv == CKR_OK)
            rv = obj->set_attribute(CKA_NEVER_EXTRACTABLE, &never_extractable, 1);
        if (rv == CKR_OK)
            rv = obj->set_attribute(CKA_LOCAL, &no, 1);
    }
    // Catches a failed derivation and a failed attribute write alike; in both cases the object has
    // not yet reached the token.
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(obj);
        return rv;
    }
    CK_OBJECT_HANDLE h = obj->get_object_handle();
    rv = token->create_object(obj);
    if (rv != CKR_OK) {
        pkcs11_object::destroy_object(obj);
        return rv;
    }
    *out = h;
    return CKR_OK;
}

CK_RV pkcs11_session::find_objects_init(CK_ATTRIBUTE* tmpl, CK_ULONG count, pkcs11_token* token)
{
    if (!token)
        return CKR_ARGUMENTS_BAD;
    if (count && !tmpl)
        return CKR_ARGUMENTS_BAD;
    // A non-null search marks an active search, so find_object_finals has to run before another
    // can start.
    if (search)
        return CKR_OPERATION_ACTIVE;
    // A search over objects that could not be read would answer wrongly.
    CK_RV loaded = token->sync_objects();
    // The token's object list is synchronised first, and only then are objects loaded for the
    // template. Both must succeed before a finder exists, so a failure leaves no search active.
    if (loaded == CKR_OK)
        loaded = token->load_objects_by_template(tmpl, count);
    if (loaded != CKR_OK)
        return loaded;
    // The loader is created first because the finder's constructor takes it.
    loader = new token_value_loader(token);
    search = new pkcs11_object_finder(token->get_object_mgr(), loader);
    return search->find_init(tmpl, count);
}

CK_RV pkcs11_session::find_objects(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count)
{
    if (!search)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The session type is read again on each call and not kept from the init, so a login or logout
    // between two calls changes what is passed to the search.
    return search->find(get_session_type(), handle, handles, max, count);
}

CK_RV pkcs11_session::find_object_finals()
{
    if (!search)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The result is saved before the finder is deleted. Clearing both pointers lets the next
    // find_objects_init start and keeps the destructor from deleting them twice.
    CK_RV rv = search->find_final();
    delete search;
    search = nullptr;
    delete loader;
    loader = nullptr;
    return rv;
}
