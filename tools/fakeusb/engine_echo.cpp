// Stand-in card: answers every APDU with its own bytes followed by 90 00.
#include "fake_engine.h"

namespace fakeusb {
namespace {

class EchoEngine : public Engine {
public:
    std::vector<uint8_t> power_on() override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
    std::vector<uint8_t> transmit(const uint8_t* apdu, size_t n) override
    {
        std::vector<uint8_t> r(apdu, apdu + n);
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    }
};

}  // namespace

std::unique_ptr<Engine> make_engine() { return std::unique_ptr<Engine>(new EchoEngine()); }

}  // namespace fakeusb
