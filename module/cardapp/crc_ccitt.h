#pragma once
// The CRC that names the card's files: CRC-16/KERMIT (polynomial 0x1021
// bit-reflected, initial value 0, no final XOR).

extern const unsigned short crc_ccitt_table[256];

unsigned short crc_ccitt_byte(unsigned short crc, unsigned char c);
unsigned short crc_ccitt(const char* data, unsigned length);
// The file id of a named file: the CRC of the name up to its NUL.
unsigned short crc_ccitt_name(const char* name);
