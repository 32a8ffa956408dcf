// Must not compile in a clang build: a member guarded by a mutex, written without holding it. The ctest
// thread_safety_refuses_an_unguarded_write builds it and expects the analysis's error.
#include "server/core/ThreadSafety.h"

namespace {

class Counter {
public:
    void bump() { ++n_; }

private:
    zarnexd::Mutex mutex_;
    int n_ GUARDED_BY(mutex_) = 0;
};

} // namespace

void threadSafetyViolation()
{
    Counter c;
    c.bump();
}
