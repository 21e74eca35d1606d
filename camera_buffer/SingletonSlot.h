#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "Mutex.h"

namespace PelkCamera {

// Holds one process-wide singleton; there is one slot per type T. Readers take the published
// singleton without a lock: the slot publishes a heap-held shared_ptr once, through an atomic
// pointer, and never changes it while a reader may copy it. The mutex only serialises creation.
// A maker that returns empty caches nothing, so the next call tries again.
//
// Static destruction reaches the slot while other threads, and objects destroyed later (a
// caller's static buffer, a handle released while the process exits), may still ask for the
// singleton. From then on the slot answers empty. Every reader is counted while it looks at the
// slot, so the slot's destructor waits for the readers already inside before it lets its own
// reference go; the singleton itself lives on until its last holder lets go, so a caller in the
// middle of a call keeps what it uses. The state readers touch after the slot is destroyed is
// trivially destructible and static, so it stays readable until the process is gone.
template <typename T>
class SingletonSlot {
public:
    SingletonSlot() = default;
    SingletonSlot(const SingletonSlot&) = delete;
    SingletonSlot& operator=(const SingletonSlot&) = delete;

    ~SingletonSlot() {
        s_gone.store(true, std::memory_order_seq_cst);
        // A reader counted before the store above may still be copying; one counted after it
        // sees the slot gone and touches nothing else.
        while (s_readers.load(std::memory_order_seq_cst) != 0) {
            std::this_thread::yield();
        }
        delete s_published.exchange(nullptr, std::memory_order_acq_rel);
    }

    // The published singleton, or empty when there is none (yet, or any more).
    std::shared_ptr<T> Peek() const {
        ReaderScope reader;
        if (!reader.Admitted()) {
            return nullptr;
        }
        return PublishedCopy();
    }

    // Whether a singleton is published, without taking a reference to it.
    bool Published() const {
        return !s_gone.load(std::memory_order_acquire) &&
               s_published.load(std::memory_order_acquire) != nullptr;
    }

    // The published singleton, made by `make` under the creation mutex when there is none.
    template <typename Make>
    std::shared_ptr<T> GetOrCreate(Make&& make) {
        // Counted for the whole creation: the destructor must not free the mutex under it.
        ReaderScope reader;
        if (!reader.Admitted()) {
            return nullptr;
        }
        if (auto instance = PublishedCopy()) {
            return instance;
        }
        base::MutexLocker lock(m_creationMutex);
        if (auto instance = PublishedCopy()) {
            return instance;
        }
        std::shared_ptr<T> instance = std::forward<Make>(make)();
        if (instance) {
            // Without memory for the holder the singleton serves this caller only, and the
            // next call makes another attempt.
            if (auto* holder = new (std::nothrow) std::shared_ptr<T>(instance)) {
                s_published.store(holder, std::memory_order_release);
            }
        }
        return instance;
    }

    // Calls `use` with the published singleton and answers whether there was one; never makes
    // one. Like WithInstance, it takes no reference: the counted reader keeps the singleton.
    template <typename Use>
    bool WithPublished(Use&& use) const {
        ReaderScope reader;
        if (!reader.Admitted()) {
            return false;
        }
        const std::shared_ptr<T>* holder = s_published.load(std::memory_order_acquire);
        if (holder == nullptr) {
            return false;
        }
        std::forward<Use>(use)(**holder);
        return true;
    }

    // Calls `use` with the published singleton, made by `make` when there is none, and answers
    // whether it did (not when no singleton can be had). The reader stays counted while `use`
    // runs, which keeps the slot's reference, and so the singleton, alive: no reference of its
    // own is taken, two atomic operations fewer than GetOrCreate on paths that only need the
    // singleton for one call.
    template <typename Make, typename Use>
    bool WithInstance(Make&& make, Use&& use) {
        if (WithPublished(use)) {
            return true;
        }
        // The first use (or the slot gone, which GetOrCreate answers empty): made as GetOrCreate
        // makes it, and used through that reference.
        const std::shared_ptr<T> instance = GetOrCreate(std::forward<Make>(make));
        if (!instance) {
            return false;
        }
        use(*instance);
        return true;
    }

private:
    // Counts a reader in for its scope; admitted while the slot is not gone. A reader that finds
    // the slot gone before counting itself in is never counted, so once the destructor has said
    // so only the few readers already past that first look can still count themselves in, and
    // the destructor's wait ends however many threads keep asking.
    class ReaderScope {
    public:
        ReaderScope() {
            if (s_gone.load(std::memory_order_seq_cst)) {
                return;
            }
            s_readers.fetch_add(1, std::memory_order_seq_cst);
            m_counted = true;
            m_admitted = !s_gone.load(std::memory_order_seq_cst);
        }
        ~ReaderScope() {
            if (m_counted) {
                s_readers.fetch_sub(1, std::memory_order_seq_cst);
            }
        }
        ReaderScope(const ReaderScope&) = delete;
        ReaderScope& operator=(const ReaderScope&) = delete;

        bool Admitted() const { return m_admitted; }

    private:
        bool m_counted = false;
        bool m_admitted = false;
    };

    static std::shared_ptr<T> PublishedCopy() {
        const std::shared_ptr<T>* holder = s_published.load(std::memory_order_acquire);
        return holder != nullptr ? *holder : nullptr;
    }

    inline static std::atomic<bool> s_gone{false};
    inline static std::atomic<uint32_t> s_readers{0};
    // Set once, by the creation that succeeds; only the destructor clears it.
    inline static std::atomic<const std::shared_ptr<T>*> s_published{nullptr};
    base::Mutex m_creationMutex;  // serialises creation
};

}  // namespace PelkCamera
