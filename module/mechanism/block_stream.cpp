/*
 * Turns input of any length into whole-block cipher calls and carries the unfinished block in buf
 * from one call to the next. The update calls work out how many bytes can leave, give
 * vq_size_answer the chance to end the call before anything changes, and then let run() move the
 * data. The final calls settle what is still pending: padding is added or checked for VQ_CBC_PAD,
 * and a partial block is an error in the other modes. The one-shots combine the same run() and
 * final steps. setup() must come before any of them.
 */
#include "mechanism/block_stream.h"

#include <string.h>

#include <new>

#include "base/zq_wipe.h"
#include "mechanism/mech_util.h"

// The cipher table and the state are borrowed and must stay valid while the stream is used.
// block_size may be at most 16, the size of buf.
void vq_block_stream::setup(const vq_block_cipher* c, void* s, size_t block_size, vq_block_mode m)
{
    clear();
    cipher = c;
    state = s;
    block = block_size;
    mode = m;
}

// Drops only the buffered bytes; the cipher, the mode and the chaining value inside the state stay
// as they are.
void vq_block_stream::clear()
{
    zq_wipe(buf, sizeof buf);
    pending = 0;
}

// Takes n input bytes behind the pending ones and writes `produce` bytes
// of whole blocks; what is left of the input waits.
CK_RV vq_block_stream::run(bool enc, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG produce)
{
    auto step = enc ? cipher->encrypt : cipher->decrypt;
    // With bytes pending the output runs ahead of the input: an overlapping
    // input is copied first.
    unsigned char* copy = nullptr;
    size_t copy_len = n;
    // With 5 bytes pending and blocks of 16, the first step reads 11 input bytes but writes 16, so
    // an in-place call would overwrite 5 bytes not yet read.
    if (pending && n && in + n > out && out + produce > in) {
        copy = new (std::nothrow) unsigned char[n];
        if (!copy)
            return CKR_HOST_MEMORY;
        memcpy(copy, in, n);
        in = copy;
    }
    size_t done = 0;
    // A nonzero produce implies that pending and new input fill at least one block, so take never
    // exceeds n. In padded decryption a whole block may be pending; take is then 0 and the held
    // block goes out alone.
    if (pending && produce) {
        size_t take = block - pending;
        memcpy(buf + pending, in, take);
        step(state, buf, out, block);
        in += take;
        n -= take;
        done = block;
        pending = 0;
    }
    size_t whole = produce - done;
    if (whole) {
        step(state, in, out + done, whole);
        in += whole;
        n -= whole;
    }
    // The callers choose produce so that at most one block is left over, which is what buf can
    // hold.
    if (n) {
        memcpy(buf + pending, in, n);
        pending += n;
    }
    if (copy) {
        zq_wipe(copy, copy_len);
        delete[] copy;
    }
    return CKR_OK;
}

CK_RV vq_block_stream::encrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len || (n && !in))
        return CKR_ARGUMENTS_BAD;
    // With 5 bytes pending and 30 new ones, 35 / 16 * 16 lets 32 bytes out and 3 wait.
    CK_ULONG need = (CK_ULONG)((pending + n) / block * block);
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, need, &answer))
        return answer;
    CK_RV rv = run(true, in, n, out, need);
    if (rv == CKR_OK)
        *out_len = need;
    return rv;
}

CK_RV vq_block_stream::encrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    if (mode != VQ_CBC_PAD && pending)
        return CKR_DATA_LEN_RANGE;
    CK_ULONG need = mode == VQ_CBC_PAD ? (CK_ULONG)block : 0;
    CK_RV answer = CKR_OK;
    // Returning here leaves the pending bytes in place, so the call can be repeated.
    if (vq_size_answer(out, out_len, need, &answer))
        return answer;
    if (mode == VQ_CBC_PAD) {
        // Padding is added even after a complete last block: 13 pending bytes get three bytes of
        // value 3, none pending gives a full block of 16s.
        unsigned char pad = (unsigned char)(block - pending);
        memset(buf + pending, pad, pad);
        cipher->encrypt(state, buf, out, block);
    }
    clear();
    *out_len = need;
    return CKR_OK;
}

CK_RV vq_block_stream::decrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len || (n && !in))
        return CKR_ARGUMENTS_BAD;
    size_t total = pending + n;
    // Blocks of 16 in padded mode: a total of 32 keeps 16 back, while 35 keeps only 3, since more
    // input must follow and the first 32 bytes cannot hold the padding.
    size_t keep = total % block;
    // A padded decryption keeps the last whole block for the padding check.
    if (mode == VQ_CBC_PAD && keep == 0 && total)
        keep = block;
    CK_ULONG need = (CK_ULONG)(total - keep);
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, need, &answer))
        return answer;
    CK_RV rv = run(false, in, n, out, need);
    if (rv == CKR_OK)
        *out_len = need;
    return rv;
}

// Undoes CBC with decrypt_block and an XOR instead of decrypt, so the chaining value does not move
// and the same block can be decrypted again later.
long vq_block_stream::peek_last(const unsigned char* c, const unsigned char* prev, unsigned char* plain) const
{
    cipher->decrypt_block(state, c, plain);
    for (size_t i = 0; i < block; ++i)
        plain[i] ^= prev[i];
    // Checks every pad byte whatever the outcome.
    unsigned pad = plain[block - 1];
    unsigned bad = (pad == 0) | (pad > block);
    // Failures gather in bad without an early exit, and pad is capped at block so the subtraction
    // cannot wrap. A pad of 3 requires the value 3 at indices 13 to 15 and returns 13; a pad of 16
    // returns 0.
    for (size_t i = 0; i < block; ++i) {
        unsigned in_pad = i >= block - (pad > block ? block : pad);
        bad |= in_pad & (plain[i] != pad);
    }
    return bad ? -1 : (long)(block - pad);
}

CK_RV vq_block_stream::decrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    if (mode != VQ_CBC_PAD) {
        if (pending)
            return CKR_DATA_LEN_RANGE;
        *out_len = 0;
        return CKR_OK;
    }
    // Padded ciphertext has at least one block, so an empty message is refused like a truncated
    // one.
    if (pending != block)
        return CKR_DATA_LEN_RANGE;
    unsigned char plain[16];
    // Since this changes nothing, a length query or a short buffer gets the exact length and the
    // held block stays for the next call; only a successful copy clears it.
    long len = peek_last(buf, cipher->chain(state), plain);
    CK_RV rv = CKR_OK;
    if (len < 0) {
        rv = CKR_ENCRYPTED_DATA_INVALID;
    } else if (!out) {
        *out_len = (CK_ULONG)len;
    } else if (*out_len < (CK_ULONG)len) {
        *out_len = (CK_ULONG)len;
        rv = CKR_BUFFER_TOO_SMALL;
    } else {
        memcpy(out, plain, (size_t)len);
        *out_len = (CK_ULONG)len;
        clear();
    }
    zq_wipe(plain, sizeof plain);
    return rv;
}

CK_RV vq_block_stream::encrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len || (n && !in))
        return CKR_ARGUMENTS_BAD;
    if (mode != VQ_CBC_PAD && n % block)
        return CKR_DATA_LEN_RANGE;
    // With padding, 16 bytes give 32 and 20 bytes also give 32.
    CK_ULONG need = mode == VQ_CBC_PAD ? (CK_ULONG)((pending + n) / block * block + block)
                                       : (CK_ULONG)((pending + n) / block * block);
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, need, &answer))
        return answer;
    CK_ULONG first = need - (mode == VQ_CBC_PAD ? block : 0);
    CK_RV rv = run(true, in, n, out, first);
    if (rv != CKR_OK)
        return rv;
    // Exactly the padding block, or 0 without padding, so encrypt_final is offered just the room
    // it needs.
    CK_ULONG rest = need - first;
    rv = encrypt_final(out + first, &rest);
    if (rv == CKR_OK)
        *out_len = first + rest;
    return rv;
}

CK_RV vq_block_stream::decrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len || (n && !in))
        return CKR_ARGUMENTS_BAD;
    if (pending)
        return CKR_OPERATION_ACTIVE;  // a one-shot after updates
    if (n % block)
        return CKR_DATA_LEN_RANGE;
    if (mode != VQ_CBC_PAD) {
        CK_RV answer = CKR_OK;
        if (vq_size_answer(out, out_len, n, &answer))
            return answer;
        CK_RV rv = run(false, in, n, out, n);
        if (rv == CKR_OK)
            *out_len = n;
        return rv;
    }
    if (n == 0)
        return CKR_DATA_LEN_RANGE;
    // The exact length comes from the padding of the last block.
    unsigned char plain[16];
    // A message of one block has no ciphertext before it and chains from the value in the state.
    const unsigned char* prev = n == block ? cipher->chain(state) : in + n - 2 * block;
    // Checked before run(), so bad padding leaves the output and the chaining value untouched.
    long last = peek_last(in + n - block, prev, plain);
    zq_wipe(plain, sizeof plain);
    if (last < 0)
        return CKR_ENCRYPTED_DATA_INVALID;
    // For 48 bytes whose last block holds 5 plaintext bytes, this is 32 + 5 = 37.
    CK_ULONG need = n - block + (CK_ULONG)last;
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, need, &answer))
        return answer;
    CK_ULONG first = n - block;
    CK_RV rv = run(false, in, n, out, first);  // the last block waits
    if (rv != CKR_OK)
        return rv;
    CK_ULONG rest = need - first;
    rv = decrypt_final(out + first, &rest);
    if (rv == CKR_OK)
        *out_len = first + rest;
    return rv;
}
