// The creation paths on the recording device: own memory with its dimension checks, import,
// packing a caller's handle, and the state each leaves in the handle.

#include <unistd.h>

#include <cstring>
#include <list>

#include "BufferTestSupport.h"
#include "CameraHandleMonitor.h"

namespace buffertest {
namespace {

using PelkCamera::CAMERA_BUFFER_E_INVALID;
using PelkCamera::CAMERA_BUFFER_E_MISSING;
using PelkCamera::CAMERA_BUFFER_OK;
using PelkCamera::CameraBuffer;
using PelkCamera::HANDLE_FLAG_ALLOC_FD;
using PelkCamera::HANDLE_FLAG_APVA;
using PelkCamera::HANDLE_FLAG_CREATED;
using PelkCamera::HANDLE_FLAG_EXT_FD;
using PelkCamera::HANDLE_FLAG_IMPORTED;
using PelkCamera::ION_REQ_ALLOC;
using PelkCamera::ION_REQ_FREE;
using PelkCamera::ION_REQ_IMPORT;
using PelkCamera::ION_REQ_MAP_APVA;
using PelkCamera::ION_REQ_UNIMPORT;
using PelkCamera::ION_REQ_UNMAP_APVA;
using PelkCamera::IonReqAlloc;
using PelkCamera::IonReqFree;

// Each test creates a buffer through the facade or through CameraBuffer itself, then checks three
// things against each other: the requests the device recorded, the state of the handle and the
// captured log. Dropping the last owner is often part of the test, because the unmap, free and
// unimport requests are sent at that point. CallerHandle gives the packing tests a handle that no
// allocation or mapping request stands behind, so whatever the device records afterwards comes
// from the packed buffer.
class BufferCreationTest : public RecordingBufferTest {
protected:
    // A handle the caller filled itself around a descriptor the device knows; the allocator
    // frees that descriptor with the handle because the caller says so (HANDLE_FLAG_EXT_FD).
    std::shared_ptr<CameraHandle> CallerHandle(uint64_t size) {
        std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle("caller");
        handle->m_sharedFd = Device().MakeDescriptor(size);
        handle->m_size = size;
        handle->m_usage = kCachedUsage;
        // Describes the memory as one row of bytes, so 8192 bytes become 8192 x 1. The width has
        // 32 bits, so a larger size would be cut here while m_size keeps it whole.
        handle->m_width = static_cast<uint32_t>(size);
        handle->m_height = 1;
        handle->m_format = kBlobFormat;
        // HANDLE_FLAG_APVA is left out so that the first GetApva has to map. HANDLE_FLAG_EXT_FD in
        // place of HANDLE_FLAG_ALLOC_FD makes the later free request carry isAllocFd 0.
        handle->m_flags = HANDLE_FLAG_CREATED | HANDLE_FLAG_EXT_FD;
        return handle;
    }
};

// Each size goes in twice: through CameraBuffer, which shows the error code and the handle that
// stayed null, and through the facade, which can answer just a null buffer.
TEST_F(BufferCreationTest, DimensionsAboveTheLimitAreRefusedBeforeAnyHandle) {
    struct Case {
        unsigned int width;
        unsigned int height;
    };
    // One above the limit in each dimension alone, then the largest value in both. In 32-bit
    // arithmetic that last product wraps to 1, so a check made on such a product would let it
    // through.
    const std::vector<Case> cases = {{0x40000001, 1}, {1, 0x40000001}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        const std::string text = "size is overflow! inWidth(" + std::to_string(c.width) +
                                 "), inHeight(" + std::to_string(c.height) + ")";
        SCOPED_TRACE(text);
        m_log.Clear();
        std::shared_ptr<CameraBuffer> buffer = CameraBuffer::CreateCameraBuffer("big");
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->AllocBufferOwnData(c.width, c.height, kYuvFormat, kCachedUsage),
                  CAMERA_BUFFER_E_INVALID);
        // Counted before the facade call below, which is given the same dimensions and could log
        // the same text again.
        EXPECT_EQ(CountLogged("CameraBuffer", ANDROID_LOG_ERROR, "AllocBufferOwnData", text), 1U)
            << m_log.Dump();
        EXPECT_EQ(buffer->GetCameraHandle(), nullptr);
        EXPECT_EQ(CameraBufferInterface::AllocCamBuffer(c.width, c.height, kYuvFormat, kCachedUsage,
                                                        "big"),
                  nullptr);
    }
    // The history is not cleared inside the loop, so this covers all the cases and both ways in.
    EXPECT_TRUE(Device().Requests().empty());
}

TEST_F(BufferCreationTest, TheLimitItselfPassesTheDimensionCheck) {
    // The geometry of 2^30 x 2^30 cannot be allocated, but the refusal is not the size check's.
    EXPECT_EQ(CameraBufferInterface::AllocCamBuffer(0x40000000, 0x40000000, kYuvFormat,
                                                    kCachedUsage, "limit"),
              nullptr);
    // A null buffer is the answer to either kind of refusal, so the absent log line is what shows
    // that the limit is inclusive.
    EXPECT_EQ(m_log.Count("size is overflow!"), 0U) << m_log.Dump();
}

// One zero is enough to replace both dimensions: 640 x 0 becomes 1 x 1, not 640 x 1.
TEST_F(BufferCreationTest, AZeroDimensionAllocatesOneByOne) {
    struct Case {
        unsigned int width;
        unsigned int height;
    };
    const std::vector<Case> cases = {{0, 480}, {640, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        m_log.Clear();
        // Without this the second round would find the allocation of the first as well, and the
        // count of one below would fail.
        Device().ClearHistory();
        std::shared_ptr<ICameraBuffer> buffer =
            CameraBufferInterface::AllocCamBuffer(c.width, c.height, kYuvFormat, 0x31, "zero");
        ASSERT_NE(buffer, nullptr) << m_log.Dump();
        // The line prints the format in decimal and the usage in hexadecimal, so kYuvFormat
        // appears as 269 while 0x31 looks as it was passed.
        EXPECT_EQ(CountLogged("CameraBuffer", ANDROID_LOG_ERROR, "AllocBufferOwnData",
                              "invalid dimension input(0 x 0), set as(1 x 1). format(269), "
                              "usage(0x31), requestor(zero)"),
                  1U)
            << m_log.Dump();
        EXPECT_EQ(buffer->GetWidth(), 1U);
        EXPECT_EQ(buffer->GetHeight(), 1U);
        // The getters could be right while the device was asked for something else, so the request
        // itself must carry the corrected 1 x 1 too.
        const auto allocs = Device().RequestsOfType(ION_REQ_ALLOC);
        ASSERT_EQ(allocs.size(), 1U);
        EXPECT_EQ(allocs[0].As<IonReqAlloc>()->width, 1U);
        EXPECT_EQ(allocs[0].As<IonReqAlloc>()->height, 1U);
    }
}

TEST_F(BufferCreationTest, OwnMemoryIsAllocatedAndMappedAtOnce) {
    std::shared_ptr<ICameraBuffer> buffer = Blob(3 * kPage);
    ASSERT_NE(buffer, nullptr) << m_log.Dump();
    // HANDLE_FLAG_APVA is set already because allocation includes the CPU mapping.
    // HANDLE_FLAG_ALLOC_FD marks the descriptor as the allocator's own, which the free request
    // repeats as isAllocFd 1.
    EXPECT_EQ(HandleOf(buffer)->m_flags,
              HANDLE_FLAG_CREATED | HANDLE_FLAG_APVA | HANDLE_FLAG_ALLOC_FD);
    EXPECT_EQ(Device().Types(), (std::vector<uint32_t>{ION_REQ_ALLOC, ION_REQ_MAP_APVA}));
    EXPECT_EQ(buffer->GetSize(), 3 * kPage);
    // Zero is what a new handle holds before a descriptor is set, so it does not count as one
    // here.
    EXPECT_GT(buffer->GetSharedFd(), 0);
    EXPECT_EQ(buffer->GetSrcMemPoolSize(), 0U);
    auto* bytes = static_cast<unsigned char*>(buffer->GetApva());
    ASSERT_NE(bytes, nullptr);
    // The last byte of the third page is touched to show that the mapping spans the full size and
    // not just its first page.
    bytes[3 * kPage - 1] = 0x5A;
    EXPECT_EQ(bytes[3 * kPage - 1], 0x5A);
    // Already mapped: no second CPU mapping.
    EXPECT_EQ(buffer->GetApva(), bytes);
    EXPECT_EQ(CountOf(ION_REQ_MAP_APVA), 1U);

    buffer.reset();
    // The history still holds the first two requests. The order of the last two matters: the CPU
    // mapping goes before the memory under it is freed.
    EXPECT_EQ(Device().Types(), (std::vector<uint32_t>{ION_REQ_ALLOC, ION_REQ_MAP_APVA,
                                                       ION_REQ_UNMAP_APVA, ION_REQ_FREE}));
    // Registered before the allocation, so the monitor knew the handle at every step.
    EXPECT_EQ(m_log.Count("can't find this handle", "CameraHandleMonitor"), 0U) << m_log.Dump();
}

TEST_F(BufferCreationTest, FailedAllocationLeavesNothingBehind) {
    // The allocation succeeds and the mapping after it fails, so there is memory to give back. The
    // null result alone would not show whether that happened.
    Device().FailRequests(ION_REQ_MAP_APVA, -5);
    EXPECT_EQ(Blob(kPage), nullptr);
    const auto frees = Device().RequestsOfType(ION_REQ_FREE);
    ASSERT_EQ(frees.size(), 1U);
    // Status 0 means the device accepted the free, so it named memory the device really held.
    EXPECT_EQ(frees[0].status, 0);
    EXPECT_EQ(frees[0].As<IonReqFree>()->isAllocFd, 1U);
}

TEST_F(BufferCreationTest, ImportTakesEverythingFromTheDeviceAndUnimportsOnce) {
    const int fd = RecordingDevice::CreateSharedMemory(2 * kPage);
    ASSERT_GE(fd, 0);
    testsupport::NativeBufferDesc desc;
    desc.fd = fd;
    desc.width = 128;
    desc.height = 64;
    desc.stride = 128;
    desc.format = kYuvFormat;
    // Bit 32 is set on purpose: a usage cut to 32 bits anywhere on the way would come back as 3.
    desc.usage = 0x100000003ULL;
    desc.size = 2 * kPage;
    testsupport::NativeHandlePtr native = RecordingDevice::CreateNativeHandle(desc);
    ASSERT_NE(native, nullptr);

    std::shared_ptr<ICameraBuffer> buffer =
        CameraBufferInterface::ImportCamBuffer(native.get(), "import");
    ASSERT_NE(buffer, nullptr) << m_log.Dump();
    // The import flag stands alone. With no mapping flag and no descriptor flag, release ends in
    // an unimport, without an unmap or a free.
    EXPECT_EQ(HandleOf(buffer)->m_flags, HANDLE_FLAG_IMPORTED);
    EXPECT_EQ(buffer->GetWidth(), 128U);
    EXPECT_EQ(buffer->GetHeight(), 64U);
    EXPECT_EQ(buffer->GetStride(), 128U);
    EXPECT_EQ(buffer->GetFormat(), kYuvFormat);
    EXPECT_EQ(buffer->GetUsage(), 0x100000003ULL);
    EXPECT_EQ(buffer->GetSize(), 2 * kPage);
    EXPECT_NE(buffer->GetSharedFd(), fd);  // the device holds a descriptor of its own
    EXPECT_EQ(buffer->GetSrcMemPoolSize(), 0U);
    auto* bytes = static_cast<unsigned char*>(buffer->GetApva());
    ASSERT_NE(bytes, nullptr);
    bytes[0] = 0x11;
    EXPECT_NE(buffer->GetIova(PelkCamera::DEV_TYPE_DEFAULT, 0), 0U);
    // Still just the import after GetApva and GetIova: both addresses came with its answer, so
    // neither getter had to ask the device.
    EXPECT_EQ(Device().Types(), (std::vector<uint32_t>{ION_REQ_IMPORT}));

    // Cleared so that the release is seen by itself and request 0 below is the unimport.
    Device().ClearHistory();
    buffer.reset();
    EXPECT_EQ(Device().Types(), (std::vector<uint32_t>{ION_REQ_UNIMPORT}));
    EXPECT_EQ(Device().Requests()[0].status, 0);
    // Never registered, and not looked for in the monitor at release either.
    EXPECT_EQ(m_log.Count("can't find this handle", "CameraHandleMonitor"), 0U) << m_log.Dump();
    close(fd);
}

TEST_F(BufferCreationTest, SecureImportKeepsTheAddressItCameWith) {
    // The device imports memory as protected only if it was made so.
    const int fd = RecordingDevice::CreateSharedMemory(2 * kPage, RecordingDevice::kProtectedUsage);
    ASSERT_GE(fd, 0);
    testsupport::NativeBufferDesc desc;
    desc.fd = fd;
    desc.width = 128;
    desc.height = 64;
    desc.stride = 128;
    desc.format = kYuvFormat;
    desc.usage = 0x4000;  // protected: device addresses come from the secure-memory setup
    desc.size = 2 * kPage;
    testsupport::NativeHandlePtr native = RecordingDevice::CreateNativeHandle(desc);
    ASSERT_NE(native, nullptr);
    std::shared_ptr<ICameraBuffer> buffer =
        CameraBufferInterface::ImportCamBuffer(native.get(), "secure import");
    ASSERT_NE(buffer, nullptr) << m_log.Dump();
    // Read from the handle's map and not through GetIova, so the reference value does not depend
    // on the getter this test examines.
    const uint64_t imported = HandleOf(buffer)->GetIovaMap().at(PelkCamera::DEV_TYPE_DEFAULT);
    ASSERT_NE(imported, 0U);

    // Other device types and the size query ask the allocator again; none may set the secure
    // memory up a second time and lose the address the import answered.
    EXPECT_EQ(buffer->GetIova(260, 0), 0U);
    EXPECT_EQ(buffer->GetIova(260, 0), 0U);
    // The result does not matter here. The call is made for its possible side effects, which the
    // next two checks would reveal.
    buffer->GetIovaSize();
    EXPECT_EQ(buffer->GetIova(PelkCamera::DEV_TYPE_DEFAULT, 0), imported);
    EXPECT_EQ(Device().RequestsOfType(PelkCamera::ION_REQ_SET_SEC_MEM).size(), 0U);

    Device().ClearHistory();
    buffer.reset();
    EXPECT_EQ(Device().Types(), (std::vector<uint32_t>{ION_REQ_UNIMPORT}));
    close(fd);
}

// Calls CameraBuffer directly because the facade turns a null handle away itself, with a message
// of its own, before a buffer exists.
TEST_F(BufferCreationTest, ImportOfANullHandleCreatesNoHandle) {
    std::shared_ptr<CameraBuffer> buffer = CameraBuffer::CreateCameraBuffer("import");
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->ImportBuffer(nullptr), CAMERA_BUFFER_E_MISSING);
    EXPECT_EQ(CountLogged("CameraBuffer", ANDROID_LOG_ERROR, "ImportBuffer", "handle is null"), 1U)
        << m_log.Dump();
    EXPECT_EQ(buffer->GetCameraHandle(), nullptr);
    EXPECT_TRUE(Device().Requests().empty());
}

TEST_F(BufferCreationTest, RefusedImportIsNotUnimported) {
    const int fd = RecordingDevice::CreateSharedMemory(kPage);
    testsupport::NativeBufferDesc desc;
    desc.fd = fd;
    desc.size = kPage;
    testsupport::NativeHandlePtr native = RecordingDevice::CreateNativeHandle(desc);
    Device().FailRequests(ION_REQ_IMPORT, -9);
    EXPECT_EQ(CameraBufferInterface::ImportCamBuffer(native.get(), "import"), nullptr);
    // The exact list matters: a refused import left nothing on the device, so an unimport after it
    // would name an import that does not exist.
    EXPECT_EQ(Device().Types(), (std::vector<uint32_t>{ION_REQ_IMPORT}));
    close(fd);
}

// An import answered with success but without memory, though under an import id, fails: the
// caller gets no buffer, and the import the device holds all the same is undone at once, exactly
// once, with the answer it came with. Nothing is freed for a descriptor the answer lacks or
// carries, and the registry keeps no record of the failed import.
TEST_F(BufferCreationTest, ImportAnsweredEmptyUnderAnImportIdIsUndone) {
    struct Case {
        const char* name;
        // The part of the answer the device withholds while still reporting success and giving an
        // import id.
        uint32_t leaveOut;
    };
    const Case cases[] = {
        {"fd -1", refdevice::kImportDescriptor},
        {"size 0", refdevice::kImportSize},
    };
    const int fd = RecordingDevice::CreateSharedMemory(2 * kPage);
    ASSERT_GE(fd, 0);
    testsupport::NativeBufferDesc desc;
    desc.fd = fd;
    desc.width = 128;
    desc.height = 64;
    desc.stride = 128;
    desc.format = kYuvFormat;
    desc.usage = kCachedUsage;
    desc.size = 2 * kPage;
    testsupport::NativeHandlePtr native = RecordingDevice::CreateNativeHandle(desc);
    ASSERT_NE(native, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        // The checks below address the import as request 0 and its undo as request 1, so each case
        // needs an empty history.
        Device().ClearHistory();
        Device().AnswerImportWithout(c.leaveOut);

        EXPECT_EQ(CameraBufferInterface::ImportCamBuffer(native.get(), "import"), nullptr);

        ASSERT_EQ(Device().Types(), (std::vector<uint32_t>{ION_REQ_IMPORT, ION_REQ_UNIMPORT}));
        const auto requests = Device().Requests();
        // The undo is compared with what the device answered, since the import id, descriptor,
        // address and size are known from there and not from the caller.
        const auto* answer = requests[0].AnsweredAs<PelkCamera::IonReqImport>();
        ASSERT_NE(answer, nullptr);
        ASSERT_GE(answer->importId, 0);
        EXPECT_TRUE(answer->fd < 0 || answer->size == 0);
        const auto* undo = requests[1].As<PelkCamera::IonReqUnImport>();
        ASSERT_NE(undo, nullptr);
        EXPECT_EQ(undo->importId, answer->importId);
        EXPECT_EQ(undo->fd, answer->fd);
        EXPECT_EQ(undo->apva, answer->apva);
        EXPECT_EQ(undo->size, answer->size);
        EXPECT_EQ(requests[1].status, 0);
        // Nothing is outstanding although the test still holds its own descriptor and native
        // handle, which are reused for the next case.
        EXPECT_TRUE(Device().CountOutstanding().None()) << Device().CountOutstanding();
        EXPECT_EQ(
            CountLogged("CameraBufferAllocator", ANDROID_LOG_ERROR, "ImportMem",
                        "import answered without memory for handle[" +
                            testsupport::LowAddrText(native.get()) + "]: fd(" +
                            std::to_string(answer->fd) + "), size(" + std::to_string(answer->size) +
                            "), importId(" + std::to_string(answer->importId) + ")"),
            1U)
            << m_log.Dump();
        EXPECT_EQ(m_log.Count("Fail to Unimport"), 0U) << m_log.Dump();
        EXPECT_EQ(m_log.Count("memLeak error"), 0U) << m_log.Dump();
        std::list<PelkCamera::CameraMemoryItemInfo> records;
        PelkCamera::CameraHandleMonitor::Instance()->GetHandleInfo(records);
        EXPECT_TRUE(records.empty());
    }
    close(fd);
}

TEST_F(BufferCreationTest, PackingOneHandleTwiceSharesIt) {
    std::shared_ptr<ICameraBuffer> own = Blob(kPage);
    ASSERT_NE(own, nullptr);
    std::shared_ptr<IBufferHandle> handle = own->GetCameraHandle();
    // Taken before packing, so that the comparison below would notice a flag that packing added or
    // removed.
    const uint32_t flags = HandleOf(own)->m_flags;
    std::shared_ptr<ICameraBuffer> first = CameraBufferInterface::PackCamBuffer(handle, "first");
    std::shared_ptr<ICameraBuffer> second = CameraBufferInterface::PackCamBuffer(handle, "second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->GetCameraHandle(), handle);
    EXPECT_EQ(second->GetCameraHandle(), handle);
    // Packing changes neither the flags nor the requestor of the caller's handle.
    EXPECT_EQ(HandleOf(first)->m_flags, flags);
    EXPECT_EQ(HandleOf(first)->m_requestor, "blob");
    EXPECT_EQ(first->GetSrcMemPoolSize(), 0U);

    // A setter on one changes the handle that both share.
    first->SetWidth(77);
    EXPECT_EQ(second->GetWidth(), 77U);

    // Three of the four owners go, among them the buffer that allocated the memory. The write
    // below and the absent free show that the last one keeps it mapped.
    own.reset();
    handle.reset();
    first.reset();
    auto* bytes = static_cast<unsigned char*>(second->GetApva());
    ASSERT_NE(bytes, nullptr);
    bytes[kPage - 1] = 0x7E;
    EXPECT_EQ(CountOf(ION_REQ_FREE), 0U);
    second.reset();
    EXPECT_EQ(CountOf(ION_REQ_FREE), 1U);
}

TEST_F(BufferCreationTest, PackedHandleWithoutCpuAddressIsMappedOnFirstUse) {
    std::shared_ptr<CameraHandle> handle = CallerHandle(2 * kPage);
    std::shared_ptr<ICameraBuffer> packed = CameraBufferInterface::PackCamBuffer(handle, "pack");
    ASSERT_NE(packed, nullptr);
    // Packing just wraps the handle; the mapping waits until an address is asked for.
    EXPECT_TRUE(Device().Requests().empty());
    void* apva = packed->GetApva();
    ASSERT_NE(apva, nullptr);
    EXPECT_EQ(packed->GetApva(), apva);
    EXPECT_EQ(CountOf(ION_REQ_MAP_APVA), 1U);
    // The flag appears in the caller's own handle because the buffer shares it. It also records
    // that there is a mapping to undo at release.
    EXPECT_EQ(handle->m_flags, HANDLE_FLAG_CREATED | HANDLE_FLAG_EXT_FD | HANDLE_FLAG_APVA);
    // The test's reference has to go as well, or resetting the buffer would not release the
    // handle.
    handle.reset();
    packed.reset();
    EXPECT_EQ(CountOf(ION_REQ_UNMAP_APVA), 1U);
    const auto frees = Device().RequestsOfType(ION_REQ_FREE);
    ASSERT_EQ(frees.size(), 1U);
    // Zero here, against 1 for memory the allocator made itself, because the descriptor came from
    // the caller.
    EXPECT_EQ(frees[0].As<IonReqFree>()->isAllocFd, 0U);
}

TEST_F(BufferCreationTest, RefusedCpuMappingGivesANullAddressAndIsRetried) {
    std::shared_ptr<ICameraBuffer> packed =
        CameraBufferInterface::PackCamBuffer(CallerHandle(kPage), "pack");
    ASSERT_NE(packed, nullptr);
    Device().FailRequests(ION_REQ_MAP_APVA, -3);
    EXPECT_EQ(packed->GetApva(), nullptr);
    EXPECT_NE(packed->GetApva(), nullptr);
    // The injected failure hits the first request and the second is served. Two requests show that
    // a refusal is not remembered as the answer.
    EXPECT_EQ(CountOf(ION_REQ_MAP_APVA), 2U);
}

TEST_F(BufferCreationTest, PhysicalAddressIsQueriedOnce) {
    std::shared_ptr<ICameraBuffer> buffer = Blob(kPage);
    ASSERT_NE(buffer, nullptr);
    const uint64_t phy = buffer->GetPhyAddr();
    EXPECT_NE(phy, 0U);
    EXPECT_EQ(buffer->GetPhyAddr(), phy);
    // The count covers the whole device, so it is checked before the second buffer sends queries
    // of its own.
    EXPECT_EQ(CountOf(PelkCamera::ION_REQ_PHY_ADDR), 1U);

    std::shared_ptr<ICameraBuffer> refused = Blob(kPage);
    Device().FailRequests(PelkCamera::ION_REQ_PHY_ADDR, -4);
    // As with the CPU address, 0 stands for a failed query and is not kept: the next call asks
    // again.
    EXPECT_EQ(refused->GetPhyAddr(), 0U);
    EXPECT_NE(refused->GetPhyAddr(), 0U);
}

TEST_F(BufferCreationTest, CallerValuesStayWithTheBufferObject) {
    std::shared_ptr<ICameraBuffer> buffer = Blob(kPage);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetBufferSource(), 0xFF);
    buffer->SetBufferSource(0x1FF);
    EXPECT_EQ(buffer->GetBufferSource(), 0xFF);
    // Just the low eight bits are kept. 0x1FF gave 0xFF, which equals the default and so proves
    // little; 0x102 giving 0x02 shows that the value was stored and cut.
    buffer->SetBufferSource(0x102);
    EXPECT_EQ(buffer->GetBufferSource(), 0x02);
    buffer->SetSatCameraId(5);
    buffer->SetSatBufferType(9);
    EXPECT_EQ(buffer->GetSatCameraId(), 5U);
    EXPECT_EQ(buffer->GetSatBufferType(), 9U);

    // They belong to the buffer, not to the handle: a second buffer over it does not see them.
    std::shared_ptr<ICameraBuffer> packed =
        CameraBufferInterface::PackCamBuffer(buffer->GetCameraHandle(), "pack");
    EXPECT_EQ(packed->GetSatCameraId(), 0U);
    EXPECT_EQ(packed->GetBufferSource(), 0xFF);

    // These values live in the shared handle, so setting them on one buffer after packing still
    // changes what the other reads.
    buffer->SetUOffset(100);
    buffer->SetVOffset(200);
    buffer->SetHeight(3);
    EXPECT_EQ(packed->GetUOffset(), 100U);
    EXPECT_EQ(packed->GetVOffset(), 200U);
    EXPECT_EQ(packed->GetHeight(), 3U);
}

}  // namespace
}  // namespace buffertest
