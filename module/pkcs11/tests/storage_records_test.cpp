// Record files of the token storage: bitmaps, entry and record checks
// against malformed card content, object conversions, EC points and curve
// identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/storage_records.h"
#include "pkcs11/vq_vendor.h"

namespace {

using bytes = std::vector<unsigned char>;

// Asks for the length with a null buffer first, then fetches the value. A failed query returns the
// single byte 0xEE, so a missing attribute is not mistaken for an empty one.
bytes attr(pkcs11_object* o, CK_ATTRIBUTE_TYPE t)
{
    CK_ULONG n = 0;
    if (o->get_attribute2(t, nullptr, &n) != CKR_OK)
        return bytes{0xEE};
    bytes b(n);
    o->get_attribute2(t, b.data(), &n);
    return b;
}

// Owns one object and destroys it at scope exit, also when a failed ASSERT leaves the test early.
// A copy would destroy the same object twice, so keep it local.
struct obj {
    pkcs11_object* o;
    explicit obj(CK_OBJECT_CLASS cls) : o(pkcs11_object::create_object(0, cls, nullptr, 0)) {}
    ~obj() { pkcs11_object::destroy_object(o); }
};

// Builds an entry that passes dataobj_entry_ok for slot i. The file name is derived from the same
// index and privacy as the other fields, because the check compares them; tests then spoil one
// field at a time.
_DataObjectAttr good_entry(unsigned i, bool priv)
{
    _DataObjectAttr e;
    memset(&e, 0, sizeof e);
    e.in_use = 1;
    e.index = i;
    e.flags = priv ? 1 : 0;
    e.label_len = 3;
    memcpy(e.label, "abc", 3);
    dataobj_file_name(i, priv, e.file_name);
    return e;
}

TEST(StorageBitmap, FirstEntryIsTheMostSignificantBit)
{
    uint8_t map[8] = {0};
    bitmap_set(map, 0, true);
    bitmap_set(map, 1, true);
    bitmap_set(map, 8, true);
    // Entries 0 and 1 are the top two bits of byte 0, 0x80 + 0x40 = 0xC0; entry 8 is the top bit
    // of byte 1.
    EXPECT_EQ(map[0], 0xC0);
    EXPECT_EQ(map[1], 0x80);
    // Starts at a value that is no entry index, so the later comparison proves that bitmap_count
    // wrote it.
    int highest = -2;
    EXPECT_EQ(bitmap_count(map, 64, &highest), 3u);
    EXPECT_EQ(highest, 8);
    // Entries 0 and 1 are taken, so 2 is the first free one, although entry 8 beyond it is set.
    EXPECT_EQ(bitmap_first_clear(map, 64), 2);
    bitmap_set(map, 0, false);
    EXPECT_EQ(bitmap_first_clear(map, 64), 0);
    uint8_t full[2] = {0xFF, 0xFF};
    // A full map has no free entry and gives -1, which callers must tell apart from entry 0.
    EXPECT_EQ(bitmap_first_clear(full, 16), -1);
}

TEST(StorageRecords, DataEntriesFromTheCardAreChecked)
{
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    struct row {
        const char* what;
        void (*spoil)(_DataObjectAttr&);
    };
    // Each row breaks one field of an entry that is otherwise valid, so a failure points at one
    // check. In the row with flags 0, the entry claims to be public while its file name was made
    // for a private object. The name row fills all eight bytes and leaves no terminator.
    const row rows[] = {
        {"free", [](_DataObjectAttr& e) { e.in_use = 0; }},
        {"index elsewhere", [](_DataObjectAttr& e) { e.index = 7; }},
        {"label 64", [](_DataObjectAttr& e) { e.label_len = 64; }},
        {"application 64", [](_DataObjectAttr& e) { e.application_len = 64; }},
        {"identifier 33", [](_DataObjectAttr& e) { e.object_id_len = 33; }},
        {"file of the other kind", [](_DataObjectAttr& e) { e.flags = 0; }},
        {"file name unterminated", [](_DataObjectAttr& e) { memset(e.file_name, 'p', 8); }},
    };
    // Proves the unspoiled entry passes; without this the refusals below could come from a bad
    // starting entry.
    EXPECT_TRUE(dataobj_entry_ok(good_entry(2, true), 2));
    for (const row& r : rows) {
        _DataObjectAttr e = good_entry(2, true);
        r.spoil(e);
        EXPECT_FALSE(dataobj_entry_ok(e, 2)) << r.what;
    }
    // The stored index agrees with the slot here, so the refusal comes from the slot itself: 64
    // entries end at slot 63.
    EXPECT_FALSE(dataobj_entry_ok(good_entry(64, true), 64));
    uint8_t header[36] = {'d', 'a', 't', 'a'};
    EXPECT_TRUE(dataobj_header_ok(header, 36));
    // One byte short of the 36-byte header is refused even though the tag is right.
    EXPECT_FALSE(dataobj_header_ok(header, 35));
    // The tag is compared exactly, so a capital letter is enough to refuse the file.
    header[0] = 'D';
    EXPECT_FALSE(dataobj_header_ok(header, 36));
}

TEST(StorageRecords, SecretRecordsFromTheCardAreChecked)
{
    _SecretKeyObjectAttar r;
    memset(&r, 0, sizeof r);
    r.in_use = 1;
    r.index = 3;
    EXPECT_TRUE(secret_record_ok(r, 3));
    // The index stored in the record must equal the slot it was read from.
    EXPECT_FALSE(secret_record_ok(r, 4));
    r.label_len = 64;
    EXPECT_FALSE(secret_record_ok(r, 3));
    // Each length goes back to 0 before the next one is spoiled, so every refusal has a single
    // cause.
    r.label_len = 0;
    r.id_len = 65;
    EXPECT_FALSE(secret_record_ok(r, 3));
    r.id_len = 0;
    r.value_len = 33;
    EXPECT_FALSE(secret_record_ok(r, 3));
    r.value_len = 0;
    // Index and slot agree again, so this tests the slot limit: 16 is refused.
    r.index = 16;
    EXPECT_FALSE(secret_record_ok(r, 16));
    // A record that passes nothing still never overruns its fields.
    memset(&r, 0xFF, sizeof r);
    obj o(CKO_SECRET_KEY);
    // The conversion refuses bad lengths by itself and does not count on secret_record_ok having
    // been called first.
    EXPECT_EQ(record_to_secret_object(r, o.o), CKR_DATA_INVALID);
}

TEST(StorageRecords, DataObjectConversions)
{
    obj o(CKO_DATA);
    // Both values are longer than their fields: 100 characters against 63 usable, and 40 bytes
    // against an identifier limit of 32.
    std::string label(100, 'L');
    bytes oid(40, 6);
    ASSERT_EQ(o.o->set_attribute(CKA_LABEL, label.data(), (CK_ULONG)label.size()), CKR_OK);
    ASSERT_EQ(o.o->set_attribute(CKA_OBJECT_ID, oid.data(), (CK_ULONG)oid.size()), CKR_OK);
    CK_BBOOL t = CK_TRUE;
    o.o->set_attribute(CKA_PRIVATE, &t, 1);
    _DataObjectAttr e;
    ASSERT_EQ(data_object_to_entry(o.o, &e), CKR_OK);
    // The two overlong values are treated differently, and the call still succeeds: the label is
    // cut to 63 characters, while the object identifier is left out with length 0 and not
    // shortened.
    EXPECT_EQ(e.label_len, 63);
    EXPECT_EQ(e.object_id_len, 0);
    // Bit 0 of the flags carries CKA_PRIVATE.
    EXPECT_EQ(e.flags & 1, 1u);

    // A zero label length with text in the field takes the text.
    _DataObjectAttr in = good_entry(0, false);
    in.label_len = 0;
    // Six bytes include the terminator, which ends the text when the length field gives no answer;
    // the label read back has five characters.
    memcpy(in.label, "named", 6);
    obj back(CKO_DATA);
    ASSERT_EQ(entry_to_data_object(in, back.o), CKR_OK);
    EXPECT_EQ(attr(back.o, CKA_LABEL), bytes({'n', 'a', 'm', 'e', 'd'}));
    // In this direction an overlong identifier is an error, not something to drop, because the
    // length comes from the stored entry.
    in.object_id_len = 200;
    EXPECT_EQ(entry_to_data_object(in, back.o), CKR_DATA_INVALID);
}

TEST(StorageRecords, SecretKeyConversions)
{
    obj o(CKO_SECRET_KEY);
    CK_KEY_TYPE kt = CKK_AES;
    o.o->set_attribute(CKA_KEY_TYPE, &kt, sizeof kt);
    // Removed so that the first conversion meets a key without a generation mechanism, which it
    // must refuse.
    o.o->remove_attribute(CKA_KEY_GEN_MECHANISM);
    _SecretKeyObjectAttar r;
    EXPECT_EQ(secret_object_to_record(o.o, &r), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_MECHANISM_TYPE m = CKM_AES_KEY_GEN;
    o.o->set_attribute(CKA_KEY_GEN_MECHANISM, &m, sizeof m);
    // One byte more than the field holds. Unlike a label, a key identifier is refused and not cut;
    // 64 bytes below fit exactly.
    bytes id(65, 1);
    o.o->set_attribute(CKA_ID, id.data(), (CK_ULONG)id.size());
    EXPECT_EQ(secret_object_to_record(o.o, &r), CKR_BUFFER_TOO_SMALL);
    o.o->set_attribute(CKA_ID, id.data(), 64);
    // Longer than the 32 bytes a record accepts. The conversion still succeeds but records a value
    // length of 0.
    bytes value(48, 9);
    o.o->set_attribute(CKA_VALUE, value.data(), (CK_ULONG)value.size());
    CK_BBOOL t = CK_TRUE;
    o.o->set_attribute(CKA_SENSITIVE, &t, 1);
    std::string label(256, 'x');
    o.o->set_attribute(CKA_LABEL, label.data(), (CK_ULONG)label.size());
    ASSERT_EQ(secret_object_to_record(o.o, &r), CKR_OK);
    EXPECT_EQ(r.value_len, 0);
    // The 256-character label is cut to 63. A length of 256 would also become 0 if it were
    // squeezed into one byte before being limited.
    EXPECT_EQ(r.label_len, 63);
    EXPECT_EQ(r.id_len, 64);
    EXPECT_NE(r.flags & SECRET_FLAG_SENSITIVE, 0u);
    obj back(CKO_SECRET_KEY);
    r.in_use = 1;
    ASSERT_EQ(record_to_secret_object(r, back.o), CKR_OK);
    EXPECT_EQ(attr(back.o, CKA_SENSITIVE), bytes{1});
    // For an unreadable value attr returns its one-byte marker, which counts as size 1 here. The
    // check therefore holds only if CKA_VALUE_LEN is absent or CKA_VALUE reads as empty.
    EXPECT_FALSE(back.o->has_attribute(CKA_VALUE_LEN) && attr(back.o, CKA_VALUE).size() > 0);
    CK_ULONG mech = 0;
    // The mechanism must survive the round trip, since a key without it could not be written to a
    // record again.
    ASSERT_TRUE(back.o->read_ulong(CKA_KEY_GEN_MECHANISM, &mech));
    EXPECT_EQ(mech, (CK_ULONG)CKM_AES_KEY_GEN);
}

TEST(StorageRecords, ContainerBlocks)
{
    _ContInfo rec;
    // Gives the whole record defined contents, because the conversions below fill in only single
    // blocks of it.
    continfo_default(&rec);
    obj o(CKO_PUBLIC_KEY);
    CK_KEY_TYPE kt = CKK_EC;
    o.o->set_attribute(CKA_KEY_TYPE, &kt, sizeof kt);
    std::string label(80, 'q');
    o.o->set_attribute(CKA_LABEL, label.data(), (CK_ULONG)label.size());
    // Set beforehand to show that the conversion adds its own bits and keeps those already there;
    // both 0x80000000 and 0x2 are expected afterwards.
    rec.sig_pub.attrs = 0x80000000u;
    ASSERT_EQ(object_to_pubkey_block(o.o, &rec.sig_pub), CKR_OK);
    EXPECT_EQ(rec.sig_pub.label_len, 63);
    // The unary plus makes a plain value, so the macro does not bind a reference to the struct's
    // field.
    EXPECT_EQ(+rec.sig_pub.key_type, (uint32_t)CKK_EC);
    EXPECT_EQ(rec.sig_pub.attrs & 0x80000002u, 0x80000002u);

    // A label length beyond the field from a damaged card is clamped.
    rec.sig_pub.label_len = 250;
    obj back(CKO_PUBLIC_KEY);
    ASSERT_EQ(pubkey_block_to_object(rec.sig_pub, back.o), CKR_OK);
    EXPECT_EQ(attr(back.o, CKA_LABEL).size(), 63u);

    // A certificate without label in container "abc": "abc" with length 4.
    obj cert(CKO_CERTIFICATE);
    // With no label, the conversion has to take the container name instead.
    cert.o->remove_attribute(CKA_LABEL);
    cert.o->set_attribute(CKA_CONTAINER_NAME, "abc", 3);
    ASSERT_EQ(object_to_cert_block(cert.o, &rec.exch_cert), CKR_OK);
    // The stored length counts the terminator: three characters plus one.
    EXPECT_EQ(rec.exch_cert.label_len, 4);
    EXPECT_EQ(std::string((const char*)rec.exch_cert.label), "abc");
    // A 40-character container name is refused when it has to serve as the label, whereas an
    // overlong label of the object itself is cut.
    std::string long_name(40, 'n');
    cert.o->set_attribute(CKA_CONTAINER_NAME, long_name.data(), 40);
    EXPECT_EQ(object_to_cert_block(cert.o, &rec.exch_cert), CKR_BUFFER_TOO_SMALL);

    uint8_t id[300];
    // Key spec 2 appends an S to the container name, giving four bytes; spec 1 gives three for the
    // same name, so the two identifiers differ.
    EXPECT_EQ(continfo_object_id(rec, 2, "box", id, sizeof id), 4u);
    EXPECT_EQ(std::string((const char*)id, 4), "boxS");
    EXPECT_EQ(continfo_object_id(rec, 1, "box", id, sizeof id), 3u);
    rec.sig_id_len = 200;  // damaged: clamped to the field
    EXPECT_LE(continfo_object_id(rec, 2, "box", id, sizeof id), 64u);
}

TEST(StorageRecords, CurveIdentifiers)
{
    EXPECT_EQ(ec_params_bits(OID_P256, sizeof OID_P256), 256u);
    EXPECT_EQ(ec_params_bits(OID_P521, sizeof OID_P521), 521u);
    // The first five bytes of the P-521 identifier are not the identifier.
    EXPECT_EQ(ec_params_bits(OID_P521, 5), 0u);
    // Complete and well formed, but for a curve that is not supported; the result is 0, as for the
    // cut identifier.
    const uint8_t p384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    EXPECT_EQ(ec_params_bits(p384, sizeof p384), 0u);
}

TEST(StorageRecords, EcPointsRawOrWrapped)
{
    // Builds an uncompressed point: the marker 0x04, then x and y, which makes 65 bytes for a
    // field of 32 and 133 for 66. The counting bytes make x and y differ, so swapped or shifted
    // coordinates would show.
    auto point = [](size_t field) {
        bytes p(1 + 2 * field);
        p[0] = 0x04;
        for (size_t i = 1; i < p.size(); ++i)
            p[i] = (unsigned char)i;
        return p;
    };
    // Wraps the point in a DER OCTET STRING, whose tag is 0x04 as well. From 128 bytes on, the
    // length needs the prefix 0x81: 65 bytes give the header 04 41, and 133 bytes give 04 81 85.
    // This form serves points of up to 255 bytes.
    auto wrap = [](const bytes& p) {
        bytes d = {0x04};
        if (p.size() >= 0x80)
            d.push_back(0x81);
        d.push_back((unsigned char)p.size());
        d.insert(d.end(), p.begin(), p.end());
        return d;
    };
    for (unsigned bits : {256u, 521u}) {
        size_t field = bits == 256 ? 32 : 66;
        bytes raw = point(field);
        // Both forms begin with 0x04, so the first byte alone cannot tell a raw point from a
        // wrapped one.
        for (const bytes& in : {raw, wrap(raw)}) {
            const uint8_t *x = nullptr, *y = nullptr;
            ASSERT_TRUE(ec_point_parse(in.data(), in.size(), bits, &x, &y)) << bits << " " << in.size();
            // x is the first field after the marker and y the rest, in both forms, with no header
            // byte included.
            EXPECT_EQ(bytes(x, x + field), bytes(raw.begin() + 1, raw.begin() + 1 + (long)field));
            EXPECT_EQ(bytes(y, y + field), bytes(raw.begin() + 1 + (long)field, raw.end()));
        }
        struct bad {
            const char* what;
            bytes in;
        };
        bytes compressed = raw;
        compressed[0] = 0x02;
        bytes wrong_inner = wrap(raw);
        // Hits the last length byte, directly before the point, with either header: index 67 - 65
        // - 1 = 1 for P-256 and 136 - 133 - 1 = 2 for P-521. Flipping its lowest bit turns 65 into
        // 64 and 133 into 132.
        wrong_inner[wrong_inner.size() - raw.size() - 1] ^= 1;
        // Drops the last byte of y, leaving 64 or 132 bytes behind an intact marker.
        bytes short_point(raw.begin(), raw.end() - 1);
        bytes wrapped_compressed = wrap(compressed);
        const bad rows[] = {{"compressed", compressed},
                            {"wrapped compressed", wrapped_compressed},
                            {"wrong inner length", wrong_inner},
                            {"short", short_point},
                            {"empty", bytes()}};
        for (const bad& r : rows) {
            const uint8_t *x = nullptr, *y = nullptr;
            EXPECT_FALSE(ec_point_parse(r.in.data(), r.in.size(), bits, &x, &y)) << r.what << " " << bits;
        }
    }
    bytes p = point(32);
    const uint8_t *x = nullptr, *y = nullptr;
    // The point is valid for 256 bits, so the refusal comes from the unsupported size of 384.
    EXPECT_FALSE(ec_point_parse(p.data(), p.size(), 384, &x, &y));
}

}  // namespace

// ---- caller values against their fields, before any card traffic

#include "cert_parse_ossl.h"
#include "pkcs11/pkcs11_token.h"

namespace {

// One import attempt: the attributes to set on a new object of class cls, and the code the import
// must return.
struct key_row {
    const char* what;
    CK_OBJECT_CLASS cls;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>> attrs;
    CK_RV expected;
};

// The default fill is not zero, so every byte is significant and a value cannot be shortened by
// removing leading zeros.
bytes filled(size_t n, unsigned char v = 0x5A) { return bytes(n, v); }

TEST(StorageImport, CallerValuesAreCheckedAgainstTheirFields)
{
    // The reader does not exist, so a key that passes every value check ends in
    // CKR_CONTAINER_NOT_FOUND. Any other code shows that the value was refused before the card was
    // needed.
    pkcs11_token token("no such reader");
    pkcs11_container_manager* m = token.get_container_mgr();
    CK_KEY_TYPE rsa = CKK_RSA, ec = CKK_EC;
    // The attribute value is the raw memory of the CK_KEY_TYPE variable, so its length and byte
    // order are those of the host.
    bytes rsa_type((unsigned char*)&rsa, (unsigned char*)&rsa + sizeof rsa);
    bytes ec_type((unsigned char*)&ec, (unsigned char*)&ec + sizeof ec);
    bytes p256(OID_P256, OID_P256 + sizeof OID_P256), p521(OID_P521, OID_P521 + sizeof OID_P521);
    bytes p521_cut(OID_P521, OID_P521 + 5);
    bytes name = {'b', 'o', 'x'};
    // Builds an RSA template from lengths alone. A p_len of 0 leaves out all five CRT parts;
    // otherwise they share one length. For a 128-byte modulus half is 64 bytes, so 65 is one too
    // many, while 128 is right for a 256-byte modulus.
    auto rsa_key = [&](size_t n_len, size_t e_len, size_t d_len, size_t p_len) {
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>> a = {{CKA_KEY_TYPE, rsa_type},
                                                              {CKA_CONTAINER_NAME, name},
                                                              {CKA_MODULUS, filled(n_len)},
                                                              {CKA_PUBLIC_EXPONENT, filled(e_len, 1)},
                                                              {CKA_PRIVATE_EXPONENT, filled(d_len)}};
        if (p_len)
            for (CK_ATTRIBUTE_TYPE t : {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
                a.push_back({t, filled(p_len)});
        return a;
    };
    // Has the right size and marker for P-256 but filler coordinates; the rows use it for the
    // wrong curve and, with another marker, as a compressed point.
    bytes point65 = filled(65);
    point65[0] = 0x04;
    bytes compressed = point65;
    compressed[0] = 0x02;
    // clang-format off
    const key_row rows[] = {
        {"modulus of 257 bytes", CKO_PRIVATE_KEY, rsa_key(257, 3, 256, 128), CKR_ATTRIBUTE_VALUE_INVALID},
        {"modulus of 200 bytes", CKO_PRIVATE_KEY, rsa_key(200, 3, 200, 0), CKR_KEY_SIZE_RANGE},
        {"public exponent of 5 bytes", CKO_PRIVATE_KEY, rsa_key(256, 5, 256, 128), CKR_ATTRIBUTE_VALUE_INVALID},
        {"private exponent wider than the modulus", CKO_PRIVATE_KEY, rsa_key(128, 3, 129, 0),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"prime of 129 bytes", CKO_PRIVATE_KEY, rsa_key(256, 3, 256, 129), CKR_ATTRIBUTE_VALUE_INVALID},
        {"CRT part wider than half the modulus", CKO_PRIVATE_KEY, rsa_key(128, 3, 128, 65), CKR_ATTRIBUTE_VALUE_INVALID},
        {"no key material", CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, rsa_type}, {CKA_CONTAINER_NAME, name}},
         CKR_TEMPLATE_INCOMPLETE},
        {"EC value of 69 bytes", CKO_PRIVATE_KEY,
         {{CKA_KEY_TYPE, ec_type}, {CKA_EC_PARAMS, p256}, {CKA_VALUE, filled(69)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"P-256 value of 33 significant bytes", CKO_PRIVATE_KEY,
         {{CKA_KEY_TYPE, ec_type}, {CKA_EC_PARAMS, p256}, {CKA_VALUE, filled(33)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"cut P-521 identifier", CKO_PRIVATE_KEY,
         {{CKA_KEY_TYPE, ec_type}, {CKA_EC_PARAMS, p521_cut}, {CKA_VALUE, filled(66)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"compressed point", CKO_PUBLIC_KEY,
         {{CKA_KEY_TYPE, ec_type}, {CKA_EC_PARAMS, p256}, {CKA_EC_POINT, compressed}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"P-256 point on P-521", CKO_PUBLIC_KEY,
         {{CKA_KEY_TYPE, ec_type}, {CKA_EC_PARAMS, p521}, {CKA_EC_POINT, point65}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"point of 137 bytes", CKO_PUBLIC_KEY,
         {{CKA_KEY_TYPE, ec_type}, {CKA_EC_PARAMS, p521}, {CKA_EC_POINT, filled(137)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        // Valid material: only the missing card stops it.
        {"valid RSA key", CKO_PRIVATE_KEY, rsa_key(256, 3, 256, 128), CKR_CONTAINER_NOT_FOUND},
    };
    // clang-format on
    for (const key_row& r : rows) {
        // A new object for each row, so no attribute carries over from the row before.
        obj o(r.cls);
        for (const auto& a : r.attrs)
            ASSERT_EQ(o.o->set_attribute(a.first, a.second.data(), (CK_ULONG)a.second.size()), CKR_OK);
        // Public keys go to the EC import. Private keys are sorted by the key type set from the
        // row, so each private row needs CKA_KEY_TYPE.
        CK_RV rv;
        if (r.cls == CKO_PUBLIC_KEY)
            rv = m->import_ecdsa_public_key(o.o);
        else if (o.o->get_key_type() == CKK_RSA)
            rv = m->import_rsa_keypair(o.o, true);
        else
            rv = m->import_ecdsa_private_key(o.o, true);
        EXPECT_EQ(rv, r.expected) << r.what;
    }
    obj s(CKO_SECRET_KEY);
    // The import refuses 48 bytes outright, although secret_object_to_record accepts such an
    // object and stores a value length of 0.
    bytes v(48, 1);
    s.o->set_attribute(CKA_VALUE, v.data(), (CK_ULONG)v.size());
    EXPECT_EQ(token.get_secret_object_mgr()->create_secret_object(s.o), CKR_KEY_SIZE_RANGE);
}

}  // namespace

namespace {

TEST(StorageImport, IssuerFilter)
{
    // The issuer name comes from the spec and not from a signing certificate, so one key can serve
    // for both key arguments.
    ossl::pkey_ptr k = ossl::ec_key("P-256");
    ossl::cert_spec spec;
    spec.subject = {{"CN", "Leaf"}};
    // Two name parts with different texts show which of them the filter is compared with.
    spec.issuer = {{"O", "Org"}, {"CN", "Velquist Issuing CA 3"}};
    bytes cert = ossl::der_cert(ossl::make_cert(spec, k.get(), k.get()).get());
    // Not a parsable certificate. It separates a filter that is off, where the bytes are never
    // judged, from one that is set, where they must be refused.
    bytes garbage(40, 0x30);
    struct row {
        const char* filter;
        const bytes* der;
        CK_RV expected;
    };
    const row rows[] = {
        {"", &garbage, CKR_OK},                      // no filter: nothing is checked
        {"Issuing CA", &cert, CKR_OK},               // a part of the issuer's common name
        {"issuing ca", &cert, CKR_DATA_INVALID},     // compared case by case
        {"Org", &cert, CKR_DATA_INVALID},            // only the common name counts
        {"Issuing CA", &garbage, CKR_DATA_INVALID},  // unparsable while a filter is set
    };
    for (const row& r : rows)
        EXPECT_EQ(pkcs11_container_manager::verify_cert_issuer(r.filter, r.der->data(), r.der->size()), r.expected)
            << r.filter;
}

}  // namespace
