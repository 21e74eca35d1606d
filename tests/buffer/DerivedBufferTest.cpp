// Clones and splits on the recording device: the window rule, what a derived handle copies,
// shared device mappings, lifetimes, and the derived side of addresses and cache maintenance.

#include <cstring>
#include <limits>

#include "BufferTestSupport.h"

namespace buffertest {
namespace {

using PelkCamera::CAMERA_BUFFER_E_INVALID;
using PelkCamera::CAMERA_BUFFER_E_PLATFORM;
using PelkCamera::CAMERA_BUFFER_OK;
using PelkCamera::CameraBuffer;
using PelkCamera::DEV_TYPE_DEFAULT;
using PelkCamera::HANDLE_FLAG_APVA;
using PelkCamera::HANDLE_FLAG_CREATED;
using PelkCamera::HANDLE_FLAG_EXT_FD;
using PelkCamera::ION_REQ_FREE;
using PelkCamera::ION_REQ_MAP_APVA;
using PelkCamera::ION_REQ_MAP_IOVA;
using PelkCamera::ION_REQ_RESET_SEC_MEM;
using PelkCamera::ION_REQ_SET_SEC_MEM;
using PelkCamera::ION_REQ_UNMAP_APVA;
using PelkCamera::ION_REQ_UNMAP_IOVA;
using PelkCamera::IonReqMapIova;
using PelkCamera::IonReqUnMapIova;

// Largest 64-bit value, used to build windows whose end wraps: kMax - 10 + 20 comes out as 9, so a
// check that merely compared offset + size with the limit would let such a window through.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Adds short ways to derive buffers to the recording fixture. Tests here inherit its checks too:
// buffers still held when TearDown runs would show up as outstanding, so they must be locals or be
// reset.
class DerivedBufferTest : public RecordingBufferTest {
protected:
    // The offset counts from the start of the root's memory even when `source` is itself a split.
    // To cover a window at [4096, 12288) again, pass offset 4096, not 0.
    static std::shared_ptr<ICameraBuffer> Split(const std::shared_ptr<ICameraBuffer>& source,
                                                uint64_t offset, uint64_t size,
                                                std::string requestor = "split") {
        return CameraBufferInterface::SplitCamBuffer(source, Window(offset, size),
                                                     std::move(requestor));
    }
    // A clone takes no window of its own; it covers exactly what its source covers, including the
    // source's offset.
    static std::shared_ptr<ICameraBuffer> Clone(const std::shared_ptr<ICameraBuffer>& source,
                                                std::string requestor = "clone") {
        return CameraBufferInterface::CloneCamBuffer(source, std::move(requestor));
    }
    // An integer, so that a window offset can be added in bytes and the sum compared directly.
    static uintptr_t Apva(const std::shared_ptr<ICameraBuffer>& buffer) {
        return reinterpret_cast<uintptr_t>(buffer->GetApva());
    }
    // Device types mapped by MapIova requests so far, each counted once per request.
    static std::vector<uint32_t> MappedTypes() {
        // Repeats are kept on purpose: a device type mapped twice appears twice, and comparing the
        // whole vector then fails.
        std::vector<uint32_t> types;
        for (const auto& request : Device().RequestsOfType(ION_REQ_MAP_IOVA)) {
            types.push_back(request.As<IonReqMapIova>()->devType);
        }
        return types;
    }
};

// Runs the window rule against a root and against a split of it, since a split of a split must
// stay inside the middle window and not just inside the root.
TEST_F(DerivedBufferTest, SplitWindowMustLieInsideTheSourcesWindow) {
    // The root holds four pages; `window` is its split [4096, 12288).
    std::shared_ptr<ICameraBuffer> root = Blob(4 * kPage, kCachedUsage, "pool");
    ASSERT_NE(root, nullptr);
    std::shared_ptr<ICameraBuffer> window = Split(root, kPage, 2 * kPage, "window");
    ASSERT_NE(window, nullptr);

    // `offset` is relative to the root in both kinds of row; `fromWindow` changes only which
    // buffer is the source, and with it which limits apply.
    struct Case {
        const char* name;
        bool fromWindow;
        uint64_t offset;
        uint64_t size;
        bool accepted;
    };
    // For the window [4096, 12288), offset 12287 with size 1 ends at 12288 and is accepted, while
    // offset 8192 with size 4097 ends at 12289 and is refused. Rows that wrap also yield a small
    // end: 4096 + kMax is 4095. Empty windows are refused wherever they start.
    const std::vector<Case> cases = {
        {"whole root", false, 0, 4 * kPage, true},
        {"ends at the root's end", false, 3 * kPage, kPage, true},
        {"one byte past the root", false, 3 * kPage, kPage + 1, false},
        {"starts at the root's end", false, 4 * kPage, 1, false},
        {"empty", false, 0, 0, false},
        {"empty at the end", false, 4 * kPage, 0, false},
        {"end wraps around", false, kMax - 10, 20, false},
        {"size wraps around", false, kPage, kMax, false},
        {"whole window", true, kPage, 2 * kPage, true},
        {"ends at the window's end", true, 2 * kPage, kPage, true},
        {"one byte inside at the end", true, 3 * kPage - 1, 1, true},
        {"before the window", true, 0, kPage, false},
        {"straddles the window's start", true, kPage - 1, 2, false},
        {"one byte past the window", true, 2 * kPage, kPage + 1, false},
        {"after the window, inside the root", true, 3 * kPage, kPage, false},
        {"empty in the window", true, 2 * kPage, 0, false},
        {"window end wraps around", true, 2 * kPage, kMax - kPage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        const std::shared_ptr<ICameraBuffer>& source = c.fromWindow ? window : root;
        // Calls the buffer's own method instead of the facade, because the facade returns just a
        // pointer and would hide the status code checked below.
        std::shared_ptr<CameraBuffer> split = CameraBuffer::CreateCameraBuffer("cut");
        ASSERT_NE(split, nullptr);
        const int status = split->AllocBufferShare(source, Window(c.offset, c.size));
        if (c.accepted) {
            EXPECT_EQ(status, CAMERA_BUFFER_OK) << m_log.Dump();
            EXPECT_EQ(split->GetOffset(), c.offset);
            EXPECT_EQ(split->GetSize(), c.size);
            // The root's address is the base for both sources. A split of `window` at offset 8192
            // sits at root + 8192; adding the window's own 4096 as well would be wrong.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(split->GetApva()), Apva(root) + c.offset);
            continue;
        }
        // A refusal must leave the new buffer without a handle, so that no half-built window can
        // be used or released later.
        EXPECT_EQ(status, CAMERA_BUFFER_E_INVALID);
        EXPECT_EQ(split->GetCameraHandle(), nullptr);
        // The line is compared as a whole, so the text must match character for character. The
        // total size is that of the direct source: 16384 for the root, 8192 for `window`.
        const std::string text = "Invalild split input! split size(" + std::to_string(c.size) +
                                 "), offset(" + std::to_string(c.offset) + "), totalsize(" +
                                 std::to_string(source->GetSize()) + "), splitSrcHdl(" +
                                 testsupport::LowAddrText(HandleOf(source).get()) +
                                 "), splitSrcName(" + HandleOf(source)->m_requestor + ")";
        EXPECT_EQ(CountLogged("CameraBuffer", ANDROID_LOG_ERROR, "AllocBufferShare", text), 1U)
            << m_log.Dump();
    }
    // Through the facade a refused window is an empty result.
    EXPECT_EQ(Split(window, 0, kPage), nullptr);
}

// Checks field by field where a derived handle gets its values: from the request, from the source,
// or left at zero. The clone is taken from the split, so values that pass through two steps are
// covered as well.
TEST_F(DerivedBufferTest, DerivedHandlesCopyTheMemoryButOwnNothingOfIt) {
    // The usage differs from the 0x3 requested for the split, so the comparison shows which of the
    // two the split reports.
    std::shared_ptr<ICameraBuffer> root = Blob(4 * kPage, 0x31, "pool");
    ASSERT_NE(root, nullptr);
    std::shared_ptr<CameraHandle> rootHandle = HandleOf(root);
    // Distinct values make a swapped or skipped field visible. They have to be set before the
    // split is made, because the split's handle is filled from its source at that moment.
    rootHandle->m_uStride = 11;
    rootHandle->m_vStride = 12;
    rootHandle->m_uOffset = 13;
    rootHandle->m_vOffset = 14;
    rootHandle->m_shareMemIova = 15;
    rootHandle->m_sliceHeight = 16;
    rootHandle->m_nativeBufferInfo = 17;
    rootHandle->m_nativeBufferType = 18;
    // Maps the root for the default device before anything is derived, so the address maps
    // compared below have an entry and later address queries need no new request.
    const uint64_t rootIova = root->GetIova(DEV_TYPE_DEFAULT, 0);
    ASSERT_NE(rootIova, 0U);

    // Stride 704 differs from width 640, and the size of two pages is not the 1408 bytes that two
    // rows of 704 would give; the split has to report the values as passed and not recompute them.
    InputBufInfo info{640, 2, kYuvFormat, 0x3, 704, kPage, 2 * kPage, 0xABC};
    std::shared_ptr<ICameraBuffer> split =
        CameraBufferInterface::SplitCamBuffer(root, info, "split");
    ASSERT_NE(split, nullptr) << m_log.Dump();
    std::shared_ptr<ICameraBuffer> clone = Clone(split, "clone of split");
    ASSERT_NE(clone, nullptr) << m_log.Dump();

    // The rows hold shared pointers to buffers and handles, so the table itself keeps memory alive
    // until it is cleared.
    struct Expected {
        const char* name;
        std::shared_ptr<ICameraBuffer> buffer;
        std::shared_ptr<CameraHandle> source;
        uint32_t width, height, format, stride, shareMemIova;
        uint64_t usage, offset, size, srcMemPoolSize;
    };
    // The last number is the size of the direct source, not of the root: four pages for the split,
    // but two for the clone, whose source is the split.
    std::vector<Expected> cases = {
        {"split", split, rootHandle, 640, 2, kYuvFormat, 704, 0xABC, 0x3, kPage, 2 * kPage,
         4 * kPage},
        {"clone of split", clone, HandleOf(split), 640, 2, kYuvFormat, 704, 0xABC, 0x3, kPage,
         2 * kPage, 2 * kPage},
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(e.name);
        std::shared_ptr<CameraHandle> handle = HandleOf(e.buffer);
        // This reference to the direct source forms the chain clone, split, root, which keeps the
        // root's memory alive as long as a derived handle exists.
        EXPECT_EQ(handle->m_srcHandle, e.source);
        // No flag for a CPU or device mapping may be set here, as the derived handle would then
        // claim a mapping that belongs to the root.
        EXPECT_EQ(handle->m_flags, HANDLE_FLAG_CREATED);
        EXPECT_EQ(e.buffer->GetWidth(), e.width);
        EXPECT_EQ(e.buffer->GetHeight(), e.height);
        EXPECT_EQ(e.buffer->GetFormat(), e.format);
        EXPECT_EQ(e.buffer->GetStride(), e.stride);
        EXPECT_EQ(e.buffer->GetUsage(), e.usage);
        EXPECT_EQ(e.buffer->GetOffset(), e.offset);
        EXPECT_EQ(e.buffer->GetSize(), e.size);
        EXPECT_EQ(e.buffer->GetShareMemIova(), e.shareMemIova);
        EXPECT_EQ(e.buffer->GetSrcMemPoolSize(), e.srcMemPoolSize);
        // The plane layout is the source's, not adjusted to the window.
        EXPECT_EQ(e.buffer->GetByteStride(), root->GetByteStride());
        EXPECT_EQ(e.buffer->GetUStride(), 11U);
        EXPECT_EQ(e.buffer->GetVStride(), 12U);
        EXPECT_EQ(e.buffer->GetUOffset(), 13U);
        EXPECT_EQ(e.buffer->GetVOffset(), 14U);
        EXPECT_EQ(e.buffer->GetSharedFd(), root->GetSharedFd());
        EXPECT_EQ(handle->m_iovaSize, rootHandle->m_iovaSize);
        EXPECT_EQ(handle->GetIovaMap(), rootHandle->GetIovaMap());
        EXPECT_EQ(handle->GetIovaMap().max_load_factor(), 1.0F);
        // The row names double as requestor names, so they must stay equal to the strings passed
        // when the split and the clone were made.
        EXPECT_EQ(handle->m_requestor, e.name);
        // Fields that are the caller's business are not carried over.
        EXPECT_EQ(e.buffer->GetSliceHeight(), 0U);
        EXPECT_EQ(e.buffer->GetNativeBufferInfo(), 0U);
        EXPECT_EQ(e.buffer->GetNativeBufferType(), 0U);
        // Both rows expect one page past the root. For the clone of the split this shows that the
        // offset is applied once and not once per step.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e.buffer->GetApva()), Apva(root) + kPage);
        EXPECT_EQ(e.buffer->GetIova(DEV_TYPE_DEFAULT, 0), rootIova + kPage);
    }
    // One CPU mapping and one device mapping served all three buffers.
    EXPECT_EQ(CountOf(ION_REQ_MAP_APVA), 1U);
    EXPECT_EQ(CountOf(ION_REQ_MAP_IOVA), 1U);
    // Both were registered, so their release finds them in the monitor.
    cases.clear();
    // The clone's handle still refers to the split's handle, so dropping the split buffer alone
    // does not release that handle; it goes when the clone is dropped.
    split.reset();
    clone.reset();
    EXPECT_EQ(m_log.Count("can't find this handle", "CameraHandleMonitor"), 0U) << m_log.Dump();
}

// The window is one page in a blob of two, so the split logs 4096 for both width and size while
// the clone logs the full 8192.
TEST_F(DerivedBufferTest, SuccessLinesNameBothRequestors) {
    std::shared_ptr<ICameraBuffer> root = Blob(2 * kPage, kCachedUsage, "pool");
    std::shared_ptr<ICameraBuffer> split = Split(root, kPage, kPage, "half");
    std::shared_ptr<ICameraBuffer> clone = Clone(root, "copy");
    ASSERT_NE(split, nullptr);
    ASSERT_NE(clone, nullptr);
    char splitText[512];
    // The two messages print their pointers in opposite ways: here the address uses LowAddrText
    // and the handle %p, in the clone's line it is the reverse. Both must follow the logging code
    // exactly, as must the missing separator between size and offset.
    snprintf(splitText, sizeof(splitText),
             "split camerabuffer success! width(4096), height(1), usage(0x1), format(257), "
             "size(4096)offset(4096), apva(%s), handle(%p), requestor(half), source(pool)",
             testsupport::LowAddrText(split->GetApva()).c_str(),
             static_cast<void*>(HandleOf(split).get()));
    char cloneText[512];
    snprintf(cloneText, sizeof(cloneText),
             "split camerabuffer success! width(8192), height(1), usage(0x1), format(257), "
             "size(8192), apva(%p), handle(%s), requestor(copy), source(pool)",
             clone->GetApva(), testsupport::LowAddrText(HandleOf(clone).get()).c_str());
    EXPECT_EQ(CountLogged("CameraBuffer", ANDROID_LOG_DEBUG, "AllocBufferShare", splitText), 1U)
        << m_log.Dump();
    // Both messages open with the same words, so the method name in the prefix is what tells a
    // clone's line from a split's.
    EXPECT_EQ(CountLogged("CameraBuffer", ANDROID_LOG_DEBUG, "CloneBufferHandle", cloneText), 1U)
        << m_log.Dump();
}

// Covers the exception to sharing: the packed source was never mapped into the CPU, so there is no
// address to borrow and the clone must create, own and later undo a mapping.
TEST_F(DerivedBufferTest, ASourceWithoutCpuAddressHasTheDerivedHandleMapItself) {
    std::shared_ptr<CameraHandle> caller = CameraHandle::CreateCameraHandle("caller");
    caller->m_sharedFd = Device().MakeDescriptor(2 * kPage);
    caller->m_size = 2 * kPage;
    caller->m_usage = kCachedUsage;
    // Marks the handle as already created around a descriptor supplied from outside; no allocation
    // request is made for it in this test.
    caller->m_flags = HANDLE_FLAG_CREATED | HANDLE_FLAG_EXT_FD;
    std::shared_ptr<ICameraBuffer> packed = CameraBufferInterface::PackCamBuffer(caller, "pack");
    ASSERT_NE(packed, nullptr);

    std::shared_ptr<ICameraBuffer> clone = Clone(packed);
    ASSERT_NE(clone, nullptr) << m_log.Dump();
    // Unlike a clone of a mapped source, this one carries the CPU mapping flag, which goes with
    // its duty to unmap.
    EXPECT_EQ(HandleOf(clone)->m_flags, HANDLE_FLAG_CREATED | HANDLE_FLAG_APVA);
    EXPECT_EQ(caller->m_apva, 0U);  // the source keeps no CPU address of the clone's
    auto* bytes = static_cast<unsigned char*>(clone->GetApva());
    ASSERT_NE(bytes, nullptr);
    // Writing the last byte of the second page shows that the mapping covers the whole size and is
    // writable.
    bytes[2 * kPage - 1] = 1;
    EXPECT_EQ(CountOf(ION_REQ_MAP_APVA), 1U);

    // The clone gives back its own mapping; the caller's descriptor goes with the caller's
    // handle, once.
    clone.reset();
    // No free request yet: the clone gives back its mapping, while the descriptor still has an
    // owner in `caller` and `packed`.
    EXPECT_EQ(Device().Types(), (std::vector<uint32_t>{ION_REQ_MAP_APVA, ION_REQ_UNMAP_APVA}));
    caller.reset();
    packed.reset();
    EXPECT_EQ(CountOf(ION_REQ_FREE), 1U);
}

// A source without a handle is reported as a platform error, distinct from the invalid-input error
// for a bad window. The window requested here is well formed, so it cannot be the cause.
TEST_F(DerivedBufferTest, DeriveFromABufferWithoutHandleFails) {
    // A fresh buffer whose creation path never ran has no handle to derive from.
    std::shared_ptr<CameraBuffer> empty = CameraBuffer::CreateCameraBuffer("empty");
    ASSERT_NE(empty, nullptr);
    struct Case {
        const char* method;
        const char* text;
        bool split;
    };
    const std::vector<Case> cases = {{"CloneBufferHandle", "FAIL to get inHandle!", false},
                                     {"AllocBufferShare", "FAIL to get memPoolHandle!", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        m_log.Clear();
        // A new target for each row, so the null handle checked at the end cannot be left over
        // from the row before.
        std::shared_ptr<CameraBuffer> derived = CameraBuffer::CreateCameraBuffer("derived");
        const int status = c.split ? derived->AllocBufferShare(empty, Window(0, kPage))
                                   : derived->CloneBufferHandle(empty);
        EXPECT_EQ(status, CAMERA_BUFFER_E_PLATFORM);
        EXPECT_EQ(CountLogged("CameraBuffer", ANDROID_LOG_ERROR, c.method, c.text), 1U)
            << m_log.Dump();
        // Both paths convert the source's handle first, and that conversion logs its own error in
        // addition to the caller's.
        EXPECT_EQ(m_log.Count("Convert IBufferHandle to CameraHandle FAIL!", "CameraHandle"), 1U);
        EXPECT_EQ(derived->GetCameraHandle(), nullptr);
    }
}

// Drops the source and the split in both orders and expects the same sequence of device requests,
// because the root's handle is released with its last owner whichever buffer that is.
TEST_F(DerivedBufferTest, MemoryLivesUntilItsLastOwnerIsGone) {
    struct Case {
        const char* name;
        bool sourceFirst;
    };
    for (const Case& c : {Case{"source dropped first", true}, Case{"split dropped first", false}}) {
        SCOPED_TRACE(c.name);
        // Both rows run on one device without a reset, and the full request list is compared at
        // the end, so the first row's requests must be cleared.
        Device().ClearHistory();
        std::shared_ptr<ICameraBuffer> root = Blob(2 * kPage);
        ASSERT_NE(root, nullptr);
        std::shared_ptr<ICameraBuffer> split = Split(root, kPage, kPage);
        ASSERT_NE(split, nullptr);
        // Creates a device mapping through the split, so that the release has a device address to
        // undo as well as a CPU address.
        ASSERT_NE(split->GetIova(DEV_TYPE_DEFAULT, 0), 0U);
        auto* bytes = static_cast<unsigned char*>(split->GetApva());
        std::memset(bytes, 0x3C, kPage);

        // References, not copies: a copied shared pointer would keep the buffer alive past the
        // resets below.
        std::shared_ptr<ICameraBuffer>& first = c.sourceFirst ? root : split;
        std::shared_ptr<ICameraBuffer>& last = c.sourceFirst ? split : root;
        first.reset();
        EXPECT_EQ(CountOf(ION_REQ_UNMAP_APVA), 0U);
        EXPECT_EQ(CountOf(ION_REQ_UNMAP_IOVA), 0U);
        EXPECT_EQ(CountOf(ION_REQ_FREE), 0U);
        // Reads through the pointer obtained earlier. With the split dropped first, the address
        // still lies in the root's second page, which the root keeps mapped.
        EXPECT_EQ(bytes[kPage - 1], 0x3C);  // still mapped
        last.reset();
        // Order matters as well as number: both mappings are undone before the memory behind them
        // is freed.
        EXPECT_EQ(
            Device().Types(),
            (std::vector<uint32_t>{PelkCamera::ION_REQ_ALLOC, ION_REQ_MAP_APVA, ION_REQ_MAP_IOVA,
                                   ION_REQ_UNMAP_APVA, ION_REQ_UNMAP_IOVA, ION_REQ_FREE}));
        EXPECT_TRUE(Device().CountOutstanding().None());
    }
}

TEST_F(DerivedBufferTest, SplitsShareTheSourcesDeviceMappingAtTheirOffsets) {
    std::shared_ptr<ICameraBuffer> root = Blob(4 * kPage);
    ASSERT_NE(root, nullptr);
    std::shared_ptr<ICameraBuffer> low = Split(root, 0, kPage);
    std::shared_ptr<ICameraBuffer> high = Split(root, kPage, kPage);
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);

    // The higher split asks first on purpose. If just its own window were mapped, the lower split
    // could not get an address one page below it from the same mapping.
    const uint64_t highIova = high->GetIova(DEV_TYPE_DEFAULT, 0);
    const uint64_t lowIova = low->GetIova(DEV_TYPE_DEFAULT, 0);
    ASSERT_NE(lowIova, 0U);
    EXPECT_EQ(highIova, lowIova + kPage);
    EXPECT_EQ(root->GetIova(DEV_TYPE_DEFAULT, 0), lowIova);
    // For this device type too, the first query comes from a split, this time with a second
    // argument larger than the whole root.
    const uint64_t high262 = high->GetIova(262, 8 * kPage);
    EXPECT_EQ(low->GetIova(262, 8 * kPage) + kPage, high262);
    // Five address queries through three buffers led to two requests, one per device type.
    EXPECT_EQ(MappedTypes(), (std::vector<uint32_t>{DEV_TYPE_DEFAULT, 262}));
    for (const auto& request : Device().RequestsOfType(ION_REQ_MAP_IOVA)) {
        EXPECT_EQ(request.As<IonReqMapIova>()->fd, root->GetSharedFd());
    }
    // The mappings belong to the source handle only.
    EXPECT_EQ(HandleOf(high)->m_flags, HANDLE_FLAG_CREATED);
    EXPECT_NE(HandleOf(root)->m_flags & PelkCamera::HANDLE_FLAG_IOVA, 0U);

    // The size of the source's whole mapping, not the window's, with no further request.
    EXPECT_EQ(high->GetIovaSize(), root->GetIovaSize());
    // The root has 16384 bytes and the window 4096, so a size taken from the window would fail
    // here.
    EXPECT_GE(high->GetIovaSize(), 4 * kPage);
    EXPECT_EQ(CountOf(ION_REQ_MAP_IOVA), 2U);
}

// Puts two levels of derivation between the buffer that asks and the handle that owns the memory;
// the mapping must still be made and recorded at the root.
TEST_F(DerivedBufferTest, WindowsOfWindowsMapOnlyTheMemoryOwner) {
    std::shared_ptr<ICameraBuffer> root = Blob(4 * kPage, kCachedUsage, "pool");
    ASSERT_NE(root, nullptr);
    std::shared_ptr<ICameraBuffer> window = Split(root, kPage, 2 * kPage, "window");
    ASSERT_NE(window, nullptr);
    std::shared_ptr<ICameraBuffer> cloneOfWindow = Clone(window);
    // Offset 8192 is again measured from the root, so the inner split covers [8192, 12288), the
    // second half of `window`.
    std::shared_ptr<ICameraBuffer> splitOfWindow = Split(window, 2 * kPage, kPage, "inner");
    ASSERT_NE(cloneOfWindow, nullptr);
    ASSERT_NE(splitOfWindow, nullptr);

    // First mappings asked through the derived-of-derived buffers.
    const uint64_t clone256 = cloneOfWindow->GetIova(DEV_TYPE_DEFAULT, 0);
    const uint64_t inner260 = splitOfWindow->GetIova(260, 0);
    ASSERT_NE(clone256, 0U);
    ASSERT_NE(inner260, 0U);
    const uint64_t root256 = root->GetIova(DEV_TYPE_DEFAULT, 0);
    EXPECT_EQ(clone256, root256 + kPage);
    EXPECT_EQ(window->GetIova(DEV_TYPE_DEFAULT, 0), root256 + kPage);
    // Two pages past the root's address, not three: the offset of the window in between is not
    // added on top.
    EXPECT_EQ(inner260, root->GetIova(260, 0) + 2 * kPage);
    EXPECT_EQ(splitOfWindow->GetIovaSize(), root->GetIovaSize());
    EXPECT_EQ(MappedTypes(), (std::vector<uint32_t>{DEV_TYPE_DEFAULT, 260}));
    // The list holds copies of the pointers, but they end with the loop and so do not delay the
    // releases below.
    for (const auto& buffer : {window, cloneOfWindow, splitOfWindow}) {
        EXPECT_EQ(HandleOf(buffer)->m_flags, HANDLE_FLAG_CREATED);
    }

    // Each mapping is given back exactly once, by the owner, whatever the drop order.
    root.reset();
    window.reset();
    cloneOfWindow.reset();
    // The root and window buffers are gone, yet nothing is unmapped, because the inner split's
    // handle still reaches the root's handle through its chain of sources.
    EXPECT_EQ(CountOf(ION_REQ_UNMAP_IOVA), 0U);
    splitOfWindow.reset();
    const auto unmaps = Device().RequestsOfType(ION_REQ_UNMAP_IOVA);
    // One unmap for each of the two device types mapped above.
    ASSERT_EQ(unmaps.size(), 2U);
    for (const auto& unmap : unmaps) {
        EXPECT_EQ(unmap.status, 0);
        EXPECT_NE(unmap.As<IonReqUnMapIova>()->iova, 0U);
    }
    EXPECT_EQ(m_log.Count("unmap iova failed"), 0U) << m_log.Dump();
}

// The served range runs from 256 to 269 inclusive. The rows test both edges, zero and the largest
// 32-bit value, on an owning buffer and on a split.
TEST_F(DerivedBufferTest, DeviceTypesOutsideTheServedRangeAreRefused) {
    std::shared_ptr<ICameraBuffer> root = Blob(2 * kPage);
    ASSERT_NE(root, nullptr);
    std::shared_ptr<ICameraBuffer> split = Split(root, kPage, kPage);
    ASSERT_NE(split, nullptr);
    struct Case {
        unsigned int devType;
        const char* hex;  // nullptr: accepted
    };
    // The log prints the type in hexadecimal without a prefix, so 270 is expected as 10e.
    const std::vector<Case> cases = {
        {255, "ff"},  {256, nullptr}, {269, nullptr},
        {270, "10e"}, {0, "0"},       {0xFFFFFFFF, "ffffffff"},
    };
    for (const auto& buffer : {root, split}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.devType) + (buffer == root ? " own" : " split"));
            m_log.Clear();
            Device().ClearHistory();
            const uint64_t iova = buffer->GetIova(c.devType, 0);
            if (c.hex == nullptr) {
                EXPECT_NE(iova, 0U);
                EXPECT_EQ(m_log.Count("Invalid request for iova"), 0U);
                continue;
            }
            EXPECT_EQ(iova, 0U);
            // With the history cleared just before the query, an empty list shows that the refusal
            // came before the device was asked.
            EXPECT_TRUE(Device().Requests().empty());
            const auto lines = m_log.Matching(
                std::string("Invalid request for iova, please check! devType(") + c.hex + ")",
                "CameraBuffer");
            ASSERT_EQ(lines.size(), 1U) << m_log.Dump();
            EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
            // The method name and line appear twice: once in the prefix, once in the text.
            EXPECT_EQ(lines[0].msg.rfind("GetIova<", 0), 0U) << lines[0].msg;
            EXPECT_NE(lines[0].msg.find("]GetIova("), std::string::npos) << lines[0].msg;
        }
    }
}

// A split's device address is the source's address plus its offset. When the source has none, the
// sum would be 0 + 4096, which looks like a valid address, so the split has to return 0 itself.
TEST_F(DerivedBufferTest, NoAddressIsMadeUpFromTheWindowOffset) {
    struct Case {
        const char* name;
        bool secure;     // the address is set up for the default device only
        int mapFailure;  // 0: none; 1: answered without address; 2: refused
        unsigned int devType;
    };
    const std::vector<Case> cases = {
        {"secure buffer, other device type", true, 0, 260},
        {"mapping answered without address", false, 1, DEV_TYPE_DEFAULT},
        {"mapping refused", false, 2, 261},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows change how the device answers, so each starts from a reset device instead of
        // relying on the one SetUp did.
        Device().Reset();
        if (c.secure) {
            // Protected memory has no CPU mapping on this device unless told otherwise, and
            // every allocation is mapped into the CPU at once.
            Device().SetQueryAnswer(testsupport::Query::CanMapApva, true);
        }
        std::shared_ptr<ICameraBuffer> root =
            Blob(2 * kPage, c.secure ? kProtectedUsage : kCachedUsage);
        ASSERT_NE(root, nullptr) << m_log.Dump();
        std::shared_ptr<ICameraBuffer> split = Split(root, kPage, kPage);
        ASSERT_NE(split, nullptr);
        if (c.mapFailure == 1) {
            // The count of two covers both queries below, first through the split and then through
            // the root. It is set after the buffers exist, so their creation is unaffected.
            Device().AnswerEmpty(ION_REQ_MAP_IOVA, 2);
        } else if (c.mapFailure == 2) {
            Device().FailRequests(ION_REQ_MAP_IOVA, -1, 2);
        }
        EXPECT_EQ(split->GetIova(c.devType, 0), 0U);
        if (!c.secure) {
            EXPECT_EQ(root->GetIova(c.devType, 0), 0U);
        } else {
            const uint64_t secure = root->GetIova(DEV_TYPE_DEFAULT, 0);
            EXPECT_NE(secure, 0U);
            // The same split does get an address for the default device, so the 0 above comes from
            // the device type and not from being a split of protected memory.
            EXPECT_EQ(split->GetIova(DEV_TYPE_DEFAULT, 0), secure + kPage);
            // Protection was set up once for the whole buffer; neither the split nor the address
            // queries repeat it, and the release below undoes it once.
            EXPECT_EQ(CountOf(ION_REQ_SET_SEC_MEM), 1U);
        }
        split.reset();
        root.reset();
        if (c.secure) {
            EXPECT_EQ(CountOf(ION_REQ_RESET_SEC_MEM), 1U);
        }
        // Checked per row, because TearDown runs once after the loop and the next row starts by
        // resetting the device.
        EXPECT_TRUE(Device().CountOutstanding().None()) << Device().CountOutstanding();
    }
}

}  // namespace
}  // namespace buffertest
