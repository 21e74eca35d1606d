// The camera handle record: its starting state, the version-tag downcast, the device-address
// map, and what its destructor gives back, in which order.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CameraBufferAllocator.h"
#include "CameraBufferLoader.h"
#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "CameraHandleMonitor.h"
#include "CameraHandleMonitorTestPeer.h"
#include "LogCapture.h"
#include "LogText.h"
#include "RecordingDevice.h"

namespace {

using namespace PelkCamera;
using testsupport::RecordingDevice;

constexpr const char* kTag = "CameraHandle";
constexpr const char* kRequestor = "handle-test";
constexpr int kPrioError = 6;

// A handle of the caller's own kind.
class ForeignHandle : public IBufferHandle {
public:
    // The version is whatever the test passes in, so Convert can be fed tags that no real
    // CameraHandle reports.
    explicit ForeignHandle(uint32_t version) : m_version(version) {}
    uint32_t GetHandleVersion() const override { return m_version; }

private:
    uint32_t m_version;
};

// Error lines of the handle that read "<method><<line>>: [CBA]" + text exactly.
size_t CountErrors(const testsupport::LogCapture& log, const std::string& method,
                   const std::string& text) {
    // Callers pass only the text that follows the module prefix, because kModuleText is put in
    // front here. The error priority and the handle's tag narrow the count, so a line logged under
    // another tag or at another level does not add to it.
    return testsupport::CountLines(log, kPrioError, method, testsupport::kModuleText + text, kTag);
}

class CameraHandleTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so the capture begins before the test body
    // runs and no test counts lines captured by another test's object.
    testsupport::LogCapture m_log;
};

TEST_F(CameraHandleTest, CreatedHandleStartsEmpty) {
    std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(kRequestor);
    ASSERT_TRUE(handle);

    // The tag is spelled out as a number so that a changed constant fails here. Convert tells
    // camera handles from foreign ones by this value.
    EXPECT_EQ(handle->GetHandleVersion(), 0x05121314U);
    EXPECT_EQ(handle->m_requestor, kRequestor);
    EXPECT_EQ(handle->m_flags, 0U);
    // The descriptor starts at 0 while the import id starts at -1. Since 0 is also a valid POSIX
    // descriptor number, this field alone cannot tell whether memory is held; the bits in m_flags
    // say that.
    EXPECT_EQ(handle->m_sharedFd, 0);
    EXPECT_EQ(handle->m_importId, -1);
    EXPECT_EQ(handle->m_apva, 0U);
    EXPECT_EQ(handle->m_phyAddr, 0U);
    EXPECT_EQ(handle->m_width, 0U);
    EXPECT_EQ(handle->m_height, 0U);
    EXPECT_EQ(handle->m_usage, 0U);
    EXPECT_EQ(handle->m_format, 0U);
    EXPECT_EQ(handle->m_offset, 0U);
    EXPECT_TRUE(handle->m_extData.empty());
    EXPECT_EQ(handle->m_size, 0U);
    EXPECT_EQ(handle->m_imageSize, 0U);
    EXPECT_EQ(handle->m_stride, 0U);
    EXPECT_EQ(handle->m_sliceHeight, 0U);
    EXPECT_EQ(handle->m_byteStride, 0U);
    EXPECT_EQ(handle->m_uStride, 0U);
    EXPECT_EQ(handle->m_vStride, 0U);
    EXPECT_EQ(handle->m_uOffset, 0U);
    EXPECT_EQ(handle->m_vOffset, 0U);
    EXPECT_TRUE(handle->m_iovaMap.empty());
    EXPECT_EQ(handle->m_iovaMap.max_load_factor(), 1.0F);
    EXPECT_EQ(handle->m_iovaSize, 0U);
    EXPECT_EQ(handle->m_extIovaSize, 0U);
    EXPECT_FALSE(handle->m_grallocHandle);
    EXPECT_FALSE(handle->m_srcHandle);
    EXPECT_EQ(handle->m_shareMemIova, 0U);
    EXPECT_EQ(handle->m_nativeBufferInfo, 0U);
    EXPECT_EQ(handle->m_nativeBufferType, 0U);
    EXPECT_TRUE(m_log.Matching("", kTag).empty()) << m_log.Dump();
}

TEST_F(CameraHandleTest, ConvertSharesOwnershipWithItsInput) {
    std::shared_ptr<CameraHandle> original = CameraHandle::CreateCameraHandle(kRequestor);
    std::shared_ptr<IBufferHandle> asInterface = original;
    std::weak_ptr<CameraHandle> watch = original;
    // Dropping the first owner leaves asInterface as the sole one, so the later count of 2 can
    // only be asInterface plus converted. The weak pointer adds nothing to use_count.
    original.reset();

    std::shared_ptr<CameraHandle> converted = CameraHandle::Convert(asInterface);

    ASSERT_TRUE(converted);
    // The comparison is made on base-class pointers, which shows that Convert returns the same
    // object and not a copy of it.
    EXPECT_EQ(static_cast<IBufferHandle*>(converted.get()), asInterface.get());
    // One control block: neither orders before the other, and both count both owners.
    EXPECT_FALSE(converted.owner_before(asInterface));
    EXPECT_FALSE(asInterface.owner_before(converted));
    EXPECT_EQ(asInterface.use_count(), 2);
    asInterface.reset();
    EXPECT_FALSE(watch.expired()) << "the converted pointer keeps the handle alive";
    converted.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(CountErrors(m_log, "Convert", "Convert IBufferHandle to CameraHandle FAIL!"), 0U);
}

TEST_F(CameraHandleTest, ConvertRefusesWhatIsNotACameraHandle) {
    struct Case {
        const char* name;
        std::shared_ptr<IBufferHandle> input;
    };
    // The real tag is 0x05121314. One case is a single step above it, and another holds the same
    // four bytes in reverse order (14 13 12 05), so a loose or byte-order-blind comparison would
    // be caught.
    const std::vector<Case> cases = {
        {"empty pointer", nullptr},
        {"version 0", std::make_shared<ForeignHandle>(0)},
        {"version one above", std::make_shared<ForeignHandle>(0x05121315)},
        {"version with its bytes swapped", std::make_shared<ForeignHandle>(0x14131205)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, so the count of exactly one error below belongs to
        // this input and not to an earlier one.
        m_log.Clear();
        // The owner count is read beforehand and compared afterwards, so a refused input must not
        // gain or lose an owner. For the empty pointer both readings are 0.
        const long owners = c.input.use_count();

        EXPECT_FALSE(CameraHandle::Convert(c.input));

        EXPECT_EQ(c.input.use_count(), owners);
        EXPECT_EQ(CountErrors(m_log, "Convert", "Convert IBufferHandle to CameraHandle FAIL!"), 1U)
            << m_log.Dump();
    }
}

// The accepted range includes both ends. The cases sit on each side of each edge: 255 is refused
// and 256 taken, 270 is taken and 271 refused.
TEST_F(CameraHandleTest, SetIovaAcceptsDeviceTypes256To270) {
    struct Case {
        uint32_t devType;
        bool accepted;
    };
    // 0x80000100 carries 256 in its low bits: the whole value is tested, not its low bits alone.
    const Case cases[] = {
        {0, false},  {255, false}, {256, true},  {257, true},         {269, true},
        {270, true}, {271, false}, {512, false}, {0x80000100, false}, {0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("device type " + std::to_string(c.devType));
        m_log.Clear();
        // Each case gets a fresh handle, so an accepted type must be the single entry in the map
        // and a refused one must leave the map empty.
        std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(kRequestor);

        handle->SetIova(0xABC000, c.devType);

        const std::unordered_map<unsigned int, unsigned long> map = handle->GetIovaMap();
        // The message prints the type as an unsigned decimal, so 0xFFFFFFFF has to appear as
        // 4294967295 and not as -1.
        const std::string refusal =
            "invalid camera device type(" + std::to_string(c.devType) + ") input";
        if (c.accepted) {
            EXPECT_EQ(map,
                      (std::unordered_map<unsigned int, unsigned long>{{c.devType, 0xABC000}}));
            EXPECT_EQ(CountErrors(m_log, "SetIova", refusal), 0U);
        } else {
            EXPECT_TRUE(map.empty());
            EXPECT_EQ(CountErrors(m_log, "SetIova", refusal), 1U) << m_log.Dump();
        }
    }
}

TEST_F(CameraHandleTest, SetIovaOverwritesAndAnUnmappedTypeKeepsItsKey) {
    std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(kRequestor);
    handle->SetIova(0x1000, 256);
    handle->SetIova(0x2000, 260);
    handle->SetIova(0x3000, 260);
    // Storing address 0 does not erase the entry. Type 256 goes from 0x1000 to 0 and stays in the
    // map, while 260 goes from 0x2000 to 0x3000. Code reading the map must therefore check the
    // address, as a present key does not prove a mapping.
    handle->SetIova(0, 256);

    EXPECT_EQ(handle->GetIovaMap(),
              (std::unordered_map<unsigned int, unsigned long>{{256, 0}, {260, 0x3000}}));
}

TEST_F(CameraHandleTest, GetIovaMapIsACopy) {
    std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(kRequestor);
    handle->SetIova(0x1000, 256);
    handle->SetIova(0x2000, 262);

    std::unordered_map<unsigned int, unsigned long> copy = handle->GetIovaMap();
    EXPECT_EQ(copy, handle->m_iovaMap);
    EXPECT_EQ(copy.max_load_factor(), 1.0F);

    // Independence is tested both ways: the copy is changed and loses a key, then the handle gains
    // type 270. Neither change may show up on the other side.
    copy[256] = 0xDEAD000;
    copy.erase(262);
    handle->SetIova(0x4000, 270);

    EXPECT_EQ(handle->GetIovaMap(), (std::unordered_map<unsigned int, unsigned long>{
                                        {256, 0x1000}, {262, 0x2000}, {270, 0x4000}}));
    EXPECT_EQ(copy, (std::unordered_map<unsigned int, unsigned long>{{256, 0xDEAD000}}));
}

// --- The destructor, against the recording device and the real handle monitor.

RecordingDevice& Recorder() {
    // The recorder is one shared instance whose state outlives a single test, which is why the
    // fixture resets it both before and after each one.
    return RecordingDevice::Instance();
}

class HandleReleaseTest : public CameraHandleTest {
protected:
    void SetUp() override {
        Recorder().Reset();
        m_allocator = CameraBufferAllocator::Instance();
        ASSERT_TRUE(m_allocator);
        auto loader = CameraBufferLoader::Instance();
        ASSERT_TRUE(loader);
        // The checks on request history mean something only if the loader talks to the recording
        // device. A fatal failure here makes gtest skip the test body.
        ASSERT_EQ(Recorder().Device(), loader->GetCameraIonDevice());
    }

    // This runs after the test body's local handles are destroyed but before the fixture's own
    // members are, so requests from those handles' destructors are cleared too.
    void TearDown() override { Recorder().Reset(); }

    // A handle as the allocation path leaves it: registered, with memory and a CPU mapping.
    std::shared_ptr<CameraHandle> AllocatedHandle(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(requestor);
        handle->m_flags = HANDLE_FLAG_CREATED;
        handle->m_width = 64;
        handle->m_height = 16;
        handle->m_format = 0x105;
        handle->m_usage = 0x3;
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        // EXPECT is used because gtest's ASSERT macros need a function returning void. After a
        // failed allocation the helper still returns the handle, with the test marked as failed.
        EXPECT_EQ(m_allocator->AllocMem(*handle), CAMERA_BUFFER_OK);
        EXPECT_NE(handle->m_flags & HANDLE_FLAG_ALLOC_FD, 0U);
        return handle;
    }

    std::shared_ptr<CameraBufferAllocator> m_allocator;
    // The monitor must be declared before m_peer, since members are initialised in declaration
    // order and m_peer is built from it.
    std::shared_ptr<CameraHandleMonitor> m_monitor = CameraHandleMonitor::Instance();
    CameraHandleMonitorTestPeer m_peer{m_monitor};
};

// The allocator gives the memory back before the monitor drops the record, so the monitor's
// leak check finds nothing held and keeps no record of the handle.
TEST_F(HandleReleaseTest, ResourcesGoBackBeforeTheRecordIsDropped) {
    std::shared_ptr<CameraHandle> handle = AllocatedHandle("preview");
    ASSERT_TRUE(m_peer.LiveRecord(*handle).has_value());
    // The address is kept only as a lookup key. Once the handle is reset it must not be
    // dereferenced.
    const void* key = handle.get();
    // Clearing the history drops the requests made while allocating, so the list checked below
    // holds only what the destructor sent.
    Recorder().ClearHistory();

    handle.reset();

    // The order counts as well as the content: the CPU mapping is removed first, then the memory
    // is freed.
    EXPECT_EQ(Recorder().Types(), (std::vector<uint32_t>{ION_REQ_UNMAP_APVA, ION_REQ_FREE}));
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
    EXPECT_TRUE(m_peer.ListedRecordsAt(key).empty());
}

TEST_F(HandleReleaseTest, AssociatedGrallocHandleIsUnregistered) {
    std::shared_ptr<CameraHandle> handle = AllocatedHandle("gralloc-owner");
    auto gralloc = std::make_shared<ForeignHandle>(0x1234);
    m_monitor->AddMonitorGrallocHandle(*gralloc, *handle, handle->m_requestor);
    handle->m_grallocHandle = gralloc;
    ASSERT_TRUE(m_peer.GrallocRecord(*gralloc).has_value());

    handle.reset();

    EXPECT_FALSE(m_peer.GrallocRecord(*gralloc).has_value());
    // The test's local pointer is the one owner left, so neither the destroyed handle nor the
    // monitor still holds a reference.
    EXPECT_EQ(gralloc.use_count(), 1) << "the handle let its gralloc handle go";
}

// A window shares its source's gralloc handle; the record belongs to the source and must outlive
// the window.
TEST_F(HandleReleaseTest, InheritedGrallocHandleStaysRegisteredUntilItsOwnerGoes) {
    std::shared_ptr<CameraHandle> source = AllocatedHandle("gralloc-owner");
    auto gralloc = std::make_shared<ForeignHandle>(0x1234);
    m_monitor->AddMonitorGrallocHandle(*gralloc, *source, source->m_requestor);
    source->m_grallocHandle = gralloc;
    std::shared_ptr<CameraHandle> window = CameraHandle::CreateCameraHandle("window");
    window->m_flags = HANDLE_FLAG_CREATED;
    window->m_grallocHandle = source->m_grallocHandle;
    // The window carries the same gralloc pointer as an owner would. What marks it as a borrower
    // is its source link, together with the source passed to the monitor below.
    window->m_srcHandle = source;
    m_monitor->AddMonitorCameraHandle(*window, source);

    // The window has to go first. Its m_srcHandle is an owning pointer, so resetting source
    // earlier would not destroy the source while the window lived.
    window.reset();
    EXPECT_TRUE(m_peer.GrallocRecord(*gralloc).has_value()) << "the window took the record along";

    source.reset();
    EXPECT_FALSE(m_peer.GrallocRecord(*gralloc).has_value());
}

TEST_F(HandleReleaseTest, ImportedHandleIsUnimportedInOnePiece) {
    const int memory = RecordingDevice::CreateSharedMemory(8192);
    ASSERT_GE(memory, 0);
    testsupport::NativeBufferDesc desc;
    desc.fd = memory;
    desc.width = 64;
    desc.height = 32;
    desc.stride = 64;
    desc.format = 0x105;
    desc.usage = 0x3;
    desc.size = 8192;
    testsupport::NativeHandlePtr native = RecordingDevice::CreateNativeHandle(desc);
    ASSERT_TRUE(native);
    std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle("import");
    ASSERT_EQ(m_allocator->ImportMem(*handle, native.get()), CAMERA_BUFFER_OK);
    // The flags are compared as a whole, not by a single bit, so an imported handle must not also
    // carry the created or allocated bits.
    ASSERT_EQ(handle->m_flags, HANDLE_FLAG_IMPORTED);
    Recorder().ClearHistory();

    handle.reset();

    // One request undoes the whole import, unlike an allocated handle, which needs an unmap
    // followed by a free.
    EXPECT_EQ(Recorder().Types(), (std::vector<uint32_t>{ION_REQ_UNIMPORT}));
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
    close(memory);
}

// A derived handle releases only what it holds itself; the source it shares memory with stays
// until its last owner, the derived handle, is gone.
TEST_F(HandleReleaseTest, DerivedHandleKeepsItsSourceAlive) {
    std::shared_ptr<CameraHandle> source = AllocatedHandle("source");
    std::weak_ptr<CameraHandle> watchSource = source;
    std::shared_ptr<CameraHandle> derived = CameraHandle::CreateCameraHandle("window");
    derived->m_flags = HANDLE_FLAG_CREATED;
    // Copied from the source as the derived paths do; only the source's bits own them.
    derived->m_sharedFd = source->m_sharedFd;
    derived->m_apva = source->m_apva;
    derived->m_size = source->m_size;
    derived->m_srcHandle = source;
    Recorder().ClearHistory();
    const testsupport::Outstanding held = Recorder().CountOutstanding();

    // This only drops the test's own reference. The derived handle still owns the source through
    // m_srcHandle, so no request may reach the device and the outstanding counts must match the
    // snapshot.
    source.reset();

    EXPECT_FALSE(watchSource.expired());
    EXPECT_TRUE(Recorder().Types().empty());
    EXPECT_EQ(Recorder().CountOutstanding(), held);

    derived.reset();

    EXPECT_TRUE(watchSource.expired());
    // Destroying the derived handle releases its source, whose destructor sends these two
    // requests. They appear once: had the derived handle also released its copied descriptor or
    // mapping, the list would be longer.
    EXPECT_EQ(Recorder().Types(), (std::vector<uint32_t>{ION_REQ_UNMAP_APVA, ION_REQ_FREE}));
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

}  // namespace
