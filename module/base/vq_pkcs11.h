#pragma once
// Published PKCS#11 2.40 types (p11-kit's header, compatibility names).
#include <p11-kit/pkcs11.h>
