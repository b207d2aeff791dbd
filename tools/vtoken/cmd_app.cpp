// Control commands for the card application's tests (no card commands):
//
//   factory-key          installs device key 1 with the build's development
//                        device-authentication key, as a blank token leaves
//                        the factory (needed to format a blank card that
//                        requires a protected format, data object 0109)
//   file-hex PATH        body of the transparent file at PATH (hex file ids
//                        from the MF, "3F00/2000/4000/4001"), in hex
//   key-ids              ids of the card's keys (device keys 1..3 bare,
//                        installed keys (folder << 16) | number), decimal
//
// The values themselves (keys, PINs) are never shown.
#include <sstream>
#include <stdexcept>

#include "card.h"

#if __has_include("vq_deploy_settings.h")
#include "vq_deploy_settings.h"
#endif

using namespace vtoken;

namespace {

std::vector<uint16_t> parse_path(const std::string& text)
{
    std::vector<uint16_t> path;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw std::runtime_error("bad path");
        path.push_back(uint16_t(std::stoul(part, nullptr, 16)));
    }
    if (path.empty() || path[0] != 0x3F00)
        throw std::runtime_error("a path starts with 3F00");
    return path;
}

}  // namespace

VTOKEN_COMMANDS(cmd_app)
{
    registry.add_control("factory-key", [](Card& card, const std::vector<std::string>&) -> std::string {
#ifdef VQ_DEV_AUTH_KEY
        static const char key[] = VQ_DEV_AUTH_KEY;
        static_assert(sizeof key == 33, "32-character device-authentication key");
        Key k;
        k.type = 0x40002020;
        k.value.assign(key, key + 32);
        set_prop_uint(k.props, "max_tries", 10, 1);
        set_prop_uint(k.props, "tries", 10, 1);
        card.state().keys[1] = k;
        return "";
#else
    (void)card;
    throw std::runtime_error("built without the deployment settings");
#endif
    });
    registry.add_control("file-hex", [](Card& card, const std::vector<std::string>& args) {
        if (args.size() != 1)
            throw std::runtime_error("usage: file-hex PATH");
        const FileNode* n = card.state().find(parse_path(args[0]));
        if (!n)
            throw std::runtime_error("no such file");
        if (n->is_df())
            throw std::runtime_error("a folder");
        return n->body.empty() ? std::string("-") : to_hex(n->body);
    });
    registry.add_control("key-ids", [](Card& card, const std::vector<std::string>&) {
        std::string out;
        for (const auto& k : card.state().keys)
            out += (out.empty() ? "" : ",") + std::to_string(k.first);
        return out.empty() ? std::string("-") : out;
    });
}
