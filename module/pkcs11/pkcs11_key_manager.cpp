/*
 * Decides whether a mechanism may be used with a key and token, has a registered maker build the
 * context, and owns the result. Makers sit in two static tables shared by all managers, one
 * indexed by family and one for added makers, while each manager keeps its own list of contexts.
 * Creation runs the mechanism's row rules, the usage check and the key-type check before any maker
 * is asked, and lists the context only once nothing can fail any more. Two further checks validate
 * a mechanism's parameter and a key-generation template.
 */
#include "pkcs11/pkcs11_key_ctx.h"

#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"

namespace {

const int kMaxFactories = 32;
// Static storage is zeroed before any initializer runs, so makers registered from other source
// files at load time find a usable table whatever the initialization order.
pkcs11_key_ctx_factory g_families[FAMILY_COUNT];
pkcs11_key_ctx_factory g_factories[kMaxFactories];

// The row of a mechanism that has a context family.
const CK_MECHANISM_ITEM* find_row(CK_MECHANISM_TYPE t)
{
    // A row without a family counts as no row: a standard mechanism is then refused, a vendor one
    // is offered to every family.
    const CK_MECHANISM_ITEM* r = vq_mechanism_row(t);
    return r && r->family != FAMILY_NONE ? r : nullptr;
}

// Mechanisms of the standard range that have no context in this module.
bool is_standard(CK_MECHANISM_TYPE t) { return t < CKM_VENDOR_DEFINED; }

// The first context a maker makes: the row's family (without a row, the
// families in their fixed order), then the added makers.
pkcs11_key_ctx* make_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token)
{
    pkcs11_key_ctx* ctx = nullptr;
    // When the row's family has no maker or declines, the other families are not tried; only the
    // added makers are.
    if (const CK_MECHANISM_ITEM* row = find_row(mechanism->mechanism)) {
        pkcs11_key_ctx_factory f = g_families[row->family];
        if (f && (ctx = f(mechanism, key, token)) != nullptr)
            return ctx;
    } else {
        for (auto f : g_families)
            if (f && (ctx = f(mechanism, key, token)) != nullptr)
                return ctx;
    }
    for (auto f : g_factories)
        if (f && (ctx = f(mechanism, key, token)) != nullptr)
            return ctx;
    return nullptr;
}

}  // namespace

void pkcs11_key_manager::set_family_maker(pkcs11_ctx_family family, pkcs11_key_ctx_factory maker)
{
    // The bounds keep the index inside the table. A second registration for a family replaces the
    // first.
    if (family > FAMILY_NONE && family < FAMILY_COUNT)
        g_families[family] = maker;
}

void pkcs11_key_manager::add_factory(pkcs11_key_ctx_factory factory)
{
    if (!factory)
        return;
    // The whole table is searched for a duplicate before a free slot is taken, since a gap may
    // precede the existing entry.
    for (auto& f : g_factories)
        if (f == factory)
            return;
    for (auto& f : g_factories)
        if (!f) {
            f = factory;
            return;
        }
}

void pkcs11_key_manager::remove_factory(pkcs11_key_ctx_factory factory)
{
    // The emptied slot stays as a gap that the next added maker fills, taking over its place in
    // the asking order.
    for (auto& f : g_factories)
        if (f == factory)
            f = nullptr;
}

bool pkcs11_key_manager::has_context(CK_MECHANISM_TYPE type)
{
    // The same refusal as in create_key_ctx, so a standard mechanism without a family is not
    // reported. The mode and key rules are not applied to this probe.
    if (!find_row(type) && is_standard(type))
        return false;
    CK_MECHANISM m = {type, nullptr, 0};
    pkcs11_key_ctx* ctx = make_ctx(&m, nullptr, nullptr);
    bool made = ctx != nullptr;
    delete ctx;
    return made;
}

pkcs11_key_manager::~pkcs11_key_manager() { clear(); }

void pkcs11_key_manager::clear()
{
    while (pkcs11_node* n = contexts.get_head()) {
        pkcs11_key_ctx* ctx = static_cast<pkcs11_key_ctx*>(n->data);
        // Unlinked before deletion, so the list never holds a dead pointer and the next head is a
        // different context.
        contexts.remove(ctx);
        delete ctx;
    }
}

CK_RV pkcs11_key_manager::check_usage(const pkcs11_object* key, CK_ATTRIBUTE_TYPE usage)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    CK_BYTE b = 0;
    // A missing or unreadable attribute counts as false, so a key must state the permission
    // explicitly.
    if (!key->read_byte(usage, &b) || b == CK_FALSE)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    return CKR_OK;
}

CK_RV pkcs11_key_manager::check_wrappable(const pkcs11_object* key)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    CK_BYTE b = 0;
    if (!key->read_byte(CKA_EXTRACTABLE, &b) || b == CK_FALSE)
        return CKR_KEY_UNEXTRACTABLE;
    return CKR_OK;
}

pkcs11_key_ctx* pkcs11_key_manager::create_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key,
                                                   pkcs11_token* token)
{
    pkcs11_key_ctx* ctx = nullptr;
    // The reason for a refusal is dropped here; ctx stays null in that case. Usage 0 skips the
    // usage check.
    create_key_ctx(mechanism, key, token, 0, &ctx);
    return ctx;
}

CK_RV pkcs11_key_manager::create_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token,
                                         CK_ATTRIBUTE_TYPE usage, pkcs11_key_ctx** out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    *out = nullptr;
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_TYPE t = mechanism->mechanism;
    const CK_MECHANISM_ITEM* row = find_row(t);
    // A standard mechanism without a row has no context here; vendor
    // mechanisms go to the makers as they are.
    if (!row && is_standard(t))
        return CKR_MECHANISM_INVALID;
    if (row && (row->rules & MECH_RULE_MODE_0)) {
        // All ones marks a mode that was not read, and is refused below just like mode 1 or a
        // missing token.
        unsigned mode = 0xFFFFFFFFu;
        // Mode 1 forbids these; so does a mode that cannot be read.
        if (!token || token->workingmode(&mode) != CKR_OK || mode == 1 || mode == 0xFFFFFFFFu)
            return CKR_MECHANISM_INVALID;
    }
    if (row && (row->rules & MECH_RULE_SESSION_ONLY) && key && key->is_token_object())
        return CKR_MECHANISM_INVALID;
    // Zero can mean "no check" because attribute 0 is CKA_CLASS, which is not a usage flag. With a
    // usage given, a null key is refused.
    if (usage) {
        CK_RV rv = check_usage(key, usage);
        if (rv != CKR_OK)
            return rv;
    }
    // The stamp is only noted here and written after a maker has answered, so a refused mechanism
    // leaves the key unchanged.
    bool stamp = false;
    if (row && row->key_type != CK_UNAVAILABLE_INFORMATION && key) {
        if (key->has_attribute(CKA_KEY_TYPE)) {
            CK_ULONG kt = 0;
            if (!key->read_ulong(CKA_KEY_TYPE, &kt) || kt != row->key_type)
                return CKR_KEY_TYPE_INCONSISTENT;
        } else {
            stamp = true;
        }
    }
    pkcs11_key_ctx* ctx = make_ctx(mechanism, key, token);
    if (!ctx)
        return CKR_MECHANISM_INVALID;
    if (stamp) {
        CK_ULONG kt = row->key_type;
        CK_RV rv = key->set_attribute(CKA_KEY_TYPE, &kt, sizeof kt);
        if (rv != CKR_OK) {
            // The context is not listed yet, so it has to be deleted here; the caller's pointer is
            // still null.
            delete ctx;
            return rv;
        }
    }
    // From here the manager owns the context and deletes it in clear() unless remove() takes it
    // out first.
    contexts.add(ctx);
    *out = ctx;
    return CKR_OK;
}

// After a successful removal the caller has to delete the context, as clear() no longer sees it.
int pkcs11_key_manager::remove(pkcs11_key_ctx* ctx) { return contexts.remove(ctx) == 0 ? 0 : 1; }

CK_RV pkcs11_key_manager::valid_mechansim(const CK_MECHANISM* mechanism) const
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_TYPE t = mechanism->mechanism;
    // Types below 0x100 pass without a look at their parameter.
    if (t < 0x100)
        return CKR_OK;
    // RC2 parameters are not a bare IV: the CBC one also carries the effective key bits, so the
    // block-size comparison below would reject valid ones.
    switch (t) {
    case CKM_RC2_KEY_GEN:
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
    case CKM_RC4_KEY_GEN:
    case CKM_RC4: return CKR_OK;
    default: break;
    }
    pkcs11_algo algo;
    algo.init_from_P11_mech(mechanism, nullptr);
    // With a 16-byte block, an 8-byte parameter is refused. A null pointer with length 0 passes
    // both tests.
    if (algo.get_algo_type() == pkcs11_algo::KIND_BLOCK_CIPHER && mechanism->pParameter &&
        mechanism->ulParameterLen != algo.get_block_size())
        return CKR_MECHANISM_PARAM_INVALID;
    // A parameter length without its pointer would run on no IV.
    if (algo.get_algo_type() == pkcs11_algo::KIND_BLOCK_CIPHER && !mechanism->pParameter &&
        mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

CK_RV pkcs11_key_manager::valid_gen_secret_key_template(const CK_MECHANISM* mechanism, pkcs11_object* object) const
{
    if (!object || !mechanism)
        return CKR_OK;
    // A secret-key generation: a row that generates and names a key type.
    const CK_MECHANISM_ITEM* row = find_row(mechanism->mechanism);
    if (!row || !(row->info.flags & CKF_GENERATE) || row->key_type == CK_UNAVAILABLE_INFORMATION)
        return CKR_OK;
    CK_KEY_TYPE expected = row->key_type;
    // This mechanism implies no key size, so the template has to give one.
    if (mechanism->mechanism == CKM_GENERIC_SECRET_KEY_GEN && !object->has_attribute(CKA_VALUE_LEN))
        return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG kt = 0;
    // A readable key type must match the row's. One that is absent or cannot be read as a number
    // is set to the expected type, so this check can change the object.
    if (object->has_attribute(CKA_KEY_TYPE) && object->read_ulong(CKA_KEY_TYPE, &kt))
        return kt == expected ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    return object->set_attribute(CKA_KEY_TYPE, &expected, sizeof expected);
}
