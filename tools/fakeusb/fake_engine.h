// The card behind a fake USB token: ATR at power-on, one reply per APDU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace fakeusb {

class Engine {
public:
    virtual ~Engine() = default;
    virtual std::vector<uint8_t> power_on() = 0;
    virtual std::vector<uint8_t> transmit(const uint8_t* apdu, size_t n) = 0;
};

// The virtual token's engine when it is built, else a small echo card.
std::unique_ptr<Engine> make_engine();

}  // namespace fakeusb
