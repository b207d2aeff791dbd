#include "card.h"

#include <exception>

namespace vtoken {

void Registry::add(uint8_t cla, uint8_t ins, const std::string& name, Handler h)
{
    entries_[uint16_t(cla << 8 | ins)] = Entry{name, std::move(h)};
}

const Registry::Entry* Registry::find(uint8_t base_cla, uint8_t ins) const
{
    auto it = entries_.find(uint16_t(base_cla << 8 | ins));
    return it == entries_.end() ? nullptr : &it->second;
}

void Registry::add_control(const std::string& name, ControlHandler h) { controls_[name] = std::move(h); }

const ControlHandler* Registry::find_control(const std::string& name) const
{
    auto it = controls_.find(name);
    return it == controls_.end() ? nullptr : &it->second;
}

const Bytes& Card::default_atr()
{
    static const Bytes atr = [] {
        Bytes a{0x3B, 0x8C, 0x81, 0x31, 0xFE, 0x45,
                // category 80, pre-issuing data (tag 6, 10 bytes): "VTOKEN-SIM"
                0x80, 0x6A, 'V', 'T', 'O', 'K', 'E', 'N', '-', 'S', 'I', 'M'};
        uint8_t tck = 0;
        for (size_t i = 1; i < a.size(); ++i)
            tck ^= a[i];
        a.push_back(tck);
        return a;
    }();
    return atr;
}

Card::Card() : Card(CardState::factory()) {}

Card::Card(CardState state) : state_(std::move(state)), atr_(default_atr()) { register_all_commands(registry_); }

void Card::clear_session()
{
    session_ = Session{};
    for (auto& h : registry_.reset_hooks())
        h(*this);
}

const Bytes& Card::power_on()
{
    powered_ = true;
    clear_session();
    return atr_;
}

void Card::power_off()
{
    powered_ = false;
    session_ = Session{};
}

const Bytes& Card::reset() { return power_on(); }

void Card::replace_state(CardState s)
{
    state_ = std::move(s);
    clear_session();
}

bool Card::control(const std::string& name, const std::vector<std::string>& args, std::string& answer)
{
    const ControlHandler* h = registry_.find_control(name);
    if (!h)
        return false;
    answer = (*h)(*this, args);
    return true;
}

Response Card::process(const Command& cmd)
{
    const Registry::Entry* e = registry_.find(cmd.base_cla(), cmd.ins);
    if (!e)
        return Response(sw::kInsNotSupported);
    try {
        return e->handler(*this, cmd);
    } catch (const CardError& err) {
        return Response(err.sw);
    } catch (const std::exception&) {
        return Response(sw::kUnknown);
    }
}

Bytes Card::transmit(const uint8_t* apdu, size_t n)
{
    ++commands_;
    if (!powered_)
        power_on();
    Command wire;
    if (parse_command(apdu, n, wire) != ParseResult::kOk)
        return Response(sw::kWrongLength).encode();
    if (!Registry::known_class(wire.base_cla()))
        return Response(sw::kClaNotSupported).encode();

    Command plain = wire;
    SecureMessaging* sm = nullptr;
    if (wire.wrapped()) {
        sm = registry_.secure_messaging();
        if (!sm)
            return Response(sw::kSmNotSupported).encode();
        uint16_t status = sw::kSmDataIncorrect;
        bool ok = false;
        try {
            ok = sm->unwrap(*this, wire, plain, status);
        } catch (...) {
            ok = false;
        }
        if (!ok)
            return Response(status).encode();
        plain.secure = true;
    }

    Response r = process(plain);
    size_t limit = plain.ne;
    if (!plain.extended && plain.ne == 256 && registry_.long_reply(plain.base_cla(), plain.ins))
        limit = 65536;
    if (plain.has_le && r.sw == sw::kOk && r.data.size() > limit) {
        // More data than the command asked for.
        r = plain.extended || r.data.size() > 255 ? Response(sw::kWrongLength)
                                                  : Response(uint16_t(sw::kWrongLe | r.data.size()));
    }
    if (sm) {
        try {
            sm->wrap(*this, plain, r);
        } catch (...) {
            r = Response(sw::kUnknown);
        }
    }
    return r.encode();
}

}  // namespace vtoken
