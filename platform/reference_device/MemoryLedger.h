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
#include "UsageRules.h"

namespace refdevice {

// Everything the device has handed out and the work of each request on it. Not thread-safe:
// the device serves one request at a time under its lock.
//
// Memory is a sealed memfd; a piece of memory is known by its file (device and inode), so every
// descriptor of the same memory, whether from the allocation or from an import, finds the same
// buffer. Each descriptor owns what was obtained through it (CPU mappings, device-address and
// secure-address references); the buffer lives while one of the device's descriptors, or what
// was obtained through one, does. What memory may have done to it is decided by `rules` when it
// is made.
//
// Two modes. The generous one covers for its callers: a CPU mapping spans the whole buffer
// whatever size was asked, un-import gives back everything mapped through the import's
// descriptor, and what a descriptor closed behind the device's back held is given back once its
// number comes round again. The strict one behaves as a real device may: it maps exactly the
// size asked, un-import gives back only what the import made, an unmap of a device address must
// repeat a size its map asked for or was answered, and nothing is given back on a caller's behalf:
// what a caller lost track of stays outstanding until ReleaseAll.
class MemoryLedger {
public:
    MemoryLedger(uint64_t pageSize, const UsageRules& rules);

    void SetStrict(bool strict) { m_strict = strict; }
    bool IsStrict() const { return m_strict; }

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
    // The part of Count() that the live imports hold of their own: the CPU mapping and default
    // address each import made.
    Outstanding CountHeldByImports() const;
    uint64_t HeldBytes() const;
    uint32_t SecureTaOpenCount() const { return m_secureTaOpens; }
    native_handle* MakeNativeHandle(int32_t fd, uint32_t stride);
    // New memory whose descriptor is made for a caller outside the library, as another allocator
    // would hand one over: it is mapped like an allocation and freed as the second kind.
    int32_t MakeCallerDescriptor(uint64_t size, uint64_t usage, int32_t* fd);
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
        uint32_t rights = 0;  // Right bits, taken from the usage when the memory was made
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t format = 0;
        uint64_t phyAddr = 0;
        std::array<SharedAddress, kDevTypeCount> iova;
        SharedAddress secure;
        uint32_t holders = 0;  // the device's descriptors of this memory, and lost holders
        bool Has(Right right) const { return (rights & right) != 0; }
    };

    // kCaller: made for a caller outside the library, given back by the second kind of free.
    enum class DescriptorKind { kAlloc, kCaller, kImport };
    // Which address of its own an import took.
    enum class ImportAddress { kNone, kDevice, kSecure };

    struct Descriptor {
        UniqueFd fd;
        FileKey key;
        DescriptorKind kind = DescriptorKind::kAlloc;
        uint32_t cpuMappings = 0;
        std::array<uint32_t, kDevTypeCount> iovaRefs{};
        // The mapSize of each device-address reference that a map request took, so that a
        // strict unmap can insist on one of them; an import's own reference has none.
        std::array<std::vector<uint64_t>, kDevTypeCount> askedSizes;
        uint32_t secureRefs = 0;
        // Imports only: the id and the answer un-import must repeat, and the import's own address.
        // An import that was un-imported while mappings made through it remain keeps its
        // descriptor with id -1 until the last of them is undone.
        int32_t importId = -1;
        uint64_t importApva = 0;
        uint64_t importSize = 0;
        ImportAddress importAddress = ImportAddress::kNone;
        bool HoldsMappings() const;
        bool IsUnimported() const { return kind == DescriptorKind::kImport && importId < 0; }
    };

    struct CpuMap {
        CpuMapping mapping;  // the whole buffer, or in the strict mode the size asked
        int32_t owner = -1;  // the descriptor number it was made through, or a lost holder's id
        uint64_t requestedSize = 0;  // the size the map request gave; its unmap must repeat it
        FileKey key;
    };

    struct ImportAnswer;

    int32_t CreateMemory(uint64_t size, const std::string& requestor, bool sealWrites,
                         UniqueFd* memory);
    // Makes memory and records its descriptor; the common part of Alloc and MakeCallerDescriptor.
    int32_t NewMemory(const char* request, uint64_t size, uint64_t usage, uint32_t width,
                      uint32_t height, uint32_t format, const std::string& requestor,
                      DescriptorKind kind, int32_t* fd);
    // Finds the device's descriptor `fd` (still the file it was) or refuses the request.
    int32_t Resolve(int32_t fd, const char* request, Descriptor** descriptor);
    Buffer& BufferOf(const Descriptor& descriptor) { return m_buffers.at(descriptor.key); }
    int32_t FreeDeviceDescriptor(int32_t fd, DescriptorKind kind);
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
    // Forgets an un-imported descriptor once the last mapping made through it is undone.
    void ForgetIfUnimportedAndEmpty(int32_t fd);
    // Forgets the device's descriptor recorded under a number the kernel has just handed out
    // again, without closing the number. What was obtained through it is given back, or in the
    // strict mode kept as a lost holder's.
    void DropStaleDescriptor(int32_t fd);
    // Gives back what `descriptor` holds, its CPU mappings known as `owner`'s; returns the count.
    uint32_t GiveBackHoldings(int32_t owner, Descriptor& descriptor);
    uint32_t ReleaseDescriptor(int32_t fd);
    void Unhold(const FileKey& key);

    uint64_t m_pageSize;
    const UsageRules& m_rules;
    bool m_strict = false;
    std::map<FileKey, Buffer> m_buffers;
    std::unordered_map<int32_t, Descriptor> m_descriptors;  // by descriptor number
    // Strict mode: what descriptors closed behind the device's back still held, by an id of
    // their own (below -1, so never a descriptor number), until ReleaseAll.
    std::map<int32_t, Descriptor> m_lost;
    int32_t m_nextLostId = -2;
    std::unordered_map<int32_t, int32_t> m_importFds;  // import id -> descriptor number
    std::map<uintptr_t, CpuMap> m_cpuMaps;             // by start address
    std::vector<AddressSpace> m_iovaSpaces;            // index: device type - 256
    AddressSpace m_secureSpace;
    uint64_t m_nextPhyAddr;  // physical addresses are never reused, so each allocation's is unique
    int32_t m_nextImportId = 1;
    uint32_t m_secureTaOpens = 0;
    std::string m_lastRefusal;
};

}  // namespace refdevice
