// vtoken-ctl: sends one control command to a running vtoken.
#include <cstdio>
#include <string>

#include "client.h"

// Joins the words after an optional --socket PATH with single spaces, sends them as one line and
// prints the answer. The exit code is 0 for an answer starting "ok", 1 for another answer, and 2
// for wrong usage or a failed exchange.
int main(int argc, char** argv)
{
    std::string path;
    int i = 1;
    if (i + 1 < argc && std::string(argv[i]) == "--socket") {
        path = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: vtoken-ctl [--socket PATH] COMMAND [ARGS...]   (default socket: $VTOKEN_CONTROL)\n");
        return 2;
    }
    std::string line;
    for (; i < argc; ++i) {
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    std::string answer;
    if (!vtoken::control_command(line, answer, path)) {
        fprintf(stderr, "vtoken-ctl: %s\n", answer.c_str());
        return 2;
    }
    printf("%s\n", answer.c_str());
    return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}
