#pragma once
// Runs a call that might not come back (a walk over days that never ends) so that the test itself
// cannot hang.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace schedule::test {

// Runs fn on a thread of its own and waits for it at most `limit`. A call still going then can be
// neither stopped nor joined, so the test program reports the failure and ends at once rather than wait
// for ctest's time-out.
template <class F> void finishesWithin(std::chrono::seconds limit, const char* what, F fn)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, fn = std::move(fn)]() mutable {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (finished.wait_for(limit) == std::future_status::ready) {
        finished.get();
        return;
    }
    ADD_FAILURE() << what << " did not finish within " << limit.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
}

} // namespace schedule::test
