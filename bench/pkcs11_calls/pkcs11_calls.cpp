// Times the calls a PKCS#11 application makes first (C_Initialize, the first
// C_GetSlotList, C_GetTokenInfo, C_OpenSession, C_Login, C_Finalize) for the
// module on the virtual token and for SoftHSM2 on a token in a temporary
// folder, in one run. Then counts the card commands (the simulator's trace)
// and times the calls that talk to the card, against their budgets, for the
// module and, when given, another build of it in interleaved rounds.
//   vtoken-harness run auto -- pkcs11_calls_bench [rounds] [module] [softhsm] [other module]
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/x509.h>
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
#include "client.h"

// Measures PKCS#11 modules in two passes. main loads both modules, prepares their tokens and runs
// round_of_calls on each in turn, collecting six times per round for report. It then makes a
// throwaway certificate and runs command_round, where measured brackets a call with two trace_take
// reads and files the command count and the time under a name in a Table. Rows are matched by that
// name across rounds, between the two builds and in the figures derived at the end. A round has to
// leave the module finalised, because the next one starts with C_Initialize.
extern char** environ;

namespace {

// The position of a name here is the index round_of_calls uses in its out array, so a call added
// or moved must change in both places and in kCallCount.
const char* kCalls[] = {"C_Initialize", "C_GetSlotList", "C_GetTokenInfo", "C_OpenSession", "C_Login", "C_Finalize"};
const int kCallCount = 6;

// The function list belongs to the loaded library, so f is usable only while lib stays open; it is
// kept open until the program ends.
struct Module {
    void* lib = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

bool load(const std::string& path, Module& m)
{
    // RTLD_LOCAL keeps the C_ functions that the modules export under the same names apart.
    // RTLD_NOW resolves symbols at load time, so that work does not end up in the first timed
    // calls and an unresolved symbol fails here.
    m.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.lib) {
        fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    // C_GetFunctionList is the one symbol looked up by name; the other calls go through the table
    // it returns. It may be called before C_Initialize.
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m.lib, "C_GetFunctionList"));
    if (!get || get(&m.f) != CKR_OK || !m.f) {
        fprintf(stderr, "%s: no function list\n", path.c_str());
        return false;
    }
    return true;
}

// The steady clock does not jump when the system time is set, so a difference can't turn negative.
double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One round of the six calls; false on a failed call.
bool round_of_calls(CK_FUNCTION_LIST_PTR f, const std::string& user_pin, double out[kCallCount])
{
    auto t = std::chrono::steady_clock::now();
    CK_RV rv = f->C_Initialize(nullptr);
    out[0] = ms_since(t);
    if (rv != CKR_OK)
        return fprintf(stderr, "C_Initialize: 0x%lx\n", rv), false;
    CK_ULONG n = 0;
    t = std::chrono::steady_clock::now();
    // Only this first call is timed. With a null list it asks just for the number of slots that
    // hold a token; the second call, which fetches the slot numbers, stays outside the
    // measurement.
    rv = f->C_GetSlotList(CK_TRUE, nullptr, &n);
    out[1] = ms_since(t);
    // At least one element, so that slots[0] exists even when the count came back as zero.
    std::vector<CK_SLOT_ID> slots(n ? n : 1);
    if (rv == CKR_OK && n)
        rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n);
    // An empty list is a failure too, although rv is CKR_OK then. C_Initialize has already
    // succeeded here, so this exit must finalise before it returns.
    if (rv != CKR_OK || n == 0) {
        fprintf(stderr, "C_GetSlotList: 0x%lx, %lu slots\n", rv, n);
        f->C_Finalize(nullptr);
        return false;
    }
    CK_TOKEN_INFO ti;
    t = std::chrono::steady_clock::now();
    rv = f->C_GetTokenInfo(slots[0], &ti);
    out[2] = ms_since(t);
    // From here a failed call skips the ones after it but not C_Finalize. The entries skipped keep
    // the zeros that main put into out.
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
    if (rv != CKR_OK)
        fprintf(stderr, "token, session or login: 0x%lx\n", rv);
    // Finalised as applications leave: a session open and a user logged in.
    t = std::chrono::steady_clock::now();
    CK_RV frv = f->C_Finalize(nullptr);
    out[5] = ms_since(t);
    // Both results count: rv holds the first failure among the token, session and login calls, and
    // frv that of C_Finalize alone.
    return rv == CKR_OK && frv == CKR_OK;
}

// Turns the rows of rounds into columns of calls and prints the median and the maximum of each.
// The median is the element at size / 2 after sorting: index 2 of five rounds, and also index 2,
// the upper middle one, of four. There must be at least one round; main sees to that by raising
// the round count to 1.
void report(const char* name, std::vector<std::vector<double>>& runs)
{
    printf("%-10s", name);
    for (int c = 0; c < kCallCount; ++c) {
        std::vector<double> v;
        for (auto& r : runs)
            v.push_back(r[c]);
        std::sort(v.begin(), v.end());
        printf(" %9.3f/%-9.3f", v[v.size() / 2], v.back());
    }
    printf("\n");
}

// Runs a program and gives its standard output.
bool run_program(const std::vector<std::string>& argv, std::string& out, bool quiet = false)
{
    // fd[0] is the end read here, fd[1] the end that becomes the child's standard output.
    int fd[2];
    if (pipe(fd) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
    posix_spawn_file_actions_addclose(&fa, fd[0]);
    if (quiet)
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The pointers borrow the strings in argv, which outlive the spawn. The closing null marks the
    // end of the list for the child.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first element has to be a path to the program.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must go before the read loop. While it is open the pipe
    // never reports end of file and the loop would not finish.
    close(fd[1]);
    if (rc != 0) {
        close(fd[0]);
        return false;
    }
    char buf[256];
    ssize_t k;
    // The output is drained before waitpid, because a child that fills the pipe blocks until
    // someone reads. The bytes are appended, so earlier content of out stays in front.
    while ((k = read(fd[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)k);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal counts as failed, as does a non-zero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A SoftHSM2 configuration in a fresh folder, with one initialised token.
bool prepare_softhsm(Module& m, const std::string& user_pin, std::string& dir)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pkcs11-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    dir = tmpl;
    std::string tokens = dir + "/tokens";
    std::string conf = dir + "/softhsm2.conf";
    if (mkdir(tokens.c_str(), 0700) != 0)
        return false;
    FILE* fp = fopen(conf.c_str(), "w");
    if (!fp)
        return false;
    fprintf(fp, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n", tokens.c_str());
    fclose(fp);
    // Has to be set before C_Initialize, when SoftHSM2 reads its configuration; otherwise it would
    // work on the token folder of the system or the user.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    CK_FUNCTION_LIST_PTR f = m.f;
    if (f->C_Initialize(nullptr) != CKR_OK)
        return false;
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    // CK_FALSE also lists slots without an initialised token, and a fresh folder has no other
    // kind. There is room for one slot; a longer list gives an error code, which skips the
    // remaining steps.
    CK_RV rv = f->C_GetSlotList(CK_FALSE, &slot, &n);
    const char so[] = "so-pin-bench-0001";
    CK_UTF8CHAR label[32];
    // A token label is a field of 32 bytes padded with blanks and has no terminator.
    memset(label, ' ', sizeof label);
    memcpy(label, "bench", 5);
    if (rv == CKR_OK)
        rv = f->C_InitToken(slot, (CK_UTF8CHAR_PTR)so, strlen(so), label);
    CK_SESSION_HANDLE h = 0;
    // The previous call wrote its count into n, so the capacity is set again. The slot is looked
    // up anew because SoftHSM2 may show the token under another slot number once it is
    // initialised.
    n = 1;
    if (rv == CKR_OK)
        rv = f->C_GetSlotList(CK_TRUE, &slot, &n);
    if (rv == CKR_OK)
        rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    // Only the security officer may set the user PIN, and only in a read/write session, hence the
    // flag above and this login before C_InitPIN.
    if (rv == CKR_OK)
        rv = f->C_Login(h, CKU_SO, (CK_UTF8CHAR_PTR)so, strlen(so));
    if (rv == CKR_OK)
        rv = f->C_InitPIN(h, (CK_UTF8CHAR_PTR)user_pin.data(), user_pin.size());
    // Runs after a failure as well as after success, and ends the session and the login.
    // round_of_calls can then begin with its own C_Initialize.
    f->C_Finalize(nullptr);
    if (rv != CKR_OK)
        fprintf(stderr, "SoftHSM2 token set-up: 0x%lx\n", rv);
    return rv == CKR_OK;
}

// ---- card commands per call

// One measured call: its name, budget, and per round the commands and milliseconds.
struct Row {
    std::string name;
    // The budget is printed beside the measured count and compared by the reader. Zero appears as
    // a dash in the table.
    size_t budget;
    // commands and ms grow together, so the same index in both belongs to the same round.
    std::vector<size_t> commands;
    std::vector<double> ms;
};

struct Table {
    std::vector<Row> rows;
    // Cleared by a call that fails, or by a search that does not find the key; a count above its
    // budget leaves it as it is.
    bool ok = true;
    // Finds the row of that name or appends one, so rows print in the order of their first call.
    // The budget matters only on the first use of a name. The reference is valid until a new name
    // is appended, since the vector may then move its rows.
    Row& row(const std::string& name, size_t budget)
    {
        for (Row& r : rows)
            if (r.name == name)
                return r;
        rows.push_back({name, budget, {}, {}});
        return rows.back();
    }
};

// Returns the number of commands in the simulator's trace and empties it, so the next read starts
// from zero. A trace that can't be read counts as zero commands.
size_t trace_take()
{
    std::string a;
    if (!vtoken::control_command("trace", a))
        return 0;
    vtoken::control_ok("trace clear");
    size_t n = 0;
    // Counts words after the three-character start of the reply. A word begins at a non-blank that
    // is either at index 3 or follows a blank: with "AB CD" from index 3, the A at 3 and the C at
    // 6 count, which gives 2.
    for (size_t i = 3; i < a.size(); ++i)
        if (a[i] != ' ' && (i == 3 || a[i - 1] == ' '))
            ++n;
    return n;
}

// Runs one call between two trace reads and records it.
template <class F>
CK_RV measured(Table& t, const std::string& name, size_t budget, F call)
{
    // The result is dropped on purpose: it clears away commands sent since the last measured call,
    // which would otherwise be counted for this one.
    trace_take();
    auto t0 = std::chrono::steady_clock::now();
    CK_RV rv = call();
    // The time is taken before the trace is read, so the exchange with the simulator's control
    // channel is not part of it.
    double ms = ms_since(t0);
    size_t n = trace_take();
    Row& r = t.row(name, budget);
    // A failed call is recorded as well, which keeps the row's two lists in step; the failure
    // shows in ok and in the returned code.
    r.commands.push_back(n);
    r.ms.push_back(ms);
    if (rv != CKR_OK) {
        fprintf(stderr, "%s: 0x%lx\n", name.c_str(), rv);
        t.ok = false;
    }
    return rv;
}

// The certificate and its subject name, both in DER. The subject is stored apart because
// CKA_SUBJECT is an attribute of its own in the template for C_CreateObject.
struct Der {
    std::vector<unsigned char> cert, subject;
};

// Generates a key pair on the token under the given CKA_ID. That id is how command_round finds the
// objects again when it cleans up, so a new id must also go into the list there.
CK_RV make_pair(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, bool rsa, const char* id, CK_OBJECT_HANDLE* pub_out,
                CK_OBJECT_HANDLE* priv_out)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exp[] = {1, 0, 1};
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_MECHANISM m = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // The templates hold pointers to the local values above, which live until C_GenerateKeyPair
    // has returned.
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1}, {CKA_ID, (void*)id, strlen(id)}};
    if (rsa) {
        pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        pub.push_back({CKA_PUBLIC_EXPONENT, exp, sizeof exp});
    } else {
        pub.push_back({CKA_EC_PARAMS, p256, sizeof p256});
    }
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_ID, (void*)id, strlen(id)},
                           {CKA_SIGN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1}};
    return f->C_GenerateKeyPair(h, &m, pub.data(), pub.size(), priv, 4, pub_out, priv_out);
}

// One round on the token: the calls, then the card as it was (the objects made go again).
void command_round(CK_FUNCTION_LIST_PTR f, const std::string& user_pin, const Der& der, Table& t)
{
    CK_UTF8CHAR_PTR pin = (CK_UTF8CHAR_PTR)user_pin.data();
    CK_ULONG pin_len = user_pin.size();
    CK_SESSION_HANDLE h = 0;
    CK_SLOT_ID slot = 0;
    // In and out: the room in the list on entry, the number of slots on return. slot is set by the
    // first measured call and used for the rest of the round.
    CK_ULONG n = 1;
    CK_TOKEN_INFO ti;
    trace_take();
    f->C_Initialize(nullptr);
    // report_commands looks this row up by its exact name, so the two strings have to stay the
    // same.
    measured(t, "first C_GetSlotList", 0, [&] { return f->C_GetSlotList(CK_TRUE, &slot, &n); });
    measured(t, "first C_GetTokenInfo", 6, [&] { return f->C_GetTokenInfo(slot, &ti); });
    measured(t, "repeated C_GetTokenInfo", 2, [&] { return f->C_GetTokenInfo(slot, &ti); });
    measured(t, "C_OpenSession", 0,
             [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h); });
    measured(t, "C_Login", 3, [&] { return f->C_Login(h, CKU_USER, pin, pin_len); });
    // Logging out and in again shows what a second login costs in the same session. The calls that
    // follow need the user logged in.
    measured(t, "C_Logout", 2, [&] { return f->C_Logout(h); });
    measured(t, "C_Login after C_Logout", 3, [&] { return f->C_Login(h, CKU_USER, pin, pin_len); });
    CK_BYTE rnd[64];
    measured(t, "C_GenerateRandom(32)", 1, [&] { return f->C_GenerateRandom(h, rnd, 32); });
    // per_command searches for this row by name and takes its time as the price of one card
    // command.
    measured(t, "C_GenerateRandom(64)", 1, [&] { return f->C_GenerateRandom(h, rnd, 64); });
    CK_OBJECT_HANDLE keys[4] = {0, 0, 0, 0};
    measured(t, "C_GenerateKeyPair RSA-2048", 12,
             [&] { return make_pair(f, h, true, "bench-rsa", &keys[0], &keys[1]); });
    measured(t, "C_GenerateKeyPair P-256", 12, [&] { return make_pair(f, h, false, "bench-ec", &keys[2], &keys[3]); });
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // The order matters for one entry: index 4 is CKA_ID, which is replaced further down to store
    // the same certificate under the id of the RSA pair.
    CK_ATTRIBUTE ct[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                         {CKA_LABEL, (void*)"bench cert", 10},
                         {CKA_ID, (void*)"bench-cert", 10},
                         {CKA_SUBJECT, (void*)der.subject.data(), der.subject.size()},
                         {CKA_VALUE, (void*)der.cert.data(), der.cert.size()}};
    CK_OBJECT_HANDLE cert = 0;
    measured(t, "certificate C_CreateObject", 8, [&] { return f->C_CreateObject(h, ct, 7, &cert); });
    measured(t, "certificate C_DestroyObject", 7, [&] { return f->C_DestroyObject(h, cert); });
    // A certificate into the RSA pair's container and out again; a pair
    // beside two containers in use.
    ct[4] = {CKA_ID, (void*)"bench-rsa", 9};
    measured(t, "certificate C_CreateObject, pair's", 8, [&] { return f->C_CreateObject(h, ct, 7, &cert); });
    measured(t, "certificate C_DestroyObject, pair's", 7, [&] { return f->C_DestroyObject(h, cert); });
    CK_OBJECT_HANDLE more[2] = {0, 0};
    measured(t, "C_GenerateKeyPair RSA-2048, third", 12,
             [&] { return make_pair(f, h, true, "bench-rsa3", &more[0], &more[1]); });
    // Ends the first half, so the client sequence below starts from a fresh C_Initialize with
    // nothing carried over from the session above.
    f->C_Finalize(nullptr);

    // What pkcs11-tool --login --sign --id ... calls, from C_Initialize to C_Finalize,
    // each call that talks to the card in a row of its own ("client: ...").
    size_t all_commands = 0;
    double all_ms = 0;
    CK_RV rv = CKR_OK;
    // Runs a call only while the ones before it succeeded, since later steps depend on their
    // handles. rv is shared, so the first failure stops the rest of the chain.
    auto step = [&](const char* name, size_t budget, auto call) {
        if (rv != CKR_OK)
            return;
        // The reference survives the call to measured, which asks for the same name and therefore
        // appends no row. The values read back below are the ones it has just pushed.
        Row& r = t.row(std::string("client: ") + name, budget);
        rv = measured(t, std::string("client: ") + name, budget, call);
        all_commands += r.commands.back();
        all_ms += r.ms.back();
    };
    CK_SLOT_ID slots[4];
    n = 4;
    step("C_Initialize", 0, [&] { return f->C_Initialize(nullptr); });
    step("C_GetSlotList", 0, [&] { return f->C_GetSlotList(CK_TRUE, slots, &n); });
    step("C_GetSlotList again", 0, [&] { return f->C_GetSlotList(CK_TRUE, slots, &n); });
    CK_SLOT_INFO si;
    step("C_GetSlotInfo", 0, [&] { return f->C_GetSlotInfo(slot, &si); });
    step("C_GetTokenInfo", 6, [&] { return f->C_GetTokenInfo(slot, &ti); });
    // Without CKF_RW_SESSION: signing changes nothing on the token, so a read-only session is
    // enough.
    step("C_OpenSession", 0, [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); });
    step("C_GetTokenInfo again", 2, [&] { return f->C_GetTokenInfo(slot, &ti); });
    step("C_Login", 3, [&] { return f->C_Login(h, CKU_USER, pin, pin_len); });
    CK_OBJECT_CLASS pcls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &pcls, sizeof pcls}, {CKA_ID, (void*)"bench-rsa", 9}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG got = 0;
    step("C_FindObjectsInit (first search)", 0, [&] { return f->C_FindObjectsInit(h, find, 2); });
    step("C_FindObjects", 0, [&] { return f->C_FindObjects(h, &key, 1, &got); });
    step("C_FindObjectsFinal", 0, [&] { return f->C_FindObjectsFinal(h); });
    CK_MECHANISM sm = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // A search without a hit still returns CKR_OK. It is turned into an error here, so that
    // C_SignInit is not called with the handle 0 that key started with.
    if (rv == CKR_OK && got != 1) {
        rv = CKR_GENERAL_ERROR;
        t.ok = false;
    }
    step("C_SignInit", 0, [&] { return f->C_SignInit(h, &sm, key); });
    CK_BBOOL always = CK_TRUE;
    CK_ATTRIBUTE aa = {CKA_ALWAYS_AUTHENTICATE, &always, 1};
    step("C_GetAttributeValue", 0, [&] { return f->C_GetAttributeValue(h, key, &aa, 1); });
    // Seven bytes are signed, without the string's terminator. An RSA-2048 signature takes 256
    // bytes, so sig has room to spare.
    CK_BYTE msg[] = "message", sig[512];
    CK_ULONG sl = sizeof sig;
    step("C_Sign", 2, [&] { return f->C_Sign(h, msg, 7, sig, &sl); });
    step("C_CloseSession", 1, [&] { return f->C_CloseSession(h); });
    step("C_Finalize", 0, [&] { return f->C_Finalize(nullptr); });
    // A broken chain skipped its own C_Finalize step or failed in it, so the module is finalised
    // here before the cleanup initialises it again.
    if (rv != CKR_OK) {
        fprintf(stderr, "client signature: 0x%lx\n", rv);
        f->C_Finalize(nullptr);
    }
    Row& r = t.row("pkcs11-tool --login --sign, in all", 15);
    r.commands.push_back(all_commands);
    r.ms.push_back(all_ms);

    // The card as it was: the key pairs go.
    f->C_Initialize(nullptr);
    // The cleanup is not measured. Commands it sends are dropped by the next round's first trace
    // read.
    f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    f->C_Login(h, CKU_USER, pin, pin_len);
    for (const char* id : {"bench-rsa", "bench-ec", "bench-rsa3"}) {
        CK_ATTRIBUTE by_id = {CKA_ID, (void*)id, strlen(id)};
        // Room for the two halves of a pair and a certificate left under the same id.
        CK_OBJECT_HANDLE found[4];
        CK_ULONG k = 0;
        f->C_FindObjectsInit(h, &by_id, 1);
        f->C_FindObjects(h, found, 4, &k);
        f->C_FindObjectsFinal(h);
        for (CK_ULONG i = 0; i < k; ++i)
            f->C_DestroyObject(h, found[i]);
    }
    f->C_Finalize(nullptr);
}

// Takes the list by value, so sorting does not disturb the order of rounds in the row. An empty
// list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One number when the rounds agree, otherwise the range: 3, 3, 3 gives "3" and 3, 5, 4 gives
// "3-5".
std::string counts(const std::vector<size_t>& c)
{
    if (c.empty())
        return "-";
    size_t lo = *std::min_element(c.begin(), c.end()), hi = *std::max_element(c.begin(), c.end());
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

std::string spread(std::vector<double> v)
{
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    char buf[64];
    // The quartiles are picked by index, without interpolation: five rounds take elements 2, 1 and
    // 3 of the sorted list, and a single round gives the same value three times.
    snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", v[v.size() / 2], v[v.size() / 4], v[(v.size() * 3) / 4]);
    return buf;
}

// Milliseconds per card command: the generator call that sends the fewest.
double per_command(const Table& t)
{
    // The count comes from the first round and the time from the median of the rounds: 8 ms with 2
    // commands gives 4 ms a command. Zero commands would divide by zero, so the row is passed over
    // then.
    for (const Row& r : t.rows)
        if (r.name == "C_GenerateRandom(64)" && !r.commands.empty() && r.commands[0] > 0)
            return median(r.ms) / (double)r.commands[0];
    return 0;
}

void report_commands(const Table& ours, const Table* other, int rounds)
{
    printf("\ncard commands and milliseconds per call, median (interquartile range) over %d interleaved rounds\n",
           rounds);
    printf("%-36s %6s", "call", "budget");
    if (other)
        printf(" %8s %-22s", "other", "other ms");
    printf(" %8s %-22s\n", "this", "this ms");
    for (const Row& r : ours.rows) {
        printf("%-36s %6s", r.name.c_str(), r.budget ? std::to_string(r.budget).c_str() : "-");
        if (other) {
            // The other build's row is found by name, not by position. A call it has no row for is
            // shown with dashes.
            const Row* o = nullptr;
            for (const Row& x : other->rows)
                if (x.name == r.name)
                    o = &x;
            printf(" %8s %-22s", o ? counts(o->commands).c_str() : "-", o ? spread(o->ms).c_str() : "-");
        }
        printf(" %8s %-22s\n", counts(r.commands).c_str(), spread(r.ms).c_str());
    }
    // The first slot list beyond its card commands.
    for (const Table* t : {other, &ours}) {
        if (!t)
            continue;
        for (const Row& r : t->rows) {
            if (r.name != "first C_GetSlotList" || r.commands.empty())
                continue;
            // What remains after the share of the card: a median of 30 ms with 5 commands at 4 ms
            // each leaves 10 ms. When per_command found no usable row it gives 0, and the whole
            // median is shown.
            double host = median(r.ms) - per_command(*t) * (double)r.commands[0];
            printf("%s: first C_GetSlotList on the host beyond its %zu card commands: %.2f ms (%.3f ms a command)\n",
                   t == &ours ? "this" : "other", r.commands[0], host, per_command(*t));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which the next check raises to one round.
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1)
        rounds = 1;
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
    // The user PIN is the second line of the output. Without a line break find gives npos, and
    // npos + 1 wraps to 0, so the whole text is taken.
    size_t nl = pins.find('\n');
    std::string user_pin = pins.substr(nl + 1);
    while (!user_pin.empty() && (user_pin.back() == '\n' || user_pin.back() == '\r'))
        user_pin.pop_back();

    Module ours, hsm;
    std::string hsm_dir;
    if (!load(module, ours) || !load(softhsm, hsm))
        return 1;
    if (!prepare_softhsm(hsm, user_pin, hsm_dir))
        return 1;

    std::vector<std::vector<double>> runs_ours, runs_hsm;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        double a[kCallCount] = {0}, b[kCallCount] = {0};
        // The second module is skipped when the first fails. Both rows are still added below, with
        // zeros for calls that were not reached, and the loop then ends.
        ok = round_of_calls(ours.f, user_pin, a) && round_of_calls(hsm.f, user_pin, b);
        runs_ours.emplace_back(a, a + kCallCount);
        runs_hsm.emplace_back(b, b + kCallCount);
    }
    printf("milliseconds, median/max over %d rounds (each round: a fresh C_Initialize to C_Finalize)\n", rounds);
    printf("%-10s", "module");
    for (int c = 0; c < kCallCount; ++c)
        printf(" %-19s", kCalls[c]);
    printf("\n");
    report("vtoken", runs_ours);
    report("softhsm2", runs_hsm);
    // The SoftHSM2 folder goes with the run.
    run_program({"/bin/rm", "-rf", hsm_dir}, pins);
    if (!ok)
        return 1;

    // Card commands per call, this module and the other one in turn.
    std::string der_path = hsm_dir + ".der";
    std::string out;
    // The key is thrown away, because only the certificate is stored on the token. The file lies
    // beside the SoftHSM2 folder, not in it, as that folder is already gone.
    if (!run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "/dev/null",
                      "-subj", "/CN=Bench", "-days", "30", "-outform", "DER", "-out", der_path},
                     out, true)) {
        fprintf(stderr, "cannot make a certificate with openssl\n");
        return 1;
    }
    Der der;
    if (FILE* fp = fopen(der_path.c_str(), "rb")) {
        unsigned char buf[4096];
        size_t k = fread(buf, 1, sizeof buf, fp);
        der.cert.assign(buf, buf + k);
        fclose(fp);
    }
    unlink(der_path.c_str());
    {
        const unsigned char* p = der.cert.data();
        // d2i_X509 moves the pointer it is given, hence the copy p.
        X509* x = d2i_X509(nullptr, &p, (long)der.cert.size());
        unsigned char* name = nullptr;
        // With a null name i2d_X509_NAME allocates the buffer itself, which is why OPENSSL_free
        // releases it below. A certificate that did not parse gives -1 and ends in the error exit.
        int k = x ? i2d_X509_NAME(X509_get_subject_name(x), &name) : -1;
        if (k > 0)
            der.subject.assign(name, name + k);
        OPENSSL_free(name);
        X509_free(x);
        if (k <= 0) {
            fprintf(stderr, "cannot read the certificate\n");
            return 1;
        }
    }
    Module other;
    bool with_other = argc > 4;
    if (with_other && !load(argv[4], other))
        return 1;
    // warm takes the first rounds and is not printed, nor does it affect the exit code.
    Table mine, theirs, warm;
    // A first round of each makes the files that the first key pair of a token makes.
    command_round(ours.f, user_pin, der, warm);
    if (with_other)
        command_round(other.f, user_pin, der, warm);
    // The builds alternate within each round, so a slow drift of the machine's speed falls on both
    // alike.
    for (int r = 0; r < rounds; ++r) {
        if (with_other)
            command_round(other.f, user_pin, der, theirs);
        command_round(ours.f, user_pin, der, mine);
    }
    report_commands(mine, with_other ? &theirs : nullptr, rounds);
    return mine.ok && (!with_other || theirs.ok) ? 0 : 1;
}
