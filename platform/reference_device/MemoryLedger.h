#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AddressSpace.h"
#include "CpuMapping.h"
#include "Mutex.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"
#include "SpareList.h"
#include "UniqueFd.h"
#include "UsageRules.h"

namespace refdevice {

using base::CpuMapping;
using base::UniqueFd;

// Everything the device has handed out and the work of each request on it. Thread-safe: the
// books are kept under one lock, and no request holds it across a system call. A request does
// its system calls before or after its turn at the books, and a step that has to come back to
// them after a system call (a mapping made, a descriptor duplicated) finds its descriptor again
// by number and serial, so a descriptor freed or replaced in between is noticed and what the
// call produced goes back.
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
    MemoryLedger(const MemoryLedger&) = delete;
    MemoryLedger& operator=(const MemoryLedger&) = delete;

    void SetStrict(bool strict) EXCLUDES(m_mutex);
    bool IsStrict() const EXCLUDES(m_mutex);

    // One handler per request record; 0 on success, a negative errno value when refused. A
    // refused request changes nothing.
    int32_t Alloc(PelkCamera::IonReqAlloc& request) EXCLUDES(m_mutex);
    int32_t Free(PelkCamera::IonReqFree& request) EXCLUDES(m_mutex);
    int32_t MapApva(PelkCamera::IonReqMapApva& request) EXCLUDES(m_mutex);
    int32_t UnMapApva(PelkCamera::IonReqUnMapApva& request) EXCLUDES(m_mutex);
    int32_t MapIova(PelkCamera::IonReqMapIova& request) EXCLUDES(m_mutex);
    int32_t SetSecMem(PelkCamera::IonReqSetSecMem& request) EXCLUDES(m_mutex);
    int32_t UnMapIova(PelkCamera::IonReqUnMapIova& request) EXCLUDES(m_mutex);
    int32_t PhyAddr(PelkCamera::IonReqPhyAddr& request) EXCLUDES(m_mutex);
    int32_t ResetSecMem(PelkCamera::IonReqResetSecMem& request) EXCLUDES(m_mutex);
    int32_t Sync(PelkCamera::IonReqSync& request) EXCLUDES(m_mutex);
    int32_t SyncLocal(PelkCamera::IonReqSyncLocal& request) EXCLUDES(m_mutex);
    int32_t OpenSecTa(PelkCamera::IonReqOpenSecTa& request) EXCLUDES(m_mutex);
    int32_t CloseSecTa(PelkCamera::IonReqCloseSecTa& request) EXCLUDES(m_mutex);
    int32_t Import(PelkCamera::IonReqImport& request) EXCLUDES(m_mutex);
    // An import whose answer leaves out the outputs `leaveOut` names (ImportOutput bits).
    int32_t Import(PelkCamera::IonReqImport& request, uint32_t leaveOut) EXCLUDES(m_mutex);
    int32_t UnImport(PelkCamera::IonReqUnImport& request) EXCLUDES(m_mutex);

    Outstanding Count() const EXCLUDES(m_mutex);
    // Count(), and the part of it that the live imports hold of their own (the CPU mapping and
    // default address each import made), at one moment.
    void Count(Outstanding* all, Outstanding* heldByImports) const EXCLUDES(m_mutex);
    // Bytes of memory the device holds now, each piece of memory once.
    uint64_t HeldBytes() const EXCLUDES(m_mutex);
    uint32_t SecureTaOpenCount() const EXCLUDES(m_mutex);
    native_handle* MakeNativeHandle(int32_t fd, uint32_t stride) EXCLUDES(m_mutex);
    // New memory whose descriptor is made for a caller outside the library, as another allocator
    // would hand one over: it is mapped like an allocation and freed as the second kind.
    int32_t MakeCallerDescriptor(uint64_t size, uint64_t usage, int32_t* fd) EXCLUDES(m_mutex);
    uint32_t ReleaseAll() EXCLUDES(m_mutex);

    // Records why a request was refused and returns `status`. May be called with the books'
    // lock held or not.
    int32_t Refuse(int32_t status, const char* format, ...) EXCLUDES(m_refusalMutex)
        __attribute__((format(printf, 3, 4)));
    std::string LastRefusal() const EXCLUDES(m_refusalMutex);

private:
    struct FileKey {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const FileKey& other) const { return dev == other.dev && ino == other.ino; }
    };
    struct FileKeyHash {
        size_t operator()(const FileKey& key) const noexcept {
            return std::hash<uint64_t>()(static_cast<uint64_t>(key.ino) * 0x9E3779B97F4A7C15ULL ^
                                         static_cast<uint64_t>(key.dev));
        }
    };

    // What fstat says a descriptor number refers to now, taken before the request's turn at
    // the books.
    struct Identity {
        bool open = false;
        FileKey key;
        int error = 0;  // errno of a failed fstat
    };
    static Identity IdentityOf(int32_t fd);
    static Identity IdentityBeforeRequest(int32_t fd);

    // An address of the buffer in one address space, shared by every map request that asked
    // for it; given back when the last reference goes.
    struct SharedAddress {
        uint64_t address = 0;
        uint32_t refs = 0;
    };
    // The device addresses of one buffer; made with its first one, as most buffers never get any.
    struct BufferAddresses {
        std::array<SharedAddress, kDevTypeCount> iova;
        SharedAddress secure;
    };

    struct Buffer {
        uint64_t size = 0;  // bytes, as allocated
        uint64_t usage = 0;
        uint64_t phyAddr = 0;
        uint32_t rights = 0;  // Right bits, taken from the usage when the memory was made
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t format = 0;
        uint32_t holders = 0;  // the device's descriptors of this memory, and lost holders
        std::unique_ptr<BufferAddresses> addresses;
        bool Has(Right right) const { return (rights & right) != 0; }
        // As a new one, but an address table made before is kept, cleared, for the next memory.
        void ClearForReuse();
    };
    using BufferMap = std::unordered_map<FileKey, Buffer, FileKeyHash>;
    using BufferEntry = BufferMap::value_type;

    // kCaller: made for a caller outside the library, given back by the second kind of free.
    enum class DescriptorKind : uint8_t { kAlloc, kCaller, kImport };
    // Which address of its own an import took.
    enum class ImportAddress : uint8_t { kNone, kDevice, kSecure };

    // A device-address reference that a map request took, with the mapSize it asked, so that a
    // strict unmap can insist on one of them; an import's own reference has none.
    struct AskedSize {
        uint32_t index = 0;  // device type - 256
        uint64_t size = 0;
    };
    // The device-address references of one descriptor; made with its first one.
    struct DeviceReferences {
        std::array<uint32_t, kDevTypeCount> refs{};
        std::vector<AskedSize> asked;
        size_t AskedCount(uint32_t index) const;
        // No reference left; the room of `asked` stays for the next descriptor to take it.
        void Clear();
    };

    struct Descriptor {
        UniqueFd fd;
        DescriptorKind kind = DescriptorKind::kAlloc;
        // Imports only: the import's own address. An import that was un-imported while
        // mappings made through it remain keeps its descriptor with id -1 until the last of them
        // is undone.
        ImportAddress importAddress = ImportAddress::kNone;
        bool used = false;  // the slot holds a descriptor
        uint32_t cpuMappings = 0;
        uint32_t secureRefs = 0;
        int32_t importId = -1;
        BufferEntry* buffer = nullptr;  // the memory, with its file key
        // Tells this descriptor from a later one under the same number.
        uint64_t serial = 0;
        // Imports only: the answer un-import must repeat.
        int32_t importFd = -1;
        uint64_t importApva = 0;
        uint64_t importSize = 0;
        // Made with the descriptor's first device-address reference, or taken from the spare ones.
        std::unique_ptr<DeviceReferences> device;

        uint32_t IovaRefs(uint32_t index) const { return device ? device->refs[index] : 0; }
        bool HoldsMappings() const;
        bool IsUnimported() const { return kind == DescriptorKind::kImport && importId < 0; }
        const FileKey& Key() const { return buffer->first; }
        Buffer& Memory() const { return buffer->second; }
    };

    // The device's descriptors by number. Numbers are small and dense (the kernel hands out the
    // lowest free one), so they index slots directly, in chunks made when a number of their
    // range first comes up and kept from then on; a slot never moves.
    class DescriptorTable {
    public:
        Descriptor* Find(int32_t fd);
        const Descriptor* Find(int32_t fd) const;
        // The empty slot of `fd`, now in use; null when it is in use already or no memory is
        // left for its chunk.
        Descriptor* Insert(int32_t fd);
        // Empties the slot; returns the descriptor's file for the caller to give back.
        UniqueFd Erase(int32_t fd);
        UniqueFd Erase(Descriptor& slot);
        // visit(number, descriptor) for every descriptor, by ascending number.
        template <typename Visit>
        void ForEach(Visit&& visit) const;

    private:
        static constexpr uint32_t kChunkBits = 8;
        static constexpr uint32_t kChunkSlots = 1U << kChunkBits;
        struct Chunk {
            std::array<Descriptor, kChunkSlots> slots;
        };
        std::vector<std::unique_ptr<Chunk>> m_chunks;
    };

    struct CpuMap {
        CpuMapping mapping;  // the whole buffer, or in the strict mode the size asked
        int32_t owner = -1;  // the descriptor number it was made through, or a lost holder's id
        uint64_t requestedSize = 0;  // the size the map request gave; its unmap must repeat it
    };
    using CpuMapTable = std::map<uintptr_t, CpuMap>;

    // What a request gives back to the kernel: collected while it holds the books' lock and
    // released after it let go (declare it before the lock). A descriptor is closed only if its
    // number still refers to its memory.
    class Released {
    public:
        Released() = default;
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;
        ~Released();
        void Add(CpuMapping mapping);
        // `checked`: the request has just seen the number refer to `key`.
        void Add(UniqueFd fd, const FileKey& key, bool checked);

    private:
        struct Closing {
            UniqueFd fd;
            FileKey key;
            bool checked = false;
        };
        static void Close(Closing& closing);
        // Most requests give back one mapping or one descriptor; more go to the vectors.
        CpuMapping m_mapping;
        Closing m_closing;
        std::vector<CpuMapping> m_moreMappings;
        std::vector<Closing> m_moreClosings;
    };

    struct ImportAnswer;

    int32_t CreateMemory(uint64_t size, std::string_view requestor, bool sealWrites,
                         UniqueFd* memory);
    // Makes memory and records its descriptor; the common part of Alloc and MakeCallerDescriptor.
    int32_t NewMemory(const char* request, uint64_t size, uint64_t usage, uint32_t width,
                      uint32_t height, uint32_t format, std::string_view requestor,
                      DescriptorKind kind, int32_t* fd) EXCLUDES(m_mutex);
    // Finds the device's descriptor `fd`, which `identity` (taken before the lock) must show
    // still refers to the memory it was handed out for, or refuses the request.
    int32_t Resolve(int32_t fd, const Identity& identity, const char* request,
                    Descriptor** descriptor) REQUIRES(m_mutex);
    // The descriptor that `owner` (a number or a lost holder's id) names; null when none.
    const Descriptor* OwnerOf(int32_t owner) const REQUIRES(m_mutex);
    int32_t FreeDeviceDescriptor(int32_t fd, const Identity& identity, DescriptorKind kind,
                                 Released& released) REQUIRES(m_mutex);
    // True when [start, start + length) is non-empty and inside one CPU mapping of `key`.
    bool CoveredByCpuMapping(const FileKey& key, uint64_t start, uint64_t length) const
        REQUIRES(m_mutex);
    int32_t TakeAddress(const char* request, SharedAddress& slot, AddressSpace& space,
                        uint64_t length, uint64_t* address) REQUIRES(m_mutex);
    void DropAddress(SharedAddress& slot, AddressSpace& space, uint64_t length) REQUIRES(m_mutex);
    // The addresses of `buffer`, made on first use; null when no memory is left for them.
    BufferAddresses* AddressesOf(Buffer& buffer) REQUIRES(m_mutex);
    int32_t ValidateImport(const native_handle* handle, ImportAnswer* answer) EXCLUDES(m_mutex);
    int32_t NextImportId(int32_t* importId) REQUIRES(m_mutex);
    uint64_t MapLength(const Buffer& buffer) const;
    // Forgets the descriptor; its number is closed once the lock is let go, and only if it still
    // refers to its memory.
    void ForgetDescriptor(int32_t fd, Released& released, bool checked) REQUIRES(m_mutex);
    // Forgets an un-imported descriptor once the last mapping made through it is undone.
    // `checked`: the request has just seen the number refer to its memory, so closing it needs
    // no second look.
    void ForgetIfUnimportedAndEmpty(int32_t fd, Released& released, bool checked) REQUIRES(m_mutex);
    // Forgets the device's descriptor recorded under a number the kernel has just handed out
    // again, without closing the number. What was obtained through it is given back, or in the
    // strict mode kept as a lost holder's.
    void DropStaleDescriptor(int32_t fd, Released& released) REQUIRES(m_mutex);
    // The buffer of `key`, a new one when there is none; the caller fills in a new one.
    BufferMap::iterator FindOrAddBuffer(const FileKey& key) REQUIRES(m_mutex);
    void DropBuffer(BufferMap::iterator entry) REQUIRES(m_mutex);
    // A cleared reference table for a descriptor's first device address: a kept one when there is
    // one; null when no memory is left for a new one.
    std::unique_ptr<DeviceReferences> NewReferences() REQUIRES(m_mutex);
    void KeepReferences(std::unique_ptr<DeviceReferences> references) REQUIRES(m_mutex);
    void AddCpuMap(uintptr_t address, CpuMap map) REQUIRES(m_mutex);
    // Forgets the mapping, which `released` unmaps after the lock; returns the next one.
    CpuMapTable::iterator DropCpuMap(CpuMapTable::iterator map, Released& released)
        REQUIRES(m_mutex);
    // Gives back what `descriptor` holds, its CPU mappings known as `owner`'s; returns the count.
    uint32_t GiveBackHoldings(int32_t owner, Descriptor& descriptor, Released& released)
        REQUIRES(m_mutex);
    uint32_t ReleaseDescriptor(int32_t fd, Released& released) REQUIRES(m_mutex);
    void Unhold(BufferEntry* entry) REQUIRES(m_mutex);
    void CountLocked(Outstanding* all, Outstanding* heldByImports) const REQUIRES(m_mutex);

    const uint64_t m_pageSize;
    const UsageRules& m_rules;

    // Guards the books: m_strict, m_buffers, m_descriptors, m_lost, m_nextLostId, m_importFds,
    // m_cpuMaps, m_iovaSpaces, m_secureSpace, m_nextPhyAddr, m_nextSerial, m_nextImportId,
    // m_secureTaOpens and the spare nodes and tables. Held for bookkeeping only, never across a
    // system call.
    mutable base::Mutex m_mutex;
    bool m_strict GUARDED_BY(m_mutex) = false;
    BufferMap m_buffers GUARDED_BY(m_mutex);
    DescriptorTable m_descriptors GUARDED_BY(m_mutex);
    // Strict mode: what descriptors closed behind the device's back still held, by an id of
    // their own (below -1, so never a descriptor number), until ReleaseAll.
    std::map<int32_t, Descriptor> m_lost GUARDED_BY(m_mutex);
    int32_t m_nextLostId GUARDED_BY(m_mutex) = -2;
    // import id -> descriptor number
    std::unordered_map<int32_t, int32_t> m_importFds GUARDED_BY(m_mutex);
    CpuMapTable m_cpuMaps GUARDED_BY(m_mutex);                   // by start address
    std::vector<AddressSpace> m_iovaSpaces GUARDED_BY(m_mutex);  // index: type - 256
    AddressSpace m_secureSpace GUARDED_BY(m_mutex);
    // Physical addresses are never reused, so each allocation's is unique.
    uint64_t m_nextPhyAddr GUARDED_BY(m_mutex);
    uint64_t m_nextSerial GUARDED_BY(m_mutex) = 0;
    int32_t m_nextImportId GUARDED_BY(m_mutex) = 1;
    uint32_t m_secureTaOpens GUARDED_BY(m_mutex) = 0;
    SpareList<BufferMap::node_type> m_spareBuffers GUARDED_BY(m_mutex);
    SpareList<CpuMapTable::node_type> m_spareCpuMaps GUARDED_BY(m_mutex);
    SpareList<std::unique_ptr<DeviceReferences>> m_spareReferences GUARDED_BY(m_mutex);

    mutable base::Mutex m_refusalMutex;  // guards m_lastRefusal; taken last, also under m_mutex
    std::string m_lastRefusal GUARDED_BY(m_refusalMutex);
};

}  // namespace refdevice
