/*
 * Declares the checks that decide which attribute templates a caller may use to create, copy,
 * generate or unwrap an object, and which later changes a session may make. An abstract base holds
 * the object being served and the shared rules, and one subclass per object class answers the
 * questions that differ between classes. For a template, run_check hands a temporary object to a
 * rule function, which can call the valid_ members through the verifier passed beside it. Template
 * checks answer with a CK_RV, so a refusal carries its reason, while questions about a session's
 * access or changes get a bool.
 */
#pragma once
// Template and change rules of the five object classes, and the access,
// sensitivity and one-way flag rules common to all of them.
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_session_type.h"

// A forward declaration is enough, because the header only uses pointers to the object.
class pkcs11_object;

class pkcs11_object_verifier {
public:
    // The pointer starts null, so set_object_ptr has to supply the object before a rule that reads
    // its attributes is used.
    pkcs11_object_verifier() : object(nullptr) {}
    // Virtual, so deleting a subclass through a base pointer runs the right destructor. The object
    // is left alone: the verifier borrows the pointer and does not own it.
    virtual ~pkcs11_object_verifier() {}
    pkcs11_object_verifier(const pkcs11_object_verifier&) = delete;
    pkcs11_object_verifier& operator=(const pkcs11_object_verifier&) = delete;

    virtual CK_RV check_create_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) = 0;
    virtual CK_RV check_copy_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) = 0;
    virtual CK_RV check_generate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) = 0;
    virtual CK_RV check_unwrap_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) = 0;
    // The value comes without a length, so an override that reads it has to take the size from the
    // attribute type.
    virtual bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void* value) = 0;

    void set_object_ptr(pkcs11_object* obj) { object = obj; }

    // Rule functions on the bare object made from a caller's template.
    CK_RV valid_must_be_specified(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const;
    // The valid_ functions are public and const because a rules_fn is a plain function holding a
    // const verifier pointer, and could not call them otherwise.
    CK_RV valid_must_not_be_specified(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const;
    CK_RV valid_must_not_be_true(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const;
    CK_RV valid_must_not_change(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const;
    CK_RV valid_must_not_change_if_true(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const;
    CK_RV valid_must_not_change_if_false(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const;
    // The card placement attributes are the module's alone:
    // CKR_ATTRIBUTE_READ_ONLY when a caller's template names one.
    CK_RV valid_placement_not_specified(const pkcs11_object* bare) const;

    bool is_access_allowed(enmSessionType kind) const;
    bool is_change_allowed(enmSessionType kind) const;
    bool is_value_sensitive() const;
    CK_RV check_access_sensitive_info(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
    // Not const, unlike the checks around it, so a rules_fn cannot call it through its const
    // pointer.
    bool is_set_attribues_allowed(enmSessionType kind, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    bool is_set_attributes_allowed_to_miscellaneous(enmSessionType kind, CK_ATTRIBUTE_TYPE type, const void* value,
                                                    CK_ULONG len) const;

protected:
    // A plain function pointer, so a lambda used here may capture nothing: what it needs arrives
    // as self and bare. It must not keep bare, which is deleted before run_check returns.
    typedef CK_RV (*rules_fn)(const pkcs11_object_verifier* self, const pkcs11_object* bare);
    // Builds the bare object from the template, applies the placement rule
    // and then the class rules, deletes the bare object.
    CK_RV run_check(const CK_ATTRIBUTE* tmpl, CK_ULONG count, rules_fn rules) const;

    // The long-lived object this verifier serves, as opposed to bare, which exists for one check.
    pkcs11_object* object;
};

// Like the four classes after it, this one adds no data and overrides the five pure virtuals.
// Another pure virtual in the base has to be implemented in all five, or they can no longer be
// instantiated.
class pkcs11_object_verifier_cert : public pkcs11_object_verifier {
public:
    ~pkcs11_object_verifier_cert() override {}
    CK_RV check_create_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_copy_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_generate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_unwrap_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void* value) override;
};

class pkcs11_object_verifier_data : public pkcs11_object_verifier {
public:
    ~pkcs11_object_verifier_data() override {}
    CK_RV check_create_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_copy_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_generate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_unwrap_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void* value) override;
};

class pkcs11_object_verifier_private_key : public pkcs11_object_verifier {
public:
    ~pkcs11_object_verifier_private_key() override {}
    CK_RV check_create_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_copy_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_generate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_unwrap_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void* value) override;
};

class pkcs11_object_verifier_public_key : public pkcs11_object_verifier {
public:
    ~pkcs11_object_verifier_public_key() override {}
    CK_RV check_create_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_copy_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_generate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_unwrap_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void* value) override;
};

class pkcs11_object_verifier_secret_key : public pkcs11_object_verifier {
public:
    ~pkcs11_object_verifier_secret_key() override {}
    CK_RV check_create_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_copy_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_generate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    CK_RV check_unwrap_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
    bool is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void* value) override;
};
