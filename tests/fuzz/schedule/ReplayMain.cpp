// Runs the fuzz entry point over every file of the folders (or files) named on the command line, for
// builds without libFuzzer. Each input has kLimit seconds: one that takes longer is a hang, and ends the
// program with its name.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr unsigned kLimit = 10;
char current[4096]; // the input being run, for the alarm handler

extern "C" void timedOut(int)
{
    static const char prefix[] = "input took longer than the time limit: ";
    [[maybe_unused]] auto n = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    n = write(STDERR_FILENO, current, std::strlen(current));
    n = write(STDERR_FILENO, "\n", 1);
    _exit(1);
}

bool runFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::snprintf(current, sizeof current, "%s", file.c_str());
    alarm(kLimit);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    alarm(0);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGALRM, timedOut);
    int runs = 0;
    bool ok = true;
    for (int a = 1; a < argc; ++a) {
        const std::filesystem::path path(argv[a]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file()) {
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
