// The process's allocation functions, made to fail on demand. Kept in a file of their own so that
// no caller sees their bodies: the compiler then takes them for what they are, replacements.

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> g_failingAllocations{0};

bool AllocationFails() {
    int left = g_failingAllocations.load();
    while (left > 0) {
        if (g_failingAllocations.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void FailNextAllocations(int count) {
    g_failingAllocations.store(count);
}

void* operator new(std::size_t size) {
    if (AllocationFails()) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

// The forms without exceptions share the same memory, so each allocation meets its own release.
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    if (AllocationFails()) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* memory, const std::nothrow_t& /*tag*/) noexcept {
    std::free(memory);
}
