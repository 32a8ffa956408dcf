/*
 * Test helpers that read processes from /proc and tell them apart by environment or by name and
 * parent. Both scans read a stat file, find the end of the process name and skip zombies, since an
 * exited process stays listed until it is reaped. The counts are snapshots, because processes can
 * start or end during the walk.
 */
#pragma once
// Small helpers shared by the server tests: a private temporary folder, and a process scan.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "server/run/local/Process.h"
#include "tests/support/TempDir.h"

namespace zarnexd::test {

class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("zarnexd-test") {}
};

// Live (non-zombie) processes whose environment holds ZARNEXD_RUN=<tag>.
inline int countTagged(const std::string& tag)
{
    std::string marker = "ZARNEXD_RUN=" + tag;
    // The closing NUL makes the match cover the whole value, so the tag test-7-1 is not found in
    // test-7-12.
    marker.push_back('\0');
    int n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            std::string base = std::string("/proc/") + e->d_name;
            std::string stat = zarnexd::readProcFile(base + "/stat");
            // The process name may itself hold spaces and parentheses, so the last one ends it;
            // the state letter stands two characters further on.
            auto rp = stat.rfind(')');
            if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z')
                continue;
            std::string data = zarnexd::readProcFile(base + "/environ");
            data.push_back('\0');
            if (data.find(marker) != std::string::npos)
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

inline std::string randomTag()
{
    return "test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
}

// Live run supervisors that are children of this process (idle ones included, which carry no tag).
inline int ownSupervisors()
{
    int n = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string stat = zarnexd::readProcFile(e.path().string() + "/stat");
        // Linux cuts a process name to 15 characters, hence the shortened name.
        auto open = stat.find(" (zarnexd-supervi");
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size() ||
            stat[close + 2] == 'Z')
            continue;
        std::istringstream rest(stat.substr(close + 4));
        std::string ppid;
        rest >> ppid;
        n += ppid == self;
    }
    return n;
}

} // namespace zarnexd::test
