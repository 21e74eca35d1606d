// Buffers end to end on the reference platform device: real memory, real mappings, and nothing
// left on the device once the last owner is gone.

#include <android/log.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "CameraBufferInterface.h"
#include "CameraHandle.h"
#include "CameraHandleMonitor.h"
#include "LogCapture.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"

namespace {

using PelkCamera::CAMERA_BUFFER_OK;
using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraHandle;
using PelkCamera::CameraMemoryItemInfo;
using PelkCamera::DEV_TYPE_DEFAULT;
using PelkCamera::ICameraBuffer;
using PelkCamera::InputBufInfo;

constexpr unsigned int kYuvFormat = PelkCamera::CAMERA_FORMAT_YUV420_SP_A;
constexpr unsigned int kBlobFormat = PelkCamera::CAMERA_FORMAT_BLOB;
constexpr unsigned long kUsage = 0x1;
constexpr uint64_t kPage = 4096;

class BufferReferenceDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_library = dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW);
        ASSERT_NE(m_library, nullptr) << dlerror();
        auto get = reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(
            dlsym(m_library, "GetReferenceDeviceControl"));
        ASSERT_NE(get, nullptr) << "not the reference device";
        m_control = get();
        ASSERT_NE(m_control, nullptr);
        ASSERT_TRUE(m_control->GetOutstanding().Empty());
    }

    void TearDown() override {
        if (m_control != nullptr) {
            const refdevice::Outstanding left = m_control->GetOutstanding();
            EXPECT_TRUE(left.Empty())
                << "buffers " << left.buffers << ", descriptors " << left.allocDescriptors
                << ", imports " << left.imports << ", cpu " << left.cpuMappings << ", device "
                << left.DeviceMappingsTotal() << ", secure " << left.secureMappings << "\n"
                << m_log.Dump();
        }
        if (m_library != nullptr) {
            dlclose(m_library);
        }
    }

    uint64_t Count(uint32_t type) const { return m_control->RequestCount(type); }

    static std::shared_ptr<ICameraBuffer> Split(const std::shared_ptr<ICameraBuffer>& source,
                                                uint64_t offset, uint64_t size) {
        InputBufInfo info{};
        info.width = static_cast<uint32_t>(size);
        info.height = 1;
        info.format = kBlobFormat;
        info.usage = kUsage;
        info.stride = static_cast<uint32_t>(size);
        info.offset = offset;
        info.size = size;
        return CameraBufferInterface::SplitCamBuffer(source, info, "split");
    }

    // The registry's live records by requestor, sorted.
    static std::vector<std::string> Registered() {
        std::list<CameraMemoryItemInfo> records;
        PelkCamera::CameraHandleMonitor::Instance()->GetHandleInfo(records);
        std::vector<std::string> requestors;
        for (const CameraMemoryItemInfo& record : records) {
            requestors.push_back(record.userName);
        }
        std::sort(requestors.begin(), requestors.end());
        return requestors;
    }

    static unsigned char* Bytes(const std::shared_ptr<ICameraBuffer>& buffer) {
        return static_cast<unsigned char*>(buffer->GetApva());
    }

    void* m_library = nullptr;
    refdevice::ReferenceDeviceControl* m_control = nullptr;
    testsupport::LogCapture m_log;
};

TEST_F(BufferReferenceDeviceTest, AllocateMapUseAndRelease) {
    std::shared_ptr<ICameraBuffer> image =
        CameraBufferInterface::AllocCamBuffer(640, 480, kYuvFormat, kUsage, "preview");
    ASSERT_NE(image, nullptr) << m_log.Dump();
    ASSERT_GE(image->GetSize(), 640U * 480U * 3U / 2U);
    unsigned char* bytes = Bytes(image);
    ASSERT_NE(bytes, nullptr);
    for (uint64_t i = 0; i < image->GetSize(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7);
    }

    const uint64_t iova = image->GetIova(DEV_TYPE_DEFAULT, 0);
    const uint64_t iova260 = image->GetIova(260, 0);
    EXPECT_NE(iova, 0U);
    EXPECT_NE(iova260, 0U);
    EXPECT_EQ(image->GetIova(DEV_TYPE_DEFAULT, 0), iova);
    EXPECT_GE(image->GetIovaSize(), image->GetSize());
    EXPECT_NE(image->GetPhyAddr(), 0U);
    EXPECT_EQ(image->CacheClean(), CAMERA_BUFFER_OK);
    EXPECT_EQ(image->CacheInvalidate(), CAMERA_BUFFER_OK);
    EXPECT_EQ(image->LocalCacheClean(kPage, kPage), CAMERA_BUFFER_OK);
    EXPECT_EQ(image->CacheInvalidateLocal(image->GetSize(), 0), CAMERA_BUFFER_OK);
    EXPECT_EQ(Count(PelkCamera::ION_REQ_MAP_IOVA), 2U);

    // A window reads what the whole buffer wrote and shares its device mapping.
    std::shared_ptr<ICameraBuffer> window = Split(image, 2 * kPage, kPage);
    ASSERT_NE(window, nullptr) << m_log.Dump();
    EXPECT_EQ(Bytes(window), bytes + 2 * kPage);
    EXPECT_EQ(std::memcmp(Bytes(window), bytes + 2 * kPage, kPage), 0);
    EXPECT_EQ(window->GetIova(DEV_TYPE_DEFAULT, 0), iova + 2 * kPage);
    EXPECT_EQ(window->GetIova(260, 0), iova260 + 2 * kPage);
    EXPECT_EQ(window->CacheClean(), CAMERA_BUFFER_OK);
    EXPECT_EQ(Count(PelkCamera::ION_REQ_MAP_IOVA), 2U);
}

// Frees descriptor 0 for the life of the object, as in a daemon started without standard input,
// and puts it back afterwards. Whatever took descriptor 0 meanwhile must be closed first.
class DescriptorZeroFree {
public:
    DescriptorZeroFree() : m_saved(dup(0)) {
        if (m_saved >= 0) {
            close(0);
        }
    }
    ~DescriptorZeroFree() {
        if (m_saved >= 0) {
            dup2(m_saved, 0);
            close(m_saved);
        }
    }
    DescriptorZeroFree(const DescriptorZeroFree&) = delete;
    DescriptorZeroFree& operator=(const DescriptorZeroFree&) = delete;
    bool Freed() const { return m_saved >= 0; }

private:
    int m_saved;
};

// A handle the caller made with CreateCamHandle, described and packed without ever setting its
// descriptor still holds the default 0. With descriptor 0 free, the device's next memory gets
// that number, so every mapping and cache call through the packed handle, or through a window
// of it, would reach that other buffer: each is refused with its own line and sends nothing.
TEST_F(BufferReferenceDeviceTest, CreatedHandleWithoutDescriptorReachesNoOtherMemory) {
    // The library's singletons and their files first, so that the other buffer's memory is what
    // takes descriptor 0.
    ASSERT_NE(CameraBufferInterface::AllocCamBuffer(64, 64, kYuvFormat, kUsage, "warm up"),
              nullptr);
    DescriptorZeroFree freed;
    ASSERT_TRUE(freed.Freed());
    {
        std::shared_ptr<ICameraBuffer> other =
            CameraBufferInterface::AllocCamBuffer(640, 480, kYuvFormat, kUsage, "other");
        ASSERT_NE(other, nullptr) << m_log.Dump();
        ASSERT_EQ(other->GetSharedFd(), 0) << "the other buffer's memory is descriptor 0";
        Bytes(other)[0] = 0x5A;

        std::shared_ptr<PelkCamera::IBufferHandle> created =
            CameraBufferInterface::CreateCamHandle("hal");
        std::shared_ptr<CameraHandle> handle = CameraHandle::Convert(created);
        ASSERT_NE(handle, nullptr);
        handle->m_width = 640;
        handle->m_height = 480;
        handle->m_format = kYuvFormat;
        handle->m_usage = kUsage;
        handle->m_size = other->GetSize();
        std::shared_ptr<ICameraBuffer> packed =
            CameraBufferInterface::PackCamBuffer(created, "pack");
        ASSERT_NE(packed, nullptr);
        std::shared_ptr<ICameraBuffer> window = Split(packed, kPage, kPage);
        ASSERT_NE(window, nullptr) << m_log.Dump();

        struct Case {
            const char* method;
            std::function<bool(ICameraBuffer&)> refused;  // calls it; true when refused
        };
        const Case cases[] = {
            {"GetApva",
             [](ICameraBuffer& b) {
                 // A write through an address would change the other buffer's first byte.
                 auto* apva = static_cast<unsigned char*>(b.GetApva());
                 if (apva != nullptr) {
                     apva[0] = 0xA5;
                 }
                 return apva == nullptr;
             }},
            {"GetPhyAddr", [](ICameraBuffer& b) { return b.GetPhyAddr() == 0; }},
            {"GetIova", [](ICameraBuffer& b) { return b.GetIova(DEV_TYPE_DEFAULT, 0) == 0; }},
            {"GetIovaSize", [](ICameraBuffer& b) { return b.GetIovaSize() == 0; }},
            {"CacheClean",
             [](ICameraBuffer& b) {
                 return b.CacheClean() == PelkCamera::CAMERA_BUFFER_E_INVALID;
             }},
            {"CacheInvalidate",
             [](ICameraBuffer& b) {
                 return b.CacheInvalidate() == PelkCamera::CAMERA_BUFFER_E_INVALID;
             }},
            {"LocalCacheClean",
             [](ICameraBuffer& b) {
                 return b.LocalCacheClean(kPage, kPage) == PelkCamera::CAMERA_BUFFER_E_INVALID;
             }},
            {"CacheInvalidateLocal",
             [](ICameraBuffer& b) {
                 return b.CacheInvalidateLocal(kPage, kPage) == PelkCamera::CAMERA_BUFFER_E_INVALID;
             }},
        };
        const uint32_t kTypes[] = {PelkCamera::ION_REQ_MAP_APVA, PelkCamera::ION_REQ_PHY_ADDR,
                                   PelkCamera::ION_REQ_MAP_IOVA, PelkCamera::ION_REQ_SYNC,
                                   PelkCamera::ION_REQ_SYNC_LOCAL};
        std::vector<uint64_t> sentBefore;
        for (uint32_t type : kTypes) {
            sentBefore.push_back(Count(type));
        }
        const std::pair<const char*, ICameraBuffer*> buffers[] = {{"packed", packed.get()},
                                                                  {"window", window.get()}};
        for (const auto& buffer : buffers) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(buffer.first) + " " + c.method);
                m_log.Clear();
                EXPECT_TRUE(c.refused(*buffer.second));
                size_t lines = 0;
                for (const testsupport::LogLine& line :
                     m_log.Matching("has no descriptor set! fd(0)", "CameraBuffer")) {
                    lines += line.prio == ANDROID_LOG_ERROR &&
                                     line.msg.rfind(std::string(c.method) + "<", 0) == 0
                                 ? 1
                                 : 0;
                }
                EXPECT_EQ(lines, 1U) << m_log.Dump();
            }
        }
        for (size_t i = 0; i < sentBefore.size(); ++i) {
            EXPECT_EQ(Count(kTypes[i]), sentBefore[i]) << "request type " << kTypes[i];
        }
        EXPECT_EQ(Bytes(other)[0], 0x5A);
        // The record keeps its default where callers read it.
        EXPECT_EQ(handle->m_sharedFd, 0);
        EXPECT_EQ(packed->GetSharedFd(), 0);
    }
}

TEST_F(BufferReferenceDeviceTest, ImportOfADeviceNativeHandleIsUnimportedOnce) {
    std::shared_ptr<ICameraBuffer> source =
        CameraBufferInterface::AllocCamBuffer(640, 480, kYuvFormat, kUsage, "producer");
    ASSERT_NE(source, nullptr) << m_log.Dump();
    native_handle* native =
        m_control->CreateNativeHandle(source->GetSharedFd(), source->GetStride());
    ASSERT_NE(native, nullptr);

    std::shared_ptr<ICameraBuffer> imported =
        CameraBufferInterface::ImportCamBuffer(native, "consumer");
    ASSERT_NE(imported, nullptr) << m_log.Dump();
    EXPECT_EQ(CameraHandle::Convert(imported->GetCameraHandle())->m_flags,
              PelkCamera::HANDLE_FLAG_IMPORTED);
    EXPECT_EQ(imported->GetWidth(), 640U);
    EXPECT_EQ(imported->GetHeight(), 480U);
    EXPECT_EQ(imported->GetFormat(), kYuvFormat);
    EXPECT_EQ(imported->GetStride(), source->GetStride());
    EXPECT_EQ(imported->GetSize(), source->GetSize());
    EXPECT_EQ(m_control->GetOutstanding().imports, 1U);

    // One memory behind both: what the producer writes, the consumer reads.
    Bytes(source)[100] = 0xA5;
    ASSERT_NE(Bytes(imported), nullptr);
    EXPECT_EQ(Bytes(imported)[100], 0xA5);
    EXPECT_NE(imported->GetIova(DEV_TYPE_DEFAULT, 0), 0U);

    imported.reset();
    EXPECT_EQ(Count(PelkCamera::ION_REQ_UNIMPORT), 1U);
    EXPECT_EQ(m_control->GetOutstanding().imports, 0U);
    EXPECT_EQ(Count(PelkCamera::ION_REQ_FREE), 0U);
    m_control->DeleteNativeHandle(native);
}

// An import is in the registry only when its caller put it there. Then it leaves with the
// import, with what the library mapped on top of it given back, and the address it held is
// free for the handles made after it: none is refused as already recorded or taken for a leak.
TEST_F(BufferReferenceDeviceTest, AnImportItsCallerRegisteredLeavesTheRegistryWithIt) {
    std::shared_ptr<ICameraBuffer> source =
        CameraBufferInterface::AllocCamBuffer(640, 480, kYuvFormat, kUsage, "producer");
    ASSERT_NE(source, nullptr) << m_log.Dump();
    native_handle* native =
        m_control->CreateNativeHandle(source->GetSharedFd(), source->GetStride());
    ASSERT_NE(native, nullptr);
    std::shared_ptr<ICameraBuffer> imported =
        CameraBufferInterface::ImportCamBuffer(native, "consumer");
    ASSERT_NE(imported, nullptr) << m_log.Dump();
    CameraBufferInterface::AddMonitorCameraHandle(imported->GetCameraHandle(), nullptr);
    ASSERT_NE(Bytes(imported), nullptr);
    EXPECT_NE(imported->GetIova(260, 0), 0U);
    EXPECT_EQ(Registered(), (std::vector<std::string>{"consumer", "producer"}));

    m_log.Clear();
    imported.reset();
    EXPECT_EQ(Registered(), std::vector<std::string>{"producer"});
    for (int round = 0; round < 8; ++round) {
        std::shared_ptr<ICameraBuffer> window = Split(source, 0, kPage);
        ASSERT_NE(window, nullptr) << m_log.Dump();
        EXPECT_EQ(Registered(), (std::vector<std::string>{"producer", "split"}));
    }
    EXPECT_EQ(Registered(), std::vector<std::string>{"producer"});
    for (const char* text : {"already record", "memLeak", "can't find this handle"}) {
        EXPECT_EQ(m_log.Count(text), 0U) << text << "\n" << m_log.Dump();
    }
    m_control->DeleteNativeHandle(native);
}

TEST_F(BufferReferenceDeviceTest, EveryDropOrderKeepsTheMemoryUntilTheLastOwner) {
    // Four owners of one memory: the buffer, a window, a clone of the window and a window of
    // the window. Every order of dropping them is tried.
    std::vector<int> order = {0, 1, 2, 3};
    do {
        std::string name;
        for (int i : order) {
            name += std::to_string(i);
        }
        SCOPED_TRACE("drop order " + name);
        std::vector<std::shared_ptr<ICameraBuffer>> owners(4);
        owners[0] =
            CameraBufferInterface::AllocCamBuffer(4 * kPage, 1, kBlobFormat, kUsage, "pool");
        ASSERT_NE(owners[0], nullptr) << m_log.Dump();
        owners[1] = Split(owners[0], kPage, 2 * kPage);
        ASSERT_NE(owners[1], nullptr);
        owners[2] = CameraBufferInterface::CloneCamBuffer(owners[1], "clone");
        ASSERT_NE(owners[2], nullptr);
        owners[3] = Split(owners[1], 2 * kPage, kPage);
        ASSERT_NE(owners[3], nullptr);
        for (const auto& owner : owners) {
            ASSERT_NE(owner->GetIova(DEV_TYPE_DEFAULT, 0), 0U);
            ASSERT_NE(owner->GetIova(265, 0), 0U);
        }
        // The innermost window lies in every owner's memory.
        unsigned char* shared = Bytes(owners[3]);
        std::memset(shared, 0x42, kPage);
        for (size_t dropped = 0; dropped < order.size(); ++dropped) {
            owners[order[dropped]].reset();
            if (dropped + 1 < order.size()) {
                EXPECT_EQ(shared[kPage - 1], 0x42);
                EXPECT_EQ(m_control->GetOutstanding().allocDescriptors, 1U);
            }
        }
        EXPECT_TRUE(m_control->GetOutstanding().Empty());
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(Count(PelkCamera::ION_REQ_MAP_IOVA), 2U * 24U);
    EXPECT_EQ(m_log.Count("unmap iova failed"), 0U) << m_log.Dump();
}

TEST_F(BufferReferenceDeviceTest, FailedMappingsLeaveNothingBehind) {
    struct Case {
        const char* name;
        uint32_t type;
        refdevice::FaultKind kind;
    };
    const std::vector<Case> cases = {
        {"allocation refused", PelkCamera::ION_REQ_ALLOC, refdevice::FaultKind::kFail},
        {"allocation without descriptor", PelkCamera::ION_REQ_ALLOC,
         refdevice::FaultKind::kEmptyOutput},
        {"cpu mapping refused", PelkCamera::ION_REQ_MAP_APVA, refdevice::FaultKind::kFail},
        {"cpu mapping without address", PelkCamera::ION_REQ_MAP_APVA,
         refdevice::FaultKind::kEmptyOutput},
        {"device mapping refused", PelkCamera::ION_REQ_MAP_IOVA, refdevice::FaultKind::kFail},
        {"device mapping without address", PelkCamera::ION_REQ_MAP_IOVA,
         refdevice::FaultKind::kEmptyOutput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refdevice::FaultPlan plan;
        plan.kind = c.kind;
        m_control->InjectFault(c.type, plan);
        std::shared_ptr<ICameraBuffer> buffer =
            CameraBufferInterface::AllocCamBuffer(2 * kPage, 1, kBlobFormat, kUsage, "faulty");
        if (buffer != nullptr) {
            std::shared_ptr<ICameraBuffer> window = Split(buffer, kPage, kPage);
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->GetIova(DEV_TYPE_DEFAULT, 0), 0U);
            EXPECT_NE(window->GetIova(DEV_TYPE_DEFAULT, 0), 0U);  // tried again
        } else {
            EXPECT_TRUE(c.type == PelkCamera::ION_REQ_ALLOC ||
                        c.type == PelkCamera::ION_REQ_MAP_APVA);
        }
        buffer.reset();
        m_control->ClearFaults();
        EXPECT_TRUE(m_control->GetOutstanding().Empty());
        // Nothing was leaked, so nothing is reported as leaked, and no request was made for a
        // descriptor or address the device never gave.
        EXPECT_EQ(m_log.Count("memLeak error"), 0U) << m_log.Dump();
        EXPECT_EQ(m_control->LastRefusal(), "") << m_log.Dump();
    }
}

// A window's device address that is known already is read without the library-wide lock that
// a window's first mapping holds across its device request: while one window's first mapping of
// device type 260 waits in the device, another window of the same memory still gets its known
// address at once. Two windows asking for the same first mapping still make one request.
TEST_F(BufferReferenceDeviceTest, AKnownWindowAddressDoesNotWaitForAnotherWindowsFirstMapping) {
    std::shared_ptr<ICameraBuffer> root =
        CameraBufferInterface::AllocCamBuffer(2 * kPage, 1, kBlobFormat, kUsage, "root");
    ASSERT_NE(root, nullptr);
    std::shared_ptr<ICameraBuffer> low = Split(root, 0, kPage);
    std::shared_ptr<ICameraBuffer> high = Split(root, kPage, kPage);
    ASSERT_TRUE(low && high);
    const uint64_t known = low->GetIova(DEV_TYPE_DEFAULT, 0);
    ASSERT_NE(known, 0U);

    refdevice::FaultPlan plan;
    plan.kind = refdevice::FaultKind::kServe;
    plan.hold = true;
    plan.devType = 260;
    m_control->InjectFault(PelkCamera::ION_REQ_MAP_IOVA, plan);
    uint64_t first[2] = {};
    std::thread lowFirst([&] { first[0] = low->GetIova(260, 0); });
    ASSERT_TRUE(m_control->WaitForHeld(1, 10000));
    std::thread highFirst([&] { first[1] = high->GetIova(260, 0); });

    // Should the known address wait for the held request after all, the request is let go in
    // the end, and the order of the two events tells.
    std::atomic<bool> answered{false};
    std::atomic<bool> letGo{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !answered.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!answered.load()) {
            letGo.store(true);
            m_control->ReleaseHeld();
        }
    });
    const uint64_t highKnown = high->GetIova(DEV_TYPE_DEFAULT, 0);
    answered.store(true);
    EXPECT_FALSE(letGo.load()) << "the known address waited for another window's first mapping";
    EXPECT_EQ(highKnown, known + kPage);
    watchdog.join();

    m_control->ClearFaults();
    lowFirst.join();
    highFirst.join();
    EXPECT_NE(first[0], 0U);
    EXPECT_EQ(first[1], first[0] + kPage);
    EXPECT_EQ(Count(PelkCamera::ION_REQ_MAP_IOVA), 2U);
}

}  // namespace
