#pragma once
// Card set-up for the token tests that run against the virtual token.
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"

class device_base;

namespace token_test {

extern const char kSoPin[];    // SO PIN of a formatted test card
extern const char kUserPin[];  // user PIN of a formatted test card

// The reader of the harness instance ($VTOKEN_READER).
std::string reader();

// Formats the card in the reader as the module's format does, with the
// deployment's device-authentication key and OEM identifier, the given
// label and serial number and the PINs above (SO 15 tries, user 10).
// Returns the card library result.
int format_card(const std::string& reader, const std::string& label, const std::string& serial);

// Number of commands the simulator has answered so far (-1 when unknown).
long commands_seen(const std::string& socket = "");

// A GET DATA read on a device handle.
int get_data(device_base* dev, int tag, std::vector<unsigned char>& out);

// PIN n verified in the card's security state (GET DATA 0x108 of the
// simulated card: bit 0 PIN 1, bit 1 PIN 2 in byte 1). A null device reads
// through a connection of its own to the reader.
bool card_pin_verified(device_base* dev, int pin, const std::string& reader = "");

// The remote-unblock response to a card challenge: AES-256-CMAC under the
// card's unblock key, computed with OpenSSL.
std::vector<unsigned char> unblock_response(const std::vector<unsigned char>& key,
                                            const std::vector<unsigned char>& challenge);

std::string hex(const std::vector<unsigned char>& b);

}  // namespace token_test
