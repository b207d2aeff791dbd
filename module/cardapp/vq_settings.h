#pragma once
// Deployment settings of the card application, fixed at build time (CMake
// cache variables VQ_DEV_AUTH_KEY, VQ_DEV_OEMID, VQ_DEFAULT_SO_PIN,
// VQ_DEFAULT_USER_PIN, VQ_STATIC_HOST_KEY). Never log or show them.

// Device-authentication key: 32 ASCII characters used as an AES-256 key.
extern const char g_dev_auth_key[33];
// OEM identifier written to "cardid" by a format; at most 12 characters.
extern const char g_dev_oemid[13];
// Default PINs of a format.
extern const char g_default_so_pin[33];
extern const char g_default_user_pin[33];
// Static P-521 host key pair: the private scalar, right-aligned in 68 bytes.
extern const unsigned char g_static_host_key[68];
