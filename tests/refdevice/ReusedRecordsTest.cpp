// Memory made after other memory went. The device keeps the records of what went (its buffer,
// its descriptor's slot, its CPU mapping) for what comes next, so these cases check that nothing
// of the old memory shows through the new: not its file, its addresses, its sizes asked nor its
// geometry.

#include <cerrno>
#include <functional>
#include <vector>

#include <cutils/native_handle.h>

#include "DeviceFixture.h"

namespace refdevicetest {
namespace {

using refdevice::kIntFormat;
using refdevice::kIntHeight;
using refdevice::kIntWidth;
using refdevice::kNativeHandleFds;

constexpr uint32_t kOtherDevType = 260;
constexpr uint32_t kOldAskedSize = 4321;
constexpr uint32_t kNewAskedSize = 777;

// What memory of one usage was given while it lived; 0 for what its kind never gets.
struct OldAnswers {
    int32_t fd = -1;
    uint64_t apva = 0;
    uint64_t defaultIova = 0;
    uint64_t otherIova = 0;
    uint64_t secure = 0;
    uint64_t phyAddr = 0;
};

class RefDeviceReuseTest : public RefDeviceTest {
protected:
    static bool IsProtected(uint64_t usage) { return (usage & kUsageProtected) != 0; }

    // Memory that gets everything its kind may have, gives it all back and is freed.
    void MakeUseAndFree(uint64_t usage, uint64_t size, OldAnswers* old) {
        ASSERT_EQ(Alloc(size, usage, &old->fd, 64, 32, 0x10D), 0);
        if (IsProtected(usage)) {
            ASSERT_EQ(SetSecure(old->fd, size, &old->secure), 0);
            ASSERT_EQ(ResetSecure(old->fd, size, old->secure), 0);
        } else {
            ASSERT_EQ(MapCpu(old->fd, size, &old->apva), 0);
            ASSERT_EQ(MapDevice(old->fd, 256, &old->defaultIova, nullptr, kOldAskedSize), 0);
            ASSERT_EQ(MapDevice(old->fd, kOtherDevType, &old->otherIova, nullptr, kOldAskedSize),
                      0);
            ASSERT_EQ(PhysicalAddress(old->fd, &old->phyAddr), 0);
            ASSERT_EQ(UnmapDevice(old->fd, kOtherDevType, old->otherIova, kOldAskedSize), 0);
            ASSERT_EQ(UnmapDevice(old->fd, 256, old->defaultIova, kOldAskedSize), 0);
            ASSERT_EQ(UnmapCpu(old->fd, size, old->apva), 0);
        }
        ASSERT_EQ(Free(old->fd), 0);
    }

    // The new memory's own requests, each undone, in its kind.
    void ExpectItsOwnRequestsWork(int32_t fd, uint64_t usage, uint64_t size, bool strict,
                                  const OldAnswers& old) {
        if (IsProtected(usage)) {
            uint64_t secure = 0;
            ASSERT_EQ(SetSecure(fd, size, &secure), 0) << control->LastRefusal();
            EXPECT_EQ(ResetSecure(fd, size, secure), 0);
            return;
        }
        uint64_t apva = 0;
        uint64_t iova = 0;
        uint64_t phyAddr = 0;
        ASSERT_EQ(MapCpu(fd, size, &apva), 0) << control->LastRefusal();
        ASSERT_EQ(MapDevice(fd, kOtherDevType, &iova, nullptr, kNewAskedSize), 0);
        ASSERT_EQ(PhysicalAddress(fd, &phyAddr), 0);
        EXPECT_NE(phyAddr, old.phyAddr) << "physical addresses are never handed out twice";
        EXPECT_EQ(Sync(fd, apva, size), 0) << "the new mapping covers the new memory";
        if (strict) {
            EXPECT_EQ(UnmapDevice(fd, kOtherDevType, iova, kOldAskedSize), -EINVAL)
                << "the size the old memory asked is not one this memory asked";
        }
        EXPECT_EQ(UnmapDevice(fd, kOtherDevType, iova, kNewAskedSize), 0);
        EXPECT_EQ(UnmapCpu(fd, size, apva), 0);
    }

    // A native handle of the new memory tells the new geometry, and an import of it finds the
    // memory by its file.
    void ExpectItsHandleAndImport(int32_t fd, uint32_t width, uint32_t height, uint32_t format) {
        native_handle* handle = control->CreateNativeHandle(fd, width);
        ASSERT_NE(handle, nullptr) << control->LastRefusal();
        const int* ints = handle->data + kNativeHandleFds;
        EXPECT_EQ(static_cast<uint32_t>(ints[kIntWidth]), width);
        EXPECT_EQ(static_cast<uint32_t>(ints[kIntHeight]), height);
        EXPECT_EQ(static_cast<uint32_t>(ints[kIntFormat]), format);
        int32_t status = -1;
        auto imported = Import(handle, &status);
        EXPECT_EQ(status, 0) << control->LastRefusal();
        if (status == 0) {
            EXPECT_EQ(imported->width, width);
            EXPECT_EQ(UnImport(*imported), 0);
        }
        control->DeleteNativeHandle(handle);
    }
};

TEST_F(RefDeviceReuseTest, MemoryMadeAfterOtherMemoryWentAnswersOnlyForItself) {
    const uint64_t cpu = kUsageCpu;
    const uint64_t secure = kUsageProtected | 0x1;
    struct Case {
        const char* name;
        uint64_t before;
        uint64_t after;
    };
    const Case cases[] = {
        {"CPU memory after CPU memory", cpu, cpu},
        {"protected memory after CPU memory", cpu, secure},
        {"CPU memory after protected memory", secure, cpu},
    };
    const uint64_t size = 3 * PageSize();
    for (bool strict : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (strict ? ", strict" : ", generous"));
            control->SetStrict(strict);
            OldAnswers old;
            ASSERT_NO_FATAL_FAILURE(MakeUseAndFree(c.before, size, &old));

            int32_t fd = -1;
            ASSERT_EQ(Alloc(size, c.after, &fd, 96, 48, 0x11), 0) << control->LastRefusal();
            ASSERT_EQ(fd, old.fd) << "the kernel hands out the lowest free number";
            Outstanding now = control->GetOutstanding();
            EXPECT_EQ(now.buffers, 1u) << Describe(now);
            EXPECT_EQ(now.allocDescriptors, 1u) << Describe(now);
            EXPECT_EQ(now.cpuMappings, 0u) << Describe(now);
            EXPECT_EQ(now.DeviceMappingsTotal(), 0u) << Describe(now);
            EXPECT_EQ(now.secureMappings, 0u) << Describe(now);

            // What the old memory held is not the new one's to undo.
            struct Refused {
                const char* what;
                uint64_t oldValue;
                std::function<int32_t()> request;
            };
            const Refused refused[] = {
                {"the old CPU mapping", old.apva, [&] { return UnmapCpu(fd, size, old.apva); }},
                {"the old default address", old.defaultIova,
                 [&] { return UnmapDevice(fd, 256, old.defaultIova, kOldAskedSize); }},
                {"the old address of another device type", old.otherIova,
                 [&] { return UnmapDevice(fd, kOtherDevType, old.otherIova, kOldAskedSize); }},
                {"the old secure address", old.secure,
                 [&] { return ResetSecure(fd, size, old.secure); }},
            };
            for (const Refused& r : refused) {
                if (r.oldValue != 0) {
                    SCOPED_TRACE(r.what);
                    EXPECT_EQ(r.request(), -EINVAL);
                }
            }

            ASSERT_NO_FATAL_FAILURE(ExpectItsOwnRequestsWork(fd, c.after, size, strict, old));
            ASSERT_NO_FATAL_FAILURE(ExpectItsHandleAndImport(fd, 96, 48, 0x11));
            EXPECT_EQ(Free(fd), 0) << control->LastRefusal();
        }
    }
}

}  // namespace
}  // namespace refdevicetest
