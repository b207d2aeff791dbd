#pragma once
// Key records exchanged with the card.

// EC public key, 144 bytes: bit length, X and Y right-aligned in 68 bytes each.
struct struECCPublicBlob {
    unsigned int BitLen;
    unsigned char X[68];
    unsigned char Y[68];
    unsigned char Reserved[4];
};
static_assert(sizeof(struECCPublicBlob) == 144, "struECCPublicBlob is 144 bytes");
