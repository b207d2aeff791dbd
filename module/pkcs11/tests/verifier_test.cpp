/*
 * Checks which attribute templates PKCS#11 objects accept or refuse, and with which code. The two
 * table tests build an object from one callback and a template from another, then compare one
 * result per row: the first table goes through run() to the create, copy, generate or unwrap
 * check, the second straight to set_attribute() with a session kind. The last test calls the
 * verifier's single rules directly. Each row gets its own builders and object, so rows do not
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_object_verifier.h"
#include "pkcs11/vq_vendor.h"
#include "test_util.h"

namespace {

// Picks the check that run() calls. A new value needs its own case in that switch, or its rows get
// the CKR_GENERAL_ERROR that rv starts with.
enum check_kind { CREATE, COPY, GENERATE, UNWRAP };

// One row of the template table. The object is created from source first, then tmpl fills the
// template under test. source matters where a rule compares old and new values: in a public key
// copy, CKA_NEVER_EXTRACTABLE false in source and true in tmpl gives INCONSISTENT.
struct Case {
    const char* name;
    CK_OBJECT_CLASS cls;
    check_kind check;
    std::function<void(tmpl_builder&)> source;  // attributes of the object whose verifier checks
    std::function<void(tmpl_builder&)> tmpl;
    CK_RV expect;
};

// Value for CKA_EC_PARAMS. Its presence, with no CKA_KEY_TYPE, is enough to put a key under the EC
// rules: with CKA_VALUE added it makes a complete private key, and no modulus or private exponent
// is asked for.
const unsigned char kParams[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};

// As source it leaves the object as create_object() makes it for the class; as tmpl it adds no
// attributes, which the secret key unwrap check refuses as INCOMPLETE for want of a key type.
void nothing(tmpl_builder&) {}

// Returns the code of the row's check. An object that cannot be created gives CKR_GENERAL_ERROR,
// which no row expects, so the row fails by name and the loop goes on. ASSERT_NE cannot be used
// here because it needs a function returning void.
CK_RV run(const Case& c)
{
    tmpl_builder src;
    c.source(src);
    pkcs11_object* o = pkcs11_object::create_object(0, c.cls, src.get(), src.count());
    if (!o)
        return CKR_GENERAL_ERROR;
    tmpl_builder t;
    c.tmpl(t);
    CK_RV rv = CKR_GENERAL_ERROR;
    switch (c.check) {
    case CREATE: rv = o->check_create_template(t.get(), t.count()); break;
    case COPY: rv = o->check_copy_template(t.get(), t.count()); break;
    case GENERATE: rv = o->check_generate_template(t.get(), t.count()); break;
    case UNWRAP: rv = o->check_unwrap_template(t.get(), t.count()); break;
    }
    pkcs11_object::destroy_object(o);
    return rv;
}

// INCOMPLETE means a needed attribute is absent, INCONSISTENT that one is present or has a value
// the check does not allow, READ_ONLY that the caller may not set it. The code can depend on the
// route: CKA_SENSITIVE false on a private key is INCONSISTENT in a copy template but READ_ONLY
// through set_attribute().
const CK_RV OK = CKR_OK, INCOMPLETE = CKR_TEMPLATE_INCOMPLETE, INCONSISTENT = CKR_TEMPLATE_INCONSISTENT,
            READ_ONLY = CKR_ATTRIBUTE_READ_ONLY;

// Neighbouring rows often differ in one attribute, which shows what the result depends on. A
// private key with neither CKA_KEY_TYPE nor CKA_EC_PARAMS is judged as RSA, and so is type 0x1234,
// which is why CKA_VALUE alone is INCOMPLETE there. A generate template may not carry the key's
// own parts: CKA_COEFFICIENT fails for RSA and CKA_VALUE for EC, yet CKA_MODULUS passes for EC.
TEST(Verifier, TemplateChecks)
{
    // clang-format off
    const Case cases[] = {
        // certificate
        {"cert without subject", CKO_CERTIFICATE, CREATE, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509).text(CKA_VALUE, "der"); }, INCOMPLETE},
        {"cert complete", CKO_CERTIFICATE, CREATE, nothing,
         [](tmpl_builder& t) {
             // CKA_LOCAL passes here, while a data object is refused for it even when it is false,
             // so the two classes differ in that rule.
             t.ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509).text(CKA_SUBJECT, "s").text(CKA_VALUE, "der").bool_(CKA_LOCAL,
                                                                                                           true);
         },
         OK},
        {"cert copy anything", CKO_CERTIFICATE, COPY, nothing, [](tmpl_builder& t) { t.bool_(CKA_TRUSTED, true); }, OK},
        // data
        {"data with local false", CKO_DATA, CREATE, nothing, [](tmpl_builder& t) { t.bool_(CKA_LOCAL, false); },
         INCONSISTENT},
        {"data plain", CKO_DATA, CREATE, nothing, [](tmpl_builder& t) { t.text(CKA_VALUE, "v"); }, OK},
        // placement attributes are the module's
        {"data with file index", CKO_DATA, CREATE, nothing, [](tmpl_builder& t) { t.u32(CKA_OBJECT_FILE_INDEX, 3); },
         READ_ONLY},
        {"cert with file name", CKO_CERTIFICATE, CREATE, nothing,
         [](tmpl_builder& t) {
             // Type, subject and value are all present, so the file name alone accounts for
             // READ_ONLY; with one of them missing, INCOMPLETE would be a possible answer too.
             t.ulong_(CKA_CERTIFICATE_TYPE, 0).text(CKA_SUBJECT, "s").text(CKA_VALUE, "d").text(CKA_OBJECT_FILE_NAME,
                                                                                               "cert00");
         },
         READ_ONLY},
        {"secret copy with key index", CKO_SECRET_KEY, COPY, nothing,
         [](tmpl_builder& t) { t.u32(CKA_SECRET_KEY_INDEX, 0); }, READ_ONLY},
        {"secret generate with key index", CKO_SECRET_KEY, GENERATE, nothing,
         [](tmpl_builder& t) { t.u32(CKA_SECRET_KEY_INDEX, 0); }, READ_ONLY},
        {"container name stays settable", CKO_DATA, CREATE, nothing,
         [](tmpl_builder& t) { t.text(CKA_CONTAINER_NAME, "c").ulong_(CKA_KEY_SPEC, 1); }, OK},
        // private key
        {"rsa private complete", CKO_PRIVATE_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.text(CKA_MODULUS, "m").text(CKA_PRIVATE_EXPONENT, "d"); }, OK},
        {"rsa private without exponent", CKO_PRIVATE_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.text(CKA_MODULUS, "m"); }, INCOMPLETE},
        {"unknown key type follows rsa", CKO_PRIVATE_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, 0x1234).text(CKA_VALUE, "x"); }, INCOMPLETE},
        {"ec private by params", CKO_PRIVATE_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.bytes(CKA_EC_PARAMS, kParams, sizeof(kParams)).text(CKA_VALUE, "x"); }, OK},
        {"ec private without value", CKO_PRIVATE_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, kParams, sizeof(kParams)); },
         INCOMPLETE},
        {"private with local", CKO_PRIVATE_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.text(CKA_MODULUS, "m").text(CKA_PRIVATE_EXPONENT, "d").bool_(CKA_LOCAL, false); },
         INCONSISTENT},
        {"private copy clears sensitive", CKO_PRIVATE_KEY, COPY, nothing,
         [](tmpl_builder& t) { t.bool_(CKA_SENSITIVE, false); }, INCONSISTENT},
        {"private copy sets extractable", CKO_PRIVATE_KEY, COPY, nothing,
         [](tmpl_builder& t) { t.bool_(CKA_EXTRACTABLE, true); }, INCONSISTENT},
        {"private copy keeps flags", CKO_PRIVATE_KEY, COPY, nothing,
         [](tmpl_builder& t) { t.bool_(CKA_SENSITIVE, true).bool_(CKA_EXTRACTABLE, false).text(CKA_LABEL, "c"); }, OK},
        {"private copy changes local", CKO_PRIVATE_KEY, COPY, nothing,
         [](tmpl_builder& t) { t.bool_(CKA_LOCAL, true); }, INCONSISTENT},
        {"private copy two-byte local is unreadable", CKO_PRIVATE_KEY, COPY, nothing,
         [](tmpl_builder& t) { t.bytes(CKA_LOCAL, "\x01\x01", 2); }, OK},
        {"rsa private generate with modulus", CKO_PRIVATE_KEY, GENERATE, nothing,
         [](tmpl_builder& t) { t.text(CKA_COEFFICIENT, "c"); }, INCONSISTENT},
        {"ec private generate with value", CKO_PRIVATE_KEY, GENERATE, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_EC).text(CKA_VALUE, "v"); }, INCONSISTENT},
        {"ec private generate with modulus is fine", CKO_PRIVATE_KEY, GENERATE, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_EC).text(CKA_MODULUS, "m"); }, OK},
        {"private unwrap without key type", CKO_PRIVATE_KEY, UNWRAP, nothing, [](tmpl_builder& t) { t.text(CKA_ID, "i"); },
         INCOMPLETE},
        {"ec private unwrap with params", CKO_PRIVATE_KEY, UNWRAP, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, kParams, sizeof(kParams)); },
         INCONSISTENT},
        {"private unwrap with gen mechanism", CKO_PRIVATE_KEY, UNWRAP, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_RSA).ulong_(CKA_KEY_GEN_MECHANISM, 0); }, INCONSISTENT},
        // public key
        {"rsa public with modulus bits", CKO_PUBLIC_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.text(CKA_MODULUS, "m").text(CKA_PUBLIC_EXPONENT, "e").ulong_(CKA_MODULUS_BITS, 8); },
         INCONSISTENT},
        {"ec public without point", CKO_PUBLIC_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.bytes(CKA_EC_PARAMS, kParams, sizeof(kParams)); }, INCOMPLETE},
        {"public trusted", CKO_PUBLIC_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.text(CKA_MODULUS, "m").text(CKA_PUBLIC_EXPONENT, "e").bool_(CKA_TRUSTED, true); },
         INCONSISTENT},
        {"public trusted false", CKO_PUBLIC_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.text(CKA_MODULUS, "m").text(CKA_PUBLIC_EXPONENT, "e").bool_(CKA_TRUSTED, false); }, OK},
        {"public copy never-extractable changed", CKO_PUBLIC_KEY, COPY,
         [](tmpl_builder& s) { s.bool_(CKA_NEVER_EXTRACTABLE, false); },
         [](tmpl_builder& t) { t.bool_(CKA_NEVER_EXTRACTABLE, true); }, INCONSISTENT},
        {"rsa public generate needs bits", CKO_PUBLIC_KEY, GENERATE, nothing, [](tmpl_builder& t) { t.text(CKA_ID, "i"); },
         INCOMPLETE},
        {"ec public generate with point", CKO_PUBLIC_KEY, GENERATE, nothing,
         [](tmpl_builder& t) { t.bytes(CKA_EC_PARAMS, kParams, sizeof(kParams)).text(CKA_EC_POINT, "p"); },
         INCONSISTENT},
        {"public generate gen mechanism", CKO_PUBLIC_KEY, GENERATE, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_MODULUS_BITS, 1024).ulong_(CKA_KEY_GEN_MECHANISM, 0); }, INCONSISTENT},
        {"public unwrap", CKO_PUBLIC_KEY, UNWRAP, nothing, [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_RSA); }, OK},
        // secret key
        {"secret without value", CKO_SECRET_KEY, CREATE, nothing, [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_AES); },
         INCOMPLETE},
        {"secret with value len", CKO_SECRET_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_AES).text(CKA_VALUE, "k").ulong_(CKA_VALUE_LEN, 1); },
         INCONSISTENT},
        {"secret complete", CKO_SECRET_KEY, CREATE, nothing,
         [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_AES).text(CKA_VALUE, "k"); }, OK},
        {"secret copy clears sensitive", CKO_SECRET_KEY, COPY, [](tmpl_builder& s) { s.bool_(CKA_SENSITIVE, true); },
         [](tmpl_builder& t) { t.bool_(CKA_SENSITIVE, false); }, INCONSISTENT},
        {"secret copy sets sensitive again", CKO_SECRET_KEY, COPY, [](tmpl_builder& s) { s.bool_(CKA_SENSITIVE, true); },
         [](tmpl_builder& t) { t.bool_(CKA_SENSITIVE, true); }, OK},
        {"secret copy trusted", CKO_SECRET_KEY, COPY, nothing, [](tmpl_builder& t) { t.bool_(CKA_TRUSTED, true); },
         INCONSISTENT},
        {"secret generate value", CKO_SECRET_KEY, GENERATE, nothing, [](tmpl_builder& t) { t.text(CKA_VALUE, "v"); },
         INCONSISTENT},
        {"secret unwrap", CKO_SECRET_KEY, UNWRAP, nothing, [](tmpl_builder& t) { t.ulong_(CKA_KEY_TYPE, CKK_AES); }, OK},
        {"secret unwrap no key type", CKO_SECRET_KEY, UNWRAP, nothing, nothing, INCOMPLETE},
        // refused entries
        {"null value with length", CKO_DATA, CREATE, nothing, [](tmpl_builder& t) { t.raw(CKA_VALUE, nullptr, 3); },
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(run(c), c.expect) << c.name;
}

// One row of the set_attribute() table. source sets the state the change starts from, and the
// result can hang on it: a secret key may go from extractable to not extractable, but the way back
// is READ_ONLY.
struct SetCase {
    const char* name;
    CK_OBJECT_CLASS cls;
    std::function<void(tmpl_builder&)> source;
    // Passed as a plain argument, so a row needs no open session or login and can also try a value
    // such as 9.
    enmSessionType kind;
    std::function<void(tmpl_builder&)> tmpl;
    CK_RV expect;
};

// Start state for two kinds of rule. A label change on it is READ_ONLY in SESSION_RO_PUBLIC and OK
// in SESSION_RW_PUBLIC; setting CKA_TRUSTED to true is READ_ONLY for the user and OK for the
// officer.
void rw_token_public(tmpl_builder& s) { s.bool_(CKA_TOKEN, true).bool_(CKA_PRIVATE, false); }
// Puts both flags on the side they may still leave: extractable can only drop to false and
// sensitive can only rise to true.
void extractable_key(tmpl_builder& s) { s.bool_(CKA_EXTRACTABLE, true).bool_(CKA_SENSITIVE, false); }

// Refusal depends on the class, the requested value and the session kind. CKA_ALWAYS_SENSITIVE
// false passes on a public key while true is READ_ONLY, and on a private key even false is
// READ_ONLY. An empty value counts as false, but a null pointer with length 1 is an invalid value.
TEST(Verifier, ChangeRulesPerSessionKind)
{
    // clang-format off
    const SetCase cases[] = {
        {"extractable back to true", CKO_SECRET_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_EXTRACTABLE, true); }, READ_ONLY},
        {"private key extractable back to true", CKO_PRIVATE_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_EXTRACTABLE, true); }, READ_ONLY},
        {"extractable to false", CKO_SECRET_KEY, extractable_key, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_EXTRACTABLE, false); }, OK},
        {"public key has no extractable", CKO_PUBLIC_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_EXTRACTABLE, false); }, READ_ONLY},
        {"sensitive stays true", CKO_PRIVATE_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_SENSITIVE, false); }, READ_ONLY},
        {"sensitive may be set", CKO_SECRET_KEY, extractable_key, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_SENSITIVE, true); }, OK},
        {"trusted by the user", CKO_PUBLIC_KEY, rw_token_public, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_TRUSTED, true); }, READ_ONLY},
        {"trusted by the officer", CKO_PUBLIC_KEY, rw_token_public, SESSION_RW_SO,
         [](tmpl_builder& t) { t.bool_(CKA_TRUSTED, true); }, OK},
        {"trusted false by the user", CKO_PUBLIC_KEY, rw_token_public, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_TRUSTED, false); }, OK},
        {"always sensitive false on public key", CKO_PUBLIC_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_ALWAYS_SENSITIVE, false); }, OK},
        {"always sensitive true on public key", CKO_PUBLIC_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_ALWAYS_SENSITIVE, true); }, READ_ONLY},
        {"always sensitive on private key", CKO_PRIVATE_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.bool_(CKA_ALWAYS_SENSITIVE, false); }, READ_ONLY},
        {"empty never-extractable counts as false", CKO_PUBLIC_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { empty_value(t, CKA_NEVER_EXTRACTABLE); }, OK},
        {"null never-extractable with length is refused", CKO_PUBLIC_KEY, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.raw(CKA_NEVER_EXTRACTABLE, nullptr, 1); }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate value", CKO_CERTIFICATE, nothing, SESSION_RW_USER, [](tmpl_builder& t) { t.text(CKA_VALUE, "x"); },
         READ_ONLY},
        {"data value", CKO_DATA, nothing, SESSION_RW_USER, [](tmpl_builder& t) { t.text(CKA_VALUE, "x"); }, OK},
        {"placement attribute", CKO_DATA, nothing, SESSION_RW_USER,
         [](tmpl_builder& t) { t.u32(CKA_OBJECT_FILE_INDEX, 1); }, READ_ONLY},
        {"public token object in read-only public session", CKO_DATA, rw_token_public, SESSION_RO_PUBLIC,
         [](tmpl_builder& t) { t.text(CKA_LABEL, "x"); }, READ_ONLY},
        {"public token object in read-write public session", CKO_DATA, rw_token_public, SESSION_RW_PUBLIC,
         [](tmpl_builder& t) { t.text(CKA_LABEL, "x"); }, OK},
        {"private object by the officer", CKO_DATA, [](tmpl_builder& s) { s.bool_(CKA_PRIVATE, true); }, SESSION_RW_SO,
         [](tmpl_builder& t) { t.text(CKA_LABEL, "x"); }, READ_ONLY},
        {"private session object in read-only user session", CKO_DATA,
         [](tmpl_builder& s) { s.bool_(CKA_PRIVATE, true); }, SESSION_RO_USER,
         [](tmpl_builder& t) { t.text(CKA_LABEL, "x"); }, OK},
        {"unknown session kind", CKO_DATA, nothing, static_cast<enmSessionType>(9),
         [](tmpl_builder& t) { t.text(CKA_LABEL, "x"); }, READ_ONLY},
    };
    // clang-format on
    for (const SetCase& c : cases) {
        tmpl_builder s;
        c.source(s);
        pkcs11_object* o = pkcs11_object::create_object(0, c.cls, s.get(), s.count());
        // ASSERT because o is dereferenced below; a null here ends the whole test and skips the
        // later rows. The result check uses EXPECT, so after a wrong code the object is still
        // destroyed and the loop continues.
        ASSERT_NE(o, nullptr) << c.name;
        tmpl_builder t;
        c.tmpl(t);
        EXPECT_EQ(o->set_attribute(c.kind, t.get(), t.count()), c.expect) << c.name;
        pkcs11_object::destroy_object(o);
    }
}

// Sets the verifier of own against the attributes of bare. The rules about change compare the two
// objects; whether an attribute is specified is answered from bare.
TEST(Verifier, RuleFunctionsReadOneByte)
{
    // Made from its class alone, with no template. v comes from this object and compares against
    // its values, so own is destroyed only after the last call on v.
    pkcs11_object* own = pkcs11_object::create_object(0, CKO_SECRET_KEY, nullptr, 0);  // SENSITIVE false
    pkcs11_object_verifier* v = own->get_verifier();
    tmpl_builder t;
    // The first of the two CKA_TRUSTED bytes is 1, so a rule that ignored the length would read
    // true and miss the CKR_OK expected from valid_must_not_be_true(). CKA_DERIVE is the
    // well-formed true for contrast.
    t.bool_(CKA_SENSITIVE, true).bytes(CKA_TRUSTED, "\x01\x00", 2).bool_(CKA_DERIVE, true);
    pkcs11_object* bare = pkcs11_object::create_object(t.get(), t.count());
    EXPECT_EQ(v->valid_must_be_specified(bare, CKA_TRUSTED), CKR_OK);
    EXPECT_EQ(v->valid_must_be_specified(bare, CKA_LABEL), CKR_TEMPLATE_INCOMPLETE);
    // Presence alone counts here: a value that cannot be read as a flag still makes the attribute
    // specified.
    EXPECT_EQ(v->valid_must_not_be_specified(bare, CKA_TRUSTED), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(v->valid_must_not_be_true(bare, CKA_TRUSTED), CKR_OK);  // two bytes: unreadable
    EXPECT_EQ(v->valid_must_not_be_true(bare, CKA_DERIVE), CKR_TEMPLATE_INCONSISTENT);
    // own holds false and bare true. The plain rule refuses the difference, the if-true rule does
    // not apply because own's value is false, and the if-false rule applies and refuses.
    EXPECT_EQ(v->valid_must_not_change(bare, CKA_SENSITIVE), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(v->valid_must_not_change_if_true(bare, CKA_SENSITIVE), CKR_OK);
    EXPECT_EQ(v->valid_must_not_change_if_false(bare, CKA_SENSITIVE), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(v->valid_must_not_change(bare, CKA_LABEL), CKR_OK);  // absent from the template
    delete bare;
    pkcs11_object::destroy_object(own);
}

}  // namespace
