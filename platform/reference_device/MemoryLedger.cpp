#include "MemoryLedger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

MemoryLedger::MemoryLedger(uint64_t pageSize)
    : m_pageSize(pageSize),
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

int32_t MemoryLedger::CreateMemory(uint64_t size, const std::string& requestor, bool isProtected,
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
    // Sized once and for all; protected memory cannot be written through any CPU mapping.
    int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL | (isProtected ? F_SEAL_WRITE : 0);
    if (fcntl(fd.Get(), F_ADD_SEALS, seals) != 0) {
        return Refuse(-errno, "alloc: cannot seal the memory (%d)", errno);
    }
    *memory = std::move(fd);
    return 0;
}

int32_t MemoryLedger::Alloc(IonReqAlloc& request) {
    uint64_t mapLength = 0;
    if (request.size == 0 || request.size > static_cast<uint64_t>(INT64_MAX) ||
        !RoundUp(request.size, m_pageSize, &mapLength)) {
        return Refuse(-EINVAL, "alloc: size %" PRIu64 " cannot be allocated", request.size);
    }
    uint64_t nextPhyAddr = 0;
    if (__builtin_add_overflow(m_nextPhyAddr, mapLength, &nextPhyAddr)) {
        return Refuse(-ENOMEM, "alloc: no physical address left for %" PRIu64 " bytes",
                      request.size);
    }
    bool isProtected = (request.usage & kUsageProtected) != 0;
    UniqueFd memory;
    if (int32_t status = CreateMemory(request.size, request.requestor, isProtected, &memory)) {
        return status;
    }
    struct stat st {};
    if (fstat(memory.Get(), &st) != 0) {
        return Refuse(-errno, "alloc: cannot identify the new memory (%d)", errno);
    }
    FileKey key{st.st_dev, st.st_ino};
    const int32_t fd = memory.Get();
    // Dropped before the new buffer is recorded: it may have been the last descriptor of its
    // memory, whose file identity the kernel is then free to give to the new memory.
    DropStaleDescriptor(fd);
    Descriptor descriptor;
    descriptor.fd = std::move(memory);
    descriptor.key = key;
    descriptor.kind = DescriptorKind::kAlloc;
    if (!m_descriptors.try_emplace(fd, std::move(descriptor)).second) {
        return Refuse(-EEXIST, "alloc: fd %d is still recorded as another descriptor", fd);
    }
    Buffer& buffer = m_buffers[key];
    buffer.size = request.size;
    buffer.mapLength = mapLength;
    buffer.usage = request.usage;
    buffer.width = request.width;
    buffer.height = request.height;
    buffer.format = request.format;
    buffer.phyAddr = m_nextPhyAddr;
    buffer.descriptors = 1;
    m_nextPhyAddr = nextPhyAddr;
    request.fd = fd;
    return 0;
}

int32_t MemoryLedger::Free(IonReqFree& request) {
    switch (request.isAllocFd) {
        case 1:
            return FreeAllocation(request.fd);
        case 0:
            return CloseCallerDescriptor(request.fd);
        default:
            return Refuse(-EINVAL, "free: isAllocFd %u is neither 0 nor 1", request.isAllocFd);
    }
}

// A descriptor is freed only once nothing obtained through it is left, so no mapping outlives
// the descriptor it was made through and the failure shows where the caller lost track.
int32_t MemoryLedger::FreeAllocation(int32_t fd) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(fd, "free", &descriptor)) {
        return status;
    }
    if (descriptor->kind != DescriptorKind::kAlloc) {
        return Refuse(-EINVAL, "free: fd %d belongs to import %d; un-import it instead", fd,
                      descriptor->importId);
    }
    if (descriptor->HoldsMappings()) {
        return Refuse(-EBUSY, "free: fd %d still has CPU, device or secure mappings", fd);
    }
    ForgetDescriptor(fd);
    return 0;
}

// The second kind of descriptor: one the caller made of the device's memory (a duplicate, or
// the descriptor of a native handle); the device only checks that it is its memory and closes
// it.
int32_t MemoryLedger::CloseCallerDescriptor(int32_t fd) {
    if (m_descriptors.count(fd) != 0) {
        return Refuse(-EINVAL, "free: fd %d was handed out by the device; free it as an allocation",
                      fd);
    }
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || m_buffers.count(FileKey{st.st_dev, st.st_ino}) == 0) {
        return Refuse(-EBADF, "free: fd %d does not refer to memory of this device", fd);
    }
    close(fd);
    return 0;
}

void MemoryLedger::ForgetDescriptor(int32_t fd) {
    auto it = m_descriptors.find(fd);
    FileKey key = it->second.key;
    if (!StillOpen(it->second)) {
        // Closed behind the device's back: the number now belongs to someone else, or to no one.
        it->second.fd.Release();
    }
    m_descriptors.erase(it);  // closes the descriptor
    auto buffer = m_buffers.find(key);
    if (--buffer->second.descriptors == 0) {
        m_buffers.erase(buffer);
    }
}

uint32_t MemoryLedger::ReleaseDescriptor(int32_t fd) {
    Descriptor& descriptor = m_descriptors.at(fd);
    Buffer& buffer = BufferOf(descriptor);
    uint32_t released = 1;  // the descriptor itself
    for (auto it = m_cpuMaps.begin(); it != m_cpuMaps.end();) {
        if (it->second.ownerFd == fd) {
            it = m_cpuMaps.erase(it);
            ++released;
        } else {
            ++it;
        }
    }
    for (uint32_t index = 0; index < kDevTypeCount; ++index) {
        for (; descriptor.iovaRefs[index] > 0; --descriptor.iovaRefs[index], ++released) {
            DropAddress(buffer.iova[index], m_iovaSpaces[index], buffer.mapLength);
        }
    }
    for (; descriptor.secureRefs > 0; --descriptor.secureRefs, ++released) {
        DropAddress(buffer.secure, m_secureSpace, buffer.mapLength);
    }
    if (descriptor.kind == DescriptorKind::kImport) {
        m_importFds.erase(descriptor.importId);
    }
    ForgetDescriptor(fd);
    return released;
}

// The kernel handed out `fd` again, so the device's descriptor recorded under that number was
// closed by someone else. What was obtained through it is given back; the number itself is the
// new owner's and is not closed.
void MemoryLedger::DropStaleDescriptor(int32_t fd) {
    auto it = m_descriptors.find(fd);
    if (it == m_descriptors.end()) {
        return;
    }
    it->second.fd.Release();
    ReleaseDescriptor(fd);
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
    return released;
}

// --- CPU mappings.

int32_t MemoryLedger::MapApva(IonReqMapApva& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "map apva", &descriptor)) {
        return status;
    }
    Buffer& buffer = BufferOf(*descriptor);
    if (buffer.IsProtected()) {
        return Refuse(-EPERM, "map apva: fd %d is protected memory", request.fd);
    }
    if (request.size == 0 || request.size > buffer.size) {
        return Refuse(-EINVAL,
                      "map apva: size %" PRIu64 " does not fit the %" PRIu64 " bytes of fd %d",
                      request.size, buffer.size, request.fd);
    }
    // The whole buffer is mapped whatever the size asked, so an address plus a window offset
    // stays inside the mapping.
    CpuMapping mapping(
        mmap(nullptr, buffer.size, PROT_READ | PROT_WRITE, MAP_SHARED, request.fd, 0), buffer.size);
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
    if (map.ownerFd != request.fd) {
        return Refuse(-EINVAL, "unmap apva: %#" PRIx64 " was mapped through fd %d, not fd %d",
                      request.apva, map.ownerFd, request.fd);
    }
    if (map.requestedSize != request.size) {
        return Refuse(-EINVAL,
                      "unmap apva: %#" PRIx64 " was mapped with size %" PRIu64 ", not %" PRIu64,
                      request.apva, map.requestedSize, request.size);
    }
    --m_descriptors.at(map.ownerFd).cpuMappings;
    m_cpuMaps.erase(it);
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
    if (buffer.IsProtected()) {
        return Refuse(-EPERM, "map iova: fd %d is protected memory; it has a secure address",
                      request.fd);
    }
    uint32_t index = request.devType - kFirstDevType;
    uint64_t address = 0;
    if (int32_t status = TakeAddress("map iova", buffer.iova[index], m_iovaSpaces[index],
                                     buffer.mapLength, &address)) {
        return status;
    }
    ++descriptor->iovaRefs[index];
    request.iova = address;
    request.iovaSize = buffer.mapLength;
    return 0;
}

// The size is not checked: for device types other than 256 callers repeat the length they
// asked for, which the mapping does not depend on.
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
    --descriptor->iovaRefs[index];
    DropAddress(buffer.iova[index], m_iovaSpaces[index], buffer.mapLength);
    return 0;
}

int32_t MemoryLedger::SetSecMem(IonReqSetSecMem& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "set secure memory", &descriptor)) {
        return status;
    }
    Buffer& buffer = BufferOf(*descriptor);
    if (!buffer.IsProtected()) {
        return Refuse(-EPERM, "set secure memory: fd %d is not protected memory", request.fd);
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
    return 0;
}

int32_t MemoryLedger::PhyAddr(IonReqPhyAddr& request) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, "physical address", &descriptor)) {
        return status;
    }
    const Buffer& buffer = BufferOf(*descriptor);
    if (buffer.IsProtected()) {
        return Refuse(-EPERM, "physical address: fd %d is protected memory", request.fd);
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
    if (((answer->usage ^ buffer->second.usage) & kUsageProtected) != 0) {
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
// secure address for protected memory); un-import gives all of them back at once, together with
// anything mapped later through the import's descriptor.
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
    if (!buffer.IsProtected()) {
        mapping =
            CpuMapping(mmap(nullptr, buffer.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0),
                       buffer.size);
        if (!mapping.Valid()) {
            return Refuse(-errno, "import: mmap of fd %d failed (%d)", fd.Get(), errno);
        }
    }
    uint64_t address = 0;
    SharedAddress& slot = buffer.IsProtected() ? buffer.secure : buffer.iova[0];
    AddressSpace& space = buffer.IsProtected() ? m_secureSpace : m_iovaSpaces[0];
    if (int32_t status = TakeAddress("import", slot, space, buffer.mapLength, &address)) {
        return status;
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
    if (buffer.IsProtected()) {
        descriptor.secureRefs = 1;
    } else {
        descriptor.iovaRefs[0] = 1;
        descriptor.cpuMappings = 1;
    }
    if (!m_descriptors.try_emplace(number, std::move(descriptor)).second) {
        // Not expected after DropStaleDescriptor; the duplicate and the mapping go with the
        // refusal, and the address is given back.
        DropAddress(slot, space, buffer.mapLength);
        return Refuse(-EEXIST, "import: fd %d is still recorded as another descriptor", number);
    }

    // Nothing below can fail: record what the import holds and answer.
    if (!buffer.IsProtected()) {
        m_cpuMaps.emplace(apva, CpuMap{std::move(mapping), number, answer.size, answer.key});
    }
    m_importFds.emplace(importId, number);
    ++buffer.descriptors;

    request.width = answer.width;
    request.height = answer.height;
    request.stride = answer.stride;
    request.size = answer.size;
    request.format = answer.format;
    request.usage = answer.usage;
    request.importId = importId;
    request.fd = number;
    request.apva = apva;
    request.phyAddr = buffer.IsProtected() ? 0 : buffer.phyAddr;
    request.iova = address;
    return 0;
}

int32_t MemoryLedger::UnImport(IonReqUnImport& request) {
    auto it = m_importFds.find(request.importId);
    if (it == m_importFds.end()) {
        return Refuse(-EINVAL, "un-import: no import %d", request.importId);
    }
    int32_t fd = it->second;
    const Descriptor& descriptor = m_descriptors.at(fd);
    if (request.fd != fd || request.apva != descriptor.importApva ||
        request.size != descriptor.importSize) {
        return Refuse(-EINVAL,
                      "un-import: import %d answered fd %d, apva %#" PRIx64 " and size %" PRIu64
                      "; got fd %d, apva %#" PRIx64 " and size %" PRIu64,
                      request.importId, fd, descriptor.importApva, descriptor.importSize,
                      request.fd, request.apva, request.size);
    }
    ReleaseDescriptor(fd);
    return 0;
}

// --- Accounting and the control's helpers.

Outstanding MemoryLedger::Count() const {
    Outstanding outstanding;
    outstanding.buffers = static_cast<uint32_t>(m_buffers.size());
    outstanding.imports = static_cast<uint32_t>(m_importFds.size());
    outstanding.cpuMappings = static_cast<uint32_t>(m_cpuMaps.size());
    for (const auto& entry : m_descriptors) {
        const Descriptor& descriptor = entry.second;
        if (descriptor.kind == DescriptorKind::kAlloc) {
            ++outstanding.allocDescriptors;
        }
        for (uint32_t index = 0; index < kDevTypeCount; ++index) {
            outstanding.deviceMappings[index] += descriptor.iovaRefs[index];
        }
        outstanding.secureMappings += descriptor.secureRefs;
    }
    return outstanding;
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
