// Plain driver for libFuzzer-style targets: runs each file named on the
// command line (or every file of a named folder) through the target once.
// Fails when a file cannot be read or when nothing was run.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool run_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR* d = opendir(argv[i]);
            if (!d)
                return 1;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                ok = run_file(std::string(argv[i]) + "/" + e->d_name) && ok;
                ++runs;
            }
            closedir(d);
        } else {
            ok = run_file(argv[i]) && ok;
            ++runs;
        }
    }
    printf("%d inputs run\n", runs);
    return ok && runs > 0 ? 0 : 1;
}
