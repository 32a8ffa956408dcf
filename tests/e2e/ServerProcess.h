#pragma once
// Starts a real zarnexd on a free loopback port with a data folder of its own, and stops it again.
#include <string>
#include <sys/types.h>

#include "tests/support/TempDir.h"

namespace e2e {

class ServerProcess {
public:
    explicit ServerProcess(std::string binary);
    ~ServerProcess(); // stops the server and removes its data folder

    // Adds a user (the password goes through standard input). Returns false when zarnexd refused.
    bool addUser(const std::string& name, const std::string& password, const std::string& role = "operator");
    // Starts serving on 127.0.0.1 with port 0 and waits for the port it reports. False on failure.
    bool start();
    // Stops the server (SIGTERM, then SIGKILL after 5 s) and waits for it.
    void stop();

    int port() const { return port_; }
    const std::string& dataFolder() const { return data_.path(); }

private:
    std::string binary_;
    testsupport::TempDir data_{"zarnex-e2e"};
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace e2e
