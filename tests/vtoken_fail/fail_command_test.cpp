// "fail-command": the card answers a chosen status to chosen commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card.h"

using namespace vtoken;

namespace {

// Exercises the "fail-command" control directly on a Card object, without a reader in between. The
// cases arm a rule through control(), send one of two fixed commands and compare the status word
// taken from the end of the reply. They cover matching by instruction and class, the number of
// times a rule fires, the ways it is dropped, and arguments that must be refused.
uint16_t status_of(const Bytes& reply)
{
    return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back());
}

Bytes get_version() { return Bytes{0x00, 0xCA, 0x01, 0x02, 0x00}; }

Bytes health() { return Bytes{0x80, 0x05, 0x00, 0x00, 0x08}; }

// Turns a thrown exception into false with its message as the answer, so both ways of refusing
// arguments look alike to the tests.
bool control(Card& card, std::vector<std::string> args, std::string* answer = nullptr)
{
    std::string a;
    try {
        bool ok = card.control("fail-command", args, a);
        if (answer)
            *answer = a;
        return ok;
    } catch (const std::exception& e) {
        if (answer)
            *answer = e.what();
        return false;
    }
}

TEST(FailCommand, ChosenInstructionOnly)
{
    Card card;
    card.power_on();
    // Without "times" the rule fires once. The health command passes and does not use it up, the
    // first CA command gets 6A82 and the next one is answered normally.
    ASSERT_TRUE(control(card, {"CA", "6A82"}));
    EXPECT_EQ(status_of(card.transmit(health())), 0x9000);
    EXPECT_EQ(status_of(card.transmit(get_version())), 0x6A82);
    Bytes again = card.transmit(get_version());
    EXPECT_EQ(status_of(again), 0x9000);
    EXPECT_EQ(again.size(), 8u);
}

TEST(FailCommand, TimesClassAndClear)
{
    Card card;
    card.power_on();
    ASSERT_TRUE(control(card, {"CA", "6A82", "times", "2"}));
    EXPECT_EQ(status_of(card.transmit(get_version())), 0x6A82);
    EXPECT_EQ(status_of(card.transmit(get_version())), 0x6A82);
    EXPECT_EQ(status_of(card.transmit(get_version())), 0x9000);

    // A class that does not match leaves the command alone.
    ASSERT_TRUE(control(card, {"05", "6F00", "cla", "00"}));
    EXPECT_EQ(status_of(card.transmit(health())), 0x9000);
    ASSERT_TRUE(control(card, {"05", "6F00", "cla", "80"}));
    EXPECT_EQ(status_of(card.transmit(health())), 0x6F00);

    ASSERT_TRUE(control(card, {"CA", "6A82", "times", "5"}));
    ASSERT_TRUE(control(card, {"clear"}));
    EXPECT_EQ(status_of(card.transmit(get_version())), 0x9000);

    // A reset drops armed rules.
    ASSERT_TRUE(control(card, {"CA", "6A82"}));
    card.reset();
    EXPECT_EQ(status_of(card.transmit(get_version())), 0x9000);
}

TEST(FailCommand, BadArgumentsAreRefused)
{
    Card card;
    card.power_on();
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"CA"},
        {"CA", "9000"},
        {"CA", "0001"},
        {"1CA", "6A82"},
        {"CA", "6A82", "times"},
        {"CA", "6A82", "times", "0"},
        {"CA", "6A82", "times", "x"},
        {"CA", "6A82", "cla", "84"},
        {"CA", "6A82", "other", "1"},
        {"zz", "6A82"},
    };
    for (const auto& args : bad) {
        std::string answer;
        EXPECT_FALSE(control(card, args, &answer)) << answer;
    }
    // None of the refused calls may leave a rule armed.
    EXPECT_EQ(status_of(card.transmit(get_version())), 0x9000);
}

}  // namespace
