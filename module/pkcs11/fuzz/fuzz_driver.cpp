// Runs a fuzz target without libFuzzer: every file of the given corpus
// folders, then seeded random and mutated inputs.
//   fuzz_driver [-runs=N] [-seed=S] [-max_len=L] corpus_dir...
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Feeds byte strings one by one to the fuzz entry point declared here, which is defined elsewhere
// and linked in. main first turns its arguments into options and an in-memory corpus, runs each
// corpus entry unchanged, then builds inputs from a seeded generator in four styles. Both kinds go
// through run, so the target sees each input in the same way. A failing check is expected to end
// the process, so there is no failure count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::vector<uint8_t>& input)
{
    // Exactly sized heap copy so that a read past the end is caught.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(input.size() ? input.size() : 1));
    // An empty vector may give a null data pointer, which memcpy must not receive; the target
    // still gets a valid pointer with size 0.
    if (!input.empty())
        std::memcpy(copy, input.data(), input.size());
    LLVMFuzzerTestOneInput(copy, input.size());
    std::free(copy);
}

// Appends the number low byte first, the order of the record headers: 0x162 becomes 62 01 00 00.
void put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long runs = 5000, seed = 1, max_len = 2048;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // rfind with start 0 is a prefix test; the 6 skips "-runs=". Text that is no number gives
        // 0, so no generated inputs.
        if (a.rfind("-runs=", 0) == 0) {
            runs = std::strtoul(a.c_str() + 6, nullptr, 10);
        } else if (a.rfind("-seed=", 0) == 0) {
            seed = std::strtoul(a.c_str() + 6, nullptr, 10);
        } else if (a.rfind("-max_len=", 0) == 0) {
            max_len = std::strtoul(a.c_str() + 9, nullptr, 10);
        } else {
            // Any other argument is a folder. One that cannot be opened ends the program before a
            // single input has run.
            DIR* d = opendir(a.c_str());
            if (!d) {
                std::fprintf(stderr, "cannot open %s\n", a.c_str());
                return 2;
            }
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::ifstream f(a + "/" + e->d_name, std::ios::binary);
                corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            }
            closedir(d);
        }
    }
    for (const auto& c : corpus)
        run(c);

    // With the same seed, options and corpus order the same inputs come out again.
    std::mt19937_64 rng(seed);
    const uint32_t types[] = {0x0,   0x1,   0x3,   0x11,       0x100,      0x101,      0x103,     0x120,
                              0x162, 0x180, 0x181, 0x80000066, 0x80000067, 0x8000006E, 0x80000079};
    for (unsigned long r = 0; r < runs; ++r) {
        std::vector<uint8_t> in;
        switch (rng() % 4) {
        case 0: {  // random bytes
            size_t n = rng() % (max_len + 1);
            for (size_t i = 0; i < n; ++i)
                in.push_back(static_cast<uint8_t>(rng()));
            break;
        }
        case 1: {  // well-formed records with plausible types
            // At most 11 records of 8 header bytes and up to 23 value bytes, 341 bytes in all.
            int records = static_cast<int>(rng() % 12);
            for (int k = 0; k < records; ++k) {
                uint32_t n = static_cast<uint32_t>(rng() % 24);
                put32(in, types[rng() % (sizeof(types) / sizeof(types[0]))]);
                put32(in, n);
                for (uint32_t i = 0; i < n; ++i)
                    in.push_back(static_cast<uint8_t>(rng() % 3));
            }
            break;
        }
        case 2: {  // a record with an extreme length field
            // A complete first record with an 8-byte value of 0 to 4, so that the reader gets as
            // far as the bad one.
            put32(in, 0);
            put32(in, 8);
            put32(in, static_cast<uint32_t>(rng() % 5));
            put32(in, 0);
            put32(in, types[rng() % (sizeof(types) / sizeof(types[0]))]);
            // Adding the 8 header bytes to 0xFFFFFFF8 wraps to 0 in 32 bits; 100 exceeds the at
            // most 15 bytes that follow.
            const uint32_t lens[] = {0xFFFFFFFFu, 0xFFFFFFF8u, 0x80000000u, 9, 100};
            put32(in, lens[rng() % 5]);
            size_t n = rng() % 16;
            for (size_t i = 0; i < n; ++i)
                in.push_back(static_cast<uint8_t>(rng()));
            break;
        }
        default: {  // mutated corpus entry
            if (corpus.empty())
                break;
            in = corpus[rng() % corpus.size()];
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips && !in.empty(); ++k)
                in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            // One time in three the input is also cut, to between 0 and size - 1 bytes.
            if (!in.empty() && rng() % 3 == 0)
                in.resize(rng() % in.size());
            break;
        }
        }
        run(in);
    }
    std::printf("fuzz_driver: %zu corpus inputs, %lu generated inputs, no failure\n", corpus.size(), runs);
    return 0;
}
