/*
 * Checks the host AES code against published vectors and against OpenSSL, for single blocks, ECB,
 * CBC and CBC in pieces. The parameterized tests run once for each engine: the fixture sets a
 * process-wide choice, aes_set_key records it in the state, and the tests compare st.hw with what
 * they expect. Other tests cover rejected key sizes, partial blocks, key setup from several
 * threads and leftovers of an earlier key. The last test handles the engine choice itself, without
 * the fixture.
 */
#include "mechanism/host_aes.h"
#include "ossl_cipher.h"
#include "test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string.h>
#include <thread>
#include <vector>

namespace {

// Both fields are hex text. The cipher text is compared directly with the output of hexstr, so it
// has to stay in lower case.
struct Fips197 {
    const char* key;
    const char* cipher;
};

// FIPS 197 Appendix C, plaintext 00112233445566778899aabbccddeeff.
const Fips197 kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};
const char* kPlain = "00112233445566778899aabbccddeeff";

// Every test runs on the table code and, where the processor has them, on
// the AES instructions; each checks that its states were keyed for that code.
enum Engine { kTables, kInstructions };

// Selects the engine before each test and puts the default choice back afterwards.
class HostAes : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override
    {
        // Skipping keeps the instruction run from failing, or from quietly testing the table code
        // twice, on a processor without them.
        if (GetParam() == kInstructions && !aes_hw_available())
            GTEST_SKIP() << "no AES instructions on this processor";
        // Passes 1 to force the tables and 0 to allow the instructions. It must run before any
        // aes_set_key, because a state is bound to its engine when it is keyed.
        aes_use_table_code(GetParam() == kTables);
    }
    // The choice outlives the test, so it is reset here to keep a table run from affecting the
    // tests after it.
    void TearDown() override { aes_use_table_code(0); }
    // The value that st.hw must have after keying under the current parameter.
    int hw() const { return GetParam() == kInstructions ? 1 : 0; }
};

// GoogleTest accepts only letters, digits and underscores here. A full name reads
// Engines/HostAes.Fips197AppendixC/Tables.
std::string engine_name(const ::testing::TestParamInfo<Engine>& info)
{
    return info.param == kTables ? "Tables" : "Instructions";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Engines, HostAes, ::testing::Values(kTables, kInstructions), engine_name);

TEST_P(HostAes, Fips197AppendixC)
{
    for (const Fips197& c : kFips197) {
        auto key = H(c.key), pt = H(kPlain);
        aes_state st;
        memset(&st, 0, sizeof st);
        // The key size is passed in bits: 16 bytes give 128.
        aes_set_key(&st, key.data(), (int)key.size() * 8);
        // Key sizes of 16, 24 and 32 bytes need 10, 12 and 14 rounds.
        EXPECT_EQ(key.size() == 16 ? 10 : key.size() == 24 ? 12 : 14, st.rounds);
        EXPECT_EQ(hw(), st.hw);
        unsigned char out[16], back[16];
        aes_encrypt(&st, pt.data(), out);
        EXPECT_EQ(c.cipher, hexstr(out, 16));
        aes_decrypt(&st, out, back);
        EXPECT_EQ(kPlain, hexstr(back, 16));
        // In place.
        aes_encrypt(&st, back, back);
        EXPECT_EQ(c.cipher, hexstr(back, 16));
    }
}

// Random keys and data against an independent implementation, to reach inputs that the fixed
// vectors miss. The 512 bytes are 32 whole blocks, so no padding is involved.
TEST_P(HostAes, MatchesOpenSslEcbAndCbc)
{
    for (size_t key_len : {16u, 24u, 32u}) {
        std::vector<unsigned char> key(key_len), data(512);
        unsigned char iv[16];
        RAND_bytes(key.data(), (int)key_len);
        RAND_bytes(data.data(), (int)data.size());
        RAND_bytes(iv, 16);
        // Not cleared beforehand, so aes_set_key has to work on an uninitialized state.
        aes_state st;
        aes_set_key(&st, key.data(), (int)key_len * 8);
        std::vector<unsigned char> ecb(data.size()), dec(data.size());
        for (size_t off = 0; off < data.size(); off += 16) {
            aes_encrypt(&st, &data[off], &ecb[off]);
            aes_decrypt(&st, &ecb[off], &dec[off]);
        }
        EXPECT_EQ(hexstr(ossl_crypt(ossl_aes(key_len, false), key, nullptr, data, 1)), hexstr(ecb));
        EXPECT_EQ(hexstr(data), hexstr(dec));

        std::vector<unsigned char> cbc(data.size());
        unsigned char chain[16];
        memcpy(chain, iv, 16);
        aes_cbc_encrypt(&st, chain, data.data(), cbc.data(), (int)data.size());
        auto expect = ossl_crypt(ossl_aes(key_len, true), key, iv, data, 1);
        EXPECT_EQ(hexstr(expect), hexstr(cbc));
        // The chain must end as the last cipher block, which is what a following call would need
        // as its IV.
        EXPECT_EQ(0, memcmp(chain, &cbc[cbc.size() - 16], 16));
        // Encryption has overwritten the chain, so the IV is put back before decrypting.
        memcpy(chain, iv, 16);
        aes_cbc_decrypt(&st, chain, cbc.data(), dec.data(), (int)cbc.size());
        EXPECT_EQ(hexstr(data), hexstr(dec));
    }
}

// Encrypts the same 48 bytes once in a single call and once as three calls of 16, from equal
// starting states. The results agree only if the chain is carried from call to call.
TEST_P(HostAes, StreamingCbcEqualsOnePass)
{
    auto key = H(kFips197[2].key);
    std::vector<unsigned char> data(48), iv(16);
    RAND_bytes(data.data(), 48);
    RAND_bytes(iv.data(), 16);

    aes_cbc_state one, three;
    aes_cbc_crypt_init(&one, key.data(), 256, iv.data());
    aes_cbc_crypt_init(&three, key.data(), 256, iv.data());
    std::vector<unsigned char> a(48), b(48);
    aes_cbc_encrypt_update(&one, data.data(), a.data(), 48);
    for (int i = 0; i < 3; i++)
        aes_cbc_encrypt_update(&three, &data[16 * i], &b[16 * i], 16);
    EXPECT_EQ(hexstr(a), hexstr(b));
    EXPECT_EQ(hexstr(ossl_crypt(EVP_aes_256_cbc(), key, iv.data(), data, 1)), hexstr(a));
    EXPECT_EQ(0, memcmp(one.chain, &a[32], 16));

    // In-place decryption in pieces; the chain ends as the last cipher block.
    aes_cbc_state d;
    aes_cbc_crypt_init(&d, key.data(), 256, iv.data());
    // After this call b holds plaintext in its first 32 bytes. The next call needs the cipher
    // block that stood at offset 16, so it can come only from the saved chain.
    aes_cbc_decrypt_update(&d, b.data(), b.data(), 32);
    aes_cbc_decrypt_update(&d, &b[32], &b[32], 16);
    EXPECT_EQ(hexstr(data), hexstr(b));
    // Compared with a, because the cipher text in b has been overwritten by now.
    EXPECT_EQ(0, memcmp(d.chain, &a[32], 16));
}

TEST_P(HostAes, InitWithoutIvUsesZeroAndBadKeySizeLeavesStateZero)
{
    auto key = H(kFips197[0].key);
    std::vector<unsigned char> data(32, 0x5C), zero_iv(16, 0);
    aes_cbc_state st;
    // A null IV must behave like 16 zero bytes, which is what the OpenSSL call below is given.
    aes_cbc_crypt_init(&st, key.data(), 128, nullptr);
    std::vector<unsigned char> out(32);
    aes_cbc_encrypt_update(&st, data.data(), out.data(), 32);
    EXPECT_EQ(hexstr(ossl_crypt(EVP_aes_128_cbc(), key, zero_iv.data(), data, 1)), hexstr(out));

    aes_cbc_state bad;
    // Filled with a nonzero pattern so that the zeros found afterwards must have been written by
    // the init call.
    memset(&bad, 0xAB, sizeof bad);
    std::vector<unsigned char> key20(20, 7);
    // 160 bits is no AES key size; the CBC init has to answer it by clearing the whole state.
    aes_cbc_crypt_init(&bad, key20.data(), 160, nullptr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&bad);
    bool all_zero = true;
    for (size_t i = 0; i < sizeof bad; i++)
        all_zero = all_zero && p[i] == 0;
    EXPECT_TRUE(all_zero);

    aes_state keyed;
    aes_set_key(&keyed, key.data(), 128);
    aes_state copy = keyed;
    // Unlike the CBC init, aes_set_key must leave an already keyed state untouched when it refuses
    // a size.
    aes_set_key(&keyed, key20.data(), 160);
    EXPECT_EQ(0, memcmp(&copy, &keyed, sizeof keyed));
}

// Several threads make the first key setup of the process at once.
TEST_P(HostAes, ConcurrentFirstUse)
{
    auto key = H(kFips197[1].key), pt = H(kPlain);
    const int n = 8;
    // Sized before the threads start, so each one writes only its own element and no lock is
    // needed.
    std::vector<std::string> got(n);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++)
        threads.emplace_back([&, t] {
            aes_state st;
            aes_set_key(&st, key.data(), 192);
            unsigned char out[16];
            aes_encrypt(&st, pt.data(), out);
            got[(size_t)t] = hexstr(out, 16);
        });
    // All threads must be joined before the results are read; the comparisons then run on the main
    // thread alone.
    for (auto& th : threads)
        th.join();
    for (const std::string& g : got)
        EXPECT_EQ(kFips197[1].cipher, g);
}

// Only whole blocks are processed; a trailing partial block is left alone.
TEST_P(HostAes, CbcIgnoresPartialBlock)
{
    auto key = H(kFips197[0].key);
    // 20 bytes are one whole block and 4 bytes more. The 0xEE fill of the output shows whether
    // those last 4 were written.
    std::vector<unsigned char> data(20, 0x42), iv(16, 0);
    aes_cbc_state st;
    aes_cbc_crypt_init(&st, key.data(), 128, iv.data());
    std::vector<unsigned char> out(20, 0xEE);
    aes_cbc_encrypt_update(&st, data.data(), out.data(), 20);
    std::vector<unsigned char> first(data.begin(), data.begin() + 16);
    EXPECT_EQ(hexstr(ossl_crypt(EVP_aes_128_cbc(), key, iv.data(), first, 1)), hexstr(out.data(), 16));
    EXPECT_EQ("eeeeeeee", hexstr(out.data() + 16, 4));
    // A negative length must process nothing, so the chain still equals the first cipher block.
    aes_cbc_encrypt_update(&st, data.data(), out.data(), -16);
    EXPECT_EQ(0, memcmp(st.chain, out.data(), 16));
}

namespace {

// One key with the expected output of both modes, each four blocks or 64 bytes of hex text.
struct Sp80038a {
    const char* key;
    const char* ecb;
    const char* cbc;
};

// SP 800-38A F.1 (ECB) and F.2 (CBC, IV 000102...0f) over the same four plaintext blocks.
const char* kSpPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                       "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kSpIv = "000102030405060708090a0b0c0d0e0f";
const Sp80038a kSp80038a[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

std::vector<unsigned char> random_bytes(size_t n)
{
    std::vector<unsigned char> b(n);
    // The length tests ask for 0 bytes too, and then the vector's data pointer may be null.
    if (n)
        RAND_bytes(b.data(), (int)n);
    return b;
}

}  // namespace

TEST_P(HostAes, Sp80038aEcbAndCbc)
{
    for (const Sp80038a& v : kSp80038a) {
        auto key = H(v.key), pt = H(kSpPlain), iv = H(kSpIv);
        aes_state st;
        aes_set_key(&st, key.data(), (int)key.size() * 8);
        // Stops the test if the state was keyed for the other engine, since the results below
        // would then say nothing about this one.
        ASSERT_EQ(hw(), st.hw);
        std::vector<unsigned char> out(pt.size()), back(pt.size());
        aes_ecb_encrypt(&st, pt.data(), out.data(), out.size());
        EXPECT_EQ(v.ecb, hexstr(out)) << v.key;
        aes_ecb_decrypt(&st, out.data(), back.data(), back.size());
        EXPECT_EQ(kSpPlain, hexstr(back)) << v.key;

        unsigned char chain[16];
        memcpy(chain, iv.data(), 16);
        aes_cbc_encrypt(&st, chain, pt.data(), out.data(), (int)pt.size());
        EXPECT_EQ(v.cbc, hexstr(out)) << v.key;
        // Offset 48 is the last of the four blocks.
        EXPECT_EQ(0, memcmp(chain, &out[48], 16));
        // In place.
        memcpy(chain, iv.data(), 16);
        aes_cbc_decrypt(&st, chain, out.data(), out.data(), (int)out.size());
        EXPECT_EQ(kSpPlain, hexstr(out)) << v.key;
    }
}

// The bulk loops take eight blocks at a time: every count around those
// steps, misaligned buffers, in place and a chain carried across calls.
TEST_P(HostAes, BulkModesMatchOpenSslAtEveryLength)
{
    // Counts just below, at and above multiples of eight exercise the change from bulk steps to
    // single blocks: 7 has no full step, 9 is one step and one block, 130 is sixteen steps and two
    // blocks. Zero checks that nothing is done.
    const size_t counts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 63, 64, 65, 130};
    for (size_t key_len : {16u, 24u, 32u}) {
        auto key = random_bytes(key_len), iv = random_bytes(16);
        aes_state st;
        aes_set_key(&st, key.data(), (int)key_len * 8);
        ASSERT_EQ(hw(), st.hw);
        for (size_t blocks : counts) {
            const size_t n = 16 * blocks;
            auto data = random_bytes(n + 5);  // a tail that is not a whole block
            // OpenSSL gets only the whole blocks, so its output is what the code must produce from
            // the longer buffer.
            std::vector<unsigned char> in(data.begin(), data.begin() + (long)n);
            auto ecb = ossl_crypt(ossl_aes(key_len, false), key, nullptr, in, 1);
            auto cbc = ossl_crypt(ossl_aes(key_len, true), key, iv.data(), in, 1);
            const std::string where = "key " + std::to_string(key_len) + " blocks " + std::to_string(blocks);

            // Out of place at an odd offset; the tail beyond the blocks stays.
            std::vector<unsigned char> buf(n + 8, 0xC3), back(n + 8, 0xC3);
            // The length includes the 5 extra bytes, which must be ignored, and the output starts
            // at offset 1 to make it misaligned.
            aes_ecb_encrypt(&st, data.data(), buf.data() + 1, n + 5);
            EXPECT_EQ(hexstr(ecb), hexstr(buf.data() + 1, n)) << where;
            // The buffer has n + 8 bytes, of which 1 lies before the output and n are cipher text,
            // so 7 must still hold the fill.
            EXPECT_EQ("c3c3c3c3c3c3c3", hexstr(buf.data() + 1 + n, 7)) << where;
            // Input at offset 1 and output at offset 3, so the two are misaligned by different
            // amounts.
            aes_ecb_decrypt(&st, buf.data() + 1, back.data() + 3, n);
            EXPECT_EQ(hexstr(in), hexstr(back.data() + 3, n)) << where;

            // In place.
            std::vector<unsigned char> io = in;
            aes_ecb_encrypt(&st, io.data(), io.data(), n);
            EXPECT_EQ(hexstr(ecb), hexstr(io)) << where;
            aes_ecb_decrypt(&st, io.data(), io.data(), n);
            EXPECT_EQ(hexstr(in), hexstr(io)) << where;

            unsigned char chain[16];
            memcpy(chain, iv.data(), 16);
            std::vector<unsigned char> c(n + 1);
            aes_cbc_encrypt(&st, chain, in.data(), c.data() + 1, (int)n);
            EXPECT_EQ(hexstr(cbc), hexstr(c.data() + 1, n)) << where;
            // With no blocks there is no last cipher block, and the chain must still be the IV.
            EXPECT_EQ(hexstr(n ? &cbc[n - 16] : iv.data(), 16), hexstr(chain, 16)) << where;
            memcpy(chain, iv.data(), 16);
            io = cbc;
            aes_cbc_decrypt(&st, chain, io.data(), io.data(), (int)n);
            EXPECT_EQ(hexstr(in), hexstr(io)) << where;
            EXPECT_EQ(hexstr(n ? &cbc[n - 16] : iv.data(), 16), hexstr(chain, 16)) << where;

            // The chain carried from one call into the next, split off the eight-block steps.
            if (blocks > 3) {
                aes_cbc_state s;
                aes_cbc_crypt_init(&s, key.data(), (int)key_len * 8, iv.data());
                std::vector<unsigned char> parts(n);
                aes_cbc_decrypt_update(&s, cbc.data(), parts.data(), 48);
                // For 16 blocks this call gets 13, one step of eight and five single blocks, so
                // its steps start at block 3 and not at a multiple of eight.
                aes_cbc_decrypt_update(&s, cbc.data() + 48, parts.data() + 48, (int)n - 48);
                EXPECT_EQ(hexstr(in), hexstr(parts)) << where;
                // Starts the chain from the IV again; after the decryption it holds the last
                // cipher block.
                aes_cbc_crypt_init(&s, key.data(), (int)key_len * 8, iv.data());
                aes_cbc_encrypt_update(&s, in.data(), parts.data(), 16);
                aes_cbc_encrypt_update(&s, in.data() + 16, parts.data() + 16, (int)n - 16);
                EXPECT_EQ(hexstr(cbc), hexstr(parts)) << where;
            }
        }
    }
}

// A key set over an earlier, longer one leaves nothing of it in the state.
TEST_P(HostAes, NewKeyLeavesNothingOfTheOldOne)
{
    auto k256 = random_bytes(32), k128 = random_bytes(16);
    aes_state reused, fresh;
    // Both states are cleared first because the comparison covers every byte, including those that
    // a 128-bit key does not use.
    memset(&reused, 0, sizeof reused);
    memset(&fresh, 0, sizeof fresh);
    aes_set_key(&reused, k256.data(), 256);
    // A 256-bit key has 15 round keys and a 128-bit key 11, so four old round keys would remain if
    // setup did not clear them.
    aes_set_key(&reused, k128.data(), 128);
    aes_set_key(&fresh, k128.data(), 128);
    EXPECT_EQ(0, memcmp(&reused, &fresh, sizeof fresh));
}

// A state keeps the code it was keyed for when the choice changes afterwards.
TEST(HostAesEngines, StateKeepsTheCodeItWasKeyedFor)
{
    // Comes before any change of the engine choice, so a skipped run has nothing to restore.
    if (!aes_hw_available())
        GTEST_SKIP() << "no AES instructions on this processor";
    auto key = H(kFips197[2].key), pt = H(kPlain);
    aes_state tables, instructions;
    aes_use_table_code(1);
    aes_set_key(&tables, key.data(), 256);
    aes_use_table_code(0);
    aes_set_key(&instructions, key.data(), 256);
    EXPECT_EQ(0, tables.hw);
    EXPECT_EQ(1, instructions.hw);
    unsigned char a[16], b[16];
    // The table state is used while the choice allows the instructions, and below the instruction
    // state is used while the tables are forced. Each must follow its own hw field.
    aes_encrypt(&tables, pt.data(), a);
    aes_use_table_code(1);
    aes_encrypt(&instructions, pt.data(), b);
    // This test has no fixture to reset the choice, so it does so itself before the checks.
    aes_use_table_code(0);
    EXPECT_EQ(kFips197[2].cipher, hexstr(a, 16));
    EXPECT_EQ(kFips197[2].cipher, hexstr(b, 16));
}
