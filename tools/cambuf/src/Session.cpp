/*
 * Plays a checked scenario against the camera buffer library and records what happens in a
 * summary, a library log, a trace and the capture files. PrepareOutDir has to fill the two folders
 * of the options before RunSession builds a Session, which runs the steps in order and stops at
 * the first that fails. Own buffers and HAL pool items pile up in the session's two lists until a
 * close step, a failure or the destructor gives them back. Captures also depend on the camera
 * state and the own-capture flag left by earlier steps, so the order of steps matters.
 */
#include "Session.h"

#include <cutils/properties.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>

#include "CameraBufferInterface.h"
#include "CaptureJpeg.h"
#include "DeviceControl.h"
#include "FileBytes.h"
#include "FormatInfo.h"
#include "Geometry.h"
#include "LibraryLog.h"
#include "Numbers.h"
#include "TestPattern.h"
#include "TraceWriter.h"
#include "host/HostPlatform.h"

namespace cambuf {

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraMemoryItemInfo;
using PelkCamera::CameraState;
using PelkCamera::ICameraBuffer;
using Clock = std::chrono::steady_clock;

constexpr const char* kReportDirProperty = "vendor.camera.memory.dir";
// WriteReport looks for the library's report at this prefix followed by the capture's name, such
// as Info_capture_0001, so it must match the name the library itself gives the file.
constexpr const char* kReportPrefix = "Info_";
constexpr const char* kRegistryTag = "CameraHandleMonitor";
constexpr const char* kMonitorTag = "CameraMemoryMonitor";
// How the library's lines from inside its report writer begin; one of error priority says the
// report was not written, or not whole.
constexpr const char* kReportWriter = "DumpMemoryInfo<";
constexpr int kPrioError = 6;
// The capture's image: NV21 that the CPU writes and the encoder reads.
constexpr uint32_t kCaptureFormat = PelkCamera::CAMERA_FORMAT_YUV420_SP_A;
constexpr uint64_t kCaptureUsage = 0x3;
constexpr const char* kCaptureRequestor = "JpegInput";
constexpr unsigned kKbShift = 10;

// Adds without wrapping: the builtin returns true when the sum does not fit, and the result is
// then the largest 64-bit value. A total that is too big thus stays big instead of turning into a
// small number.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// Trace counters are signed; a figure beyond them shows as the largest one.
int64_t CounterValue(uint64_t value) {
    // The minimum is taken while both values are unsigned, so the cast that follows never yields a
    // negative counter: 2^63 becomes 2^63 - 1.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(value, kMax));
}

// The peak's sizes are 32-bit KB counts; memory beyond 4 TiB shows as the largest count, which
// still lies above any usable size.
uint32_t KbOf(uint64_t bytes) {
    // The shift rounds down, so 2047 bytes count as 1 KB. Clamping before the cast matters,
    // because the cast alone would keep just the low 32 bits, and 4 TiB would show as 0.
    return static_cast<uint32_t>(
        std::min<uint64_t>(bytes >> kKbShift, std::numeric_limits<uint32_t>::max()));
}

// One decimal, in units of 1024 x 1024 bytes: 1572864 gives "1.5 MB".
std::string MbText(uint64_t bytes) {
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Turns microseconds into milliseconds with one decimal and no unit, so 12340 gives "12.3"; the
// caller adds the "ms".
std::string MsText(uint64_t us) {
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(us) / 1000.0);
    return text;
}

// A value outside the listed cases, CAMERA_STATE_NONE included, reads as "none". StateText puts
// the number beside the name, so an unexpected state can still be told apart.
const char* StateName(uint32_t state) {
    switch (state) {
        case PelkCamera::CAMERA_STATE_OPEN:
            return "open";
        case PelkCamera::CAMERA_STATE_CONFIG:
            return "configure";
        case PelkCamera::CAMERA_STATE_PREVIEW:
            return "preview";
        case PelkCamera::CAMERA_STATE_CAPTURE:
            return "capture";
        case PelkCamera::CAMERA_STATE_RECORD:
            return "record";
        case PelkCamera::CAMERA_STATE_RECORD_CAPTURE:
            return "record capture";
        default:
            return "none";
    }
}

std::string StateText(uint32_t state) {
    return Hex(state) + " (" + StateName(state) + ")";
}

// A packed field read as a value: a reference to it would be misaligned.
template <typename T>
T Value(T field) {
    // The parameter is a copy, made by reading the packed field directly. JSON initializers take
    // their arguments by reference, which is why the packed fields below pass through here first.
    return field;
}

nlohmann::ordered_json PoolTotals(uint64_t poolSizeMb, uint32_t poolUserCount) {
    return {{"poolSizeMb", poolSizeMb}, {"poolUserCount", poolUserCount}};
}

nlohmann::ordered_json MemoryInfoHeader(const PelkCamera::_camera_memory_info& info) {
    // The array has one zeroed byte more than infoID, so the text ends even when infoID fills its
    // field with no terminator. The string stops at the first zero byte.
    char infoId[sizeof(info.infoID) + 1] = {};
    std::copy(std::begin(info.infoID), std::end(info.infoID), infoId);
    return {{"infoID", std::string(infoId)},
            {"structSize", Value(info.structSize)},
            {"maxUsableSizeMb", Value(info.maxUsableSize)},
            {"usedTotalSizePeakMb", Value(info.usedTotalSizePeak)},
            {"usedIonSizePeakMb", Value(info.usedIonSizePeak)},
            {"captureGoingCount", Value(info.captureGoingCount)},
            {"sysFreeMemMb", Value(info.sysFreeMem)},
            {"scene", Value(info.scene)},
            {"memoryPeakTimeUs", Value(info.memoryPeakTime)},
            {"memoryPeakTimeLocal", LocalTimeText(Value(info.memoryPeakTime))},
            {"exifTimeUs", Value(info.exifTime)},
            {"exifTimeLocal", LocalTimeText(Value(info.exifTime))},
            {"memoryPoolQivInfo", PoolTotals(Value(info.memoryPoolQivInfo.poolSize),
                                             Value(info.memoryPoolQivInfo.poolUserCount))},
            {"memoryPoolHalInfo", PoolTotals(Value(info.memoryPoolHalInfo.poolSize),
                                             Value(info.memoryPoolHalInfo.poolUserCount))}};
}

nlohmann::ordered_json ProcessesToJson(const std::vector<pelk::ProcessMemInfo>& processes) {
    // Starting from an explicit array makes an empty process list come out as [] rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const pelk::ProcessMemInfo& p : processes) {
        out.push_back({{"name", p.name},
                       {"pid", p.pid},
                       {"ionSizeMb", p.ionSize},
                       {"rssSizeMb", p.rssSize},
                       {"nativePssMb", p.nativePss},
                       {"javaPssMb", p.javaPss}});
    }
    return out;
}

// Finds the record's type by trying a cast to each of the two known event wrappers. The keys
// depend on which one matched, so a reader should look at "record" first; an event of another type
// keeps just its innerId and "unknown".
SentRecord RecordToJson(const host::ReportedEvent& reported) {
    using Exceed =
        pelk::WrapperEvent<pelk::TELVO_MEMORY_EXCEED_THRESHOLD, pelk::telvoMemoryExceedThreshold>;
    using Timeout =
        pelk::WrapperEvent<pelk::TELVO_MEMORY_ALLOC_TIMEOUT, pelk::telvoMemoryAllocTimeout>;
    SentRecord out{{"innerId", reported.innerId}};
    if (const auto* exceed = dynamic_cast<const Exceed*>(reported.event.get())) {
        const pelk::telvoMemoryExceedThreshold& r = exceed->GetRecord();
        out["record"] = "telvoMemoryExceedThreshold";
        out["maxUsableMb"] = r.maxUsable;
        out["maxUsedMb"] = r.maxUsed;
        out["sysFreeMemMb"] = r.sysFreeMem;
        out["goingCnt"] = r.goingCnt;
        out["jpeg"] = r.jpeg;
        out["scene"] = r.scene;
        out["trigEventId"] = r.trigEventId;
        out["peakTimeUs"] = r.peakTime;
        out["peakTimeLocal"] = LocalTimeText(r.peakTime);
        out["time"] = r.time;
        out["procMemInfo"] = ProcessesToJson(r.procMemInfo);
    } else if (const auto* timeout = dynamic_cast<const Timeout*>(reported.event.get())) {
        const pelk::telvoMemoryAllocTimeout& r = timeout->GetRecord();
        out["record"] = "telvoMemoryAllocTimeout";
        out["package"] = r.package;
        out["scene"] = r.scene;
        out["state"] = r.state;
        out["isQiv"] = r.isQiv;
        out["trigEventId"] = r.trigEventId;
        out["timeoutCnt"] = r.timeoutCnt;
        // As with the processes, an explicit array keeps an event without allocations at []
        // instead of null.
        nlohmann::ordered_json allocs = nlohmann::ordered_json::array();
        for (const pelk::AllocInfo& a : r.allocInfos) {
            allocs.push_back({{"name", a.name},
                              {"size", a.size},
                              {"allocElapsedUs", a.allocElapsed},
                              {"allocTimeUs", a.allocTime},
                              {"allocTimeLocal", LocalTimeText(a.allocTime)},
                              {"sysFreeMemMb", a.sysFreeMem}});
        }
        out["allocInfos"] = std::move(allocs);
        out["checkTimeUs"] = r.checkTime;
        out["checkTimeLocal"] = LocalTimeText(r.checkTime);
        out["stateStartTimeUs"] = r.stateStartTime;
        out["stateStartTimeLocal"] = LocalTimeText(r.stateStartTime);
        out["time"] = r.time;
    } else {
        out["record"] = "unknown";
    }
    return out;
}

// The NV21 layout of a buffer as the buffer itself describes it.
bool LayoutOf(const ICameraBuffer& buffer, Nv21Layout& layout, std::string& error) {
    // The figures come from the allocated buffer and not from the width and height asked for,
    // because the strides and plane offsets chosen at allocation decide where each row of pixels
    // lies.
    GeometryAnswer answer;
    answer.width = buffer.GetWidth();
    answer.height = buffer.GetHeight();
    answer.format = buffer.GetFormat();
    answer.usage = buffer.GetUsage();
    answer.size = buffer.GetSize();
    answer.stride = buffer.GetStride();
    answer.byteStride = buffer.GetByteStride();
    answer.sliceHeight = buffer.GetSliceHeight();
    answer.uStride = buffer.GetUStride();
    answer.vStride = buffer.GetVStride();
    answer.uOffset = buffer.GetUOffset();
    answer.vOffset = buffer.GetVOffset();
    return Nv21LayoutOf(answer, layout, error);
}

// Gives an empty string when the file cannot be opened or is empty; the caller gets no separate
// error.
std::string FirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Holds the state that lasts from one step to the next. The methods for the steps return false
// with `error` set on failure, and Run then ends the session; Open, Configure and Peak have no
// failure path and so take no `error`.
class Session {
public:
    // The scenario, options and summary are kept by reference, so they must outlive the session.
    // The clock starts here, which makes construction time zero for the trace and the samples.
    Session(const Scenario& scenario, const SessionOptions& options, SessionSummary& summary)
        : m_scenario(scenario),
          m_options(options),
          m_summary(summary),
          m_trace(getpid(), getpid(), "cambuf session \"" + scenario.name + "\""),
          m_start(Clock::now()) {}

    // A step that failed may leave buffers and pool items: the HAL would give them back too.
    ~Session() { ReleaseAll(); }

    // A copy would hold the same HAL items, and both destructors would then delete them from the
    // library's pool.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Run(std::string& error);

private:
    bool RunStep(const ScenarioStep& step, std::string& error);
    bool Open(const ScenarioStep& step);
    bool Configure();
    bool Preview(const ScenarioStep& step, std::string& error);
    bool CaptureBuffers(const ScenarioStep& step, std::string& error);
    bool Peak(const ScenarioStep& step);
    bool Capture(const ScenarioStep& step, std::string& error);
    bool Close(std::string& error);

    // Allocates the buffers of one step; the slow ones are held in the device for their delay.
    bool AllocateSet(const BufferSet& set, const std::vector<SlowAllocation>& slow, bool mapDevice,
                     uint64_t& bytes, std::string& error);
    bool Allocate(uint32_t width, uint32_t height, uint32_t format, uint64_t usage,
                  const std::string& requestor, std::shared_ptr<ICameraBuffer>& buffer,
                  std::string& error);
    // Reports the HAL's items of one step and marks each in use, as its first frame would.
    uint64_t InsertHalItems(const std::vector<HalPoolItem>& items);
    // Has the library write the report of `info` as `path` (its report folder and `name`);
    // false unless the library itself made a regular file there now.
    bool WriteReport(const std::string& name, PelkCamera::_camera_memory_info& info,
                     const std::string& path, std::string& error);
    void PublishFaultEvent(const std::string& text, FaultEventResult& result);
    std::vector<std::string> DumpRegistry();
    void ReleaseAll();

    void SetState(uint32_t state);
    void SetOwnCapture(bool on);
    void SampleCounters();
    // Microseconds since construction, from a steady clock, so a change of the system's time
    // cannot make trace events run backwards.
    uint64_t NowUs() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_start).count());
    }
    std::string InDir(const std::string& name) const { return m_options.outDir + "/" + name; }
    void Progress(const ScenarioStep& step, const std::string& text);

    const Scenario& m_scenario;
    const SessionOptions& m_options;
    SessionSummary& m_summary;
    // Declared before the buffers: releasing a buffer logs, and reaches the device.
    LibraryLog m_log;
    DeviceControl m_device;
    TraceWriter m_trace;
    Clock::time_point m_start;
    // Shared ownership of the own buffers, those of captures included. An entry stays until
    // ReleaseAll, even when the step that allocated it later fails.
    std::vector<std::shared_ptr<ICameraBuffer>> m_buffers;
    // One entry for each copy put in the HAL pool, kept because ReleaseAll needs it to delete that
    // copy again.
    std::vector<CameraMemoryItemInfo> m_halItems;
    // The state last passed to SetState. Preview checks it to avoid setting the same state twice,
    // and Capture saves it to return to it afterwards.
    uint32_t m_cameraState = PelkCamera::CAMERA_STATE_NONE;
    // True from the first captureBuffers step until the next capture completes, so several
    // captureBuffers steps in a row switch own capture on just once.
    bool m_ownCapture = false;
    // Counts from 0. Configure and Close get no step argument and use it to find their own step
    // for the progress line.
    size_t m_stepIndex = 0;
};

// Sets up the log, the report folder and the device, then runs the steps. The summary is filled as
// it goes, so after a failed step it still tells how far the session came; a failure during setup
// returns at once, with no trace written.
bool Session::Run(std::string& error) {
    m_summary.scenario = m_scenario.name;
    m_summary.outDir = m_options.outDir;
    m_summary.steps = m_scenario.steps.size();
    m_summary.logPath = InDir("library.log");
    m_summary.tracePath = InDir("trace.json");
    m_summary.dumpPath = InDir("buffers.txt");
    // The log opens before the library is used, since the messages of later failures send the
    // reader to it.
    if (!m_log.Open(m_summary.logPath, error)) {
        return false;
    }
    // The library writes its reports where this setting points, beside the captures.
    if (property_set(kReportDirProperty, m_options.reportDir.c_str()) != 0) {
        error = std::string("cannot set ") + kReportDirProperty + " to " + m_options.reportDir;
        return false;
    }
    if (!m_device.Open(error)) {
        return false;
    }
    // A first sample before any step gives the counters a starting point to compare with.
    SampleCounters();
    bool ok = true;
    for (m_stepIndex = 0; m_stepIndex < m_scenario.steps.size(); ++m_stepIndex) {
        const ScenarioStep& step = m_scenario.steps[m_stepIndex];
        std::string stepError;
        // The trace counts steps from 1, while the error below uses the index in the JSON: the
        // third step is "step 3" in the trace and "steps[2]" in the message.
        m_trace.Begin("step " + std::to_string(m_stepIndex + 1) + ": " + StepKindName(step.kind),
                      NowUs());
        const bool stepDone = RunStep(step, stepError);
        // The end is written before the result is looked at, so a failed step also closes the span
        // that Begin opened.
        m_trace.End(NowUs(), {{"done", stepDone}});
        if (!stepDone) {
            error = "steps[" + std::to_string(m_stepIndex) + "] (" + StepKindName(step.kind) +
                    "): " + stepError;
            ok = false;
            break;
        }
        ++m_summary.stepsDone;
        // Within a step the session's buffers only pile up, and just close gives them back, so a
        // reading at the end of each step is enough to find the maximum. A failed step is not
        // counted.
        m_summary.heldBytesMax = std::max(m_summary.heldBytesMax, m_device.HeldBytes());
        SampleCounters();
    }
    if (!ok) {
        // Released here and not left to the destructor, so that the outstanding counts read below
        // show what remains after the clean-up rather than the buffers of the interrupted step.
        ReleaseAll();
        SampleCounters();
    }
    m_summary.strictDevice = m_device.Strict();
    m_summary.outstanding = m_device.Outstanding();
    // What the trace shows up to a failure helps to see why; it is written either way.
    m_summary.traceEvents = m_trace.EventCount();
    std::string traceError;
    // WriteFile stands first in the condition so that it runs even after a failure. Testing `ok`
    // second keeps the step's own error from being replaced by one about the trace.
    if (!m_trace.WriteFile(m_summary.tracePath, traceError) && ok) {
        error = traceError;
        ok = false;
    }
    m_summary.logLines = m_log.LineCount();
    // A log that could not be written whole fails an otherwise good session, since its messages
    // refer to that file; an earlier error again takes precedence.
    if (!m_log.Good() && ok) {
        error = "cannot write " + m_summary.logPath;
        ok = false;
    }
    return ok;
}

// Each case returns, so the lines after the switch are reached just by a value outside the
// enumeration. A new StepKind needs a case here, or its step ends the session as unknown.
bool Session::RunStep(const ScenarioStep& step, std::string& error) {
    switch (step.kind) {
        case StepKind::kOpen:
            return Open(step);
        case StepKind::kConfigure:
            return Configure();
        case StepKind::kPreview:
            return Preview(step, error);
        case StepKind::kCaptureBuffers:
            return CaptureBuffers(step, error);
        case StepKind::kPeak:
            return Peak(step);
        case StepKind::kCapture:
            return Capture(step, error);
        case StepKind::kClose:
            return Close(error);
    }
    error = "unknown step";
    return false;
}

void Session::Progress(const ScenarioStep& step, const std::string& text) {
    // Without a progress stream the session runs silently; the summary and the trace do not depend
    // on it.
    if (m_options.progress == nullptr) {
        return;
    }
    *m_options.progress << "cambuf session [" << (m_stepIndex + 1) << "/" << m_scenario.steps.size()
                        << "] " << StepKindName(step.kind) << ": " << text << std::endl;
}

// Every change of state goes through here, which keeps the library, m_cameraState and the trace in
// agreement. Calling SetCameraState directly would leave Preview and Capture working from an old
// value.
void Session::SetState(uint32_t state) {
    CameraBufferInterface::SetCameraState(static_cast<CameraState>(state));
    m_cameraState = state;
    m_trace.Instant(std::string("camera state: ") + StateName(state), NowUs(),
                    TraceWriter::Scope::kProcess,
                    {{"cameraState", state}, {"cameraStateHex", Hex(state)}});
}

// The counterpart of SetState for own capture: the library, m_ownCapture and the trace change
// together.
void Session::SetOwnCapture(bool on) {
    CameraBufferInterface::SetCameraQivCapture(on);
    m_ownCapture = on;
    m_trace.Instant(on ? "own capture: on" : "own capture: off", NowUs(),
                    TraceWriter::Scope::kProcess, {{"on", on}});
}

void Session::SampleCounters() {
    // One time stamp serves all three counters and the summary's sample, so figures taken together
    // also line up in the trace.
    const uint64_t now = NowUs();
    const uint64_t ownBytes = CameraBufferInterface::GetTotalAllocSize();
    const uint64_t halBytes = CameraBufferInterface::GetMemoryPoolHalSize();
    // The library reads MemFree here; the block's sysFreeMem is MemAvailable.
    const int freeMb = CameraBufferInterface::GetMeminfoMemFree();
    m_trace.Counter("own pool (bytes)", now, {{"bytes", CounterValue(ownBytes)}});
    m_trace.Counter("HAL pool (bytes)", now, {{"bytes", CounterValue(halBytes)}});
    m_trace.Counter("system free memory (MemFree, MB)", now, {{"MemFreeMb", freeMb}});
    // Free memory is turned from MB into bytes, so 512 becomes 536870912. A zero or negative
    // reading is stored as 0, because a negative number cast to unsigned would look like an
    // enormous amount of memory.
    m_summary.samples.push_back(
        {now, ownBytes, halBytes, freeMb > 0 ? static_cast<uint64_t>(freeMb) << 20 : 0});
}

bool Session::Open(const ScenarioStep& step) {
    CameraBufferInterface::SetCameraInfo(step.packageName, step.scene);
    SetState(PelkCamera::CAMERA_STATE_OPEN);
    Progress(step, step.packageName + ", scene " + std::to_string(step.scene) + "; camera state " +
                       StateText(m_cameraState));
    return true;
}

bool Session::Configure() {
    SetState(PelkCamera::CAMERA_STATE_CONFIG);
    Progress(m_scenario.steps[m_stepIndex], "camera state " + StateText(m_cameraState));
    return true;
}

bool Session::Allocate(uint32_t width, uint32_t height, uint32_t format, uint64_t usage,
                       const std::string& requestor, std::shared_ptr<ICameraBuffer>& buffer,
                       std::string& error) {
    buffer = CameraBufferInterface::AllocCamBuffer(width, height, format,
                                                   static_cast<unsigned long>(usage), requestor);
    if (!buffer) {
        error = "AllocCamBuffer(" + std::to_string(width) + ", " + std::to_string(height) + ", " +
                Hex(format) + ", " + Hex(usage) + ", \"" + requestor +
                "\") failed; the library says why in " + m_summary.logPath;
        return false;
    }
    ++m_summary.ownBuffers;
    // The buffer joins the list before the caller does anything more with it, so a later failure
    // in mapping, layout or encoding still leaves it where ReleaseAll finds it.
    m_buffers.push_back(buffer);
    // Sampling after each buffer lets the trace show the own pool growing step by step, not as a
    // single jump at the end of a set.
    SampleCounters();
    return true;
}

// Allocates `set.count` buffers one after another and leaves their summed size in `bytes`. On
// failure the buffers already made stay in m_buffers, and `bytes` covers just those that passed
// every check.
bool Session::AllocateSet(const BufferSet& set, const std::vector<SlowAllocation>& slow,
                          bool mapDevice, uint64_t& bytes, std::string& error) {
    bytes = 0;
    for (uint32_t i = 0; i < set.count; ++i) {
        // Looks for a delay for this index; if two entries named the same buffer, the first would
        // win. With a single entry for buffer 2 and a count of 4, buffers 0, 1 and 3 take the
        // plain path.
        const auto slowOne = std::find_if(slow.begin(), slow.end(),
                                          [i](const SlowAllocation& s) { return s.buffer == i; });
        std::shared_ptr<ICameraBuffer> buffer;
        if (slowOne == slow.end()) {
            if (!Allocate(set.width, set.height, set.format, set.usage, set.requestor, buffer,
                          error)) {
                return false;
            }
        } else {
            SlowAllocationResult result;
            result.requestor = set.requestor;
            result.buffer = i;
            result.delayMs = slowOne->delayMs;
            const Clock::time_point begin = Clock::now();
            m_trace.Begin("slow allocation: " + set.requestor + " #" + std::to_string(i), NowUs(),
                          {{"delayMs", result.delayMs}});
            bool allocated = false;
            {
                // The hold lasts for this block alone, so it covers one allocation and the next
                // buffer is not delayed. WasHeld has to be read before the block ends and the
                // object is gone.
                HeldAllocation held(m_device.Control(), std::chrono::milliseconds(result.delayMs));
                allocated = Allocate(set.width, set.height, set.format, set.usage, set.requestor,
                                     buffer, error);
                result.held = held.WasHeld();
            }
            // Taken after the hold has been dropped, so it measures the request with its delay and
            // any time needed to end the hold.
            result.elapsedUs = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin)
                    .count());
            m_trace.End(NowUs(), {{"held", result.held}, {"elapsedUs", result.elapsedUs}});
            // Stored before the checks below, so the summary also shows a slow allocation that
            // failed or was not held.
            m_summary.slowAllocations.push_back(result);
            if (!allocated) {
                return false;
            }
            // A buffer that was allocated without being held leaves the scenario's delay untested,
            // so the step fails instead of reporting a slow allocation that never took place.
            if (!result.held) {
                error = "buffer " + std::to_string(i) +
                        " was to be allocated slowly, but its request never reached the device";
                return false;
            }
        }
        // The image pipeline reads preview buffers through its own address space.
        if (mapDevice && buffer->GetIova(PelkCamera::DEV_TYPE_DEFAULT, 0) == 0) {
            error = "GetIova(" + std::to_string(PelkCamera::DEV_TYPE_DEFAULT) + ", 0) of buffer " +
                    std::to_string(i) + " failed; the library says why in " + m_summary.logPath;
            return false;
        }
        // Uses the size the buffer reports, which covers its real layout, and not a figure worked
        // out from width and height.
        bytes = SaturatingAdd(bytes, buffer->GetSize());
    }
    return true;
}

// Puts `count` copies of each item into the library's HAL pool and returns the bytes added by this
// call alone. An item of 10 MB with count 3 makes three pool entries and adds 30 MB.
uint64_t Session::InsertHalItems(const std::vector<HalPoolItem>& items) {
    uint64_t bytes = 0;
    for (const HalPoolItem& item : items) {
        for (uint32_t n = 0; n < item.count; ++n) {
            CameraMemoryItemInfo info{};
            // The HAL finds its items again by name, so each copy has one of its own.
            info.itemName = HalItemCopyName(item, n);
            info.userName = item.userName;
            info.width = item.width;
            info.height = item.height;
            info.size = item.size;
            info.allocElapsed = item.allocElapsedUs;
            // The item has to be in the pool before it can be updated, so it goes in first and is
            // marked in use by a second call under the same name.
            CameraBufferInterface::InsertMemoryPoolHalItem(info);
            info.beingUsed = true;
            CameraBufferInterface::UpdateMemoryPoolHalItem(info);
            // Kept after both calls, so the stored copy matches the last state the library was
            // given.
            m_halItems.push_back(info);
            ++m_summary.halPoolItems;
            bytes = SaturatingAdd(bytes, item.size);
        }
        // One sample for each item and not for each copy, so an item with count 200 adds a single
        // point to the trace.
        SampleCounters();
    }
    return bytes;
}

bool Session::Preview(const ScenarioStep& step, std::string& error) {
    // A second preview step adds buffers to a camera that is already streaming, so the state is
    // neither set nor traced again.
    if (m_cameraState != PelkCamera::CAMERA_STATE_PREVIEW) {
        SetState(PelkCamera::CAMERA_STATE_PREVIEW);
    }
    uint64_t ownBytes = 0;
    // Own buffers come first: if one fails, none of this step's HAL items has been inserted yet.
    if (!AllocateSet(step.buffers, step.slowAllocations, true, ownBytes, error)) {
        return false;
    }
    const uint64_t halBytes = InsertHalItems(step.halPoolItems);
    const BufferSet& b = step.buffers;
    // The item count covers the whole session, while the MB figure beside it is what this step
    // added; hence "in all" and "new" in the text.
    Progress(step, std::to_string(b.count) + " own buffers " + std::to_string(b.width) + " x " +
                       std::to_string(b.height) + " " + FormatName(b.format) + " (" +
                       MbText(ownBytes) + ", mapped for device " +
                       std::to_string(PelkCamera::DEV_TYPE_DEFAULT) + "), " +
                       std::to_string(m_halItems.size()) + " HAL pool items in all (" +
                       MbText(halBytes) + " new); camera state " + StateText(m_cameraState));
    return true;
}

bool Session::CaptureBuffers(const ScenarioStep& step, std::string& error) {
    // A capture on own buffers holds the own pool's state until the capture is done.
    if (!m_ownCapture) {
        SetOwnCapture(true);
    }
    // The summary collects slow allocations over the whole session. Remembering the size here lets
    // the loop below pick out this step's: with two earlier results it starts at index 2.
    const size_t slowBefore = m_summary.slowAllocations.size();
    uint64_t ownBytes = 0;
    // No device mapping is asked for: `false` skips the GetIova call that preview buffers go
    // through.
    if (!AllocateSet(step.buffers, step.slowAllocations, false, ownBytes, error)) {
        return false;
    }
    const uint64_t halBytes = InsertHalItems(step.halPoolItems);
    std::string slowText;
    for (size_t i = slowBefore; i < m_summary.slowAllocations.size(); ++i) {
        const SlowAllocationResult& s = m_summary.slowAllocations[i];
        slowText += (slowText.empty() ? "" : ", ") + std::string("#") + std::to_string(s.buffer) +
                    " " + std::to_string(s.delayMs) + " ms (took " + MsText(s.elapsedUs) + " ms)";
    }
    const BufferSet& b = step.buffers;
    Progress(step,
             std::to_string(b.count) + " own buffers " + std::to_string(b.width) + " x " +
                 std::to_string(b.height) + " " + FormatName(b.format) + " (" + MbText(ownBytes) +
                 ")" + (slowText.empty() ? "" : ", held in the device: " + slowText) +
                 (halBytes > 0 ? ", HAL pool items " + MbText(halBytes) : "") + "; own capture on");
    return true;
}

bool Session::Peak(const ScenarioStep& step) {
    // The two sums do not overlap: the device counts real buffers, while HAL items are mere
    // entries in the library's accounts and take nothing from it. The total uses both, the ION
    // figure the device's part alone.
    const uint64_t deviceBytes = m_device.HeldBytes();
    const uint64_t halBytes = CameraBufferInterface::GetMemoryPoolHalSize();
    const uint64_t usedBytes = SaturatingAdd(deviceBytes, halBytes);
    PeakResult peak;
    // From MB to KB: 160 becomes 163840. The largest value allowed, 4194303, gives 4294966272,
    // which still fits in 32 bits.
    peak.maxUsableSize = step.maxUsableSizeMb << kKbShift;  // the scenario keeps it in range
    peak.usedTotalSize = KbOf(usedBytes);
    peak.usedIonSize = KbOf(deviceBytes);
    peak.captureGoingCount = step.captureGoingCount;
    PelkCamera::CameraMemoryProcessInfo info{};
    info.maxUsableSize = peak.maxUsableSize;
    info.usedTotalSize = peak.usedTotalSize;
    info.usedIonSize = peak.usedIonSize;
    CameraBufferInterface::SetCameraMemoryInfoPeak(info, peak.captureGoingCount, 0);
    m_summary.peaks.push_back(peak);
    // Compared in whole KB after rounding down, and reaching the limit exactly is not above it:
    // with 160 MB usable, 163840 KB in use is a plain peak and 163841 KB is above.
    const bool above = peak.usedTotalSize > peak.maxUsableSize;
    m_trace.Instant(above ? "peak above the usable size" : "peak", NowUs(),
                    TraceWriter::Scope::kProcess,
                    {{"maxUsableSizeKb", peak.maxUsableSize},
                     {"usedTotalSizeKb", peak.usedTotalSize},
                     {"usedIonSizeKb", peak.usedIonSize},
                     {"captureGoingCount", peak.captureGoingCount}});
    Progress(step, MbText(usedBytes) + " in use (" + MbText(deviceBytes) + " on the device, " +
                       MbText(halBytes) + " HAL pool) of " +
                       MbText(SaturatingMul(step.maxUsableSizeMb, 1u << 20)) + " usable" +
                       (above ? ": above it" : ""));
    return true;
}

// Takes one picture from start to end: a buffer with a test pattern, the memory block, the JPEG
// that carries it, the report, and then the fault event. The order matters, since the block goes
// into the JPEG, `info` from the block is used for the report, and the event follows the end of
// the capture.
bool Session::Capture(const ScenarioStep& step, std::string& error) {
    CaptureResult result;
    result.name = step.name;
    result.jpegName = step.name + ".jpg";
    result.jpegPath = InDir(result.jpegName);
    result.blockPath = InDir(step.name + ".block");
    result.reportPath = InDir(kReportPrefix + step.name);
    result.width = step.width;
    result.height = step.height;
    result.quality = step.quality;

    // Saved before the state changes, so the camera can go back to what it was doing, normally
    // preview, once the picture is done.
    const uint32_t streamingState = m_cameraState;
    SetState(PelkCamera::CAMERA_STATE_CAPTURE);
    std::shared_ptr<ICameraBuffer> buffer;
    if (!Allocate(step.width, step.height, kCaptureFormat, kCaptureUsage, kCaptureRequestor, buffer,
                  error)) {
        return false;
    }
    Nv21Layout layout;
    if (!LayoutOf(*buffer, layout, error)) {
        return false;
    }
    auto* pixels = static_cast<uint8_t*>(buffer->GetApva());
    const uint64_t bufferSize = buffer->GetSize();
    // The size test matters where size_t has 32 bits: there the cast below would cut a larger
    // size, and the pattern writer would be given the wrong bounds.
    if (pixels == nullptr || bufferSize > std::numeric_limits<size_t>::max()) {
        error = "the capture buffer has no CPU address";
        return false;
    }
    const size_t size = static_cast<size_t>(bufferSize);
    if (!WriteTestPattern(pixels, size, layout, error)) {
        return false;
    }
    // The encoder reads what the CPU wrote; a device would read it after the clean.
    if (buffer->CacheClean() != 0) {
        error = "CacheClean of the capture buffer failed";
        return false;
    }

    // The block starts at full capacity as room for the library to write in and is cut to the
    // written length further down.
    std::vector<uint8_t> block(PelkCamera::CAMERA_MEMORY_INFO_DEFAULT_CAPACITY);
    PelkCamera::_camera_memory_info info{};
    const unsigned char* end = CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(
        block.data(), block.size(), info, result.jpegName);
    // The returned pointer marks the end of what was written. It has to lie inside the vector
    // before the subtraction below can be used as a length, and an end equal to the start means
    // that nothing was written.
    if (end < block.data() || end > block.data() + block.size() || end == block.data()) {
        error = "SaveCameraMemoryInfoPeakToExif wrote no block";
        return false;
    }
    // Drops the unused rest: if the end lies 900 bytes in, the block shrinks to 900, and exactly
    // those bytes go to the encoder and the .block file.
    block.resize(static_cast<size_t>(end - block.data()));
    result.structSize = Value(info.structSize);
    result.memoryInfo = MemoryInfoHeader(info);

    std::vector<uint8_t> jpeg;
    // The chain stops at the first failure, so the .block file is written just when the JPEG was
    // encoded and saved. Both hold the same block, which allows one to be compared with the other.
    if (!EncodeCaptureJpeg(pixels, size, layout, step.quality, block,
                           ExifDateTime(std::time(nullptr)), jpeg, error) ||
        !WriteFileBytes(result.jpegPath, jpeg, error) ||
        !WriteFileBytes(result.blockPath, block, error)) {
        return false;
    }
    result.jpegBytes = jpeg.size();
    // Passes on the `info` that was handed to the library with the block above, so the report is
    // about the same peak as the picture.
    if (!WriteReport(step.name, info, result.reportPath, error)) {
        return false;
    }
    // Read after WriteReport has confirmed that a new regular file is there, so this cannot be a
    // line from an earlier session.
    result.reportFirstLine = FirstLine(result.reportPath);
    m_trace.Instant("capture " + result.jpegName, NowUs(), TraceWriter::Scope::kProcess,
                    {{"jpeg", result.jpegName},
                     {"width", step.width},
                     {"height", step.height},
                     {"structSize", result.structSize}});

    // The capture is over: the camera streams again, and the own buffers' capture ends with it,
    // which is when the library judges the own pool's slow allocations of the capture.
    SetState(streamingState);
    // A capture with no captureBuffers step before it has no own capture to end, and switching it
    // off regardless would add a misleading event to the trace.
    if (m_ownCapture) {
        SetOwnCapture(false);
    }
    // Published once own capture has ended. Sent earlier, the event would reach the library before
    // the capture's slow allocations had been judged.
    PublishFaultEvent(result.jpegName, result.faultEvent);

    std::string sentText;
    for (const SentRecord& record : result.faultEvent.sent) {
        sentText += (sentText.empty() ? "" : ", ") + record.value("record", std::string());
    }
    Progress(step, result.jpegPath + " " + std::to_string(step.width) + " x " +
                       std::to_string(step.height) + " (" + std::to_string(result.jpegBytes) +
                       " bytes), maker note: block of " + std::to_string(block.size()) +
                       " bytes, report " + result.reportPath + "; fault event " +
                       Hex(kImageFaultEventId) + ": " +
                       std::to_string(result.faultEvent.sent.size()) + " records sent" +
                       (sentText.empty() ? "" : " (" + sentText + ")"));
    // The move comes last, because the progress text above still reads from `result`.
    m_summary.captures.push_back(std::move(result));
    return true;
}

bool Session::WriteReport(const std::string& name, PelkCamera::_camera_memory_info& info,
                          const std::string& path, std::string& error) {
    namespace fs = std::filesystem;
    // Whatever is at the report's name now, a report of an earlier session or a link, must not
    // pass for the one the library is about to write.
    std::error_code code;
    // Removing a name that does not exist is no error, so a first run passes. For a link, the link
    // itself goes and its target stays.
    fs::remove(path, code);
    if (code) {
        error = "cannot remove " + path +
                " before the library writes its report there: " + code.message();
        return false;
    }
    // Keeping starts before the dump and is collected right after it, so the lines looked at
    // belong to this report and not to an earlier capture.
    m_log.Keep(kMonitorTag, kPrioError);
    // The library gets just the name and builds the path itself from the folder set in Run; `path`
    // is where the result is then expected.
    CameraBufferInterface::DumpMemoryInfo(info, name);
    std::string refusal;
    for (const std::string& line : m_log.TakeKept()) {
        // rfind with position 0 tests for a prefix without searching the rest of the line. The
        // first match is the one quoted in the error.
        if (refusal.empty() && line.rfind(kReportWriter, 0) == 0) {
            refusal = line;
        }
    }
    // symlink_status does not follow links, so a link at this place is not taken for a regular
    // file. An error line from the report writer also counts as failure, even if a file exists,
    // because the file may be incomplete.
    const fs::file_status status = fs::symlink_status(path, code);
    if (!refusal.empty() || code || !fs::is_regular_file(status)) {
        error = "the library wrote no report " + path + (refusal.empty() ? "" : ": " + refusal) +
                "; see " + m_summary.logPath;
        return false;
    }
    return true;
}

// Sends a fault event and collects the records the library reports in answer. An empty `sent` is a
// valid outcome and not an error.
void Session::PublishFaultEvent(const std::string& text, FaultEventResult& result) {
    result.eventId = kImageFaultEventId;
    result.eventText = text;
    // The list of reported events holds earlier ones too, so its length is noted first. With 3
    // before and 5 after, the entries at 3 and 4 belong to this event.
    const size_t before = host::ReportedEvents().size();
    // Through the framework's agency, so the library's own subscription receives it on the
    // agency's thread, as a system fault would reach it.
    host::PublishEvent(kImageFaultEventId, text);
    // Delivery happens on another thread; without this wait the list below could be read before
    // the library has handled the event.
    host::WaitForEventDelivery();
    const std::vector<host::ReportedEvent> reported = host::ReportedEvents();
    nlohmann::json kinds = nlohmann::json::array();
    for (size_t i = before; i < reported.size(); ++i) {
        result.sent.push_back(RecordToJson(reported[i]));
        kinds.push_back(result.sent.back().value("record", std::string()));
    }
    m_trace.Instant("fault event " + Hex(kImageFaultEventId), NowUs(), TraceWriter::Scope::kGlobal,
                    {{"eventId", kImageFaultEventId},
                     {"eventIdHex", Hex(kImageFaultEventId)},
                     {"eventText", text},
                     {"sent", kinds}});
}

// Has the library print its buffer registry to the log and returns the lines logged under the
// registry's tag, which is how the text gets into the dump file. Keep must come before the dump,
// or those lines would be missed.
std::vector<std::string> Session::DumpRegistry() {
    m_log.Keep(kRegistryTag);
    CameraBufferInterface::DumpCameraBufferInfo();
    return m_log.TakeKept();
}

// Gives back everything the session holds. Both lists are empty afterwards, so a second call does
// nothing; that matters because the destructor calls it again after Close or a failed step.
void Session::ReleaseAll() {
    for (CameraMemoryItemInfo& item : m_halItems) {
        CameraBufferInterface::DeleteMemoryPoolHalItem(item);
    }
    m_halItems.clear();
    // Drops the session's references; a buffer is freed when the last reference to it goes.
    m_buffers.clear();
}

bool Session::Close(std::string& error) {
    // Both counts are taken before ReleaseAll empties the lists, since the progress line at the
    // end needs them.
    const size_t buffers = m_buffers.size();
    const size_t items = m_halItems.size();
    const std::vector<std::string> live = DumpRegistry();
    ReleaseAll();
    SampleCounters();
    // The second dump shows what the registry still lists after the release, to be compared with
    // the first.
    const std::vector<std::string> after = DumpRegistry();
    std::vector<uint8_t> text;
    auto append = [&text](const std::string& line) {
        text.insert(text.end(), line.begin(), line.end());
        text.push_back('\n');
    };
    append("# The registry with the session's buffers live, before close");
    for (const std::string& line : live) {
        append(line);
    }
    append("# The registry after close");
    for (const std::string& line : after) {
        append(line);
    }
    // Counts registry lines alone and leaves out the two headings: 5 live lines and none after
    // give 5, though the file has 7.
    m_summary.dumpLines = live.size() + after.size();
    // Written before the check for leftovers, so when close fails on a leak the dumps are already
    // there to help find it.
    if (!WriteFileBytes(m_summary.dumpPath, text, error)) {
        return false;
    }
    m_summary.outstanding = m_device.Outstanding();
    const refdevice::Outstanding& o = m_summary.outstanding;
    // Anything still held by the device, be it a buffer, a descriptor, an import or a mapping,
    // fails the step, and the message gives each count.
    if (!o.Empty()) {
        error = "the device still holds " + std::to_string(o.buffers) + " buffers, " +
                std::to_string(o.allocDescriptors) + " descriptors, " + std::to_string(o.imports) +
                " imports, " + std::to_string(o.cpuMappings) + " CPU mappings, " +
                std::to_string(o.DeviceMappingsTotal()) + " device mappings and " +
                std::to_string(o.secureMappings) + " secure mappings after close";
        return false;
    }
    Progress(m_scenario.steps[m_stepIndex],
             std::to_string(buffers) + " own buffers and " + std::to_string(items) +
                 " HAL pool items given back, registry dumps in " + m_summary.dumpPath + " (" +
                 std::to_string(m_summary.dumpLines) +
                 " lines); nothing outstanding on the device");
    return true;
}

}  // namespace

// Creates the output folder if needed and fills in both folder options. They have different uses:
// outDir is absolute and for this tool's own files, while reportDir is what the library's property
// receives and may be relative.
bool PrepareOutDir(const std::string& given, SessionOptions& options, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code code;
    if (given.empty()) {
        error = "--out names no folder";
        return false;
    }
    // A folder that already exists is no error here, so files of earlier sessions may be present.
    fs::create_directories(given, code);
    if (code) {
        error = "cannot make the folder " + given + ": " + code.message();
        return false;
    }
    if (!fs::is_directory(given, code)) {
        error = given + " is not a folder";
        return false;
    }
    // Needs an existing folder, so it follows the creation. The result is absolute with links
    // resolved, which the relative path below is worked out from.
    const fs::path absolute = fs::canonical(given, code);
    if (code) {
        error = "cannot resolve " + given + ": " + code.message();
        return false;
    }
    options.outDir = absolute.string();
    // The setting is a system property of at most PROPERTY_VALUE_MAX - 1 bytes, its final '/'
    // included. The library opens its reports from this process, whose folder stays where it
    // is, so a deep folder can be given relative to it.
    auto fits = [](const std::string& folder) { return folder.size() + 1 < PROPERTY_VALUE_MAX; };
    // The absolute path is preferred. With a PROPERTY_VALUE_MAX of 92, a folder of up to 90 bytes
    // fits, as the slash makes it 91 and the terminating zero takes the last byte.
    std::string reportDir = options.outDir;
    if (!fits(reportDir)) {
        // Works on the text of the two paths: /data/a/b seen from /data/a becomes "b". If the
        // current folder cannot be read, `code` is set and the next line turns the result into an
        // empty string.
        const fs::path relative = absolute.lexically_relative(fs::current_path(code));
        reportDir = code || relative.empty() ? std::string() : relative.string();
    }
    // Empty means that no relative form was found. It is refused too, since adding the slash would
    // turn it into the root folder.
    if (reportDir.empty() || !fits(reportDir)) {
        error = "the folder " + options.outDir +
                " is longer than the report-directory setting holds (" +
                std::to_string(PROPERTY_VALUE_MAX - 2) + " bytes), also relative to here";
        return false;
    }
    // The slash is the one extra byte `fits` allowed for. outDir has none added, because InDir
    // puts in its own.
    options.reportDir = reportDir + "/";
    return true;
}

// `options` must come from PrepareOutDir. The session is destroyed on return, which releases
// whatever a scenario without a close step left behind; the summary was completed before that and
// does not show this last release.
bool RunSession(const Scenario& scenario, const SessionOptions& options, SessionSummary& summary,
                std::string& error) {
    Session session(scenario, options, summary);
    return session.Run(error);
}

}  // namespace cambuf
