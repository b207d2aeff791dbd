// The object side of a token: routing of object creation, change and
// destruction to the storage managers, lazy loading of the card's objects,
// the container operations of the vendor functions, and the format.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/pkcs11_utility.h"
#include "base/zq_wipe.h"
#include "card/tavrik_keys.h"
#include "cardapp/file_manager.h"
#include "cardapp/velquist_mscp.h"
#include "cardapp/vq_settings.h"
#include "device/device_base.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_finder.h"
#include "pkcs11/pkcs11_token.h"

namespace {

CK_TOKEN_INIT_PARAM make_init_param()
{
    CK_TOKEN_INIT_PARAM p;
    memset(&p, 0, sizeof p);
    size_t n;
    n = sizeof g_oem_token_info.manufacturerID;
    memcpy(p.manufacturer, g_oem_token_info.manufacturerID, n < 32 ? n : 32);
    n = sizeof g_oem_token_info.model;
    memcpy(p.model, g_oem_token_info.model, n < 32 ? n : 32);
    memcpy(p.so_pin, g_default_so_pin, strnlen(g_default_so_pin, 32));
    memcpy(p.user_pin, g_default_user_pin, strnlen(g_default_user_pin, 32));
    p.user_pin_max_tries = 10;
    p.so_pin_max_tries = 15;
    p.working_mode = 2;
    p.cd_switch = 2;
    return p;
}

// NUL-terminated copy of a text field (up to its first NUL, at most 32).
void field_text(const CK_BYTE* field, char out[33])
{
    size_t n = strnlen((const char*)field, 32);
    memcpy(out, field, n);
    out[n] = 0;
}

bool is_key_or_cert(CK_OBJECT_CLASS cls)
{
    return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// The object has the attribute with a value of at least one byte.
bool has_nonempty(const pkcs11_object* o, CK_ATTRIBUTE_TYPE t)
{
    CK_ULONG n = 0;
    return o->get_attribute2(t, nullptr, &n) == CKR_OK && n > 0 && n != CK_UNAVAILABLE_INFORMATION;
}

// Ends the routing of a token object once its card part is stored: the
// object joins the token's list, and any but a public or secret key makes
// the token information be read again.
CK_RV add_routed_object(pkcs11_token* token, pkcs11_object* o, CK_OBJECT_CLASS cls, CK_RV rv)
{
    if (rv != CKR_OK) {
        // A store that failed half-way may have left a part on the card: the
        // next search reads the records again, so that it is found.
        token->force_sync();
        return rv;
    }
    token->note_card_change();
    if (cls != CKO_PUBLIC_KEY && cls != CKO_SECRET_KEY)
        token->set_loaded(pkcs11_token::LOAD_INFO, false);
    return token->add_object(o);
}

// A certificate a caller made carries the fields of its value (serial
// number, subject, issuer, dates) as one read from the card does; fields
// the caller gave stay.
void fill_cert_fields(pkcs11_container_manager* containers, pkcs11_object* o)
{
    CK_ULONG n = 0;
    if (o->get_attribute2(CKA_VALUE, nullptr, &n) != CKR_OK || n == 0 || n > 65535)
        return;
    std::vector<unsigned char> der(n);
    if (o->get_attribute2(CKA_VALUE, der.data(), &n) != CKR_OK)
        return;
    CK_BYTE mark = 1;
    CK_ATTRIBUTE t[] = {{CKA_LABEL, &mark, 1}};  // the parse then leaves the label
    pkcs11_object* parsed = pkcs11_object::create_object(t, 1);
    if (!parsed)
        return;
    containers->parse_cert_attributes_to_object(parsed, der.data(), n);
    for (CK_ATTRIBUTE_TYPE type : {CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_ISSUER, CKA_START_DATE, CKA_END_DATE}) {
        CK_ULONG have = 0;
        if (o->get_attribute2(type, nullptr, &have) == CKR_OK && have > 0 && have != CK_UNAVAILABLE_INFORMATION)
            continue;
        CK_ULONG len = 0;
        if (parsed->get_attribute2(type, nullptr, &len) != CKR_OK || len == 0 || len > 65535)
            continue;
        std::vector<unsigned char> v(len);
        if (parsed->get_attribute2(type, v.data(), &len) == CKR_OK)
            o->set_attribute(type, v.data(), len);
    }
    delete parsed;
}

}  // namespace

// Defaults of C_InitToken: the deployment's PINs, tries 10 and 15, mode and
// CD function kept.
const CK_TOKEN_INIT_PARAM g_device_init_param = make_init_param();

// ---- containers of new objects

CK_RV pkcs11_token::set_object_container(pkcs11_object* o)
{
    if (!o)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    if (o->get_attribute2(CKA_CONTAINER_NAME, nullptr, &n) == CKR_OK && n > 0)
        return CKR_OK;
    unsigned char id[256];
    CK_ULONG id_len = sizeof id;
    if (!o->has_attribute(CKA_ID) || (o->get_attribute2(CKA_ID, nullptr, &n) == CKR_OK && n == 0)) {
        CK_ULONG label_len = sizeof id;
        if (o->has_attribute(CKA_LABEL) && o->get_attribute2(CKA_LABEL, id, &label_len) == CKR_OK && label_len > 0) {
            o->set_attribute(CKA_ID, id, label_len);
        } else if (!o->has_attribute(CKA_ID) && !o->has_attribute(CKA_LABEL)) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    id_len = sizeof id;
    if (o->get_attribute2(CKA_ID, id, &id_len) != CKR_OK)
        id_len = 0;
    if (id_len > 0) {
        // Join the container of another key or certificate with this identifier.
        pkcs11_object* saved = nullptr;
        for (pkcs11_object* other = m_objects.obj_enum_start(nullptr); other; other = m_objects.obj_enum_next()) {
            if (other == o || !other->is_token_object() || !is_key_or_cert(other->get_class()))
                continue;
            unsigned char oid[256];
            CK_ULONG olen = sizeof oid;
            if (other->get_attribute2(CKA_ID, oid, &olen) != CKR_OK || olen != id_len || memcmp(oid, id, id_len) != 0)
                continue;
            CK_ULONG name_len = 0;
            if (other->get_attribute2(CKA_CONTAINER_NAME, nullptr, &name_len) != CKR_OK || name_len == 0)
                continue;
            saved = other;
            break;
        }
        if (saved) {
            char name[257];
            CK_ULONG name_len = 256;
            saved->get_attribute2(CKA_CONTAINER_NAME, name, &name_len);
            CK_ULONG spec = saved->get_key_spec();
            o->set_attribute(CKA_CONTAINER_NAME, name, name_len);
            return o->set_attribute(CKA_KEY_SPEC, &spec, sizeof spec);
        }
    }
    unsigned char r[10];
    if (!vq_random_bytes(r, sizeof r))
        return CKR_FUNCTION_FAILED;
    char name[26];
    memcpy(name, "cont_", 5);
    for (int i = 0; i < 10; ++i)
        snprintf(name + 5 + 2 * i, 3, "%02x", r[i]);
    CK_RV rv = o->set_attribute(CKA_CONTAINER_NAME, name, 25);
    if (rv != CKR_OK)
        return rv;
    return o->update_key_spec();
}

// ---- routing

CK_RV pkcs11_token::create_object(pkcs11_object* o)
{
    if (!o)
        return CKR_ARGUMENTS_BAD;
    if (!o->is_token_object())
        return add_object(o);
    CK_OBJECT_CLASS cls = o->get_class();
    CK_RV rv = CKR_OK;
    switch (cls) {
    case CKO_DATA: rv = m_data_objects.create_data_object(o); break;
    case CKO_CERTIFICATE:
        // A certificate with neither container name, identifier nor label
        // stays free-standing; any of them places it in a container.
        if (has_nonempty(o, CKA_CONTAINER_NAME) || has_nonempty(o, CKA_ID) || has_nonempty(o, CKA_LABEL))
            set_object_container(o);
        rv = m_containers.update_certificate_object(o, true);
        m_containers.drop_reserved();
        if (rv == CKR_OK)
            fill_cert_fields(&m_containers, o);
        break;
    case CKO_PUBLIC_KEY:
        rv = update_public_key_object(o, 0);
        if (rv == CKR_OK) {
            pkcs11_container* c = m_containers.open_container(o, nullptr);
            if (c && c->generated_bits())
                rv = m_containers.commit_generated_keypair(o);
        }
        m_containers.drop_reserved();
        break;
    case CKO_PRIVATE_KEY:
        rv = set_object_container(o);
        if (rv == CKR_OK)
            rv = o->get_key_type() == CKK_RSA ? m_containers.import_rsa_keypair(o, true)
                                              : m_containers.import_ecdsa_private_key(o, true);
        if (rv == CKR_OK)
            rv = m_containers.update_prikey_into_container(o);
        // A key imported into a new container shows in the map only now.
        if (rv == CKR_OK) {
            pkcs11_container* c = m_containers.open_container(o, nullptr);
            if (c && c->generated_bits())
                rv = m_containers.commit_generated_keypair(o);
        }
        m_containers.drop_reserved();
        break;
    case CKO_SECRET_KEY: rv = m_secret_objects.create_secret_object(o); break;
    default: break;
    }
    return add_routed_object(this, o, cls, rv);
}

CK_RV pkcs11_token::generate_object(pkcs11_object* o)
{
    if (!o)
        return CKR_ARGUMENTS_BAD;
    if (!o->is_token_object())
        return add_object(o);
    CK_OBJECT_CLASS cls = o->get_class();
    CK_RV rv = CKR_OK;
    switch (cls) {
    case CKO_SECRET_KEY: rv = m_secret_objects.create_secret_object(o); break;
    case CKO_PRIVATE_KEY:
        rv = set_object_container(o);
        if (rv == CKR_OK)
            rv = m_containers.update_prikey_into_container(o);
        break;
    case CKO_PUBLIC_KEY:
        rv = set_object_container(o);
        if (rv == CKR_OK)
            rv = m_containers.update_pubkey_into_container(o);
        break;
    default: break;
    }
    return add_routed_object(this, o, cls, rv);
}

CK_RV pkcs11_token::update_certificate_object(pkcs11_object* o)
{
    set_object_container(o);
    CK_RV rv = m_containers.update_certificate_object(o);
    m_containers.drop_reserved();
    return rv;
}

CK_RV pkcs11_token::update_public_key_object(pkcs11_object* o, int flag)
{
    CK_RV rv = set_object_container(o);
    if (rv == CKR_OK && flag == 0)
        rv = o->get_key_type() == CKK_EC ? m_containers.import_ecdsa_public_key(o)
                                         : m_containers.import_rsa_public_key(o);
    if (rv == CKR_OK)
        rv = m_containers.update_pubkey_into_container(o);
    return rv;
}

CK_RV pkcs11_token::update_private_key_object(pkcs11_object* o, int flag)
{
    CK_RV rv = set_object_container(o);
    // A change imports key material only when the object carries it (a key
    // read from the card has none).
    if (rv == CKR_OK && flag == 0)
        rv = o->get_key_type() == CKK_RSA ? m_containers.import_rsa_keypair(o, false)
                                          : m_containers.import_ecdsa_private_key(o, false);
    if (rv == CKR_OK)
        rv = m_containers.update_prikey_into_container(o);
    return rv;
}

CK_RV pkcs11_token::update_object(pkcs11_object* o, unsigned char)
{
    if (!o)
        return CKR_ARGUMENTS_BAD;
    if (!o->is_token_object())
        return CKR_OK;
    CK_OBJECT_CLASS cls = o->get_class();
    CK_RV rv = CKR_OK;
    switch (cls) {
    case CKO_DATA:
        if ((rv = load_object_value(o)) == CKR_OK)
            rv = m_data_objects.update_data_object(o);
        break;
    case CKO_CERTIFICATE:
        if ((rv = load_object_value(o)) != CKR_OK)
            break;
        if (o->has_attribute(CKA_OBJECT_FILE_NAME))
            return CKR_OK;  // a standalone certificate keeps only its value, which does not change
        rv = update_certificate_object(o);
        break;
    case CKO_PUBLIC_KEY:
        if ((rv = load_object_value(o)) == CKR_OK)
            rv = update_public_key_object(o, 0);
        break;
    case CKO_PRIVATE_KEY: rv = update_private_key_object(o, 0); break;
    case CKO_SECRET_KEY:
        if ((rv = load_object_value(o)) == CKR_OK)
            rv = m_secret_objects.update_secret_object(o);
        break;
    default: m_loaded[LOAD_INFO] = 0; return CKR_OK;
    }
    if (rv == CKR_OK)
        note_card_change();
    else
        force_sync();
    if (rv == CKR_OK && cls != CKO_PUBLIC_KEY && cls != CKO_SECRET_KEY)
        m_loaded[LOAD_INFO] = 0;
    return rv;
}

CK_RV pkcs11_token::destroy_object(pkcs11_object* o)
{
    if (!o)
        return CKR_ARGUMENTS_BAD;
    if (!o->is_token_object())
        return m_objects.remove_object(o) == 0 ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
    CK_OBJECT_CLASS cls = o->get_class();
    CK_RV rv = CKR_OK;
    if (is_key_or_cert(cls) && isLogin() != 0)
        return CKR_SESSION_READ_ONLY;
    switch (cls) {
    case CKO_DATA: rv = m_data_objects.delete_object(o); break;
    case CKO_CERTIFICATE:
        rv = m_containers.delete_certificate_of_container(o);
        if (rv == CKR_OK)
            rv = m_containers.delete_object_from_container(o);
        break;
    case CKO_PRIVATE_KEY:
        rv = m_containers.delete_prikey_of_container(o);
        if (rv == CKR_CONTAINER_NOT_FOUND)
            rv = CKR_OK;  // its container went with the other half of the pair
        if (rv == CKR_OK)
            rv = m_containers.delete_object_from_container(o);
        break;
    case CKO_PUBLIC_KEY: {
        // The pair's files hold both halves: they go with the public key only
        // when no private key of the pair is left.
        char name[257];
        CK_ULONG n = 256;
        memset(name, 0, sizeof name);
        bool named = o->get_attribute2(CKA_CONTAINER_NAME, name, &n) == CKR_OK;
        bool partner = false;
        CK_ULONG spec = o->get_key_spec();
        for (pkcs11_object* other = m_objects.obj_enum_start(nullptr); named && other;
             other = m_objects.obj_enum_next()) {
            if (other == o || other->get_class() != CKO_PRIVATE_KEY || other->get_key_spec() != spec)
                continue;
            char other_name[257];
            CK_ULONG m = 256;
            memset(other_name, 0, sizeof other_name);
            if (other->get_attribute2(CKA_CONTAINER_NAME, other_name, &m) == CKR_OK && m == n &&
                memcmp(name, other_name, n) == 0)
                partner = true;
        }
        if (named && !partner) {
            pkcs11_container* c = m_containers.open_container(o, &rv);
            rv = CKR_OK;
            if (c) {
                rv = m_containers.delete_pubkey_of_container(o);
                if (rv == CKR_OK)
                    rv = m_containers.delete_object_from_container(o);
            }
        }
        break;
    }
    case CKO_SECRET_KEY: rv = m_secret_objects.delete_object(o); break;
    default: m_loaded[LOAD_INFO] = 0; break;
    }
    if (rv != CKR_OK) {
        force_sync();
        return rv;
    }
    note_card_change();
    if (cls == CKO_DATA || is_key_or_cert(cls))
        m_loaded[LOAD_INFO] = 0;
    return m_objects.remove_object(o) == 0 ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV pkcs11_token::destroy_object(CK_OBJECT_HANDLE handle)
{
    pkcs11_object* o = m_objects.find_object(handle);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    return destroy_object(o);
}

// ---- loading

namespace {

// Runs one load of card objects unless it is done. Each load is marked done
// only when it succeeded, so that a failed one is tried again by the next
// call that needs it. A token without a device has no card objects.
template <class Load>
CK_RV load_once(unsigned char& done, bool has_device, Load load)
{
    if (done)
        return CKR_OK;
    CK_RV rv = has_device ? load() : CKR_OK;
    if (rv == CKR_OK)
        done = 1;
    return rv;
}

}  // namespace

CK_RV pkcs11_token::load_data_objects()
{
    return load_once(m_loaded[LOAD_DATA], m_device_name[0] != 0, [&] { return m_data_objects.load_data_objects(); });
}

CK_RV pkcs11_token::load_secret_objects()
{
    return load_once(m_loaded[LOAD_SECRET], m_device_name[0] != 0,
                     [&] { return m_secret_objects.load_secret_objects(); });
}

CK_RV pkcs11_token::load_pki_objects()
{
    return load_once(m_loaded[LOAD_PKI], m_device_name[0] != 0, [&] {
        CK_ULONG count = 0;
        CK_RV rv = m_containers.init_token_containers(&count);
        if (rv != CKR_OK) {
            // Nothing half-loaded stays: the next try builds the objects anew.
            m_objects.remove_token_pki_objects();
            m_containers.remove_all();
            m_loaded[LOAD_CERTS] = 0;
        }
        return rv;
    });
}

// The certificates of no container: only a search that can match a
// certificate lists the folder's files for them.
CK_RV pkcs11_token::load_standalone_certs()
{
    // A failed listing has added nothing.
    return load_once(m_loaded[LOAD_CERTS], m_device_name[0] != 0,
                     [&] { return m_containers.init_standalone_cert_objects(); });
}

CK_RV pkcs11_token::load_all_objects()
{
    CK_RV rv = load_data_objects();
    if (rv == CKR_OK)
        rv = load_secret_objects();
    if (rv == CKR_OK)
        rv = load_pki_objects();
    if (rv == CKR_OK)
        rv = load_standalone_certs();
    return rv;
}

CK_RV pkcs11_token::load_objects_by_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    CK_ULONG cls = CK_UNAVAILABLE_INFORMATION;
    for (CK_ULONG i = 0; tmpl && i < count; ++i)
        if (tmpl[i].type == CKA_CLASS) {
            if (tmpl[i].ulValueLen == sizeof(CK_ULONG) && tmpl[i].pValue)
                memcpy(&cls, tmpl[i].pValue, sizeof cls);
            break;
        }
    CK_RV rv;
    switch (cls) {
    case CKO_CERTIFICATE: rv = load_pki_objects(); return rv == CKR_OK ? load_standalone_certs() : rv;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: return load_pki_objects();
    case CKO_SECRET_KEY: return load_secret_objects();
    case CKO_DATA: return load_data_objects();
    default: return load_all_objects();
    }
}

CK_RV pkcs11_token::reload_objects()
{
    // Objects still on the card keep their handles.
    m_sync_forced = true;
    CK_RV rv = sync_objects();
    if (rv == CKR_OK)
        rv = load_all_objects();
    return rv;
}

CK_RV pkcs11_token::unload_all_objects()
{
    m_objects.remove_all();
    memset(m_loaded, 0, sizeof m_loaded);
    return CKR_OK;
}

CK_RV pkcs11_token::release_objects()
{
    unload_all_objects();
    m_containers.remove_all();
    return CKR_OK;
}

CK_RV pkcs11_token::unload_private_objects()
{
    m_objects.remove_private_data_objects();
    m_objects.remove_pki_objects();
    m_loaded[LOAD_DATA] = m_loaded[LOAD_PKI] = m_loaded[LOAD_SECRET] = m_loaded[LOAD_CERTS] = 0;
    return CKR_OK;
}

// ---- following the card

namespace {

int load_kind(CK_OBJECT_CLASS cls)
{
    switch (cls) {
    case CKO_DATA: return pkcs11_token::LOAD_DATA;
    case CKO_SECRET_KEY: return pkcs11_token::LOAD_SECRET;
    case CKO_CERTIFICATE:
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: return pkcs11_token::LOAD_PKI;
    default: return -1;
    }
}

void append_attribute(const pkcs11_object* o, CK_ATTRIBUTE_TYPE t, std::string* out)
{
    CK_ULONG n = 0;
    if (o->get_attribute2(t, nullptr, &n) != CKR_OK || n == CK_UNAVAILABLE_INFORMATION || n > 4096)
        return;
    std::string v(n, '\0');
    if (n && o->get_attribute2(t, &v[0], &n) != CKR_OK)
        return;
    v.resize(n);
    out->append(1, '|').append(v);
}

void append_number(const pkcs11_object* o, CK_ATTRIBUTE_TYPE t, std::string* out)
{
    CK_ULONG v = 0;
    if (o->read_ulong(t, &v))
        out->append("|#").append(std::to_string(v));
}

// Where a token object lives on the card: its index entry, its file or its
// container and key slot. Empty for an object that has no place there.
std::string card_place(pkcs11_object* o)
{
    std::string place;
    CK_OBJECT_CLASS cls = o->get_class();
    place = std::to_string(cls);
    switch (cls) {
    case CKO_DATA: append_number(o, CKA_OBJECT_FILE_INDEX, &place); break;
    case CKO_SECRET_KEY: append_number(o, CKA_SECRET_KEY_INDEX, &place); break;
    case CKO_CERTIFICATE:
        if (o->has_attribute(CKA_OBJECT_FILE_NAME)) {
            append_attribute(o, CKA_OBJECT_FILE_NAME, &place);
            break;
        }
        // a container's certificate
        [[fallthrough]];
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        append_attribute(o, CKA_CONTAINER_NAME, &place);
        append_number(o, CKA_KEY_SPEC, &place);
        break;
    default: return std::string();
    }
    return place.find('|') == std::string::npos ? std::string() : place;
}

}  // namespace

int pkcs11_token::read_cardcf(unsigned char cf[6])
{
    device_base* dev = get_token_handle();
    if (!dev)
        return (int)CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    // The selection is the call's first command: the application folder is
    // not selected before it.
    int rc = app.NavigateToRoot();
    unsigned got = 0;
    if (rc == 0)
        rc = app.ReadFile("cardcf", 0, 6, cf, &got);
    if (rc == 0 && got != 6)
        rc = (int)CKR_DEVICE_ERROR;
    return rc;
}

void pkcs11_token::flush_card_change()
{
    unsigned long call = card_call_serial();
    if (m_card_changed) {
        m_card_changed = false;
        device_base* dev = call && m_counted_call == call ? nullptr : get_token_handle();
        if (dev) {
            velquist_mscp app(dev);
            count_card_change(app);
        }
    }
    // A call that saw the counters leaves what it knows of the container
    // files for the next call that finds them unchanged.
    if (!m_dev || !call || m_cardcf_call != call)
        return;
    if (m_cardcf_known && m_cardcf[0] == 1 && !m_sync_forced)
        file_manager::KeepCallFiles(m_dev, m_cardcf);
    else
        file_manager::DropKeptFiles(m_dev);
}

void pkcs11_token::count_change_ahead()
{
    unsigned long call = card_call_serial();
    if (!call || m_cardcf_call != call || m_counted_call == call)
        return;
    device_base* dev = get_token_handle();
    if (!dev)
        return;
    velquist_mscp app(dev);
    // Refused for want of a verified PIN, it would be refused at the end of
    // the call too; after another failure the end of the call tries again.
    if (count_card_change(app) == 0x6982)
        m_counted_call = call;
}

int pkcs11_token::count_card_change(velquist_mscp& app)
{
    unsigned char seen[6], written[6];
    // Without a verified PIN the card keeps the counters: the change is then
    // seen by others where they compare the records.
    int rc = app.IncreaseCardCF(seen, written);
    if (rc != 0)
        return rc;
    unsigned long call = card_call_serial();
    m_cardcf_call = call;
    m_counted_call = call;
    // Another application's change since the last look is not taken for ours;
    // a list read whole in this call holds every change before ours.
    bool read_now = call && m_list_call == call && !m_sync_forced;
    if ((m_cardcf_known && memcmp(seen, m_cardcf, sizeof seen) == 0) || read_now) {
        memcpy(m_cardcf, written, sizeof written);
        m_cardcf_known = true;
    } else {
        m_cardcf_known = false;
    }
    return 0;
}

void pkcs11_token::note_list_read()
{
    m_list_call = card_call_serial();
    if (m_list_call)
        m_sync_forced = false;
}

CK_RV pkcs11_token::sync_objects(bool for_change)
{
    if (!m_device_name[0])
        return CKR_OK;
    // Within one call nobody else changes the card: once in line, the list
    // stays so until the call ends (unless a store of its own failed).
    unsigned long call = card_call_serial();
    if (call && (m_cardcf_call == call || m_list_call == call) && !m_sync_forced)
        return CKR_OK;
    bool loaded = m_loaded[LOAD_DATA] || m_loaded[LOAD_PKI] || m_loaded[LOAD_SECRET];
    // Nothing loaded and the counters read before (at discovery): the loads
    // read what the card holds now, and a change since that read only makes
    // the next search compare the records.
    if (!loaded && m_cardcf_known && !for_change) {
        m_sync_forced = false;
        return CKR_OK;
    }
    unsigned char cf[6];
    memset(cf, 0, sizeof cf);
    bool read = read_cardcf(cf) == 0;
    bool same = read && cf[0] == 1 && m_cardcf_known && memcmp(cf, m_cardcf, sizeof cf) == 0;
    m_cardcf_known = read;
    if (read) {
        memcpy(m_cardcf, cf, sizeof cf);
        m_cardcf_call = card_call_serial();
    }
    // Unchanged counters: the container files read as this module last knew them.
    if (same && !m_sync_forced && m_dev)
        file_manager::RecallKeptFiles(m_dev, cf);
    if (!loaded || (same && !m_sync_forced)) {
        // Nothing loaded yet: the loads read what the card holds now.
        if (!loaded)
            m_sync_forced = false;
        return CKR_OK;
    }
    CK_RV rv = reconcile_objects();
    if (rv == CKR_OK)
        m_sync_forced = false;
    else
        m_cardcf_known = false;
    return rv;
}

CK_RV pkcs11_token::reconcile_objects()
{
    unsigned char was[sizeof m_loaded];
    memcpy(was, m_loaded, sizeof was);
    pkcs11_object_mgr old;
    old.swap(m_objects);
    CK_RV rv = CKR_OK;
    if (was[LOAD_DATA]) {
        m_loaded[LOAD_DATA] = 0;
        rv = load_data_objects();
    }
    if (rv == CKR_OK && was[LOAD_SECRET]) {
        m_loaded[LOAD_SECRET] = 0;
        rv = load_secret_objects();
    }
    if (rv == CKR_OK && was[LOAD_PKI]) {
        m_loaded[LOAD_PKI] = 0;
        rv = load_pki_objects();
    }
    if (rv == CKR_OK && was[LOAD_CERTS]) {
        m_loaded[LOAD_CERTS] = 0;
        rv = load_standalone_certs();
    }
    if (rv != CKR_OK) {
        // The list stays as it was; the next sync tries again.
        m_objects.remove_all();
        m_objects.swap(old);
        for (int k : {LOAD_DATA, LOAD_SECRET, LOAD_PKI, LOAD_CERTS})
            m_loaded[k] = was[k];
        m_sync_forced = true;
        return rv;
    }
    // Each record read again takes the place of the object listed for it.
    std::vector<pkcs11_object*> fresh;
    for (pkcs11_object* o = m_objects.obj_enum_start(nullptr); o; o = m_objects.obj_enum_next())
        fresh.push_back(o);
    std::vector<pkcs11_object*> kept;
    for (pkcs11_object* n : fresh) {
        std::string place = card_place(n);
        if (place.empty())
            continue;
        pkcs11_object* match = nullptr;
        for (pkcs11_object* o = old.obj_enum_start(nullptr); o; o = old.obj_enum_next()) {
            if (o->is_token_object() && o->get_class() == n->get_class() &&
                std::find(kept.begin(), kept.end(), o) == kept.end() && card_place(o) == place) {
                match = o;
                break;
            }
        }
        if (!match)
            continue;
        // A record that changed on the card replaces what was known; the
        // values are read again when needed.
        if (!match->holds_attributes_of(n) && match->take_attributes_of(n) != CKR_OK)
            continue;
        match->add_reference();
        m_objects.replace_object(n, match);
        kept.push_back(match);
    }
    // Token objects of the kinds read again that the card no longer holds
    // go; session objects and objects of kinds not loaded stay.
    std::vector<pkcs11_object*> gone;
    for (pkcs11_object* o = old.obj_enum_start(nullptr); o; o = old.obj_enum_next()) {
        if (!o->is_token_object() || std::find(kept.begin(), kept.end(), o) != kept.end())
            continue;
        int kind = o->has_attribute(CKA_OBJECT_FILE_NAME) && o->get_class() == CKO_CERTIFICATE
                       ? LOAD_CERTS
                       : load_kind(o->get_class());
        if (kind >= 0 && was[kind])
            gone.push_back(o);
    }
    for (pkcs11_object* o : gone)
        old.remove_object(o);
    m_objects.take_unlisted(old);
    old.remove_all();
    return CKR_OK;
}

void pkcs11_token::forget_private_values()
{
    for (pkcs11_object* o = m_objects.obj_enum_start(nullptr); o; o = m_objects.obj_enum_next()) {
        CK_OBJECT_CLASS cls = o->get_class();
        if (o->is_token_object() && o->is_private() && (cls == CKO_DATA || cls == CKO_SECRET_KEY))
            o->forget_loaded_value();
    }
}

CK_RV pkcs11_token::load_object_value(pkcs11_object* o)
{
    if (!o)
        return CKR_ARGUMENTS_BAD;
    if (!o->is_token_object())
        return CKR_OK;
    CK_OBJECT_CLASS cls = o->get_class();
    if (cls == CKO_SECRET_KEY)
        return m_secret_objects.load_secret_object_value(o);
    if (!o->require_to_load())
        return CKR_OK;
    switch (cls) {
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
        CK_ULONG kt = 0;
        CK_RV rv = o->get_attribute(CKA_KEY_TYPE, &kt, sizeof kt);
        if (rv != CKR_OK)
            return rv;
        // An EC key is complete once it carries its point.
        if (kt == CKK_EC && o->has_attribute(CKA_EC_POINT))
            return CKR_OK;
        return m_containers.load_keypair_objects(o);
    }
    case CKO_CERTIFICATE:
        if (o->has_attribute(CKA_OBJECT_FILE_NAME))
            return m_containers.load_standalone_cert_objects(o);
        return m_containers.load_container_cert_object(o);
    case CKO_DATA: return m_data_objects.load_data_object_value(o);
    default: return CKR_OK;
    }
}

// ---- containers

CK_RV pkcs11_token::err2rv(int rc) { return vq_card_rv(rc); }

CK_RV pkcs11_token::create_container(const char* name) { return m_containers.create_container(name); }

CK_RV pkcs11_token::remove_all_objects_of_container(const char* name)
{
    if (!name)
        return CKR_ARGUMENTS_BAD;
    size_t len = strnlen(name, 256);
    CK_ATTRIBUTE t = {CKA_CONTAINER_NAME, (void*)name, (CK_ULONG)len};
    pkcs11_object_finder finder(&m_objects);
    CK_RV rv = finder.find_init(&t, 1);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG found = 0;
    rv = finder.find(handles, 64, &found);
    finder.find_final();
    if (rv != CKR_OK)
        return rv;
    // Certificates first, then private keys, then public keys.
    for (CK_OBJECT_CLASS cls :
         {(CK_OBJECT_CLASS)CKO_CERTIFICATE, (CK_OBJECT_CLASS)CKO_PRIVATE_KEY, (CK_OBJECT_CLASS)CKO_PUBLIC_KEY})
        for (CK_ULONG i = 0; i < found && i < 64; ++i) {
            pkcs11_object* o = m_objects.find_object(handles[i]);
            if (!o || o->get_class() != cls)
                continue;
            char own[257];
            CK_ULONG n = 256;
            if (o->get_attribute2(CKA_CONTAINER_NAME, own, &n) != CKR_OK || n != len || memcmp(own, name, len) != 0)
                continue;
            destroy_object(o);
        }
    return CKR_OK;
}

CK_RV pkcs11_token::delete_container(const char* name)
{
    if (!name)
        return CKR_ARGUMENTS_BAD;
    // The objects of the container must be in the list to go with it (its
    // certificate files are not part of the container's records).
    load_pki_objects();
    unsigned index = 0;
    CK_RV rv = m_containers.locate(name, &index);
    if (rv != CKR_OK)
        return rv;
    rv = remove_all_objects_of_container(name);
    if (rv != CKR_OK)
        return rv;
    // Destroying the last of its objects may have removed the container already.
    if (m_containers.locate(name, &index) == CKR_CONTAINER_NOT_FOUND)
        return CKR_OK;
    // The container manager answers PKCS#11 results already.
    return m_containers.delete_container(name);
}

CK_RV pkcs11_token::enum_containers(char* buffer, CK_ULONG* length)
{
    return m_containers.enum_container_names(buffer, length);
}

CK_RV pkcs11_token::get_container_info(const char* name, CK_BYTE_PTR unused, CK_ULONG* sig_bits, CK_ULONG* exch_bits,
                                       CK_BYTE* sig_cert, CK_BYTE* exch_cert)
{
    return m_containers.get_container_info(name, unused, sig_bits, exch_bits, sig_cert, exch_cert);
}

// ---- format

CK_RV pkcs11_token::do_format(CK_TOKEN_INIT_PARAM* param)
{
    if (!param)
        return CKR_ARGUMENTS_BAD;
    char so_pin[33], user_pin[33];
    field_text(param->so_pin, so_pin);
    field_text(param->user_pin, user_pin);
    CK_RV rv = CKR_OK;
    if (strlen(so_pin) < 8 || strlen(user_pin) < 8)
        rv = CKR_PIN_LEN_RANGE;
    if (rv == CKR_OK) {
        drop_card_objects();
        m_serial_known = false;
        device_base* dev = get_token_handle();
        if (!dev) {
            rv = CKR_DEVICE_REMOVED;
        } else {
            velquist_mscp app(dev);
            _DevBaseInfo info;
            int rc = app.GetDevInfo(&info);
            unsigned mode = param->working_mode;
            if (rc == 0 && param->working_mode >= 2)
                rc = app.GetWorkingMode(&mode);
            if (rc == 0) {
                char text[33];
                field_text(param->manufacturer, text);
                memset(info.manufacturer, 0, 32);
                memcpy(info.manufacturer, text, strlen(text));
                field_text(param->model, text);
                memset(info.model, 0, 32);
                memcpy(info.model, text, strlen(text));
                field_text(param->label, text);
                memset(info.label, 0, 32);
                memcpy(info.label, text, strlen(text));
                rc = app.FormatDevice((const unsigned char*)g_dev_auth_key, (const unsigned char*)&info, (int)mode,
                                      MSCP_FORMAT_VALUE, so_pin, param->so_pin_max_tries, user_pin,
                                      param->user_pin_max_tries, param->cd_switch);
                // The format proved the SO PIN to the card.
                m_card_verified = true;
            }
            rv = vq_card_rv(rc);
        }
    }
    zq_wipe(so_pin, sizeof so_pin);
    zq_wipe(user_pin, sizeof user_pin);
    if (rv != CKR_OK)
        return rv;
    if ((rv = m_data_objects.init_data_object_file()) != CKR_OK)
        return rv;
    if ((rv = m_secret_objects.init_secret_object_file()) != CKR_OK)
        return rv;
    m_info.flags |= CKF_TOKEN_INITIALIZED;
    m_loaded[LOAD_INFO] = 0;
    // The counters of the new token tell its changes from here on.
    note_card_change();
    return CKR_OK;
}

CK_RV pkcs11_token::format(CK_TOKEN_INIT_PARAM* param)
{
    if (!param)
        return CKR_ARGUMENTS_BAD;
    if (strnlen((const char*)param->so_pin, 32) < 8 || strnlen((const char*)param->user_pin, 32) < 8)
        return CKR_PIN_LEN_RANGE;
    // Wiping a token that carries the application takes the security officer.
    device_base* dev = get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    int rc;
    {
        velquist_mscp app(dev);
        rc = app.NavigateToMscp();
    }
    if (rc == 0) {
        if (m_user != TOKEN_USER_SO)
            return CKR_USER_NOT_LOGGED_IN;
    } else if (rc != SW_FILE_NOT_FOUND) {
        return CKR_DEVICE_ERROR;
    }
    return do_format(param);
}

CK_RV pkcs11_token::init_token(const unsigned char* pin, CK_ULONG length, const unsigned char* label)
{
    if (m_info.ulSessionCount != 0)
        return CKR_SESSION_EXISTS;
    if ((!pin && length) || !label)
        return CKR_ARGUMENTS_BAD;
    if (length > 32)  // longer than the proof covers: refused, never cut
        return CKR_PIN_LEN_RANGE;
    device_base* dev = get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    char so_pin[33];
    size_t n = length < 32 ? (size_t)length : 32;
    memset(so_pin, 0, sizeof so_pin);
    if (n)
        memcpy(so_pin, pin, n);
    CK_RV rv = CKR_OK;
    {
        velquist_mscp app(dev);
        int rc = app.NavigateToMscp();
        if (rc == 0) {
            unsigned tries = 0;
            int vrc = app.VerifyPIN(1, so_pin, &tries);
            // As at login: only the card's PIN statuses speak of the PIN.
            rv = vq_card_rv(vrc, VQ_CARD_PIN_VERIFY);
            if (rv == CKR_OK)
                m_card_verified = true;
            else if (rv == CKR_DEVICE_ERROR)
                Tavrik_ClearSecureState(dev, 0, 0);
        } else if (rc != SW_FILE_NOT_FOUND) {
            // Only a card without the application folder skips the check.
            rv = CKR_DEVICE_ERROR;
        }
    }
    CK_TOKEN_INIT_PARAM param = g_device_init_param;
    char text[33];
    memcpy(text, label, 32);
    text[32] = 0;
    for (int i = 31; i >= 0 && (text[i] == ' ' || text[i] == 0); --i)
        text[i] = 0;
    if (rv == CKR_OK) {
        memset(param.label, 0, sizeof param.label);
        memcpy(param.label, text, strlen(text));
        memset(param.so_pin, 0, sizeof param.so_pin);
        memcpy(param.so_pin, so_pin, n);
        rv = do_format(&param);
    }
    zq_wipe(so_pin, sizeof so_pin);
    zq_wipe(&param, sizeof param);
    if (rv != CKR_OK)
        return rv;
    return set_label(text);
}
