// The binary's global operator new and delete: glibc's malloc with a small header that keeps
// the requested size, so the heap a live buffer holds (library and device, which the
// executable's operator new serves too) is known to the byte. Counts are per thread: the
// threaded benchmarks would otherwise fight over one cache line on every allocation, and the
// memory benchmark reads the thread it allocates on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "BenchSupport.h"

namespace {

// Every operator new runs a retry loop over one of two allocators, plain or aligned, and both hand
// the raw block to Record, which stores the size and raises the calling thread's tally. Every
// operator delete goes through Forget, which reads that size back, lowers the tally and returns
// the address free needs. Both sides must derive the same distance between raw address and block,
// so memory from an aligned new has to reach an aligned delete with the same alignment.
struct Tally {
    // Signed because a block may be freed on another thread than the one that allocated it: the
    // freeing thread's live counts can drop below zero.
    int64_t liveBlocks;
    int64_t liveBytes;
    // Successful allocations only; Forget leaves it alone, so it never goes down.
    uint64_t calls;
};
thread_local Tally t_tally{};

static_assert(bench::kCountingHeaderBytes >= sizeof(std::size_t) &&
                  bench::kCountingHeaderBytes % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0,
              "the header keeps the default alignment");

// `offset` bytes in front of the block, the size in the last word before it.
void* Record(void* raw, std::size_t offset, std::size_t size) {
    // With an offset of 64 and a raw address of 0x1000, the block starts at 0x1040 and an 8-byte
    // size sits at 0x1038.
    auto* block = static_cast<unsigned char*>(raw) + offset;
    *reinterpret_cast<std::size_t*>(block - sizeof(std::size_t)) = size;
    ++t_tally.liveBlocks;
    t_tally.liveBytes += static_cast<int64_t>(size);
    ++t_tally.calls;
    return block;
}

void* Forget(void* block, std::size_t offset) {
    auto* bytes = static_cast<unsigned char*>(block);
    // The size lies directly before the block whatever the offset, so only the return value
    // depends on it.
    const std::size_t size = *reinterpret_cast<std::size_t*>(bytes - sizeof(std::size_t));
    --t_tally.liveBlocks;
    t_tally.liveBytes -= static_cast<int64_t>(size);
    return bytes - offset;
}

std::size_t AlignedOffset(std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // The offset serves as alignment and header room at once: a raw address aligned to it stays
    // aligned after adding it.
    return align > bench::kCountingHeaderBytes ? align : bench::kCountingHeaderBytes;
}

void* TryAllocate(std::size_t size) {
    // A request for zero bytes still asks for the header, so it gets a block of its own.
    void* raw = std::malloc(size + bench::kCountingHeaderBytes);
    return raw != nullptr ? Record(raw, bench::kCountingHeaderBytes, size) : nullptr;
}

void* TryAllocateAligned(std::size_t size, std::align_val_t alignment) {
    const std::size_t offset = AlignedOffset(alignment);
    void* raw = nullptr;
    // Failure comes back as the return value; the tally is not touched then.
    if (posix_memalign(&raw, offset, size + offset) != 0) {
        return nullptr;
    }
    return Record(raw, offset, size);
}

// As the standard's operator new: the new-handler gets its chances before bad_alloc.
template <typename Try>
void* Allocate(Try tryAllocate) {
    for (;;) {
        if (void* block = tryAllocate()) {
            return block;
        }
        // Read anew on each pass, since a handler may install another or remove itself.
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        // A handler that returns without changing anything makes the loop try again without end.
        handler();
    }
}

template <typename Try>
void* AllocateNoThrow(Try tryAllocate) noexcept {
    try {
        // Going through Allocate gives the new-handler its turn here too; whatever it throws also
        // ends as null.
        return Allocate(tryAllocate);
    } catch (...) {
        return nullptr;
    }
}

void Release(void* block) noexcept {
    // Deleting null is legal, and Forget would read in front of it.
    if (block != nullptr) {
        std::free(Forget(block, bench::kCountingHeaderBytes));
    }
}

void ReleaseAligned(void* block, std::align_val_t alignment) noexcept {
    if (block != nullptr) {
        std::free(Forget(block, AlignedOffset(alignment)));
    }
}

}  // namespace

namespace bench {

HeapCounts ThreadHeapCounts() {
    return HeapCounts{t_tally.liveBlocks, t_tally.liveBytes, t_tally.calls};
}

}  // namespace bench

void* operator new(std::size_t size) {
    return Allocate([size] { return TryAllocate(size); });
}
void* operator new[](std::size_t size) {
    return Allocate([size] { return TryAllocate(size); });
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow([size] { return TryAllocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow([size] { return TryAllocate(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return Allocate([size, alignment] { return TryAllocateAligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return Allocate([size, alignment] { return TryAllocateAligned(size, alignment); });
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateNoThrow([size, alignment] { return TryAllocateAligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateNoThrow([size, alignment] { return TryAllocateAligned(size, alignment); });
}

void operator delete(void* block) noexcept {
    Release(block);
}
void operator delete[](void* block) noexcept {
    Release(block);
}
// The size argument is ignored: the header already holds the requested size.
void operator delete(void* block, std::size_t) noexcept {
    Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Release(block);
}
// Called when a constructor throws inside a nothrow new expression.
void operator delete(void* block, const std::nothrow_t&) noexcept {
    Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    Release(block);
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
    ReleaseAligned(block, alignment);
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
    ReleaseAligned(block, alignment);
}
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
    ReleaseAligned(block, alignment);
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
    ReleaseAligned(block, alignment);
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    ReleaseAligned(block, alignment);
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    ReleaseAligned(block, alignment);
}
