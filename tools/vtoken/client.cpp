/*
 * Exchanges one request line for one answer line over a Unix stream socket, and runs a helper
 * program as a child process. control_command opens a new connection for each call, and control_ok
 * reduces its result to yes or no. harness_command is separate and works through fork, exec and
 * wait. The two parts share no state beyond the environment variables they read.
 */
#include "client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vtoken {

bool control_command(const std::string& line, std::string& answer, const std::string& socket_path)
{
    std::string path = socket_path;
    if (path.empty()) {
        const char* env = getenv("VTOKEN_CONTROL");
        if (!env) {
            answer = "VTOKEN_CONTROL is not set";
            return false;
        }
        path = env;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the strcpy below relies on. A
    // newline inside the line would end the request early.
    if (path.size() >= sizeof a.sun_path || line.find('\n') != std::string::npos) {
        answer = "bad control path or line";
        return false;
    }
    strcpy(a.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        answer = strerror(errno);
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        answer = std::string("cannot reach ") + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    struct timeval tv {
        30, 0
    };
    // The limit applies to each recv, not to the whole answer: 30 seconds without a byte make recv
    // fail, which ends in "no answer".
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        ssize_t w = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            answer = "send failed";
            close(fd);
            return false;
        }
        done += size_t(w);
    }
    answer.clear();
    char c;
    for (;;) {
        ssize_t r = recv(fd, &c, 1, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            close(fd);
            answer = "no answer";
            return false;
        }
        if (c == '\n')
            break;
        answer.push_back(c);
    }
    close(fd);
    return true;
}

bool control_ok(const std::string& line, const std::string& socket_path)
{
    std::string answer;
    return control_command(line, answer, socket_path) && answer.compare(0, 2, "ok") == 0;
}

int harness_command(const std::string& subcommand)
{
    const char* harness = getenv("VTOKEN_HARNESS");
    const char* dir = getenv("VTOKEN_DIR");
    if (!harness || !dir)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execl(harness, harness, subcommand.c_str(), dir, static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the parent, which then returns 127.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vtoken
