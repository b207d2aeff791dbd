#pragma once
// Key records the host exchanges with the card. Numbers are unsigned,
// big-endian and right-aligned in their fields; the host keeps the bit
// length in host byte order (the card side has it big-endian).

#include "card/card_blobs.h"  // struECCPublicBlob

// RSA public key, 264 bytes: bit length 1024 or 2048, modulus right-aligned
// in 256 bytes (a 1024-bit modulus fills offsets 132..259), exponent in 4.
struct struRSAPublicBlob {
    unsigned int BitLen;
    unsigned char Modulus[256];
    unsigned char PublicExponent[4];
};
static_assert(sizeof(struRSAPublicBlob) == 264, "struRSAPublicBlob is 264 bytes");

// RSA private key, 904 bytes: private exponent in 256 bytes, then the two
// primes and the three CRT values right-aligned in 128 bytes each.
struct struRSAPrivateBlob {
    unsigned int BitLen;
    unsigned char PrivateExponent[256];
    unsigned char Prime1[128];
    unsigned char Prime2[128];
    unsigned char Exponent1[128];    // d mod (p - 1)
    unsigned char Exponent2[128];    // d mod (q - 1)
    unsigned char Coefficient[128];  // q^-1 mod p
    unsigned char Reserved[4];
};
static_assert(sizeof(struRSAPrivateBlob) == 904, "struRSAPrivateBlob is 904 bytes");

// EC private key, 72 bytes: bit length 256 or 521, scalar right-aligned in 68.
struct struECCPrivateBlob {
    unsigned int BitLen;
    unsigned char PrivateKey[68];
};
static_assert(sizeof(struECCPrivateBlob) == 72, "struECCPrivateBlob is 72 bytes");

// Offsets the records are specified by.
static_assert(__builtin_offsetof(struRSAPublicBlob, Modulus) == 4, "modulus at 4");
static_assert(__builtin_offsetof(struRSAPublicBlob, PublicExponent) == 260, "exponent at 260");
static_assert(__builtin_offsetof(struRSAPrivateBlob, Prime1) == 260, "prime 1 at 260");
static_assert(__builtin_offsetof(struRSAPrivateBlob, Prime2) == 388, "prime 2 at 388");
static_assert(__builtin_offsetof(struRSAPrivateBlob, Exponent1) == 516, "exponent 1 at 516");
static_assert(__builtin_offsetof(struRSAPrivateBlob, Exponent2) == 644, "exponent 2 at 644");
static_assert(__builtin_offsetof(struRSAPrivateBlob, Coefficient) == 772, "coefficient at 772");
static_assert(__builtin_offsetof(struRSAPrivateBlob, Reserved) == 900, "reserved at 900");
static_assert(__builtin_offsetof(struECCPublicBlob, Y) == 72, "Y at 72");
