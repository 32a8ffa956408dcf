#pragma once
// Real OpenSSH servers for tests, each on a free loopback port with a throw-away host key of its own, in the
// foreground under this process (they die with it). One throw-away user key is authorised on all of them for
// the user the tests run as (root in CI: root may log in with a key). Nothing of a system sshd or of
// ~/.ssh is used or touched.
#include <sys/types.h>

#include <memory>
#include <string>

#include "TestSupport.h"
#include "server/core/Result.h"

namespace zarnexd::test {

class SshKeys {
public:
    // Makes the user key and an empty known-hosts file in a folder of its own.
    static Result<std::unique_ptr<SshKeys>> make();
    const std::string& userKey() const { return userKey_; } // the private key file
    const std::string& authorizedKeys() const { return authorized_; }
    const std::string& folder() const { return dir_.path(); }
    // A new known-hosts file in the folder holding `lines`.
    std::string knownHosts(const std::string& name, const std::string& lines) const;

private:
    TempDir dir_;
    std::string userKey_;
    std::string authorized_;
};

class Sshd {
public:
    // Starts sshd on a free loopback port and waits until it accepts connections.
    static Result<std::unique_ptr<Sshd>> start(const SshKeys& keys);
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    int port() const { return port_; }
    // `127.0.0.1:PORT`, as HOST names it.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Its line for a known-hosts file.
    std::string knownHostsLine() const;
    // Stops it, with the connections it serves: a connect is refused until it starts again.
    void stop();
    // Starts it again on the same port; `newHostKey`: with a host key made anew.
    Status restart(bool newHostKey);
    std::string log() const;

private:
    Sshd() = default;
    Status makeHostKey();
    Status launch();
    TempDir dir_;
    std::string authorized_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The user the tests run as, for logins.
std::string currentUser();

} // namespace zarnexd::test
