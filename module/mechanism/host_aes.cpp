/*
 * AES for single blocks, ECB and CBC, with two implementations behind one set of functions.
 * set_key chooses the AES-NI routines or the table code and records the choice in hw; later calls
 * must follow that flag, because the two lay out their round keys differently. AES-NI gets them as
 * packed bytes, while the table code keeps one 32-bit word in each 64-bit slot. The lookup tables
 * are built under tables_once when a key is first set for the table code. A key must be set before
 * any block is processed.
 */
#include "mechanism/host_aes.h"

#include <atomic>
#include <mutex>
#include <string.h>

#include "base/zq_wipe.h"
#include "mechanism/host_aes_ni.h"

namespace {

// Process-wide tables, built once on first use.
uchar FSb[256];
uchar RSb[256];
// Each FT table joins SubBytes and MixColumns for one byte position, and each RT table does the
// same for the inverse round. Tables 1 to 3 are table 0 rotated right by 8, 16 and 24 bits. Only
// the low 32 bits of an entry are used.
uint64_t FT0[256], FT1[256], FT2[256], FT3[256];
uint64_t RT0[256], RT1[256], RT2[256], RT3[256];
// InvMixColumns alone, without an S-box step, for preparing the decryption round keys.
uint64_t KT0[256], KT1[256], KT2[256], KT3[256];
uint32_t RCON[10];
unsigned char ft_init = 0;
unsigned char kt_init = 0;
std::once_flag tables_once;

// The processor's answer, asked once; the test switch for the table code.
bool has_aes_ni()
{
    static const bool yes = aes_ni_available() != 0;
    return yes;
}
std::atomic<bool> table_code_forced{false};

inline unsigned char* key_bytes(uint64_t* keys) { return reinterpret_cast<unsigned char*>(keys); }
inline const unsigned char* key_bytes(const uint64_t* keys) { return reinterpret_cast<const unsigned char*>(keys); }

inline uint32_t rotr8(uint32_t x) { return (x >> 8) | (x << 24); }

// Multiplies by 2 in the AES field: a bit leaving the byte is folded back as 0x1B, so 0x57 gives
// 0xAE and 0x80 gives 0x1B.
inline uint32_t xtime32(uint32_t x) { return ((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)) & 0xFF; }

void build_tables()
{
    // Powers and logarithms to the base 3, which runs through all 255 nonzero field elements; x ^
    // xtime32(x) is x times 3. The last pass meets 1 again and leaves log[1] at 255, so the
    // inverse of 1 below is pow[0], which is 1.
    int pow[256], log[256];
    int x = 1;
    for (int i = 0; i < 256; i++) {
        pow[i] = x;
        log[x] = i;
        x = (x ^ (int)xtime32((uint32_t)x)) & 0xFF;
    }
    // Zero is no power of 3, so the loop never sets this entry.
    log[0] = 0;

    // Round constants are successive doublings in the top byte: 1, 2, 4 up to 0x80, then 0x1B and
    // 0x36.
    x = 1;
    for (int i = 0; i < 10; i++) {
        RCON[i] = (uint32_t)x << 24;
        x = (int)xtime32((uint32_t)x);
    }

    // Zero has no inverse, so its pair is entered by hand and the loop starts at 1.
    FSb[0x00] = 0x63;
    RSb[0x63] = 0x00;
    for (int i = 1; i < 256; i++) {
        // The S-box value is the field inverse XORed with its four left rotations and 0x63. For i
        // = 1 the inverse is 1, the rotations bring s to 0x1F, and the result is 0x7C.
        int inv = pow[255 - log[i]];
        int y = inv;
        int s = inv;
        for (int k = 0; k < 4; k++) {
            y = ((y << 1) | (y >> 7)) & 0xFF;
            s ^= y;
        }
        s ^= 0x63;
        FSb[i] = (uchar)s;
        RSb[s] = (uchar)i;
    }

    // Multiplies by adding logarithms modulo 255; zero has none and is handled apart.
    auto mul = [&](int a, int b) -> uint32_t { return (a && b) ? (uint32_t)pow[(log[a] + log[b]) % 255] : 0u; };
    for (int i = 0; i < 256; i++) {
        uint32_t s = FSb[i];
        // The MixColumns column 2s, s, s, 3s from the top byte down: i = 0 has s = 0x63 and gives
        // 0xC66363A5.
        uint32_t f = (mul((int)s, 2) << 24) | (s << 16) | (s << 8) | mul((int)s, 3);
        FT0[i] = f;
        FT1[i] = rotr8(f);
        FT2[i] = rotr8(rotr8(f));
        FT3[i] = rotr8(rotr8(rotr8(f)));
        int r = RSb[i];
        // The inverse column uses the factors 14, 9, 13 and 11 on the inverse S-box value: i = 0
        // has r = 0x52 and gives 0x51F4A750.
        uint32_t g = (mul(r, 14) << 24) | (mul(r, 9) << 16) | (mul(r, 13) << 8) | mul(r, 11);
        RT0[i] = g;
        RT1[i] = rotr8(g);
        RT2[i] = rotr8(rotr8(g));
        RT3[i] = rotr8(rotr8(rotr8(g)));
    }
    ft_init = 1;

    for (int i = 0; i < 256; i++) {
        // RT applies the inverse S-box first, so indexing it through FSb cancels that step and
        // leaves InvMixColumns. FSb and the RT tables must be complete by now.
        KT0[i] = RT0[FSb[i]];
        KT1[i] = RT1[FSb[i]];
        KT2[i] = RT2[FSb[i]];
        KT3[i] = RT3[FSb[i]];
    }
    kt_init = 1;
}

// Puts byte 0 in the top bits whatever the host's byte order; the round tables and shifts rely on
// this.
inline uint32_t load_be(const uchar* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

inline void store_be(uchar* p, uint32_t v)
{
    p[0] = (uchar)(v >> 24);
    p[1] = (uchar)(v >> 16);
    p[2] = (uchar)(v >> 8);
    p[3] = (uchar)v;
}

inline uint32_t sub_word(uint32_t t)
{
    return ((uint32_t)FSb[t >> 24] << 24) | ((uint32_t)FSb[(t >> 16) & 0xFF] << 16) |
           ((uint32_t)FSb[(t >> 8) & 0xFF] << 8) | (uint32_t)FSb[t & 0xFF];
}

inline uint32_t inv_mix(uint32_t w)
{
    return (uint32_t)(KT0[w >> 24] ^ KT1[(w >> 16) & 0xFF] ^ KT2[(w >> 8) & 0xFF] ^ KT3[w & 0xFF]);
}

// One full round with its key. ShiftRows lies in the choice of operands: Y0 takes its four bytes
// from X0, X1, X2 and X3. Each X is read for several results, so the Y and X arguments must be
// different variables. RK moves on by four words.
#define AES_FROUND(RK, Y0, Y1, Y2, Y3, X0, X1, X2, X3)                                                              \
    do {                                                                                                            \
        Y0 = (uint32_t)((RK)[0] ^ FT0[X0 >> 24] ^ FT1[(X1 >> 16) & 0xFF] ^ FT2[(X2 >> 8) & 0xFF] ^ FT3[X3 & 0xFF]); \
        Y1 = (uint32_t)((RK)[1] ^ FT0[X1 >> 24] ^ FT1[(X2 >> 16) & 0xFF] ^ FT2[(X3 >> 8) & 0xFF] ^ FT3[X0 & 0xFF]); \
        Y2 = (uint32_t)((RK)[2] ^ FT0[X2 >> 24] ^ FT1[(X3 >> 16) & 0xFF] ^ FT2[(X0 >> 8) & 0xFF] ^ FT3[X1 & 0xFF]); \
        Y3 = (uint32_t)((RK)[3] ^ FT0[X3 >> 24] ^ FT1[(X0 >> 16) & 0xFF] ^ FT2[(X1 >> 8) & 0xFF] ^ FT3[X2 & 0xFF]); \
        (RK) += 4;                                                                                                  \
    } while (0)

// The rows shift the other way here, so Y0 takes its bytes from X0, X3, X2 and X1.
#define AES_RROUND(RK, Y0, Y1, Y2, Y3, X0, X1, X2, X3)                                                              \
    do {                                                                                                            \
        Y0 = (uint32_t)((RK)[0] ^ RT0[X0 >> 24] ^ RT1[(X3 >> 16) & 0xFF] ^ RT2[(X2 >> 8) & 0xFF] ^ RT3[X1 & 0xFF]); \
        Y1 = (uint32_t)((RK)[1] ^ RT0[X1 >> 24] ^ RT1[(X0 >> 16) & 0xFF] ^ RT2[(X3 >> 8) & 0xFF] ^ RT3[X2 & 0xFF]); \
        Y2 = (uint32_t)((RK)[2] ^ RT0[X2 >> 24] ^ RT1[(X1 >> 16) & 0xFF] ^ RT2[(X0 >> 8) & 0xFF] ^ RT3[X3 & 0xFF]); \
        Y3 = (uint32_t)((RK)[3] ^ RT0[X3 >> 24] ^ RT1[(X2 >> 16) & 0xFF] ^ RT2[(X1 >> 8) & 0xFF] ^ RT3[X0 & 0xFF]); \
        (RK) += 4;                                                                                                  \
    } while (0)

// The last round has no MixColumns, so it uses the plain S-box: FSb to encrypt, RSb to decrypt.
inline uint32_t final_word(const uchar* box, uint64_t rk, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (uint32_t)rk ^ ((uint32_t)box[a >> 24] << 24) ^ ((uint32_t)box[(b >> 16) & 0xFF] << 16) ^
           ((uint32_t)box[(c >> 8) & 0xFF] << 8) ^ (uint32_t)box[d & 0xFF];
}

inline void aes_encrypt_words(const aes_state* st, uint32_t w[4])
{
    const uint64_t* rk = st->enc_round_keys;
    uint32_t X0 = w[0] ^ (uint32_t)rk[0];
    uint32_t X1 = w[1] ^ (uint32_t)rk[1];
    uint32_t X2 = w[2] ^ (uint32_t)rk[2];
    uint32_t X3 = w[3] ^ (uint32_t)rk[3];
    uint32_t Y0, Y1, Y2, Y3;
    rk += 4;
    AES_FROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    AES_FROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    AES_FROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    AES_FROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    AES_FROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    AES_FROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    AES_FROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    AES_FROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    // Eight rounds are done; 12-round keys add two and 14-round keys four. Working in pairs brings
    // the state back to X each time, so the closing full round can write to Y for all key sizes.
    if (st->rounds > 10) {
        AES_FROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
        AES_FROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
        if (st->rounds > 12) {
            AES_FROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
            AES_FROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
        }
    }
    AES_FROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    w[0] = final_word(FSb, rk[0], Y0, Y1, Y2, Y3);
    w[1] = final_word(FSb, rk[1], Y1, Y2, Y3, Y0);
    w[2] = final_word(FSb, rk[2], Y2, Y3, Y0, Y1);
    w[3] = final_word(FSb, rk[3], Y3, Y0, Y1, Y2);
}

inline void aes_decrypt_words(const aes_state* st, uint32_t w[4])
{
    // These keys are already reversed and mixed, so decryption walks them forward just as
    // encryption does.
    const uint64_t* rk = st->dec_round_keys;
    uint32_t X0 = w[0] ^ (uint32_t)rk[0];
    uint32_t X1 = w[1] ^ (uint32_t)rk[1];
    uint32_t X2 = w[2] ^ (uint32_t)rk[2];
    uint32_t X3 = w[3] ^ (uint32_t)rk[3];
    uint32_t Y0, Y1, Y2, Y3;
    rk += 4;
    AES_RROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    AES_RROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    AES_RROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    AES_RROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    AES_RROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    AES_RROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    AES_RROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    AES_RROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
    if (st->rounds > 10) {
        AES_RROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
        AES_RROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
        if (st->rounds > 12) {
            AES_RROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
            AES_RROUND(rk, X0, X1, X2, X3, Y0, Y1, Y2, Y3);
        }
    }
    AES_RROUND(rk, Y0, Y1, Y2, Y3, X0, X1, X2, X3);
    w[0] = final_word(RSb, rk[0], Y0, Y3, Y2, Y1);
    w[1] = final_word(RSb, rk[1], Y1, Y0, Y3, Y2);
    w[2] = final_word(RSb, rk[2], Y2, Y1, Y0, Y3);
    w[3] = final_word(RSb, rk[3], Y3, Y2, Y1, Y0);
}

}  // namespace

extern "C" {

// zeroed: the state is all zeros already (nothing of an earlier key to clear).
static void set_key(aes_state* st, const uchar* key, int keyBits, bool zeroed)
{
    int rounds, nk;
    switch (keyBits) {
    case 128:
        rounds = 10;
        nk = 4;
        break;
    case 192:
        rounds = 12;
        nk = 6;
        break;
    case 256:
        rounds = 14;
        nk = 8;
        break;
    // An unsupported size returns before the state is touched, so an earlier key stays in force.
    default: return;
    }
    if (st == nullptr || key == nullptr)
        return;
    if (has_aes_ni() && !table_code_forced.load(std::memory_order_relaxed)) {
        // Nothing of an earlier key stays behind the new schedule.
        const size_t used = 16 * (size_t)(rounds + 1);
        aes_ni_set_key(key_bytes(st->enc_round_keys), key_bytes(st->dec_round_keys), key, keyBits);
        // The schedule fills 176 bytes for a 128-bit key and 240 for a 256-bit one. What lies
        // beyond may belong to a longer key or to the wider table layout.
        if (!zeroed) {
            zq_wipe(key_bytes(st->enc_round_keys) + used, sizeof st->enc_round_keys - used);
            zq_wipe(key_bytes(st->dec_round_keys) + used, sizeof st->dec_round_keys - used);
        }
        st->rounds = rounds;
        st->hw = 1;
        return;
    }
    // One-time build, safe against two first callers.
    std::call_once(tables_once, build_tables);

    // Enough for the longest schedule: 14 rounds need 4 * 15 words.
    uint32_t w[60];
    const int total = 4 * (rounds + 1);
    for (int i = 0; i < nk; i++)
        w[i] = load_be(key + 4 * i);
    // Each word is the one nk places back XORed with its predecessor, which is first rotated,
    // substituted and given a round constant at multiples of nk. A 256-bit key also substitutes
    // halfway between. For 128 bits the last such step is i = 40, using RCON[9], the final entry.
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ RCON[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    st->rounds = rounds;
    st->hw = 0;
    for (int i = 0; i < 64; i++)
        st->enc_round_keys[i] = i < total ? w[i] : 0;

    // Equivalent inverse cipher: round keys reversed, middle ones through InvMixColumns.
    for (int j = 0; j < 4; j++)
        st->dec_round_keys[j] = w[4 * rounds + j];
    // With 10 rounds, r = 1 takes words 36 to 39. The first and last key sets stay unmixed because
    // they are not used beside an InvMixColumns step.
    for (int r = 1; r < rounds; r++)
        for (int j = 0; j < 4; j++)
            st->dec_round_keys[4 * r + j] = inv_mix(w[4 * (rounds - r) + j]);
    for (int j = 0; j < 4; j++)
        st->dec_round_keys[4 * rounds + j] = w[j];
    for (int i = total; i < 64; i++)
        st->dec_round_keys[i] = 0;
    // The first words of w are the key itself, so it must not stay on the stack.
    zq_wipe(w, sizeof w);
}

void aes_set_key(aes_state* st, const uchar* key, int keyBits) { set_key(st, key, keyBits, false); }

void aes_encrypt(aes_state* st, const uchar in[16], uchar out[16])
{
    if (st->hw) {
        aes_ni_ecb_encrypt(key_bytes(st->enc_round_keys), st->rounds, in, out, 1);
        return;
    }
    // The whole block is read before any output is written, so in and out may be the same buffer.
    uint32_t w[4] = {load_be(in), load_be(in + 4), load_be(in + 8), load_be(in + 12)};
    aes_encrypt_words(st, w);
    for (int i = 0; i < 4; i++)
        store_be(out + 4 * i, w[i]);
}

void aes_decrypt(aes_state* st, const uchar in[16], uchar out[16])
{
    if (st->hw) {
        aes_ni_ecb_decrypt(key_bytes(st->dec_round_keys), st->rounds, in, out, 1);
        return;
    }
    uint32_t w[4] = {load_be(in), load_be(in + 4), load_be(in + 8), load_be(in + 12)};
    aes_decrypt_words(st, w);
    for (int i = 0; i < 4; i++)
        store_be(out + 4 * i, w[i]);
}

void aes_ecb_encrypt(aes_state* st, const uchar* in, uchar* out, size_t len)
{
    if (st->hw) {
        aes_ni_ecb_encrypt(key_bytes(st->enc_round_keys), st->rounds, in, out, len / 16);
        return;
    }
    // A tail shorter than a block is left out: a len of 40 processes 32 bytes.
    for (size_t off = 0; off + 16 <= len; off += 16)
        aes_encrypt(st, in + off, out + off);
}

void aes_ecb_decrypt(aes_state* st, const uchar* in, uchar* out, size_t len)
{
    if (st->hw) {
        aes_ni_ecb_decrypt(key_bytes(st->dec_round_keys), st->rounds, in, out, len / 16);
        return;
    }
    for (size_t off = 0; off + 16 <= len; off += 16)
        aes_decrypt(st, in + off, out + off);
}

void aes_cbc_crypt_init(aes_cbc_state* st, const uchar* key, int keyBits, const uchar* iv)
{
    if (st == nullptr)
        return;
    // Clears any earlier key and chain, which is why set_key may be told the state is zeroed. A
    // null iv then means a chain of zeros.
    zq_wipe(st, sizeof *st);
    set_key(&st->aes, key, keyBits, true);
    if (iv != nullptr)
        memcpy(st->chain, iv, 16);
}

void aes_cbc_encrypt(aes_state* st, uchar iv[16], const uchar* in, uchar* out, int len)
{
    if (st->hw) {
        // The test also keeps a negative len from turning into a huge block count in the cast.
        if (len >= 16)
            aes_ni_cbc_encrypt(key_bytes(st->enc_round_keys), st->rounds, iv, in, out, (size_t)len / 16);
        return;
    }
    uint32_t c[4] = {load_be(iv), load_be(iv + 4), load_be(iv + 8), load_be(iv + 12)};
    for (int off = 0; off + 16 <= len; off += 16) {
        for (int i = 0; i < 4; i++)
            c[i] ^= load_be(in + off + 4 * i);
        aes_encrypt_words(st, c);
        for (int i = 0; i < 4; i++)
            store_be(out + off + 4 * i, c[i]);
    }
    // The last ciphertext block becomes the next iv, so a message can continue in another call.
    // With no whole block, iv keeps its value.
    for (int i = 0; i < 4; i++)
        store_be(iv + 4 * i, c[i]);
}

void aes_cbc_decrypt(aes_state* st, uchar iv[16], const uchar* in, uchar* out, int len)
{
    if (st->hw) {
        if (len >= 16)
            aes_ni_cbc_decrypt(key_bytes(st->dec_round_keys), st->rounds, iv, in, out, (size_t)len / 16);
        return;
    }
    uint32_t c[4] = {load_be(iv), load_be(iv + 4), load_be(iv + 8), load_be(iv + 12)};
    for (int off = 0; off + 16 <= len; off += 16) {
        // Saved first, so that in-place decryption works.
        uint32_t saved[4], w[4];
        for (int i = 0; i < 4; i++)
            saved[i] = w[i] = load_be(in + off + 4 * i);
        // Decrypts the copy in w, while saved keeps the ciphertext that the next block is XORed
        // with.
        aes_decrypt_words(st, w);
        for (int i = 0; i < 4; i++) {
            store_be(out + off + 4 * i, w[i] ^ c[i]);
            c[i] = saved[i];
        }
    }
    for (int i = 0; i < 4; i++)
        store_be(iv + 4 * i, c[i]);
}

// The chain is kept in st, so successive calls continue one message. Split it at multiples of 16
// bytes, as a shorter tail is not carried over.
void aes_cbc_encrypt_update(aes_cbc_state* st, const uchar* in, uchar* out, int len)
{
    aes_cbc_encrypt(&st->aes, st->chain, in, out, len);
}

void aes_cbc_decrypt_update(aes_cbc_state* st, const uchar* in, uchar* out, int len)
{
    aes_cbc_decrypt(&st->aes, st->chain, in, out, len);
}

// Reports what the processor offers, even while the table code is forced.
int aes_hw_available(void) { return has_aes_ni() ? 1 : 0; }

// Read only when a key is set: states keyed earlier keep the implementation they were set up with.
void aes_use_table_code(int on) { table_code_forced.store(on != 0, std::memory_order_relaxed); }

}  // extern "C"
