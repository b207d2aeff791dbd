/*
 * Formats and inspects cards for the token tests through the card library, the simulator's control
 * command and OpenSSL. A reader name, which reader() takes from the environment, is copied into a
 * writable string before connecting, and a connection opened here is closed here. The helpers keep
 * no state between calls and report failure as a result code, -1, false or an empty vector.
 */
#include "token_test_card.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

#include "card/tavrik_api.h"
#include "card/tavrik_file.h"
#include "card/tavrik_keys.h"
#include "cardapp/velquist_mscp.h"
#include "cardapp/vq_settings.h"
#include "client.h"

namespace token_test {

const char kSoPin[] = "so-pin-0987";
const char kUserPin[] = "user-pin-1234";

std::string reader()
{
    const char* r = getenv("VTOKEN_READER");
    return r ? r : "";
}

int format_card(const std::string& reader, const std::string& label, const std::string& serial)
{
    device_base* dev = nullptr;
    std::string path = reader;
    int rc = Tavrik_ConnectDev(&path[0], &dev);
    if (rc)
        return rc;
    unsigned char info[128];
    // Zeroed first, so bytes after a short field stay zero. Long fields are cut: a 40-byte label
    // copies as 32 bytes.
    memset(info, 0, sizeof info);
    memcpy(info, "Brisela", 7);
    memcpy(info + 32, "Brisela", 7);
    memcpy(info + 64, label.data(), label.size() < 32 ? label.size() : 32);
    memcpy(info + 96, serial.data(), serial.size() < 16 ? serial.size() : 16);
    {
        // The inner scope ends app's lifetime before its device is cleared and disconnected.
        velquist_mscp app(dev);
        rc = app.FormatDevice((const unsigned char*)g_dev_auth_key, info, 0xFF, MSCP_FORMAT_VALUE, kSoPin, 15, kUserPin,
                              10, 2);
    }
    // The format leaves the SO verified; start from a clean state.
    Tavrik_ClearSecureState(dev, 0, 0);
    Tavrik_UseSecureChannel(0);
    Tavrik_DisconnectDev(dev);
    return rc;
}

long commands_seen(const std::string& socket)
{
    std::string answer;
    if (!vtoken::control_command("status", answer, socket))
        return -1;
    size_t p = answer.find("commands=");
    if (p == std::string::npos)
        return -1;
    // 9 is the length of "commands="; strtol stops at the first non-digit, so "commands=42 x"
    // gives 42.
    return strtol(answer.c_str() + p + 9, nullptr, 10);
}

int get_data(device_base* dev, int tag, std::vector<unsigned char>& out)
{
    out.assign(256, 0);
    int length = (int)out.size();
    int rc = Tavrik_GetData(dev, tag, out.data(), &length);
    // A failed read or a length outside 0 to 256 leaves out empty, even when rc is 0.
    out.resize(rc == 0 && length >= 0 && length <= 256 ? (size_t)length : 0);
    return rc;
}

bool card_pin_verified(device_base* dev, int pin, const std::string& reader)
{
    device_base* own = nullptr;
    if (!dev) {
        std::string path = reader;
        if (Tavrik_ConnectDev(&path[0], &own) != 0)
            return false;
        dev = own;
    }
    std::vector<unsigned char> state;
    int rc = get_data(dev, 0x108, state);
    if (own)
        Tavrik_DisconnectDev(own);
    // pin counts from 1: pin 2 tests 1 << 1 = 0x02. A failed or short read counts as not verified.
    return rc == 0 && state.size() >= 2 && (state[1] & (1 << (pin - 1))) != 0;
}

std::vector<unsigned char> unblock_response(const std::vector<unsigned char>& key,
                                            const std::vector<unsigned char>& challenge)
{
    std::vector<unsigned char> out(16);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    size_t n = 0;
    // The chain stops at the first failure, a key that is not 32 bytes included, and the result is
    // then emptied.
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) &&
              EVP_MAC_update(ctx, challenge.data(), challenge.size()) &&
              EVP_MAC_final(ctx, out.data(), &n, out.size()) && n == 16;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok)
        out.clear();
    return out;
}

std::string hex(const std::vector<unsigned char>& b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace token_test
