/*
 * Checks that the owners of descriptors, stdio streams and memory mappings release what they hold
 * exactly when they should. The kernel is asked for the outcome rather than the owner: fcntl tells
 * whether a descriptor is open, mincore whether a page is mapped. The descriptor cases run from a
 * table, each with two fresh descriptors, and a final count of open descriptors catches leaks. The
 * mapping test passes one page through several owners and then checks assignment over a live
 * mapping.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "CpuMapping.h"
#include "Descriptors.h"
#include "UniqueFd.h"
#include "UniqueFile.h"

namespace {

using base::CpuMapping;
using base::UniqueFd;

bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int NewDescriptor() {
    return memfd_create("base-test", MFD_CLOEXEC);
}

// Whether `address` is mapped in this process (mincore refuses an unmapped page with ENOMEM).
bool IsMapped(void* address) {
    // mincore writes one byte per page, and one page is asked for, so a single byte is enough.
    unsigned char resident = 0;
    return mincore(address, static_cast<size_t>(sysconf(_SC_PAGESIZE)), &resident) == 0;
}

void* NewPage() {
    return mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

TEST(UniqueFdTest, EveryWayOfLettingGoClosesExactlyTheDescriptorsItShould) {
    const int before = testsupport::OpenDescriptorCount();
    struct Case {
        const char* name;
        // Runs with two owned descriptors; answers the descriptors that must still be open.
        int (*run)(int first, int second);
        bool firstOpen;
        bool secondOpen;
    };
    const Case cases[] = {
        {"destructor",
         [](int first, int) {
             // The owner closes the descriptor on return, so nothing is left to hand back; 0
             // merely differs from -1, which stands for a failed check.
             UniqueFd owner(first);
             return 0;
         },
         false, true},
        {"move construction hands over",
         [](int first, int) {
             UniqueFd from(first);
             UniqueFd to(std::move(from));
             // Release gives the descriptor up without closing it, so the loop can still see it
             // open. A wrong state after the move answers -1 and fails the case.
             return to.Get() == first && from.Get() == -1 ? to.Release() : -1;
         },
         true, true},
        {"move assignment closes what it held",
         [](int first, int second) {
             UniqueFd to(first);
             UniqueFd from(second);
             to = std::move(from);
             return to.Get() == second && !from.Valid() ? to.Release() : -1;
         },
         false, true},
        {"self move keeps it",
         [](int first, int) {
             UniqueFd owner(first);
             // The reference makes source and target the same object. An assignment that closed
             // its old descriptor without noticing this would lose the one it is meant to keep.
             UniqueFd& alias = owner;
             owner = std::move(alias);
             return owner.Release();
         },
         true, true},
        {"reset to the one it holds keeps it",
         [](int first, int) {
             UniqueFd owner(first);
             // Closing the old descriptor first would leave the owner holding a number that is no
             // longer open.
             owner.Reset(first);
             return owner.Release();
         },
         true, true},
        {"reset to another closes the old one",
         [](int first, int second) {
             UniqueFd owner(first);
             owner.Reset(second);
             return owner.Release();
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int first = NewDescriptor();
        const int second = NewDescriptor();
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        const int released = c.run(first, second);
        ASSERT_NE(released, -1);
        EXPECT_EQ(IsOpen(first), c.firstOpen);
        EXPECT_EQ(IsOpen(second), c.secondOpen);
        // Closes whatever the case rightly left open, so that the count after the loop matches the
        // one taken before it.
        for (int fd : {first, second}) {
            if (IsOpen(fd)) {
                close(fd);
            }
        }
    }
    EXPECT_EQ(testsupport::OpenDescriptorCount(), before);
}

TEST(UniqueFileTest, ClosesTheStreamAndItsDescriptor) {
    const int fd = NewDescriptor();
    ASSERT_GE(fd, 0);
    {
        // The stream takes over the descriptor from fdopen, so closing the stream must close it
        // too, and the test does not close it itself.
        base::UniqueFile file(fdopen(fd, "w"));
        ASSERT_NE(file, nullptr);
    }
    EXPECT_FALSE(IsOpen(fd));
}

TEST(CpuMappingTest, UnmapsOnceWhoeverHoldsItLast) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* address = NewPage();
    ASSERT_NE(address, MAP_FAILED);
    {
        CpuMapping first(address, page);
        CpuMapping second(std::move(first));
        // Reading a moved-from owner is intended here: it must be empty, or its destructor would
        // unmap the page a second time.
        EXPECT_FALSE(first.Valid());
        EXPECT_EQ(second.Address(), address);
        CpuMapping third;
        third = std::move(second);
        EXPECT_FALSE(second.Valid());
        EXPECT_EQ(third.Length(), page);
        EXPECT_TRUE(IsMapped(address));
    }
    EXPECT_FALSE(IsMapped(address));

    // A move assignment over a live mapping unmaps the one it held.
    void* replaced = NewPage();
    void* kept = NewPage();
    ASSERT_NE(replaced, MAP_FAILED);
    ASSERT_NE(kept, MAP_FAILED);
    CpuMapping owner(replaced, page);
    // The temporary dies at the end of this statement. The page in `kept` stays mapped only if the
    // move emptied the temporary.
    owner = CpuMapping(kept, page);
    EXPECT_FALSE(IsMapped(replaced));
    EXPECT_TRUE(IsMapped(kept));

    // MAP_FAILED is not a null pointer, so a check for null alone would take it for a live
    // mapping.
    EXPECT_FALSE(CpuMapping(MAP_FAILED, page).Valid());  // a failed mmap owns nothing
}

}  // namespace
