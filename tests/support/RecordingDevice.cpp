#include "RecordingDevice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <typeinfo>

namespace testsupport {

using namespace PelkCamera;

namespace {

uint64_t PageRound(uint64_t size) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// Copies `request` into `out` when it really is a `Record`. The record classes have no exported
// type information, and some runtimes compare that of such classes by address, which differs
// between the library and this device; their names are the same everywhere.
template <class Record>
bool CopyAs(const IonRequest& request, RequestRecord& out) {
    if (std::strcmp(typeid(request).name(), typeid(Record).name()) != 0) {
        return false;
    }
    out = static_cast<const Record&>(request);
    return true;
}

using Copier = bool (*)(const IonRequest&, RequestRecord&);
// Indexed by request type; 0 is no type.
constexpr std::array<Copier, 16> kCopiers = {
    nullptr,
    CopyAs<IonReqAlloc>,
    CopyAs<IonReqFree>,
    CopyAs<IonReqMapApva>,
    CopyAs<IonReqUnMapApva>,
    CopyAs<IonReqMapIova>,
    CopyAs<IonReqSetSecMem>,
    CopyAs<IonReqUnMapIova>,
    CopyAs<IonReqPhyAddr>,
    CopyAs<IonReqResetSecMem>,
    CopyAs<IonReqSync>,
    CopyAs<IonReqSyncLocal>,
    CopyAs<IonReqOpenSecTa>,
    CopyAs<IonReqCloseSecTa>,
    CopyAs<IonReqImport>,
    CopyAs<IonReqUnImport>,
};

bool CopyRecord(const IonRequest& request, RequestRecord& out) {
    if (request.type >= kCopiers.size() || kCopiers[request.type] == nullptr) {
        out = std::monostate{};
        return false;
    }
    return kCopiers[request.type](request, out);
}

bool IsSyncOp(uint32_t op) {
    return op == ION_SYNC_CLEAN || op == ION_SYNC_INVALIDATE;
}

// Device types that own an address space; the default one also serves imports and secure memory.
constexpr uint32_t kDefaultDevType = 256;
constexpr uint32_t kLastDevType = 270;

constexpr int32_t kRefused = RecordingDevice::kRefused;
constexpr int32_t kDone = 0;

class RecordingIonDevice : public PlatformIonDevice {
public:
    struct Script {
        bool fail = false;  // false: succeed with empty outputs
        int32_t status = 0;
        int remaining = 0;  // RecordingDevice::kAlways: never runs out
    };

    int32_t SendRequest(std::shared_ptr<IonRequest> request) override {
        if (!request) {
            return kRefused;
        }
        RecordingDevice::SendHook hook;
        int32_t status = kRefused;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            SentRequest sent;
            sent.type = request->type;
            sent.record = request;
            if (CopyRecord(*request, sent.sent)) {
                status = Serve(*request);
            }
            sent.status = status;
            CopyRecord(*request, sent.answered);
            m_requests.push_back(std::move(sent));
            hook = m_hook;
        }
        if (hook) {
            hook(*request);
        }
        return status;
    }

    bool CanMapApva(uint64_t usage) override {
        return Answer(Query::CanMapApva, usage, !IsProtected(usage));
    }
    bool CanMapIova(uint64_t usage) override {
        return Answer(Query::CanMapIova, usage, !IsProtected(usage));
    }
    bool IsSecureMemUsage(uint64_t usage) override {
        return Answer(Query::IsSecureMemUsage, usage, IsProtected(usage));
    }
    bool CanGetPhyAddr(uint64_t usage) override {
        return Answer(Query::CanGetPhyAddr, usage, !IsProtected(usage));
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [apva, mapping] : m_cpuMaps) {
            munmap(reinterpret_cast<void*>(apva), mapping.size);
        }
        for (const auto& [fd, buffer] : m_buffers) {
            close(fd);
        }
        m_cpuMaps.clear();
        m_buffers.clear();
        m_iovaMaps.clear();
        m_imports.clear();
        m_requests.clear();
        m_queries.clear();
        m_scripts.clear();
        m_queryAnswers.clear();
        m_hook = nullptr;
        m_secTaOpen = false;
    }

    std::vector<SentRequest> Requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::vector<QueryCall> Queries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }
    void ClearHistory() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
        m_queries.clear();
    }
    void SetScript(uint32_t type, Script script) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts[type] = script;
    }
    void ClearScripts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.clear();
    }
    void SetHook(RecordingDevice::SendHook hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    void SetQueryAnswer(Query query, bool answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queryAnswers[query] = answer;
    }
    void ClearQueryAnswer(Query query) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queryAnswers.erase(query);
    }

    Outstanding Count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        Outstanding outstanding;
        for (const auto& [fd, buffer] : m_buffers) {
            outstanding.descriptors += buffer.byImport ? 0 : 1;
        }
        for (const auto& [apva, mapping] : m_cpuMaps) {
            outstanding.cpuMappings += mapping.byImport ? 0 : 1;
        }
        for (const auto& [key, mapping] : m_iovaMaps) {
            outstanding.deviceMappings += mapping.references - (mapping.byImport ? 1 : 0);
        }
        outstanding.imports = m_imports.size();
        return outstanding;
    }

    bool SecTaOpen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_secTaOpen;
    }

    int MakeDescriptor(uint64_t size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return NewBuffer(size, false);
    }

private:
    struct Buffer {
        uint64_t size = 0;
        uint64_t phyAddr = 0;
        bool byImport = false;  // the dup an import holds; given back only by un-import
    };
    struct CpuMapping {
        int fd = -1;
        uint64_t size = 0;
        bool byImport = false;
    };
    struct DeviceMapping {
        uint64_t iova = 0;
        uint64_t size = 0;
        bool secure = false;
        bool byImport = false;    // the import's own reference, given back only by un-import
        uint32_t references = 1;  // map requests not yet matched by an unmap
    };
    struct Import {
        int fd = -1;
        uint64_t apva = 0;
        uint64_t size = 0;
    };
    using DeviceKey = std::pair<int, uint32_t>;  // descriptor, device type
    using Handler = int32_t (RecordingIonDevice::*)(IonRequest&, bool empty);

    static bool IsProtected(uint64_t usage) {
        return (usage & RecordingDevice::kProtectedUsage) != 0;
    }

    bool Answer(Query query, uint64_t usage, bool byUsage) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queries.push_back({query, usage});
        auto fixed = m_queryAnswers.find(query);
        return fixed == m_queryAnswers.end() ? byUsage : fixed->second;
    }

    // Applies the script of the request's type, then the request itself.
    int32_t Serve(IonRequest& request) {
        bool empty = false;
        auto script = m_scripts.find(request.type);
        if (script != m_scripts.end() && script->second.remaining != 0) {
            if (script->second.remaining > 0) {
                --script->second.remaining;
            }
            if (script->second.fail) {
                return script->second.status;
            }
            empty = true;
        }
        static const std::map<uint32_t, Handler> kHandlers = {
            {ION_REQ_ALLOC, &RecordingIonDevice::Alloc},
            {ION_REQ_FREE, &RecordingIonDevice::Free},
            {ION_REQ_MAP_APVA, &RecordingIonDevice::MapApva},
            {ION_REQ_UNMAP_APVA, &RecordingIonDevice::UnMapApva},
            {ION_REQ_MAP_IOVA, &RecordingIonDevice::MapIova},
            {ION_REQ_SET_SEC_MEM, &RecordingIonDevice::SetSecMem},
            {ION_REQ_UNMAP_IOVA, &RecordingIonDevice::UnMapIova},
            {ION_REQ_PHY_ADDR, &RecordingIonDevice::PhyAddr},
            {ION_REQ_RESET_SEC_MEM, &RecordingIonDevice::ResetSecMem},
            {ION_REQ_SYNC, &RecordingIonDevice::Sync},
            {ION_REQ_SYNC_LOCAL, &RecordingIonDevice::SyncLocal},
            {ION_REQ_OPEN_SEC_TA, &RecordingIonDevice::OpenSecTa},
            {ION_REQ_CLOSE_SEC_TA, &RecordingIonDevice::CloseSecTa},
            {ION_REQ_IMPORT, &RecordingIonDevice::ImportBuffer},
            {ION_REQ_UNIMPORT, &RecordingIonDevice::UnImport},
        };
        auto handler = kHandlers.find(request.type);
        return handler == kHandlers.end() ? kRefused : (this->*handler->second)(request, empty);
    }

    int NewBuffer(uint64_t size, bool byImport) {
        if (size == 0) {
            return -1;
        }
        const int fd = RecordingDevice::CreateSharedMemory(size);
        if (fd < 0) {
            return -1;
        }
        m_buffers[fd] = Buffer{size, NextPhyAddr(size), byImport};
        return fd;
    }

    uint64_t NextPhyAddr(uint64_t size) {
        const uint64_t address = m_nextPhyAddr;
        m_nextPhyAddr += PageRound(size);
        return address;
    }

    uint64_t NextIova(uint32_t devType, uint64_t size) {
        auto next = m_nextIova.find(devType);
        if (next == m_nextIova.end()) {
            // Every device type has an address space of its own, far from the others.
            next = m_nextIova.emplace(devType, (uint64_t{devType} - 255U) << 36U).first;
        }
        const uint64_t address = next->second;
        next->second += PageRound(size);
        return address;
    }

    const Buffer* FindBuffer(int fd) const {
        auto buffer = m_buffers.find(fd);
        return buffer == m_buffers.end() ? nullptr : &buffer->second;
    }

    const CpuMapping* FindCpuMapping(uint64_t apva, int fd) const {
        auto mapping = m_cpuMaps.find(apva);
        return (mapping == m_cpuMaps.end() || mapping->second.fd != fd) ? nullptr
                                                                        : &mapping->second;
    }

    int32_t Alloc(IonRequest& request, bool empty) {
        auto& alloc = static_cast<IonReqAlloc&>(request);
        if (empty) {
            alloc.fd = -1;
            return kDone;
        }
        const int fd = NewBuffer(alloc.size, false);
        if (fd < 0) {
            return kRefused;
        }
        alloc.fd = fd;
        return kDone;
    }

    int32_t Free(IonRequest& request, bool empty) {
        auto& free = static_cast<IonReqFree&>(request);
        if (empty) {
            return kDone;
        }
        auto buffer = m_buffers.find(free.fd);
        if (buffer == m_buffers.end() || buffer->second.byImport) {
            return kRefused;
        }
        // The descriptor stays until nothing made through it is left, so a caller that frees
        // before unmapping sees the refusal instead of mappings that outlive their descriptor.
        if (HoldsMappings(free.fd)) {
            return RecordingDevice::kBusy;
        }
        close(free.fd);
        m_buffers.erase(buffer);
        return kDone;
    }

    bool HoldsMappings(int fd) const {
        for (const auto& [apva, mapping] : m_cpuMaps) {
            if (mapping.fd == fd) {
                return true;
            }
        }
        auto device = m_iovaMaps.lower_bound(DeviceKey{fd, 0});
        return device != m_iovaMaps.end() && device->first.first == fd;
    }

    // Forgets the CPU and device mappings made through `fd`, whoever holds them: once the
    // descriptor is closed its number may come back for another buffer.
    void DropMappings(int fd) {
        for (auto cpu = m_cpuMaps.begin(); cpu != m_cpuMaps.end();) {
            if (cpu->second.fd == fd) {
                munmap(reinterpret_cast<void*>(cpu->first), cpu->second.size);
                cpu = m_cpuMaps.erase(cpu);
            } else {
                ++cpu;
            }
        }
        m_iovaMaps.erase(m_iovaMaps.lower_bound(DeviceKey{fd, 0}),
                         m_iovaMaps.upper_bound(DeviceKey{fd, UINT32_MAX}));
    }

    int32_t MapApva(IonRequest& request, bool empty) {
        auto& map = static_cast<IonReqMapApva&>(request);
        if (empty) {
            map.apva = 0;
            return kDone;
        }
        const Buffer* buffer = FindBuffer(map.fd);
        if (buffer == nullptr || map.size == 0 || map.size > buffer->size) {
            return kRefused;
        }
        void* address = mmap(nullptr, map.size, PROT_READ | PROT_WRITE, MAP_SHARED, map.fd, 0);
        if (address == MAP_FAILED) {
            return kRefused;
        }
        map.apva = reinterpret_cast<uint64_t>(address);
        m_cpuMaps[map.apva] = CpuMapping{map.fd, map.size, false};
        return kDone;
    }

    int32_t UnMapApva(IonRequest& request, bool empty) {
        auto& unmap = static_cast<IonReqUnMapApva&>(request);
        if (empty) {
            return kDone;
        }
        // A mapping is known by its address.
        auto found = m_cpuMaps.find(unmap.apva);
        const CpuMapping* mapping = found == m_cpuMaps.end() ? nullptr : &found->second;
        if (mapping == nullptr || mapping->byImport || mapping->size != unmap.size) {
            return kRefused;
        }
        munmap(reinterpret_cast<void*>(unmap.apva), mapping->size);
        m_cpuMaps.erase(unmap.apva);
        return kDone;
    }

    int32_t MapIova(IonRequest& request, bool empty) {
        auto& map = static_cast<IonReqMapIova&>(request);
        if (empty) {
            map.iova = 0;
            return kDone;
        }
        const Buffer* buffer = FindBuffer(map.fd);
        if (buffer == nullptr || map.devType < kDefaultDevType || map.devType > kLastDevType) {
            return kRefused;
        }
        const DeviceKey key{map.fd, map.devType};
        auto mapping = m_iovaMaps.find(key);
        if (mapping == m_iovaMaps.end()) {
            const uint64_t size = PageRound(buffer->size);
            mapping =
                m_iovaMaps.emplace(key, DeviceMapping{NextIova(map.devType, size), size}).first;
        } else if (mapping->second.secure) {
            return kRefused;
        } else {
            ++mapping->second.references;
        }
        map.iova = mapping->second.iova;
        map.iovaSize = mapping->second.size;
        return kDone;
    }

    int32_t SetSecMem(IonRequest& request, bool empty) {
        auto& secure = static_cast<IonReqSetSecMem&>(request);
        if (empty) {
            secure.iova = 0;
            return kDone;
        }
        const Buffer* buffer = FindBuffer(secure.fd);
        const DeviceKey key{secure.fd, kDefaultDevType};
        if (buffer == nullptr || m_iovaMaps.count(key) != 0) {
            return kRefused;
        }
        const uint64_t size = PageRound(buffer->size);
        DeviceMapping mapping{NextIova(kDefaultDevType, size), size, true};
        m_iovaMaps[key] = mapping;
        secure.iova = mapping.iova;
        return kDone;
    }

    int32_t UnmapDevice(int fd, uint32_t devType, uint64_t iova, bool secure) {
        auto mapping = m_iovaMaps.find(DeviceKey{fd, devType});
        if (mapping == m_iovaMaps.end() || mapping->second.iova != iova ||
            mapping->second.secure != secure ||
            mapping->second.references == (mapping->second.byImport ? 1U : 0U)) {
            return kRefused;
        }
        if (--mapping->second.references == 0) {
            m_iovaMaps.erase(mapping);
        }
        return kDone;
    }

    int32_t UnMapIova(IonRequest& request, bool empty) {
        auto& unmap = static_cast<IonReqUnMapIova&>(request);
        return empty ? kDone : UnmapDevice(unmap.fd, unmap.devType, unmap.iova, false);
    }

    int32_t ResetSecMem(IonRequest& request, bool empty) {
        auto& reset = static_cast<IonReqResetSecMem&>(request);
        return empty ? kDone : UnmapDevice(reset.fd, kDefaultDevType, reset.iova, true);
    }

    int32_t PhyAddr(IonRequest& request, bool empty) {
        auto& phy = static_cast<IonReqPhyAddr&>(request);
        if (empty) {
            phy.phyAddr = 0;
            return kDone;
        }
        const Buffer* buffer = FindBuffer(phy.fd);
        if (buffer == nullptr) {
            return kRefused;
        }
        phy.phyAddr = buffer->phyAddr;
        return kDone;
    }

    int32_t Sync(IonRequest& request, bool empty) {
        auto& sync = static_cast<IonReqSync&>(request);
        if (empty) {
            return kDone;
        }
        const CpuMapping* mapping = FindCpuMapping(sync.apva, sync.fd);
        return (mapping != nullptr && IsSyncOp(sync.op) && sync.size <= mapping->size) ? kDone
                                                                                       : kRefused;
    }

    int32_t SyncLocal(IonRequest& request, bool empty) {
        auto& sync = static_cast<IonReqSyncLocal&>(request);
        if (empty) {
            return kDone;
        }
        const CpuMapping* mapping = FindCpuMapping(sync.apva, sync.fd);
        const bool inside = mapping != nullptr && sync.offset <= mapping->size &&
                            sync.length <= mapping->size - sync.offset;
        return (inside && IsSyncOp(sync.op)) ? kDone : kRefused;
    }

    int32_t OpenSecTa(IonRequest& request, bool empty) {
        auto& open = static_cast<IonReqOpenSecTa&>(request);
        if (!empty) {
            if (open.action != 0) {
                return kRefused;
            }
            m_secTaOpen = true;
        }
        return kDone;
    }

    int32_t CloseSecTa(IonRequest& request, bool empty) {
        auto& close = static_cast<IonReqCloseSecTa&>(request);
        if (!empty) {
            if (close.action != 1) {
                return kRefused;
            }
            m_secTaOpen = false;
        }
        return kDone;
    }

    static bool ReadNativeHandle(const native_handle* handle, NativeBufferDesc& desc) {
        if (handle == nullptr || handle->numFds != 1 ||
            handle->numInts != RecordingDevice::kNativeInts) {
            return false;
        }
        const int* data = handle->data;
        auto u32 = [](int value) { return static_cast<uint32_t>(value); };
        auto u64 = [&](int low, int high) {
            return uint64_t{u32(low)} | uint64_t{u32(high)} << 32U;
        };
        desc.fd = data[0];
        desc.width = u32(data[1]);
        desc.height = u32(data[2]);
        desc.stride = u32(data[3]);
        desc.format = u32(data[4]);
        desc.usage = u64(data[5], data[6]);
        desc.size = u64(data[7], data[8]);
        return desc.size != 0;
    }

    int32_t ImportBuffer(IonRequest& request, bool empty) {
        auto& import = static_cast<IonReqImport&>(request);
        if (empty) {
            return kDone;
        }
        NativeBufferDesc desc;
        if (!ReadNativeHandle(import.nativeHandle, desc)) {
            return kRefused;
        }
        const int fd = dup(desc.fd);
        if (fd < 0) {
            return kRefused;
        }
        void* address = mmap(nullptr, desc.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            close(fd);
            return kRefused;
        }
        const uint64_t apva = reinterpret_cast<uint64_t>(address);
        const uint64_t mapSize = PageRound(desc.size);
        m_buffers[fd] = Buffer{desc.size, NextPhyAddr(desc.size), true};
        m_cpuMaps[apva] = CpuMapping{fd, desc.size, true};
        const uint64_t iova = NextIova(kDefaultDevType, mapSize);
        m_iovaMaps[DeviceKey{fd, kDefaultDevType}] = DeviceMapping{iova, mapSize, false, true, 1};
        const int32_t importId = m_nextImportId++;
        m_imports[importId] = Import{fd, apva, desc.size};

        import.width = desc.width;
        import.height = desc.height;
        import.stride = desc.stride;
        import.size = desc.size;
        import.format = desc.format;
        import.usage = desc.usage;
        import.importId = importId;
        import.fd = fd;
        import.apva = apva;
        import.phyAddr = m_buffers[fd].phyAddr;
        import.iova = iova;
        return kDone;
    }

    int32_t UnImport(IonRequest& request, bool empty) {
        auto& unimport = static_cast<IonReqUnImport&>(request);
        if (empty) {
            return kDone;
        }
        auto import = m_imports.find(unimport.importId);
        if (import == m_imports.end() || import->second.fd != unimport.fd) {
            return kRefused;
        }
        const Import held = import->second;
        DropMappings(held.fd);  // the import's own mappings and any made on its descriptor since
        close(held.fd);
        m_buffers.erase(held.fd);
        m_imports.erase(import);
        return kDone;
    }

    // Guards every member below: the device's state, its history and its settings.
    mutable std::mutex m_mutex;
    std::vector<SentRequest> m_requests;
    std::vector<QueryCall> m_queries;
    std::map<uint32_t, Script> m_scripts;  // by request type
    std::map<Query, bool> m_queryAnswers;
    RecordingDevice::SendHook m_hook;
    std::map<int, Buffer> m_buffers;           // by descriptor
    std::map<uint64_t, CpuMapping> m_cpuMaps;  // by CPU address
    std::map<DeviceKey, DeviceMapping> m_iovaMaps;
    std::map<int32_t, Import> m_imports;      // by import id
    std::map<uint32_t, uint64_t> m_nextIova;  // next free address of each device type
    uint64_t m_nextPhyAddr = 0x80000000ULL;
    int32_t m_nextImportId = 1;
    bool m_secTaOpen = false;
};

// Lives until the process ends: the library may still release buffers during exit.
RecordingIonDevice& TheDevice() {
    static auto* device = new RecordingIonDevice();
    return *device;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Outstanding& outstanding) {
    return out << "{descriptors " << outstanding.descriptors << ", cpuMappings "
               << outstanding.cpuMappings << ", deviceMappings " << outstanding.deviceMappings
               << ", imports " << outstanding.imports << "}";
}

void NativeHandleDeleter::operator()(native_handle_t* handle) const {
    native_handle_delete(handle);
}

RecordingDevice& RecordingDevice::Instance() {
    static RecordingDevice recorder;
    return recorder;
}

PlatformIonDevice* RecordingDevice::Device() {
    return &TheDevice();
}

void RecordingDevice::Reset() {
    TheDevice().Reset();
}

std::vector<SentRequest> RecordingDevice::Requests() const {
    return TheDevice().Requests();
}

std::vector<uint32_t> RecordingDevice::Types() const {
    std::vector<uint32_t> types;
    for (const SentRequest& request : Requests()) {
        types.push_back(request.type);
    }
    return types;
}

std::vector<SentRequest> RecordingDevice::RequestsOfType(uint32_t type) const {
    std::vector<SentRequest> found;
    for (const SentRequest& request : Requests()) {
        if (request.type == type) {
            found.push_back(request);
        }
    }
    return found;
}

std::vector<QueryCall> RecordingDevice::Queries() const {
    return TheDevice().Queries();
}

void RecordingDevice::ClearHistory() {
    TheDevice().ClearHistory();
}

void RecordingDevice::FailRequests(uint32_t type, int32_t status, int times) {
    TheDevice().SetScript(type, {true, status, times});
}

void RecordingDevice::AnswerEmpty(uint32_t type, int times) {
    TheDevice().SetScript(type, {false, 0, times});
}

void RecordingDevice::ClearScripts() {
    TheDevice().ClearScripts();
}

void RecordingDevice::SetSendHook(SendHook hook) {
    TheDevice().SetHook(std::move(hook));
}

void RecordingDevice::SetQueryAnswer(Query query, bool answer) {
    TheDevice().SetQueryAnswer(query, answer);
}

void RecordingDevice::ClearQueryAnswer(Query query) {
    TheDevice().ClearQueryAnswer(query);
}

Outstanding RecordingDevice::CountOutstanding() const {
    return TheDevice().Count();
}

bool RecordingDevice::SecTaOpen() const {
    return TheDevice().SecTaOpen();
}

int RecordingDevice::MakeDescriptor(uint64_t size) {
    return TheDevice().MakeDescriptor(size);
}

NativeHandlePtr RecordingDevice::CreateNativeHandle(const NativeBufferDesc& desc) {
    NativeHandlePtr handle(native_handle_create(1, kNativeInts));
    if (!handle) {
        return handle;
    }
    int* data = handle->data;
    auto low = [](uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); };
    auto high = [](uint64_t value) {
        return static_cast<int>(static_cast<uint32_t>(value >> 32U));
    };
    data[0] = desc.fd;
    data[1] = static_cast<int>(desc.width);
    data[2] = static_cast<int>(desc.height);
    data[3] = static_cast<int>(desc.stride);
    data[4] = static_cast<int>(desc.format);
    data[5] = low(desc.usage);
    data[6] = high(desc.usage);
    data[7] = low(desc.size);
    data[8] = high(desc.size);
    return handle;
}

int RecordingDevice::CreateSharedMemory(uint64_t size) {
    const int fd = memfd_create("recording-device", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace testsupport

extern "C" __attribute__((visibility("default"))) PelkCamera::PlatformIonDevice*
GetPlatformIonDevice() {
    return testsupport::RecordingDevice::Instance().Device();
}
