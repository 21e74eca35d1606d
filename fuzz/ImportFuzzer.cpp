// Arbitrary native handles imported: any version, any number of descriptors and integers, any
// values, descriptors of device memory, of other memory, of no memory and not open at all. An
// import succeeds exactly for a handle the device can import; an imported buffer describes the
// memory the handle names; and once it is gone, neither the device nor the process holds more
// than before.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cutils/native_handle.h>

#include "CameraBufferInterface.h"
#include "FuzzSupport.h"

namespace {

using fuzzsupport::Require;
using PelkCamera::CameraBufferInterface;
using PelkCamera::ICameraBuffer;

constexpr int kMaxFds = 4;
constexpr int kMaxInts = 12;

// Descriptors the handles are made of, open for the life of the process.
struct Descriptors {
    fuzzsupport::Device device;
    std::shared_ptr<ICameraBuffer> memory;  // device memory every valid handle names
    int deviceFd = -1;                      // a duplicate of its descriptor
    int foreignFd = -1;                     // memory the device did not make
    int nullFd = -1;                        // no memory at all
    uint64_t memorySize = 0;
    uint64_t memoryUsage = 0;
    refdevice::Outstanding baseline;
};

Descriptors* g_fds = nullptr;

bool SameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int PickFd(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1:
            return g_fds->deviceFd;
        case 2:
            return g_fds->foreignFd;
        case 3:
            return g_fds->nullFd;
        case 4:
            return -1;
        default:
            return input.ConsumeIntegral<int>();
    }
}

// The integers of a handle of the memory, each replaced now and then by anything.
int PickInt(FuzzedDataProvider& input, int index) {
    const uint64_t size = g_fds->memorySize;
    const uint64_t usage = g_fds->memoryUsage;
    const int fitting[refdevice::kNativeHandleInts] = {
        640,
        480,
        640,
        0x10D,
        static_cast<int>(static_cast<uint32_t>(usage)),
        static_cast<int>(static_cast<uint32_t>(usage >> 32)),
        static_cast<int>(static_cast<uint32_t>(size)),
        static_cast<int>(static_cast<uint32_t>(size >> 32))};
    if (index < refdevice::kNativeHandleInts && input.ConsumeIntegralInRange<int>(0, 3) != 0) {
        return fitting[index];
    }
    return input.ConsumeIntegral<int>();
}

struct HandleDeleter {
    void operator()(native_handle_t* handle) const {
        handle->version = sizeof(native_handle_t);
        native_handle_delete(handle);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::QuietLog();
    g_fds = new Descriptors;
    g_fds->device = fuzzsupport::LoadDevice();
    g_fds->memory = CameraBufferInterface::AllocCamBuffer(640, 480, 0x10D, 0x1, "fuzz-memory");
    Require(g_fds->memory != nullptr, "no device memory to import");
    g_fds->memorySize = g_fds->memory->GetSize();
    g_fds->memoryUsage = g_fds->memory->GetUsage();
    g_fds->deviceFd = fcntl(g_fds->memory->GetSharedFd(), F_DUPFD_CLOEXEC, 0);
    g_fds->foreignFd = memfd_create("fuzz-foreign", MFD_CLOEXEC);
    Require(g_fds->foreignFd >= 0 && ftruncate(g_fds->foreignFd, 65536) == 0, "no foreign memory");
    g_fds->nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    Require(g_fds->deviceFd >= 0 && g_fds->nullFd >= 0, "no descriptors to import");
    g_fds->baseline = g_fds->device.control->GetOutstanding();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int openBefore = fuzzsupport::OpenDescriptorCount();
    const int numFds = input.ConsumeIntegralInRange<int>(0, kMaxFds);
    const int numInts = input.ConsumeIntegralInRange<int>(0, kMaxInts);
    std::unique_ptr<native_handle_t, HandleDeleter> handle(native_handle_create(numFds, numInts));
    Require(handle != nullptr, "no native handle");
    for (int i = 0; i < numFds; ++i) {
        handle->data[i] = PickFd(input);
    }
    for (int i = 0; i < numInts; ++i) {
        handle->data[numFds + i] = PickInt(input, i);
    }
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
        handle->version = input.ConsumeIntegral<int>();
    }

    // What the device imports: one descriptor of its memory and its eight integers, a size
    // inside the memory and the memory's protection.
    bool importable = handle->version == static_cast<int>(sizeof(native_handle_t)) &&
                      numFds == refdevice::kNativeHandleFds &&
                      numInts == refdevice::kNativeHandleInts &&
                      SameFile(handle->data[0], g_fds->deviceFd);
    uint64_t claimedSize = 0;
    if (importable) {
        const int* ints = handle->data + numFds;
        claimedSize = static_cast<uint32_t>(ints[refdevice::kIntSizeLow]) |
                      static_cast<uint64_t>(static_cast<uint32_t>(ints[refdevice::kIntSizeHigh]))
                          << 32;
        const uint64_t usage =
            static_cast<uint32_t>(ints[refdevice::kIntUsageLow]) |
            static_cast<uint64_t>(static_cast<uint32_t>(ints[refdevice::kIntUsageHigh])) << 32;
        importable = claimedSize != 0 && claimedSize <= g_fds->memorySize &&
                     ((usage ^ g_fds->memoryUsage) & refdevice::kUsageProtected) == 0;
    }

    {
        std::shared_ptr<ICameraBuffer> imported =
            CameraBufferInterface::ImportCamBuffer(handle.get(), "fuzz-import");
        Require((imported != nullptr) == importable,
                std::string(imported ? "imported" : "refused") + " a handle of " +
                    std::to_string(numFds) + " descriptors and " + std::to_string(numInts) +
                    " integers");
        if (imported) {
            Require(imported->GetSize() == claimedSize, "the import's size is not the handle's");
            auto* bytes = static_cast<unsigned char*>(imported->GetApva());
            Require(bytes != nullptr, "an import of mappable memory has no CPU address");
            Require(bytes[0] == static_cast<unsigned char*>(g_fds->memory->GetApva())[0],
                    "the import shows other memory than the handle's");
            bytes[imported->GetSize() - 1] = 0x42;
            Require(imported->GetIova(input.ConsumeIntegralInRange<unsigned int>(256, 269), 0) != 0,
                    "an import has no device address");
            Require(imported->GetPhyAddr() != 0, "an import has no physical address");
            const bool cached = (imported->GetUsage() & 0x5) != 0;
            Require(imported->CacheClean() == (cached ? 0 : PelkCamera::CAMERA_BUFFER_E_INVALID),
                    "whole maintenance of an import answered wrongly");
        }
    }
    const refdevice::Outstanding now = g_fds->device.control->GetOutstanding();
    Require(fuzzsupport::SameCounts(now, g_fds->baseline),
            "an import left something on the device: " + fuzzsupport::Describe(now) +
                " instead of " + fuzzsupport::Describe(g_fds->baseline));
    Require(fuzzsupport::OpenDescriptorCount() == openBefore,
            "an import left a descriptor open in the process");
    return 0;
}
