// Formats the virtual token in the harness's reader for the client tests:
// prepare_card LABEL SERIAL
#include <cstdio>

#include "token_test_card.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: prepare_card LABEL SERIAL\n");
        return 2;
    }
    std::string reader = token_test::reader();
    if (reader.empty()) {
        std::fprintf(stderr, "prepare_card: not running under vtoken-harness\n");
        return 2;
    }
    int rc = token_test::format_card(reader, argv[1], argv[2]);
    if (rc != 0) {
        std::fprintf(stderr, "prepare_card: format failed (%d)\n", rc);
        return 1;
    }
    std::printf("%s\n%s\n", token_test::kSoPin, token_test::kUserPin);
    return 0;
}
