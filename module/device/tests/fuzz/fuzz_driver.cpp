// Plain driver for the fuzz target under gcc: runs every file named on the
// command line (or every file of a named directory), then a fixed number of
// deterministic mutations of each.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// The fuzz target linked with this driver. It reports a broken check by trapping, so main ignores
// the return value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// False means only that the file could not be opened; an empty file gives true and an empty
// vector.
bool read_file(const std::string& path, std::vector<uint8_t>& out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

// Walks directories depth first and appends each path that is not a directory. A path that stat or
// opendir refuses adds nothing.
void collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* d = opendir(path.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        // Without this test the entries for the directory itself and its parent would keep the
        // recursion going.
        std::string name = e->d_name;
        if (name != "." && name != "..")
            collect(path + "/" + name, files);
    }
    closedir(d);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    uint32_t state = 12345;
    // The fixed seed gives the same sequence on each run, so a failing mutation comes back with
    // the same files in the same order. The shift drops the low bits, which have short periods in
    // a generator modulo a power of two.
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    size_t runs = 0;
    for (const std::string& f : files) {
        std::vector<uint8_t> input;
        if (!read_file(f, input))
            continue;
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
        for (int m = 0; m < 2000; ++m) {
            // Each round starts from the file's own bytes, so at most four edits separate a
            // mutation from it.
            std::vector<uint8_t> v = input;
            int edits = 1 + static_cast<int>(next() % 4);
            for (int e = 0; e < edits; ++e) {
                switch (next() % 4) {
                case 0:
                    if (!v.empty())
                        v[next() % v.size()] = static_cast<uint8_t>(next());
                    break;
                // Cuts the input or extends it with zeros by up to 15 bytes: 10 bytes become 0 to
                // 25.
                case 1: v.resize(next() % (v.size() + 16)); break;
                case 2: v.push_back(static_cast<uint8_t>(next())); break;
                default:
                    if (!v.empty())
                        v[next() % v.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
                }
            }
            LLVMFuzzerTestOneInput(v.data(), v.size());
            ++runs;
        }
    }
    printf("%zu inputs from %zu files\n", runs, files.size());
    return 0;
}
