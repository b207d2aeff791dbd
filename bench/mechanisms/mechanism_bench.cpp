// Interleaved timing of host mechanisms through the exported PKCS#11
// functions of this module (on the virtual token) and of SoftHSM2 (a token in
// a temporary folder), beside the raw figure of the code underneath: the own
// AES, mbed TLS's SHA-256, SHA-512 and HMAC, the own SHA-224.
// 64-byte and 1 KiB inputs in calls per second, 1 MiB inputs in MB/s: the
// median of interleaved rounds with its spread (half the range of the rounds,
// relative to the median); ratios module/raw and module/SoftHSM2 as the
// median of the rounds' ratios, with their lowest and highest.
#include <dlfcn.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "mechanism/host_aes.h"
#include "mechanism/host_sha2.h"
#include "token_test_card.h"

namespace {

// Compares the cost of the same cipher, digest and HMAC operations through two PKCS#11 libraries
// and through direct calls. main formats the virtual token, loads the module, sets up SoftHSM2 on
// a new token, and gives both the same session keys. Each sample is then one call of rate around
// p11_op or raw_op, and all of them share the global input and output buffers, which must be
// filled before the first operation. The samples are kept per size, case and implementation, in
// the order module, SoftHSM2, raw, and are reduced to medians, spreads and ratios when printed.
const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// One loaded PKCS#11 library with its session and keys. Calls go through its own function list, so
// that p11_op serves both libraries although they export the same names. The handles are valid
// only with this library and while the session is open.
struct provider {
    const char* name;
    void* lib = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE aes128 = 0, aes256 = 0, hmac = 0;
};

bool check(CK_RV rv, const char* what)
{
    if (rv != CKR_OK)
        fprintf(stderr, "%s: 0x%lx\n", what, (unsigned long)rv);
    return rv == CKR_OK;
}

bool load(provider& p, const char* path)
{
    // RTLD_LOCAL keeps the C_ names of the two libraries from satisfying each other's symbols.
    // RTLD_NOW resolves functions at load time, so that lazy binding does not fall into a sample.
    p.lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!p.lib) {
        fprintf(stderr, "%s: %s\n", path, dlerror());
        return false;
    }
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(p.lib, "C_GetFunctionList"));
    // The order of the conditions counts: a missing symbol stops before the call, and C_Initialize
    // is reached only once the function list has been filled.
    return get && check(get(&p.f), "C_GetFunctionList") && check(p.f->C_Initialize(nullptr), "C_Initialize");
}

// Makes a session object (CKA_TOKEN false), so nothing is stored on the token and the key goes
// away with the session. One template with all four usages serves AES and HMAC keys alike. On
// failure the handle stays 0, which open_session tests.
CK_OBJECT_HANDLE make_key(provider& p, CK_KEY_TYPE type, const unsigned char* value, CK_ULONG len)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_VALUE, (void*)value, len},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_DECRYPT, &yes, 1},
                        {CKA_SIGN, &yes, 1},
                        {CKA_VERIFY, &yes, 1}};
    CK_OBJECT_HANDLE o = 0;
    check(p.f->C_CreateObject(p.s, t, sizeof t / sizeof t[0], &o), "C_CreateObject");
    return o;
}

// Shared by both libraries and raw_op, so all three work with the same key. AES-128 uses the first
// 16 bytes, AES-256 and HMAC all 32.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
unsigned char kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Opens a session on the first slot with a token, logs in if a PIN is given, and creates the three
// keys. Login comes before the keys are made.
bool open_session(provider& p, const char* user_pin)
{
    CK_ULONG n = 0;
    if (!check(p.f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList") || n == 0)
        return false;
    // The usual two steps of PKCS#11: the first call gives just the number of slots, the second
    // fills the list.
    std::vector<CK_SLOT_ID> slots(n);
    if (!check(p.f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList"))
        return false;
    if (!check(p.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p.s),
               "C_OpenSession"))
        return false;
    if (user_pin && !check(p.f->C_Login(p.s, CKU_USER, (CK_UTF8CHAR_PTR)user_pin, strlen(user_pin)), "C_Login"))
        return false;
    p.aes128 = make_key(p, CKK_AES, kKey, 16);
    p.aes256 = make_key(p, CKK_AES, kKey, 32);
    p.hmac = make_key(p, CKK_GENERIC_SECRET, kKey, 32);
    return p.aes128 && p.aes256 && p.hmac;
}

// SoftHSM2 with a token initialised in a temporary folder.
bool setup_softhsm(provider& p, std::string& dir)
{
    char tmpl[] = "/tmp/mech-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    // Passed to the caller as soon as the folder exists, so that main can remove it even when a
    // later step fails.
    dir = tmpl;
    std::string tokens = dir + "/tokens", conf = dir + "/softhsm2.conf";
    if (mkdir(tokens.c_str(), 0700) != 0)
        return false;
    FILE* f = fopen(conf.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n", tokens.c_str());
    fclose(f);
    // Must come before load, because SoftHSM2 reads its configuration when it is initialised.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    if (!load(p, kSoftHsm))
        return false;
    CK_ULONG n = 0;
    p.f->C_GetSlotList(CK_FALSE, nullptr, &n);
    std::vector<CK_SLOT_ID> slots(n ? n : 1);
    p.f->C_GetSlotList(CK_FALSE, slots.data(), &n);
    const char *so = "so-pin-1234", *user = "user-pin-1234";
    CK_UTF8CHAR label[32];
    // PKCS#11 token labels are 32 characters padded with blanks, without a closing zero byte.
    memset(label, ' ', sizeof label);
    memcpy(label, "bench", 5);
    if (!check(p.f->C_InitToken(slots[0], (CK_UTF8CHAR_PTR)so, strlen(so), label), "C_InitToken"))
        return false;
    // The slots are listed again because SoftHSM2 may show a newly initialised token under a
    // different slot number than the free slot it was created in.
    n = 0;
    p.f->C_GetSlotList(CK_TRUE, nullptr, &n);
    std::vector<CK_SLOT_ID> ready(n);
    p.f->C_GetSlotList(CK_TRUE, ready.data(), &n);
    CK_SESSION_HANDLE s = 0;
    if (!n || !check(p.f->C_OpenSession(ready[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                     "C_OpenSession"))
        return false;
    // The user PIN can be set only by the security officer in a read-write session. That login has
    // to end before open_session logs in as the user, since a token has one login state for the
    // whole application.
    check(p.f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)so, strlen(so)), "C_Login SO");
    check(p.f->C_InitPIN(s, (CK_UTF8CHAR_PTR)user, strlen(user)), "C_InitPIN");
    p.f->C_Logout(s);
    p.f->C_CloseSession(s);
    return open_session(p, user);
}

enum kind { ENC, DEC, DIGEST, HMAC };

// One table row. key_bits selects the AES key and is 0 for the digests and the HMAC, which do not
// look at it.
struct bench_case {
    const char* name;
    kind what;
    CK_MECHANISM_TYPE mech;
    int key_bits;  // AES key size
};

const bench_case kCases[] = {
    {"AES-128-ECB encrypt", ENC, CKM_AES_ECB, 128}, {"AES-128-ECB decrypt", DEC, CKM_AES_ECB, 128},
    {"AES-128-CBC encrypt", ENC, CKM_AES_CBC, 128}, {"AES-128-CBC decrypt", DEC, CKM_AES_CBC, 128},
    {"AES-256-ECB encrypt", ENC, CKM_AES_ECB, 256}, {"AES-256-ECB decrypt", DEC, CKM_AES_ECB, 256},
    {"AES-256-CBC encrypt", ENC, CKM_AES_CBC, 256}, {"AES-256-CBC decrypt", DEC, CKM_AES_CBC, 256},
    {"SHA-256 digest", DIGEST, CKM_SHA256, 0},      {"SHA-512 digest", DIGEST, CKM_SHA512, 0},
    {"SHA-224 digest", DIGEST, CKM_SHA224, 0},      {"HMAC-SHA256 sign", HMAC, CKM_SHA256_HMAC, 0},
};

// Sized once in main for the largest input. Smaller sizes use the front part, so the operations
// themselves allocate no buffers here.
std::vector<unsigned char> g_in, g_out;

// One operation through the exported functions.
bool p11_op(provider& p, const bench_case& c, size_t len)
{
    // Only CBC has a mechanism parameter, its IV; ECB, the digests and HMAC pass none.
    bool iv = c.mech == CKM_AES_CBC;
    CK_MECHANISM m = {c.mech, iv ? kIv : nullptr, iv ? 16UL : 0};
    // Goes in as the room in the output buffer and comes back as the length written, so it has to
    // be set afresh for each operation.
    CK_ULONG n = g_out.size();
    // A digest also ends up with the AES-256 handle here, but C_DigestInit takes no key.
    CK_OBJECT_HANDLE k = c.what == HMAC ? p.hmac : c.key_bits == 128 ? p.aes128 : p.aes256;
    switch (c.what) {
    case ENC:
        // The one-shot call ends the operation, so each one needs its own Init, and the cost of
        // that is part of the figure.
        return p.f->C_EncryptInit(p.s, &m, k) == CKR_OK &&
               p.f->C_Encrypt(p.s, g_in.data(), len, g_out.data(), &n) == CKR_OK;
    case DEC:
        // Decrypts the plain test pattern instead of real ciphertext. That works because
        // CKM_AES_ECB and CKM_AES_CBC have no padding to check, and 64, 1024 and 1 MiB are all
        // multiples of 16.
        return p.f->C_DecryptInit(p.s, &m, k) == CKR_OK &&
               p.f->C_Decrypt(p.s, g_in.data(), len, g_out.data(), &n) == CKR_OK;
    case DIGEST:
        return p.f->C_DigestInit(p.s, &m) == CKR_OK && p.f->C_Digest(p.s, g_in.data(), len, g_out.data(), &n) == CKR_OK;
    case HMAC:
        return p.f->C_SignInit(p.s, &m, k) == CKR_OK && p.f->C_Sign(p.s, g_in.data(), len, g_out.data(), &n) == CKR_OK;
    }
    return false;
}

// The same work on the code underneath, without PKCS#11.
bool raw_op(const bench_case& c, size_t len)
{
    static aes_state st;
    unsigned char iv[16];
    switch (c.what) {
    case ENC:
    case DEC:
        // The key is expanded for every operation, as the counterpart of the Init call in p11_op.
        // Moving it out would make the raw figure look better for small inputs.
        aes_set_key(&st, kKey, c.key_bits);
        // The shared IV is copied, so each operation starts from the same value.
        memcpy(iv, kIv, 16);
        if (c.mech == CKM_AES_ECB) {
            if (c.what == ENC)
                aes_ecb_encrypt(&st, g_in.data(), g_out.data(), len);
            else
                aes_ecb_decrypt(&st, g_in.data(), g_out.data(), len);
        } else if (c.what == ENC)
            aes_cbc_encrypt(&st, iv, g_in.data(), g_out.data(), (int)len);
        else
            aes_cbc_decrypt(&st, iv, g_in.data(), g_out.data(), (int)len);
        return true;
    case DIGEST:
        // The final 0 in the mbed TLS calls selects SHA-256 and not SHA-224, and below SHA-512 and
        // not SHA-384.
        if (c.mech == CKM_SHA256)
            return mbedtls_sha256_ret(g_in.data(), len, g_out.data(), 0) == 0;
        if (c.mech == CKM_SHA512)
            return mbedtls_sha512_ret(g_in.data(), len, g_out.data(), 0) == 0;
        {
            host_sha256_state s;
            sha224_starts(&s);
            sha256_absorb(&s, g_in.data(), len);
            sha256_final(&s, g_out.data());
        }
        return true;
    case HMAC:
        return mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), kKey, 32, g_in.data(), len,
                               g_out.data()) == 0;
    }
    return false;
}

// Operations per second over about `seconds`.
double rate(const std::function<bool()>& op, double seconds)
{
    using clock = std::chrono::steady_clock;
    long count = 0;
    auto t0 = clock::now();
    double elapsed = 0;
    // The batch grows until a tenth of the time has passed, so that reading the clock does not
    // dominate fast operations. With 1 µs per operation and 0.1 s, batches double up to 8192
    // (16383 operations, about 16 ms) and then stay at that size; eleven more end the sample at
    // about 106 ms.
    long batch = 1;
    while (elapsed < seconds) {
        for (long i = 0; i < batch; ++i)
            if (!op())
                return -1;
        count += batch;
        elapsed = std::chrono::duration<double>(clock::now() - t0).count();
        if (elapsed < seconds / 10)
            batch *= 2;
    }
    // Divides by the time really used, so the overshoot of the last batch does not distort the
    // rate. A failing operation has already returned -1 above.
    return count / elapsed;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even number of values gives the mean of the middle two: 1, 2, 3, 10 gives 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Half the range of the rounds, in percent of their median.
double spread(const std::vector<double>& v)
{
    double m = median(v);
    // A median of zero or less comes from failed samples, for which a percentage would have no
    // meaning.
    if (v.empty() || m <= 0)
        return 0;
    auto mm = std::minmax_element(v.begin(), v.end());
    // Rates of 90, 100 and 110 give 50 * 20 / 100 = 10 percent.
    return 50.0 * (*mm.second - *mm.first) / m;
}

// The rounds' ratios a[r] / b[r] (each pair measured side by side).
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b)
{
    // Pairs values of the same round, so that a slow phase of the machine touches both sides of a
    // ratio. Rounds whose divisor is not positive, such as the -1 of a failed sample, are left
    // out.
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0)
            r.push_back(a[i] / b[i]);
    return r;
}

// Gives the median with the lowest and highest ratio, for example "1.25 (1.10-1.40)", or "-" when
// no round gave a usable pair.
std::string ratio_text(const std::vector<double>& r)
{
    if (r.empty())
        return "-";
    auto mm = std::minmax_element(r.begin(), r.end());
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", median(r), *mm.first, *mm.second);
    return buf;
}

void remove_tree(const std::string& dir)
{
    // The name is still empty when the temporary folder could not be created, and then there is
    // nothing to remove.
    if (dir.empty())
        return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 0.1;
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    // Optional: only the cases whose name holds this text, only this input size.
    const char* only = argc > 3 ? argv[3] : "";
    // 0 means all sizes. Any other value must equal 64, 1024 or 1048576 exactly, or nothing is
    // measured.
    size_t only_size = argc > 4 ? (size_t)atol(argv[4]) : 0;
    if (seconds <= 0)
        seconds = 0.1;
    if (rounds < 1)
        rounds = 1;
    std::string reader = token_test::reader();
    if (reader.empty()) {
        fprintf(stderr, "run under vtoken-harness (VTOKEN_READER not set)\n");
        return 2;
    }
    if (token_test::format_card(reader, "Bench", "SN-BENCH-0000001") != 0) {
        fprintf(stderr, "cannot format the virtual token\n");
        return 1;
    }
    provider mod{"module"}, hsm{"softhsm2"};
    std::string hsm_dir;
    if (!load(mod, VQ_MODULE_PATH) || !open_session(mod, token_test::kUserPin))
        return 1;
    // The folder may exist although the setup failed half way, so it is removed here too.
    if (!setup_softhsm(hsm, hsm_dir)) {
        remove_tree(hsm_dir);
        return 1;
    }
    g_in.assign(1 << 20, 0x5A);
    // Replaces the constant fill with a varying pattern that starts 7, 138, 13 and repeats after
    // 256 bytes.
    for (size_t i = 0; i < g_in.size(); ++i)
        g_in[i] = (unsigned char)(i * 131 + 7);
    g_out.assign(g_in.size() + 64, 0);

    const size_t sizes[] = {64, 1024, 1 << 20};
    const int nsizes = sizeof sizes / sizeof sizes[0];
    const int ncases = sizeof kCases / sizeof kCases[0];
    // samples[size][case][impl]
    std::vector<double> samples[nsizes][ncases][3];
    // Rounds are the outermost loop, so the samples of one case are spread over the whole run and
    // a short disturbance hits only some of them.
    for (int r = 0; r < rounds; ++r) {
        for (int si = 0; si < nsizes; ++si) {
            size_t len = sizes[si];
            if (only_size && len != only_size)
                continue;
            for (int ci = 0; ci < ncases; ++ci) {
                const bench_case& c = kCases[ci];
                // An empty filter text matches every name. The same test is repeated when
                // printing, so that cases without samples get no row.
                if (!strstr(c.name, only))
                    continue;
                // The three implementations run directly after each other, which is what makes the
                // ratios of a round comparable.
                samples[si][ci][0].push_back(rate([&] { return p11_op(mod, c, len); }, seconds));
                samples[si][ci][1].push_back(rate([&] { return p11_op(hsm, c, len); }, seconds));
                samples[si][ci][2].push_back(rate([&] { return raw_op(c, len); }, seconds));
            }
        }
    }
    printf("Host mechanisms through C_*: median of %d interleaved rounds (+-: half their range), %.2f s per sample\n",
           rounds, seconds);
    printf("raw: own AES (%s), mbed TLS SHA-256/SHA-512/HMAC, own SHA-224; C_*Init and the one-shot call per "
           "operation\n\n",
           aes_hw_available() ? "AES instructions" : "table code");
    for (int si = 0; si < nsizes; ++si) {
        if (only_size && sizes[si] != only_size)
            continue;
        bool big = sizes[si] >= (1 << 20);
        char title[32];
        snprintf(title, sizeof title, sizes[si] >= 1024 ? "%zu KiB input" : "%zu-byte input",
                 sizes[si] >= 1024 ? sizes[si] / 1024 : sizes[si]);
        if (big)
            snprintf(title, sizeof title, "1 MiB input");
        printf("%-20s %17s %17s %17s %18s %18s\n", title, big ? "module MB/s" : "module calls/s",
               big ? "softhsm2 MB/s" : "softhsm2 calls/s", big ? "raw MB/s" : "raw calls/s", "mod/raw", "mod/hsm");
        for (int ci = 0; ci < ncases; ++ci) {
            if (!strstr(kCases[ci].name, only))
                continue;
            // Turns calls per second into MB/s for the largest size: 1000 calls on 1 MiB are
            // 1048.6 MB/s. Smaller sizes stay in calls.
            double scale = big ? (double)sizes[si] / 1e6 : 1.0;
            const auto& v = samples[si][ci];
            printf("%-20s", kCases[ci].name);
            for (int i = 0; i < 3; ++i)
                printf(" %11.1f +-%2.0f%%", median(v[i]) * scale, spread(v[i]));
            printf(" %18s %18s\n", ratio_text(ratios(v[0], v[2])).c_str(), ratio_text(ratios(v[0], v[1])).c_str());
        }
        printf("\n");
    }
    // Both libraries are shut down before the folder goes, since SoftHSM2 keeps its token files
    // there.
    mod.f->C_Finalize(nullptr);
    hsm.f->C_Finalize(nullptr);
    remove_tree(hsm_dir);
    return 0;
}
