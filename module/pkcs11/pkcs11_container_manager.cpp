// Key containers: the container model, loading containers and standalone
// certificates as objects, the container operations of the vendor
// functions, and storing key pairs, certificates and their attributes.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/pkcs11_utility.h"
#include "base/zq_wipe.h"
#include "card/tavrik_keys.h"
#include "card/zumi_protocol.h"
#include "cardapp/velquist_mscp.h"
#include "pkcs11/cert_parse.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_storage.h"
#include "pkcs11/vq_vendor.h"

// The issuer text that update_certificate_object hands to verify_cert_issuer before a certificate
// is stored. It has room for 128 characters and the NUL, the same limit to which that check cuts
// the issuer name it compares.
char g_cert_issuer[129] = "";

namespace {

// Templates and set_attribute calls need an address for a true value, hence a constant with
// storage. CK_BBOOL is one byte, which is why the entries using it give the length 1.
const CK_BBOOL kTrue = CK_TRUE;
// The largest certificate in bytes, both ways: the loading methods size their buffers with it and
// refuse a longer answer, and update_certificate_object refuses a longer value. Raising it on one
// side alone would store certificates that can't be read back.
const unsigned kCertMax = 16384;

// Reads the container map and its records (a card without "contInfo" gets
// one here) and calls fn(index, record) for each used entry until fn
// returns true. The card's code on failure, else 0.
template <class Fn>
int walk_container_map(velquist_mscp& app, std::vector<_ContInfo>& records, Fn fn)
{
    // The map and the records are both sized for CMAP_RECORDS entries, so one index i addresses
    // the map entry and the record of the same container. Callers rely on this when they use
    // records[i] inside fn.
    std::vector<uint8_t> map(CMAP_FILE_SIZE);
    records.assign(CMAP_RECORDS, _ContInfo());
    int n = 0;
    int rc = app.GetAllContainersInfo(map.data(), records.data(), &n);
    if (rc)
        return rc;
    // The card is read completely before the first call of fn. A failing read therefore returns
    // with fn not called at all, and callers need not undo half a walk.
    for (unsigned i = 0; i < CMAP_RECORDS; ++i) {
        _CONTAINER_MAP_RECORD m;
        // Copied out instead of cast, because a byte buffer gives no guarantee of the record's
        // alignment.
        memcpy(&m, map.data() + i * CMAP_RECORD_SIZE, sizeof m);
        if (!(m.bFlags & 1))
            continue;
        // Stopping early is no error: the walk still returns 0, so a caller that searches has to
        // note a hit itself, as locate does with its found flag.
        if (fn(i, m))
            break;
    }
    return 0;
}

// CKA_CONTAINER_NAME as NUL-terminated text. The attribute layer's result
// when absent; CKR_BUFFER_TOO_SMALL over 256 bytes.
CK_RV object_container_name(const pkcs11_object* o, char out[257])
{
    // One less than the buffer, so that a name of the full 256 bytes still has out[256] for its
    // NUL.
    CK_ULONG n = 256;
    memset(out, 0, 257);
    CK_RV rv = o->get_attribute2(CKA_CONTAINER_NAME, out, &n);
    if (rv != CKR_OK)
        return rv;
    out[n < 256 ? n : 256] = 0;
    return CKR_OK;
}

// Reads a big number of at most cap significant bytes, leading zeros
// dropped. CKR_ATTRIBUTE_TYPE_INVALID absent, CKR_ATTRIBUTE_VALUE_INVALID
// too wide or empty.
CK_RV read_number(const pkcs11_object* o, CK_ATTRIBUTE_TYPE t, size_t cap, zq_secure_bytes* out)
{
    // The length is asked for first with a null buffer, then the value is read into a buffer of
    // that size.
    CK_ULONG n = 0;
    if (o->get_attribute2(t, nullptr, &n) != CKR_OK)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // Bounds the allocation below. The real limit, cap, applies after the leading zeros are gone,
    // so a padded number that is longer than cap can still pass.
    if (n > 4096)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    out->assign(n, 0);
    if (n && o->get_attribute2(t, out->data(), &n) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The size after this step decides the key size. A 1024-bit modulus stored as 00 plus 128
    // bytes has 129 bytes here, lead becomes 1 and 128 bytes remain, which import_rsa_keypair
    // accepts. A value of zeros alone ends up empty and is refused.
    size_t lead = 0;
    while (lead < out->size() && (*out)[lead] == 0)
        ++lead;
    if (lead) {
        zq_wipe(out->data(), lead);
        out->erase(out->begin(), out->begin() + (long)lead);
    }
    if (out->empty() || out->size() > cap)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

// Puts a big-endian number at the end of a fixed field: the exponent 01 00 01 in a four-byte field
// becomes 00 01 00 01. The bytes in front are not written, so the caller zeroes the blob first.
// The number must not be longer than the field, or the start address falls before it; the caps
// given to read_number keep to that.
void right_align(unsigned char* field, size_t field_size, const zq_secure_bytes& b)
{
    memcpy(field + field_size - b.size(), b.data(), b.size());
}

// The stored form of a name: at most 39 characters.
bool same_stored_name(const char* a, const char* b) { return strncmp(a, b, CMAP_NAME_MAX) == 0; }

// A private-key block of this type says that the pair's public half came
// alone: no private key object reads back from it.
const uint32_t kNoPrivateHalf = 0xFFFFFFFFu;

// Changes just the key type of the private block and leaves the rest of the record alone.
// init_keypair_objects then makes no private object, and open_reserve_container lets a later
// private key join the container. A spec other than KEYSPEC_SIGNATURE selects the exchange half.
void mark_public_only(_ContInfo* record, unsigned key_spec)
{
    (key_spec == KEYSPEC_SIGNATURE ? record->sig_pri : record->exch_pri).key_type = kNoPrivateHalf;
}

// For attributes whose loss is tolerated: the result of set_attribute is dropped. v is a
// parameter, so its address is valid for the length of the call.
void set_ulong(pkcs11_object* o, CK_ATTRIBUTE_TYPE t, CK_ULONG v) { o->set_attribute(t, &v, sizeof v); }

// Turns the key size of the map entry into the attribute that fits the key kind: 256 and 521 name
// a curve, 1024 and 2048 a modulus. Other sizes add nothing. load_keypair_objects reads these
// attributes first and falls back to the size in the card's public key.
void set_size_attribute(pkcs11_object* o, unsigned bits)
{
    if (bits == 256)
        o->set_attribute(CKA_EC_PARAMS, OID_P256, sizeof OID_P256);
    else if (bits == 521)
        o->set_attribute(CKA_EC_PARAMS, OID_P521, sizeof OID_P521);
    else if (bits == 1024 || bits == 2048)
        set_ulong(o, CKA_MODULUS_BITS, bits);
}

}  // namespace

// ---- model

pkcs11_container::pkcs11_container() : m_name_len(0), m_index(0) { memset(m_name, 0, sizeof m_name); }

// Makes a container that belongs to no list yet; the caller owns it until add_container. Null
// means out of memory. A name longer than 256 bytes is cut, and a null name gives an empty one.
pkcs11_container* pkcs11_container::create_container(const char* name, size_t length)
{
    pkcs11_container* c = new (std::nothrow) pkcs11_container();
    if (!c)
        return nullptr;
    if (length > 256)
        length = 256;
    if (name)
        memcpy(c->m_name, name, length);
    c->m_name[length] = 0;
    // Measured again instead of taking length, so a NUL inside the given bytes ends the name, and
    // get_name_length agrees with what strcmp sees in find_container.
    c->m_name_len = strlen(c->m_name);
    return c;
}

// Makes a container with a generated name of 40 hex digits, two for each of 20 bytes. Each
// snprintf also writes a NUL that the next round overwrites; the last one lands in name[40], which
// is why the buffer has 41.
pkcs11_container* pkcs11_container::create_container()
{
    unsigned char r[20];
    char name[41];
    vq_random_bytes(r, sizeof r);
    for (int i = 0; i < 20; ++i)
        snprintf(name + 2 * i, 3, "%02x", r[i]);
    return create_container(name, 40);
}

// The list owns the result, so the caller must not delete it. Duplicates are not looked for here:
// the manager checks with find_container and locate before it adds a name.
pkcs11_container* pkcs11_container_list::create_container(const char* name)
{
    pkcs11_container* c = pkcs11_container::create_container(name, name ? strnlen(name, 256) : 0);
    if (c)
        add_container(c);
    return c;
}

// Passes ownership to the list: remove_container and remove_all_containers delete what was added.
// A null pointer is ignored.
void pkcs11_container_list::add_container(pkcs11_container* c)
{
    if (c)
        m_list.add(c);
}

// Deletes the container too, so pointers to it held elsewhere are dead afterwards.
void pkcs11_container_list::remove_container(pkcs11_container* c)
{
    if (!c)
        return;
    // The cursor points at a list node. If the node of this container goes while the cursor is on
    // it, the next step of a walk would follow a freed node.
    if (m_cursor && m_cursor->data == c)
        m_cursor = nullptr;
    m_list.remove(c);
    delete c;
}

// The containers are deleted first, while the nodes that lead to them still exist, and the cursor
// is reset because its node goes as well. Pointers from find_container do not survive this call.
void pkcs11_container_list::remove_all_containers()
{
    for (pkcs11_node* n = m_list.get_head(); n; n = n->next)
        delete static_cast<pkcs11_container*>(n->data);
    m_list.remove_all();
    m_cursor = nullptr;
}

// Takes the position in the list, counted from 0, not the container's index on the card
// (get_index). A negative or too large position gives null.
pkcs11_container* pkcs11_container_list::get_container(long index) const
{
    long i = 0;
    for (pkcs11_node* n = m_list.get_head(); n; n = n->next, ++i)
        if (i == index)
            return static_cast<pkcs11_container*>(n->data);
    return nullptr;
}

// Starts a walk. The cursor is a member of the list, so there is one walk at a time: a nested walk
// over the same list would move the outer one.
pkcs11_container* pkcs11_container_list::get_first_container()
{
    m_cursor = m_list.get_head();
    return m_cursor ? static_cast<pkcs11_container*>(m_cursor->data) : nullptr;
}

// With no cursor it continues as if the first container had just been handed out, and gives the
// second. The cursor is also null once a walk has run out, so a loop has to stop at the first null
// instead of calling again.
pkcs11_container* pkcs11_container_list::get_next_container()
{
    m_cursor = m_cursor ? m_cursor->next : (m_list.get_head() ? m_list.get_head()->next : nullptr);
    return m_cursor ? static_cast<pkcs11_container*>(m_cursor->data) : nullptr;
}

// Compares whole names, up to 256 characters, and is case-sensitive. The card keeps 39 characters
// at most, so a container loaded from the card under a longer name is not found here by that long
// name; locate then compares the stored form.
pkcs11_container* pkcs11_container_list::find_container(const char* name) const
{
    if (!name)
        return nullptr;
    for (pkcs11_node* n = m_list.get_head(); n; n = n->next) {
        pkcs11_container* c = static_cast<pkcs11_container*>(n->data);
        if (strcmp(c->get_name(), name) == 0)
            return c;
    }
    return nullptr;
}

// ---- loading

void pkcs11_container_manager::init_keypair_objects(pkcs11_container* c, unsigned key_spec, unsigned bits,
                                                    const _ContInfo& record)
{
    uint8_t id[300];
    // One id is derived for the spec and given to both halves, so that an application can match
    // the private key to its public key by CKA_ID.
    size_t id_len = continfo_object_id(record, key_spec, c->get_name(), id, sizeof id);
    const _PublicKeyObjectAttr& pb = key_spec == KEYSPEC_SIGNATURE ? record.sig_pub : record.exch_pub;
    const _PrivateKeyObjectAttr& kb = key_spec == KEYSPEC_SIGNATURE ? record.sig_pri : record.exch_pri;
    CK_ULONG key_type = pb.key_type;
    CK_ULONG spec = key_spec;
    // Public half first, then private. The halves are independent: if one can't be built or added,
    // the loop goes on with the other.
    for (CK_OBJECT_CLASS cls : {(CK_OBJECT_CLASS)CKO_PUBLIC_KEY, (CK_OBJECT_CLASS)CKO_PRIVATE_KEY}) {
        if (cls == CKO_PRIVATE_KEY && kb.key_type == kNoPrivateHalf)
            continue;
        // The attributes that come from the container instead of the key's block.
        // CKA_CONTAINER_NAME is the link back: the loading and deleting methods find the container
        // again through it.
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_ID, id, (CK_ULONG)id_len},
            {CKA_KEY_TYPE, &key_type, sizeof key_type},
            {CKA_LOCAL, (void*)&kTrue, 1},
            {CKA_TOKEN, (void*)&kTrue, 1},
            {CKA_KEY_SPEC, &spec, sizeof spec},
            {CKA_CONTAINER_NAME, (void*)c->get_name(), (CK_ULONG)c->get_name_length()},
        };
        // The 7 is the number of entries in t and has to change together with the template.
        pkcs11_object* o = pkcs11_object::create_object(0, cls, t, 7);
        if (!o)
            continue;
        // Fills in what the record's block holds for this half. An object whose block can't be
        // converted is dropped, not shown half filled.
        CK_RV rv = cls == CKO_PUBLIC_KEY ? pubkey_block_to_object(pb, o) : prikey_block_to_object(kb, o);
        if (rv != CKR_OK) {
            pkcs11_object::destroy_object(o);
            continue;
        }
        // Set after the block conversion, so the size from the map entry is what stands in the
        // end.
        set_size_attribute(o, bits);
        // An object that the token refuses has no other owner and is destroyed here.
        if (m_token->add_object(o) != CKR_OK)
            pkcs11_object::destroy_object(o);
    }
}

// Makes the certificate object from the container's record, without reading the certificate file;
// load_container_cert_object does that. A failure leaves the certificate out and is not reported,
// so the rest of the container still loads.
void pkcs11_container_manager::init_cert_object(pkcs11_container* c, unsigned key_spec, const _ContInfo& record)
{
    uint8_t id[300];
    size_t id_len = continfo_object_id(record, key_spec, c->get_name(), id, sizeof id);
    const _CertObjectAttr& cb = key_spec == KEYSPEC_SIGNATURE ? record.sig_cert : record.exch_cert;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ct = CKC_X_509;
    CK_ULONG spec = key_spec;
    CK_ATTRIBUTE t[] = {
        {CKA_ID, id, (CK_ULONG)id_len},     {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, (void*)&kTrue, 1},      {CKA_CERTIFICATE_TYPE, &ct, sizeof ct},
        {CKA_KEY_SPEC, &spec, sizeof spec}, {CKA_CONTAINER_NAME, (void*)c->get_name(), (CK_ULONG)c->get_name_length()},
    };
    pkcs11_object* o = pkcs11_object::create_object(0, cls, t, 6);
    if (!o)
        return;
    if (cert_block_to_object(cb, o) != CKR_OK) {
        pkcs11_object::destroy_object(o);
        return;
    }
    // A label set here is final for the later steps, since load_container_cert_object and
    // parse_cert_attributes_to_object fill in a label only where it is absent or empty.
    if (cb.label_len == 0)
        o->set_attribute(CKA_LABEL, c->get_name(), (CK_ULONG)c->get_name_length() + 1);
    if (m_token->add_object(o) != CKR_OK)
        pkcs11_object::destroy_object(o);
}

// Rebuilds the container list from the card and adds the key and certificate objects to the token.
// Old containers, reserved ones included, are deleted before the card is asked, so on failure the
// list is empty and the count is 0. Pointers to containers taken earlier must not be used
// afterwards.
CK_RV pkcs11_container_manager::init_token_containers(CK_ULONG* count)
{
    if (count)
        *count = 0;
    m_list.remove_all_containers();
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    std::vector<_ContInfo> records;
    // Runs once per used map entry. It returns false throughout, since a container that can't be
    // made is skipped and the walk goes on to the next.
    int rc = walk_container_map(app, records, [&](unsigned i, const _CONTAINER_MAP_RECORD& m) {
        char name[CMAP_NAME_MAX + 1];  // the first 39 units
        size_t len = cmap_get_name(m, name, sizeof name);
        pkcs11_container* c = pkcs11_container::create_container(name, len);
        if (!c)
            return false;
        // The entry's position in the map is the number that later card calls use for this
        // container.
        c->set_index(i);
        m_list.add_container(c);
        const _ContInfo& r = records[i];
        // Remembered so that update_cert_subject can skip the card when a key has no certificate
        // beside it.
        c->set_no_cert(KEYSPEC_SIGNATURE, !r.sig_cert_present);
        c->set_no_cert(KEYSPEC_EXCHANGE, !r.exch_cert_present);
        // A size of 0 in the map entry means that there is no pair of this spec. Certificates are
        // tested on their own flags in the record, because a container can hold a certificate
        // without a key.
        if (m.wSigKeySizeBits)
            init_keypair_objects(c, KEYSPEC_SIGNATURE, m.wSigKeySizeBits, r);
        if (r.sig_cert_present)
            init_cert_object(c, KEYSPEC_SIGNATURE, r);
        if (m.wKeyExchangeKeySizeBits)
            init_keypair_objects(c, KEYSPEC_EXCHANGE, m.wKeyExchangeKeySizeBits, r);
        if (r.exch_cert_present)
            init_cert_object(c, KEYSPEC_EXCHANGE, r);
        return false;
    });
    if (rc)
        return vq_card_rv(rc, VQ_CARD_OBJECT_LOAD);
    if (count)
        *count = (CK_ULONG)m_list.get_container_number();
    return CKR_OK;
}

namespace {

// The file of a free-standing certificate in the token's list.
bool listed_file(pkcs11_object* o, std::string* file)
{
    char name[65];
    // Leaves room for 64 characters, the same limit that init_standalone_cert_objects puts on
    // names from the card; the two are compared with each other.
    CK_ULONG n = sizeof name - 1;
    if (!o->is_token_object() || o->get_class() != CKO_CERTIFICATE ||
        o->get_attribute2(CKA_OBJECT_FILE_NAME, name, &n) != CKR_OK || n > 64)
        return false;
    // Built with the length, because the attribute is not NUL-terminated in the buffer.
    file->assign(name, n);
    return true;
}

}  // namespace

// Brings the free-standing certificates of the token's list in line with the card: objects whose
// file is gone are removed, files without an object get one, and the rest keep their objects. New
// objects carry the file name but no value, which load_standalone_cert_objects reads.
CK_RV pkcs11_container_manager::init_standalone_cert_objects()
{
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    // One byte more than the card may fill, so that the NUL written at names[length] fits even
    // when the full 2048 are used.
    std::vector<char> names(2048 + 1, 0);
    unsigned length = 2048;
    int rc = app.GetStandaloneCertificates(names.data(), &length);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_OBJECT_LOAD);
    if (length > 2048)
        length = 2048;
    names[length] = 0;
    std::vector<std::string> on_card;
    // The names follow each other, each ended by a NUL, and an empty name ends the list. For "a",
    // "bc" the bytes are 61 00 62 63 00 00: at goes from 0 to 2 to 5, where the NUL stops the
    // loop.
    size_t at = 0;
    while (at < length && names[at]) {
        const char* name = &names[at];
        size_t len = strnlen(name, length - at);
        at += len + 1;
        // Longer names are skipped, since the name buffers in listed_file and
        // load_standalone_cert_objects hold 64 characters.
        if (len <= 64)
            on_card.emplace_back(name, len);
    }
    // A certificate made since the last listing is in the list already; one
    // that the card no longer holds goes.
    pkcs11_object_mgr* list = m_token->get_object_mgr();
    // Collected first and removed after the enumeration, so that the list does not change under
    // obj_enum_next.
    std::vector<pkcs11_object*> gone;
    std::vector<std::string> held;
    std::string file;
    for (pkcs11_object* o = list->obj_enum_start(nullptr); o; o = list->obj_enum_next()) {
        if (!listed_file(o, &file))
            continue;
        if (std::find(on_card.begin(), on_card.end(), file) == on_card.end())
            gone.push_back(o);
        else
            held.push_back(file);
    }
    for (pkcs11_object* o : gone)
        list->remove_object(o);
    for (const std::string& f : on_card) {
        // Without this test a certificate already in the list would show up twice after a second
        // call.
        if (std::find(held.begin(), held.end(), f) != held.end())
            continue;
        const char* name = f.c_str();
        size_t len = f.size();
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE ct = CKC_X_509;
        // Key spec 0 marks a certificate that belongs to no key pair; update_certificate_object
        // sets the same value when it stores one on its own.
        CK_ULONG spec = 0;
        CK_ATTRIBUTE t[] = {
            {CKA_ID, nullptr, 0},
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_TOKEN, (void*)&kTrue, 1},
            {CKA_CERTIFICATE_TYPE, &ct, sizeof ct},
            {CKA_OBJECT_FILE_NAME, (void*)name, (CK_ULONG)len},
            {CKA_KEY_SPEC, &spec, sizeof spec},
        };
        pkcs11_object* o = pkcs11_object::create_object(0, cls, t, 6);
        if (o && m_token->add_object(o) != CKR_OK)
            pkcs11_object::destroy_object(o);
    }
    return CKR_OK;
}

// Copies label, serial number, subject, issuer and dates from a DER certificate to the object. The
// parser keeps its result between calls without a handle, so parse, the getters and the free form
// one sequence that another parse must not interrupt.
CK_RV pkcs11_container_manager::parse_cert_attributes_to_object(pkcs11_object* o, const unsigned char* der,
                                                                CK_ULONG length)
{
    // The parser takes an int, so a length that would turn negative in the cast is refused.
    if (!o || !der || length > 0x7FFFFFFF)
        return CKR_ARGUMENTS_BAD;
    // A certificate that can't be parsed is still usable as a value: the object stays as it was
    // and the caller gets CKR_OK.
    if (parse_cert_attributes(der, (int)length) != 0)
        return CKR_OK;
    // An existing label wins; the certificate's own name is used only where the label is absent or
    // empty.
    CK_ULONG label_len = 0;
    if (o->get_attribute2(CKA_LABEL, nullptr, &label_len) != CKR_OK || label_len == 0) {
        int n = 0;
        const unsigned char* p = parse_cert_get_label(&n);
        if (p && n > 0)
            o->set_attribute(CKA_LABEL, p, (CK_ULONG)n);
    }
    int n = 0;
    const unsigned char* p = parse_cert_get_serial_num(&n);
    if (p && n > 0)
        o->set_attribute(CKA_SERIAL_NUMBER, p, (CK_ULONG)n);
    p = parse_cert_get_subject(&n);
    if (p && n > 0)
        o->set_attribute(CKA_SUBJECT, p, (CK_ULONG)n);
    p = parse_cert_get_issuer(&n);
    if (p && n > 0)
        o->set_attribute(CKA_ISSUER, p, (CK_ULONG)n);
    // The parser writes straight into the fields of CK_DATE. The same d serves for both dates,
    // which works because the start date is handed over before the end date is read.
    CK_DATE d;
    if (parse_cert_get_start_date(d.year, d.month, d.day) == 0)
        o->set_attribute(CKA_START_DATE, &d, sizeof d);
    if (parse_cert_get_end_date(d.year, d.month, d.day) == 0)
        o->set_attribute(CKA_END_DATE, &d, sizeof d);
    // Last, because the pointers used above come from the parser's result.
    parse_cert_attributes_free();
    return CKR_OK;
}

// Reads the public key from the card and sets the public values on the object: the point for EC,
// modulus and exponent for RSA. It needs the object's key type, key spec and container name, and
// the container must be in the list. At the end it adds the fields of the container's certificate.
CK_RV pkcs11_container_manager::load_keypair_objects(pkcs11_object* o)
{
    if (!o)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG spec = o->get_key_spec();
    CK_KEY_TYPE kt = o->get_key_type();
    if (kt != CKK_RSA && kt != CKK_EC)
        return CKR_KEY_TYPE_INCONSISTENT;
    char name[257];
    if (object_container_name(o, name) != CKR_OK)
        return CKR_CONTAINER_NOT_FOUND;
    pkcs11_container* c = m_list.find_container(name);
    if (!c)
        return CKR_CONTAINER_NOT_FOUND;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    unsigned char buf[1024];
    unsigned len = sizeof buf;
    {
        // The block ends this app object before update_cert_subject makes its own for the same
        // device.
        velquist_mscp app(dev);
        app.NavigateToMscp();
        int rc = app.ExportPublicKey(c->get_index(), (unsigned)spec, buf, &len);
        if (rc)
            return vq_card_rv(rc);
    }
    if (kt == CKK_EC) {
        // A short answer is refused before the copy, which would otherwise take bytes the card did
        // not send.
        if (len < sizeof(struECCPublicBlob))
            return CKR_DEVICE_ERROR;
        struECCPublicBlob blob;
        memcpy(&blob, buf, sizeof blob);
        CK_BYTE params[16];
        // The curve named in the object's CKA_EC_PARAMS decides. The size in the blob is the
        // fallback.
        CK_ULONG plen = sizeof params;
        unsigned bits = 0;
        if (o->get_attribute2(CKA_EC_PARAMS, params, &plen) == CKR_OK)
            bits = ec_params_bits(params, plen);
        if (!bits) {
            // Accepts the size in either byte order: 256 is 0x00000100, and the same bytes read
            // the other way round are 0x00010000, which the swap turns back into 256. A size that
            // matches neither way gives 0 and ends in CKR_DEVICE_ERROR.
            uint32_t b = blob.BitLen, s = __builtin_bswap32(b);
            bits = (b == 256 || b == 521) ? b : (s == 256 || s == 521) ? s : 0;
        }
        if (!bits)
            return CKR_DEVICE_ERROR;
        // CKA_EC_POINT is the DER OCTET STRING around the uncompressed point.
        size_t field = bits == 521 ? 66 : 32;
        // DER writes a length below 0x80 in one byte, a longer one as 0x81 and a byte. P-256: raw
        // = 1 + 64 = 65, hdr = 2, so 04 41 04 X Y, 67 bytes. P-521: raw = 1 + 132 = 133, hdr = 3,
        // so 04 81 85 04 X Y, 136 bytes, the size of the buffer.
        size_t raw = 1 + 2 * field, hdr = raw < 0x80 ? 2 : 3;
        unsigned char point[3 + 1 + 2 * 66];
        point[0] = 0x04;
        point[1] = 0x81;
        // With a two-byte header this overwrites the 0x81 just written at point[1]; with three
        // bytes it goes behind it. The order of the two lines matters.
        point[hdr - 1] = (unsigned char)raw;
        point[hdr] = 0x04;
        // The coordinates sit at the end of the blob's wider fields, so the last field bytes are
        // taken, not the first.
        memcpy(point + hdr + 1, blob.X + sizeof blob.X - field, field);
        memcpy(point + hdr + 1 + field, blob.Y + sizeof blob.Y - field, field);
        CK_RV rv = o->set_attribute(CKA_EC_POINT, point, (CK_ULONG)(hdr + raw));
        if (rv != CKR_OK)
            return rv;
    } else {
        if (len < sizeof(struRSAPublicBlob))
            return CKR_DEVICE_ERROR;
        struRSAPublicBlob blob;
        memcpy(&blob, buf, sizeof blob);
        CK_ULONG bits = 0;
        // As with EC, the object's own size comes first and the blob's, in either byte order, is
        // the fallback.
        if (!o->read_ulong(CKA_MODULUS_BITS, &bits)) {
            uint32_t b = blob.BitLen, s = __builtin_bswap32(b);
            bits = (b == 1024 || b == 2048) ? b : (s == 1024 || s == 2048) ? s : 0;
        }
        if (bits != 1024 && bits != 2048)
            return CKR_DEVICE_ERROR;
        size_t n = bits / 8;
        // The modulus is right-aligned in the blob: for 1024 bits the last 128 bytes are the
        // number and what stands before them is padding.
        CK_RV rv = o->set_attribute(CKA_MODULUS, blob.Modulus + sizeof blob.Modulus - n, (CK_ULONG)n);
        if (rv != CKR_OK)
            return rv;
        // Drops leading zeros but stops at 3, so that one byte is left even for a zero exponent.
        // 00 01 00 01 gives lead = 1 and the value 01 00 01.
        size_t lead = 0;
        while (lead < 3 && blob.PublicExponent[lead] == 0)
            ++lead;
        rv = o->set_attribute(CKA_PUBLIC_EXPONENT, blob.PublicExponent + lead, (CK_ULONG)(4 - lead));
        if (rv != CKR_OK)
            return rv;
    }
    return update_cert_subject(o);
}

// Gives a key object the subject, issuer, serial number and dates of the certificate in its
// container. A certificate that is absent or can't be read is no failure for the key: the method
// returns CKR_OK and the object stays as it was.
CK_RV pkcs11_container_manager::update_cert_subject(pkcs11_object* o)
{
    // A subject that is already there is kept, and the card is not read for it.
    CK_ULONG n = 0;
    if (o->get_attribute2(CKA_SUBJECT, nullptr, &n) == CKR_OK && n > 0)
        return CKR_OK;
    char name[257];
    if (object_container_name(o, name) != CKR_OK)
        return CKR_CONTAINER_NOT_FOUND;
    pkcs11_container* c = m_list.find_container(name);
    if (!c)
        return CKR_CONTAINER_NOT_FOUND;
    // No certificate file to look for.
    if (c->no_cert(o->get_key_spec()))
        return CKR_OK;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    std::vector<unsigned char> cert(kCertMax);
    unsigned len = kCertMax;
    int rc;
    {
        velquist_mscp app(dev);
        app.NavigateToMscp();
        rc = app.GetContainerCertificate(c->get_index(), (unsigned)o->get_key_spec(), cert.data(), &len);
    }
    if (rc == 0 && len <= kCertMax) {
        // The key takes the certificate's fields, not its label.
        CK_ULONG label_len = 0;
        // parse_cert_attributes_to_object fills an empty label, so a label that is present but
        // empty has to be put back as well. For that reason its presence is recorded separately
        // from its length.
        bool had_label = o->get_attribute2(CKA_LABEL, nullptr, &label_len) == CKR_OK;
        std::vector<unsigned char> label(label_len);
        if (had_label && label_len)
            o->get_attribute2(CKA_LABEL, label.data(), &label_len);
        parse_cert_attributes_to_object(o, cert.data(), len);
        if (had_label)
            o->set_attribute(CKA_LABEL, label.data(), label_len);
    }
    return CKR_OK;
}

// Reads the certificate file of the object's container and sets the value and the fields parsed
// from it. The container is looked up in the list, not on the card, so init_token_containers or a
// creating call must have put it there.
CK_RV pkcs11_container_manager::load_container_cert_object(pkcs11_object* o)
{
    CK_ULONG spec = o->get_key_spec();
    char name[257];
    if (object_container_name(o, name) != CKR_OK)
        return CKR_CONTAINER_NOT_FOUND;
    pkcs11_container* c = m_list.find_container(name);
    if (!c)
        return CKR_CONTAINER_NOT_FOUND;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    std::vector<unsigned char> cert(kCertMax);
    unsigned len = kCertMax;
    {
        velquist_mscp app(dev);
        app.NavigateToMscp();
        int rc = app.GetContainerCertificate(c->get_index(), (unsigned)spec, cert.data(), &len);
        if (rc)
            return vq_card_rv(rc);
    }
    // The card reports the length itself; one beyond the buffer must not reach the set_attribute
    // call.
    if (len > kCertMax)
        return CKR_DEVICE_ERROR;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ct = CKC_X_509;
    uint32_t vlen = len;
    o->set_attribute(CKA_CLASS, &cls, sizeof cls);
    o->set_attribute(CKA_TOKEN, &kTrue, 1);
    CK_RV rv = o->set_attribute(CKA_VALUE, cert.data(), len);
    if (rv != CKR_OK)
        return rv;
    o->set_attribute(CKA_VALUE_LEN, &vlen, sizeof vlen);
    o->set_attribute(CKA_CERTIFICATE_TYPE, &ct, sizeof ct);
    // A label the certificate block gave the object stays.
    CK_ULONG label_len = 0;
    // The container's name goes in before the parser runs. The parser then finds a label and does
    // not replace it with the certificate's.
    if (o->get_attribute2(CKA_LABEL, nullptr, &label_len) != CKR_OK || label_len == 0)
        o->set_attribute(CKA_LABEL, c->get_name(), (CK_ULONG)c->get_name_length());
    set_ulong(o, CKA_KEY_SPEC, spec);
    return parse_cert_attributes_to_object(o, cert.data(), len);
}

// The counterpart of load_container_cert_object for a certificate outside the containers: the
// object's file name leads to the file, which is read from its start. Label and other fields come
// from the certificate where the object has no label.
CK_RV pkcs11_container_manager::load_standalone_cert_objects(pkcs11_object* o)
{
    char name[65];
    CK_ULONG n = 64;
    memset(name, 0, sizeof name);
    CK_RV rv = o->get_attribute2(CKA_OBJECT_FILE_NAME, name, &n);
    if (rv != CKR_OK)
        return rv;
    // The attribute comes without a NUL, and n is the number of bytes it has. At the full 64 the
    // NUL goes to the last byte of the buffer.
    name[n < 64 ? n : 64] = 0;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    std::vector<unsigned char> cert(kCertMax);
    unsigned len = 0;
    {
        velquist_mscp app(dev);
        app.NavigateToMscp();
        int rc = app.ReadFile(name, 0, kCertMax, cert.data(), &len);
        if (rc)
            return vq_card_rv(rc);
    }
    if (len > kCertMax)
        return CKR_DEVICE_ERROR;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ct = CKC_X_509;
    uint32_t vlen = len;
    o->set_attribute(CKA_CLASS, &cls, sizeof cls);
    o->set_attribute(CKA_TOKEN, &kTrue, 1);
    rv = o->set_attribute(CKA_VALUE, cert.data(), len);
    if (rv != CKR_OK)
        return rv;
    o->set_attribute(CKA_VALUE_LEN, &vlen, sizeof vlen);
    o->set_attribute(CKA_CERTIFICATE_TYPE, &ct, sizeof ct);
    return parse_cert_attributes_to_object(o, cert.data(), len);
}

// ---- container operations

CK_RV pkcs11_container_manager::locate(const char* name, unsigned* index)
{
    // The list answers first, without the card. That also covers a reserved container, which has
    // an index but no map entry yet.
    if (pkcs11_container* c = m_list.find_container(name)) {
        *index = c->get_index();
        return CKR_OK;
    }
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    // The records are read too, so that a card without "contInfo" gets one
    // before a new container is written into it.
    std::vector<_ContInfo> records;
    bool found = false;
    int rc = walk_container_map(app, records, [&](unsigned i, const _CONTAINER_MAP_RECORD& m) {
        char stored[CMAP_NAME_MAX + 1];
        cmap_get_name(m, stored, sizeof stored);
        // Two names that agree in their first 39 characters are the same container to the card, so
        // a long name finds the entry that was stored cut.
        if (!same_stored_name(stored, name))
            return false;
        *index = i;
        // Needed besides the return value, since the walk reports 0 both when it was stopped and
        // when it ran to the end.
        found = true;
        return true;
    });
    if (rc)
        return vq_card_rv(rc);
    return found ? CKR_OK : CKR_CONTAINER_NOT_FOUND;
}

// The plain form writes the container to the card at once and does not tell the caller whether the
// card was full.
CK_RV pkcs11_container_manager::create_container(const char* name)
{
    bool full = false;
    return create_container(name, false, &full);
}

// Takes a free map index for a new name and adds the container to the list. With reserve nothing
// is written: the container gets a default record in memory, which store_key_block and the imports
// edit until commit_generated_keypair sends it. full becomes true when no container record is
// free.
CK_RV pkcs11_container_manager::create_container(const char* name, bool reserve, bool* full)
{
    *full = false;
    if (!name)
        return CKR_ARGUMENTS_BAD;
    if (m_list.find_container(name))
        return CKR_CONTAINER_EXISTS;
    unsigned existing = 0;
    // The list was searched by whole name; this also finds a container on the card that is not in
    // the list, or whose stored name is the cut form of this one.
    CK_RV found = locate(name, &existing);
    if (found == CKR_OK)
        return CKR_CONTAINER_EXISTS;
    device_base* dev = m_token ? m_token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    unsigned index = 0;
    int rc = app.GetAvailableContainerId(&index);
    if (rc) {
        *full = rc == (int)0xFFFFFFFF;
        return vq_card_rv(rc);
    }
    // A reserved container is not written yet: its record goes to the card
    // with the pair's commit, before the map entry.
    if (!reserve) {
        rc = app.CreateContainer(index, name, 0);
        if (rc)
            return vq_card_rv(rc);
        // Noted right after the write, before the allocation below can fail: the card has changed
        // even if no list entry results.
        m_token->note_card_change();
    }
    pkcs11_container* c = pkcs11_container::create_container(name, strnlen(name, 256));
    if (!c)
        return CKR_HOST_MEMORY;
    c->set_index(index);
    c->set_reserved(reserve);
    if (reserve) {
        // A reserved container has no record on the card that could be read and edited, so it
        // starts from the defaults.
        _ContInfo record;
        continfo_default(&record);
        c->set_pending_record(&record);
    }
    m_list.add_container(c);
    return CKR_OK;
}

// Deletes by index on the card, then drops the list entry. If the card refuses, the list keeps the
// container, so the two stay in step. On success the container object is deleted, and a caller's
// pointer to it with it.
CK_RV pkcs11_container_manager::delete_container(const char* name)
{
    if (!name)
        return CKR_ARGUMENTS_BAD;
    unsigned index = 0;
    CK_RV rv = locate(name, &index);
    if (rv != CKR_OK)
        return rv;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    int rc = app.DeleteContainer(index, 1);
    if (rc == 0) {
        m_token->note_card_change();
        // A container that locate found on the card alone has no list entry, and there is nothing
        // to remove.
        if (pkcs11_container* c = m_list.find_container(name))
            m_list.remove_container(c);
    }
    return vq_card_rv(rc);
}

// Writes the names one after the other, each with its NUL: "ab" and "c" give 61 62 00 63 00 and a
// length of 5. On entry *length is the room, with or without a buffer; it is replaced by the bytes
// used only on success, while the buffer may already hold some names on failure.
CK_RV pkcs11_container_manager::enum_container_names(char* buffer, CK_ULONG* length)
{
    if (!length)
        return CKR_ARGUMENTS_BAD;
    // The token's load of its key-container objects, once per load cycle.
    if (m_list.get_container_number() == 0 && m_token && !m_token->is_loaded(pkcs11_token::LOAD_PKI))
        m_token->load_pki_objects();
    CK_ULONG total = 0;
    for (pkcs11_container* c = m_list.get_first_container(); c; c = m_list.get_next_container()) {
        CK_ULONG need = (CK_ULONG)c->get_name_length() + 1;
        if (total + need > *length)
            return CKR_DATA_LEN_RANGE;
        if (buffer) {
            memcpy(buffer + total, c->get_name(), c->get_name_length());
            buffer[total + c->get_name_length()] = 0;
        }
        total += need;
    }
    *length = total;
    return CKR_OK;
}

// Reads sizes and certificate flags from the card, not from the list, by the index that locate
// finds. A size of 0 means no key pair of that spec. Each output pointer may be null when the
// caller does not want that value.
CK_RV pkcs11_container_manager::get_container_info(const char* name, CK_BYTE_PTR, CK_ULONG* sig_bits,
                                                   CK_ULONG* exch_bits, CK_BYTE* sig_cert, CK_BYTE* exch_cert)
{
    if (!name)
        return CKR_ARGUMENTS_BAD;
    unsigned index = 0;
    CK_RV rv = locate(name, &index);
    if (rv != CKR_OK)
        return rv;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    _CONTAINER_MAP_RECORD map;
    _ContInfo record;
    int rc = app.GetContainerInfo(index, &map, &record);
    if (rc)
        return vq_card_rv(rc);
    if (sig_bits)
        *sig_bits = map.wSigKeySizeBits;
    if (exch_bits)
        *exch_bits = map.wKeyExchangeKeySizeBits;
    if (sig_cert)
        *sig_cert = record.sig_cert_present;
    if (exch_cert)
        *exch_cert = record.exch_cert_present;
    return CKR_OK;
}

// Looks in the list alone and does not touch the card. The result tells the cases apart: an object
// without a usable name gives the attribute layer's error, a name not in the list gives
// CKR_CONTAINER_NOT_FOUND, and the two methods below create a container only for the latter.
pkcs11_container* pkcs11_container_manager::open_container(pkcs11_object* o, CK_RV* rv)
{
    CK_RV dummy;
    if (!rv)
        rv = &dummy;
    if (!o) {
        *rv = CKR_ARGUMENTS_BAD;
        return nullptr;
    }
    char name[257];
    *rv = object_container_name(o, name);
    if (*rv != CKR_OK)
        return nullptr;
    pkcs11_container* c = m_list.find_container(name);
    *rv = c ? CKR_OK : CKR_CONTAINER_NOT_FOUND;
    return c;
}

pkcs11_container* pkcs11_container_manager::open_create_container(pkcs11_object* o, CK_RV* rv)
{
    CK_RV dummy;
    if (!rv)
        rv = &dummy;
    pkcs11_container* c = open_container(o, rv);
    // Other errors, such as a missing or overlong name, are returned as they are, since there is
    // no name to create a container with.
    if (c || *rv != CKR_CONTAINER_NOT_FOUND)
        return c;
    return find_or_create(o, rv);
}

// Finds the container for a new key pair so that no pair on the card is overwritten. The object's
// own container is used if it is reserved, has no pair of this spec or, with join_public, holds
// just the public half. Otherwise the object is renamed and a new container is reserved.
pkcs11_container* pkcs11_container_manager::open_reserve_container(pkcs11_object* o, CK_RV* rv, bool join_public)
{
    CK_RV dummy;
    if (!rv)
        rv = &dummy;
    // The counters first, once the pair is known to go to the card: they
    // tell whether what this program knows of the containers holds, and
    // are bumped before the pair's files are made.
    m_token->sync_objects(true);
    m_token->count_change_ahead();
    pkcs11_container* c = open_container(o, rv);
    if (!c && *rv == CKR_CONTAINER_NOT_FOUND)
        c = find_or_create(o, rv, true);
    // Nothing of a reserved container is visible on the card, so there is no map entry to check
    // for an existing pair.
    if (!c || c->is_reserved())
        return c;
    // A container that exists already may hold a pair of this spec: a new
    // pair never replaces it, it goes to a container of its own.
    device_base* dev = m_token->get_token_handle();
    if (!dev) {
        *rv = CKR_DEVICE_REMOVED;
        return nullptr;
    }
    velquist_mscp app(dev);
    app.NavigateToMscp();
    _CONTAINER_MAP_RECORD map;
    _ContInfo record;
    // The record is read only when the public-only mark matters; the sizes in the map entry are
    // enough otherwise.
    int rc = app.GetContainerInfo(c->get_index(), &map, join_public ? &record : nullptr);
    if (rc) {
        *rv = vq_card_rv(rc);
        return nullptr;
    }
    bool sig = o->get_key_spec() == KEYSPEC_SIGNATURE;
    unsigned bits = sig ? map.wSigKeySizeBits : map.wKeyExchangeKeySizeBits;
    // With bits at 0 the place is free. The second test lets a private key complete a public key
    // that mark_public_only flagged earlier.
    if (bits == 0 || (join_public && (sig ? record.sig_pri : record.exch_pri).key_type == kNoPrivateHalf))
        return c;
    unsigned char r[10];
    if (!vq_random_bytes(r, sizeof r)) {
        *rv = CKR_FUNCTION_FAILED;
        return nullptr;
    }
    // Five characters of prefix, 20 hex digits from 10 random bytes and a NUL make 26. The
    // attribute below gets 25, without the NUL.
    char name[26];
    memcpy(name, "cont_", 5);
    for (int i = 0; i < 10; ++i)
        snprintf(name + 5 + 2 * i, 3, "%02x", r[i]);
    *rv = o->set_attribute(CKA_CONTAINER_NAME, name, 25);
    if (*rv != CKR_OK)
        return nullptr;
    // commit_generated_keypair finds the container by the object's name, so the new name has to be
    // on the object before the container is made. Only this object is renamed here.
    return find_or_create(o, rv, true);
}

// Takes one of three ways: a container that holds just this certificate goes as a whole, one that
// holds more loses only the certificate, and a certificate without a listed container is deleted
// by its file name.
CK_RV pkcs11_container_manager::delete_certificate_of_container(pkcs11_object* o)
{
    CK_ULONG spec = o->get_key_spec();
    char name[257];
    pkcs11_container* c = nullptr;
    if (object_container_name(o, name) == CKR_OK)
        c = m_list.find_container(name);
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    _CONTAINER_MAP_RECORD map;
    _ContInfo record;
    // Checks the other spec's certificate, since the one being deleted is of course present. If
    // the record can't be read, the test fails and the certificate alone is deleted below.
    if (c && app.GetContainerInfo(c->get_index(), &map, &record) == 0 && map.wSigKeySizeBits == 0 &&
        map.wKeyExchangeKeySizeBits == 0 &&
        (spec == KEYSPEC_EXCHANGE ? record.sig_cert_present : record.exch_cert_present) == 0) {
        // The container holds nothing else: it goes with the certificate's
        // file, its record written once.
        char cert[16];
        int id = 0;
        file_manager::GetCertFileName(c->get_index(), (unsigned)spec, cert, &id);
        // The file has to go before the container: once the map entry is gone, nothing would lead
        // to the file any more.
        int rc = app.DeleteFileByName(cert);
        if (rc)
            return vq_card_rv(rc);
        // delete_container deletes the container object, so the name is copied first instead of
        // passing a pointer into memory that is freed on the way.
        std::string gone(c->get_name(), c->get_name_length());
        return delete_container(gone.c_str());
    }
    if (c)
        return vq_card_rv(app.DeleteContainerCertificate(c->get_index(), (unsigned)spec));
    char file[65];
    CK_ULONG n = 64;
    memset(file, 0, sizeof file);
    CK_RV rv = o->get_attribute2(CKA_OBJECT_FILE_NAME, file, &n);
    if (rv != CKR_OK)
        return rv;
    file[n < 64 ? n : 64] = 0;
    return vq_card_rv(app.DeleteFileByName(file));
}

// Deletes the whole pair of the object's spec on the card, public half included. The container
// stays, in the list and on the card; delete_object_from_container removes it if nothing is left
// in it.
CK_RV pkcs11_container_manager::delete_prikey_of_container(pkcs11_object* o)
{
    char name[257];
    CK_RV rv = object_container_name(o, name);
    if (rv != CKR_OK)
        return rv;
    pkcs11_container* c = m_list.find_container(name);
    if (!c)
        return CKR_CONTAINER_NOT_FOUND;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    return vq_card_rv(app.DeleteContainerKeyPair(c->get_index(), (unsigned)o->get_key_spec()));
}

// The card calls work on the pair, so deleting a public key takes its private key along.
CK_RV pkcs11_container_manager::delete_pubkey_of_container(pkcs11_object* o) { return delete_prikey_of_container(o); }

// True only if the card confirms that there are no keys and no certificates. A missing device or a
// failed read gives false, because delete_object_from_container deletes the container on a true
// result.
bool pkcs11_container_manager::is_container_empty(pkcs11_container* c)
{
    device_base* dev = m_token->get_token_handle();
    if (!c || !dev)
        return false;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    _CONTAINER_MAP_RECORD map;
    _ContInfo record;
    if (app.GetContainerInfo(c->get_index(), &map, &record) != 0)
        return false;
    return map.wSigKeySizeBits == 0 && map.wKeyExchangeKeySizeBits == 0 && record.sig_cert_present == 0 &&
           record.exch_cert_present == 0;
}

// Belongs after the deletion of an object's data on the card, when it removes a container left
// empty. No name, no listed container or one that still holds something is a normal end with
// CKR_OK.
CK_RV pkcs11_container_manager::delete_object_from_container(pkcs11_object* o)
{
    char name[257];
    if (object_container_name(o, name) != CKR_OK)
        return CKR_OK;
    pkcs11_container* c = m_list.find_container(name);
    if (!c || !is_container_empty(c))
        return CKR_OK;
    return delete_container(name);
}

// ---- writing

pkcs11_container* pkcs11_container_manager::find_or_create(pkcs11_object* o, CK_RV* rv, bool reserve)
{
    char name[257];
    if (object_container_name(o, name) != CKR_OK) {
        *rv = CKR_CONTAINER_NOT_FOUND;
        return nullptr;
    }
    // A container that is already listed is returned whatever reserve says. Callers therefore ask
    // is_reserved() afterwards instead of relying on what they requested.
    if (pkcs11_container* c = m_list.find_container(name)) {
        *rv = CKR_OK;
        return c;
    }
    bool full = false;
    CK_RV r = create_container(name, reserve, &full);
    // The name was not in the list, so it was locate that found it. The container is then taken
    // over with its index on the card and is not reserved.
    if (r == CKR_CONTAINER_EXISTS) {
        // On the card but not read yet: take its record.
        unsigned index = 0;
        if (locate(name, &index) == CKR_OK) {
            pkcs11_container* c = pkcs11_container::create_container(name, strnlen(name, 256));
            if (c) {
                c->set_index(index);
                m_list.add_container(c);
                *rv = CKR_OK;
                return c;
            }
        }
    }
    // Other failures of create_container are reported as CKR_CONTAINER_NOT_FOUND; a full card
    // alone keeps its own error, which store_key_block passes on.
    pkcs11_container* c = r == CKR_OK ? m_list.find_container(name) : nullptr;
    *rv = c ? CKR_OK : CKR_CONTAINER_NOT_FOUND;
    // Every container record in use: the token's memory is full.
    if (!c && full)
        *rv = CKR_DEVICE_MEMORY;
    return c;
}

// Tells which private key form the attributes allow: 1 with the primes and the other CRT values, 2
// with modulus and both exponents alone, 0 if not even those are there. An incomplete CRT set
// counts as form 2.
int pkcs11_container_manager::get_rsa_keypair_type(const pkcs11_object* o)
{
    static const CK_ATTRIBUTE_TYPE crt[] = {CKA_MODULUS,    CKA_PRIME_1,     CKA_PRIME_2,         CKA_EXPONENT_1,
                                            CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT};
    bool all = true;
    for (CK_ATTRIBUTE_TYPE t : crt)
        all = all && o->has_attribute(t);
    if (all)
        return 1;
    if (o->has_attribute(CKA_MODULUS) && o->has_attribute(CKA_PRIVATE_EXPONENT) &&
        o->has_attribute(CKA_PUBLIC_EXPONENT))
        return 2;
    return 0;
}

// Checks the key's numbers, copies them into the card's blobs, gets a container and imports the
// pair. Without key material it either fails or, if require_material is false, just provides the
// container. On success the private values are removed from the object; on failure they stay.
CK_RV pkcs11_container_manager::import_rsa_keypair(pkcs11_object* o, bool require_material)
{
    // No container is made for a key that brings nothing to import.
    int form = get_rsa_keypair_type(o);
    if (form == 0 && require_material)
        return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv;
    if (form == 0)
        return find_or_create(o, &rv) ? CKR_OK : rv;
    zq_secure_bytes n, e, d;
    if ((rv = read_number(o, CKA_MODULUS, 256, &n)) != CKR_OK)
        return rv;
    if ((rv = read_number(o, CKA_PUBLIC_EXPONENT, 4, &e)) != CKR_OK)
        return rv;
    // The private exponent may not be wider than the modulus, whose size without leading zeros is
    // known by now. That is why the modulus is read first.
    if ((rv = read_number(o, CKA_PRIVATE_EXPONENT, n.size(), &d)) != CKR_OK)
        return rv;
    size_t bytes = n.size();
    // 128 or 256 significant bytes, thus 1024 or 2048 bits. A modulus with a zero top byte counts
    // as shorter and is refused.
    if (bytes != 128 && bytes != 256)
        return CKR_KEY_SIZE_RANGE;
    unsigned bits = (unsigned)bytes * 8;
    struRSAPublicBlob pub;
    struRSAPrivateBlob pri;
    // right_align leaves the bytes before a number untouched, so they have to be zero already. In
    // form 2 the CRT fields stay zero altogether.
    memset(&pub, 0, sizeof pub);
    memset(&pri, 0, sizeof pri);
    pub.BitLen = bits;
    right_align(pub.Modulus, sizeof pub.Modulus, n);
    right_align(pub.PublicExponent, sizeof pub.PublicExponent, e);
    pri.BitLen = bits;
    right_align(pri.PrivateExponent, sizeof pri.PrivateExponent, d);
    if (form == 1) {
        zq_secure_bytes p, q, dp, dq, qi;
        // Each CRT value is at most half the modulus wide: 64 bytes for a 1024-bit key, 128 for
        // 2048.
        size_t half = bytes / 2;
        if ((rv = read_number(o, CKA_PRIME_1, half, &p)) != CKR_OK ||
            (rv = read_number(o, CKA_PRIME_2, half, &q)) != CKR_OK ||
            (rv = read_number(o, CKA_EXPONENT_1, half, &dp)) != CKR_OK ||
            (rv = read_number(o, CKA_EXPONENT_2, half, &dq)) != CKR_OK ||
            (rv = read_number(o, CKA_COEFFICIENT, half, &qi)) != CKR_OK) {
            // pri already holds the private exponent, so this exit wipes it like the others below.
            zq_wipe(&pri, sizeof pri);
            return rv;
        }
        right_align(pri.Prime1, sizeof pri.Prime1, p);
        right_align(pri.Prime2, sizeof pri.Prime2, q);
        right_align(pri.Exponent1, sizeof pri.Exponent1, dp);
        right_align(pri.Exponent2, sizeof pri.Exponent2, dq);
        right_align(pri.Coefficient, sizeof pri.Coefficient, qi);
    }
    // The container only once the key is known to fit the card's records.
    // A new one is reserved: its map entry is written once the key's record
    // is complete (commit_generated_keypair), so a cut-off import shows nothing.
    // A new key never replaces one of its spec: it gets a container of its
    // own, unless it completes a public key that came alone.
    pkcs11_container* c = require_material ? open_reserve_container(o, &rv, true) : find_or_create(o, &rv, true);
    if (!c) {
        zq_wipe(&pri, sizeof pri);
        return rv;
    }
    bool fresh = c->is_reserved();
    device_base* dev = m_token->get_token_handle();
    int rc = ZUMI_ERR_WRAP;
    if (dev) {
        velquist_mscp app(dev);
        // A container already on the card gets its map entry with the import; for a reserved one
        // the last argument is false and the entry waits for the commit.
        rc = app.CreateContainerImport(c->get_index(), (unsigned)o->get_key_spec(), bits, &pub, &pri, !fresh);
    }
    // Placed before the device and result checks, so the private blob is wiped however the import
    // ended.
    zq_wipe(&pri, sizeof pri);
    if (!dev)
        return CKR_DEVICE_REMOVED;
    // commit_generated_keypair refuses a container without a size, so setting it is what makes the
    // commit possible.
    if (rc == 0 && fresh)
        c->set_generated_bits(bits);
    // The card holds the key now: its private parts leave the host.
    if (rc == 0)
        for (CK_ATTRIBUTE_TYPE t :
             {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
            o->remove_attribute(t);
    return vq_card_rv(rc);
}

// The EC form of import_rsa_keypair, with CKA_VALUE as the private number and the curve from
// CKA_EC_PARAMS. The public point is not part of this import. The container is again chosen last,
// after the value has been checked.
CK_RV pkcs11_container_manager::import_ecdsa_private_key(pkcs11_object* o, bool require_material)
{
    if (!o->has_attribute(CKA_VALUE) && require_material)
        return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv;
    if (!o->has_attribute(CKA_VALUE))
        return find_or_create(o, &rv) ? CKR_OK : rv;
    CK_BYTE params[16];
    CK_ULONG plen = sizeof params;
    unsigned bits = 0;
    if (o->get_attribute2(CKA_EC_PARAMS, params, &plen) == CKR_OK)
        bits = ec_params_bits(params, plen);
    if (!bits)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The length as given, before leading zeros are dropped: the widest number has 66 bytes, and
    // up to two bytes of padding are accepted.
    CK_ULONG raw = 0;
    o->get_attribute2(CKA_VALUE, nullptr, &raw);
    if (raw > 68)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    zq_secure_bytes k;
    // 521 bits need 66 bytes (65 bytes hold 520), 256 bits need 32.
    if ((rv = read_number(o, CKA_VALUE, bits == 521 ? 66 : 32, &k)) != CKR_OK)
        return rv;
    struECCPrivateBlob blob;
    memset(&blob, 0, sizeof blob);
    blob.BitLen = bits;
    right_align(blob.PrivateKey, sizeof blob.PrivateKey, k);
    pkcs11_container* c = require_material ? open_reserve_container(o, &rv, true) : find_or_create(o, &rv, true);
    if (!c) {
        zq_wipe(&blob, sizeof blob);
        return rv;
    }
    bool fresh = c->is_reserved();
    device_base* dev = m_token->get_token_handle();
    int rc = ZUMI_ERR_WRAP;
    if (dev) {
        velquist_mscp app(dev);
        app.NavigateToMscp();
        rc = app.ImportECDSAPriKey(c->get_index(), (unsigned)o->get_key_spec(), &blob, !fresh);
    }
    // Wiped before the results are looked at, so no way out leaves the private number in this
    // blob.
    zq_wipe(&blob, sizeof blob);
    if (!dev)
        return CKR_DEVICE_REMOVED;
    if (rc == 0 && fresh)
        c->set_generated_bits(bits);
    // The card holds the key now: the private value leaves the host.
    if (rc == 0)
        o->remove_attribute(CKA_VALUE);
    return vq_card_rv(rc);
}

// Stores an RSA public key that arrives without its private key. Key files are made first, then
// the key is written, then the record is marked as public only, and the map entry that shows the
// key comes last. An object without a modulus is left alone with CKR_OK.
CK_RV pkcs11_container_manager::import_rsa_public_key(pkcs11_object* o)
{
    if (!o->has_attribute(CKA_MODULUS))
        return CKR_OK;
    zq_secure_bytes n, e;
    CK_RV rv;
    if ((rv = read_number(o, CKA_MODULUS, 256, &n)) != CKR_OK)
        return rv;
    if ((rv = read_number(o, CKA_PUBLIC_EXPONENT, 4, &e)) != CKR_OK)
        return rv;
    size_t bytes = n.size();
    if (bytes != 128 && bytes != 256)
        return CKR_KEY_SIZE_RANGE;
    unsigned bits = (unsigned)bytes * 8;
    // A new container is reserved: its map entry is written last
    // (commit_generated_keypair), so a cut-off import shows nothing.
    pkcs11_container* c = find_or_create(o, &rv, true);
    if (!c)
        return rv;
    bool fresh = c->is_reserved();
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    unsigned spec = (unsigned)o->get_key_spec();
    _CONTAINER_MAP_RECORD map;
    memset(&map, 0, sizeof map);
    // A reserved container has no map entry to read. The zeroed map then stands for a container
    // without keys in the test below.
    int rc = fresh ? 0 : app.GetContainerInfo(c->get_index(), &map, nullptr);
    if (rc)
        return vq_card_rv(rc);
    // A pair on the card already holds its public half.
    if ((spec == KEYSPEC_SIGNATURE ? map.wSigKeySizeBits : map.wKeyExchangeKeySizeBits) != 0)
        return CKR_OK;
    int pub_id = 0;
    rc = file_manager::GetKeyPairFID(c->get_index(), spec, &pub_id, nullptr, nullptr, nullptr);
    if (rc == 0)
        rc = app.CreateContainerImport(c->get_index(), spec, bits, nullptr, nullptr);
    // Files that exist already, for instance from an import that was cut off, are used again; the
    // key is written into them next.
    if (rc && rc != SW_FILE_EXISTS)
        return vq_card_rv(rc);
    struRSAPublicBlob blob;
    memset(&blob, 0, sizeof blob);
    blob.BitLen = bits;
    right_align(blob.Modulus, sizeof blob.Modulus, n);
    right_align(blob.PublicExponent, sizeof blob.PublicExponent, e);
    rc = Tavrik_AsymImportPub(dev, pub_id, velquist_mscp::algorithm_of(bits), 0, 3, (unsigned char*)&blob, sizeof blob);
    if (rc)
        return vq_card_rv(rc);
    // For a reserved container the work ends here: the mark goes into the record in memory, and
    // the size enables commit_generated_keypair.
    if (_ContInfo* pending = fresh ? c->pending_record() : nullptr) {
        // The record, marked, goes to the card with the commit, before the
        // map entry that makes the key visible.
        mark_public_only(pending, spec);
        c->set_generated_bits(bits);
        return CKR_OK;
    }
    _ContInfo record;
    rc = app.GetContainerInfo(c->get_index(), fresh ? nullptr : &map, &record);
    if (rc)
        return vq_card_rv(rc);
    if (spec == KEYSPEC_SIGNATURE)
        map.wSigKeySizeBits = (uint16_t)bits;
    else
        map.wKeyExchangeKeySizeBits = (uint16_t)bits;
    // A record without a valid mark of its own is replaced by the defaults before it is changed,
    // so that undefined content is not written back.
    if (!continfo_magic_ok(record))
        continfo_default(&record);
    mark_public_only(&record, spec);
    // The record before the map entry that makes the key visible.
    rc = app.SetContainerInfo(c->get_index(), nullptr, &record);
    if (rc)
        return vq_card_rv(rc);
    if (fresh) {
        c->set_generated_bits(bits);
        return CKR_OK;
    }
    // Sent on its own after the record succeeded. If the write before it fails, the key stays
    // invisible instead of appearing with a private half that isn't there.
    return vq_card_rv(app.SetContainerInfo(c->get_index(), &map, nullptr));
}

// Stores an EC public key that arrives alone. Here the public-only mark is written before the key
// is imported, since for an existing container the import also makes the key visible. Without a
// point the method just finds or makes the container.
CK_RV pkcs11_container_manager::import_ecdsa_public_key(pkcs11_object* o)
{
    CK_RV rv;
    unsigned char point[1024];
    CK_ULONG plen = sizeof point;
    if (!o->has_attribute(CKA_EC_POINT))
        return find_or_create(o, &rv) ? CKR_OK : rv;
    // 136 bytes is the DER form of a P-521 point: a three-byte header, the 04 byte and two
    // coordinates of 66 bytes.
    if (o->get_attribute2(CKA_EC_POINT, point, &plen) != CKR_OK || plen > 136)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_BYTE params[16];
    CK_ULONG prlen = sizeof params;
    unsigned bits = 0;
    if (o->get_attribute2(CKA_EC_PARAMS, params, &prlen) == CKR_OK)
        bits = ec_params_bits(params, prlen);
    if (!bits)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const uint8_t *x = nullptr, *y = nullptr;
    if (!ec_point_parse(point, plen, bits, &x, &y))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    size_t field = bits == 521 ? 66 : 32;
    struECCPublicBlob blob;
    memset(&blob, 0, sizeof blob);
    blob.BitLen = bits;
    // Each coordinate goes to the end of its field, which matches how load_keypair_objects reads
    // it back; the memset has zeroed the bytes before it.
    memcpy(blob.X + sizeof blob.X - field, x, field);
    memcpy(blob.Y + sizeof blob.Y - field, y, field);
    pkcs11_container* c = find_or_create(o, &rv, true);
    if (!c)
        return rv;
    bool fresh = c->is_reserved();
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    unsigned spec = (unsigned)o->get_key_spec();
    // Alone, the key's record says so before the map entry shows the key; a
    // reserved container's record goes to the card with the commit.
    int rc = 0;
    if (_ContInfo* pending = fresh ? c->pending_record() : nullptr) {
        mark_public_only(pending, spec);
    } else {
        _CONTAINER_MAP_RECORD map;
        memset(&map, 0, sizeof map);
        _ContInfo record;
        rc = app.GetContainerInfo(c->get_index(), fresh ? nullptr : &map, &record);
        if (rc)
            return vq_card_rv(rc);
        // Marks the record only if no pair of this spec is on the card. Otherwise a pair with a
        // private key would lose its private object at the next load.
        if ((spec == KEYSPEC_SIGNATURE ? map.wSigKeySizeBits : map.wKeyExchangeKeySizeBits) == 0) {
            if (!continfo_magic_ok(record))
                continfo_default(&record);
            mark_public_only(&record, spec);
            rc = app.SetContainerInfo(c->get_index(), nullptr, &record);
            if (rc)
                return vq_card_rv(rc);
        }
    }
    rc = app.ImportECDSAPubKey(c->get_index(), spec, &blob, !fresh);
    if (rc == 0 && fresh)
        c->set_generated_bits(bits);
    return vq_card_rv(rc);
}

// Writes the object's attributes and its id into the container's record, for the public or the
// private half. For a container on the card the whole record is read, changed in one block and
// written back, so the other blocks keep their content.
CK_RV pkcs11_container_manager::store_key_block(pkcs11_object* o, bool is_private)
{
    CK_RV rv;
    pkcs11_container* c = find_or_create(o, &rv);
    // A full card is worth telling the caller; other reasons become one error.
    if (!c)
        return rv == CKR_DEVICE_MEMORY ? rv : CKR_CONTAINER_NOT_FOUND;
    unsigned char id[256];
    CK_ULONG id_len = sizeof id;
    if (!o->has_attribute(CKA_ID))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (o->get_attribute2(CKA_ID, id, &id_len) != CKR_OK)
        return CKR_BUFFER_TOO_SMALL;
    // A longer id is cut to what the record can hold, so the id read back after a reload can be
    // shorter than the one the application set.
    if (id_len > RECORD_ID_MAX)
        id_len = RECORD_ID_MAX;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    _ContInfo read;
    _ContInfo* pending = c->is_reserved() ? c->pending_record() : nullptr;
    // One name for both cases: the reserved container's record is edited in place, another
    // container's is the local copy read from the card.
    _ContInfo& record = pending ? *pending : read;
    if (!pending) {
        int rc = app.GetContainerInfo(c->get_index(), nullptr, &read);
        if (rc)
            return vq_card_rv(rc);
    }
    unsigned spec = (unsigned)o->get_key_spec();
    bool sig = spec == KEYSPEC_SIGNATURE;
    if (is_private)
        rv = object_to_prikey_block(o, sig ? &record.sig_pri : &record.exch_pri);
    else
        rv = object_to_pubkey_block(o, sig ? &record.sig_pub : &record.exch_pub);
    if (rv != CKR_OK)
        return rv;
    continfo_set_id(&record, sig ? KEYSPEC_SIGNATURE : KEYSPEC_EXCHANGE, id, id_len);
    // The changed record is in memory and reaches the card with commit_generated_keypair, once for
    // both halves.
    if (pending)
        return CKR_OK;
    return vq_card_rv(app.SetContainerInfo(c->get_index(), nullptr, &record));
}

// Makes a stored or generated pair visible. It needs a listed container whose size was set by a
// successful import or generation; for a reserved one the pending record is written first and the
// map entry second. A cut between the two leaves a record that no map entry shows.
CK_RV pkcs11_container_manager::commit_generated_keypair(pkcs11_object* o)
{
    char name[257];
    CK_RV rv = object_container_name(o, name);
    if (rv != CKR_OK)
        return rv;
    pkcs11_container* c = m_list.find_container(name);
    if (!c || !c->generated_bits())
        return CKR_CONTAINER_NOT_FOUND;
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    int rc = 0;
    if (const _ContInfo* record = c->is_reserved() ? c->pending_record() : nullptr) {
        app.NavigateToMscp();
        rc = app.SetContainerInfo(c->get_index(), nullptr, record);
    }
    if (rc == 0)
        rc = app.CommitContainerKeyPair(c->get_index(), (unsigned)o->get_key_spec(), c->generated_bits(), name);
    if (rc)
        return vq_card_rv(rc);
    // The state is cleared only after both writes succeeded. After a failure the container keeps
    // its size, reservation and record until a new commit or drop_reserved.
    c->set_generated_bits(0);
    c->set_reserved(false);
    c->set_pending_record(nullptr);
    m_token->note_card_change();
    return CKR_OK;
}

// Forgets pairs that were begun but not committed: sizes and pending records go, and reserved
// containers leave the list. The card is not touched. Containers that exist on the card stay
// listed.
void pkcs11_container_manager::drop_reserved()
{
    std::vector<pkcs11_container*> gone;
    // The containers are collected first because remove_container deletes the node under the
    // cursor and resets it, which would upset this walk.
    for (pkcs11_container* c = m_list.get_first_container(); c; c = m_list.get_next_container()) {
        c->set_generated_bits(0);
        c->set_pending_record(nullptr);
        if (c->is_reserved())
            gone.push_back(c);
    }
    for (pkcs11_container* c : gone)
        m_list.remove_container(c);
}

CK_RV pkcs11_container_manager::update_pubkey_into_container(pkcs11_object* o) { return store_key_block(o, false); }

CK_RV pkcs11_container_manager::update_prikey_into_container(pkcs11_object* o) { return store_key_block(o, true); }

// Tests whether the issuer name contains the text, as a case-sensitive substring: "Root" is found
// in "Example Root CA". A certificate that can't be parsed is refused with CKR_DATA_INVALID.
CK_RV pkcs11_container_manager::verify_cert_issuer(const char* text, const unsigned char* der, CK_ULONG length)
{
    if (!text || !text[0])
        return CKR_OK;
    if (!der || length > 0x7FFFFFFF || parse_cert_attributes(der, (int)length) != 0)
        return CKR_DATA_INVALID;
    char cn[129];
    int n = 0;
    const unsigned char* p = parse_issuer_name(&n);
    if (!p || n < 0)
        n = 0;
    // The name is cut to 128 characters, so a match that lies beyond them does not count.
    if (n > 128)
        n = 128;
    memcpy(cn, p ? (const char*)p : "", (size_t)n);
    cn[n] = 0;
    // After the copy into cn, since p comes from the parser's result.
    parse_cert_attributes_free();
    return strstr(cn, text) ? CKR_OK : CKR_DATA_INVALID;
}

// Stores a certificate in its container or, without one, as a file of its own. With keep_other, a
// certificate that would displace another becomes free-standing too. For a new container the order
// is file, record, map entry, so that an interrupted write shows nothing.
CK_RV pkcs11_container_manager::update_certificate_object(pkcs11_object* o, bool keep_other)
{
    CK_ULONG len = 0;
    if (o->get_attribute2(CKA_VALUE, nullptr, &len) != CKR_OK)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (len == 0 || len > kCertMax)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<unsigned char> value(len);
    if (o->get_attribute2(CKA_VALUE, value.data(), &len) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_ULONG spec = o->get_key_spec();
    CK_RV rv = verify_cert_issuer(g_cert_issuer, value.data(), len);
    if (rv != CKR_OK)
        return rv;
    // A new container is reserved: the certificate's file, then its record
    // (written once), then the map entry that makes it visible.
    pkcs11_container* c = find_or_create(o, &rv, true);
    if (!c)
        c = find_or_create(o, &rv, true);
    device_base* dev = m_token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    app.NavigateToMscp();
    _ContInfo record;
    int rc = 0;
    if (c && keep_other && !c->is_reserved()) {
        // A new certificate never takes the place of another one: it is kept
        // on its own beside the container's.
        rc = app.GetContainerInfo(c->get_index(), nullptr, &record);
        if (rc)
            return vq_card_rv(rc);
        if (spec == KEYSPEC_SIGNATURE ? record.sig_cert_present : record.exch_cert_present) {
            // With c null the code below takes the free-standing way. The name has to leave the
            // object as well, or it would still lead to the container and to the other certificate
            // there.
            c = nullptr;
            o->remove_attribute(CKA_CONTAINER_NAME);
        }
    }
    if (!c) {
        char file[16];
        memset(file, 0, sizeof file);
        int rc = app.ImportStandaloneCertificate(value.data(), (unsigned)len, file);
        if (rc)
            return vq_card_rv(rc);
        CK_ULONG zero = 0;
        // The file name chosen by the card layer becomes the object's link to its data;
        // init_standalone_cert_objects recognises the object by it and does not add a second one.
        o->set_attribute(CKA_OBJECT_FILE_NAME, file, (CK_ULONG)strnlen(file, sizeof file));
        o->set_attribute(CKA_KEY_SPEC, &zero, sizeof zero);
        return CKR_OK;
    }
    // Keeps the flag from hiding the new certificate: while it is set, update_cert_subject does
    // not look for a file.
    c->set_no_cert(spec, false);
    // A pending record is copied, not edited in place, so a failure further down leaves the
    // reserved container's own record unchanged.
    _ContInfo* pending = c->is_reserved() ? c->pending_record() : nullptr;
    if (pending)
        record = *pending;
    else
        rc = app.GetContainerInfo(c->get_index(), nullptr, &record);
    if (rc)
        return vq_card_rv(rc);
    // A certificate file is written in place: the one it replaces goes first,
    // so no tail of a longer old certificate stays behind.
    if (spec == KEYSPEC_SIGNATURE ? record.sig_cert_present : record.exch_cert_present) {
        rc = app.DeleteContainerCertificate(c->get_index(), (unsigned)spec);
        // A record may list a certificate whose file is gone. For a replacement that is as good as
        // a deletion.
        if (rc && rc != SW_FILE_NOT_FOUND)
            return vq_card_rv(rc);
    }
    // The file first, then the record, written once, that lists it.
    rc = app.WriteContainerCertificateFile(c->get_index(), (unsigned)spec, value.data(), (unsigned)len);
    if (rc)
        return vq_card_rv(rc);
    // Read again because deleting the old certificate can have changed the record on the card; the
    // copy from before would write back stale content.
    if (!pending)
        rc = app.GetContainerInfo(c->get_index(), nullptr, &record);
    if (rc)
        return vq_card_rv(rc);
    if (!continfo_magic_ok(record))
        continfo_default(&record);
    if (spec == KEYSPEC_EXCHANGE)
        record.exch_cert_present = 1;
    else
        record.sig_cert_present = 1;
    unsigned char id[256];
    CK_ULONG id_len = sizeof id;
    if (!o->has_attribute(CKA_ID))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (o->get_attribute2(CKA_ID, id, &id_len) != CKR_OK)
        return CKR_BUFFER_TOO_SMALL;
    if (id_len > RECORD_ID_MAX)
        id_len = RECORD_ID_MAX;
    bool sig = spec == KEYSPEC_SIGNATURE;
    rv = object_to_cert_block(o, sig ? &record.sig_cert : &record.exch_cert);
    if (rv != CKR_OK)
        return rv;
    continfo_set_id(&record, sig ? KEYSPEC_SIGNATURE : KEYSPEC_EXCHANGE, id, id_len);
    // From here on the record lists the certificate, whose file is complete by now. For an
    // existing container this is the last step.
    rc = app.SetContainerInfo(c->get_index(), nullptr, &record);
    if (rc == 0 && pending) {
        // The map entry last: a new container without keys.
        rc = app.CommitContainerKeyPair(c->get_index(), (unsigned)spec, 0, c->get_name());
        if (rc == 0) {
            c->set_reserved(false);
            c->set_pending_record(nullptr);
            m_token->note_card_change();
        }
    }
    return vq_card_rv(rc);
}
