#pragma once
// Which lock guards which member, and which functions must hold it: read by clang's thread-safety analysis
// (a clang build with -Wthread-safety -Werror checks every access), nothing to other compilers. Mutex and
// MutexLock are std::mutex and std::lock_guard with the annotations the analysis needs.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZARNEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZARNEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZARNEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZARNEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZARNEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZARNEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZARNEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZARNEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZARNEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZARNEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZARNEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZARNEX_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ZARNEX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zarnexd {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Tells the analysis that the caller holds the lock where it cannot see that itself.
    void assertHeld() const ASSERT_CAPABILITY(this) {}
    // The mutex itself, for a condition variable's wait (see wait below).
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// Holds `m` for its scope, as std::lock_guard does; unlock() and lock() in between, as std::unique_lock does.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE()
    {
        if (held_)
            m_.unlock();
    }
    void unlock() RELEASE()
    {
        m_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE()
    {
        m_.lock();
        held_ = true;
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
    bool held_ = true;
};

// Waits on `cv` until `done()`, with `m` held before and after as the analysis sees it (the wait lets it go
// meanwhile, as std::condition_variable::wait does).
template <class Done> void wait(std::condition_variable& cv, Mutex& m, Done done) REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS
{
    std::unique_lock<std::mutex> l(m.native(), std::adopt_lock);
    cv.wait(l, done);
    l.release();
}

// As wait, for at most `d`; answers done().
template <class Rep, class Period, class Done>
bool waitFor(std::condition_variable& cv, Mutex& m, std::chrono::duration<Rep, Period> d, Done done)
    REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS
{
    std::unique_lock<std::mutex> l(m.native(), std::adopt_lock);
    bool ok = cv.wait_for(l, d, done);
    l.release();
    return ok;
}

} // namespace zarnexd
