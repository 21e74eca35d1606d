#pragma once

// A mutex, its scoped locker and a condition variable that the thread-safety analysis knows
// as a capability on any standard library: std::mutex is annotated only by libc++, and only on
// request, so code that names std::mutex is checked in one build and not in the others.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ThreadAnnotations.h"

namespace base {

class CAPABILITY("mutex") Mutex final {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    friend class MutexLocker;
    std::mutex m_mutex;
};

// Holds a Mutex from construction to destruction; may give it up and take it again between.
class SCOPED_CAPABILITY MutexLocker final {
public:
    explicit MutexLocker(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLocker() RELEASE() {}
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    void lock() ACQUIRE() { m_lock.lock(); }
    void unlock() RELEASE() { m_lock.unlock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> m_lock;
};

// Waits with the lock of a MutexLocker. The predicate runs with the mutex held: a lambda that
// reads guarded members says so with REQUIRES(that mutex).
class ConditionVariable final {
public:
    void notify_one() noexcept { m_condition.notify_one(); }
    void notify_all() noexcept { m_condition.notify_all(); }

    template <typename Predicate>
    void wait(MutexLocker& locker, Predicate stopWaiting) {
        m_condition.wait(locker.m_lock, stopWaiting);
    }

    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(MutexLocker& locker, const std::chrono::duration<Rep, Period>& duration,
                  Predicate stopWaiting) {
        return m_condition.wait_for(locker.m_lock, duration, stopWaiting);
    }

private:
    std::condition_variable m_condition;
};

}  // namespace base
