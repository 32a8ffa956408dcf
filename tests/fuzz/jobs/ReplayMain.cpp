// Runs the fuzz entry point over every file of the folders (or files) named on the command line, for
// builds without libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Each argument is a file or a folder walked to any depth, and every regular file found is read
// whole and passed to the target once. The target's return value is ignored, so a failed check has
// to end the process itself. Exit code 0 needs at least one input and no file that failed to open.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool runFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 0;
    bool ok = true;
    for (int a = 1; a < argc; ++a) {
        const std::filesystem::path path(argv[a]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file()) {
                    // runFile() stands on the left so that it still runs after an earlier failure;
                    // the other way round, one unreadable file would skip the rest.
                    ok = runFile(entry.path()) && ok;
                    ++runs;
                }
        } else {
            ok = runFile(path) && ok;
            ++runs;
        }
    }
    if (runs == 0) {
        std::fprintf(stderr, "no input files\n");
        return 1;
    }
    std::printf("%d inputs run\n", runs);
    return ok ? 0 : 1;
}
