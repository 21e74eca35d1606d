/*
 * Supplies what the device tests share: small helpers that ask the kernel about descriptors and
 * mappings, and a fixture that loads the device library and talks to it. The fixture's request
 * methods each fill one record, pass it through Send and copy the answer out of the same record.
 * SetUp notes the descriptor count and the strict mode, and TearDown compares or restores them. A
 * test therefore has to release all that it obtained, or it fails at the end even if its own
 * checks passed.
 */
#pragma once

// Drives the built reference device directly with request records, as the library would.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Descriptors.h"
#include "OutstandingText.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"
#include "UniqueFd.h"

namespace refdevicetest {

using namespace PelkCamera;
using refdevice::Outstanding;

constexpr uint64_t kUsageCpu = 0x3;
constexpr uint64_t kUsageProtected = refdevice::kUsageProtected;

inline uint64_t PageSize() {
    return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}
// Rounds up to whole pages. With 4096-byte pages, 1 and 4096 give 4096, 4097 gives 8192 and 0
// stays 0. Sizes within a page of the 64-bit limit would wrap.
inline uint64_t PageRound(uint64_t size) {
    return (size + PageSize() - 1) / PageSize() * PageSize();
}
// Index into the per-type counters of Outstanding. The type must not lie below kFirstDevType,
// since the unsigned difference would wrap to a huge index.
inline uint32_t DevIndex(uint32_t devType) {
    return devType - refdevice::kFirstDevType;
}

using base::UniqueFd;
using testsupport::Describe;
using testsupport::OpenDescriptorCount;

// Tells only that the number is in use. After a close, the same number may already belong to
// another file.
inline bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Device and inode number together identify a file, so two different descriptors of one buffer
// compare equal. If either descriptor cannot be examined the answer is false.
inline bool SameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Memory the device did not make.
inline UniqueFd ForeignMemory(uint64_t size) {
    // A new memfd is empty, so ftruncate has to give it its size. On failure the result holds no
    // valid descriptor, and the caller should check Get() before using it.
    UniqueFd fd(memfd_create("foreign", MFD_CLOEXEC));
    if (fd.Get() >= 0 && ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
        return UniqueFd();
    }
    return fd;
}

// CPU mappings of device memory as the kernel sees them (memfds are named "camera:...").
inline int DeviceMemoryMappingCount() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        // Searches within the line because the kernel puts addresses and flags before the name and
        // may add text after it. One line is one mapping, so a buffer mapped twice counts twice.
        count += line.find("/memfd:camera:") != std::string::npos ? 1 : 0;
    }
    return count;
}

// The length of the kernel's mapping that starts at `address`; 0 when none starts there.
inline uint64_t MappedLength(uint64_t address) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        // Lines begin with a hexadecimal range, start-end. For 7f0000001000-7f0000004000 and
        // address 0x7f0000001000 the answer is 0x3000. An address inside the range does not match.
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && start == address) {
            return end - start;
        }
    }
    return 0;
}

// Loads the device library of this build by its path and checks after every test that the
// device holds nothing and that no descriptor or device-memory mapping is left in the process.
class RefDeviceTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves this method at once, so the pointers not yet fetched stay null.
    void SetUp() override {
        m_library = dlopen(REFDEVICE_LIBRARY_PATH, RTLD_NOW);
        ASSERT_NE(m_library, nullptr) << dlerror();
        auto getDevice =
            reinterpret_cast<GetPlatformIonDeviceFn>(dlsym(m_library, "GetPlatformIonDevice"));
        auto getControl = reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(
            dlsym(m_library, "GetReferenceDeviceControl"));
        ASSERT_NE(getDevice, nullptr);
        ASSERT_NE(getControl, nullptr);
        device = getDevice();
        control = getControl();
        ASSERT_NE(device, nullptr);
        ASSERT_NE(control, nullptr);
        // Taken after the library is loaded and its device fetched, so descriptors opened by that
        // are not mistaken for ones the test left behind.
        m_descriptorsBefore = OpenDescriptorCount();
        m_strictBefore = control->IsStrict();
    }

    void TearDown() override {
        // SetUp stopped before it had a device, so there is nothing to check.
        if (device == nullptr) {
            return;
        }
        // Has to be read before ReleaseAll, which would hide what the test left behind.
        Outstanding left = control->GetOutstanding();
        EXPECT_TRUE(left.Empty()) << Describe(left);
        EXPECT_EQ(OpenDescriptorCount(), m_descriptorsBefore);
        EXPECT_EQ(DeviceMemoryMappingCount(), 0);
        // Cleans up after a failed test as well, so that its buffers and fault plans do not reach
        // the next one.
        control->ReleaseAll();
        control->ClearFaults();
        control->SetStrict(m_strictBefore);  // a case may switch the mode it tests
        dlclose(m_library);
    }

    int32_t Send(std::shared_ptr<IonRequest> request) { return device->SendRequest(request); }

    // The descriptor is copied out whatever the status is, so after a failure the caller's old
    // value is gone. The size goes to the device as given, without rounding, and the picture
    // values have defaults for tests that care only about memory.
    int32_t Alloc(uint64_t size, uint64_t usage, int32_t* fd, uint32_t width = 64,
                  uint32_t height = 32, uint32_t format = 0x10D) {
        auto request = std::make_shared<IonReqAlloc>();
        request->size = size;
        request->usage = usage;
        request->width = width;
        request->height = height;
        request->format = format;
        request->requestor = "refdevice-test";
        int32_t status = Send(request);
        *fd = request->fd;
        return status;
    }

    int32_t Free(int32_t fd, uint8_t isAllocFd = 1) {
        auto request = std::make_shared<IonReqFree>();
        request->fd = fd;
        request->isAllocFd = isAllocFd;
        return Send(request);
    }

    int32_t MapCpu(int32_t fd, uint64_t size, uint64_t* apva) {
        auto request = std::make_shared<IonReqMapApva>();
        request->fd = fd;
        request->size = size;
        request->requestor = "refdevice-test";
        int32_t status = Send(request);
        *apva = request->apva;
        return status;
    }

    // Takes the size and address again, since the fixture remembers no mappings: the caller keeps
    // what MapCpu answered.
    int32_t UnmapCpu(int32_t fd, uint64_t size, uint64_t apva) {
        auto request = std::make_shared<IonReqUnMapApva>();
        request->fd = fd;
        request->size = size;
        request->apva = apva;
        return Send(request);
    }

    // Both outputs are overwritten even on failure. A null iovaSize means that the caller does not
    // need the length, while iova must point somewhere.
    int32_t MapDevice(int32_t fd, uint32_t devType, uint64_t* iova, uint64_t* iovaSize = nullptr,
                      uint32_t mapSize = 0) {
        auto request = std::make_shared<IonReqMapIova>();
        request->fd = fd;
        request->devType = devType;
        request->mapSize = mapSize;
        int32_t status = Send(request);
        *iova = request->iova;
        if (iovaSize != nullptr) {
            *iovaSize = request->iovaSize;
        }
        return status;
    }

    // The tests unmap both with the mapped length and with the default size of 0, and expect
    // success from either.
    int32_t UnmapDevice(int32_t fd, uint32_t devType, uint64_t iova, uint64_t size = 0) {
        auto request = std::make_shared<IonReqUnMapIova>();
        request->fd = fd;
        request->devType = devType;
        request->iova = iova;
        request->size = size;
        return Send(request);
    }

    int32_t PhysicalAddress(int32_t fd, uint64_t* phyAddr) {
        auto request = std::make_shared<IonReqPhyAddr>();
        request->fd = fd;
        int32_t status = Send(request);
        *phyAddr = request->phyAddr;
        return status;
    }

    // The usage is fixed to the protected one, so the test decides only by its choice of buffer
    // whether the two agree.
    int32_t SetSecure(int32_t fd, uint64_t size, uint64_t* iova) {
        auto request = std::make_shared<IonReqSetSecMem>();
        request->fd = fd;
        request->size = size;
        request->usage = kUsageProtected;
        int32_t status = Send(request);
        *iova = request->iova;
        return status;
    }

    int32_t ResetSecure(int32_t fd, uint64_t size, uint64_t iova) {
        auto request = std::make_shared<IonReqResetSecMem>();
        request->fd = fd;
        request->size = size;
        request->iova = iova;
        return Send(request);
    }

    int32_t Sync(int32_t fd, uint64_t apva, uint64_t size, uint32_t op = ION_SYNC_CLEAN) {
        auto request = std::make_shared<IonReqSync>();
        request->fd = fd;
        request->apva = apva;
        request->size = size;
        request->op = op;
        return Send(request);
    }

    int32_t SyncLocal(int32_t fd, uint64_t apva, uint64_t offset, uint64_t length,
                      uint32_t op = ION_SYNC_INVALIDATE) {
        auto request = std::make_shared<IonReqSyncLocal>();
        request->fd = fd;
        request->apva = apva;
        request->offset = offset;
        request->length = length;
        request->op = op;
        return Send(request);
    }

    // Returns the whole record and not just an address, because UnImport needs four of its fields
    // to undo the import. The record comes back even when the request failed, so check the status
    // before using it.
    std::shared_ptr<IonReqImport> Import(const native_handle* handle, int32_t* status) {
        auto request = std::make_shared<IonReqImport>();
        request->nativeHandle = handle;
        *status = Send(request);
        return request;
    }

    int32_t UnImport(const IonReqImport& imported) {
        return UnImport(imported.importId, imported.fd, imported.apva, imported.size);
    }

    // Takes the four values singly, so a test can also send a combination that no import answered.
    int32_t UnImport(int32_t importId, int32_t fd, uint64_t apva, uint64_t size) {
        auto request = std::make_shared<IonReqUnImport>();
        request->importId = importId;
        request->fd = fd;
        request->apva = apva;
        request->size = size;
        return Send(request);
    }

    PlatformIonDevice* device = nullptr;
    refdevice::ReferenceDeviceControl* control = nullptr;

private:
    // Kept so that TearDown can close the library, which it does last because device and control
    // point into it.
    void* m_library = nullptr;
    int m_descriptorsBefore = 0;
    bool m_strictBefore = false;
};

}  // namespace refdevicetest
