// Virtual slot orders of the interfaces that cross a binary boundary. Code built elsewhere (the
// platform device library, the event framework, the monitoring service, callers of the library)
// reaches these objects by slot index alone, so each test calls through the virtual table by
// index, as that code does, and checks which method ran.
//
// Itanium C++ ABI, x86-64: the first word of the object points at slot 0; a virtual function
// called through a slot takes the object as its first argument (after the hidden result pointer
// of a class-type result, which the compiler adds for the free-function type just the same); a
// virtual destructor takes two slots, the complete-object destructor and the deleting one.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "CameraBufferInterface.h"
#include "DfxMonitorAgency.h"
#include "PlatformIonDevice.h"
#include "TelvoManager.h"

namespace {

using PelkCamera::IBufferHandle;
using PelkCamera::ICameraBuffer;
using PelkCamera::IonRequest;
using PelkCamera::PlatformIonDevice;

// --- Signatures: a slot is only as good as the argument and result types behind it.
template <typename Class, typename Function>
using MemberOf = Function Class::*;
// The comparison is exact: result type, parameter types and const all take part, so uint32_t where
// int32_t is expected stops the build. The class named must declare the method itself, because the
// address of an inherited member has the base class in its type and the assertion would fail. The
// function type is variadic so that one with a comma outside parentheses still arrives whole.
#define CHECK_SIGNATURE(Class, Method, ...)                                               \
    static_assert(std::is_same_v<decltype(&Class::Method), MemberOf<Class, __VA_ARGS__>>, \
                  #Class "::" #Method " signature")

using Status = int;
CHECK_SIGNATURE(ICameraBuffer, GetWidth, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetHeight, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetSize, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetStride, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetSliceHeight, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetUsage, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetFormat, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetSharedFd, int32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetApva, void*() const);
// Two 32-bit arguments. Widening one would leave the slot number alone but change what the callee
// reads from its registers.
CHECK_SIGNATURE(ICameraBuffer, GetIova, uint64_t(unsigned int, unsigned int) const);
CHECK_SIGNATURE(ICameraBuffer, GetIovaSize, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetShareMemIova, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetPhyAddr, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetUOffset, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetVOffset, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetUStride, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetVStride, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetByteStride, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetOffset, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetSrcMemPoolSize, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetNativeBufferInfo, uint64_t() const);
CHECK_SIGNATURE(ICameraBuffer, GetNativeBufferType, uint32_t() const);
// These setters are const, unlike the SetSat ones further down. The qualifier is part of the
// member's type, so dropping it here or in the interface breaks the match.
CHECK_SIGNATURE(ICameraBuffer, SetWidth, void(unsigned int) const);
CHECK_SIGNATURE(ICameraBuffer, SetHeight, void(unsigned int) const);
CHECK_SIGNATURE(ICameraBuffer, SetUOffset, void(unsigned long) const);
CHECK_SIGNATURE(ICameraBuffer, SetVOffset, void(unsigned long) const);
CHECK_SIGNATURE(ICameraBuffer, CacheInvalidate, Status() const);
CHECK_SIGNATURE(ICameraBuffer, CacheClean, Status() const);
// On this platform unsigned long is 64 bits wide and a different type from unsigned long long,
// even though both have the same size; is_same tells them apart.
CHECK_SIGNATURE(ICameraBuffer, CacheInvalidateLocal, Status(unsigned long, unsigned long) const);
CHECK_SIGNATURE(ICameraBuffer, LocalCacheClean, Status(unsigned long, unsigned long) const);
// Returned by value, so the caller passes the address for the result first and the object second.
// A raw pointer as result would shift the arguments by one register.
CHECK_SIGNATURE(ICameraBuffer, GetCameraHandle, std::shared_ptr<IBufferHandle>());
CHECK_SIGNATURE(ICameraBuffer, SetSatCameraId, void(unsigned int));
CHECK_SIGNATURE(ICameraBuffer, GetSatCameraId, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, SetSatBufferType, void(unsigned int));
CHECK_SIGNATURE(ICameraBuffer, GetSatBufferType, uint32_t() const);
CHECK_SIGNATURE(ICameraBuffer, SetBufferSource, void(unsigned int));
// The getter answers in 8 bits although the setter takes 32, so the two signatures are
// deliberately not symmetrical in this table.
CHECK_SIGNATURE(ICameraBuffer, GetBufferSource, uint8_t() const);

CHECK_SIGNATURE(IBufferHandle, GetHandleVersion, uint32_t() const);

// The shared_ptr goes by value. Its copy constructor is not trivial, so the ABI passes the address
// of a temporary that the caller makes and destroys.
CHECK_SIGNATURE(PlatformIonDevice, SendRequest, int32_t(std::shared_ptr<IonRequest>));
CHECK_SIGNATURE(PlatformIonDevice, CanMapApva, uint8_t(uint64_t));
CHECK_SIGNATURE(PlatformIonDevice, CanMapIova, uint8_t(uint64_t));
CHECK_SIGNATURE(PlatformIonDevice, IsSecureMemUsage, uint8_t(uint64_t));
CHECK_SIGNATURE(PlatformIonDevice, CanGetPhyAddr, uint8_t(uint64_t));

CHECK_SIGNATURE(Qiv::IEvent, GetEventId, uint32_t() const);
// The ids go by reference and the callback by value; both forms belong to the checked type.
CHECK_SIGNATURE(pelk::IEventClient, SubscribeEvents, int(const std::vector<uint32_t>&));
CHECK_SIGNATURE(pelk::IEventClient, RegisterEventCallback, int(pelk::EventCallback));
CHECK_SIGNATURE(pelk::IEventAgency, CreateEventClient,
                std::shared_ptr<pelk::IEventClient>(const std::string&));
CHECK_SIGNATURE(pelk::TelvoEventBase, getInnerID, int() const);

// --- Calling through a slot.

// What the recording implementations below saw, in order.
std::vector<std::string>& Calls() {
    // One list serves all the recorders and is created at first use. It has no lock, so slots must
    // be called from a single thread. ExpectSlots and ExpectDestructorAt clear it just before a
    // call, which keeps out what earlier objects recorded on destruction.
    static std::vector<std::string> calls;
    return calls;
}

// Ends the recursion of the template below. It has to be declared first: the remaining argument is
// a std stream, so lookup at instantiation searches std and would not find a later overload in
// this namespace.
void AppendArgs(std::ostringstream&) {}
// Writes the first argument and recurses on the rest. For 261 and 4096 it writes "261", then ","
// because one argument is left, then "4096" with no comma after it. Arguments go through
// operator<<, so a uint8_t would appear as a character, not as a number.
template <typename First, typename... Rest>
void AppendArgs(std::ostringstream& out, const First& first, const Rest&... rest) {
    out << first;
    if (sizeof...(rest) > 0) {
        out << ",";
    }
    AppendArgs(out, rest...);
}

// Records "Method(arg,arg)".
template <typename... Args>
void Record(const char* method, const Args&... args) {
    // Record("GetIova", 261U, 4096U) adds "GetIova(261,4096)", and a call without arguments adds
    // "GetWidth()". The expected strings in the slot tables must follow this format to the
    // character.
    std::ostringstream text;
    text << method << "(";
    AppendArgs(text, args...);
    text << ")";
    Calls().push_back(text.str());
}

// Reads the table address from the object's first word, then the entry at the index. Slot 9 lies
// 72 bytes past slot 0. The pointer must address the interface subobject whose table is meant, and
// the index is not checked against the table's length, so a number past the end reads whatever
// follows.
template <typename Fn>
Fn SlotAt(const void* object, size_t slot) {
    void* const* table = nullptr;
    std::memcpy(&table, object, sizeof(table));
    Fn fn = nullptr;
    // Copying the bytes avoids a cast from an object pointer to a function pointer, and reading
    // the entry through a type it was not stored as.
    std::memcpy(&fn, &table[slot], sizeof(fn));
    return fn;
}

// The free-function type with which foreign code calls a member function through its slot.
template <typename Member>
struct SlotFunction;
// Non-const members. The object becomes an ordinary first parameter and the others keep their
// order. The primary template has no body, so a member with other qualifiers, such as a reference
// qualifier, fails to compile instead of being called with the wrong type.
template <typename R, typename C, typename... A>
struct SlotFunction<R (C::*)(A...)> {
    using Class = C;
    using Type = R (*)(C*, A...);
};
// Const members, which need their own match because const is part of the type. For GetIova this
// gives uint64_t (*)(const ICameraBuffer*, unsigned int, unsigned int).
template <typename R, typename C, typename... A>
struct SlotFunction<R (C::*)(A...) const> {
    using Class = C;
    using Type = R (*)(const C*, A...);
};

// Hides the method's signature, so that rows for methods with different parameters and results fit
// into one vector.
template <typename Interface>
using SlotCall = std::function<void(Interface*, size_t)>;

// Calls slot `slot` of an object as if it held `member`, with `args`.
template <typename Member, typename... Args>
SlotCall<typename SlotFunction<Member>::Class> As(Member, Args... args) {
    using Interface = typename SlotFunction<Member>::Class;
    // The member pointer supplies its type and nothing else; its value is dropped. Naming another
    // method of the same signature in a row would therefore still call whatever sits at the slot,
    // and the expected text is what tells them apart. Arguments are captured by copy, so a
    // parameter taken by reference refers to storage that lives as long as the row.
    return [=](Interface* object, size_t slot) {
        // The object is used twice: to find the table, then as the hidden first argument of the
        // call. The result is discarded, so these rows check which method ran and what it
        // received, not what it returned.
        SlotAt<typename SlotFunction<Member>::Type>(object, slot)(object, args...);
    };
}

// Ties a slot number to the call that must come out of it. The number is written out by hand, not
// derived from the interface, since deriving it would make the check agree with any reordering.
template <typename Interface>
struct SlotRow {
    size_t slot;
    std::string expected;  // the call the recording implementation saw
    SlotCall<Interface> call;
};

template <typename Interface>
void ExpectSlots(Interface* object, const std::vector<SlotRow<Interface>>& rows) {
    // A mismatch is reported and the loop goes on, so a method inserted in the middle of an
    // interface shows up as a run of shifted rows and not just as the first one.
    for (const SlotRow<Interface>& row : rows) {
        SCOPED_TRACE("slot " + std::to_string(row.slot) + ": " + row.expected);
        // Starting from an empty list lets the comparison below demand exactly one call: a slot
        // that records nothing, or two calls, fails just like one that reaches the wrong method.
        Calls().clear();
        row.call(object, row.slot);
        EXPECT_EQ(Calls(), std::vector<std::string>{row.expected});
    }
}

// Implementations record their destruction, and the deleting destructor's release of the storage.
#define RECORDING_LIFETIME(Impl)           \
    ~Impl() override {                     \
        Record(__func__);                  \
    }                                      \
    static void operator delete(void* p) { \
        Record(__func__);                  \
        ::operator delete(p);              \
    }

// The destructor takes slots `slot` (complete object: destroys, keeps the storage) and `slot + 1`
// (deleting: destroys and frees).
template <typename Impl, typename Interface>
void ExpectDestructorAt(size_t slot, const std::string& destructorName) {
    using Destructor = void (*)(Interface*);
    {
        SCOPED_TRACE("complete-object destructor at slot " + std::to_string(slot));
        // Aligned raw storage keeps the object's memory apart from its lifetime. No destructor
        // runs for it at the end of the block, so the call through the slot is the one that ends
        // the object.
        alignas(Impl) unsigned char storage[sizeof(Impl)];
        Interface* object = new (storage) Impl();
        // Cleared after construction, so the list holds what the destructor call did and nothing
        // else.
        Calls().clear();
        SlotAt<Destructor>(object, slot)(object);
        // If the deleting destructor were in this slot, "operator delete()" would follow in the
        // list.
        EXPECT_EQ(Calls(), std::vector<std::string>{destructorName + "()"});
    }
    {
        SCOPED_TRACE("deleting destructor at slot " + std::to_string(slot + 1));
        // The object must come from the heap here, because the deleting destructor hands its
        // address to the class's operator delete, which passes it on to the global one. The test
        // must not delete it again.
        Interface* object = new Impl();
        Calls().clear();
        SlotAt<Destructor>(object, slot + 1)(object);
        // The order matters: the object is destroyed before its storage goes. The extra
        // parentheses keep the comma between the two strings from splitting the macro's arguments.
        EXPECT_EQ(Calls(), (std::vector<std::string>{destructorName + "()", "operator delete()"}));
    }
}

// Each override reports its own name through __func__ and then yields a dummy value by the comma
// operator, which is needed because Record returns void. A row's expected text thus names the
// function body that ran, whatever the caller believed it was calling.
class RecordingBuffer : public ICameraBuffer {
public:
    // Inside the destructor __func__ is the name with its tilde, which is the string the test
    // hands to ExpectDestructorAt.
    RECORDING_LIFETIME(RecordingBuffer)
    uint32_t GetWidth() const override { return Record(__func__), 0; }
    uint32_t GetHeight() const override { return Record(__func__), 0; }
    uint64_t GetSize() const override { return Record(__func__), 0; }
    uint32_t GetStride() const override { return Record(__func__), 0; }
    uint32_t GetSliceHeight() const override { return Record(__func__), 0; }
    uint64_t GetUsage() const override { return Record(__func__), 0; }
    uint32_t GetFormat() const override { return Record(__func__), 0; }
    int32_t GetSharedFd() const override { return Record(__func__), 0; }
    void* GetApva() const override { return Record(__func__), nullptr; }
    // Arguments are recorded in the order of the parameters, so a swap on the way through the slot
    // is visible when the two values differ.
    uint64_t GetIova(unsigned int devType, unsigned int mapSize) const override {
        return Record(__func__, devType, mapSize), 0;
    }
    uint64_t GetIovaSize() const override { return Record(__func__), 0; }
    uint32_t GetShareMemIova() const override { return Record(__func__), 0; }
    uint64_t GetPhyAddr() const override { return Record(__func__), 0; }
    uint64_t GetUOffset() const override { return Record(__func__), 0; }
    uint64_t GetVOffset() const override { return Record(__func__), 0; }
    uint32_t GetUStride() const override { return Record(__func__), 0; }
    uint32_t GetVStride() const override { return Record(__func__), 0; }
    uint32_t GetByteStride() const override { return Record(__func__), 0; }
    uint64_t GetOffset() const override { return Record(__func__), 0; }
    uint64_t GetSrcMemPoolSize() const override { return Record(__func__), 0; }
    uint64_t GetNativeBufferInfo() const override { return Record(__func__), 0; }
    uint32_t GetNativeBufferType() const override { return Record(__func__), 0; }
    void SetWidth(unsigned int width) const override { Record(__func__, width); }
    void SetHeight(unsigned int height) const override { Record(__func__, height); }
    void SetUOffset(unsigned long offset) const override { Record(__func__, offset); }
    void SetVOffset(unsigned long offset) const override { Record(__func__, offset); }
    int CacheInvalidate() const override { return Record(__func__), 0; }
    int CacheClean() const override { return Record(__func__), 0; }
    // Both parameters have the same type, so the signature check cannot notice an exchange; the
    // test passes 1024 and 512 to make the order show.
    int CacheInvalidateLocal(unsigned long size, unsigned long offset) const override {
        return Record(__func__, size, offset), 0;
    }
    int LocalCacheClean(unsigned long size, unsigned long offset) const override {
        return Record(__func__, size, offset), 0;
    }
    // Even a null shared_ptr is built in the caller's result storage, so this call also exercises
    // the hidden result pointer.
    std::shared_ptr<IBufferHandle> GetCameraHandle() override { return Record(__func__), nullptr; }
    void SetSatCameraId(unsigned int id) override { Record(__func__, id); }
    uint32_t GetSatCameraId() const override { return Record(__func__), 0; }
    void SetSatBufferType(unsigned int type) override { Record(__func__, type); }
    uint32_t GetSatBufferType() const override { return Record(__func__), 0; }
    void SetBufferSource(unsigned int source) override { Record(__func__, source); }
    uint8_t GetBufferSource() const override { return Record(__func__), 0; }
};

TEST(SlotOrderTest, CameraBuffer) {
    using B = ICameraBuffer;
    // The numbers run from 0 to 36 without a gap, and the destructor pair follows at 37 and 38.
    // The two large offsets do not fit in 32 bits: 0x100000001 is 4294967297 and would arrive as 1
    // if the argument were cut to its lower half, and 0x200000002 would arrive as 2.
    const std::vector<SlotRow<B>> rows = {
        {0, "GetWidth()", As(&B::GetWidth)},
        {1, "GetHeight()", As(&B::GetHeight)},
        {2, "GetSize()", As(&B::GetSize)},
        {3, "GetStride()", As(&B::GetStride)},
        {4, "GetSliceHeight()", As(&B::GetSliceHeight)},
        {5, "GetUsage()", As(&B::GetUsage)},
        {6, "GetFormat()", As(&B::GetFormat)},
        {7, "GetSharedFd()", As(&B::GetSharedFd)},
        {8, "GetApva()", As(&B::GetApva)},
        {9, "GetIova(261,4096)", As(&B::GetIova, 261U, 4096U)},
        {10, "GetIovaSize()", As(&B::GetIovaSize)},
        {11, "GetShareMemIova()", As(&B::GetShareMemIova)},
        {12, "GetPhyAddr()", As(&B::GetPhyAddr)},
        {13, "GetUOffset()", As(&B::GetUOffset)},
        {14, "GetVOffset()", As(&B::GetVOffset)},
        {15, "GetUStride()", As(&B::GetUStride)},
        {16, "GetVStride()", As(&B::GetVStride)},
        {17, "GetByteStride()", As(&B::GetByteStride)},
        {18, "GetOffset()", As(&B::GetOffset)},
        {19, "GetSrcMemPoolSize()", As(&B::GetSrcMemPoolSize)},
        {20, "GetNativeBufferInfo()", As(&B::GetNativeBufferInfo)},
        {21, "GetNativeBufferType()", As(&B::GetNativeBufferType)},
        {22, "SetWidth(640)", As(&B::SetWidth, 640U)},
        {23, "SetHeight(480)", As(&B::SetHeight, 480U)},
        {24, "SetUOffset(4294967297)", As(&B::SetUOffset, 0x100000001UL)},
        {25, "SetVOffset(8589934594)", As(&B::SetVOffset, 0x200000002UL)},
        {26, "CacheInvalidate()", As(&B::CacheInvalidate)},
        {27, "CacheClean()", As(&B::CacheClean)},
        {28, "CacheInvalidateLocal(1024,512)", As(&B::CacheInvalidateLocal, 1024UL, 512UL)},
        {29, "LocalCacheClean(2048,256)", As(&B::LocalCacheClean, 2048UL, 256UL)},
        {30, "GetCameraHandle()", As(&B::GetCameraHandle)},
        {31, "SetSatCameraId(3)", As(&B::SetSatCameraId, 3U)},
        {32, "GetSatCameraId()", As(&B::GetSatCameraId)},
        {33, "SetSatBufferType(4)", As(&B::SetSatBufferType, 4U)},
        {34, "GetSatBufferType()", As(&B::GetSatBufferType)},
        {35, "SetBufferSource(5)", As(&B::SetBufferSource, 5U)},
        {36, "GetBufferSource()", As(&B::GetBufferSource)},
    };
    RecordingBuffer buffer;
    ExpectSlots<B>(&buffer, rows);
    // The destructor comes after the methods here, unlike in PlatformIonDevice, where it sits
    // between them. Its place is part of the order, and moving it would renumber what follows it.
    ExpectDestructorAt<RecordingBuffer, B>(37, "~RecordingBuffer");
}

// Stands in for a handle, so that the slot order is tested apart from what the library's own
// handle answers.
class RecordingHandle : public IBufferHandle {
public:
    RECORDING_LIFETIME(RecordingHandle)
    uint32_t GetHandleVersion() const override { return Record(__func__), 0; }
};

TEST(SlotOrderTest, BufferHandle) {
    RecordingHandle handle;
    ExpectSlots<IBufferHandle>(&handle,
                               {{0, "GetHandleVersion()", As(&IBufferHandle::GetHandleVersion)}});
    // Slots 1 and 2, directly after the one method.
    ExpectDestructorAt<RecordingHandle, IBufferHandle>(1, "~RecordingHandle");
}

// Code that holds a gralloc handle or an IBufferHandle of unknown kind reads the tag at slot 0.
TEST(SlotOrderTest, CameraHandleAnswersItsVersionAtSlotZero) {
    std::shared_ptr<PelkCamera::CameraHandle> handle =
        PelkCamera::CameraHandle::CreateCameraHandle("SlotOrderTest");
    ASSERT_NE(handle, nullptr);
    // Converting to the base first gives the address of the base subobject, whose first word is
    // the table pointer that SlotAt reads.
    const IBufferHandle* base = handle.get();
    using Version = uint32_t (*)(const IBufferHandle*);
    // Here the returned value counts, as the object is the library's own and not a recorder.
    EXPECT_EQ(SlotAt<Version>(base, 0)(base), PelkCamera::CAMERA_HANDLE_VERSION);
}

class RecordingIonDevice : public PlatformIonDevice {
public:
    RECORDING_LIFETIME(RecordingIonDevice)
    int32_t SendRequest(std::shared_ptr<IonRequest> request) override {
        // Reading the type through the pointer shows that the request itself came across, beyond
        // the fact that the method was entered.
        return Record(__func__, request->type), 0;
    }
    uint8_t CanMapApva(uint64_t usage) override { return Record(__func__, usage), 1; }
    uint8_t CanMapIova(uint64_t usage) override { return Record(__func__, usage), 1; }
    uint8_t IsSecureMemUsage(uint64_t usage) override { return Record(__func__, usage), 1; }
    uint8_t CanGetPhyAddr(uint64_t usage) override { return Record(__func__, usage), 1; }
};

TEST(SlotOrderTest, PlatformIonDevice) {
    using D = PlatformIonDevice;
    // Passed as its base type, as the signature asks. The recorder must then find 5 in the type
    // field of this request.
    const std::shared_ptr<IonRequest> request = std::make_shared<PelkCamera::IonReqMapIova>();
    RecordingIonDevice device;
    // Rows jump from 0 to 3 because the two destructor entries take 1 and 2. The four usage values
    // differ from one another and exceed 32 bits, so each row shows both the right method and an
    // uncut argument; 0x100000004 must arrive as 4294967300 and not as 4.
    ExpectSlots<D>(
        &device, {
                     {0, "SendRequest(5)", As(&D::SendRequest, request)},
                     {3, "CanMapApva(4294967297)", As(&D::CanMapApva, 0x100000001ULL)},
                     {4, "CanMapIova(4294967298)", As(&D::CanMapIova, 0x100000002ULL)},
                     {5, "IsSecureMemUsage(4294967299)", As(&D::IsSecureMemUsage, 0x100000003ULL)},
                     {6, "CanGetPhyAddr(4294967300)", As(&D::CanGetPhyAddr, 0x100000004ULL)},
                 });
    ExpectDestructorAt<RecordingIonDevice, D>(1, "~RecordingIonDevice");
}

// The event and monitoring classes below record calls without recording their destruction, as
// their test does not use ExpectDestructorAt.
class RecordingEvent : public Qiv::IEvent {
public:
    uint32_t GetEventId() const override { return Record(__func__), 0x4006; }
    std::string GetEventText() const override { return Record(__func__), ""; }
};

class RecordingEventClient : public pelk::IEventClient {
public:
    int SubscribeEvents(const std::vector<uint32_t>& ids) override {
        std::ostringstream list;
        // Leaves a space after each id, the last included, which is why the expected text has one
        // before its closing parenthesis. Ids 0x4006 and 0x4007 give "0x4006 0x4007 ".
        for (uint32_t id : ids) {
            list << std::hex << "0x" << id << " ";
        }
        return Record(__func__, list.str()), 0;
    }
    int UnsubscribeEvents(const std::vector<uint32_t>&) override { return Record(__func__), 0; }
    int UnregisterEventCallback() override { return Record(__func__), 0; }
    int RegisterEventCallback(pelk::EventCallback callback) override {
        // The callback itself must arrive intact: record what it answers.
        return Record(__func__, callback(nullptr)), 0;
    }
};

class RecordingEventAgency : public pelk::IEventAgency {
public:
    std::shared_ptr<pelk::IEventClient> CreateEventClient(const std::string& name) override {
        // The name is recorded before the null result is returned, so the row can check the string
        // argument although there is no client to look at.
        return Record(__func__, name), nullptr;
    }
};

class RecordingTelvoEvent : public pelk::TelvoEventBase {
public:
    int getInnerID() const override { return Record(__func__), 0; }
};

TEST(SlotOrderTest, EventFrameworkAndMonitoringClient) {
    RecordingEvent event;
    ExpectSlots<Qiv::IEvent>(&event, {{0, "GetEventId()", As(&Qiv::IEvent::GetEventId)}});

    using C = pelk::IEventClient;
    const std::vector<uint32_t> ids = {0x4006, 0x4007, 0x4008};
    // Ignores its event, so the recorder may call it with a null one. The 7 can reach the recorded
    // text only if the function object survived the trip through the slot.
    const pelk::EventCallback callback = [](std::shared_ptr<Qiv::IEvent>) { return 7; };
    RecordingEventClient client;
    // Slots 0 and 3 are the ones called here. The vector and the callback are kept inside their
    // rows, so both are still alive when the call is made.
    ExpectSlots<C>(&client,
                   {
                       {0, "SubscribeEvents(0x4006 0x4007 0x4008 )", As(&C::SubscribeEvents, ids)},
                       {3, "RegisterEventCallback(7)", As(&C::RegisterEventCallback, callback)},
                   });

    RecordingEventAgency agency;
    ExpectSlots<pelk::IEventAgency>(
        &agency,
        {{0, "CreateEventClient(MemoryMonitorClient)",
          As(&pelk::IEventAgency::CreateEventClient, std::string("MemoryMonitorClient"))}});

    RecordingTelvoEvent telvo;
    ExpectSlots<pelk::TelvoEventBase>(&telvo,
                                      {{0, "getInnerID()", As(&pelk::TelvoEventBase::getInnerID)}});
}

// The monitoring service reads an event's kind at slot 0.
TEST(SlotOrderTest, WrapperEventAnswersItsKindAtSlotZero) {
    using InnerId = int (*)(const pelk::TelvoEventBase*);
    const pelk::WrapperEvent<28, pelk::telvoMemoryExceedThreshold> exceed{{}};
    const pelk::WrapperEvent<29, pelk::telvoMemoryAllocTimeout> timeout{{}};
    // The array's element type makes the conversion to the base, so slot 0 is read from the base
    // subobject of each event.
    const pelk::TelvoEventBase* events[] = {&exceed, &timeout};
    // The expected answer is the first template argument of the event's type, so the two kinds
    // must stay distinct through the same slot.
    EXPECT_EQ(SlotAt<InnerId>(events[0], 0)(events[0]), 28);
    EXPECT_EQ(SlotAt<InnerId>(events[1], 0)(events[1]), 29);
}

}  // namespace
