#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "AddressSpace.h"
#include "OwnedResources.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"

namespace refdevice {

// Everything the device has handed out and the work of each request on it. Not thread-safe:
// the device serves one request at a time under its lock.
//
// Memory is a sealed memfd; a piece of memory is known by its file (device and inode), so every
// descriptor of the same memory, whether from the allocation or from an import, finds the same
// buffer. Each descriptor owns what was obtained through it (CPU mappings, device-address and
// secure-address references); the buffer lives while one of the device's descriptors does.
class MemoryLedger {
public:
    explicit MemoryLedger(uint64_t pageSize);

    // One handler per request record; 0 on success, a negative errno value when refused. A
    // refused request changes nothing.
    int32_t Alloc(PelkCamera::IonReqAlloc& request);
    int32_t Free(PelkCamera::IonReqFree& request);
    int32_t MapApva(PelkCamera::IonReqMapApva& request);
    int32_t UnMapApva(PelkCamera::IonReqUnMapApva& request);
    int32_t MapIova(PelkCamera::IonReqMapIova& request);
    int32_t SetSecMem(PelkCamera::IonReqSetSecMem& request);
    int32_t UnMapIova(PelkCamera::IonReqUnMapIova& request);
    int32_t PhyAddr(PelkCamera::IonReqPhyAddr& request);
    int32_t ResetSecMem(PelkCamera::IonReqResetSecMem& request);
    int32_t Sync(PelkCamera::IonReqSync& request);
    int32_t SyncLocal(PelkCamera::IonReqSyncLocal& request);
    int32_t OpenSecTa(PelkCamera::IonReqOpenSecTa& request);
    int32_t CloseSecTa(PelkCamera::IonReqCloseSecTa& request);
    int32_t Import(PelkCamera::IonReqImport& request);
    int32_t UnImport(PelkCamera::IonReqUnImport& request);

    Outstanding Count() const;
    uint64_t HeldBytes() const;
    uint32_t SecureTaOpenCount() const { return m_secureTaOpens; }
    native_handle* MakeNativeHandle(int32_t fd, uint32_t stride);
    uint32_t ReleaseAll();

    // Records why a request was refused and returns `status`.
    int32_t Refuse(int32_t status, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const std::string& LastRefusal() const { return m_lastRefusal; }

private:
    struct FileKey {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator<(const FileKey& other) const {
            return dev != other.dev ? dev < other.dev : ino < other.ino;
        }
        bool operator==(const FileKey& other) const { return dev == other.dev && ino == other.ino; }
    };

    // An address of the buffer in one address space, shared by every map request that asked
    // for it; given back when the last reference goes.
    struct SharedAddress {
        uint64_t address = 0;
        uint32_t refs = 0;
    };

    struct Buffer {
        uint64_t size = 0;       // bytes, as allocated
        uint64_t mapLength = 0;  // size rounded up to pages: the length of a device mapping
        uint64_t usage = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t format = 0;
        uint64_t phyAddr = 0;
        std::array<SharedAddress, kDevTypeCount> iova;
        SharedAddress secure;
        uint32_t descriptors = 0;  // the device's descriptors of this memory
        bool IsProtected() const { return (usage & kUsageProtected) != 0; }
    };

    enum class DescriptorKind { kAlloc, kImport };

    struct Descriptor {
        UniqueFd fd;
        FileKey key;
        DescriptorKind kind = DescriptorKind::kAlloc;
        uint32_t cpuMappings = 0;
        std::array<uint32_t, kDevTypeCount> iovaRefs{};
        uint32_t secureRefs = 0;
        int32_t importId = -1;  // imports only: the id and the answer un-import must repeat
        uint64_t importApva = 0;
        uint64_t importSize = 0;
        bool HoldsMappings() const;
    };

    struct CpuMap {
        CpuMapping mapping;  // always the whole buffer
        int32_t ownerFd = -1;
        uint64_t requestedSize = 0;  // the size the map request gave; its unmap must repeat it
        FileKey key;
    };

    struct ImportAnswer;

    int32_t CreateMemory(uint64_t size, const std::string& requestor, bool isProtected,
                         UniqueFd* memory);
    // Finds the device's descriptor `fd` (still the file it was) or refuses the request.
    int32_t Resolve(int32_t fd, const char* request, Descriptor** descriptor);
    Buffer& BufferOf(const Descriptor& descriptor) { return m_buffers.at(descriptor.key); }
    int32_t FreeAllocation(int32_t fd);
    int32_t CloseCallerDescriptor(int32_t fd);
    // True when [start, start + length) is non-empty and inside one CPU mapping of `key`.
    bool CoveredByCpuMapping(const FileKey& key, uint64_t start, uint64_t length) const;
    int32_t TakeAddress(const char* request, SharedAddress& slot, AddressSpace& space,
                        uint64_t length, uint64_t* address);
    void DropAddress(SharedAddress& slot, AddressSpace& space, uint64_t length);
    int32_t ValidateImport(const native_handle* handle, ImportAnswer* answer);
    int32_t NextImportId(int32_t* importId);
    // Whether the descriptor's number still refers to the memory it was handed out for.
    static bool StillOpen(const Descriptor& descriptor);
    // Forgets the descriptor; closes it only if its number still refers to its memory.
    void ForgetDescriptor(int32_t fd);
    // Forgets the device's descriptor recorded under a number the kernel has just handed out
    // again, giving back what was obtained through it without closing the number.
    void DropStaleDescriptor(int32_t fd);
    uint32_t ReleaseDescriptor(int32_t fd);

    uint64_t m_pageSize;
    std::map<FileKey, Buffer> m_buffers;
    std::unordered_map<int32_t, Descriptor> m_descriptors;  // by descriptor number
    std::unordered_map<int32_t, int32_t> m_importFds;       // import id -> descriptor number
    std::map<uintptr_t, CpuMap> m_cpuMaps;                  // by start address
    std::vector<AddressSpace> m_iovaSpaces;                 // index: device type - 256
    AddressSpace m_secureSpace;
    uint64_t m_nextPhyAddr;  // physical addresses are never reused, so each allocation's is unique
    int32_t m_nextImportId = 1;
    uint32_t m_secureTaOpens = 0;
    std::string m_lastRefusal;
};

}  // namespace refdevice
