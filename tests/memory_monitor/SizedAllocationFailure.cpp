// The process's allocation functions, able to fail the next allocation of one size. Kept in a
// file of their own so that no caller sees their bodies: the compiler then takes them for what
// they are, replacements.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_failingSize{0};
thread_local std::size_t t_lastSize = 0;

bool AllocationFails(std::size_t size) {
    std::size_t armed = size;
    return size != 0 && g_failingSize.compare_exchange_strong(armed, 0);
}

void* Allocate(std::size_t size) noexcept {
    t_lastSize = size;
    if (AllocationFails(size)) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void FailNextAllocationOfSize(std::size_t size) {
    g_failingSize.store(size);
}

std::size_t LastAllocationSizeOnThisThread() {
    return t_lastSize;
}

void* operator new(std::size_t size) {
    if (void* memory = Allocate(size)) {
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
    return Allocate(size);
}

void operator delete(void* memory, const std::nothrow_t& /*tag*/) noexcept {
    std::free(memory);
}
