// Many threads doing everything a caller can do with buffers at once, on the reference device,
// optionally while the device fails or empties requests of one type after the other. At the end
// the device must hold nothing and the registry must be empty, except what the library reported
// as leaked, and every such report must name something the device really still holds.
//
// Settings come from the environment (StressSupport.h); the seed is printed so that a failed run
// can be repeated with the same choices (the interleaving of the threads is not repeatable).

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <set>
#include <thread>

#include "CameraBufferInterface.h"
#include "CameraHandle.h"
#include "CameraHandleMonitor.h"
#include "CameraHandleMonitorTestPeer.h"
#include "CameraImageCalc.h"
#include "FaultRotation.h"
#include "Mutex.h"
#include "OutstandingText.h"
#include "StressSupport.h"

namespace stress {
namespace {

using PelkCamera::CAMERA_BUFFER_E_INVALID;
using PelkCamera::CAMERA_BUFFER_OK;
using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraHandle;
using PelkCamera::InputBufInfo;
using testsupport::Describe;

constexpr uint64_t kPage = 4096;
// The largest width or height for which an allocation may succeed. Predict refuses anything above
// it, and Dimension offers this value and the next one as edge cases.
constexpr unsigned int kMaxDimension = 0x40000000;
// Valid allocations stay below this, so the live buffers of a run never fill one of the
// device's 4 GiB address spaces.
constexpr uint64_t kMaxAllocBytes = 8ULL << 20;
// Cache maintenance is expected to work when the usage has at least one of these bits: 0x1 and 0x4
// allow it, while 0x2 alone must be answered with CAMERA_BUFFER_E_INVALID.
constexpr uint64_t kCacheUsageMask = 0x5;
constexpr unsigned int kBlobFormat = 0x101;

// The values index kWeights, kOpNames and the arrays of Tally. A new operation goes before kCount
// and needs an entry at the same position in both tables. The present weights add up to 100, so
// each can be read as a percentage.
enum class Op {
    kAlloc,
    kImport,
    kPack,
    kPackEmpty,
    kClone,
    kSplit,
    kApva,
    kIova,
    kIovaSize,
    kPhyAddr,
    kCacheWhole,
    kCacheRange,
    kSecureTa,
    kHandOver,
    kDrop,
    kCount,
};

// How often each operation is picked.
constexpr uint32_t kWeights[] = {14, 6, 4, 1, 6, 14, 7, 10, 2, 4, 5, 9, 2, 4, 12};
static_assert(sizeof(kWeights) / sizeof(kWeights[0]) == static_cast<size_t>(Op::kCount),
              "one weight per operation");

const char* const kOpNames[] = {"alloc",     "import",       "pack",        "pack-empty",
                                "clone",     "split",        "cpu-address", "device-address",
                                "map-size",  "phys-address", "cache",       "cache-range",
                                "secure-ta", "hand-over",    "drop"};

// What an import answered, for giving it back at the end when the library could not.
struct ImportRecord {
    // GiveBack treats a negative id as nothing to return and sends no request for it.
    int32_t importId;
    int32_t fd;
    uint64_t apva;
    uint64_t size;
};

// Counters shared by the workers.
struct Tally {
    // Relaxed additions are enough here: the workers only add, and the totals are read after the
    // threads are joined, which puts the reads after all the writes.
    std::atomic<uint64_t> ops[static_cast<size_t>(Op::kCount)] = {};
    std::atomic<uint64_t> succeeded[static_cast<size_t>(Op::kCount)] = {};
    // Counted apart from the operations because a session whose close failed must stay in the
    // number of open sessions expected at the end.
    std::atomic<uint64_t> taOpened{0};
    std::atomic<uint64_t> taClosed{0};

    void Count(Op op, bool ok) {
        ops[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
        if (ok) {
            succeeded[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
        }
    }
};

// One object used by all workers. What it refers to lives in the test body and must outlive the
// threads. The pool and the findings do their own locking and the tally is atomic, so importMutex
// is needed for the list of imports alone.
struct Shared {
    const StressConfig& config;
    BufferPool& pool;
    refdevice::ReferenceDeviceControl* control;
    Findings& findings;
    Tally& tally;
    base::Mutex importMutex;  // guards imports
    std::vector<ImportRecord> imports GUARDED_BY(importMutex);
};

struct Prediction {
    bool ok = false;
    uint64_t size = 0;
    uint32_t stride = 0;
};

// What an allocation of this geometry must come to, worked out by the library's own
// calculator, independently of the device.
Prediction Predict(unsigned int width, unsigned int height, unsigned int format,
                   unsigned long usage) {
    if (width > kMaxDimension || height > kMaxDimension) {
        return {};
    }
    // One zero is enough to turn both dimensions into 1: 0 x 300 is predicted as 1 x 1, not as 1 x
    // 300.
    if (width == 0 || height == 0) {
        width = 1;
        height = 1;
    }
    // The calculator works on a handle, so a scratch one carries the geometry in and the size and
    // stride out. Its requestor name matters: StressLog drops lines with that name from the recent
    // ones, so refused predictions do not push out real errors.
    CameraHandle scratch("stress-predict");
    scratch.m_width = width;
    scratch.m_height = height;
    scratch.m_format = format;
    scratch.m_usage = usage;
    if (PelkCamera::CameraImageCalc::Instance()->GetImageAttr(scratch) != CAMERA_BUFFER_OK) {
        return {};
    }
    Prediction prediction;
    // Protected memory has no CPU mapping, and every allocation is mapped at once.
    prediction.ok = scratch.m_size != 0 && (usage & refdevice::kUsageProtected) == 0;
    prediction.size = scratch.m_size;
    prediction.stride = scratch.m_stride;
    return prediction;
}

bool InsideWindow(uint64_t offset, uint64_t size, uint64_t windowOffset, uint64_t windowSize) {
    using Wide = unsigned __int128;
    // The sums are made in 128 bits because offset and size may lie near the top of 64 bits. For
    // offset 4096 and size UINT64_MAX a 64-bit sum would wrap to 4095 and look as if it ended
    // inside. An empty range counts as outside wherever it starts.
    return size != 0 && offset >= windowOffset &&
           Wide{offset} + size <= Wide{windowOffset} + windowSize;
}

// A handle's address as the library's messages print it.
const void* LowBits(const void* address) {
    // Expected leak reports are compared with the logged ones as text, so the address has to be
    // cut to its low 32 bits the same way: 0x7f1234567890 becomes 0x34567890.
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFU);
}

std::string Hex(uint64_t value) {
    // Sixteen digits, the 0x prefix and the terminator need 19 characters, so any 64-bit value
    // fits.
    char text[24];
    snprintf(text, sizeof(text), "%#" PRIx64, value);
    return text;
}

// One thread's part of the run. It draws operations at random, applies them to buffers from the
// shared pool and checks each answer. What may be demanded of an answer depends on the fault mode,
// through m_strict and m_trusted; some checks, such as refusing a window outside its source, hold
// in every mode.
class Worker {
public:
    // Every worker gets its own random sequence from the one printed seed, so the choices of a
    // thread depend on the seed and its index. Without faults both flags are true; with failing
    // requests only m_trusted is; with emptied requests neither is.
    Worker(Shared& shared, uint32_t index)
        : m_shared(shared),
          m_index(index),
          m_random(shared.config.seed ^ (0x9E3779B97F4A7C15ULL * (index + 1))),
          m_strict(shared.config.faults == FaultMode::kNone),
          m_trusted(shared.config.faults != FaultMode::kEmpty) {}

    void Run() {
        uint32_t total = 0;
        for (uint32_t weight : kWeights) {
            total += weight;
        }
        // The counter is a member so that Fail can name the operation in which something went
        // wrong.
        for (m_op = 0; m_op < m_shared.config.opsPerThread; ++m_op) {
            uint32_t pick = Below(total);
            size_t op = 0;
            // Walks the weights until the draw falls inside one. A draw of 22 becomes 8 after
            // alloc (14) and 2 after import (6), which is below the 4 of pack, so pack runs. As
            // the draw is below the total, the walk ends inside the table.
            while (pick >= kWeights[op]) {
                pick -= kWeights[op];
                ++op;
            }
            Run(static_cast<Op>(op));
        }
    }

private:
    void Run(Op op) {
        // There is no default label, so a compiler that checks switches over enumerations can
        // point out an operation without a case. The methods called here count their own results;
        // hand-over and drop are counted on the spot.
        switch (op) {
            case Op::kAlloc:
                return Alloc();
            case Op::kImport:
                return Import();
            case Op::kPack:
                return Pack();
            case Op::kPackEmpty:
                return PackEmpty();
            case Op::kClone:
                return Clone();
            case Op::kSplit:
                return Split();
            case Op::kApva:
                return CpuAddress();
            case Op::kIova:
                return DeviceAddress();
            case Op::kIovaSize:
                return DeviceMappingSize();
            case Op::kPhyAddr:
                return PhysicalAddress();
            case Op::kCacheWhole:
                return CacheWhole();
            case Op::kCacheRange:
                return CacheRange();
            case Op::kSecureTa:
                return SecureTa();
            case Op::kHandOver:
                // Swapping is symmetric, so it does not matter in which order the two slots are
                // drawn. Both draws may name the same slot.
                m_shared.pool.Swap(Slot(), Slot());
                return m_shared.tally.Count(op, true);
            case Op::kDrop:
                // A default entry still has memory set to true and origin kOwn, so an empty slot
                // can be recognized by its null buffer alone. The operations therefore test the
                // buffer before anything else.
                Replace(Slot(), {});
                return m_shared.tally.Count(op, true);
            case Op::kCount:
                break;
        }
    }

    // --- Randomness.
    uint64_t Next() { return m_random(); }
    uint32_t Below(uint64_t bound) {
        // A bound of 0 gives 0 and draws nothing, which avoids a division by zero for empty
        // buffers. The result is cut to 32 bits, so byte counts and offsets go through Below64.
        return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound);
    }
    uint64_t Below64(uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    // The index stays valid after the pool's lock is released, because the number of slots does
    // not change during the run.
    size_t Slot() { return Below(m_shared.pool.Size()); }

    void Fail(const std::string& what) {
        // Records the finding and lets the worker go on; the test body turns the count into a
        // failure after all threads are joined.
        m_shared.findings.Add("thread " + std::to_string(m_index) + " op " + std::to_string(m_op) +
                              ": " + what);
    }

    // Drops what was in the slot after the pool's lock is gone, so the release may run here.
    void Replace(size_t slot, PoolEntry entry) { PoolEntry old = m_shared.pool.Put(slot, entry); }

    // A buffer of the pool to work on; empty when the slot was.
    PoolEntry Any() { return m_shared.pool.Peek(Slot()); }

    // A buffer that windows and clones may be cut from.
    PoolEntry Source() {
        PoolEntry entry = Any();
        // Without anySource, imports and derived buffers are turned down and the calling operation
        // does nothing this time. That keeps each window one step away from a buffer with origin
        // kOwn.
        if (!entry.buffer || m_shared.config.anySource || entry.origin == Origin::kOwn) {
            return entry;
        }
        return {};
    }

    static bool HasMemory(const PoolEntry& entry) { return entry.memory; }

    // Writes the first and the last byte of the buffer's window through its CPU address: an
    // address outside the memory faults here.
    static void Touch(const ICameraBuffer& buffer, void* apva) {
        if (apva == nullptr || buffer.GetSize() == 0) {
            return;
        }
        auto* bytes = static_cast<unsigned char*>(apva);
        // Other threads may write the same bytes at the same moment through the same buffer, a
        // clone or an import. Atomic stores keep that from being a data race; the values
        // themselves are not read back. For a buffer of one byte both stores hit the same place.
        __atomic_store_n(bytes, static_cast<unsigned char>(0xA5), __ATOMIC_RELAXED);
        __atomic_store_n(bytes + buffer.GetSize() - 1, static_cast<unsigned char>(0x5A),
                         __ATOMIC_RELAXED);
    }

    // --- Geometry.
    unsigned int Dimension(uint32_t typical) {
        // Of a hundred draws, 75 give 1 to typical, 8 give zero, 8 give up to eight times typical,
        // 5 pick an edge value and the remaining 4 take any 32-bit number.
        const uint32_t kind = Below(100);
        if (kind < 75) {
            return 1 + Below(typical);
        }
        if (kind < 83) {
            return 0;
        }
        if (kind < 91) {
            return 1 + Below(8 * typical);
        }
        if (kind < 96) {
            static const unsigned int kEdges[] = {kMaxDimension, kMaxDimension + 1, UINT32_MAX,
                                                  0x10000, 0xFFFF};
            return kEdges[Below(sizeof(kEdges) / sizeof(kEdges[0]))];
        }
        return static_cast<unsigned int>(Next());
    }

    unsigned int Format() {
        // The list is built once, by whichever thread arrives first; initialization of a local
        // static makes the others wait. Afterwards it is only read, so no lock is needed.
        static const std::vector<unsigned int> formats = [] {
            std::vector<unsigned int> known;
            for (const auto& entry : PelkCamera::CameraImageCalc::SizeCalcTable()) {
                known.push_back(entry.first);
            }
            known.push_back(0x104);  // laid out as another format for some usages
            known.push_back(0x10C);
            return known;
        }();
        // 88 percent of draws take a listed format. The rest are split evenly between any 32-bit
        // number and the range 0x100 to 0x31F, and may or may not hit a format the calculator
        // knows.
        if (Chance(88)) {
            return formats[Below(formats.size())];
        }
        return Chance(50) ? static_cast<unsigned int>(Next()) : 0x100 + Below(0x220);
    }

    unsigned long Usage() {
        static const unsigned long kBits[] = {
            0x1,       0x2,       0x4,       0x10,      0x20,      0x40,   0x800, 0x1000,
            0x1000000, 0x2000000, 0x4000000, 1UL << 33, 1UL << 36, 0x4000, 0x100, 1UL << 40};
        static const uint32_t kPercent[] = {55, 20, 15, 10, 10, 10, 8, 8,
                                            12, 12, 12, 5,  2,  2,  5, 3};
        unsigned long usage = 0;
        // Each bit is drawn on its own with the percentage at the same index, so several bits or
        // none may be set. The loop runs over the length of kBits, and kPercent must have as many
        // entries.
        for (size_t bit = 0; bit < sizeof(kBits) / sizeof(kBits[0]); ++bit) {
            if (Chance(kPercent[bit])) {
                usage |= kBits[bit];
            }
        }
        return usage;
    }

    // --- Operations.
    void Alloc() {
        unsigned int width = Dimension(1024);
        unsigned int height = Dimension(512);
        const unsigned int format = Format();
        const unsigned long usage = Usage();
        // For these two formats a single row is drawn more often than Dimension would give it.
        if ((format == kBlobFormat || format == 0x103) && Chance(60)) {
            height = 1;
        }
        Prediction prediction = Predict(width, height, format, usage);
        // Large valid geometry is shrunk: what matters about it is covered by small sizes.
        while (prediction.ok && prediction.size > kMaxAllocBytes) {
            // Dividing by four and adding one cannot reach zero, which Predict would take for 1 x
            // 1. A geometry of 4001 x 2001 becomes 1001 x 501 and then 251 x 126. A height of 1 is
            // kept, so one-row buffers stay one row.
            width = width / 4 + 1;
            height = height == 1 ? 1 : height / 4 + 1;
            prediction = Predict(width, height, format, usage);
        }
        std::shared_ptr<ICameraBuffer> buffer =
            CameraBufferInterface::AllocCamBuffer(width, height, format, usage, "stress-own");
        const bool ok = buffer != nullptr;
        m_shared.tally.Count(Op::kAlloc, ok);
        const std::string geometry = std::to_string(width) + "x" + std::to_string(height) +
                                     " format " + Hex(format) + " usage " + Hex(usage);
        // A success that the prediction rules out is an error in every mode, since a fault can
        // make a request fail but cannot make bad geometry good. The opposite case, a failure of
        // valid geometry, is judged only when no faults are injected.
        if (ok && !prediction.ok) {
            return Fail("allocation of invalid geometry " + geometry + " succeeded");
        }
        if (m_strict && !ok && prediction.ok) {
            return Fail("allocation of " + geometry + " failed");
        }
        if (!ok) {
            return;
        }
        if (buffer->GetSize() != prediction.size || buffer->GetStride() != prediction.stride) {
            return Fail(
                "allocation of " + geometry + " has size " + std::to_string(buffer->GetSize()) +
                " and stride " + std::to_string(buffer->GetStride()) + ", the calculator says " +
                std::to_string(prediction.size) + " and " + std::to_string(prediction.stride));
        }
        // A buffer that owns its memory starts at offset 0 and reports no source size; the windows
        // and clones below report the size of their source.
        if (buffer->GetOffset() != 0 || buffer->GetSrcMemPoolSize() != 0) {
            return Fail("own allocation " + geometry + " is described as a window");
        }
        void* apva = buffer->GetApva();
        if (m_trusted && (apva == nullptr || buffer->GetSharedFd() < 0)) {
            return Fail("own allocation " + geometry + " has no CPU address or descriptor");
        }
        Touch(*buffer, apva);
        // Only a buffer that passed the checks enters the pool, where other threads can reach it.
        // After a finding the last reference goes with the local variable.
        Replace(Slot(), {buffer, Origin::kOwn, true});
    }

    void Import() {
        PoolEntry source = Any();
        if (!source.buffer || !HasMemory(source)) {
            return;
        }
        // The source entry holds a reference for the whole method, so the descriptor stays open
        // even if another thread replaces the slot meanwhile.
        const int32_t fd = source.buffer->GetSharedFd();
        DeviceNativeHandle native(m_shared.control, fd, source.buffer->GetStride());
        if (native.Get() == nullptr) {
            if (m_trusted) {
                Fail("descriptor " + std::to_string(fd) + " of a live buffer is not the device's");
            }
            return;
        }
        // In a native handle the integers follow the descriptors in one array, so the first
        // integer lies numFds places after the start.
        int* ints = native.Get()->data + native.Get()->numFds;
        // The size is split over two signed integers. Each passes through uint32_t first, because
        // a low half of 0x80000000 or more would otherwise be sign-extended and fill the upper
        // half with ones.
        const uint64_t memorySize =
            static_cast<uint32_t>(ints[refdevice::kIntSizeLow]) |
            (static_cast<uint64_t>(static_cast<uint32_t>(ints[refdevice::kIntSizeHigh])) << 32);
        uint64_t size = memorySize;
        bool valid = true;
        // Four of the eight draws alter the handle, and of those only the smaller size is still
        // valid. The other four import the whole memory as it is.
        switch (Below(8)) {
            case 0:  // a part of the memory
                size = 1 + Below64(memorySize);
                break;
            case 1:  // more than there is
                size = memorySize + 1 + Below64(kPage);
                valid = false;
                break;
            case 2:
                size = 0;
                valid = false;
                break;
            case 3:  // claims protection the memory does not have
                // The bit is flipped, so the handle no longer agrees with the memory about
                // protection and the device has to refuse it.
                ints[refdevice::kIntUsageLow] ^= static_cast<int>(refdevice::kUsageProtected);
                valid = false;
                break;
            default:
                break;
        }
        ints[refdevice::kIntSizeLow] = static_cast<int>(static_cast<uint32_t>(size));
        ints[refdevice::kIntSizeHigh] = static_cast<int>(static_cast<uint32_t>(size >> 32));

        std::shared_ptr<ICameraBuffer> imported =
            CameraBufferInterface::ImportCamBuffer(native.Get(), "stress-import");
        const bool ok = imported != nullptr;
        m_shared.tally.Count(Op::kImport, ok);
        // This finding does not end the method. The import is still recorded below, so the end of
        // the run can try to give it back.
        if (ok && (imported->GetSize() == 0 || imported->GetSharedFd() < 0)) {
            // Whatever the device answered, a buffer over no memory is no import.
            Fail("an import answered without memory (size " + std::to_string(imported->GetSize()) +
                 ", descriptor " + std::to_string(imported->GetSharedFd()) +
                 ") was handed out as a buffer");
        } else if (ok && !valid) {
            return Fail("import of a handle the device must refuse succeeded");
        }
        if (m_strict && !ok && valid) {
            return Fail("import of descriptor " + std::to_string(fd) + " failed");
        }
        if (!ok) {
            return;
        }
        const std::shared_ptr<CameraHandle> handle =
            CameraHandle::Convert(imported->GetCameraHandle());
        {
            base::MutexLocker lock(m_shared.importMutex);
            // Copied now, because the buffer may be gone when the run ends. Entries are not
            // removed when the library un-imports a buffer; the final pass finds out from the
            // device which are still held.
            m_shared.imports.push_back(
                {handle->m_importId, handle->m_sharedFd, handle->m_apva, handle->m_size});
        }
        // The size compared is the one written into the handle, which may be a part of the memory,
        // not the size of the source.
        if (m_trusted && imported->GetSize() != size) {
            return Fail("import of " + std::to_string(size) + " bytes has size " +
                        std::to_string(imported->GetSize()));
        }
        void* apva = imported->GetApva();
        if (m_trusted && apva == nullptr) {
            return Fail("import has no CPU address");
        }
        Touch(*imported, apva);
        Replace(Slot(), {imported, Origin::kImport, true});
    }

    // A second buffer over the handle of a buffer of the pool.
    void Pack() {
        PoolEntry source = Any();
        if (!source.buffer) {
            return;
        }
        std::shared_ptr<ICameraBuffer> packed =
            CameraBufferInterface::PackCamBuffer(source.buffer->GetCameraHandle(), "stress-pack");
        m_shared.tally.Count(Op::kPack, packed != nullptr);
        if (!packed) {
            return Fail("packing the handle of a live buffer failed");
        }
        if (packed->GetSize() != source.buffer->GetSize() ||
            packed->GetOffset() != source.buffer->GetOffset() ||
            packed->GetSharedFd() != source.buffer->GetSharedFd()) {
            return Fail("a packed buffer describes other memory than its handle's buffer");
        }
        // The packed buffer inherits origin and memory flag, so one packed from an own buffer may
        // be cut like that buffer, and one packed from an empty handle is still expected to have
        // no addresses.
        Replace(Slot(), {packed, source.origin, source.memory});
    }

    // A buffer over a handle that describes no memory: nothing of it may reach the device.
    void PackEmpty() {
        std::shared_ptr<PelkCamera::IBufferHandle> handle =
            CameraBufferInterface::CreateCamHandle("stress-empty");
        std::shared_ptr<ICameraBuffer> packed =
            handle ? CameraBufferInterface::PackCamBuffer(handle, "stress-empty") : nullptr;
        m_shared.tally.Count(Op::kPackEmpty, packed != nullptr);
        if (!packed) {
            return Fail("packing a fresh handle failed");
        }
        if (packed->GetSize() != 0 || packed->GetApva() != nullptr || packed->GetPhyAddr() != 0 ||
            packed->GetIova(PelkCamera::DEV_TYPE_DEFAULT, 0) != 0) {
            return Fail("a handle that describes no memory has an address");
        }
        // A fresh handle has none of the cache usage bits, so the refusal is expected because of
        // its usage, before the question of memory arises.
        if (packed->CacheClean() != CAMERA_BUFFER_E_INVALID) {
            return Fail("cache maintenance of a handle without cache usage was not refused");
        }
        // The empty buffer joins the pool only when every kind of source is allowed. Otherwise it
        // is released on return, and the checks above are all it was made for.
        if (m_shared.config.anySource) {
            Replace(Slot(), {packed, Origin::kEmptyPack, false});
        }
    }

    void Clone() {
        PoolEntry source = Source();
        if (!source.buffer) {
            return;
        }
        std::shared_ptr<ICameraBuffer> clone =
            CameraBufferInterface::CloneCamBuffer(source.buffer, "stress-clone");
        m_shared.tally.Count(Op::kClone, clone != nullptr);
        if (!clone) {
            return Fail("clone of a live buffer failed");
        }
        const ICameraBuffer& from = *source.buffer;
        // A clone counts as a window over the whole of its source, so its source size equals the
        // size of the buffer it was cloned from, even if that is itself a window.
        if (clone->GetSize() != from.GetSize() || clone->GetOffset() != from.GetOffset() ||
            clone->GetFormat() != from.GetFormat() || clone->GetWidth() != from.GetWidth() ||
            clone->GetStride() != from.GetStride() ||
            clone->GetSrcMemPoolSize() != from.GetSize()) {
            return Fail("a clone describes other memory than its source");
        }
        void* apva = clone->GetApva();
        if (m_trusted && apva != source.buffer->GetApva()) {
            return Fail("a clone's CPU address differs from its source's");
        }
        Touch(*clone, apva);
        Replace(Slot(), {clone, Origin::kDerived, source.memory});
    }

    InputBufInfo Window(const ICameraBuffer& source) {
        // Offsets count from the start of the memory, not from the source's window. For a source
        // of 8192 bytes at 4096, valid windows lie between 4096 and 12288.
        const uint64_t start = source.GetOffset();
        const uint64_t size = source.GetSize();
        InputBufInfo info{};
        info.offset = start;
        info.size = size;
        switch (Below(10)) {
            case 0:  // empty
                info.offset = start + Below64(size + 1);
                info.size = 0;
                break;
            case 1:  // begins before the source's window
                // A source at offset 0 has nothing before it, so an offset just below 2^64 stands
                // in. Added to a size it would wrap round to a small number if the sum were made
                // in 64 bits.
                info.offset = start == 0 ? UINT64_MAX - Below64(kPage) : Below64(start);
                info.size = 1 + Below64(size + kPage);
                break;
            case 2:  // ends past it
                info.offset = start + Below64(size + 1);
                // The least size goes one byte past the end. For a source of 8192 bytes at 4096
                // and an offset of 6096, 6192 bytes remain, so at least 6193 are asked for.
                info.size = start + size - info.offset + 1 + Below64(kPage);
                break;
            case 3:  // wraps round
                info.offset = start + Below64(size + 1);
                info.size = UINT64_MAX - Below64(kPage);
                break;
            default:
                // An empty source allows no valid window. The size stays 0, which Split expects to
                // be refused.
                if (size == 0) {
                    break;
                }
                info.offset = start + Below64(size);
                if (Chance(50)) {
                    // Rounds down relative to the source's start, not to the memory's. With the
                    // source at 4096 and a drawn offset of 9000, the distance 4904 becomes 4096
                    // and the offset 8192, which is still inside.
                    info.offset = start + (info.offset - start) / kPage * kPage;
                }
                info.size = 1 + Below64(start + size - info.offset);
                break;
        }
        // Described as a single row of as many bytes as the window has. Sizes above 32 bits are
        // cut here, but those come from the cases that must be refused anyway.
        info.width = static_cast<uint32_t>(info.size);
        info.height = 1;
        info.format = Chance(80) ? kBlobFormat : Format();
        // Includes usages with and without cache bits, so later cache operations on the window
        // meet both the allowed and the refused case.
        static const uint64_t kUsages[] = {0x1, 0x5, 0x2, 0x0, 0x4};
        info.usage = kUsages[Below(sizeof(kUsages) / sizeof(kUsages[0]))];
        info.stride = info.width;
        // A random value, because Split checks that the window gives back exactly what was put in.
        info.shareMemIova = static_cast<uint32_t>(Next());
        return info;
    }

    void Split() {
        PoolEntry source = Source();
        if (!source.buffer) {
            return;
        }
        const ICameraBuffer& from = *source.buffer;
        const InputBufInfo info = Window(from);
        // The expectation is worked out from the numbers alone, before the library is asked.
        const bool valid = InsideWindow(info.offset, info.size, from.GetOffset(), from.GetSize());
        std::shared_ptr<ICameraBuffer> window =
            CameraBufferInterface::SplitCamBuffer(source.buffer, info, "stress-split");
        const bool ok = window != nullptr;
        m_shared.tally.Count(Op::kSplit, ok);
        const std::string described = "window of " + std::to_string(info.size) + " bytes at " +
                                      std::to_string(info.offset) + " of a source of " +
                                      std::to_string(from.GetSize()) + " bytes at " +
                                      std::to_string(from.GetOffset());
        // Checked in every fault mode: whether a window may be cut depends on its range, so an
        // injected fault is no excuse for a wrong answer.
        if (ok != valid) {
            return Fail(std::string(ok ? "invalid " : "valid ") + described +
                        (ok ? " was cut" : " was refused"));
        }
        if (!ok) {
            return;
        }
        if (window->GetOffset() != info.offset || window->GetSize() != info.size ||
            window->GetWidth() != info.width || window->GetFormat() != info.format ||
            window->GetUsage() != info.usage || window->GetShareMemIova() != info.shareMemIova ||
            window->GetSrcMemPoolSize() != from.GetSize()) {
            return Fail(described + " does not describe what was asked");
        }
        void* apva = window->GetApva();
        void* sourceApva = source.buffer->GetApva();
        // Both addresses point at the start of their own window, so they must differ by the
        // difference of the offsets. A window at 6096 of a source at 4096 has to lie 2000 bytes
        // further on.
        if (m_trusted && sourceApva != nullptr &&
            apva != static_cast<unsigned char*>(sourceApva) + (info.offset - from.GetOffset())) {
            return Fail(described + " has a CPU address off its source's by the wrong amount");
        }
        Touch(*window, apva);
        if (m_strict && HasMemory(source)) {
            SameMemory(from, *window, described);
        }
        Replace(Slot(), {window, Origin::kDerived, source.memory});
    }

    // A window and its source reach the same memory at the same distance on every device.
    void SameMemory(const ICameraBuffer& source, const ICameraBuffer& window,
                    const std::string& described) {
        const unsigned int devType = PelkCamera::DEV_TYPE_DEFAULT + Below(14);
        const uint64_t sourceIova = source.GetIova(devType, 0);
        const uint64_t windowIova = window.GetIova(devType, 0);
        // Taking each buffer's offset off its address gives the start of the mapping, which must
        // agree. A source at offset 0 with address 0x10000 and a window at 0x1000 with address
        // 0x11000 both lead back to 0x10000.
        if (sourceIova == 0 || windowIova == 0 ||
            windowIova - window.GetOffset() != sourceIova - source.GetOffset()) {
            return Fail(described + ": device addresses " + Hex(windowIova) + " and " +
                        Hex(sourceIova) + " of type " + std::to_string(devType) +
                        " are not of one mapping");
        }
        const uint64_t sourcePhys = source.GetPhyAddr();
        const uint64_t windowPhys = window.GetPhyAddr();
        if (sourcePhys == 0 || windowPhys - window.GetOffset() != sourcePhys - source.GetOffset()) {
            return Fail(described + ": physical addresses " + Hex(windowPhys) + " and " +
                        Hex(sourcePhys) + " are not of one memory");
        }
    }

    void CpuAddress() {
        PoolEntry entry = Any();
        if (!entry.buffer) {
            return;
        }
        void* apva = entry.buffer->GetApva();
        m_shared.tally.Count(Op::kApva, apva != nullptr);
        if (!HasMemory(entry) && apva != nullptr) {
            return Fail("a buffer over no memory has a CPU address");
        }
        if (m_trusted && HasMemory(entry) && apva == nullptr) {
            return Fail("a buffer over device memory has no CPU address");
        }
        // Whether the address was mapped by this call or an earlier one, asking again must return
        // the same one, also when other threads use the buffer in between.
        if (m_trusted && apva != entry.buffer->GetApva()) {
            return Fail("a second CPU address request answered another address");
        }
        Touch(*entry.buffer, apva);
    }

    void DeviceAddress() {
        PoolEntry entry = Any();
        if (!entry.buffer) {
            return;
        }
        unsigned int devType = refdevice::kFirstDevType + Below(refdevice::kDevTypeCount);
        if (Chance(12)) {
            static const unsigned int kOutside[] = {0, 1, 255, 271, 512, UINT32_MAX};
            devType = kOutside[Below(sizeof(kOutside) / sizeof(kOutside[0]))];
        }
        // Half the requests pass 0; the others pass any size from 0 up to that of the window.
        const unsigned int mapSize =
            Chance(50) ? 0 : static_cast<unsigned int>(Below64(entry.buffer->GetSize() + 1));
        const uint64_t iova = entry.buffer->GetIova(devType, mapSize);
        m_shared.tally.Count(Op::kIova, iova != 0);
        const bool served = devType >= PelkCamera::DEV_TYPE_DEFAULT && devType <= 269;
        // Holds in every mode: whatever the device is made to answer, a type outside the served
        // range must not get an address.
        if (!served && iova != 0) {
            return Fail("device type " + std::to_string(devType) + " got an address");
        }
        if (!HasMemory(entry) && iova != 0) {
            return Fail("a buffer over no memory has a device address");
        }
        if (m_strict && served && HasMemory(entry)) {
            if (iova == 0) {
                return Fail("no device address of type " + std::to_string(devType));
            }
            if (entry.buffer->GetIova(devType, mapSize) != iova) {
                return Fail("a second device address request of type " + std::to_string(devType) +
                            " answered another address");
            }
        }
    }

    void DeviceMappingSize() {
        PoolEntry entry = Any();
        if (!entry.buffer) {
            return;
        }
        // The mapping is measured from the start of the memory, not of the window. A window of 100
        // bytes at 4096 therefore needs a mapping of at least 4196 bytes.
        const uint64_t size = entry.buffer->GetIovaSize();
        m_shared.tally.Count(Op::kIovaSize, size != 0);
        if (!HasMemory(entry) && size != 0) {
            return Fail("a buffer over no memory has a device mapping");
        }
        if (m_strict && HasMemory(entry) &&
            size < entry.buffer->GetOffset() + entry.buffer->GetSize()) {
            return Fail("device mapping of " + std::to_string(size) +
                        " bytes does not cover the window's end at " +
                        std::to_string(entry.buffer->GetOffset() + entry.buffer->GetSize()));
        }
    }

    void PhysicalAddress() {
        PoolEntry entry = Any();
        if (!entry.buffer) {
            return;
        }
        const uint64_t phys = entry.buffer->GetPhyAddr();
        m_shared.tally.Count(Op::kPhyAddr, phys != 0);
        if (!HasMemory(entry) && phys != 0) {
            return Fail("a buffer over no memory has a physical address");
        }
        // An address of 0 means failure, which is acceptable while faults are injected but not
        // otherwise.
        if (m_strict && HasMemory(entry) && phys == 0) {
            return Fail("a buffer over device memory has no physical address");
        }
    }

    void CacheWhole() {
        PoolEntry entry = Any();
        if (!entry.buffer) {
            return;
        }
        const bool clean = Chance(50);
        const int status = clean ? entry.buffer->CacheClean() : entry.buffer->CacheInvalidate();
        m_shared.tally.Count(Op::kCacheWhole, status == CAMERA_BUFFER_OK);
        const bool allowed = (entry.buffer->GetUsage() & kCacheUsageMask) != 0;
        // The refusal depends on the usage alone, so it is demanded in every mode and for buffers
        // without memory too. Success is demanded only without faults and for real memory.
        if (!allowed && status != CAMERA_BUFFER_E_INVALID) {
            return Fail("cache maintenance without cache usage answered " + Hex(status));
        }
        if (m_strict && allowed && HasMemory(entry) && status != CAMERA_BUFFER_OK) {
            return Fail(std::string(clean ? "clean" : "invalidate") + " of a whole buffer of " +
                        std::to_string(entry.buffer->GetSize()) + " bytes at " +
                        std::to_string(entry.buffer->GetOffset()) + " answered " + Hex(status));
        }
    }

    void CacheRange() {
        PoolEntry entry = Any();
        if (!entry.buffer) {
            return;
        }
        const ICameraBuffer& buffer = *entry.buffer;
        const uint64_t start = buffer.GetOffset();
        const uint64_t size = buffer.GetSize();
        // The offset is absolute, as in Window. For an empty buffer Below64 gives 0, which leaves
        // one byte at the start; InsideWindow finds that outside a window of size 0, so a refusal
        // is expected.
        uint64_t offset = start + Below64(size);
        uint64_t length = 1 + Below64(start + size - offset);
        // Half the draws keep the range made above. The others make it empty, start it before the
        // window, run it past the end or give it a length that wraps round.
        switch (Below(8)) {
            case 0:
                length = 0;
                break;
            case 1:
                offset = start == 0 ? UINT64_MAX - Below64(kPage) : Below64(start);
                break;
            case 2:
                length = start + size - offset + 1 + Below64(kPage);
                break;
            case 3:
                length = UINT64_MAX - Below64(kPage);
                break;
            default:
                break;
        }
        const bool clean = Chance(50);
        // Both calls take the length first and the offset second. Swapping them would compile
        // without complaint, since both are 64-bit numbers.
        const int status = clean ? buffer.LocalCacheClean(length, offset)
                                 : buffer.CacheInvalidateLocal(length, offset);
        m_shared.tally.Count(Op::kCacheRange, status == CAMERA_BUFFER_OK);
        const bool allowed = (buffer.GetUsage() & kCacheUsageMask) != 0;
        // An invalid range and a missing cache usage are both to be answered with the same status,
        // so the check below joins them and tells them apart only in its message.
        const bool inside = InsideWindow(offset, length, start, size);
        const std::string described = std::string(clean ? "clean" : "invalidate") + " of " +
                                      std::to_string(length) + " bytes at " +
                                      std::to_string(offset) + " in a window of " +
                                      std::to_string(size) + " at " + std::to_string(start);
        if ((!allowed || !inside) && status != CAMERA_BUFFER_E_INVALID) {
            return Fail(described + (allowed ? "" : " without cache usage") + " answered " +
                        Hex(status));
        }
        if (m_strict && allowed && inside && HasMemory(entry) && status != CAMERA_BUFFER_OK) {
            return Fail(described + " answered " + Hex(status));
        }
    }

    void SecureTa() {
        const int opened = CameraBufferInterface::OpenSecTa();
        m_shared.tally.Count(Op::kSecureTa, opened == CAMERA_BUFFER_OK);
        if (opened != CAMERA_BUFFER_OK) {
            if (m_strict) {
                Fail("opening the secure TA answered " + Hex(opened));
            }
            return;
        }
        // Counted as soon as the open is answered with success, even in a mode where that answer
        // may be untrue. The final check corrects for such answers with the hits of the fault
        // rotation.
        m_shared.tally.taOpened.fetch_add(1, std::memory_order_relaxed);
        const int closed = CameraBufferInterface::CloseSecTa();
        // A failed close adds nothing, so the difference of the two counters is the number of
        // sessions expected to remain open.
        if (closed == CAMERA_BUFFER_OK) {
            m_shared.tally.taClosed.fetch_add(1, std::memory_order_relaxed);
        } else if (m_strict) {
            Fail("closing the secure TA answered " + Hex(closed));
        }
    }

    Shared& m_shared;
    uint32_t m_index;
    uint32_t m_op = 0;
    std::mt19937_64 m_random;
    // No faults: every request that can succeed does.
    bool m_strict;
    // The device either serves a request or says it did not: what it answers is true.
    bool m_trusted;
};

// Holds what one run needs and asks the device directly whether a reported resource exists.
// Members are destroyed in reverse order, so the log hook goes before the device library is
// closed, and the descriptor limit is set back after that.
class StressTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_device.Error(), "");
        ASSERT_TRUE(m_stdin.Open()) << "descriptor 0 must stay taken for the run";
        // The final checks compare absolute numbers, so resources left from before the run would
        // be taken for leaks of this one.
        ASSERT_TRUE(m_device.Control()->GetOutstanding().Empty());
        std::printf("stress run: %s (descriptor limit %" PRIu64 ")\n", m_config.Replay().c_str(),
                    DescriptorLimit::Current());
    }

    // A leak report names something the device still holds: the descriptor of an allocation.
    bool DeviceHoldsDescriptor(int32_t fd) const {
        // The device makes a native handle for a descriptor of its own and answers null otherwise,
        // which turns the attempt into a question. The probe is given back at once.
        DeviceNativeHandle probe(m_device.Control(), fd, 0);
        return probe.Get() != nullptr;
    }

    // ... or a CPU mapping made through `fd`, found by asking the device to maintain its first
    // byte, which it does only inside a mapping of that memory.
    bool DeviceHoldsCpuMapping(int32_t fd, uint64_t apva) const {
        auto request = std::make_shared<PelkCamera::IonReqSync>();
        request->fd = fd;
        request->apva = apva;
        request->size = 1;
        request->op = PelkCamera::ION_SYNC_CLEAN;
        // An address of 0 cannot name a mapping and is answered without asking the device.
        return apva != 0 && m_device.Device()->SendRequest(request) == 0;
    }

    // Gives back an import the library could not; true when the device still held it.
    bool GiveBack(const ImportRecord& import) const {
        auto request = std::make_shared<PelkCamera::IonReqUnImport>();
        request->importId = import.importId;
        request->fd = import.fd;
        request->apva = import.apva;
        request->size = import.size;
        // The request really un-imports, so it changes what the device holds. It belongs after the
        // leak checks, and the numbers from before have to be read first.
        return import.importId >= 0 && m_device.Device()->SendRequest(request) == 0;
    }

    StressConfig m_config = StressConfig::FromEnvironment();
    DescriptorLimit m_descriptors;
    DeviceLibrary m_device;
    StandardInput m_stdin;
    StressLog m_log;
};

TEST_F(StressTest, MixedOperationsLeaveNothingUnreported) {
    SCOPED_TRACE("repeat with " + m_config.Replay());
    refdevice::ReferenceDeviceControl* control = m_device.Control();
    // Four slots per thread, 256 for the default 64 threads, so threads meet on the same buffers
    // often. All slots start empty, and an operation that draws an empty one returns without being
    // counted.
    BufferPool pool(4 * static_cast<size_t>(m_config.threads));
    Findings findings;
    Tally tally;
    Shared shared{m_config, pool, control, findings, tally, {}, {}};
    FaultRotation rotation(control, m_config.faults, m_config.seed);

    rotation.Start();
    {
        std::vector<std::thread> workers;
        workers.reserve(m_config.threads);
        for (uint32_t index = 0; index < m_config.threads; ++index) {
            // The index is captured by value because the loop changes it while the threads start;
            // shared is captured by reference and outlives them, as they are joined below.
            workers.emplace_back([&shared, index] { Worker(shared, index).Run(); });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    // The workers are done before the rotation stops, and it stops before the pool is emptied. The
    // vector returned by TakeAll is a temporary, so the last buffers are released in that very
    // statement, ahead of all the counts read below.
    rotation.Stop();
    // The last buffers go in an order of their own, on this thread.
    pool.TakeAll();

    for (size_t op = 0; op < static_cast<size_t>(Op::kCount); ++op) {
        std::printf("  %-15s %8" PRIu64 " (%" PRIu64 " succeeded)\n", kOpNames[op],
                    tally.ops[op].load(), tally.succeeded[op].load());
    }
    std::printf("  fault plans %" PRIu64 "; counted hits:", rotation.Plans());
    for (uint32_t type = 1; type <= FaultRotation::kTypes; ++type) {
        if (FaultRotation::Counted(type)) {
            std::printf(" type %u: %" PRIu64, type, rotation.Hits(type));
        }
    }
    std::printf("\n");

    EXPECT_EQ(findings.Count(), 0U) << "operations that went wrong:\n"
                                    << findings.Text() << "latest log lines:\n"
                                    << m_log.Recent();

    // Hits that the device answered "done" without doing the work hold resources nobody
    // reported; hits that failed an un-import hold an import the library could only log.
    const bool empty = m_config.faults == FaultMode::kEmpty;
    const bool fail = m_config.faults == FaultMode::kFail;
    // At most one of the two helpers gives anything but zero in a run, and without faults both
    // give zero. The expectations below can therefore add both terms in one formula for all modes.
    auto lies = [&](uint32_t type) { return empty ? rotation.Hits(type) : 0; };
    auto failures = [&](uint32_t type) { return fail ? rotation.Hits(type) : 0; };

    PelkCamera::CameraHandleMonitorTestPeer registry(PelkCamera::CameraHandleMonitor::Instance());
    // Taken before the left-over imports are given back. Checks about what the library left behind
    // use this snapshot; afterImports is for what remains afterwards.
    const refdevice::Outstanding left = control->GetOutstanding();
    const auto leaked = registry.LeakedRecords();
    const std::vector<std::string> reports = m_log.LeakReports();
    std::printf("  %zu records kept as leaked; left on the device: %s\n", leaked.size(),
                Describe(left).c_str());

    EXPECT_EQ(registry.LiveRecordCount(), 0U) << "handles still registered after every buffer went";

    // A handle leaks only when a release of its own fails or is answered without being done:
    // with no faults nothing may leak, and never more handles than such releases were hit.
    const uint64_t failedReleases = rotation.MostHits(PelkCamera::ION_REQ_FREE) +
                                    rotation.MostHits(PelkCamera::ION_REQ_UNMAP_APVA) +
                                    rotation.MostHits(PelkCamera::ION_REQ_UNMAP_IOVA) +
                                    rotation.MostHits(PelkCamera::ION_REQ_RESET_SEC_MEM);
    EXPECT_LE(leaked.size(), failedReleases)
        << "handles kept as leaked although at most " << failedReleases
        << " of their releases were failed or emptied; the device last refused: "
        << control->LastRefusal();

    // Every record kept after a leak was reported once, with what it still held.
    std::multiset<std::string> expectedReports;
    for (const auto& entry : leaked) {
        const auto& record = entry.second;
        char tail[256];
        // Builds the text a report of this record should end with, so the comparison covers the
        // flags, the handle and the requestor at once. The format has to match the library's
        // message exactly.
        snprintf(tail, sizeof(tail),
                 "productFd(%d), productIova(%d), productApva(%d), handle(%p), requestor(%s)",
                 record.productFd ? 1 : 0, record.productIova ? 1 : 0, record.productApva ? 1 : 0,
                 LowBits(entry.first), record.requestor.c_str());
        expectedReports.insert(tail);
    }
    std::multiset<std::string> madeReports;
    for (const std::string& report : reports) {
        const size_t at = report.find("productFd(");
        // Cuts off everything before the common part. A report without it is kept whole, matches
        // no record and so appears among the unkept ones.
        madeReports.insert(at == std::string::npos ? report : report.substr(at));
    }
    std::vector<std::string> unkept;
    std::vector<std::string> unreported;
    // set_difference needs sorted input, which a multiset gives. It also respects repetitions: one
    // record reported twice leaves one report in unkept.
    std::set_difference(madeReports.begin(), madeReports.end(), expectedReports.begin(),
                        expectedReports.end(), std::back_inserter(unkept));
    std::set_difference(expectedReports.begin(), expectedReports.end(), madeReports.begin(),
                        madeReports.end(), std::back_inserter(unreported));
    EXPECT_TRUE(unkept.empty() && unreported.empty())
        << unkept.size()
        << " leak reports without a kept record (first: " << (unkept.empty() ? "-" : unkept.front())
        << "), " << unreported.size() << " kept records never reported (first: "
        << (unreported.empty() ? "-" : unreported.front()) << ")";

    // Every report is true: the device still holds what the record says it does.
    std::set<int32_t> leakedFds;
    uint32_t leakedCpuMappings = 0;
    uint64_t leakedBytes = 0;
    std::set<const void*> leakedKeys;
    size_t falseReports = 0;
    std::string falseExamples;
    auto falseReport = [&](const std::string& text) {
        // All false reports are counted, but the text of the first ten is enough for the message.
        if (falseReports++ < 10) {
            falseExamples += "  " + text + "\n";
        }
    };
    for (const auto& entry : leaked) {
        const auto& record = entry.second;
        // Kept for the split sets checked at the end, where a source or window that leaked is
        // allowed to remain.
        leakedKeys.insert(entry.first);
        leakedBytes += record.countedSize;
        if (!record.productFd && !record.productApva && !record.productIova) {
            falseReport(record.requestor + " was kept as leaked although it held nothing");
        }
        if (record.productFd && !DeviceHoldsDescriptor(record.fd)) {
            falseReport(record.requestor + " reported descriptor " + std::to_string(record.fd) +
                        ", which the device does not hold");
        } else if (record.productFd) {
            // Each descriptor may have one record that claims it. A second would also make the set
            // smaller than the number of records and upset the descriptor count below.
            EXPECT_TRUE(leakedFds.insert(record.fd).second)
                << "two leak reports name descriptor " << record.fd;
        }
        if (record.productApva && !DeviceHoldsCpuMapping(record.fd, record.apva)) {
            falseReport(record.requestor + " reported CPU mapping " + Hex(record.apva) +
                        " of descriptor " + std::to_string(record.fd) +
                        ", which the device does not hold");
        } else if (record.productApva) {
            ++leakedCpuMappings;
        }
    }
    EXPECT_EQ(falseReports, 0U) << "leak reports of " << leaked.size()
                                << " kept records name resources the device does not hold:\n"
                                << falseExamples;

    // And the reports are complete: the device holds no allocation nobody reported. Whatever
    // else it holds hangs off those descriptors, since it frees none that still has mappings.
    EXPECT_EQ(left.allocDescriptors, leakedFds.size() + lies(PelkCamera::ION_REQ_FREE))
        << leakedFds.size() << " descriptors reported leaked, " << lies(PelkCamera::ION_REQ_FREE)
        << " frees answered without being done";

    // Imports are not in the registry; a failed un-import is only logged.
    EXPECT_EQ(m_log.FailedUnimports(), failures(PelkCamera::ION_REQ_UNIMPORT))
        << "logged failures to un-import do not match the un-imports that failed";
    uint32_t givenBack = 0;
    {
        base::MutexLocker lock(shared.importMutex);
        for (const ImportRecord& import : shared.imports) {
            // Tries every import of the run, including those the library has already returned. The
            // device refuses these, so the sum counts the ones it still held.
            givenBack += GiveBack(import) ? 1 : 0;
        }
    }
    EXPECT_EQ(givenBack, left.imports) << "the device holds imports the library never made";
    // An import can stay behind in two ways: the un-import failed, or it was answered as done
    // without being done. Without faults both terms are zero.
    EXPECT_EQ(left.imports,
              failures(PelkCamera::ION_REQ_UNIMPORT) + lies(PelkCamera::ION_REQ_UNIMPORT))
        << "imports left on the device";
    const refdevice::Outstanding afterImports = control->GetOutstanding();
    // Mappings hang off descriptors: with no descriptor left, nothing may be.
    if (afterImports.allocDescriptors == 0) {
        EXPECT_TRUE(afterImports.Empty())
            << "held without a descriptor: " << Describe(afterImports);
    }
    // Nothing reported and nothing done behind the library's back: nothing may be left at all.
    uint64_t unreportable = 0;
    // Requests answered without being done leave things behind that the library cannot know of, so
    // the strict check that follows is skipped when there was any such hit.
    for (uint32_t type = 1; type <= FaultRotation::kTypes; ++type) {
        unreportable += lies(type);
    }
    if (leaked.empty() && m_log.FailedUnimports() == 0 && unreportable == 0) {
        EXPECT_TRUE(left.Empty()) << "left on the device: " << Describe(left);
    }
    // Read from the later snapshot, so whatever went with the returned imports no longer counts.
    // What remains must be mappings reported as leaked or unmappings that were only claimed to be
    // done.
    EXPECT_EQ(afterImports.cpuMappings, leakedCpuMappings + lies(PelkCamera::ION_REQ_UNMAP_APVA))
        << leakedCpuMappings << " CPU mappings reported leaked, "
        << lies(PelkCamera::ION_REQ_UNMAP_APVA) << " unmappings answered without being done";

    // If 100 opens and 98 closes succeeded, 2 sessions remain. In the mode with emptied answers, a
    // close that was not done adds one and an open that was not done takes one away: 100 and 100
    // with 3 such closes and 1 such open leave 2.
    EXPECT_EQ(control->SecureTaOpenCount(), tally.taOpened.load() - tally.taClosed.load() +
                                                lies(PelkCamera::ION_REQ_CLOSE_SEC_TA) -
                                                lies(PelkCamera::ION_REQ_OPEN_SEC_TA))
        << "secure TA sessions left open";

    // The registry's totals: only what the kept records still count.
    EXPECT_EQ(CameraBufferInterface::GetTotalAllocSize(), leakedBytes)
        << "allocated bytes still counted";
    // The total from the public interface and the one read through the test peer must both equal
    // the bytes the leaked records still count, so a release that forgot to subtract its size
    // shows here.
    EXPECT_EQ(registry.TotalAllocSize(), leakedBytes) << "the registry's own total disagrees";
    size_t strayDerived = 0;
    std::vector<const void*> straySources;
    // Each set lists the handles cut from one source. When a source goes, its set must go too, and
    // when a derived handle goes it must leave the set; leaked handles are the one exception on
    // either side.
    for (const auto& set : registry.SplitSets()) {
        if (leakedKeys.count(set.first) == 0) {
            straySources.push_back(set.first);
        }
        for (const void* derived : set.second) {
            strayDerived += leakedKeys.count(derived) == 0 ? 1 : 0;
        }
    }
    size_t strayEmpty = 0;
    for (const auto& set : registry.SplitSets()) {
        // Counted for the message: an empty set left behind means the derived handles signed off
        // but the set itself was not removed.
        strayEmpty += leakedKeys.count(set.first) == 0 && set.second.empty() ? 1 : 0;
    }
    EXPECT_EQ(straySources.size(), 0U)
        << "split sets remain for sources that are gone and were not reported leaked ("
        << strayEmpty << " of them empty; " << registry.SplitSetCount() << " sets in all)";
    EXPECT_EQ(strayDerived, 0U) << "split sets still list handles that are gone";

    // The checks above do not stop the test when they fail, so this cleanup is reached after them.
    // It comes last because it wipes the device state they read.
    control->ReleaseAll();
    control->ClearFaults();
}

}  // namespace
}  // namespace stress
