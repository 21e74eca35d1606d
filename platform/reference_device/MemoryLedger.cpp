#include "MemoryLedger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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
constexpr char kNamePrefix[] = "camera:";
// Nodes of the books kept for reuse, per kind: enough for the buffers that the threads of a
// process allocate and free at once; a burst of frees beyond it gives the rest back to the heap,
// so that memory no buffer holds stays small.
constexpr size_t kSpareNodes = 16;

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

// fstat itself where the kernel has it: the C library's fstat goes through fstatat with an empty
// path, which costs more, and every request through a descriptor makes one.
int StatDescriptor(int fd, struct stat* st) {
#ifdef SYS_fstat
    return static_cast<int>(syscall(SYS_fstat, fd, st));
#else
    return fstat(fd, st);
#endif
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
    uint64_t cpuLength = 0;  // of the import's CPU mapping; 0 for memory the CPU may not map
};

// --- Identities and what goes back to the kernel.

MemoryLedger::Identity MemoryLedger::IdentityOf(int32_t fd) {
    Identity identity;
    struct stat st;  // filled by the kernel; read only when it was
    if (fd < 0) {
        identity.error = EBADF;
    } else if (StatDescriptor(fd, &st) != 0) {
        identity.error = errno;
    } else {
        identity.open = true;
        identity.key = FileKey{st.st_dev, st.st_ino};
    }
    return identity;
}

// The one fstat before a request through a descriptor (Resolve compares it with the identity the
// memory got when it was made). It protects what the request does through the number: that the
// device maps its own memory and closes only its own file, and that a request through a number
// the caller closed behind the device's back, which the kernel may have given to another file
// since, is refused instead of being served on that file's behalf.
MemoryLedger::Identity MemoryLedger::IdentityBeforeRequest(int32_t fd) {
    return IdentityOf(fd);
}

void MemoryLedger::Released::Add(CpuMapping mapping) {
    if (!m_mapping.Valid()) {
        m_mapping = std::move(mapping);
    } else {
        m_moreMappings.push_back(std::move(mapping));
    }
}

void MemoryLedger::Released::Add(UniqueFd fd, const FileKey& key, bool checked) {
    if (!fd.Valid()) {
        return;
    }
    if (!m_closing.fd.Valid()) {
        m_closing = Closing{std::move(fd), key, checked};
    } else {
        m_moreClosings.push_back(Closing{std::move(fd), key, checked});
    }
}

// A number that no longer refers to its memory was closed behind the device's back and may be
// someone else's now: it is let go without closing.
void MemoryLedger::Released::Close(Closing& closing) {
    if (!closing.fd.Valid()) {
        return;
    }
    if (!closing.checked) {
        // fstat: the number still refers to the memory, so the device never closes a file that
        // took the number of a descriptor closed behind its back. Made only when the request has
        // not just checked the number itself.
        const Identity now = IdentityOf(closing.fd.Get());
        if (!now.open || !(now.key == closing.key)) {
            closing.fd.Release();
            return;
        }
    }
    closing.fd.Reset();
}

MemoryLedger::Released::~Released() {
    Close(m_closing);
    for (Closing& closing : m_moreClosings) {
        Close(closing);
    }
    // The mappings go with the members.
}

// --- The descriptor table.

MemoryLedger::Descriptor* MemoryLedger::DescriptorTable::Find(int32_t fd) {
    return const_cast<Descriptor*>(static_cast<const DescriptorTable*>(this)->Find(fd));
}

const MemoryLedger::Descriptor* MemoryLedger::DescriptorTable::Find(int32_t fd) const {
    if (fd < 0) {
        return nullptr;
    }
    const size_t chunk = static_cast<uint32_t>(fd) >> kChunkBits;
    if (chunk >= m_chunks.size() || !m_chunks[chunk]) {
        return nullptr;
    }
    const Descriptor& slot = m_chunks[chunk]->slots[static_cast<uint32_t>(fd) & (kChunkSlots - 1)];
    return slot.used ? &slot : nullptr;
}

MemoryLedger::Descriptor* MemoryLedger::DescriptorTable::Insert(int32_t fd) {
    if (fd < 0) {
        return nullptr;
    }
    const size_t chunk = static_cast<uint32_t>(fd) >> kChunkBits;
    if (chunk >= m_chunks.size()) {
        try {
            m_chunks.resize(chunk + 1);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    if (!m_chunks[chunk]) {
        m_chunks[chunk].reset(new (std::nothrow) Chunk());
        if (!m_chunks[chunk]) {
            return nullptr;
        }
    }
    Descriptor& slot = m_chunks[chunk]->slots[static_cast<uint32_t>(fd) & (kChunkSlots - 1)];
    if (slot.used) {
        return nullptr;
    }
    slot.used = true;
    return &slot;
}

UniqueFd MemoryLedger::DescriptorTable::Erase(int32_t fd) {
    Descriptor* slot = Find(fd);
    return slot == nullptr ? UniqueFd() : Erase(*slot);
}

UniqueFd MemoryLedger::DescriptorTable::Erase(Descriptor& slot) {
    UniqueFd file = std::move(slot.fd);
    slot = Descriptor();
    return file;
}

template <typename Visit>
void MemoryLedger::DescriptorTable::ForEach(Visit&& visit) const {
    for (size_t chunk = 0; chunk < m_chunks.size(); ++chunk) {
        if (!m_chunks[chunk]) {
            continue;
        }
        for (uint32_t index = 0; index < kChunkSlots; ++index) {
            const Descriptor& slot = m_chunks[chunk]->slots[index];
            if (slot.used) {
                visit(static_cast<int32_t>((chunk << kChunkBits) | index), slot);
            }
        }
    }
}

// --- Spare nodes.

void MemoryLedger::Buffer::ClearForReuse() {
    std::unique_ptr<BufferAddresses> table = std::move(addresses);
    *this = Buffer();
    if (table) {
        *table = BufferAddresses();
        addresses = std::move(table);
    }
}

void MemoryLedger::DeviceReferences::Clear() {
    refs.fill(0);
    asked.clear();
}

MemoryLedger::BufferMap::iterator MemoryLedger::FindOrAddBuffer(const FileKey& key) {
    BufferMap::node_type node = m_spareBuffers.Take();
    if (node.empty()) {
        return m_buffers.try_emplace(key).first;
    }
    node.key() = key;
    BufferMap::insert_return_type added = m_buffers.insert(std::move(node));
    // A buffer of the key was there already: the node, still clear, goes back unused.
    m_spareBuffers.Keep(std::move(added.node));
    return added.position;
}

void MemoryLedger::DropBuffer(BufferMap::iterator entry) {
    BufferMap::node_type node = m_buffers.extract(entry);
    node.mapped().ClearForReuse();
    m_spareBuffers.Keep(std::move(node));
}

std::unique_ptr<MemoryLedger::DeviceReferences> MemoryLedger::NewReferences() {
    std::unique_ptr<DeviceReferences> references = m_spareReferences.Take();
    if (!references) {
        references.reset(new (std::nothrow) DeviceReferences());
    }
    return references;
}

void MemoryLedger::KeepReferences(std::unique_ptr<DeviceReferences> references) {
    if (references) {
        references->Clear();
        m_spareReferences.Keep(std::move(references));
    }
}

void MemoryLedger::AddCpuMap(uintptr_t address, CpuMap map) {
    CpuMapTable::node_type node = m_spareCpuMaps.Take();
    if (node.empty()) {
        m_cpuMaps.emplace(address, std::move(map));
        return;
    }
    node.key() = address;
    node.mapped() = std::move(map);
    m_cpuMaps.insert(std::move(node));
}

MemoryLedger::CpuMapTable::iterator MemoryLedger::DropCpuMap(CpuMapTable::iterator map,
                                                             Released& released) {
    released.Add(std::move(map->second.mapping));
    const CpuMapTable::iterator next = std::next(map);
    CpuMapTable::node_type node = m_cpuMaps.extract(map);
    node.mapped() = CpuMap();
    m_spareCpuMaps.Keep(std::move(node));
    return next;
}

// --- The ledger.

MemoryLedger::MemoryLedger(uint64_t pageSize, const UsageRules& rules)
    : m_pageSize(pageSize),
      m_rules(rules),
      m_secureSpace(kSecureBase, kAddressSpaceSpan, pageSize),
      m_nextPhyAddr(kPhysicalBase),
      m_spareBuffers(kSpareNodes),
      m_spareCpuMaps(kSpareNodes),
      m_spareReferences(kSpareNodes) {
    m_iovaSpaces.reserve(kDevTypeCount);
    for (uint32_t index = 0; index < kDevTypeCount; ++index) {
        m_iovaSpaces.emplace_back(IovaBase(index), kAddressSpaceSpan, pageSize);
    }
}

void MemoryLedger::SetStrict(bool strict) {
    base::MutexLocker lock(m_mutex);
    m_strict = strict;
}

bool MemoryLedger::IsStrict() const {
    base::MutexLocker lock(m_mutex);
    return m_strict;
}

size_t MemoryLedger::DeviceReferences::AskedCount(uint32_t index) const {
    return static_cast<size_t>(
        std::count_if(asked.begin(), asked.end(),
                      [index](const AskedSize& entry) { return entry.index == index; }));
}

bool MemoryLedger::Descriptor::HoldsMappings() const {
    if (cpuMappings != 0 || secureRefs != 0) {
        return true;
    }
    if (device) {
        for (uint32_t refs : device->refs) {
            if (refs != 0) {
                return true;
            }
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
    base::MutexLocker lock(m_refusalMutex);
    m_lastRefusal = text;
    return status;
}

std::string MemoryLedger::LastRefusal() const {
    base::MutexLocker lock(m_refusalMutex);
    return m_lastRefusal;
}

uint64_t MemoryLedger::MapLength(const Buffer& buffer) const {
    uint64_t length = 0;
    // Sizes that cannot be rounded are refused before memory is made.
    RoundUp(buffer.size, m_pageSize, &length);
    return length;
}

MemoryLedger::BufferAddresses* MemoryLedger::AddressesOf(Buffer& buffer) {
    if (!buffer.addresses) {
        buffer.addresses.reset(new (std::nothrow) BufferAddresses());
    }
    return buffer.addresses.get();
}

int32_t MemoryLedger::Resolve(int32_t fd, const Identity& identity, const char* request,
                              Descriptor** descriptor) {
    Descriptor* found = m_descriptors.Find(fd);
    if (found == nullptr) {
        return Refuse(-EBADF, "%s: fd %d is not a descriptor of this device", request, fd);
    }
    // Someone may have closed the device's descriptor behind its back and the number been
    // reused; then it is no longer the memory the device handed out.
    if (!identity.open || !(identity.key == found->Key())) {
        return Refuse(-EBADF, "%s: fd %d no longer refers to the memory it was handed out for",
                      request, fd);
    }
    *descriptor = found;
    return 0;
}

const MemoryLedger::Descriptor* MemoryLedger::OwnerOf(int32_t owner) const {
    if (owner >= 0) {
        return m_descriptors.Find(owner);
    }
    auto lost = m_lost.find(owner);
    return lost == m_lost.end() ? nullptr : &lost->second;
}

// --- Memory and descriptors.

int32_t MemoryLedger::CreateMemory(uint64_t size, std::string_view requestor, bool sealWrites,
                                   UniqueFd* memory) {
    // Built in place: the name is made on every allocation. It ends at the requestor's first
    // zero byte, as a C string of it would.
    char name[sizeof(kNamePrefix) + kMaxNameRequestor];
    const size_t kept = strnlen(requestor.data(), std::min(requestor.size(), kMaxNameRequestor));
    std::memcpy(name, kNamePrefix, sizeof(kNamePrefix) - 1);
    std::memcpy(name + sizeof(kNamePrefix) - 1, requestor.data(), kept);
    name[sizeof(kNamePrefix) - 1 + kept] = '\0';
    UniqueFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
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
                                uint32_t height, uint32_t format, std::string_view requestor,
                                DescriptorKind kind, int32_t* fd) {
    uint64_t mapLength = 0;
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX) ||
        !RoundUp(size, m_pageSize, &mapLength)) {
        return Refuse(-EINVAL, "%s: size %" PRIu64 " cannot be allocated", request, size);
    }
    const uint32_t rights = m_rules.RightsOf(usage);
    UniqueFd memory;
    if (int32_t status = CreateMemory(size, requestor, (rights & kRightCpuMap) == 0, &memory)) {
        return status;
    }
    // fstat: the one identity of the memory, which every later request on one of its
    // descriptors is checked against and by which an import of another descriptor of it finds
    // it. Nothing the device made tells a memfd's inode, so the kernel is asked once, here.
    const Identity identity = IdentityOf(memory.Get());
    if (!identity.open) {
        return Refuse(-identity.error, "%s: cannot identify the new memory (%d)", request,
                      identity.error);
    }
    const int32_t number = memory.Get();

    Released released;
    base::MutexLocker lock(m_mutex);
    uint64_t nextPhyAddr = 0;
    if (__builtin_add_overflow(m_nextPhyAddr, mapLength, &nextPhyAddr)) {
        return Refuse(-ENOMEM, "%s: no physical address left for %" PRIu64 " bytes", request, size);
    }
    // Dropped before the new buffer is recorded: it may have been the last descriptor of its
    // memory, whose file identity the kernel is then free to give to the new memory.
    DropStaleDescriptor(number, released);
    if (m_descriptors.Find(number) != nullptr) {
        return Refuse(-EEXIST, "%s: fd %d is still recorded as another descriptor", request,
                      number);
    }
    auto entry = FindOrAddBuffer(identity.key);
    Descriptor* descriptor = m_descriptors.Insert(number);
    if (descriptor == nullptr) {
        if (entry->second.holders == 0) {
            DropBuffer(entry);
        }
        return Refuse(-ENOMEM, "%s: no memory left to record fd %d", request, number);
    }
    Buffer& buffer = entry->second;
    buffer.size = size;
    buffer.usage = usage;
    buffer.rights = rights;
    buffer.width = width;
    buffer.height = height;
    buffer.format = format;
    buffer.phyAddr = m_nextPhyAddr;
    buffer.holders = 1;
    m_nextPhyAddr = nextPhyAddr;
    descriptor->fd = std::move(memory);
    descriptor->buffer = &*entry;
    descriptor->kind = kind;
    descriptor->serial = ++m_nextSerial;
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
    if (request.isAllocFd > 1) {
        return Refuse(-EINVAL, "free: isAllocFd %u is neither 0 nor 1", request.isAllocFd);
    }
    // fstat, kept: the number may have been closed and handed to another file since the memory
    // was made, and the device closes nothing but its own file; the close needs no second look.
    const Identity identity = IdentityBeforeRequest(request.fd);
    bool callersDescriptor = false;
    int32_t status = 0;
    {
        Released released;
        base::MutexLocker lock(m_mutex);
        if (request.isAllocFd == 1) {
            status = FreeDeviceDescriptor(request.fd, identity, DescriptorKind::kAlloc, released);
        } else if (m_descriptors.Find(request.fd) != nullptr) {
            // The second kind: one the device made for a caller, or one the caller made itself
            // of the device's memory (a duplicate, or the descriptor of a native handle).
            status = FreeDeviceDescriptor(request.fd, identity, DescriptorKind::kCaller, released);
        } else if (!identity.open || m_buffers.count(identity.key) == 0) {
            status =
                Refuse(-EBADF, "free: fd %d does not refer to memory of this device", request.fd);
        } else {
            callersDescriptor = true;
        }
    }
    // A descriptor the caller made of the device's memory: the device only checked that it is
    // its memory and closes it.
    if (callersDescriptor) {
        close(request.fd);
    }
    return status;
}

// A descriptor is freed only once nothing obtained through it is left, so no mapping outlives
// the descriptor it was made through and the failure shows where the caller lost track.
int32_t MemoryLedger::FreeDeviceDescriptor(int32_t fd, const Identity& identity,
                                           DescriptorKind kind, Released& released) {
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(fd, identity, "free", &descriptor)) {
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
    // The request has just seen the number refer to its memory.
    ForgetDescriptor(fd, released, true);
    return 0;
}

void MemoryLedger::Unhold(BufferEntry* entry) {
    if (--entry->second.holders == 0) {
        DropBuffer(m_buffers.find(entry->first));
    }
}

void MemoryLedger::ForgetDescriptor(int32_t fd, Released& released, bool checked) {
    Descriptor& descriptor = *m_descriptors.Find(fd);
    BufferEntry* entry = descriptor.buffer;
    KeepReferences(std::move(descriptor.device));
    released.Add(m_descriptors.Erase(descriptor), entry->first, checked);
    Unhold(entry);
}

void MemoryLedger::ForgetIfUnimportedAndEmpty(int32_t fd, Released& released, bool checked) {
    const Descriptor* descriptor = m_descriptors.Find(fd);
    if (descriptor != nullptr && descriptor->IsUnimported() && !descriptor->HoldsMappings()) {
        ForgetDescriptor(fd, released, checked);
    }
}

uint32_t MemoryLedger::GiveBackHoldings(int32_t owner, Descriptor& descriptor, Released& released) {
    Buffer& buffer = descriptor.Memory();
    const uint64_t length = MapLength(buffer);
    uint32_t count = 0;
    for (auto it = m_cpuMaps.begin(); it != m_cpuMaps.end();) {
        if (it->second.owner == owner) {
            it = DropCpuMap(it, released);
            ++count;
        } else {
            ++it;
        }
    }
    descriptor.cpuMappings = 0;
    if (descriptor.device) {
        for (uint32_t index = 0; index < kDevTypeCount; ++index) {
            for (uint32_t& refs = descriptor.device->refs[index]; refs > 0; --refs, ++count) {
                DropAddress(buffer.addresses->iova[index], m_iovaSpaces[index], length);
            }
        }
        descriptor.device->asked.clear();
    }
    for (; descriptor.secureRefs > 0; --descriptor.secureRefs, ++count) {
        DropAddress(buffer.addresses->secure, m_secureSpace, length);
    }
    if (descriptor.kind == DescriptorKind::kImport && descriptor.importId >= 0) {
        m_importFds.erase(descriptor.importId);
    }
    return count;
}

uint32_t MemoryLedger::ReleaseDescriptor(int32_t fd, Released& released) {
    const uint32_t count = GiveBackHoldings(fd, *m_descriptors.Find(fd), released);
    ForgetDescriptor(fd, released, false);
    return count + 1;  // and the descriptor itself
}

// The kernel handed out `fd` again, so the device's descriptor recorded under that number was
// closed by someone else. The number itself is the new owner's and is not closed. What was
// obtained through the old descriptor is given back; the strict mode does not do that for its
// caller and keeps it under a lost holder's id, where it shows as outstanding.
void MemoryLedger::DropStaleDescriptor(int32_t fd, Released& released) {
    Descriptor* descriptor = m_descriptors.Find(fd);
    if (descriptor == nullptr) {
        return;
    }
    descriptor->fd.Release();
    if (!m_strict || !descriptor->HoldsMappings()) {
        ReleaseDescriptor(fd, released);
        return;
    }
    const int32_t lostId = m_nextLostId--;
    for (auto& entry : m_cpuMaps) {
        if (entry.second.owner == fd) {
            entry.second.owner = lostId;
        }
    }
    Descriptor& lost = m_lost.emplace(lostId, std::move(*descriptor)).first->second;
    if (lost.kind == DescriptorKind::kImport && lost.importId >= 0) {
        m_importFds.erase(lost.importId);  // it can never be repeated by its caller
        lost.importId = -1;
    }
    m_descriptors.Erase(fd);
}

uint32_t MemoryLedger::ReleaseAll() {
    Released released;
    base::MutexLocker lock(m_mutex);
    std::vector<int32_t> fds;
    m_descriptors.ForEach([&fds](int32_t fd, const Descriptor&) { fds.push_back(fd); });
    uint32_t count = 0;
    for (int32_t fd : fds) {
        count += ReleaseDescriptor(fd, released);
    }
    for (auto& entry : m_lost) {
        count += GiveBackHoldings(entry.first, entry.second, released);
        Unhold(entry.second.buffer);
    }
    m_lost.clear();
    return count;
}

// --- CPU mappings.

int32_t MemoryLedger::MapApva(IonReqMapApva& request) {
    // fstat, kept: the number may have been closed and handed to another file since the memory
    // was made, and the device maps nothing but its own memory.
    const Identity identity = IdentityBeforeRequest(request.fd);
    uint64_t length = 0;
    uint64_t serial = 0;
    {
        base::MutexLocker lock(m_mutex);
        Descriptor* descriptor = nullptr;
        if (int32_t status = Resolve(request.fd, identity, "map apva", &descriptor)) {
            return status;
        }
        const Buffer& buffer = descriptor->Memory();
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
        length = m_strict ? request.size : buffer.size;
        serial = descriptor->serial;
    }
    CpuMapping mapping(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, request.fd, 0),
                       length);
    if (!mapping.Valid()) {
        const int error = errno;
        return Refuse(-error, "map apva: mmap of fd %d failed (%d)", request.fd, error);
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(mapping.Address());
    base::MutexLocker lock(m_mutex);
    Descriptor* descriptor = m_descriptors.Find(request.fd);
    if (descriptor == nullptr || descriptor->serial != serial) {
        // Freed, or replaced, while the mapping was made; the mapping goes with the refusal.
        return Refuse(-EBADF, "map apva: fd %d is not a descriptor of this device", request.fd);
    }
    AddCpuMap(address, CpuMap{std::move(mapping), request.fd, request.size});
    ++descriptor->cpuMappings;
    request.apva = address;
    return 0;
}

int32_t MemoryLedger::UnMapApva(IonReqUnMapApva& request) {
    Released released;
    base::MutexLocker lock(m_mutex);
    auto it = m_cpuMaps.find(request.apva);
    if (it == m_cpuMaps.end()) {
        return Refuse(-EINVAL, "unmap apva: %#" PRIx64 " is not a CPU mapping of this device",
                      request.apva);
    }
    CpuMap& map = it->second;
    Descriptor* owner = map.owner == request.fd ? m_descriptors.Find(map.owner) : nullptr;
    if (owner == nullptr) {
        return Refuse(-EINVAL, "unmap apva: %#" PRIx64 " was mapped through fd %d, not fd %d",
                      request.apva, map.owner, request.fd);
    }
    if (map.requestedSize != request.size) {
        return Refuse(-EINVAL,
                      "unmap apva: %#" PRIx64 " was mapped with size %" PRIu64 ", not %" PRIu64,
                      request.apva, map.requestedSize, request.size);
    }
    --owner->cpuMappings;
    DropCpuMap(it, released);
    ForgetIfUnimportedAndEmpty(request.fd, released, false);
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
    const Identity identity = IdentityBeforeRequest(request.fd);
    base::MutexLocker lock(m_mutex);
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, identity, "map iova", &descriptor)) {
        return status;
    }
    if (!ValidDevType(request.devType)) {
        return Refuse(-EINVAL, "map iova: device type %u outside %u..%u", request.devType,
                      kFirstDevType, kLastDevType);
    }
    Buffer& buffer = descriptor->Memory();
    if (!buffer.Has(kRightDeviceMap)) {
        return Refuse(-EPERM, "map iova: fd %d is memory no IOMMU may map", request.fd);
    }
    BufferAddresses* addresses = AddressesOf(buffer);
    if (!descriptor->device) {
        descriptor->device = NewReferences();
    }
    bool recordable = addresses != nullptr && descriptor->device != nullptr;
    if (recordable) {
        try {
            descriptor->device->asked.reserve(descriptor->device->asked.size() + 1);
        } catch (const std::bad_alloc&) {
            recordable = false;
        }
    }
    if (!recordable) {
        return Refuse(-ENOMEM, "map iova: no memory left to record a mapping of fd %d", request.fd);
    }
    const uint32_t index = request.devType - kFirstDevType;
    const uint64_t length = MapLength(buffer);
    uint64_t address = 0;
    if (int32_t status = TakeAddress("map iova", addresses->iova[index], m_iovaSpaces[index],
                                     length, &address)) {
        return status;
    }
    ++descriptor->device->refs[index];
    descriptor->device->asked.push_back(AskedSize{index, request.mapSize});
    request.iova = address;
    request.iovaSize = length;
    return 0;
}

// The generous mode does not check the size: callers repeat either the length they were answered
// or the one they asked for, and the mapping depends on neither. The strict mode insists on one
// of the two, the asked one being that of a map still outstanding through this descriptor.
int32_t MemoryLedger::UnMapIova(IonReqUnMapIova& request) {
    const Identity identity = IdentityBeforeRequest(request.fd);
    Released released;
    base::MutexLocker lock(m_mutex);
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, identity, "unmap iova", &descriptor)) {
        return status;
    }
    if (!ValidDevType(request.devType)) {
        return Refuse(-EINVAL, "unmap iova: device type %u outside %u..%u", request.devType,
                      kFirstDevType, kLastDevType);
    }
    const uint32_t index = request.devType - kFirstDevType;
    Buffer& buffer = descriptor->Memory();
    // A reference implies the buffer's addresses exist.
    if (descriptor->IovaRefs(index) == 0 || buffer.addresses->iova[index].address != request.iova) {
        return Refuse(-EINVAL, "unmap iova: fd %d has no address %#" PRIx64 " for device type %u",
                      request.fd, request.iova, request.devType);
    }
    const uint64_t length = MapLength(buffer);
    std::vector<AskedSize>& asked = descriptor->device->asked;
    auto match = std::find_if(asked.begin(), asked.end(), [&](const AskedSize& entry) {
        return entry.index == index && entry.size == request.size;
    });
    if (m_strict && match == asked.end() && request.size != length) {
        return Refuse(-EINVAL,
                      "unmap iova: fd %d was mapped for device type %u with neither size %" PRIu64
                      " nor was it answered that size",
                      request.fd, request.devType, request.size);
    }
    if (match == asked.end()) {
        // An import's own reference, which has no asked size, goes last: an unmap that names no
        // asked size takes the latest one of its type.
        auto latest = std::find_if(asked.rbegin(), asked.rend(), [index](const AskedSize& entry) {
            return entry.index == index;
        });
        if (latest != asked.rend()) {
            match = std::next(latest).base();
        }
    }
    if (match != asked.end()) {
        asked.erase(match);
    }
    --descriptor->device->refs[index];
    DropAddress(buffer.addresses->iova[index], m_iovaSpaces[index], length);
    ForgetIfUnimportedAndEmpty(request.fd, released, true);
    return 0;
}

int32_t MemoryLedger::SetSecMem(IonReqSetSecMem& request) {
    const Identity identity = IdentityBeforeRequest(request.fd);
    base::MutexLocker lock(m_mutex);
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, identity, "set secure memory", &descriptor)) {
        return status;
    }
    Buffer& buffer = descriptor->Memory();
    if (!buffer.Has(kRightSecure)) {
        return Refuse(-EPERM, "set secure memory: fd %d is not secure memory", request.fd);
    }
    if (request.size == 0 || request.size > buffer.size) {
        return Refuse(-EINVAL,
                      "set secure memory: size %" PRIu64 " does not fit the %" PRIu64
                      " bytes of fd %d",
                      request.size, buffer.size, request.fd);
    }
    BufferAddresses* addresses = AddressesOf(buffer);
    if (addresses == nullptr) {
        return Refuse(-ENOMEM, "set secure memory: no memory left to record fd %d", request.fd);
    }
    uint64_t address = 0;
    if (int32_t status = TakeAddress("set secure memory", addresses->secure, m_secureSpace,
                                     MapLength(buffer), &address)) {
        return status;
    }
    ++descriptor->secureRefs;
    request.iova = address;
    return 0;
}

int32_t MemoryLedger::ResetSecMem(IonReqResetSecMem& request) {
    const Identity identity = IdentityBeforeRequest(request.fd);
    Released released;
    base::MutexLocker lock(m_mutex);
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, identity, "reset secure memory", &descriptor)) {
        return status;
    }
    Buffer& buffer = descriptor->Memory();
    // A reference implies the buffer's addresses exist.
    if (descriptor->secureRefs == 0 || buffer.addresses->secure.address != request.iova) {
        return Refuse(-EINVAL, "reset secure memory: fd %d has no secure address %#" PRIx64,
                      request.fd, request.iova);
    }
    --descriptor->secureRefs;
    DropAddress(buffer.addresses->secure, m_secureSpace, MapLength(buffer));
    ForgetIfUnimportedAndEmpty(request.fd, released, true);
    return 0;
}

int32_t MemoryLedger::PhyAddr(IonReqPhyAddr& request) {
    const Identity identity = IdentityBeforeRequest(request.fd);
    base::MutexLocker lock(m_mutex);
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, identity, "physical address", &descriptor)) {
        return status;
    }
    const Buffer& buffer = descriptor->Memory();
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
    const Descriptor* owner = OwnerOf(it->second.owner);
    return owner != nullptr && owner->Key() == key &&
           end - it->first <= it->second.mapping.Length();
}

int32_t MemoryLedger::Sync(IonReqSync& request) {
    if (!ValidSyncOp(request.op)) {
        return Refuse(-EINVAL, "sync: operation %u is neither clean nor invalidate", request.op);
    }
    const Identity identity = IdentityBeforeRequest(request.fd);
    base::MutexLocker lock(m_mutex);
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, identity, "sync", &descriptor)) {
        return status;
    }
    if (!CoveredByCpuMapping(descriptor->Key(), request.apva, request.size)) {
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
    const Identity identity = IdentityBeforeRequest(request.fd);
    base::MutexLocker lock(m_mutex);
    Descriptor* descriptor = nullptr;
    if (int32_t status = Resolve(request.fd, identity, "sync local", &descriptor)) {
        return status;
    }
    uint64_t start = 0;
    if (__builtin_add_overflow(request.apva, request.offset, &start) ||
        !CoveredByCpuMapping(descriptor->Key(), start, request.length)) {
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
    base::MutexLocker lock(m_mutex);
    ++m_secureTaOpens;
    return 0;
}

int32_t MemoryLedger::CloseSecTa(IonReqCloseSecTa& request) {
    if (request.action != 1) {
        return Refuse(-EINVAL, "close secure TA: action %u is not 1", request.action);
    }
    base::MutexLocker lock(m_mutex);
    if (m_secureTaOpens == 0) {
        return Refuse(-EPERM, "close secure TA: it is not open");
    }
    --m_secureTaOpens;
    return 0;
}

uint32_t MemoryLedger::SecureTaOpenCount() const {
    base::MutexLocker lock(m_mutex);
    return m_secureTaOpens;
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
    // fstat: which memory the caller's descriptor refers to, the only way to find it.
    const Identity identity = IdentityOf(answer->callerFd);
    if (!identity.open) {
        return Refuse(-EBADF, "import: fd %d is not open", answer->callerFd);
    }
    answer->key = identity.key;
    answer->width = Int32At(handle, kIntWidth);
    answer->height = Int32At(handle, kIntHeight);
    answer->stride = Int32At(handle, kIntStride);
    answer->format = Int32At(handle, kIntFormat);
    answer->usage = Int64At(handle, kIntUsageLow, kIntUsageHigh);
    answer->size = Int64At(handle, kIntSizeLow, kIntSizeHigh);

    base::MutexLocker lock(m_mutex);
    auto buffer = m_buffers.find(answer->key);
    if (buffer == m_buffers.end()) {
        return Refuse(-EBADF, "import: fd %d is not memory this device holds", answer->callerFd);
    }
    if (answer->size == 0 || answer->size > buffer->second.size) {
        return Refuse(-EINVAL,
                      "import: size %" PRIu64 " does not fit the %" PRIu64 " bytes of the memory",
                      answer->size, buffer->second.size);
    }
    if (((m_rules.RightsOf(answer->usage) ^ buffer->second.rights) & kRightSecure) != 0) {
        return Refuse(-EPERM, "import: usage %#" PRIx64 " disagrees with the memory's protection",
                      answer->usage);
    }
    if (buffer->second.Has(kRightCpuMap)) {
        answer->cpuLength = m_strict ? answer->size : buffer->second.size;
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
    return Import(request, 0);
}

int32_t MemoryLedger::Import(IonReqImport& request, uint32_t leaveOut) {
    ImportAnswer answer;
    if (int32_t status = ValidateImport(request.nativeHandle, &answer)) {
        return status;
    }
    if ((leaveOut & kImportCpuAddress) != 0) {
        answer.cpuLength = 0;
    }
    UniqueFd fd(fcntl(answer.callerFd, F_DUPFD_CLOEXEC, 0));
    if (!fd.Valid()) {
        const int error = errno;
        return Refuse(-error, "import: cannot duplicate fd %d (%d)", answer.callerFd, error);
    }
    CpuMapping mapping;
    if (answer.cpuLength != 0) {
        mapping = CpuMapping(
            mmap(nullptr, answer.cpuLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0),
            answer.cpuLength);
        if (!mapping.Valid()) {
            const int error = errno;
            return Refuse(-error, "import: mmap of fd %d failed (%d)", fd.Get(), error);
        }
    }

    // Whatever is refused from here gives the duplicate and its mapping back after the lock.
    Released released;
    base::MutexLocker lock(m_mutex);
    const int32_t number = fd.Get();
    // The duplicate may reuse the number of a descriptor of the very same memory that was closed
    // behind the device's back; when that was the memory's last one, the device holds it no more.
    DropStaleDescriptor(number, released);
    auto found = m_buffers.find(answer.key);
    if (found == m_buffers.end()) {
        return Refuse(-EBADF, "import: fd %d is not memory this device holds", answer.callerFd);
    }
    if (m_descriptors.Find(number) != nullptr) {
        // Not expected after DropStaleDescriptor.
        return Refuse(-EEXIST, "import: fd %d is still recorded as another descriptor", number);
    }
    int32_t importId = -1;
    if (int32_t status = NextImportId(&importId)) {
        return status;
    }
    Buffer& buffer = found->second;
    // The default device's address, the way the library asks for one: an IOMMU mapping when the
    // memory has one, else its secure address.
    const ImportAddress kind = buffer.Has(kRightDeviceMap) ? ImportAddress::kDevice
                               : buffer.Has(kRightSecure)  ? ImportAddress::kSecure
                                                           : ImportAddress::kNone;
    std::unique_ptr<DeviceReferences> references;
    BufferAddresses* addresses = nullptr;
    if (kind != ImportAddress::kNone) {
        addresses = AddressesOf(buffer);
        if (kind == ImportAddress::kDevice) {
            references = NewReferences();
        }
        if (addresses == nullptr || (kind == ImportAddress::kDevice && !references)) {
            return Refuse(-ENOMEM, "import: no memory left to record fd %d", number);
        }
    }
    const uint64_t length = MapLength(buffer);
    SharedAddress* slot = kind == ImportAddress::kSecure   ? &addresses->secure
                          : kind == ImportAddress::kDevice ? &addresses->iova[0]
                                                           : nullptr;
    AddressSpace& space = kind == ImportAddress::kSecure ? m_secureSpace : m_iovaSpaces[0];
    uint64_t address = 0;
    if (slot != nullptr) {
        if (int32_t status = TakeAddress("import", *slot, space, length, &address)) {
            return status;
        }
    }
    Descriptor* descriptor = m_descriptors.Insert(number);
    if (descriptor == nullptr) {
        if (slot != nullptr) {
            DropAddress(*slot, space, length);
        }
        return Refuse(-ENOMEM, "import: no memory left to record fd %d", number);
    }

    // Nothing below can fail: record what the import holds and answer.
    const uintptr_t apva =
        reinterpret_cast<uintptr_t>(mapping.Valid() ? mapping.Address() : nullptr);
    descriptor->fd = std::move(fd);
    descriptor->buffer = &*found;
    descriptor->kind = DescriptorKind::kImport;
    descriptor->serial = ++m_nextSerial;
    descriptor->importId = importId;
    descriptor->importFd = (leaveOut & kImportDescriptor) != 0 ? -1 : number;
    descriptor->importApva = apva;
    descriptor->importSize = (leaveOut & kImportSize) != 0 ? 0 : answer.size;
    descriptor->importAddress = kind;
    descriptor->secureRefs = kind == ImportAddress::kSecure ? 1 : 0;
    if (references) {
        references->refs[0] = 1;
        descriptor->device = std::move(references);
    }
    if (mapping.Valid()) {
        descriptor->cpuMappings = 1;
        AddCpuMap(apva, CpuMap{std::move(mapping), number, answer.size});
    }
    m_importFds.emplace(importId, number);
    ++buffer.holders;

    request.width = answer.width;
    request.height = answer.height;
    request.stride = answer.stride;
    request.size = descriptor->importSize;
    request.format = answer.format;
    request.usage = answer.usage;
    request.importId = importId;
    request.fd = descriptor->importFd;
    request.apva = apva;
    request.phyAddr = buffer.Has(kRightPhysical) ? buffer.phyAddr : 0;
    request.iova = address;
    return 0;
}

int32_t MemoryLedger::UnImport(IonReqUnImport& request) {
    Released released;
    base::MutexLocker lock(m_mutex);
    auto it = m_importFds.find(request.importId);
    if (it == m_importFds.end()) {
        return Refuse(-EINVAL, "un-import: no import %d", request.importId);
    }
    const int32_t fd = it->second;
    Descriptor& descriptor = *m_descriptors.Find(fd);
    if (request.fd != descriptor.importFd || request.apva != descriptor.importApva ||
        request.size != descriptor.importSize) {
        return Refuse(-EINVAL,
                      "un-import: import %d answered fd %d, apva %#" PRIx64 " and size %" PRIu64
                      "; got fd %d, apva %#" PRIx64 " and size %" PRIu64,
                      request.importId, descriptor.importFd, descriptor.importApva,
                      descriptor.importSize, request.fd, request.apva, request.size);
    }
    if (!m_strict) {
        ReleaseDescriptor(fd, released);
        return 0;
    }
    // What the import made, unless its caller undid it already: its CPU mapping and its own
    // reference to the default address, which is the last one of its kind to go.
    Buffer& buffer = descriptor.Memory();
    const uint64_t length = MapLength(buffer);
    auto own = m_cpuMaps.find(descriptor.importApva);
    if (own != m_cpuMaps.end() && own->second.owner == fd) {
        DropCpuMap(own, released);
        --descriptor.cpuMappings;
    }
    if (descriptor.importAddress == ImportAddress::kDevice && descriptor.IovaRefs(0) > 0 &&
        descriptor.device->AskedCount(0) < descriptor.IovaRefs(0)) {
        --descriptor.device->refs[0];
        DropAddress(buffer.addresses->iova[0], m_iovaSpaces[0], length);
    } else if (descriptor.importAddress == ImportAddress::kSecure && descriptor.secureRefs > 0) {
        --descriptor.secureRefs;
        DropAddress(buffer.addresses->secure, m_secureSpace, length);
    }
    m_importFds.erase(it);
    descriptor.importId = -1;
    // Whatever else was mapped through the descriptor keeps it open and stays outstanding.
    ForgetIfUnimportedAndEmpty(fd, released, false);
    return 0;
}

// --- Accounting and the control's helpers.

Outstanding MemoryLedger::Count() const {
    Outstanding all;
    Outstanding held;
    Count(&all, &held);
    return all;
}

void MemoryLedger::Count(Outstanding* all, Outstanding* heldByImports) const {
    base::MutexLocker lock(m_mutex);
    CountLocked(all, heldByImports);
}

void MemoryLedger::CountLocked(Outstanding* all, Outstanding* heldByImports) const {
    Outstanding outstanding;
    outstanding.buffers = static_cast<uint32_t>(m_buffers.size());
    outstanding.imports = static_cast<uint32_t>(m_importFds.size());
    outstanding.cpuMappings = static_cast<uint32_t>(m_cpuMaps.size());
    auto addReferences = [&outstanding](const Descriptor& descriptor) {
        for (uint32_t index = 0; index < kDevTypeCount; ++index) {
            outstanding.deviceMappings[index] += descriptor.IovaRefs(index);
        }
        outstanding.secureMappings += descriptor.secureRefs;
    };
    m_descriptors.ForEach([&](int32_t, const Descriptor& descriptor) {
        if (descriptor.kind != DescriptorKind::kImport) {
            ++outstanding.allocDescriptors;
        }
        addReferences(descriptor);
    });
    for (const auto& entry : m_lost) {
        addReferences(entry.second);
    }
    *all = outstanding;

    Outstanding held;
    for (const auto& entry : m_importFds) {
        const int32_t fd = entry.second;
        const Descriptor& descriptor = *m_descriptors.Find(fd);
        held.imports += 1;
        auto own = m_cpuMaps.find(descriptor.importApva);
        held.cpuMappings += own != m_cpuMaps.end() && own->second.owner == fd ? 1 : 0;
        // Map requests through the descriptor hold the references that have an asked size.
        if (descriptor.importAddress == ImportAddress::kDevice &&
            descriptor.device->AskedCount(0) < descriptor.IovaRefs(0)) {
            held.deviceMappings[0] += 1;
        }
        if (descriptor.importAddress == ImportAddress::kSecure && descriptor.secureRefs > 0) {
            held.secureMappings += 1;
        }
    }
    *heldByImports = held;
}

uint64_t MemoryLedger::HeldBytes() const {
    base::MutexLocker lock(m_mutex);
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
    const Identity identity = IdentityBeforeRequest(fd);
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    uint64_t usage = 0;
    uint64_t size = 0;
    {
        base::MutexLocker lock(m_mutex);
        Descriptor* descriptor = nullptr;
        if (Resolve(fd, identity, "native handle", &descriptor) != 0) {
            return nullptr;
        }
        const Buffer& buffer = descriptor->Memory();
        width = buffer.width;
        height = buffer.height;
        format = buffer.format;
        usage = buffer.usage;
        size = buffer.size;
    }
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
    ints[kIntWidth] = static_cast<int>(width);
    ints[kIntHeight] = static_cast<int>(height);
    ints[kIntStride] = static_cast<int>(stride);
    ints[kIntFormat] = static_cast<int>(format);
    ints[kIntUsageLow] = static_cast<int>(static_cast<uint32_t>(usage));
    ints[kIntUsageHigh] = static_cast<int>(static_cast<uint32_t>(usage >> 32));
    ints[kIntSizeLow] = static_cast<int>(static_cast<uint32_t>(size));
    ints[kIntSizeHigh] = static_cast<int>(static_cast<uint32_t>(size >> 32));
    handle->data[0] = duplicate.Release();
    return handle.release();
}

}  // namespace refdevice
