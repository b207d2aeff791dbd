// Fuzz target for the module's record files read from the card: the
// data-object index, the secret-key file, container records with their
// attribute blocks, EC points and curve identifiers. The first byte picks
// the parser; the rest is the card's content.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/storage_records.h"
#include "pkcs11/vq_vendor.h"

namespace {

// Yields exactly want bytes: longer input is cut and shorter input is followed by zeros, so reads
// at fixed record offsets stay inside the buffer.
std::vector<uint8_t> padded(const uint8_t* data, size_t size, size_t want)
{
    std::vector<uint8_t> b(want, 0);
    memcpy(b.data(), data, size < want ? size : want);
    return b;
}

void data_index(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> f = padded(data, size, DATAOBJ_FILE_SIZE);
    // The check gets the real input size, not the padded one, so an input shorter than the header
    // can still be refused.
    if (!dataobj_header_ok(f.data(), size))
        return;
    // At -1 the loop below makes no round.
    int highest = -1;
    bitmap_count(f.data() + 4, DATAOBJ_ENTRIES, &highest);
    for (int i = 0; i <= highest; ++i) {
        _DataObjectAttr e;
        // Copied out instead of cast, because the byte offset need not suit the struct's
        // alignment.
        memcpy(&e, f.data() + DATAOBJ_HEADER_SIZE + DATAOBJ_ENTRY_SIZE * i, sizeof e);
        // An entry needs both its bitmap bit and valid contents. A gap below the highest bit is
        // skipped, not taken as the end.
        if (!bitmap_get(f.data() + 4, (unsigned)i) || !dataobj_entry_ok(e, (unsigned)i))
            continue;
        pkcs11_object* o = pkcs11_object::create_object(0, CKO_DATA, nullptr, 0);
        if (!o)
            continue;
        entry_to_data_object(e, o);
        _DataObjectAttr back;
        // Writing the object back runs card-supplied lengths through the opposite conversion too.
        // The result is dropped, as only memory errors count here.
        data_object_to_entry(o, &back);
        pkcs11_object::destroy_object(o);
    }
}

void secret_file(const uint8_t* data, size_t size)
{
    // Same walk as data_index, with the secret file's sizes and checks.
    std::vector<uint8_t> f = padded(data, size, SECRET_FILE_SIZE);
    if (!secret_header_ok(f.data(), size))
        return;
    int highest = -1;
    bitmap_count(f.data() + 4, SECRET_RECORDS, &highest);
    for (int i = 0; i <= highest; ++i) {
        _SecretKeyObjectAttar r;
        memcpy(&r, f.data() + SECRET_HEADER_SIZE + SECRET_RECORD_SIZE * i, sizeof r);
        if (!bitmap_get(f.data() + 4, (unsigned)i) || !secret_record_ok(r, (unsigned)i))
            continue;
        pkcs11_object* o = pkcs11_object::create_object(0, CKO_SECRET_KEY, nullptr, 0);
        if (!o)
            continue;
        record_to_secret_object(r, o);
        _SecretKeyObjectAttar back;
        secret_object_to_record(o, &back);
        pkcs11_object::destroy_object(o);
    }
}

void container_record(const uint8_t* data, size_t size)
{
    // The two records lie back to back and have no header check, so even an empty input is parsed,
    // as all zeros.
    std::vector<uint8_t> f = padded(data, size, CMAP_RECORD_SIZE + CONTINFO_RECORD_SIZE);
    _CONTAINER_MAP_RECORD m;
    _ContInfo r;
    memcpy(&m, f.data(), sizeof m);
    memcpy(&r, f.data() + CMAP_RECORD_SIZE, sizeof r);
    char name[CMAP_NAME_UNITS + 1];
    cmap_get_name(m, name, sizeof name);
    uint8_t id[300];
    for (unsigned spec = 1; spec <= 2; ++spec)
        continfo_object_id(r, spec, name, id, sizeof id);
    pkcs11_object* o = pkcs11_object::create_object(0, CKO_PRIVATE_KEY, nullptr, 0);
    if (!o)
        return;
    // Set before the certificate conversion, which can fall back on the container name when the
    // object has no label.
    o->set_attribute(CKA_CONTAINER_NAME, name, (CK_ULONG)strlen(name));
    pubkey_block_to_object(r.sig_pub, o);
    // Each block is read from the signature half and written to the exchange half, so no source is
    // overwritten before it is read. The object gathers attributes across all three pairs.
    object_to_pubkey_block(o, &r.exch_pub);
    prikey_block_to_object(r.sig_pri, o);
    object_to_prikey_block(o, &r.exch_pri);
    cert_block_to_object(r.sig_cert, o);
    object_to_cert_block(o, &r.exch_cert);
    pkcs11_object::destroy_object(o);
}

void objects_from_input(const uint8_t* data, size_t size)
{
    // Caller templates of any length against the record fields.
    pkcs11_object* o = pkcs11_object::create_object(0, CKO_SECRET_KEY, nullptr, 0);
    if (!o)
        return;
    // Fixed-size attributes such as CKA_VALUE_LEN get the same bytes, so they too are stored with
    // lengths that do not fit their type.
    for (CK_ATTRIBUTE_TYPE t : {CKA_LABEL, CKA_ID, CKA_VALUE, CKA_APPLICATION, CKA_OBJECT_ID, CKA_CONTAINER_NAME,
                                CKA_VALUE_LEN, CKA_OBJECT_FILE_INDEX, CKA_SECRET_KEY_INDEX, CKA_KEY_TYPE})
        o->set_attribute(t, data, (CK_ULONG)size);
    _SecretKeyObjectAttar r;
    secret_object_to_record(o, &r);
    _DataObjectAttr e;
    data_object_to_entry(o, &e);
    _CertObjectAttr c;
    memset(&c, 0, sizeof c);
    object_to_cert_block(o, &c);
    pkcs11_object::destroy_object(o);
}

void ec(const uint8_t* data, size_t size)
{
    const uint8_t *x = nullptr, *y = nullptr;
    ec_params_bits(data, size);
    for (unsigned bits : {256u, 521u, 0u, 384u})
        if (ec_point_parse(data, size, bits, &x, &y)) {
            // 521 bits need 66 bytes, since 65 bytes hold only 520.
            size_t field = bits == 256 ? 32 : 66;
            // Touching the last byte of each coordinate exposes a pointer that runs past the
            // input; volatile keeps the compiler from dropping the reads.
            volatile uint8_t sink = x[field - 1] ^ y[field - 1];
            (void)sink;
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    // The remainder maps every selector value to a parser: 7 gives 2, container_record, and a
    // remainder of 4 falls to default.
    switch (data[0] % 5) {
    case 0: data_index(p, n); break;
    case 1: secret_file(p, n); break;
    case 2: container_record(p, n); break;
    case 3: objects_from_input(p, n); break;
    default: ec(p, n); break;
    }
    return 0;
}
