#pragma once
// The module's exported functions, bound by name at start-up (before main).
// A pointer is null when its function could not be resolved; callers check
// it before every call.
#include <QString>

#include "base/vq_pkcs11.h"
#include "vq_vendor.h"

extern CK_C_Initialize sC_Initialize;
extern CK_C_GetSlotList sC_GetSlotList;
extern M_DeleteContainer_t sM_DeleteContainer;
extern CK_C_OpenSession sC_OpenSession;
extern CK_C_GetTokenInfo sC_GetTokenInfo;
extern CK_C_GetSessionInfo sC_GetSessionInfo;
extern CK_C_Login sC_Login;
extern CK_C_Logout sC_Logout;
extern CK_C_FindObjectsInit sC_FindObjectsInit;
extern CK_C_FindObjects sC_FindObjects;
extern CK_C_FindObjectsFinal sC_FindObjectsFinal;
extern CK_C_GetAttributeValue sC_GetAttributeValue;
extern CK_C_SetPIN sC_SetPIN;
extern CK_C_WaitForSlotEvent sC_WaitForSlotEvent;
extern CK_C_GetSlotInfo sC_GetSlotInfo;
extern CK_C_CreateObject sC_CreateObject;
extern CK_C_SetAttributeValue sC_SetAttributeValue;
extern CK_C_GetObjectSize sC_GetObjectSize;
extern CK_C_DestroyObject sC_DestroyObject;
extern CK_C_GenerateRandom sC_GenerateRandom;
extern M_RemoteUnblockPin_t sM_RemoteUnblockPin;
extern M_GetUserInfo_t sM_GetUserInfo;
extern CK_C_InitPIN sC_InitPIN;
extern M_SetTokenLabel_t sM_SetTokenLabel;
extern M_ReloadObjects_t sM_ReloadObjects;
extern CK_C_Finalize sC_Finalize;
extern CK_C_CloseSession sC_CloseSession;

// Result the access layer gives for a call whose function is not bound.
constexpr CK_RV kNotBound = CKR_FUNCTION_NOT_SUPPORTED;

namespace binding {
// Absolute path of the module file: <program folder>/../lib/<module>.
QString module_path();
// True when the library was loaded.
bool loaded();
// Number of the functions above that were resolved.
int resolved_count();
// Loads the library (again) if it is not loaded; true when it is.
bool load();
}  // namespace binding
