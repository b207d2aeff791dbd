// vtoken: the virtual token. Connects to Debian's vpcd reader driver and
// answers its frames with the card engine.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "card.h"
#include "control.h"
#include "faults.h"

using namespace vtoken;

namespace {

// Runs a virtual card as a client of the vpcd reader driver: the parsed options feed a Simulator
// whose single-threaded loop waits on the vpcd connection, the control listener and its clients. A
// frame from vpcd is either a one-byte control code or a command APDU, which passes the armed
// faults and the card before its reply goes back. Control lines act on the same card and faults,
// and both paths save the state after a change. A stop signal just sets g_stop; run() then leaves
// its loop, disconnects, saves and removes the control socket.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string state_path;
    std::string control_path;
    Bytes atr;
    bool verbose = false;
};

// Written by the signal handler, hence sig_atomic_t. connect_vpcd() also sets it when the host
// cannot be parsed.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage()
{
    fprintf(stderr, "usage: vtoken --port N [--host ADDR] [--state FILE] [--control SOCKET] [--atr HEX] [-v]\n"
                    "Acts as the card in a vpcd virtual reader (see tools/vtoken/README.md).\n");
}

// Returns false for an unknown option, a missing value or a value out of range, and main() then
// prints the usage text.
bool parse_args(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument. When there is none it returns false, so the whole else-if
        // chain falls through to the final branch and the option is rejected.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--port" && value(v)) {
            char* end = nullptr;
            long p = strtol(v.c_str(), &end, 10);
            // The *end test rejects trailing text such as "80x"; an empty value parses as 0 and
            // fails the range test.
            if (!end || *end || p <= 0 || p > 65535)
                return false;
            o.port = int(p);
        } else if (a == "--host" && value(v)) {
            o.host = v;
        } else if (a == "--state" && value(v)) {
            o.state_path = v;
        } else if (a == "--control" && value(v)) {
            o.control_path = v;
        } else if (a == "--atr" && value(v)) {
            if (!from_hex(v, o.atr) || o.atr.size() < 2 || o.atr.size() > 33)
                return false;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else {
            return false;
        }
    }
    // Port 0 cannot be given, so it still means that --port was absent.
    return o.port != 0;
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads exactly n bytes; false on EOF, error or stop request.
bool read_all(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) {
            if (g_stop)
                return false;
            continue;
        }
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

void sleep_ms(unsigned ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep() stores the remaining time
    // in ts, so the loop below sleeps just the rest.
    struct timespec ts {
        time_t(ms / 1000), long(ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_stop) {
    }
}

// Owns the card, the faults and all sockets. A descriptor of -1 means closed, and the card is
// powered off whenever the vpcd connection is closed through disconnect().
class Simulator {
public:
    explicit Simulator(Options o) : opt_(std::move(o)) {}

    // Returns 2 when the state or the control socket cannot be set up, and 0 after a stop request.
    int run()
    {
        if (!load())
            return 2;
        if (!opt_.atr.empty())
            card_.set_atr(opt_.atr);
        if (!opt_.control_path.empty() && !open_control())
            return 2;
        log("vtoken: card for 127.0.0.1:%d%s", opt_.port, opt_.state_path.empty() ? "" : ", state file in use");
        while (!g_stop) {
            // While vpcd refuses the connection, the loop retries about every 50 ms and still
            // serves the control socket in between. With the card taken out no connection is
            // tried, and the wait below has no time limit.
            if (vpcd_ < 0 && inserted_ && !connect_vpcd()) {
                wait_events(50);
                continue;
            }
            wait_events(-1);
        }
        disconnect();
        std::string err;
        if (!opt_.state_path.empty() && !save_now(err))
            fprintf(stderr, "vtoken: %s\n", err.c_str());
        if (ctl_listen_ >= 0) {
            close(ctl_listen_);
            unlink(opt_.control_path.c_str());
        }
        for (auto& c : clients_)
            close(c.fd);
        return 0;
    }

private:
    struct Client {
        int fd;
        std::string buf;
    };

    template <class... A>
    void log(const char* fmt, A... a)
    {
        if (!opt_.verbose)
            return;
        fprintf(stderr, fmt, a...);
        fputc('\n', stderr);
    }

    // A file that does not exist means a new card, but one that fails to load stops the start, so
    // its contents are not overwritten with a blank state.
    bool load()
    {
        if (opt_.state_path.empty())
            return true;
        CardState s;
        std::string err;
        bool missing = false;
        if (load_state_file(opt_.state_path, s, err, &missing)) {
            card_.replace_state(std::move(s));
            saved_ = card_.state();
            return true;
        }
        if (!missing) {
            fprintf(stderr, "vtoken: %s\n", err.c_str());
            return false;
        }
        // A new card: write its blank state so that the file exists from the start.
        if (!save_now(err)) {
            fprintf(stderr, "vtoken: %s\n", err.c_str());
            return false;
        }
        return true;
    }

    // saved_ follows the card only after a successful write. After a failed one the two still
    // differ, so the next save_if_changed() tries again.
    bool save_now(std::string& err)
    {
        if (opt_.state_path.empty()) {
            err = "no state file";
            return false;
        }
        if (!save_state_file(opt_.state_path, card_.state(), err))
            return false;
        saved_ = card_.state();
        return true;
    }

    // Compares the whole state with the last one written, so commands that change nothing cause no
    // file write.
    void save_if_changed()
    {
        if (opt_.state_path.empty())
            return;
        if (card_.state() == saved_)
            return;
        std::string err;
        if (!save_now(err))
            fprintf(stderr, "vtoken: %s\n", err.c_str());
    }

    bool open_control()
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The >= keeps one byte for the terminating NUL, which the strcpy() below relies on.
        if (opt_.control_path.size() >= sizeof a.sun_path) {
            fprintf(stderr, "vtoken: control path too long\n");
            return false;
        }
        strcpy(a.sun_path, opt_.control_path.c_str());
        ctl_listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ctl_listen_ < 0)
            return false;
        struct stat st;
        // A socket left by an earlier run would make bind() fail. Only a socket is removed:
        // lstat() does not follow links, so a regular file or a symbolic link stays and bind()
        // reports the error.
        if (lstat(a.sun_path, &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(a.sun_path);
        // bind() creates the socket file under this mask, which leaves group and others without
        // access. The old mask comes back right after, so that later files are not affected.
        mode_t old = umask(077);
        int rc = bind(ctl_listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        umask(old);
        if (rc != 0 || listen(ctl_listen_, 8) != 0) {
            fprintf(stderr, "vtoken: cannot listen on %s: %s\n", a.sun_path, strerror(errno));
            return false;
        }
        return true;
    }

    // Makes one attempt and leaves vpcd_ at -1 on failure; run() decides when to try again.
    bool connect_vpcd()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(opt_.port));
        // Only a numeric IPv4 address parses, not a host name. Retrying could not help, so this
        // ends the main loop.
        if (inet_pton(AF_INET, opt_.host.c_str(), &a.sin_addr) != 1) {
            fprintf(stderr, "vtoken: bad host %s\n", opt_.host.c_str());
            g_stop = 1;
            close(fd);
            return false;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return false;
        }
        // Sends small replies at once instead of holding them back to be merged with later data.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        vpcd_ = fd;
        log("vtoken: connected to vpcd");
        return true;
    }

    // Does nothing without a connection, so error paths may call it again. The main loop
    // reconnects afterwards as long as inserted_ is set.
    void disconnect()
    {
        if (vpcd_ >= 0) {
            close(vpcd_);
            vpcd_ = -1;
            card_.power_off();
            log("vtoken: disconnected");
        }
    }

    // Waits for input on vpcd, the control socket or its clients (or timeout).
    void wait_events(int timeout_ms)
    {
        std::vector<pollfd> fds;
        if (vpcd_ >= 0)
            fds.push_back({vpcd_, POLLIN, 0});
        if (ctl_listen_ >= 0)
            fds.push_back({ctl_listen_, POLLIN, 0});
        for (auto& c : clients_)
            fds.push_back({c.fd, POLLIN, 0});
        // main() blocks the stop signals, and this empty mask lets them in only during ppoll().
        // One that arrives after the g_stop test in run() therefore still interrupts the wait
        // instead of being missed.
        sigset_t none;
        sigemptyset(&none);
        struct timespec ts {
            timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L
        };
        int n = ppoll(fds.data(), fds.size(), timeout_ms < 0 ? nullptr : &ts, &none);
        // Covers a timeout as well as an interrupting signal; run() tests g_stop next.
        if (n <= 0)
            return;
        // Walks fds in the order it was filled: vpcd, listener, clients. The index must advance
        // even if handle_vpcd() has just closed the connection, because the entry is still in fds.
        size_t i = 0;
        if (vpcd_ >= 0) {
            if (fds[i].revents)
                handle_vpcd();
            ++i;
        }
        if (ctl_listen_ >= 0) {
            if (fds[i].revents & POLLIN) {
                int c = accept4(ctl_listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    clients_.push_back({c, {}});
            }
            ++i;
        }
        // Collects descriptors rather than iterators, since handle_client() may erase entries of
        // clients_. A client accepted just above is not in fds and waits for the next round.
        std::vector<int> ready;
        for (; i < fds.size(); ++i)
            if (fds[i].revents)
                ready.push_back(fds[i].fd);
        for (int fd : ready)
            handle_client(fd);
    }

    void handle_vpcd()
    {
        int one = 1;
        // Linux does not keep this option set permanently, so it is renewed for each frame.
        setsockopt(vpcd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        uint8_t len[2];
        if (!read_all(vpcd_, len, 2)) {
            disconnect();
            return;
        }
        // The length is big-endian: 01 02 announces 258 bytes.
        size_t n = size_t(len[0]) << 8 | len[1];
        Bytes frame(n);
        if (n && !read_all(vpcd_, frame.data(), n)) {
            disconnect();
            return;
        }
        // A command APDU has at least four header bytes, so a length of 1 marks a control code. Of
        // these only code 4, the ATR request, gets an answer.
        if (n == 1) {
            switch (frame[0]) {
            case 0:
                card_.power_off();
                log("vtoken: power off");
                break;
            case 1:
                card_.power_on();
                log("vtoken: power on");
                break;
            case 2:
                card_.reset();
                log("vtoken: reset");
                break;
            case 4: send_frame(card_.atr()); break;
            default: log("vtoken: unknown control byte %u", unsigned(frame[0])); break;
            }
            return;
        }
        Faults::Plan plan = faults_.next(frame);
        if (plan.drop) {
            log("vtoken: fault: dropping the connection");
            disconnect();
            return;
        }
        Bytes reply;
        if (!plan.skip_card) {
            reply = card_.transmit(frame);
            // Saving comes before the reply, so a change is normally on disk by the time the
            // reader sees the answer.
            save_if_changed();
        }
        Faults::apply(plan, reply);
        if (frame.size() >= 4)
            log("vtoken: %02X %02X %02X %02X (%zu bytes) -> %zu bytes", frame[0], frame[1], frame[2], frame[3],
                frame.size(), reply.size());
        // This blocks the whole loop, so control clients wait too.
        if (plan.delay_ms)
            sleep_ms(plan.delay_ms);
        if (vpcd_ >= 0)
            send_frame(reply);
    }

    void send_frame(const Bytes& body)
    {
        // Length and body in one write: vpcd reads them separately and would
        // otherwise wait for a delayed ACK.
        Bytes out;
        out.reserve(body.size() + 2);
        // Big-endian length: a body of 258 bytes starts with 01 02.
        out.push_back(uint8_t(body.size() >> 8));
        out.push_back(uint8_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        if (!write_all(vpcd_, out.data(), out.size()))
            disconnect();
    }

    // Input may arrive in pieces, so an unfinished line stays in the client's buffer until its
    // newline comes. One read may also hold several lines, which are answered in order.
    void handle_client(int fd)
    {
        auto it = clients_.begin();
        while (it != clients_.end() && it->fd != fd)
            ++it;
        if (it == clients_.end())
            return;
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            close(fd);
            clients_.erase(it);
            return;
        }
        it->buf.append(buf, size_t(r));
        size_t nl;
        while ((nl = it->buf.find('\n')) != std::string::npos) {
            std::string line = it->buf.substr(0, nl);
            it->buf.erase(0, nl + 1);
            std::string answer = control(line) + "\n";
            if (!write_all(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size()))
                break;
        }
        // Limits an unfinished line to 1 MiB by closing the client.
        if (it->buf.size() > 1 << 20) {  // no line end in sight
            close(fd);
            clients_.erase(it);
        }
    }

    // Builds a fresh context for each line; its callbacks capture this and reach the same
    // connection state as the main loop.
    std::string control(const std::string& line)
    {
        ControlContext ctx{card_, faults_, nullptr, nullptr, nullptr};
        if (!opt_.state_path.empty())
            ctx.save = [this](std::string& err) { return save_now(err); };
        // Inserting tries to connect at once, so a status query right after can already show it.
        // If that fails, inserted_ stays set and run() keeps trying.
        ctx.set_inserted = [this](bool in) {
            inserted_ = in;
            if (!in)
                disconnect();
            else if (vpcd_ < 0)
                connect_vpcd();
        };
        ctx.status = [this]() {
            return std::string("connected=") + (vpcd_ >= 0 ? "1" : "0") + " inserted=" + (inserted_ ? "1" : "0");
        };
        std::string answer = handle_control_line(ctx, line);
        save_if_changed();
        return answer;
    }

    Options opt_;
    Card card_;
    Faults faults_;
    CardState saved_;  // what the state file holds
    int vpcd_ = -1;
    int ctl_listen_ = -1;
    // The wanted state, not the actual one: vpcd_ may be -1 while this is true.
    bool inserted_ = true;
    std::vector<Client> clients_;
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse_args(argc, argv, o)) {
        usage();
        return 2;
    }
    // The signals stay blocked outside ppoll(), so a stop request cannot cut a command or a state
    // save in half.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Simulator sim(std::move(o));
    return sim.run();
}
