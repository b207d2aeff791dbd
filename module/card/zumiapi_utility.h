#pragma once
// Host side of session-key agreement and key wrapping: the utility class,
// the agreement with the card and the loading of host-held key values.
#include "card/apdu.h"
#include "card/card_blobs.h"

class device_base;

class zumiapi_utility {
public:
    zumiapi_utility() {}
    virtual ~zumiapi_utility() {}

    // Key and block size from the card's symmetric table; 0 for an unlisted id.
    static int get_sym_key_size(unsigned long algorithm);
    static int get_sym_algo_block_size(unsigned long algorithm);
    // 0 or 1; a null iv selects the default initial value of each wrap.
    static int aes_key_wrap(unsigned char* kek, unsigned char kek_length, unsigned char* iv, unsigned char* in,
                            unsigned int length, unsigned char* out, unsigned short* out_length);
    static int aes_key_unwrap(unsigned char* kek, unsigned char kek_length, unsigned char* iv, unsigned char* in,
                              unsigned int length, unsigned char* out, unsigned short* out_length);
    // The triple-DES wraps take a 24-byte key and ignore kek_length.
    static int des3_wrap_key(unsigned char* kek, unsigned char kek_length, unsigned char* iv, unsigned char* in,
                             unsigned int length, unsigned char* out, unsigned short* out_length);
    static int des3_unwrap_key(unsigned char* kek, unsigned char kek_length, unsigned char* iv, unsigned char* in,
                               unsigned int length, unsigned char* out, unsigned short* out_length);
    static int OtherInfoSerialize(struOtherInfo* info, unsigned char* out, int* length);
};

// Agreement with the card into session key `session_key` (ECDH P-521, SHA-512
// single-step derivation over 64 zero bytes). With host_private null a fresh
// host key pair is used, else the given pair (68-byte scalar, X||Y 136 bytes).
// Does not check the handle itself: its first command does.
int zumi_kas_session_key(device_base* dev, int session_key, unsigned long sym_algorithm, unsigned char* out,
                         int* length, const unsigned char* host_private, const unsigned char* host_public);

// Loads a host-held key value into a session key, wrapped under a wrap key
// agreed with this device. The wrap key is kept per device and agreed again
// when the card's copy may have changed.
int zumi_set_session_key(device_base* dev, int wrap_key, int session_key, unsigned long algorithm,
                         const unsigned char* key, unsigned int length);

// The card's session key `session_key` (-1: every one) on dev may have
// changed: a kept wrap key for it is dropped.
void zumi_wrap_key_forget(device_base* dev, int session_key);
// Drops every kept wrap key (zeroed).
void zumi_wrap_key_forget_all();
// 1 when a wrap key is kept for dev and session key `wrap_key`.
int zumi_wrap_key_held(device_base* dev, int wrap_key);

// The static host key pair of the fast agreement, from the deployment
// setting g_static_host_key (the P-521 private scalar in 68 bytes); 0 when
// loaded, 1 when the setting is absent or not a valid scalar.
int zumi_static_host_key(unsigned char* priv68, unsigned char* pub136);
// The same for a given scalar.
int zumi_static_host_key_from(const unsigned char* scalar68, unsigned char* priv68, unsigned char* pub136);
