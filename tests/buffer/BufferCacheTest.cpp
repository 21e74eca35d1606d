// Cache maintenance on the recording device: the usage gate, whole-buffer and window calls,
// and the range rule with its two messages.

#include <functional>
#include <limits>

#include "BufferTestSupport.h"

namespace buffertest {
namespace {

using PelkCamera::CAMERA_BUFFER_E_INVALID;
using PelkCamera::CAMERA_BUFFER_E_PLATFORM;
using PelkCamera::CAMERA_BUFFER_OK;
using PelkCamera::ION_REQ_SYNC;
using PelkCamera::ION_REQ_SYNC_LOCAL;
using PelkCamera::ION_SYNC_CLEAN;
using PelkCamera::ION_SYNC_INVALIDATE;
using PelkCamera::IonReqSync;
using PelkCamera::IonReqSyncLocal;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

class BufferCacheTest : public RecordingBufferTest {
protected:
    static std::shared_ptr<ICameraBuffer> Split(const std::shared_ptr<ICameraBuffer>& source,
                                                uint64_t offset, uint64_t size) {
        return CameraBufferInterface::SplitCamBuffer(source, Window(offset, size), "window");
    }
};

using CacheCall = std::function<int(const ICameraBuffer&)>;

struct NamedCall {
    const char* name;
    CacheCall call;
};

// The local calls start at the buffer's own offset, because offsets count from the start of the
// underlying memory; offset 0 would lie before a split's window. One page fits every buffer this
// list is used on. The list is built once and shared by reference.
const std::vector<NamedCall>& AllCacheCalls() {
    static const std::vector<NamedCall> calls = {
        {"CacheInvalidate", [](const ICameraBuffer& b) { return b.CacheInvalidate(); }},
        {"CacheClean", [](const ICameraBuffer& b) { return b.CacheClean(); }},
        {"CacheInvalidateLocal",
         [](const ICameraBuffer& b) { return b.CacheInvalidateLocal(kPage, b.GetOffset()); }},
        {"LocalCacheClean",
         [](const ICameraBuffer& b) { return b.LocalCacheClean(kPage, b.GetOffset()); }},
    };
    return calls;
}

TEST_F(BufferCacheTest, UsageWithoutCacheBitsRefusesEveryOperationSilently) {
    // The last two values each carry one of the tested cache bits, so the loop covers a refused
    // usage as well as each bit on its own.
    for (unsigned long usage : {kUncachedUsage, 0x3UL, 0x4UL}) {
        std::shared_ptr<ICameraBuffer> root = Blob(2 * kPage, usage);
        ASSERT_NE(root, nullptr);
        // The split's own usage decides, not the source's.
        InputBufInfo info = Window(kPage, kPage);
        info.usage = usage;
        std::shared_ptr<ICameraBuffer> split =
            CameraBufferInterface::SplitCamBuffer(root, info, "window");
        ASSERT_NE(split, nullptr);
        // Either bit is enough: 0x3 & 0x5 is 1 and 0x4 & 0x5 is 4, so both are allowed. Root and
        // split are given the same usage, so one result holds for both.
        const bool allowed = (usage & 0x5) != 0;
        for (const auto& buffer : {root, split}) {
            for (const NamedCall& c : AllCacheCalls()) {
                SCOPED_TRACE(std::string(c.name) + " usage " + std::to_string(usage) +
                             (buffer == root ? " own" : " split"));
                // Cleared for each call, so the single request or the empty log expected below
                // belongs to this call alone.
                m_log.Clear();
                Device().ClearHistory();
                const int status = c.call(*buffer);
                if (allowed) {
                    EXPECT_EQ(status, CAMERA_BUFFER_OK) << m_log.Dump();
                    EXPECT_EQ(Device().Requests().size(), 1U);
                } else {
                    EXPECT_EQ(status, CAMERA_BUFFER_E_INVALID);
                    // The refusal happens before the device is asked, and without a log line,
                    // unlike a bad range, which is reported as an error.
                    EXPECT_TRUE(Device().Requests().empty());
                    EXPECT_TRUE(m_log.Lines().empty()) << m_log.Dump();
                }
            }
        }
    }
}

TEST_F(BufferCacheTest, WholeBufferCallsOfAWindowCoverOnlyTheWindow) {
    std::shared_ptr<ICameraBuffer> root = Blob(4 * kPage);
    ASSERT_NE(root, nullptr);
    std::shared_ptr<ICameraBuffer> split = Split(root, kPage, 2 * kPage);
    std::shared_ptr<ICameraBuffer> clone = CameraBufferInterface::CloneCamBuffer(split, "clone");
    // Packing the root's own handle describes the whole memory, so this buffer is expected to
    // behave like the root, not like a window.
    std::shared_ptr<ICameraBuffer> packed =
        CameraBufferInterface::PackCamBuffer(root->GetCameraHandle(), "pack");
    ASSERT_NE(split, nullptr);
    ASSERT_NE(clone, nullptr);
    ASSERT_NE(packed, nullptr);
    // A split's handle handed on and packed again still describes only the window.
    std::shared_ptr<ICameraBuffer> packedWindow =
        CameraBufferInterface::PackCamBuffer(split->GetCameraHandle(), "pack window");
    ASSERT_NE(packedWindow, nullptr);

    // `ranged` marks buffers that cover only a window: even their whole-buffer calls must become a
    // request with offset and length, since a plain sync would touch memory outside the window.
    struct Case {
        const char* name;
        std::shared_ptr<ICameraBuffer> buffer;
        bool clean;
        bool ranged;
    };
    const std::vector<Case> cases = {
        {"own invalidate", root, false, false},
        {"own clean", root, true, false},
        {"packed clean", packed, true, false},
        {"split invalidate", split, false, true},
        {"split clean", split, true, true},
        {"clone of split clean", clone, true, true},
        {"packed window invalidate", packedWindow, false, true},
        {"packed window clean", packedWindow, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device().ClearHistory();
        const int status = c.clean ? c.buffer->CacheClean() : c.buffer->CacheInvalidate();
        EXPECT_EQ(status, CAMERA_BUFFER_OK);
        const auto requests = Device().Requests();
        ASSERT_EQ(requests.size(), 1U);
        const uint32_t op = c.clean ? ION_SYNC_CLEAN : ION_SYNC_INVALIDATE;
        if (c.ranged) {
            const auto* sync = requests[0].As<IonReqSyncLocal>();
            ASSERT_NE(sync, nullptr);
            // With 4096-byte pages the window is 8192 bytes long and starts at 4096. The offset
            // counts from the start of the root's memory, which is why the request must carry the
            // root's descriptor.
            EXPECT_EQ(sync->length, 2 * kPage);
            EXPECT_EQ(sync->offset, kPage);
            EXPECT_EQ(sync->op, op);
            EXPECT_EQ(sync->fd, root->GetSharedFd());
        } else {
            const auto* sync = requests[0].As<IonReqSync>();
            ASSERT_NE(sync, nullptr);
            // A buffer without a window sends the plain request with its full size, here four
            // pages or 16384 bytes, and no range.
            EXPECT_EQ(sync->size, 4 * kPage);
            EXPECT_EQ(sync->op, op);
        }
    }
}

TEST_F(BufferCacheTest, RangesMustLieInsideTheWindow) {
    std::shared_ptr<ICameraBuffer> root = Blob(4 * kPage, kCachedUsage, "pool");
    ASSERT_NE(root, nullptr);
    // Window [4096, 12288) of the root.
    std::shared_ptr<ICameraBuffer> split = Split(root, kPage, 2 * kPage);
    ASSERT_NE(split, nullptr);

    // Offsets count from the start of the root even when `ofSplit` is set, so the split accepts
    // nothing below kPage.
    struct Range {
        const char* name;
        bool ofSplit;
        uint64_t size;
        uint64_t offset;
        bool accepted;
    };
    // The window ends at 12288. One byte at 12287 ends exactly there and is accepted, while 8192
    // bytes from 4097 end at 12289 and are refused. An empty range is refused even at a valid
    // offset. The wrapping rows guard against comparing a plain sum: kMax + 4097 wraps to 4096,
    // which looks as if it lay inside, and 2 + kMax wraps to 1.
    const std::vector<Range> ranges = {
        {"whole root", false, 4 * kPage, 0, true},
        {"root, one byte past the end", false, 4 * kPage, 1, false},
        {"root, empty", false, 0, 0, false},
        {"whole window", true, 2 * kPage, kPage, true},
        {"ends exactly at the window's end", true, 1, 3 * kPage - 1, true},
        {"empty at the window's start", true, 0, kPage, false},
        {"one byte past the window", true, 2 * kPage, kPage + 1, false},
        {"before the window", true, kPage, 0, false},
        {"starts at the window's end", true, 1, 3 * kPage, false},
        {"end wraps around", true, kMax, kPage + 1, false},
        {"offset at the top", true, 2, kMax, false},
    };
    struct Operation {
        const char* name;
        bool clean;
        const char* separator;  // the two messages differ by one blank
    };
    const std::vector<Operation> operations = {{"CacheInvalidateLocal", false, ","},
                                               {"LocalCacheClean", true, ", "}};
    // Each operation runs through the full table, because both must keep the same range rule
    // although they log slightly different texts.
    for (const Operation& op : operations) {
        for (const Range& r : ranges) {
            SCOPED_TRACE(std::string(op.name) + ": " + r.name);
            m_log.Clear();
            Device().ClearHistory();
            const std::shared_ptr<ICameraBuffer>& buffer = r.ofSplit ? split : root;
            const int status = op.clean ? buffer->LocalCacheClean(r.size, r.offset)
                                        : buffer->CacheInvalidateLocal(r.size, r.offset);
            if (r.accepted) {
                EXPECT_EQ(status, CAMERA_BUFFER_OK) << m_log.Dump();
                const auto requests = Device().RequestsOfType(ION_REQ_SYNC_LOCAL);
                ASSERT_EQ(requests.size(), 1U);
                const auto* sync = requests[0].As<IonReqSyncLocal>();
                // An accepted range reaches the device unchanged: it is neither rounded to pages
                // nor shifted by the window's offset.
                EXPECT_EQ(sync->length, r.size);
                EXPECT_EQ(sync->offset, r.offset);
                EXPECT_EQ(sync->op, op.clean ? ION_SYNC_CLEAN : ION_SYNC_INVALIDATE);
                EXPECT_TRUE(m_log.Lines().empty()) << m_log.Dump();
                continue;
            }
            EXPECT_EQ(status, CAMERA_BUFFER_E_INVALID);
            // A refused range must not reach the device in any form, not even cut down to the part
            // that fits.
            EXPECT_TRUE(Device().Requests().empty());
            // The text pairs the caller's size and offset with those of the buffer that was
            // called, so for a split it reports the window and not the root.
            const std::string text =
                "invalid input for flush local cache! insize(" + std::to_string(r.size) +
                "), inoffset(" + std::to_string(r.offset) + "), totalsize(" +
                std::to_string(buffer->GetSize()) + ")" + op.separator + "Offset(" +
                std::to_string(buffer->GetOffset()) + "), handle(" +
                testsupport::LowAddrText(HandleOf(buffer).get()) + "), requestor(" +
                HandleOf(buffer)->m_requestor + ")";
            // The separator is part of the compared text, so swapping the messages of the two
            // operations would give a count of 0.
            EXPECT_EQ(CountLogged("CameraBuffer", ANDROID_LOG_ERROR, op.name, text), 1U)
                << m_log.Dump();
        }
    }
}

TEST_F(BufferCacheTest, DeviceFailureIsTheAllocatorsStatus) {
    std::shared_ptr<ICameraBuffer> root = Blob(2 * kPage);
    ASSERT_NE(root, nullptr);
    std::shared_ptr<ICameraBuffer> split = Split(root, kPage, kPage);
    ASSERT_NE(split, nullptr);
    // Both request types have to fail: the root's whole-buffer calls send the plain sync, while
    // local calls and all calls on the split send the ranged one. kAlways keeps the failure in
    // place for all eight calls below.
    Device().FailRequests(ION_REQ_SYNC, -2, RecordingDevice::kAlways);
    Device().FailRequests(ION_REQ_SYNC_LOCAL, -2, RecordingDevice::kAlways);
    for (const auto& buffer : {root, split}) {
        for (const NamedCall& c : AllCacheCalls()) {
            SCOPED_TRACE(std::string(c.name) + (buffer == root ? " own" : " split"));
            // The range and usage are valid here, so the error can only come from the device's
            // refusal; it must be reported as a platform error and not as invalid input.
            EXPECT_EQ(c.call(*buffer), CAMERA_BUFFER_E_PLATFORM);
        }
    }
}

}  // namespace
}  // namespace buffertest
