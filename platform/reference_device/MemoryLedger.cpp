#include "MemoryLedger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <cutils/native_handle.h>

namespace refdevice {

using namespace PelkCamera;

namespace {

// Each device type has an IOMMU of its own; the spaces are 4 GiB apart, so an address tells
// which space it came from and one recorded under the wrong type never looks valid.
constexpr uint64_t kAddressSpaceSpan = 1ULL << 32;
constexpr uint64_t IovaBase(uint32_t index) {
    return (static_cast<uint64_t>(index) + 1) << 32;
}
constexpr uint64_t kSecureBase = 1ULL << 40;
constexpr uint64_t kPhysicalBase = 0x80000000ULL;
// The memfd name holds the requestor, cut to keep below the kernel's limit.
constexpr size_t kMaxNameRequestor = 200;

bool ValidDevType(uint32_t devType) {
    return devType - kFirstDevType < kDevTypeCount;
}
bool ValidSyncOp(uint32_t op) {
    return op == ION_SYNC_CLEAN || op == ION_SYNC_INVALIDATE;
}

struct MallocFree {
    void operator()(void* memory) const { std::free(memory); }
};

bool RoundUp(uint64_t value, uint64_t unit, uint64_t* rounded) {
    uint64_t rest = value % unit;
    if (rest == 0) {
        *rounded = value;
        return true;
    }
    return !__builtin_add_overflow(value, unit - rest, rounded);
}

// Whether `fd` is still open on the file `dev`/`ino`: a descriptor closed behind the device's back
// and its number reused by the kernel refers to something else.
bool RefersToFile(int32_t fd, dev_t dev, ino_t ino) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

uint32_t Int32At(const native_handle* handle, int index) {
    return static_cast<uint32_t>(handle->data[handle->numFds + index]);
}

uint64_t Int64At(const native_handle* handle, int lowIndex, int highIndex) {
    return static_cast<uint64_t>(Int32At(handle, lowIndex)) |
           (static_cast<uint64_t>(Int32At(handle, highIndex)) << 32);
}

}  // namespace

// What an import will answer, gathered before anything is obtained for it.
struct MemoryLedger::ImportAnswer {
    int32_t callerFd = -1;
    FileKey key;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t format = 0;
    uint64_t usage = 0;
    uint64_t size = 0;
};

MemoryLedger::MemoryLedger(uint64_t pageSize, const UsageRules& rules)
    : m_pageSize(pageSize),
      m_rules(rules),
      m_secureSpace(kSecureBase, kAddressSpaceSpan, pageSize),
      m_nextPhyAddr(kPhysicalBase) {
    m_iovaSpaces.reserve(kDevTypeCount);
    for (uint32_t index = 0; index < kDevTypeCount; ++index) {
        m_iovaSpaces.emplace_back(IovaBase(index), kAddressSpaceSpan, pageSize);
    }
}

bool MemoryLedger::Descriptor::HoldsMappings() const {
    if (cpuMappings != 0 || secureRefs != 0) {
        return true;
    }
    for (uint32_t refs : iovaRefs) {
        if (refs != 0) {
            return true;
        }
    }
    return false;
}

int32_t MemoryLedger::Refuse(int32_t status, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_lastRefusal = text;
    return status;
}

bool MemoryLedger::StillOpen(const Descriptor& descriptor) {
    return RefersToFile(descriptor.fd.Get(), descriptor.key.dev, descriptor.key.ino);
}

int32_t MemoryLedger::Resolve(int32_t fd, const char* request, Descriptor** descriptor) {
    auto it = m_descriptors.find(fd);
    if (it == m_descriptors.end()) {
        return Refuse(-EBADF, "%s: fd %d is not a descriptor of this device", request, fd);
    }
    // Someone may have closed the device's descriptor behind its back and the number been
    // reused; then it is no longer the memory the device handed out.
    if (!StillOpen(it->second)) {
        return Refuse(-EBADF, "%s: fd %d no longer refers to the memory it was handed out for",
                      request, fd);
    }
    *descriptor = &it->second;
    return 0;
}

// --- Memory and descriptors.

int32_t MemoryLedger::CreateMemory(uint64_t size, const std::string& requestor, bool sealWrites,
                                   UniqueFd* memory) {
    std::string name = "camera:" + requestor.substr(0, kMaxNameRequestor);
    UniqueFd fd(memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid()) {
        return Refuse(-errno, "alloc: memfd_create failed (%d)", errno);
    }
    if (ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
        return Refuse(-errno, "alloc: cannot size the memory to %" PRIu64 " bytes (%d)", size,
                      errno);
    }
    // Sized once and for all; memory the CPU may not map cannot be written through any mapping.
    int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL | (sealWrites ? F_SEAL_WRITE : 0);
    if (fcntl(fd.Get(), F_ADD_SEALS, seals) != 0) {
        return Refuse(-errno, "alloc: cannot seal the memory (%d)", errno);
    }
    *memory = std::move(fd);
    return 0;
}

int32_t MemoryLedger::NewMemory(const char* request, uint64_t size, uint64_t usage, uint32_t width,
                                uint32_t height, uint32_t format, const std::string& requestor,
                                DescriptorKind kind, int32_t* fd) {
    uint64_t mapLength = 0;
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX) ||
        !RoundUp(size, m_pageSize, &mapLength)) {
        return Refuse(-EINVAL, "%s: size %" PRIu64 " cannot be allocated", request, size);
    }
    uint64_t nextPhyAddr = 0;
    if (__builtin_add_overflow(m_nextPhyAddr, mapLength, &nextPhyAddr)) {
        return Refuse(-ENOMEM, "%s: no physical address left for %" PRIu64 " bytes", request, size);
    }
    const uint32_t rights = m_rules.RightsOf(usage);
    UniqueFd memory;
    if (int32_t status = CreateMemory(size, requestor, (rights & kRightCpuMap) == 0, &memory)) {
        return status;
    }
    struct stat st {};
    if (fstat(memory.Get(), &st) != 0) {
        return Refuse(-errno, "%s: cannot identify the new memory (%d)", request, errno);
    }
    FileKey key{st.st_dev, st.st_ino};
    const int32_t number = memory.Get();
    // Dropped before the new buffer is recorded: it may have been the last descriptor of its
    // memory, whose file identity the kernel is then free to give to the new memory.
    DropStaleDescriptor(number);
    Descriptor descriptor;
    descriptor.fd = std::move(memory);
    descriptor.key = key;
    descriptor.kind = kind;
    if (!m_descriptors.try_emplace(number, std::move(descriptor)).second) {
        return Refuse(-EEXIST, "%s: fd %d is still recorded as another descriptor", request,
                      number);
    }
    Buffer& buffer = m_buffers[key];
    buffer.size = size;
    buffer.mapLength = mapLength;
    buffer.usage = usage;
    buffer.rights = rights;
    buffer.width = width;
    buffer.height = height;
    buffer.format = format;
    buffer.phyAddr = m_nextPhyAddr;
    buffer.holders = 1;
    m_nextPhyAddr = nextPhyAddr;
    *fd = number;
    return 0;
}

int32_t MemoryLedger::Alloc(IonReqAlloc& request) {
    int32_t fd = -1;
    if (int32_t status =
            NewMemory("alloc", request.size, request.usage, request.width, request.height,
                      request.format, request.requestor, DescriptorKind::kAlloc, &fd)) {
        return status;
    }
    request.fd = fd;
    return 0;
}

int32_t MemoryLedger::MakeCallerDescriptor(uint64_t size, uint64_t usage, int32_t* fd) {
    return NewMemory("caller descriptor", size, usage, 0, 0, 0, "caller", DescriptorKind::kCaller,
                     fd);
}

int32_t MemoryLedger::Free(IonReqFree& request) {
    switch (request.isAllocFd) {
        case 1:
            return FreeDeviceDescriptor(request.fd, DescriptorKind::kAlloc);
        case 0:
            // The second kind: one the device made for a caller, or one the caller made itself
            // of the device's memory (a duplicate, or the descriptor of a native handle).
            if (m_descriptors.count(request.fd) != 0) {
                return FreeDeviceDescriptor(request.fd, DescriptorKind::kCaller);
            }
            return CloseCallerDescriptor(request.fd);
        default:
            return Refuse(-EINVAL, "free: isAllocFd %u is neither 0 nor 1", request.isAllocFd);
    }
}

// A descriptor is freed only once nothing obtained through it is left, so no mapping outlives
// the descriptor it was made through and the failure shows where the caller lost track.
int32_t MemoryLedger::FreeDeviceDescriptor(int32_t fd, DescriptorKind kind) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(fd, "free", &descriptor)) {
        return status;
    }
    if (descriptor->IsUnimported()) {
        return Refuse(-EINVAL,
                      "free: fd %d was un-imported; it goes once what was mapped through it is "
                      "undone",
                      fd);
    }
    if (descriptor->kind == DescriptorKind::kImport) {
        return Refuse(-EINVAL, "free: fd %d belongs to import %d; un-import it instead", fd,
                      descriptor->importId);
    }
    if (descriptor->kind != kind) {
        return kind == DescriptorKind::kAlloc
                   ? Refuse(-EINVAL,
                            "free: fd %d was made for a caller; free it as the second kind", fd)
                   : Refuse(-EINVAL,
                            "free: fd %d was handed out by the device; free it as an "
                            "allocation",
                            fd);
    }
    if (descriptor->HoldsMappings()) {
        return Refuse(-EBUSY, "free: fd %d still has CPU, device or secure mappings", fd);
    }
    ForgetDescriptor(fd);
    return 0;
}

// A descriptor the caller made of the device's memory: the device only checks that it is its
// memory and closes it.
int32_t MemoryLedger::CloseCallerDescriptor(int32_t fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || m_buffers.count(FileKey{st.st_dev, st.st_ino}) == 0) {
        return Refuse(-EBADF, "free: fd %d does not refer to memory of this device", fd);
    }
    close(fd);
    return 0;
}

void MemoryLedger::Unhold(const FileKey& key) {
    auto buffer = m_buffers.find(key);
    if (--buffer->second.holders == 0) {
        m_buffers.erase(buffer);
    }
}

void MemoryLedger::ForgetDescriptor(int32_t fd) {
    auto it = m_descriptors.find(fd);
    FileKey key = it->second.key;
    if (!StillOpen(it->second)) {
        // Closed behind the device's back: the number now belongs to someone else, or to no one.
        it->second.fd.Release();
    }
    m_descriptors.erase(it);  // closes the descriptor
    Unhold(key);
}

void MemoryLedger::ForgetIfUnimportedAndEmpty(int32_t fd) {
    auto it = m_descriptors.find(fd);
    if (it != m_descriptors.end() && it->second.IsUnimported() && !it->second.HoldsMappings()) {
        ForgetDescriptor(fd);
    }
}

uint32_t MemoryLedger::GiveBackHoldings(int32_t owner, Descriptor& descriptor) {
    Buffer& buffer = BufferOf(descriptor);
    uint32_t released = 0;
    for (auto it = m_cpuMaps.begin(); it != m_cpuMaps.end();) {
        if (it->second.owner == owner) {
            it = m_cpuMaps.erase(it);
            ++released;
        } else {
            ++it;
        }
    }
    descriptor.cpuMappings = 0;
    for (uint32_t index = 0; index < kDevTypeCount; ++index) {
        for (; descriptor.iovaRefs[index] > 0; --descriptor.iovaRefs[index], ++released) {
            DropAddress(buffer.iova[index], m_iovaSpaces[index], buffer.mapLength);
        }
        descriptor.askedSizes[index].clear();
    }
    for (; descriptor.secureRefs > 0; --descriptor.secureRefs, ++released) {
        DropAddress(buffer.secure, m_secureSpace, buffer.mapLength);
    }
    if (descriptor.kind == DescriptorKind::kImport && descriptor.importId >= 0) {
        m_importFds.erase(descriptor.importId);
    }
    return released;
}

uint32_t MemoryLedger::ReleaseDescriptor(int32_t fd) {
    const uint32_t released = GiveBackHoldings(fd, m_descriptors.at(fd));
    ForgetDescriptor(fd);
    return released + 1;  // and the descriptor itself
}

// The kernel handed out `fd` again, so the device's descriptor recorded under that number was
// closed by someone else. The number itself is the new owner's and is not closed. What was
// obtained through the old descriptor is given back; the strict mode does not do that for its
// caller and keeps it under a lost holder's id, where it shows as outstanding.
void MemoryLedger::DropStaleDescriptor(int32_t fd) {
    auto it = m_descriptors.find(fd);
    if (it == m_descriptors.end()) {
        return;
    }
    it->second.fd.Release();
    if (!m_strict || !it->second.HoldsMappings()) {
        ReleaseDescriptor(fd);
        return;
    }
    const int32_t lostId = m_nextLostId--;
    for (auto& entry : m_cpuMaps) {
        if (entry.second.owner == fd) {
            entry.second.owner = lostId;
        }
    }
    Descriptor& lost = m_lost.emplace(lostId, std::move(it->second)).first->second;
    if (lost.kind == DescriptorKind::kImport && lost.importId >= 0) {
        m_importFds.erase(lost.importId);  // it can never be repeated by its caller
        lost.importId = -1;
    }
    m_descriptors.erase(it);
}

uint32_t MemoryLedger::ReleaseAll() {
    std::vector<int32_t> fds;
    fds.reserve(m_descriptors.size());
    for (const auto& entry : m_descriptors) {
        fds.push_back(entry.first);
    }
    uint32_t released = 0;
    for (int32_t fd : fds) {
        released += ReleaseDescriptor(fd);
    }
    for (auto& entry : m_lost) {
        released += GiveBackHoldings(entry.first, entry.second);
        Unhold(entry.second.key);
    }
    m_lost.clear();
    return released;
}

// --- CPU mappings.

int32_t MemoryLedger::MapApva(IonReqMapApva& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "map apva", &descriptor)) {
        return status;
    }
    Buffer& buffer = BufferOf(*descriptor);
    if (!buffer.Has(kRightCpuMap)) {
        return Refuse(-EPERM, "map apva: fd %d is memory the CPU may not map", request.fd);
    }
    if (request.size == 0 || request.size > buffer.size) {
        return Refuse(-EINVAL,
                      "map apva: size %" PRIu64 " does not fit the %" PRIu64 " bytes of fd %d",
                      request.size, buffer.size, request.fd);
    }
    // The generous mode maps the whole buffer whatever the size asked, so an address plus a
    // window offset stays inside the mapping; the strict one maps what was asked.
    const uint64_t length = m_strict ? request.size : buffer.size;
    CpuMapping mapping(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, request.fd, 0),
                       length);
    if (!mapping.Valid()) {
        return Refuse(-errno, "map apva: mmap of fd %d failed (%d)", request.fd, errno);
    }
    uintptr_t address = reinterpret_cast<uintptr_t>(mapping.Address());
    m_cpuMaps.emplace(address,
                      CpuMap{std::move(mapping), request.fd, request.size, descriptor->key});
    ++descriptor->cpuMappings;
    request.apva = address;
    return 0;
}

int32_t MemoryLedger::UnMapApva(IonReqUnMapApva& request) {
    auto it = m_cpuMaps.find(request.apva);
    if (it == m_cpuMaps.end()) {
        return Refuse(-EINVAL, "unmap apva: %#" PRIx64 " is not a CPU mapping of this device",
                      request.apva);
    }
    CpuMap& map = it->second;
    if (map.owner != request.fd || m_descriptors.count(map.owner) == 0) {
        return Refuse(-EINVAL, "unmap apva: %#" PRIx64 " was mapped through fd %d, not fd %d",
                      request.apva, map.owner, request.fd);
    }
    if (map.requestedSize != request.size) {
        return Refuse(-EINVAL,
                      "unmap apva: %#" PRIx64 " was mapped with size %" PRIu64 ", not %" PRIu64,
                      request.apva, map.requestedSize, request.size);
    }
    --m_descriptors.at(map.owner).cpuMappings;
    m_cpuMaps.erase(it);
    ForgetIfUnimportedAndEmpty(request.fd);
    return 0;
}

// --- Device addresses.

int32_t MemoryLedger::TakeAddress(const char* request, SharedAddress& slot, AddressSpace& space,
                                  uint64_t length, uint64_t* address) {
    if (slot.refs == 0) {
        slot.address = space.Allocate(length);
        if (slot.address == 0) {
            return Refuse(-ENOMEM, "%s: no free address range of %" PRIu64 " bytes", request,
                          length);
        }
    }
    ++slot.refs;
    *address = slot.address;
    return 0;
}

void MemoryLedger::DropAddress(SharedAddress& slot, AddressSpace& space, uint64_t length) {
    if (--slot.refs == 0) {
        space.Free(slot.address, length);
        slot.address = 0;
    }
}

// The input address and size, and mapSize, do not change the mapping: it always covers the
// whole buffer, page-rounded, and a second map of the same memory answers the same address.
// mapSize is kept for the strict unmap's check.
int32_t MemoryLedger::MapIova(IonReqMapIova& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "map iova", &descriptor)) {
        return status;
    }
    if (!ValidDevType(request.devType)) {
        return Refuse(-EINVAL, "map iova: device type %u outside %u..%u", request.devType,
                      kFirstDevType, kLastDevType);
    }
    Buffer& buffer = BufferOf(*descriptor);
    if (!buffer.Has(kRightDeviceMap)) {
        return Refuse(-EPERM, "map iova: fd %d is memory no IOMMU may map", request.fd);
    }
    uint32_t index = request.devType - kFirstDevType;
    uint64_t address = 0;
    if (int32_t status = TakeAddress("map iova", buffer.iova[index], m_iovaSpaces[index],
                                     buffer.mapLength, &address)) {
        return status;
    }
    ++descriptor->iovaRefs[index];
    descriptor->askedSizes[index].push_back(request.mapSize);
    request.iova = address;
    request.iovaSize = buffer.mapLength;
    return 0;
}

// The generous mode does not check the size: callers repeat either the length they were answered
// or the one they asked for, and the mapping depends on neither. The strict mode insists on one
// of the two, the asked one being that of a map still outstanding through this descriptor.
int32_t MemoryLedger::UnMapIova(IonReqUnMapIova& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "unmap iova", &descriptor)) {
        return status;
    }
    if (!ValidDevType(request.devType)) {
        return Refuse(-EINVAL, "unmap iova: device type %u outside %u..%u", request.devType,
                      kFirstDevType, kLastDevType);
    }
    uint32_t index = request.devType - kFirstDevType;
    Buffer& buffer = BufferOf(*descriptor);
    if (descriptor->iovaRefs[index] == 0 || buffer.iova[index].address != request.iova) {
        return Refuse(-EINVAL, "unmap iova: fd %d has no address %#" PRIx64 " for device type %u",
                      request.fd, request.iova, request.devType);
    }
    std::vector<uint64_t>& asked = descriptor->askedSizes[index];
    auto match = std::find(asked.begin(), asked.end(), request.size);
    if (m_strict && match == asked.end() && request.size != buffer.mapLength) {
        return Refuse(-EINVAL,
                      "unmap iova: fd %d was mapped for device type %u with neither size %" PRIu64
                      " nor was it answered that size",
                      request.fd, request.devType, request.size);
    }
    if (match != asked.end()) {
        asked.erase(match);
    } else if (!asked.empty()) {
        asked.pop_back();  // an import's own reference, which has no asked size, goes last
    }
    --descriptor->iovaRefs[index];
    DropAddress(buffer.iova[index], m_iovaSpaces[index], buffer.mapLength);
    ForgetIfUnimportedAndEmpty(request.fd);
    return 0;
}

int32_t MemoryLedger::SetSecMem(IonReqSetSecMem& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "set secure memory", &descriptor)) {
        return status;
    }
    Buffer& buffer = BufferOf(*descriptor);
    if (!buffer.Has(kRightSecure)) {
        return Refuse(-EPERM, "set secure memory: fd %d is not secure memory", request.fd);
    }
    if (request.size == 0 || request.size > buffer.size) {
        return Refuse(-EINVAL,
                      "set secure memory: size %" PRIu64 " does not fit the %" PRIu64
                      " bytes of fd %d",
                      request.size, buffer.size, request.fd);
    }
    uint64_t address = 0;
    if (int32_t status = TakeAddress("set secure memory", buffer.secure, m_secureSpace,
                                     buffer.mapLength, &address)) {
        return status;
    }
    ++descriptor->secureRefs;
    request.iova = address;
    return 0;
}

int32_t MemoryLedger::ResetSecMem(IonReqResetSecMem& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "reset secure memory", &descriptor)) {
        return status;
    }
    Buffer& buffer = BufferOf(*descriptor);
    if (descriptor->secureRefs == 0 || buffer.secure.address != request.iova) {
        return Refuse(-EINVAL, "reset secure memory: fd %d has no secure address %#" PRIx64,
                      request.fd, request.iova);
    }
    --descriptor->secureRefs;
    DropAddress(buffer.secure, m_secureSpace, buffer.mapLength);
    ForgetIfUnimportedAndEmpty(request.fd);
    return 0;
}

int32_t MemoryLedger::PhyAddr(IonReqPhyAddr& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "physical address", &descriptor)) {
        return status;
    }
    const Buffer& buffer = BufferOf(*descriptor);
    if (!buffer.Has(kRightPhysical)) {
        return Refuse(-EPERM, "physical address: fd %d is memory without a physical address",
                      request.fd);
    }
    request.phyAddr = buffer.phyAddr;
    return 0;
}

// --- Cache maintenance. The host's caches are coherent, so no instruction is needed: what is
// left of the work is refusing ranges that no mapping of the memory covers.

bool MemoryLedger::CoveredByCpuMapping(const FileKey& key, uint64_t start, uint64_t length) const {
    uint64_t end = 0;
    if (length == 0 || __builtin_add_overflow(start, length, &end)) {
        return false;
    }
    auto it = m_cpuMaps.upper_bound(start);
    if (it == m_cpuMaps.begin()) {
        return false;
    }
    --it;
    return it->second.key == key && end - it->first <= it->second.mapping.Length();
}

int32_t MemoryLedger::Sync(IonReqSync& request) {
    if (!ValidSyncOp(request.op)) {
        return Refuse(-EINVAL, "sync: operation %u is neither clean nor invalidate", request.op);
    }
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "sync", &descriptor)) {
        return status;
    }
    if (!CoveredByCpuMapping(descriptor->key, request.apva, request.size)) {
        return Refuse(-EINVAL,
                      "sync: %" PRIu64 " bytes at %#" PRIx64
                      " lie outside every CPU mapping of fd %d",
                      request.size, request.apva, request.fd);
    }
    return 0;
}

int32_t MemoryLedger::SyncLocal(IonReqSyncLocal& request) {
    if (!ValidSyncOp(request.op)) {
        return Refuse(-EINVAL, "sync local: operation %u is neither clean nor invalidate",
                      request.op);
    }
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "sync local", &descriptor)) {
        return status;
    }
    uint64_t start = 0;
    if (__builtin_add_overflow(request.apva, request.offset, &start) ||
        !CoveredByCpuMapping(descriptor->key, start, request.length)) {
        return Refuse(-EINVAL,
                      "sync local: %" PRIu64 " bytes at offset %" PRIu64 " of %#" PRIx64
                      " lie outside every CPU mapping of fd %d",
                      request.length, request.offset, request.apva, request.fd);
    }
    return 0;
}

// --- Secure TA: a count of opens, so that each session closes what it opened.

int32_t MemoryLedger::OpenSecTa(IonReqOpenSecTa& request) {
    if (request.action != 0) {
        return Refuse(-EINVAL, "open secure TA: action %u is not 0", request.action);
    }
    ++m_secureTaOpens;
    return 0;
}

int32_t MemoryLedger::CloseSecTa(IonReqCloseSecTa& request) {
    if (request.action != 1) {
        return Refuse(-EINVAL, "close secure TA: action %u is not 1", request.action);
    }
    if (m_secureTaOpens == 0) {
        return Refuse(-EPERM, "close secure TA: it is not open");
    }
    --m_secureTaOpens;
    return 0;
}

// --- Import.

int32_t MemoryLedger::ValidateImport(const native_handle* handle, ImportAnswer* answer) {
    if (handle == nullptr) {
        return Refuse(-EINVAL, "import: no native handle");
    }
    if (handle->version != static_cast<int>(sizeof(native_handle)) ||
        handle->numFds != kNativeHandleFds || handle->numInts != kNativeHandleInts) {
        return Refuse(-EINVAL,
                      "import: handle of version %d with %d fds and %d ints; expected "
                      "%zu, %d and %d",
                      handle->version, handle->numFds, handle->numInts, sizeof(native_handle),
                      kNativeHandleFds, kNativeHandleInts);
    }
    answer->callerFd = handle->data[0];
    struct stat st {};
    if (answer->callerFd < 0 || fstat(answer->callerFd, &st) != 0) {
        return Refuse(-EBADF, "import: fd %d is not open", answer->callerFd);
    }
    answer->key = FileKey{st.st_dev, st.st_ino};
    auto buffer = m_buffers.find(answer->key);
    if (buffer == m_buffers.end()) {
        return Refuse(-EBADF, "import: fd %d is not memory this device holds", answer->callerFd);
    }
    answer->width = Int32At(handle, kIntWidth);
    answer->height = Int32At(handle, kIntHeight);
    answer->stride = Int32At(handle, kIntStride);
    answer->format = Int32At(handle, kIntFormat);
    answer->usage = Int64At(handle, kIntUsageLow, kIntUsageHigh);
    answer->size = Int64At(handle, kIntSizeLow, kIntSizeHigh);
    if (answer->size == 0 || answer->size > buffer->second.size) {
        return Refuse(-EINVAL,
                      "import: size %" PRIu64 " does not fit the %" PRIu64 " bytes of the memory",
                      answer->size, buffer->second.size);
    }
    if (((m_rules.RightsOf(answer->usage) ^ buffer->second.rights) & kRightSecure) != 0) {
        return Refuse(-EPERM, "import: usage %#" PRIx64 " disagrees with the memory's protection",
                      answer->usage);
    }
    return 0;
}

int32_t MemoryLedger::NextImportId(int32_t* importId) {
    for (size_t tried = 0; tried <= m_importFds.size(); ++tried) {
        int32_t candidate = m_nextImportId;
        m_nextImportId = candidate == INT32_MAX ? 1 : candidate + 1;
        if (m_importFds.count(candidate) == 0) {
            *importId = candidate;
            return 0;
        }
    }
    return Refuse(-ENOSPC, "import: no import id left");
}

// The import owns a descriptor of its own, a CPU mapping and the default device's address (a
// secure address for memory with a secure address only). The generous un-import gives all of
// them back at once, together with anything mapped later through the import's descriptor; the
// strict one gives back what the import made and leaves the rest to whoever mapped it.
int32_t MemoryLedger::Import(IonReqImport& request) {
    ImportAnswer answer;
    int32_t importId = -1;
    if (int32_t status = ValidateImport(request.nativeHandle, &answer)) {
        return status;
    }
    if (int32_t status = NextImportId(&importId)) {
        return status;
    }
    UniqueFd fd(fcntl(answer.callerFd, F_DUPFD_CLOEXEC, 0));
    if (!fd.Valid()) {
        return Refuse(-errno, "import: cannot duplicate fd %d (%d)", answer.callerFd, errno);
    }
    // The duplicate may reuse the number of a descriptor of the very same memory that was closed
    // behind the device's back; when that was the memory's last one, the device holds it no more.
    DropStaleDescriptor(fd.Get());
    auto found = m_buffers.find(answer.key);
    if (found == m_buffers.end()) {
        return Refuse(-EBADF, "import: fd %d is not memory this device holds", answer.callerFd);
    }
    Buffer& buffer = found->second;
    CpuMapping mapping;
    if (buffer.Has(kRightCpuMap)) {
        const uint64_t length = m_strict ? answer.size : buffer.size;
        mapping = CpuMapping(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0),
                             length);
        if (!mapping.Valid()) {
            return Refuse(-errno, "import: mmap of fd %d failed (%d)", fd.Get(), errno);
        }
    }
    // The default device's address, the way the library asks for one: an IOMMU mapping when the
    // memory has one, else its secure address.
    const ImportAddress kind = buffer.Has(kRightDeviceMap) ? ImportAddress::kDevice
                               : buffer.Has(kRightSecure)  ? ImportAddress::kSecure
                                                           : ImportAddress::kNone;
    SharedAddress& slot = kind == ImportAddress::kSecure ? buffer.secure : buffer.iova[0];
    AddressSpace& space = kind == ImportAddress::kSecure ? m_secureSpace : m_iovaSpaces[0];
    uint64_t address = 0;
    if (kind != ImportAddress::kNone) {
        if (int32_t status = TakeAddress("import", slot, space, buffer.mapLength, &address)) {
            return status;
        }
    }

    const int32_t number = fd.Get();
    uintptr_t apva = reinterpret_cast<uintptr_t>(mapping.Valid() ? mapping.Address() : nullptr);
    Descriptor descriptor;
    descriptor.fd = std::move(fd);
    descriptor.key = answer.key;
    descriptor.kind = DescriptorKind::kImport;
    descriptor.importId = importId;
    descriptor.importApva = apva;
    descriptor.importSize = answer.size;
    descriptor.importAddress = kind;
    descriptor.iovaRefs[0] = kind == ImportAddress::kDevice ? 1 : 0;
    descriptor.secureRefs = kind == ImportAddress::kSecure ? 1 : 0;
    descriptor.cpuMappings = mapping.Valid() ? 1 : 0;
    if (!m_descriptors.try_emplace(number, std::move(descriptor)).second) {
        // Not expected after DropStaleDescriptor; the duplicate and the mapping go with the
        // refusal, and the address is given back.
        if (kind != ImportAddress::kNone) {
            DropAddress(slot, space, buffer.mapLength);
        }
        return Refuse(-EEXIST, "import: fd %d is still recorded as another descriptor", number);
    }

    // Nothing below can fail: record what the import holds and answer.
    if (mapping.Valid()) {
        m_cpuMaps.emplace(apva, CpuMap{std::move(mapping), number, answer.size, answer.key});
    }
    m_importFds.emplace(importId, number);
    ++buffer.holders;

    request.width = answer.width;
    request.height = answer.height;
    request.stride = answer.stride;
    request.size = answer.size;
    request.format = answer.format;
    request.usage = answer.usage;
    request.importId = importId;
    request.fd = number;
    request.apva = apva;
    request.phyAddr = buffer.Has(kRightPhysical) ? buffer.phyAddr : 0;
    request.iova = address;
    return 0;
}

int32_t MemoryLedger::UnImport(IonReqUnImport& request) {
    auto it = m_importFds.find(request.importId);
    if (it == m_importFds.end()) {
        return Refuse(-EINVAL, "un-import: no import %d", request.importId);
    }
    int32_t fd = it->second;
    Descriptor& descriptor = m_descriptors.at(fd);
    if (request.fd != fd || request.apva != descriptor.importApva ||
        request.size != descriptor.importSize) {
        return Refuse(-EINVAL,
                      "un-import: import %d answered fd %d, apva %#" PRIx64 " and size %" PRIu64
                      "; got fd %d, apva %#" PRIx64 " and size %" PRIu64,
                      request.importId, fd, descriptor.importApva, descriptor.importSize,
                      request.fd, request.apva, request.size);
    }
    if (!m_strict) {
        ReleaseDescriptor(fd);
        return 0;
    }
    // What the import made, unless its caller undid it already: its CPU mapping and its own
    // reference to the default address, which is the last one of its kind to go.
    Buffer& buffer = BufferOf(descriptor);
    auto own = m_cpuMaps.find(descriptor.importApva);
    if (own != m_cpuMaps.end() && own->second.owner == fd) {
        m_cpuMaps.erase(own);
        --descriptor.cpuMappings;
    }
    if (descriptor.importAddress == ImportAddress::kDevice && descriptor.iovaRefs[0] > 0 &&
        descriptor.askedSizes[0].size() < descriptor.iovaRefs[0]) {
        --descriptor.iovaRefs[0];
        DropAddress(buffer.iova[0], m_iovaSpaces[0], buffer.mapLength);
    } else if (descriptor.importAddress == ImportAddress::kSecure && descriptor.secureRefs > 0) {
        --descriptor.secureRefs;
        DropAddress(buffer.secure, m_secureSpace, buffer.mapLength);
    }
    m_importFds.erase(it);
    descriptor.importId = -1;
    // Whatever else was mapped through the descriptor keeps it open and stays outstanding.
    ForgetIfUnimportedAndEmpty(fd);
    return 0;
}

// --- Accounting and the control's helpers.

Outstanding MemoryLedger::Count() const {
    Outstanding outstanding;
    outstanding.buffers = static_cast<uint32_t>(m_buffers.size());
    outstanding.imports = static_cast<uint32_t>(m_importFds.size());
    outstanding.cpuMappings = static_cast<uint32_t>(m_cpuMaps.size());
    auto addReferences = [&outstanding](const Descriptor& descriptor) {
        for (uint32_t index = 0; index < kDevTypeCount; ++index) {
            outstanding.deviceMappings[index] += descriptor.iovaRefs[index];
        }
        outstanding.secureMappings += descriptor.secureRefs;
    };
    for (const auto& entry : m_descriptors) {
        const Descriptor& descriptor = entry.second;
        if (descriptor.kind != DescriptorKind::kImport) {
            ++outstanding.allocDescriptors;
        }
        addReferences(descriptor);
    }
    for (const auto& entry : m_lost) {
        addReferences(entry.second);
    }
    return outstanding;
}

Outstanding MemoryLedger::CountHeldByImports() const {
    Outstanding held;
    for (const auto& entry : m_importFds) {
        const int32_t fd = entry.second;
        const Descriptor& descriptor = m_descriptors.at(fd);
        held.imports += 1;
        auto own = m_cpuMaps.find(descriptor.importApva);
        held.cpuMappings += own != m_cpuMaps.end() && own->second.owner == fd ? 1 : 0;
        // Map requests through the descriptor hold the references that have an asked size.
        if (descriptor.importAddress == ImportAddress::kDevice &&
            descriptor.askedSizes[0].size() < descriptor.iovaRefs[0]) {
            held.deviceMappings[0] += 1;
        }
        if (descriptor.importAddress == ImportAddress::kSecure && descriptor.secureRefs > 0) {
            held.secureMappings += 1;
        }
    }
    return held;
}

uint64_t MemoryLedger::HeldBytes() const {
    uint64_t bytes = 0;
    for (const auto& entry : m_buffers) {
        // Sparse memory can be sized past what a sum holds: the total then stays at its top.
        if (__builtin_add_overflow(bytes, entry.second.size, &bytes)) {
            return UINT64_MAX;
        }
    }
    return bytes;
}

native_handle* MemoryLedger::MakeNativeHandle(int32_t fd, uint32_t stride) {
    Descriptor* descriptor = nullptr;
    if (Resolve(fd, "native handle", &descriptor) != 0) {
        return nullptr;
    }
    const Buffer& buffer = BufferOf(*descriptor);
    size_t bytes = sizeof(native_handle) + sizeof(int) * (kNativeHandleFds + kNativeHandleInts);
    std::unique_ptr<native_handle, MallocFree> handle(
        static_cast<native_handle*>(std::malloc(bytes)));
    if (!handle) {
        return nullptr;
    }
    UniqueFd duplicate(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate.Valid()) {
        Refuse(-errno, "native handle: cannot duplicate fd %d (%d)", fd, errno);
        return nullptr;
    }
    handle->version = sizeof(native_handle);
    handle->numFds = kNativeHandleFds;
    handle->numInts = kNativeHandleInts;
    int* ints = handle->data + kNativeHandleFds;
    ints[kIntWidth] = static_cast<int>(buffer.width);
    ints[kIntHeight] = static_cast<int>(buffer.height);
    ints[kIntStride] = static_cast<int>(stride);
    ints[kIntFormat] = static_cast<int>(buffer.format);
    ints[kIntUsageLow] = static_cast<int>(static_cast<uint32_t>(buffer.usage));
    ints[kIntUsageHigh] = static_cast<int>(static_cast<uint32_t>(buffer.usage >> 32));
    ints[kIntSizeLow] = static_cast<int>(static_cast<uint32_t>(buffer.size));
    ints[kIntSizeHigh] = static_cast<int>(static_cast<uint32_t>(buffer.size >> 32));
    handle->data[0] = duplicate.Release();
    return handle.release();
}

}  // namespace refdevice
