// Device functions of the card application: device records, label,
// working mode, random bytes and device authentication.
#include "cardapp/dev_mgr.h"
#include "base/zq_wipe.h"
#include "cardapp/pin_mgr.h"
#include "card/tavrik_file.h"
#include "card/tavrik_keys.h"

#include <cstring>

namespace {
// Reads a fixed-size GET DATA record; a shorter answer is refused (3).
int read_record(device_base* dev, int tag, unsigned char* buf, int size)
{
    // Carries the capacity into the call and the size of the answer out of it.
    int n = size;
    memset(buf, 0, (size_t)size);
    int rc = Tavrik_GetData(dev, tag, buf, &n);
    if (rc)
        return rc;
    return n < size ? ZUMI_ERR_BUFFER : 0;
}
}  // namespace

// Reads into a local buffer first, so out stays untouched on failure; with a null out the read
// still runs and its status is returned.
int dev_mgr::GetDevInfo(_DevBaseInfo* out)
{
    unsigned char buf[128];
    int rc = read_record(m_dev, 0x101, buf, sizeof buf);
    if (rc == 0 && out)
        memcpy(out, buf, sizeof buf);
    return rc;
}

int dev_mgr::GetDevVersion(_DevVersionInfo* out)
{
    unsigned char buf[6];
    int rc = read_record(m_dev, 0x102, buf, sizeof buf);
    if (rc == 0 && out)
        memcpy(out, buf, sizeof buf);
    return rc;
}

int dev_mgr::GetDevStorageInfo(_DevStorageInfo* out)
{
    unsigned char buf[10];
    int rc = read_record(m_dev, 0x103, buf, sizeof buf);
    if (rc)
        return rc;
    _DevStorageInfo info;
    parse_storage_info(buf, sizeof buf, &info);
    if (out)
        *out = info;
    return 0;
}

// Sends at most 32 bytes and no NUL: a label of 40 characters is cut to its first 32, and a null
// label sends length 0.
int dev_mgr::SetLabel(const char* label)
{
    char buf[64];
    memset(buf, 0, sizeof buf);
    size_t n = 0;
    while (label && n < 32 && label[n]) {
        buf[n] = label[n];
        ++n;
    }
    return Tavrik_PutData(m_dev, 0x101, buf, (int)n);
}

// Unlike the other getters it writes its output on failure too: *mode is then 0xFFFFFFFF.
int dev_mgr::GetWorkingMode(unsigned* mode)
{
    unsigned char buf[4] = {0, 0, 0, 0};
    int n = sizeof buf;
    int rc = Tavrik_GetData(m_dev, 0x104, buf, &n);
    unsigned m = 0xFFFFFFFF;
    if (rc == 0)
        parse_working_mode(buf, sizeof buf, &m);
    if (mode)
        *mode = m;
    return rc;
}

// A short answer is accepted here; the bytes it does not fill are parsed as zeros.
int dev_mgr::GetAuthenticationState(unsigned* state)
{
    unsigned char buf[128];
    int n = sizeof buf;
    memset(buf, 0, sizeof buf);
    int rc = Tavrik_GetData(m_dev, 0x108, buf, &n);
    if (rc)
        return rc;
    unsigned s = 0;
    parse_auth_state(buf, sizeof buf, &s);
    if (state)
        *state = s;
    return 0;
}

// Fetches at most 1024 bytes a command: 2500 bytes take pieces of 1024, 1024 and 452. If a later
// piece fails, the earlier ones stay in the buffer.
int dev_mgr::GenRandom(unsigned char* buffer, unsigned length)
{
    if (length && !buffer)
        return ZUMI_ERR_BUFFER;
    for (unsigned done = 0; done < length;) {
        unsigned piece = length - done < 1024 ? length - done : 1024;
        int rc = Tavrik_DRBGGenRandom(m_dev, (int)piece, buffer + done);
        if (rc)
            return rc;
        done += piece;
    }
    return 0;
}

// The challenge must come first, as the cryptogram is computed from it and the key; only the
// cryptogram goes to the card. A failed computation gives 1 and no authentication command is sent.
int dev_mgr::DeviceAuth(int key_id, const unsigned char key[32])
{
    unsigned char challenge[32], cryptogram[32];
    int rc = Tavrik_GetChallenge(m_dev, 32, challenge);
    if (rc)
        return rc;
    if (device_cryptogram(key, challenge, cryptogram))
        return 1;
    rc = Tavrik_DeviceAuth(m_dev, key_id, cryptogram, 32);
    zq_wipe(cryptogram, sizeof cryptogram);
    return rc;
}

int dev_mgr::ChangeDeviceAuth(int, const unsigned char current[32], const unsigned char next[32])
{
    unsigned char challenge[32], cryptogram[32], value[32];
    int rc = Tavrik_GetChallenge(m_dev, 32, challenge);
    if (rc)
        return rc;
    if (device_cryptogram(current, challenge, cryptogram))
        return 1;
    // Tavrik_ChangePin takes a non-const pointer, so the new key is passed as a local copy, wiped
    // below.
    memcpy(value, next, sizeof value);
    // The command addresses card key 1 whatever the id asked for.
    rc = Tavrik_ChangePin(m_dev, 1, 0, cryptogram, 32, (char*)value, 32);
    zq_wipe(cryptogram, sizeof cryptogram);
    zq_wipe(value, sizeof value);
    return rc;
}

// Swaps in place from both ends: of 5 bytes, 0 and 4 then 1 and 3 change places and byte 2 stays.
// A null buffer is left alone.
void dev_mgr::ReverseBytes(unsigned char* buffer, unsigned length)
{
    for (unsigned i = 0; buffer && i < length / 2; ++i) {
        unsigned char t = buffer[i];
        buffer[i] = buffer[length - 1 - i];
        buffer[length - 1 - i] = t;
    }
}
