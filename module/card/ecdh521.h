#pragma once
// Host half of ECDH on P-521. Scalars and coordinates are 68-byte big-endian fields,
// the shared secret the 66-byte x-coordinate.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 ok, 1 curve not loaded, 2 generation failed, 4 a value did not fit 68 bytes.
// Writes the scalar (68 bytes) to private_key and X then Y (136 bytes) to public_key.
int ECDH521_Generate(unsigned char* private_key, unsigned char* public_key);
// Writes the leading min(out_length, 66) bytes of the shared x-coordinate.
// 0 ok, 1 curve not loaded, 2 agreement failed (bad peer point or scalar),
// 4 the secret did not fit 66 bytes or out_length is not positive.
int ECDH521_Exchange(unsigned char* private_key, unsigned char* own_public_key, unsigned char* peer_public_key,
                     unsigned char* out, int out_length);
// Random callback for mbed TLS; non-zero when the platform source fails.
int myrand(void* context, unsigned char* out, size_t length);

#ifdef __cplusplus
}
#endif
