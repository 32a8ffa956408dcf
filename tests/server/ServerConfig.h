#pragma once
// The configuration of a whole server for a test: a fresh store and user file in the test's folder.
#include "TestSupport.h"
#include "server/Server.h"

namespace zarnexd::test {

// Runs take on no other user: the tests run as whoever runs them, root in CI.
inline RunnerLimits runnerLimits()
{
    RunnerLimits l;
    l.allowRootJobs = true;
    return l;
}

// A whole server on a fresh store and user file in `dir`, its processes tagged for this test alone.
inline ServerConfig serverConfig(const TempDir& dir, const schedule::TimeSource* clock = nullptr)
{
    ServerConfig c;
    c.store = dir.file("jobs.db");
    c.usersFile = dir.file("users");
    c.runTag = randomTag();
    c.clock = clock;
    c.runner = runnerLimits();
    return c;
}

} // namespace zarnexd::test
