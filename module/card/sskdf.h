#pragma once
// Single-step key derivation (NIST SP 800-56C, hash option):
// out = H(1 || Z || info) || H(2 || Z || info) || ... truncated to out_length.
// Z is (z_bits + 7) / 8 bytes; only the low 16 bits of z_bits and info_length count.

#include "base/vq_export.h"

VQ_EXPORT_C int SSKDF_SHA256_Derivation(const char* Z, unsigned z_bits, const char* info, unsigned info_length,
                                        unsigned char* out, unsigned out_length);
VQ_EXPORT_C int SSKDF_SHA384_Derivation(const char* Z, unsigned z_bits, const char* info, unsigned info_length,
                                        unsigned char* out, unsigned out_length);
#ifdef __cplusplus
extern "C"
#endif
    int
    SSKDF_SHA512_Derivation(const char* Z, unsigned z_bits, const char* info, unsigned info_length, unsigned char* out,
                            unsigned out_length);
