// Throughput of the module's block ciphers against OpenSSL 3's EVP on the same buffers.
// Usage: bench_crypto [seconds-per-case]
// The OpenSSL AES figures are measured again in child runs with AES-NI masked out
// through OPENSSL_ia32cap (and once more with SSSE3 masked too, which leaves OpenSSL's
// plain table implementation), the fair peers of the module's AES on its table code
// (the code of processors without AES instructions), measured as well.
#include "card/aes_core.h"
#include "mechanism/host_aes.h"
#include "mechanism/host_des.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Times the module's AES, DES and 3DES and the same ciphers through OpenSSL's EVP, and prints one
// table row per cipher and buffer size. The parent first starts this same program twice as a child
// with CPU features masked, reads the child's OpenSSL AES figures through a pipe into maps, and
// then measures the remaining columns in its own process. Both sides of a row work on one Buffers
// object, so key, IV and input are the same. The timings go through measure, which runs for at
// least g_seconds; main sets that value before any measurement, and run_masked hands it on to the
// children.
double g_seconds = 0.3;

// MB/s (10^6 bytes) of fn over a buffer of size bytes.
double measure(size_t size, const std::function<void()>& fn)
{
    using clock = std::chrono::steady_clock;
    // The untimed first call takes the one-off costs, such as loading caches and touching the
    // output pages, out of the figure.
    fn();  // warm up
    size_t iterations = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
        // The clock is read once per eight calls, so that its cost weighs little against a 1 KiB
        // buffer. At least one batch runs, and the last one may overshoot g_seconds, which is why
        // the real elapsed time is the divisor.
        for (int i = 0; i < 8; i++)
            fn();
        iterations += 8;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < g_seconds);
    // For example, 800 calls on 1 MiB in 0.3 s give 1048576 * 800 / 0.3 / 1e6, about 2796 MB/s.
    return (double)size * (double)iterations / elapsed / 1e6;
}

// One table row's cipher. The name also serves as the key between child and parent, so it must
// stay unique, must not hold a '|' and must fit the 63 characters that run_masked scans.
struct Case {
    std::string name;  // e.g. "AES-128-CBC enc"
    const char* evp;   // OpenSSL cipher name
    // In bytes. bench_module also uses it to tell DES (8) from 3DES (24), and bench_card to choose
    // its mode number.
    int key_len;
    bool cbc;
    bool enc;
    bool aes;
};

const Case kCases[] = {
    {"AES-128-ECB enc", "AES-128-ECB", 16, false, true, true},
    {"AES-128-ECB dec", "AES-128-ECB", 16, false, false, true},
    {"AES-128-CBC enc", "AES-128-CBC", 16, true, true, true},
    {"AES-128-CBC dec", "AES-128-CBC", 16, true, false, true},
    {"AES-256-ECB enc", "AES-256-ECB", 32, false, true, true},
    {"AES-256-ECB dec", "AES-256-ECB", 32, false, false, true},
    {"AES-256-CBC enc", "AES-256-CBC", 32, true, true, true},
    {"AES-256-CBC dec", "AES-256-CBC", 32, true, false, true},
    {"DES-CBC enc", "DES-CBC", 8, true, true, false},
    {"DES-CBC dec", "DES-CBC", 8, true, false, false},
    {"3DES-CBC enc", "DES-EDE3-CBC", 24, true, true, false},
    {"3DES-CBC dec", "DES-EDE3-CBC", 24, true, false, false},
};

const size_t kSizes[] = {1024, 1024 * 1024};

// Key, IV and data for one row. The key always has 32 random bytes, and a cipher with a shorter
// key reads just the first of them. The output has 32 bytes more than the input.
struct Buffers {
    std::vector<unsigned char> key = std::vector<unsigned char>(32);
    std::vector<unsigned char> iv = std::vector<unsigned char>(16);
    std::vector<unsigned char> in, out;
    explicit Buffers(size_t size) : in(size), out(size + 32)
    {
        RAND_bytes(key.data(), (int)key.size());
        RAND_bytes(iv.data(), (int)iv.size());
        RAND_bytes(in.data(), (int)in.size());
    }
};

double bench_openssl(const Case& c, Buffers& b)
{
    // The fetch is explicit so that a cipher no loaded provider offers shows up here as a null
    // pointer. The -1 then appears in the table, and the parent prints 0 as the ratio.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.evp, nullptr);
    if (cipher == nullptr)
        return -1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key schedule is set up once, outside the timed part. ECB gets no IV.
    EVP_CipherInit_ex2(ctx, cipher, b.key.data(), c.cbc ? b.iv.data() : nullptr, c.enc ? 1 : 0, nullptr);
    // Without this a decrypting update would hold back its last block as possible padding. With
    // padding off, and sizes that are multiples of the block, each call handles the whole buffer.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    double r = measure(b.in.size(), [&] {
        int len = 0;
        // The context is not set up again between calls, so in CBC the chain runs on from one pass
        // over the buffer to the next.
        EVP_CipherUpdate(ctx, b.out.data(), &len, b.in.data(), (int)b.in.size());
    });
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return r;
}

double bench_module(const Case& c, Buffers& b)
{
    const int n = (int)b.in.size();
    unsigned char* in = b.in.data();
    unsigned char* out = b.out.data();
    if (c.aes) {
        aes_cbc_state st;
        // The CBC state contains the plain AES state, so one initialisation serves both modes; ECB
        // below just takes the inner part. The length is passed in bits, 16 * 8 = 128 or 32 * 8 =
        // 256.
        aes_cbc_crypt_init(&st, b.key.data(), c.key_len * 8, b.iv.data());
        if (c.cbc)
            return c.enc ? measure(b.in.size(), [&] { aes_cbc_encrypt_update(&st, in, out, n); })
                         : measure(b.in.size(), [&] { aes_cbc_decrypt_update(&st, in, out, n); });
        aes_state* k = &st.aes;
        return c.enc ? measure(b.in.size(), [&] { aes_ecb_encrypt(k, in, out, (size_t)n); })
                     : measure(b.in.size(), [&] { aes_ecb_decrypt(k, in, out, (size_t)n); });
    }
    // What is not AES is told apart by key length alone: 8 bytes is single DES, anything else
    // falls through to 3DES.
    if (c.key_len == 8) {
        des_cbc_state st;
        des_cbc_crypt_init(&st, b.key.data(), b.iv.data());
        return c.enc ? measure(b.in.size(), [&] { des_cbc_encrypt_update(&st, in, out, n); })
                     : measure(b.in.size(), [&] { des_cbc_decrypt_update(&st, in, out, n); });
    }
    des3_cbc_state st;
    des3_cbc_crypt_init(&st, b.key.data(), b.iv.data());
    return c.enc ? measure(b.in.size(), [&] { des3_cbc_encrypt_update(&st, in, out, n); })
                 : measure(b.in.size(), [&] { des3_cbc_decrypt_update(&st, in, out, n); });
}

// The card library's byte-oriented AES (secure messaging), for reference.
double bench_card(const Case& c, Buffers& b)
{
    Aes_Init(reinterpret_cast<const char*>(b.key.data()), c.key_len);
    // Gives 1 for AES-128-CBC, 2 for AES-128-ECB, 5 for AES-256-CBC and 6 for AES-256-ECB.
    const unsigned mode = (c.key_len == 16 ? 1u : 5u) + (c.cbc ? 0u : 1u);
    unsigned char iv[16];
    // Aes_Run gets a local copy, so the IV in the shared buffers stays as it is.
    memcpy(iv, b.iv.data(), 16);
    const unsigned n = (unsigned)b.in.size();
    // Aes_Run takes at most 65535 bytes per call.
    return measure(b.in.size(), [&] {
        // The step of 32768 is below the limit and a multiple of the 16-byte block, so no block is
        // split. 1 MiB takes 32 calls, 1 KiB a single one of 1024 bytes.
        for (unsigned off = 0; off < n; off += 32768) {
            unsigned len = n - off < 32768 ? n - off : 32768;
            Aes_Run(c.enc ? 1 : 0, mode, b.in.data() + off, b.out.data() + off, len, iv);
        }
    });
}

std::string size_name(size_t s) { return s >= 1024 * 1024 ? "1 MiB" : "1 KiB"; }

// Child: OpenSSL AES figures only, one "name|size|MB/s" line each.
int run_child()
{
    // The line format must match the sscanf in run_masked, and the size is printed in bytes
    // because the parent builds its lookup key from that number.
    for (const Case& c : kCases) {
        if (!c.aes)
            continue;
        for (size_t s : kSizes) {
            Buffers b(s);
            printf("%s|%zu|%.3f\n", c.name.c_str(), s, bench_openssl(c, b));
        }
    }
    return 0;
}

// Declared here because main calls it before its definition; the unnamed namespace reopened below
// main is the same one.
int run_parent();

// Runs this program again under the given mask and returns its figures by "name|size". If
// something fails, the map is empty or lacks entries, which the parent shows as -1.
std::map<std::string, double> run_masked(const char* self, const char* mask)
{
    std::map<std::string, double> result;
    int fds[2];
    if (pipe(fds) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // Set between fork and exec, since OpenSSL reads the variable when the library starts up.
        // The parent's own environment, and so its own OpenSSL figures, stay unmasked.
        setenv("OPENSSL_ia32cap", mask, 1);
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%g", g_seconds);
        execl(self, self, seconds, "--openssl-aes-child", (char*)nullptr);
        // Reached only if execl fails. _exit leaves without flushing stdio buffers copied from the
        // parent.
        _exit(127);
    }
    // The parent must close its copy of the write end, or fgets would never see the end of the
    // file after the child has finished.
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
        char name[64];
        size_t size = 0;
        double v = 0;
        if (sscanf(line, "%63[^|]|%zu|%lf", name, &size, &v) == 3)
            result[std::string(name) + "|" + std::to_string(size)] = v;
    }
    if (f)
        fclose(f);
    int status = 0;
    // Waiting comes after reading to the end, so a child with a full pipe cannot block for ever.
    // It also means that no child is still running when the parent measures.
    waitpid(pid, &status, 0);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    bool child = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--openssl-aes-child") == 0)
            child = true;
        else if (atof(argv[i]) > 0)
            g_seconds = atof(argv[i]);
    }
    // Single DES is in OpenSSL 3's legacy provider.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself, so
    // AES would be missing without this line.
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    // The child branch starts no further processes, which ends the recursion.
    int rc = child ? run_child() : run_parent();
    if (legacy)
        OSSL_PROVIDER_unload(legacy);
    if (deflt)
        OSSL_PROVIDER_unload(deflt);
    return rc;
}

namespace {

int run_parent()
{

    // The leading ~ tells OpenSSL to clear the given bits. This value has bits 57 and 33 set; the
    // next one adds bit 41 for SSSE3.
    const char* no_aesni = "~0x200000200000000";     // AES-NI and PCLMULQDQ off
    const char* tables_only = "~0x200020200000000";  // also SSSE3 off (no vector-permute AES)
    // Both children run before anything is printed: 8 AES cases in 2 sizes at 0.3 s make about 5 s
    // of silence for each.
    std::map<std::string, double> masked = run_masked("/proc/self/exe", no_aesni);
    std::map<std::string, double> plain = run_masked("/proc/self/exe", tables_only);

    printf("Throughput in MB/s (10^6 bytes/s), %.2f s per case; ratio = module / OpenSSL.\n", g_seconds);
    printf("OpenSSL no-AES-NI: OPENSSL_ia32cap=%s; OpenSSL tables: OPENSSL_ia32cap=%s\n\n", no_aesni, tables_only);
    printf("module: %s; module-tab: its table code; ratios beside the OpenSSL AES columns: module-tab / OpenSSL.\n\n",
           aes_hw_available() ? "AES instructions" : "table code (no AES instructions here)");
    printf("%-16s %-6s %9s %9s %6s %10s %9s %6s %9s %6s %9s\n", "cipher", "size", "module", "OpenSSL", "ratio",
           "module-tab", "noAESNI", "ratio", "tables", "ratio", "card-AES");
    for (const Case& c : kCases) {
        for (size_t s : kSizes) {
            Buffers b(s);
            double mod = bench_module(c, b);
            double ossl = bench_openssl(c, b);
            printf("%-16s %-6s %9.1f %9.1f %6.2f", c.name.c_str(), size_name(s).c_str(), mod, ossl,
                   ossl > 0 ? mod / ossl : 0.0);
            if (c.aes) {
                const std::string k = c.name + "|" + std::to_string(s);
                double m = masked.count(k) ? masked[k] : -1;
                double p = plain.count(k) ? plain[k] : -1;
                // The switch is global to the module's AES, so it must be put back right after
                // this measurement, or the module column of the following rows would show table
                // code too.
                aes_use_table_code(1);
                double tab = bench_module(c, b);
                aes_use_table_code(0);
                printf(" %10.1f %9.1f %6.2f %9.1f %6.2f %9.1f", tab, m, m > 0 ? tab / m : 0.0, p, p > 0 ? tab / p : 0.0,
                       bench_card(c, b));
            }
            printf("\n");
            fflush(stdout);
        }
    }
    return 0;
}

}  // namespace
