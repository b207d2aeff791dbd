// Times the calls a PKCS#11 application makes first (C_Initialize, the first
// C_GetSlotList, C_GetTokenInfo, C_OpenSession, C_Login, C_Finalize) for the
// module on the virtual token and for SoftHSM2 on a token in a temporary
// folder, in one run.
//   vtoken-harness run auto -- pkcs11_calls_bench [rounds] [module] [softhsm]
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"

extern char** environ;

namespace {

const char* kCalls[] = {"C_Initialize", "C_GetSlotList", "C_GetTokenInfo", "C_OpenSession", "C_Login", "C_Finalize"};
const int kCallCount = 6;

struct Module {
    void* lib = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

bool load(const std::string& path, Module& m) {
    m.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.lib) {
        fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m.lib, "C_GetFunctionList"));
    if (!get || get(&m.f) != CKR_OK || !m.f) {
        fprintf(stderr, "%s: no function list\n", path.c_str());
        return false;
    }
    return true;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One round of the six calls; false on a failed call.
bool round_of_calls(CK_FUNCTION_LIST_PTR f, const std::string& user_pin, double out[kCallCount]) {
    auto t = std::chrono::steady_clock::now();
    CK_RV rv = f->C_Initialize(nullptr);
    out[0] = ms_since(t);
    if (rv != CKR_OK) return fprintf(stderr, "C_Initialize: 0x%lx\n", rv), false;
    CK_ULONG n = 0;
    t = std::chrono::steady_clock::now();
    rv = f->C_GetSlotList(CK_TRUE, nullptr, &n);
    out[1] = ms_since(t);
    std::vector<CK_SLOT_ID> slots(n ? n : 1);
    if (rv == CKR_OK && n) rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n);
    if (rv != CKR_OK || n == 0) {
        fprintf(stderr, "C_GetSlotList: 0x%lx, %lu slots\n", rv, n);
        f->C_Finalize(nullptr);
        return false;
    }
    CK_TOKEN_INFO ti;
    t = std::chrono::steady_clock::now();
    rv = f->C_GetTokenInfo(slots[0], &ti);
    out[2] = ms_since(t);
    CK_SESSION_HANDLE h = 0;
    if (rv == CKR_OK) {
        t = std::chrono::steady_clock::now();
        rv = f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        out[3] = ms_since(t);
    }
    if (rv == CKR_OK) {
        t = std::chrono::steady_clock::now();
        rv = f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)user_pin.data(), user_pin.size());
        out[4] = ms_since(t);
    }
    if (rv != CKR_OK) fprintf(stderr, "token, session or login: 0x%lx\n", rv);
    // Finalised as applications leave: a session open and a user logged in.
    t = std::chrono::steady_clock::now();
    CK_RV frv = f->C_Finalize(nullptr);
    out[5] = ms_since(t);
    return rv == CKR_OK && frv == CKR_OK;
}

void report(const char* name, std::vector<std::vector<double>>& runs) {
    printf("%-10s", name);
    for (int c = 0; c < kCallCount; ++c) {
        std::vector<double> v;
        for (auto& r : runs) v.push_back(r[c]);
        std::sort(v.begin(), v.end());
        printf(" %9.3f/%-9.3f", v[v.size() / 2], v.back());
    }
    printf("\n");
}

// Runs a program and gives its standard output.
bool run_program(const std::vector<std::string>& argv, std::string& out) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
    posix_spawn_file_actions_addclose(&fa, fd[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fd[1]);
    if (rc != 0) {
        close(fd[0]);
        return false;
    }
    char buf[256];
    ssize_t k;
    while ((k = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)k);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A SoftHSM2 configuration in a fresh folder, with one initialised token.
bool prepare_softhsm(Module& m, const std::string& user_pin, std::string& dir) {
    char tmpl[] = "/tmp/pkcs11-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string tokens = dir + "/tokens";
    std::string conf = dir + "/softhsm2.conf";
    if (mkdir(tokens.c_str(), 0700) != 0) return false;
    FILE* fp = fopen(conf.c_str(), "w");
    if (!fp) return false;
    fprintf(fp, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n", tokens.c_str());
    fclose(fp);
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    CK_FUNCTION_LIST_PTR f = m.f;
    if (f->C_Initialize(nullptr) != CKR_OK) return false;
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    CK_RV rv = f->C_GetSlotList(CK_FALSE, &slot, &n);
    const char so[] = "so-pin-bench-0001";
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "bench", 5);
    if (rv == CKR_OK) rv = f->C_InitToken(slot, (CK_UTF8CHAR_PTR)so, strlen(so), label);
    CK_SESSION_HANDLE h = 0;
    n = 1;
    if (rv == CKR_OK) rv = f->C_GetSlotList(CK_TRUE, &slot, &n);
    if (rv == CKR_OK) rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    if (rv == CKR_OK) rv = f->C_Login(h, CKU_SO, (CK_UTF8CHAR_PTR)so, strlen(so));
    if (rv == CKR_OK) rv = f->C_InitPIN(h, (CK_UTF8CHAR_PTR)user_pin.data(), user_pin.size());
    f->C_Finalize(nullptr);
    if (rv != CKR_OK) fprintf(stderr, "SoftHSM2 token set-up: 0x%lx\n", rv);
    return rv == CKR_OK;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1) rounds = 1;
    std::string module = argc > 2 ? argv[2] : VQ_BENCH_MODULE;
    std::string softhsm = argc > 3 ? argv[3] : "/usr/lib/softhsm/libsofthsm2.so";
    if (!getenv("VTOKEN_READER")) {
        fprintf(stderr, "run under vtoken-harness (VTOKEN_READER not set)\n");
        return 2;
    }
    // The virtual token formatted with the test PINs (SO PIN, then user PIN).
    std::string pins;
    if (!run_program({VQ_BENCH_PREPARE, "Bench Token", "SN-BENCH-0000001"}, pins)) {
        fprintf(stderr, "cannot prepare the virtual token with %s\n", VQ_BENCH_PREPARE);
        return 1;
    }
    size_t nl = pins.find('\n');
    std::string user_pin = pins.substr(nl + 1);
    while (!user_pin.empty() && (user_pin.back() == '\n' || user_pin.back() == '\r')) user_pin.pop_back();

    Module ours, hsm;
    std::string hsm_dir;
    if (!load(module, ours) || !load(softhsm, hsm)) return 1;
    if (!prepare_softhsm(hsm, user_pin, hsm_dir)) return 1;

    std::vector<std::vector<double>> runs_ours, runs_hsm;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        double a[kCallCount] = {0}, b[kCallCount] = {0};
        ok = round_of_calls(ours.f, user_pin, a) && round_of_calls(hsm.f, user_pin, b);
        runs_ours.emplace_back(a, a + kCallCount);
        runs_hsm.emplace_back(b, b + kCallCount);
    }
    printf("milliseconds, median/max over %d rounds (each round: a fresh C_Initialize to C_Finalize)\n", rounds);
    printf("%-10s", "module");
    for (int c = 0; c < kCallCount; ++c) printf(" %-19s", kCalls[c]);
    printf("\n");
    report("vtoken", runs_ours);
    report("softhsm2", runs_hsm);
    // The SoftHSM2 folder goes with the run.
    run_program({"/bin/rm", "-rf", hsm_dir}, pins);
    return ok ? 0 : 1;
}
