// Arbitrary windows cut out of real buffers on the reference device, windows of those windows,
// clones, and cache maintenance of arbitrary ranges of them. A window is cut exactly when it
// lies inside its source's window; its CPU and device addresses are its source's moved by the
// difference of their offsets and stay inside the memory; a range is maintained exactly when it
// lies inside the buffer's window; and once the derived buffers are gone, the device holds no
// more than it did for the sources alone.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CameraBufferInterface.h"
#include "CameraHandleMonitor.h"
#include "CameraHandleMonitorTestPeer.h"
#include "FuzzSupport.h"

namespace {

using fuzzsupport::Require;
using PelkCamera::CAMERA_BUFFER_E_INVALID;
using PelkCamera::CAMERA_BUFFER_OK;
using PelkCamera::CameraBufferInterface;
using PelkCamera::ICameraBuffer;
using PelkCamera::InputBufInfo;
using Wide = unsigned __int128;

constexpr size_t kMaxBuffers = 24;

// Buffers that own their memory, for the life of the process: one YUV image, one blob of a few
// pages and one without cache usage.
struct Sources {
    fuzzsupport::Device device;
    std::vector<std::shared_ptr<ICameraBuffer>> buffers;
    // What the device holds for the sources alone, once every device type has been mapped.
    refdevice::Outstanding baseline;
};

Sources* g_sources = nullptr;

bool Inside(uint64_t offset, uint64_t size, uint64_t windowOffset, uint64_t windowSize) {
    return size != 0 && offset >= windowOffset &&
           Wide{offset} + size <= Wide{windowOffset} + windowSize;
}

// Offsets and sizes near the edges of `window` most of the time, anything otherwise.
uint64_t Near(FuzzedDataProvider& input, uint64_t edge) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return edge + input.ConsumeIntegralInRange<uint64_t>(0, 8192);
        case 1:
            return edge - input.ConsumeIntegralInRange<uint64_t>(0, 8192);
        case 2:
            return input.ConsumeIntegral<uint64_t>();
        default:
            return edge;
    }
}

// A buffer's addresses are those of the source that owns its memory, moved by its offset.
void CheckAddresses(const ICameraBuffer& buffer, const ICameraBuffer& owner,
                    const std::string& what) {
    auto* apva = static_cast<unsigned char*>(buffer.GetApva());
    Require(apva != nullptr, "no CPU address: " + what);
    Require(apva == static_cast<unsigned char*>(owner.GetApva()) + buffer.GetOffset(),
            "CPU address off the window: " + what);
    Require(Wide{buffer.GetOffset()} + buffer.GetSize() <= owner.GetSize(),
            "window past the memory: " + what);
    // Inside the memory, so these stores land in the mapping.
    apva[0] = 0x5A;
    apva[buffer.GetSize() - 1] = 0xA5;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::QuietLog();
    g_sources = new Sources{fuzzsupport::LoadDevice(), {}, {}};
    g_sources->buffers.push_back(
        CameraBufferInterface::AllocCamBuffer(640, 480, 0x10D, 0x1, "fuzz-image"));
    g_sources->buffers.push_back(
        CameraBufferInterface::AllocCamBuffer(5 * 4096 + 100, 1, 0x101, 0x5, "fuzz-blob"));
    g_sources->buffers.push_back(
        CameraBufferInterface::AllocCamBuffer(3 * 4096, 1, 0x101, 0x2, "fuzz-uncached"));
    for (const auto& buffer : g_sources->buffers) {
        Require(buffer != nullptr, "a source buffer could not be allocated");
        for (unsigned int devType = 256; devType <= 269; ++devType) {
            Require(buffer->GetIova(devType, 0) != 0, "a source has no device address");
        }
    }
    g_sources->baseline = g_sources->device.control->GetOutstanding();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Each buffer with the source that owns its memory.
    std::vector<std::shared_ptr<ICameraBuffer>> buffers = g_sources->buffers;
    std::vector<size_t> owners;
    for (size_t source = 0; source < g_sources->buffers.size(); ++source) {
        owners.push_back(source);
    }
    while (input.remaining_bytes() > 0) {
        const size_t at = input.ConsumeIntegralInRange<size_t>(0, buffers.size() - 1);
        const std::shared_ptr<ICameraBuffer> buffer = buffers[at];
        const size_t ownerAt = owners[at];
        const ICameraBuffer& owner = *g_sources->buffers[ownerAt];
        const uint64_t start = buffer->GetOffset();
        const uint64_t length = buffer->GetSize();
        const std::string where =
            "window of " + std::to_string(length) + " bytes at " + std::to_string(start);
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: {  // a window of it
                InputBufInfo info{};
                info.offset = Near(input, input.ConsumeBool() ? start : start + length);
                info.size = Near(input, input.ConsumeBool() ? 0 : length);
                info.width = static_cast<uint32_t>(info.size);
                info.height = 1;
                info.format = 0x101;
                info.usage = input.ConsumeIntegralInRange<uint64_t>(0, 7);
                info.stride = info.width;
                std::shared_ptr<ICameraBuffer> window =
                    CameraBufferInterface::SplitCamBuffer(buffer, info, "fuzz-window");
                const std::string what = std::to_string(info.size) + " bytes at " +
                                         std::to_string(info.offset) + " of a " + where;
                Require((window != nullptr) == Inside(info.offset, info.size, start, length),
                        std::string(window ? "cut " : "refused ") + what);
                if (!window) {
                    break;
                }
                Require(window->GetOffset() == info.offset && window->GetSize() == info.size,
                        "a window describes other bytes than asked: " + what);
                CheckAddresses(*window, owner, what);
                if (buffers.size() < kMaxBuffers) {
                    buffers.push_back(window);
                    owners.push_back(ownerAt);
                }
                break;
            }
            case 1: {  // a clone of it
                std::shared_ptr<ICameraBuffer> clone =
                    CameraBufferInterface::CloneCamBuffer(buffer, "fuzz-clone");
                Require(clone != nullptr, "no clone of a " + where);
                Require(clone->GetOffset() == start && clone->GetSize() == length,
                        "a clone describes other bytes than its source: " + where);
                CheckAddresses(*clone, owner, "clone of a " + where);
                if (buffers.size() < kMaxBuffers) {
                    buffers.push_back(clone);
                    owners.push_back(ownerAt);
                }
                break;
            }
            case 2: {  // maintenance of a range of it
                const uint64_t offset = Near(input, input.ConsumeBool() ? start : start + length);
                const uint64_t bytes = Near(input, input.ConsumeBool() ? 0 : length);
                const bool clean = input.ConsumeBool();
                const int status = clean ? buffer->LocalCacheClean(bytes, offset)
                                         : buffer->CacheInvalidateLocal(bytes, offset);
                const bool allowed = (buffer->GetUsage() & 0x5) != 0;
                const int expected = allowed && Inside(offset, bytes, start, length)
                                         ? CAMERA_BUFFER_OK
                                         : CAMERA_BUFFER_E_INVALID;
                Require(status == expected, "maintenance of " + std::to_string(bytes) +
                                                " bytes at " + std::to_string(offset) + " of a " +
                                                where + " answered " + std::to_string(status));
                break;
            }
            case 3: {  // maintenance of all of it, and its device address
                const bool allowed = (buffer->GetUsage() & 0x5) != 0;
                const int status =
                    input.ConsumeBool() ? buffer->CacheClean() : buffer->CacheInvalidate();
                Require(status == (allowed ? CAMERA_BUFFER_OK : CAMERA_BUFFER_E_INVALID),
                        "whole maintenance of a " + where + " answered " + std::to_string(status));
                const unsigned int devType = input.ConsumeIntegralInRange<unsigned int>(256, 269);
                Require(buffer->GetIova(devType, 0) == owner.GetIova(devType, 0) + start,
                        "device address of type " + std::to_string(devType) +
                            " off the window: " + where);
                break;
            }
            default:  // drop it
                if (at >= g_sources->buffers.size()) {
                    buffers.erase(buffers.begin() + static_cast<std::ptrdiff_t>(at));
                    owners.erase(owners.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
        }
    }
    buffers.clear();
    PelkCamera::CameraHandleMonitorTestPeer registry(PelkCamera::CameraHandleMonitor::Instance());
    Require(registry.LiveRecordCount() == g_sources->buffers.size(),
            "derived handles still registered after they went");
    const refdevice::Outstanding now = g_sources->device.control->GetOutstanding();
    Require(fuzzsupport::SameCounts(now, g_sources->baseline),
            "windows left something on the device: " + fuzzsupport::Describe(now) + " instead of " +
                fuzzsupport::Describe(g_sources->baseline));
    return 0;
}
