#pragma once
// Vendor attributes and results of the module.
#include "base/vq_pkcs11.h"

// Key container name and key spec of key and certificate objects.
#define CKA_CONTAINER_NAME (CKA_VENDOR_DEFINED + 0x66UL)
#define CKA_KEY_SPEC (CKA_VENDOR_DEFINED + 0x67UL)
// Placement of token objects in the card file system; set by the module only.
#define CKA_OBJECT_FILE_INDEX (CKA_VENDOR_DEFINED + 0x6EUL)
#define CKA_OBJECT_FILE_NAME (CKA_VENDOR_DEFINED + 0x6FUL)
#define CKA_SECRET_KEY_INDEX (CKA_VENDOR_DEFINED + 0x79UL)

#define CKR_CONTAINER_NOT_FOUND (CKR_VENDOR_DEFINED + 1000UL)
#define CKR_CONTAINER_EXISTS (CKR_VENDOR_DEFINED + 1001UL)

static_assert(CKA_CONTAINER_NAME == 0x80000066UL, "vendor attribute");
static_assert(CKA_KEY_SPEC == 0x80000067UL, "vendor attribute");
static_assert(CKA_OBJECT_FILE_INDEX == 0x8000006EUL, "vendor attribute");
static_assert(CKA_OBJECT_FILE_NAME == 0x8000006FUL, "vendor attribute");
static_assert(CKA_SECRET_KEY_INDEX == 0x80000079UL, "vendor attribute");
static_assert(CKR_CONTAINER_NOT_FOUND == 0x800003E8UL, "vendor result");
static_assert(CKR_CONTAINER_EXISTS == 0x800003E9UL, "vendor result");

// PIN state record filled by M_GetUserInfo.
struct M_USER_INFO {
    CK_ULONG remaining_tries;
    CK_ULONG max_tries;
    CK_BYTE count_low;  // 1 when fewer tries than the maximum are left
    CK_BYTE final_try;  // 1 when exactly one try is left
    CK_BYTE locked;     // 1 when no try is left
    CK_BYTE pin_state;  // the card's PIN-state byte
};
static_assert(sizeof(M_USER_INFO) == 24, "PIN state record");

// Formatting parameters of a token (M_FormatToken, C_InitToken).
struct CK_TOKEN_INIT_PARAM {
    CK_BYTE label[32];
    CK_BYTE manufacturer[32];
    CK_BYTE model[32];
    CK_BYTE so_pin[32];    // 8 to 32 characters, NUL-terminated when shorter
    CK_BYTE user_pin[32];  // 8 to 32 characters, NUL-terminated when shorter
    CK_BYTE user_pin_max_tries;
    CK_BYTE so_pin_max_tries;
    CK_BYTE working_mode;  // 0 or 1 sets it, 2 and above keep the card's mode
    CK_BYTE cd_switch;     // 0 on, 1 off, other values leave it unchanged
};
static_assert(sizeof(CK_TOKEN_INIT_PARAM) == 164, "formatting parameters");

// Vendor functions; text arguments are NUL-terminated.
struct M_EXT_FUNCTION_LIST;
typedef CK_RV (*M_GetUserInfo_t)(CK_SLOT_ID slot, CK_ULONG user_type, M_USER_INFO* info);
typedef CK_RV (*M_GetExtFunctionList_t)(M_EXT_FUNCTION_LIST** list);
typedef CK_RV (*M_UnblockUserPin_t)(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR so_pin, CK_ULONG so_pin_len,
                                    CK_UTF8CHAR_PTR new_pin, CK_ULONG new_pin_len);
typedef CK_RV (*M_SetTokenLabel_t)(CK_SESSION_HANDLE session, const char* label);
typedef CK_RV (*M_FormatToken_t)(CK_SESSION_HANDLE session, CK_TOKEN_INIT_PARAM* param);
typedef CK_RV (*M_CreateContainer_t)(CK_SESSION_HANDLE session, const char* name);
typedef CK_RV (*M_DeleteContainer_t)(CK_SESSION_HANDLE session, const char* name);
typedef CK_RV (*M_EnumContainer_t)(CK_SESSION_HANDLE session, char* buffer, CK_ULONG* len);
typedef CK_RV (*M_GetContainerInfo_t)(CK_SESSION_HANDLE session, const char* name, CK_BYTE_PTR unused,
                                      CK_ULONG* sign_bits, CK_ULONG* exchange_bits, CK_BYTE* sign_cert,
                                      CK_BYTE* exchange_cert);
typedef CK_RV (*M_ReloadObjects_t)(CK_SESSION_HANDLE session);
typedef CK_RV (*M_RemoteUnblockPin_t)(CK_SESSION_HANDLE session, CK_BYTE_PTR response, CK_ULONG response_len,
                                      CK_UTF8CHAR_PTR new_pin, CK_ULONG new_pin_len);
typedef CK_RV (*M_GetTokenExtInfo_t)(CK_SLOT_ID slot, CK_VERSION* version);
typedef CK_RV (*M_CheckUserLogin_t)(CK_SESSION_HANDLE session);
typedef CK_RV (*M_UpdateSessionState_t)(CK_SESSION_HANDLE session);

// Table of M_GetExtFunctionList: version 1.0, twelve functions, two empty entries.
struct M_EXT_FUNCTION_LIST {
    CK_VERSION version;
    M_GetUserInfo_t M_GetUserInfo;
    M_GetExtFunctionList_t M_GetExtFunctionList;
    M_UnblockUserPin_t M_UnblockUserPin;
    M_SetTokenLabel_t M_SetTokenLabel;
    M_FormatToken_t M_FormatToken;
    M_CreateContainer_t M_CreateContainer;
    M_DeleteContainer_t M_DeleteContainer;
    M_EnumContainer_t M_EnumContainer;
    M_GetContainerInfo_t M_GetContainerInfo;
    M_ReloadObjects_t M_ReloadObjects;
    M_RemoteUnblockPin_t M_RemoteUnblockPin;
    M_GetTokenExtInfo_t M_GetTokenExtInfo;
    void* reserved1;
    void* reserved2;
};
