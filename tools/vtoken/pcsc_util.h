// Small PC/SC helpers shared by vtoken-wait and vtoken-hello.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <string>
#include <vector>

namespace vtoken {

// Reader names, or an empty list (with rc set) on failure.
inline std::vector<std::string> list_readers(SCARDCONTEXT ctx, LONG& rc)
{
    std::vector<std::string> names;
    DWORD len = 0;
    rc = SCardListReaders(ctx, nullptr, nullptr, &len);
    if (rc != SCARD_S_SUCCESS || len == 0)
        return names;
    std::string buf(len, '\0');
    rc = SCardListReaders(ctx, nullptr, &buf[0], &len);
    if (rc != SCARD_S_SUCCESS)
        return names;
    size_t pos = 0;
    while (pos < buf.size() && buf[pos] != '\0') {
        size_t end = buf.find('\0', pos);
        if (end == std::string::npos)
            end = buf.size();
        names.push_back(buf.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

}  // namespace vtoken
