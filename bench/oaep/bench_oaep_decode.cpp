// Time of the EME-OAEP decoding for well-formed blocks and for each kind of
// malformed block (2048-bit blocks, SHA-256): the checks are meant to take
// the same time whatever the block holds, so the figures should agree.
// Usage: bench_oaep_decode [rounds]
#include "mechanism/rsa_padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// Builds seven encoded blocks, three valid and four each broken in one way, and times the module's
// decoder on them. db_with lays out the data block, make_em masks it, and main decodes the
// finished blocks in interleaved runs and prints the median time and the result code of each case.
// Encoding is done with OpenSSL's SHA-256 before the clock starts. The data block here has 256 -
// 32 - 1 = 223 bytes.
const size_t k = 256, hlen = 32, db_len = k - hlen - 1;

// XORs the mask straight into out, so the same call masks or unmasks. Each hash covers the seed
// and a 4-byte big-endian counter; a last hash that is too long is cut, so 223 bytes take seven
// hashes with 31 bytes used of the seventh.
void mgf1(unsigned char* out, size_t len, const unsigned char* seed, size_t seed_len)
{
    Bytes in(seed, seed + seed_len);
    in.resize(seed_len + 4);
    size_t done = 0;
    for (unsigned c = 0; done < len; ++c) {
        in[seed_len] = (unsigned char)(c >> 24);
        in[seed_len + 1] = (unsigned char)(c >> 16);
        in[seed_len + 2] = (unsigned char)(c >> 8);
        in[seed_len + 3] = (unsigned char)c;
        unsigned char h[32];
        unsigned hl = 0;
        EVP_Digest(in.data(), in.size(), h, &hl, EVP_sha256(), nullptr);
        for (unsigned i = 0; i < hl && done < len; ++i)
            out[done++] ^= h[i];
    }
}

// EM for a DB and first byte, masked with a random seed.
Bytes make_em(unsigned char first, Bytes db)
{
    Bytes seed(hlen);
    RAND_bytes(seed.data(), (int)hlen);
    // The order is fixed by OAEP: the data block is masked with the plain seed, and the seed then
    // with the masked data block. The decoder undoes it in reverse.
    mgf1(db.data(), db.size(), seed.data(), hlen);
    mgf1(seed.data(), hlen, db.data(), db.size());
    Bytes em{first};
    em.insert(em.end(), seed.begin(), seed.end());
    em.insert(em.end(), db.begin(), db.end());
    return em;
}

// Layout: 32 bytes of label hash, zeros, the 01 separator, then the message. The hash is that of
// an empty label, matching the null label main passes to the decoder.
Bytes db_with(size_t msg_len, bool good_lhash, bool separator, unsigned char stray)
{
    Bytes db(db_len, 0);
    unsigned hl = 0;
    EVP_Digest("", 0, db.data(), &hl, EVP_sha256(), nullptr);
    if (!good_lhash)
        db[3] ^= 1;
    // A 16-byte message puts the separator at 223 - 16 - 1 = 206. With 190 bytes, the most that
    // fits, it is at 32, right behind the hash with no zeros between.
    size_t sep = db_len - msg_len - 1;
    if (separator)
        db[sep] = 0x01;
    // Index 33 lies in the zero padding only if the message is short enough; with 190 bytes the
    // loop below would overwrite it.
    if (stray)
        db[hlen + 1] = stray;
    // Without a separator, the first byte after the zeros for a 16-byte message is 207 * 7 + 1,
    // cut to 0xAA, so it cannot pass for a 01.
    for (size_t i = sep + 1; i < db_len; ++i)
        db[i] = (unsigned char)(i * 7 + 1);
    return db;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 20000;
    struct Case {
        const char* name;
        Bytes em;
    } cases[] = {
        {"valid, 16-byte message", make_em(0, db_with(16, true, true, 0))},
        {"valid, 190-byte message", make_em(0, db_with(190, true, true, 0))},
        {"valid, empty message", make_em(0, db_with(0, true, true, 0))},
        {"first byte not 0", make_em(1, db_with(16, true, true, 0))},
        {"lHash differs", make_em(0, db_with(16, false, true, 0))},
        {"no 01 separator", make_em(0, db_with(16, true, false, 0))},
        {"stray byte before 01", make_em(0, db_with(16, true, true, 0x02))},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    const int runs = 31;
    printf("EME-OAEP decoding, 2048-bit block, SHA-256: median of %d runs of %d rounds, cases interleaved\n", runs,
           rounds);
    std::vector<std::vector<double>> times(n);
    std::vector<int> results(n, -1);
    for (int r = 0; r < runs; ++r) {
        for (size_t j = 0; j < n; ++j) {
            // Run 0 starts with case 0, run 1 with case 1 and so on, wrapping after seven, so no
            // case always follows the same start of a run.
            size_t c = (j + (size_t)r) % n;  // a new order each run
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < rounds; ++i) {
                unsigned char out[k];
                // Handed over by address, so it is set back to the full buffer size before each
                // call.
                size_t out_len = k;
                results[c] = QX_RSA_padding_check_PKCS1_OAEP_mgf1(cases[c].em.data(), k, 4, nullptr, 0, out, &out_len);
            }
            times[c].push_back(
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds);
        }
    }
    for (size_t c = 0; c < n; ++c) {
        std::sort(times[c].begin(), times[c].end());
        // With 31 runs the middle element, index 15, is the exact median.
        printf("  %-26s result %d  %8.0f ns\n", cases[c].name, results[c], times[c][times[c].size() / 2]);
    }
    return 0;
}
