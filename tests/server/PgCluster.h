#pragma once
// A throw-away PostgreSQL cluster for the tests: initdb into a private temporary folder, a postmaster on
// 127.0.0.1 and a free port with its unix socket in that folder, run as an unprivileged user (under root
// through runuser, as the "postgres" user the Debian package makes, else "nobody"). It never touches a
// system cluster. A guard process started beside it stops the cluster and removes the folder when this
// object goes, and also when the test program dies without running its destructors.
#include <sys/types.h>

#include <string>
#include <vector>

namespace zarnexd::test {

class PgCluster {
public:
    // Starts the cluster; throws std::runtime_error with the server's log when it cannot. `durable`: the
    // server syncs its writes to disk as a production one does (benchmarks); tests run without.
    explicit PgCluster(bool durable = false);
    ~PgCluster(); // stops the cluster and removes its folder before returning
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // One cluster per test program, started on first use and stopped at exit.
    static PgCluster& shared();

    // A new database owned by a new role with a password; answers its postgresql:// URL (over TCP).
    std::string createDatabase();
    // Runs `sql` as the cluster's superuser in database `db`; answers the first column of the first row.
    std::string admin(const std::string& sql, const std::string& db = "postgres");

    // Stops the server at once, as a crash or an operator's immediate stop does (clients see their
    // connections end); start() starts it again on the same port with the same data.
    void stop();
    void start();

    int port() const { return port_; }
    const std::string& folder() const { return dir_; }

private:
    std::string adminConninfo(const std::string& db) const;
    void runOrThrow(const std::vector<std::string>& argv, const std::string& what);
    std::vector<std::string> asOwner(std::vector<std::string> argv) const;
    std::string logTail() const;

    std::string bin_;   // the PostgreSQL programs' folder
    std::string dir_;   // the temporary folder: data/, the socket, the logs
    std::string owner_; // the user the cluster runs as; empty: whoever runs the tests
    int port_ = 0;
    int guardFd_ = -1; // the write end of the guard's pipe: closing it stops the cluster
    pid_t guard_ = -1;
    int databases_ = 0;
};

} // namespace zarnexd::test
