// The virtual token's card engine: one APDU in, one reply out.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apdu.h"
#include "card_state.h"

namespace vtoken {

class Card;

using Handler = std::function<Response(Card&, const Command&)>;

// Text control commands that a family adds to the control socket
// ("<name> args..."); the result is the answer line without "ok ".
// Throw std::runtime_error to answer an error.
using ControlHandler = std::function<std::string(Card&, const std::vector<std::string>& args)>;

// Secure messaging, installed by the family that sets up the channel.
class SecureMessaging {
public:
    virtual ~SecureMessaging() = default;
    // Turns a wrapped command (CLA bit 0x04) into its plain form; false with
    // `status` set when the command must be refused.
    virtual bool unwrap(Card& card, const Command& wrapped, Command& plain, uint16_t& status) = 0;
    // Wraps the reply to a wrapped command in place.
    virtual void wrap(Card& card, const Command& plain, Response& reply) = 0;
};

class Registry {
public:
    struct Entry {
        std::string name;
        Handler handler;
    };

    // CLA classes the card answers (plain classes, without bit 0x04).
    static bool known_class(uint8_t base_cla) { return base_cla == 0x00 || base_cla == 0x80 || base_cla == 0xF0; }

    // Registers a command; a second registration of the same CLA/INS replaces the first.
    void add(uint8_t cla, uint8_t ins, const std::string& name, Handler h);
    const Entry* find(uint8_t base_cla, uint8_t ins) const;

    void add_control(const std::string& name, ControlHandler h);
    const ControlHandler* find_control(const std::string& name) const;

    void set_secure_messaging(std::shared_ptr<SecureMessaging> sm) { sm_ = std::move(sm); }
    SecureMessaging* secure_messaging() const { return sm_.get(); }

    // A command whose reply may go beyond a short Le of 00 (256 bytes), as the
    // token answers key records and RSA-2048 results to short commands.
    void allow_long_reply(uint8_t cla, uint8_t ins) { long_reply_.insert(uint16_t(cla << 8 | ins)); }
    bool long_reply(uint8_t base_cla, uint8_t ins) const
    {
        return long_reply_.count(uint16_t(base_cla << 8 | ins)) != 0;
    }

    // Called once when the card is powered on or reset, after the session was cleared.
    void add_reset_hook(std::function<void(Card&)> h) { reset_hooks_.push_back(std::move(h)); }
    const std::vector<std::function<void(Card&)>>& reset_hooks() const { return reset_hooks_; }

private:
    std::map<uint16_t, Entry> entries_;
    std::map<std::string, ControlHandler> controls_;
    std::shared_ptr<SecureMessaging> sm_;
    std::vector<std::function<void(Card&)>> reset_hooks_;
    std::set<uint16_t> long_reply_;
};

// Fills a registry with every command family (generated from the cmd_*.cpp files).
void register_all_commands(Registry& r);

// Security state and everything else that a reset clears.
struct Session {
    std::set<uint32_t> verified_pins;
    std::set<uint32_t> authenticated_keys;
    std::vector<uint16_t> current_df{0x3F00};  // path from the MF
    bool ef_selected = false;
    uint16_t current_ef = 0;
    Bytes challenge;  // last GET CHALLENGE, single use

    // Volatile per-family data (hash contexts, channel keys, session keys...).
    template <class T>
    T& ext(const std::string& key)
    {
        auto it = ext_.find(key);
        if (it == ext_.end())
            it = ext_.emplace(key, std::make_shared<T>()).first;
        return *std::any_cast<std::shared_ptr<T>&>(it->second);
    }
    bool has_ext(const std::string& key) const { return ext_.count(key) != 0; }
    void drop_ext(const std::string& key) { ext_.erase(key); }

private:
    std::map<std::string, std::any> ext_;
};

class Card {
public:
    Card();  // blank card
    explicit Card(CardState state);

    // Answer-to-reset: TS 3B, T0 8C, TD1 81 (T=1, TD2 follows), TD2 31
    // (T=1, TA3 TB3 follow), TA3 FE (IFSC 254), TB3 45, 12 historical bytes, TCK.
    static const Bytes& default_atr();
    const Bytes& atr() const { return atr_; }
    void set_atr(Bytes atr) { atr_ = std::move(atr); }

    // Power and reset: a power-on or reset clears the session (security
    // state), the persistent state stays.
    const Bytes& power_on();
    void power_off();
    const Bytes& reset();
    bool powered() const { return powered_; }

    // Processes one command APDU and returns data || SW1 SW2.
    Bytes transmit(const uint8_t* apdu, size_t n);
    Bytes transmit(const Bytes& apdu) { return transmit(apdu.data(), apdu.size()); }

    // Runs a control command of a family ("name args"); false if unknown.
    bool control(const std::string& name, const std::vector<std::string>& args, std::string& answer);

    CardState& state() { return state_; }
    const CardState& state() const { return state_; }
    Session& session() { return session_; }
    Registry& registry() { return registry_; }
    void replace_state(CardState s);  // also clears the session

    uint64_t commands_seen() const { return commands_; }

private:
    Response process(const Command& cmd);
    void clear_session();

    Registry registry_;
    CardState state_;
    Session session_;
    Bytes atr_;
    bool powered_ = false;
    uint64_t commands_ = 0;
};

}  // namespace vtoken

// Defines the registration function of one command family; the file
// cmd_<family>.cpp must contain exactly one VTOKEN_COMMANDS(cmd_<family>).
#define VTOKEN_COMMANDS(family) void vtoken_register_##family(::vtoken::Registry& registry)
