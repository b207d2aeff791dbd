#pragma once
// The mechanisms every token reports, and the caller's mechanism record
// carried by an operation.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"

// The context families, in the order the key manager asks their makers.
// Each family's maker registers itself under its name (see pkcs11_key_ctx.h).
enum pkcs11_ctx_family {
    FAMILY_NONE,  // no context in this module
    FAMILY_SOFT_HASH,
    FAMILY_SOFT_BLOCK,
    FAMILY_SOFT_RC,
    FAMILY_TOKEN_SYMMETRIC,
    FAMILY_TOKEN_RSA,
    FAMILY_TOKEN_ECDSA,
    FAMILY_TOKEN_RSA_PSS,
    FAMILY_TOKEN_RSA_X931,
    FAMILY_TOKEN_RSA_OAEP,
    FAMILY_COUNT
};

// Rules the key manager applies before a maker builds a context.
enum {
    MECH_RULE_MODE_0 = 1,        // refused unless the token's working mode reads 0
    MECH_RULE_SESSION_ONLY = 2,  // refused on a token object
};

// The card algorithm parameters of a mechanism (pkcs11_algo): card algorithm
// id, block size, hash size, padding, pkcs11_algo::kind (0: none).
struct pkcs11_algo_facts {
    CK_ULONG algo;
    CK_ULONG block;
    CK_ULONG hash;
    CK_ULONG padding;
    CK_ULONG kind;
};

// Everything the core knows of one mechanism.
struct CK_MECHANISM_ITEM {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
    pkcs11_ctx_family family;  // whose maker builds its contexts
    CK_ULONG rules;            // MECH_RULE_* bits
    CK_KEY_TYPE key_type;      // stamped into the key object; CK_UNAVAILABLE_INFORMATION: none
    pkcs11_algo_facts algo;
};

// The token's fixed table (kFixedMechanismCount rows, in their order), then
// the other mechanisms that have a context: the kMechanismCount rows that
// are reported. The rows behind them only carry facts.
const CK_ULONG kFixedMechanismCount = 48;
const CK_ULONG kMechanismCount = 61;
const CK_ULONG kMechanismRows = 62;
extern const CK_MECHANISM_ITEM myMechanismList[kMechanismRows];

// The row of a mechanism, or null.
const CK_MECHANISM_ITEM* vq_mechanism_row(CK_MECHANISM_TYPE type);

class pkcs11_mechanism {
public:
    pkcs11_mechanism();
    explicit pkcs11_mechanism(const CK_MECHANISM* mechanism);
    virtual ~pkcs11_mechanism() {}

    // The parameter is the caller's: neither copied nor owned.
    int set_mechanism(const CK_MECHANISM* mechanism);
    int set_mechanism(const CK_MECHANISM_ITEM* item);
    CK_MECHANISM_TYPE get_mechanism_type() const { return type; }
    CK_FLAGS get_flags() const { return flags; }
    int get_mechanism_info(CK_MECHANISM_INFO* info) const;
    void* get_mech_parameter(CK_ULONG* len) const;

private:
    CK_MECHANISM_TYPE type;
    CK_ULONG min_key_size;
    CK_ULONG max_key_size;
    CK_FLAGS flags;
    void* parameter;
    CK_ULONG parameter_len;
};

class pkcs11_mechanism_mgr {
public:
    pkcs11_mechanism_mgr() {}
    virtual ~pkcs11_mechanism_mgr() { clear(); }
    pkcs11_mechanism_mgr(const pkcs11_mechanism_mgr&) = delete;
    pkcs11_mechanism_mgr& operator=(const pkcs11_mechanism_mgr&) = delete;

    void init_mechanism_list(const CK_MECHANISM_ITEM* rows, CK_ULONG count);
    // With a filter, only the types it accepts are reported (others are
    // CKR_MECHANISM_INVALID to get_mechanism_info).
    typedef bool (*type_filter)(CK_MECHANISM_TYPE type);
    CK_RV get_mechanism_list(CK_MECHANISM_TYPE* list, CK_ULONG* count, type_filter filter = nullptr) const;
    CK_RV get_mechanism_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info, type_filter filter = nullptr) const;
    pkcs11_mechanism* find_mechanism_by_type(CK_MECHANISM_TYPE type) const;
    // 1 when the flags share a bit with the argument, 0 when not,
    // CKR_MECHANISM_INVALID for an unknown type.
    CK_RV check_mechnism_flag(CK_MECHANISM_TYPE type, CK_FLAGS flag) const;
    void clear();

private:
    pkcs11_node_list list;
};
