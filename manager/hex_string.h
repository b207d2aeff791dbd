#pragma once
// Bytes to hex text and back, on buffers the caller owns and sizes.
class CHexString {
public:
    // 2 * count lower-case hex digits, high nibble first; no NUL is written.
    static bool FillStringWithHexBuff(const unsigned char* data, char* out, long count);
    // Reads 2 * count characters into count bytes. 0 all converted, 1 at the
    // first character that is not a hex digit (earlier pairs are written).
    static int FillHexBuffWithString(const char* hex, unsigned char* out, long count);
};
