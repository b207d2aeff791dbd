// Fake USB token backed by the virtual token's card engine.
#include "fake_engine.h"

#include "card.h"

namespace fakeusb {
namespace {

class VtokenEngine : public Engine {
public:
    std::vector<uint8_t> power_on() override { return card_.power_on(); }
    std::vector<uint8_t> transmit(const uint8_t* apdu, size_t n) override { return card_.transmit(apdu, n); }

private:
    vtoken::Card card_;
};

}  // namespace

std::unique_ptr<Engine> make_engine() { return std::unique_ptr<Engine>(new VtokenEngine()); }

}  // namespace fakeusb
