// PIN and authentication commands: key installation (84 31), GET CHALLENGE
// and the random generator (00 84 P1 0/1), EXTERNAL AUTHENTICATE (00 82),
// INTERNAL AUTHENTICATE (00 88), VERIFY (00 20), PIN and secret-key
// information (80 32), CHANGE PIN (84 33), UNBLOCK / UNLOAD PIN (84 34) and
// CLEAR SECURITY STATE (80 35).
//
// A PIN is proved with AES-128-ECB(SHA-256(PIN)[0..15], challenge) over the
// 16-byte challenge of the GET CHALLENGE just before; a device key with
// AES-256-ECB(key, challenge) over a 32-byte challenge. A challenge serves one
// proof. The card keeps only SHA-256(PIN)[0..15] of a PIN. See README.md.
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <stdexcept>

#include "card_keys.h"

using namespace vtoken;
using namespace vtoken::keys;

namespace {

constexpr uint16_t kRefDataNotFound = 0x6A88;
constexpr size_t kMaxRandom = 2048;
constexpr const char* kUnblockKey = "unblock_key";
constexpr const char* kUnblockTries = "unblock_tries";
constexpr uint8_t kUnblockMaxTries = 10;

uint8_t prop8(const Props& p, const std::string& name, uint8_t fallback = 0)
{
    return uint8_t(prop_uint(p, name, fallback));
}

void require_secure(const Command& c)
{
    if (!c.secure)
        throw CardError{sw::kSecurityNotSatisfied};
}

// Takes the session's challenge; it serves one proof only.
Bytes take_challenge(Card& card, size_t want)
{
    Bytes ch = std::move(card.session().challenge);
    card.session().challenge.clear();
    if (ch.size() != want)
        throw CardError{sw::kConditionsNotSatisfied};
    return ch;
}

// AES-CMAC with a 32-byte key (16-byte tag).
Bytes cmac256(const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t len = 0;
    bool ok = ctx && key.size() == 32 && EVP_MAC_init(ctx, key.data(), key.size(), params) &&
              EVP_MAC_update(ctx, data.data(), data.size()) && EVP_MAC_final(ctx, out.data(), &len, out.size()) &&
              len == 16;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok)
        throw CardError{sw::kUnknown};
    return out;
}

// Counts a failed proof: 63Cx with the tries left, 6983 once none are left.
uint16_t fail_try(uint8_t& left)
{
    if (left > 0)
        --left;
    return uint16_t(0x63C0 | (left & 0x0F));
}

// Checks a PIN proof over the 16-byte challenge; counts tries.
void check_pin_proof(Pin& pin, const Bytes& challenge, const uint8_t* proof, size_t n)
{
    if (pin.tries_left == 0)
        throw CardError{sw::kAuthBlocked};
    Bytes want = aes_ecb(true, pin.value, challenge);
    bool ok = n == 16 && CRYPTO_memcmp(want.data(), proof, 16) == 0;
    wipe(want);
    if (!ok)
        throw CardError{fail_try(pin.tries_left)};
    pin.tries_left = pin.max_tries;
}

void set_pin_value(Pin& pin, const uint8_t* value, size_t n, uint8_t state)
{
    if (n < 1 || n > 32)
        throw CardError{sw::kWrongLength};
    wipe(pin.value);
    pin.value = pin_key(value, n);
    pin.tries_left = pin.max_tries;
    set_prop_uint(pin.props, "state", state, 1);
}

Pin& pin_or_fail(Card& card, uint32_t number)
{
    Pin* p = find_pin(card, number);
    if (!p)
        throw CardError{kRefDataNotFound};
    return *p;
}

// 84 31 P1 00: id, algorithm, tries, type, type, value[32], ac1, ac2, option 1, option 2.
Response install_key(Card& card, const Command& c)
{
    require_secure(c);
    if (c.data.size() != 44)
        return Response(sw::kWrongLength);
    // Installing keys needs an authenticated device (the format authenticates first).
    if (card.session().authenticated_keys.empty())
        return Response(sw::kSecurityNotSatisfied);
    const uint8_t* d = c.data.data();
    if (d[6] != d[7])
        return Response(sw::kWrongData);
    uint32_t id = folder_id(current_folder(card), d[0]);
    if (d[6] == 0x82) {
        // The value is zero-padded: the PIN is the bytes before the padding.
        size_t n = 32;
        while (n > 0 && d[8 + n - 1] == 0)
            --n;
        if (n == 0 || d[5] == 0)
            return Response(sw::kWrongData);
        Pin pin;
        pin.max_tries = d[5];
        pin.value = pin_key(d + 8, n);
        pin.tries_left = pin.max_tries;
        set_prop_uint(pin.props, "alg", be32(d + 1), 4);
        set_prop_uint(pin.props, "ac1", d[40], 1);
        set_prop_uint(pin.props, "ac2", d[41], 1);
        set_prop_uint(pin.props, "opt1", d[42], 1);
        set_prop_uint(pin.props, "opt2", d[43], 1);
        set_prop_uint(pin.props, "state", 0, 1);
        card.state().pins[id] = pin;
        return Response(sw::kOk);
    }
    if (d[6] == 0x84) {
        Key k;
        k.type = be32(d + 1);
        k.value.assign(d + 8, d + 40);
        set_prop_uint(k.props, "kind", 0x84, 1);
        set_prop_uint(k.props, "ac1", d[40], 1);
        set_prop_uint(k.props, "ac2", d[41], 1);
        set_prop_uint(k.props, "saved", 0, 1);
        card.state().keys[id] = k;
        return Response(sw::kOk);
    }
    return Response(sw::kWrongData);
}

// 00 84 P1 00 (challenge, kept for the next proof) and P1 01 (random bytes).
Response get_challenge(Card& card, const Command& c)
{
    if (!c.data.empty() || !c.has_le)
        return Response(sw::kWrongLength);
    if (c.p2 != 0 || c.p1 > 1)
        return Response(sw::kIncorrectP1P2);
    if (c.ne == 0 || c.ne > kMaxRandom)
        return Response(sw::kWrongLength);
    Bytes r = random_bytes(c.ne);
    if (c.p1 == 0)
        card.session().challenge = r;
    return Response(r, sw::kOk);
}

// 00 82 00 key: AES-256-ECB(device key, 32-byte challenge).
Response external_auth(Card& card, const Command& c)
{
    if (c.p1 != 0)
        return Response(sw::kIncorrectP1P2);
    auto it = card.state().keys.find(c.p2);
    Bytes ch = std::move(card.session().challenge);
    card.session().challenge.clear();
    if (it == card.state().keys.end() || it->second.value.size() != 32)
        return Response(kRefDataNotFound);
    Key& k = it->second;
    uint8_t left = prop8(k.props, "tries", 1);
    if (left == 0)
        return Response(sw::kAuthBlocked);
    if (ch.size() != 32)
        return Response(sw::kConditionsNotSatisfied);
    if (c.data.size() != 32)
        return Response(sw::kWrongLength);
    Bytes want = aes_ecb(true, k.value, ch);
    bool ok = CRYPTO_memcmp(want.data(), c.data.data(), 32) == 0;
    wipe(want);
    if (!ok) {
        uint16_t status = fail_try(left);
        set_prop_uint(k.props, "tries", left, 1);
        return Response(status);
    }
    set_prop_uint(k.props, "tries", prop8(k.props, "max_tries", left), 1);
    card.session().authenticated_keys.insert(c.p2);
    return Response(sw::kOk);
}

// 00 88 00 02: AES-CMAC of the host's bytes under device key 2.
Response internal_auth(Card& card, const Command& c)
{
    if (c.p1 != 0 || c.p2 != 2)
        return Response(sw::kIncorrectP1P2);
    if (c.data.empty() || c.data.size() > 256)
        return Response(sw::kWrongLength);
    auto it = card.state().keys.find(2);
    if (it == card.state().keys.end() || it->second.value.size() != 32)
        return Response(kRefDataNotFound);
    return Response(cmac256(it->second.value, c.data), sw::kOk);
}

// 00 20 P1 PIN: the proof (P1 0 and 1 alike); no data asks for the state.
Response verify(Card& card, const Command& c)
{
    if (c.p1 > 1)
        return Response(sw::kIncorrectP1P2);
    Pin& pin = pin_or_fail(card, c.p2);
    if (c.data.empty()) {
        if (pin.tries_left == 0)
            return Response(sw::kAuthBlocked);
        if (card.session().verified_pins.count(c.p2))
            return Response(sw::kOk);
        return Response(uint16_t(0x63C0 | (pin.tries_left & 0x0F)));
    }
    if (pin.tries_left == 0)
        return Response(sw::kAuthBlocked);
    card.session().verified_pins.erase(c.p2);
    Bytes ch = take_challenge(card, 16);
    check_pin_proof(pin, ch, c.data.data(), c.data.size());
    card.session().verified_pins.insert(c.p2);
    return Response(sw::kOk);
}

// 80 32 00 PIN: PIN information; 80 32 count key: secret-key records.
Response get_info(Card& card, const Command& c)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    Bytes out;
    if (c.p1 == 0) {
        Pin& pin = pin_or_fail(card, c.p2);
        put_be32(out, uint32_t(prop_uint(pin.props, "alg", 0x40002000)));
        out.push_back(pin.max_tries);
        out.push_back(pin.tries_left);
        out.push_back(prop8(pin.props, "ac1", 0xFF));
        out.push_back(prop8(pin.props, "ac2", 0xFF));
        out.push_back(prop8(pin.props, "opt1"));
        out.push_back(prop8(pin.props, "opt2"));
        out.push_back(prop8(pin.props, "state"));
        return Response(out, sw::kOk);
    }
    for (unsigned i = 0; i < c.p1; ++i) {
        Key* k = find_secret_key(card, c.p2 + i);
        if (!k)
            break;
        put_be32(out, k->type);
        out.push_back(prop8(k->props, "saved"));
        out.push_back(prop8(k->props, "ac1", 0xFF));
        out.push_back(prop8(k->props, "ac2", 0xFF));
        out.insert(out.end(), 4, 0);
    }
    if (out.empty())
        return Response(kRefDataNotFound);
    return Response(out, sw::kOk);
}

// The remote-unblock response to the last challenge: CMAC under the card's unblock key.
void check_unblock_response(Card& card, const Bytes& challenge, const uint8_t* resp, size_t n)
{
    auto it = card.state().config.find(kUnblockKey);
    if (it == card.state().config.end() || it->second.size() != 32)
        throw CardError{kRefDataNotFound};
    uint8_t left = prop8(card.state().config, kUnblockTries, kUnblockMaxTries);
    if (left == 0)
        throw CardError{sw::kAuthBlocked};
    if (challenge.size() < 8 || challenge.size() > 32)
        throw CardError{sw::kConditionsNotSatisfied};
    Bytes want = cmac256(it->second, challenge);
    bool ok = n == 16 && CRYPTO_memcmp(want.data(), resp, 16) == 0;
    if (!ok) {
        uint16_t status = fail_try(left);
        set_prop_uint(card.state().config, kUnblockTries, left, 1);
        throw CardError{status};
    }
    set_prop_uint(card.state().config, kUnblockTries, kUnblockMaxTries, 1);
}

// 84 33 P1 PIN: proof || new value. A 32-byte proof with 32 new bytes
// replaces device key P2 (proved with that key over a 32-byte challenge).
Response change_pin(Card& card, const Command& c)
{
    require_secure(c);
    if (c.p1 > 1)
        return Response(sw::kIncorrectP1P2);
    const Bytes& d = c.data;
    Bytes& pending = card.session().challenge;
    if (c.p1 == 0 && pending.size() == 32 && d.size() == 64) {
        auto it = card.state().keys.find(c.p2);
        Bytes ch = take_challenge(card, 32);
        if (it == card.state().keys.end() || it->second.value.size() != 32)
            return Response(kRefDataNotFound);
        Key& k = it->second;
        uint8_t left = prop8(k.props, "tries", 1);
        if (left == 0)
            return Response(sw::kAuthBlocked);
        Bytes want = aes_ecb(true, k.value, ch);
        bool ok = CRYPTO_memcmp(want.data(), d.data(), 32) == 0;
        wipe(want);
        if (!ok) {
            uint16_t status = fail_try(left);
            set_prop_uint(k.props, "tries", left, 1);
            return Response(status);
        }
        wipe(k.value);
        k.value.assign(d.begin() + 32, d.end());
        set_prop_uint(k.props, "tries", prop8(k.props, "max_tries", left), 1);
        return Response(sw::kOk);
    }
    Pin& pin = pin_or_fail(card, c.p2);
    if (d.size() < 17) {
        card.session().challenge.clear();
        return Response(sw::kWrongLength);
    }
    if (c.p1 == 0) {
        Bytes ch = take_challenge(card, 16);
        check_pin_proof(pin, ch, d.data(), 16);
    } else {
        Bytes ch = std::move(card.session().challenge);
        card.session().challenge.clear();
        check_unblock_response(card, ch, d.data(), 16);
    }
    set_pin_value(pin, d.data() + 16, d.size() - 16, 0);
    return Response(sw::kOk);
}

// 84 34 00 PIN: SO-PIN proof || new value; 84 34 01 PIN: unblock response ||
// new value; 84 34 02 PIN: UNLOAD PIN, the new value alone.
Response unblock_pin(Card& card, const Command& c)
{
    require_secure(c);
    const Bytes& d = c.data;
    if (c.p1 == 2) {
        Session& s = card.session();
        if (s.authenticated_keys.empty() || !s.verified_pins.count(ac::kOfficerPin))
            return Response(sw::kSecurityNotSatisfied);
        Pin& pin = pin_or_fail(card, c.p2);
        set_pin_value(pin, d.data(), d.size(), 1);
        return Response(sw::kOk);
    }
    if (c.p1 > 2)
        return Response(sw::kIncorrectP1P2);
    Pin& pin = pin_or_fail(card, c.p2);
    if (d.size() < 17) {
        card.session().challenge.clear();
        return Response(sw::kWrongLength);
    }
    if (c.p1 == 0) {
        Pin& so = pin_or_fail(card, ac::kOfficerPin);
        Bytes ch = take_challenge(card, 16);
        check_pin_proof(so, ch, d.data(), 16);
    } else {
        Bytes ch = std::move(card.session().challenge);
        card.session().challenge.clear();
        check_unblock_response(card, ch, d.data(), 16);
    }
    set_pin_value(pin, d.data() + 16, d.size() - 16, 1);
    card.session().verified_pins.erase(c.p2);
    return Response(sw::kOk);
}

// 80 35: drops verified PINs and authenticated keys.
Response clear_security(Card& card, const Command& c)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    card.session().verified_pins.clear();
    card.session().authenticated_keys.clear();
    return Response(sw::kOk);
}

}  // namespace

VTOKEN_COMMANDS(cmd_pin)
{
    registry.add(0x80, 0x31, "InstallKey", install_key);
    registry.add(0x00, 0x84, "GetChallenge", get_challenge);
    registry.add(0x00, 0x82, "ExternalAuth", external_auth);
    registry.add(0x00, 0x88, "InternalAuth", internal_auth);
    registry.add(0x00, 0x20, "VerifyPIN", verify);
    registry.add(0x80, 0x32, "GetPINInfo", get_info);
    registry.add(0x80, 0x33, "ChangePIN", change_pin);
    registry.add(0x80, 0x34, "UnblockPIN", unblock_pin);
    registry.add(0x80, 0x35, "ClearSecureState", clear_security);
    // "unblock-response": the response to the current challenge (what the
    // administrator computes with the unblock key, see README.md).
    registry.add_control("unblock-response", [](Card& card, const std::vector<std::string>&) {
        auto it = card.state().config.find(kUnblockKey);
        if (it == card.state().config.end() || it->second.size() != 32)
            throw std::runtime_error("no unblock key (config set unblock_key HEX)");
        const Bytes& ch = card.session().challenge;
        if (ch.size() < 8 || ch.size() > 32)
            throw std::runtime_error("no challenge of 8 to 32 bytes");
        return to_hex(cmac256(it->second, ch));
    });
    registry.add_control("pin-info", [](Card& card, const std::vector<std::string>& args) {
        if (args.size() != 1)
            throw std::runtime_error("usage: pin-info ID");
        uint32_t id = uint32_t(std::stoul(args[0], nullptr, 0));
        auto it = card.state().pins.find(id);
        if (it == card.state().pins.end())
            throw std::runtime_error("no such PIN");
        return "tries=" + std::to_string(it->second.tries_left) + " max=" + std::to_string(it->second.max_tries);
    });
}
