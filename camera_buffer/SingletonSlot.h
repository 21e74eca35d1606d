#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "Mutex.h"

namespace PelkCamera {

// Holds one process-wide singleton. Readers take the published pointer without a lock; the
// mutex only serialises creation. A maker that returns empty caches nothing, so the next call
// tries again.
//
// Static destruction reaches the slot while objects destroyed later (a caller's static buffer,
// a handle released while the process exits) may still ask for the singleton. From then on the
// slot answers empty instead of reading a destroyed pointer: the flag that says so is a
// trivially destructible static, which stays readable until the process is gone.
template <typename T>
class SingletonSlot {
public:
    SingletonSlot() = default;
    SingletonSlot(const SingletonSlot&) = delete;
    SingletonSlot& operator=(const SingletonSlot&) = delete;

    ~SingletonSlot() {
        s_gone.store(true, std::memory_order_release);
        m_published.store(false, std::memory_order_release);
        std::atomic_store(&m_instance, std::shared_ptr<T>());
    }

    // The published singleton, or empty when there is none (yet, or any more).
    std::shared_ptr<T> Peek() const {
        if (s_gone.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return std::atomic_load(&m_instance);
    }

    // Whether a singleton is published, without taking a reference to it.
    bool Published() const {
        return !s_gone.load(std::memory_order_acquire) &&
               m_published.load(std::memory_order_acquire);
    }

    // The published singleton, made by `make` under the creation mutex when there is none.
    template <typename Make>
    std::shared_ptr<T> GetOrCreate(Make&& make) {
        if (auto instance = Peek()) {
            return instance;
        }
        if (s_gone.load(std::memory_order_acquire)) {
            return nullptr;
        }
        base::MutexLocker lock(m_creationMutex);
        if (auto instance = std::atomic_load(&m_instance)) {
            return instance;
        }
        std::shared_ptr<T> instance = std::forward<Make>(make)();
        if (instance) {
            std::atomic_store(&m_instance, instance);
            m_published.store(true, std::memory_order_release);
        }
        return instance;
    }

private:
    inline static std::atomic<bool> s_gone{false};
    base::Mutex m_creationMutex;  // serialises creation of m_instance
    // Read without the mutex through std::atomic_load; published with std::atomic_store.
    std::shared_ptr<T> m_instance;
    std::atomic<bool> m_published{false};  // set once m_instance holds the singleton
};

}  // namespace PelkCamera
