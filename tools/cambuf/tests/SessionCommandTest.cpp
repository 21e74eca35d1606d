// `cambuf session` as installed: the JPEG it leaves as libjpeg-turbo, exiftool and `inspect`
// read it, the block and report beside it, the fault records the library sent for the image,
// the trace, the registry dumps, the device empty at the end, and scenarios that are refused
// before anything runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FileBytes.h"
#include "ImageChecks.h"
#include "JpegDecode.h"
#include "MakerNote.h"
#include "Scenario.h"
#include "Subprocess.h"

namespace {

using cambuf_test::Cambuf;
using cambuf_test::Exiftool;
using cambuf_test::RunResult;
using cambuf_test::ScratchDir;
using nlohmann::json;

constexpr int32_t kImageFaultTrigger = 918000040;  // the library's trigger for event 0x4008
// The values of "innerId" that SentRecordOf looks up. The tests tie 28 to the record
// "telvoMemoryExceedThreshold" and 29 to "telvoMemoryAllocTimeout".
constexpr int kExceedRecord = 28;
constexpr int kAllocTimeoutRecord = 29;
// The "state" an allocation record must carry, both for the default session and for the second
// capture of the scenario file.
constexpr uint32_t kOwnCaptureState = 0x8;
// Compared strictly, in microseconds: each allocation a timeout record lists must have taken more
// than 5000. The delays of 11 and 12 ms in the scenario file, 11000 and 12000 us, lie well above
// it.
constexpr uint32_t kSlowAllocationUs = 5000;  // the library's bound of a slow allocation
// The trace's counters, named with their units and the /proc/meminfo field they show.
constexpr const char* kOwnPoolCounter = "own pool (bytes)";
constexpr const char* kHalPoolCounter = "HAL pool (bytes)";
constexpr const char* kFreeMemoryCounter = "system free memory (MemFree, MB)";

// Reads at most 64 MiB (64 << 20 bytes). A failed read is recorded with EXPECT, since a fatal
// ASSERT cannot stand in a function that returns a value; the caller then goes on with whatever
// `bytes` holds and its own comparisons fail as well.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(cambuf::ReadFileBytes(path, 64u << 20, bytes, error)) << error;
    return bytes;
}

// The fatal ASSERT returns from this helper alone. The calling test is marked failed but carries
// on, so what it does next may meet a file that was not written.
void WriteText(const std::string& path, const std::string& text) {
    std::string error;
    ASSERT_TRUE(cambuf::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()), error))
        << error;
}

// Blank lines are kept, and a newline at the very end adds no extra entry: "a\n\nb\n" gives three
// lines, "a", "" and "b". The line count of the registry dump depends on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs the installed tool and parses its standard output. With exceptions turned off, output that
// is not JSON comes back as a discarded value, so a caller should check is_object() before it
// indexes the result.
json InspectJson(const std::string& path) {
    const RunResult run = Cambuf({"inspect", path, "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out, nullptr, false);
}

// The users of one pool section of an inspected block, name to item count.
std::vector<std::pair<std::string, uint32_t>> Users(const json& pool) {
    std::vector<std::pair<std::string, uint32_t>> users;
    for (const json& user : pool["userInfos"]) {
        users.emplace_back(user["userName"], user["memoryCnt"]);
    }
    // Sorted by name, then count, so that the order in which the block lists its users does not
    // matter. Expected lists have to be sorted the same way before they are compared.
    std::sort(users.begin(), users.end());
    return users;
}

// Gives the first sent record with this inner id, or null when the image has none, so callers
// assert on the pointer before using it. It points into `capture` and is valid only while that
// JSON value lives unchanged; do not pass a temporary.
const json* SentRecordOf(const json& capture, int innerId) {
    for (const json& record : capture["faultEvent"]["sent"]) {
        if (record["innerId"] == innerId) {
            return &record;
        }
    }
    return nullptr;
}

// Pairs the session's `--json` summary with the scenario it ran.
struct SessionRun {
    // `out` is a path inside this folder, so the two are kept together for as long as a test reads
    // the session's files.
    ScratchDir dir;
    std::string out;
    RunResult run;
    // Holds a discarded value when the command's standard output was not JSON.
    json summary;
};

// Runs `cambuf session` into a new folder, with `extra`, such as a scenario path, after the fixed
// arguments. It judges neither the exit status nor the summary, so a test that expects the session
// to fail can use it too and look at what was left.
std::unique_ptr<SessionRun> RunSession(const std::vector<std::string>& extra) {
    auto session = std::make_unique<SessionRun>();
    session->out = session->dir.File("session");  // not there yet: the session makes it
    std::vector<std::string> args = {"session", "--out", session->out, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    session->run = Cambuf(args);
    session->summary = json::parse(session->run.out, nullptr, false);
    return session;
}

// --- the built-in default, run once per test process

class DefaultSession : public ::testing::Test {
protected:
    // One run serves all the tests of this fixture, which only read its results and files.
    // Ownership passes from the unique_ptr to the static pointer, and TearDownTestSuite deletes
    // it. The default scenario is parsed here as well, so expected sizes, names and counts come
    // from its steps and need no second copy in the tests.
    static void SetUpTestSuite() {
        s_session = RunSession({}).release();
        s_scenario = new cambuf::Scenario;
        std::string error;
        ASSERT_TRUE(cambuf::ParseScenario(cambuf::DefaultScenarioText(), *s_scenario, error))
            << error;
    }
    static void TearDownTestSuite() {
        delete s_session;
        delete s_scenario;
    }

    // Runs before each test, and a fatal failure here keeps the test body from running. The bodies
    // can therefore index captures[0] and read the summary as an object without checking again.
    void SetUp() override {
        ASSERT_TRUE(s_session->dir.Ok());
        ASSERT_EQ(s_session->run.status, 0) << s_session->run.err << s_session->run.out;
        ASSERT_TRUE(s_session->summary.is_object()) << s_session->run.out;
        ASSERT_EQ(Summary()["captures"].size(), 1u) << s_session->run.out;
    }

    static const json& Summary() { return s_session->summary; }
    static const json& Capture() { return s_session->summary["captures"][0]; }
    static std::string Out(const std::string& name) { return s_session->out + "/" + name; }
    // Finds the first step of a kind. If there is none, the failure is recorded and the first step
    // of the scenario stands in, because a reference must refer to something; this needs a
    // scenario with at least one step.
    static const cambuf::ScenarioStep& StepOf(cambuf::StepKind kind) {
        for (const cambuf::ScenarioStep& step : s_scenario->steps) {
            if (step.kind == kind) {
                return step;
            }
        }
        ADD_FAILURE() << "the default scenario has no " << cambuf::StepKindName(kind);
        return s_scenario->steps.front();
    }

    static SessionRun* s_session;
    static cambuf::Scenario* s_scenario;
};

SessionRun* DefaultSession::s_session = nullptr;
cambuf::Scenario* DefaultSession::s_scenario = nullptr;

TEST_F(DefaultSession, ReportsEveryStepOnItsOwnLine) {
    std::vector<std::string> progress;
    for (const std::string& line : Lines(s_session->run.err)) {
        // rfind with position 0 can match at the start of the line only, so this is a prefix test.
        // Other output on standard error is passed over.
        if (line.rfind("cambuf session", 0) == 0) {
            progress.push_back(line);
        }
    }
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(progress.size(), s_scenario->steps.size()) << s_session->run.err;
    const std::string total = std::to_string(s_scenario->steps.size());
    for (size_t i = 0; i < progress.size(); ++i) {
        // Steps are numbered from 1: in a scenario of eight steps that begins with "open", the
        // first line has to start with "cambuf session [1/8] open: ". What follows the colon is
        // free text and is not compared.
        const std::string expected = "cambuf session [" + std::to_string(i + 1) + "/" + total +
                                     "] " + cambuf::StepKindName(s_scenario->steps[i].kind) + ": ";
        EXPECT_EQ(progress[i].rfind(expected, 0), 0u) << progress[i];
    }
    EXPECT_EQ(Summary()["stepsDone"], s_scenario->steps.size());
}

// The expected size comes from the scenario's capture step, and the pixels are judged only after
// the decoder has accepted the file, since the assertion on DecodeJpeg ends the test otherwise.
TEST_F(DefaultSession, JpegDecodesAtTheCapturedSizeWithThePattern) {
    const cambuf::ScenarioStep& step = StepOf(cambuf::StepKind::kCapture);
    const std::string path = Out(step.name + ".jpg");
    EXPECT_EQ(Capture()["jpeg"], path);
    const std::vector<uint8_t> jpeg = ReadBytes(path);
    EXPECT_EQ(Capture()["jpegBytes"], jpeg.size());
    cambuf_test::DecodedImage image;
    std::string error;
    ASSERT_TRUE(cambuf_test::DecodeJpeg(jpeg, image, error)) << error;
    EXPECT_EQ(image.width, step.width);
    EXPECT_EQ(image.height, step.height);
    cambuf_test::ExpectTestPattern(image);
}

TEST_F(DefaultSession, MakerNoteIsTheBlockTheSessionWrote) {
    const cambuf::ScenarioStep& capture = StepOf(cambuf::StepKind::kCapture);
    const std::string jpegPath = Out(capture.name + ".jpg");
    const std::string blockPath = Out(capture.name + ".block");
    EXPECT_EQ(Capture()["block"], blockPath);
    const std::vector<uint8_t> block = ReadBytes(blockPath);
    const std::vector<uint8_t> jpeg = ReadBytes(jpegPath);
    std::vector<uint8_t> note;
    std::string error;
    // The note is looked up in the JPEG's own bytes and compared with the separate block file byte
    // for byte, so neither a cut nor a padded copy would pass.
    ASSERT_TRUE(cambuf::FindMakerNote(jpeg.data(), jpeg.size(), note, error)) << error;
    EXPECT_EQ(note, block);
    EXPECT_EQ(Capture()["structSize"], block.size());

    // `inspect` reads the same block from the JPEG and from the raw file.
    const json fromJpeg = InspectJson(jpegPath);
    ASSERT_TRUE(fromJpeg.is_object());
    // The whole documents are compared, so the output of `inspect` must not depend on which kind
    // of file it was given, for instance by naming its source.
    EXPECT_EQ(fromJpeg, InspectJson(blockPath));
    EXPECT_EQ(fromJpeg["structSize"], block.size());
    const json& header = Capture()["memoryInfo"];
    for (const char* key :
         {"infoID", "structSize", "maxUsableSizeMb", "usedTotalSizePeakMb", "usedIonSizePeakMb",
          "captureGoingCount", "sysFreeMemMb", "scene", "memoryPeakTimeUs", "memoryPeakTimeLocal",
          "exifTimeUs", "exifTimeLocal"}) {
        EXPECT_EQ(fromJpeg[key], header[key]) << key;
    }
    // Of each pool the session's summary is compared by size and user count here; the users
    // themselves are checked further down through Users().
    for (const char* pool : {"memoryPoolQivInfo", "memoryPoolHalInfo"}) {
        EXPECT_EQ(fromJpeg[pool]["poolSizeMb"], header[pool]["poolSizeMb"]) << pool;
        EXPECT_EQ(fromJpeg[pool]["poolUserCount"], header[pool]["poolUserCount"]) << pool;
    }

    // The block is the peak's: its figures in MB, and the pools as the steps before it left them.
    const cambuf::ScenarioStep& peak = StepOf(cambuf::StepKind::kPeak);
    const json& given = Summary()["peaks"][0];
    EXPECT_EQ(fromJpeg["maxUsableSizeMb"], peak.maxUsableSizeMb);
    // The peak is given in KB and the block holds whole MB, so the shift by 10 divides by 1024 and
    // drops the rest: 2047 KB becomes 1 MB.
    EXPECT_EQ(fromJpeg["usedTotalSizePeakMb"], given["usedTotalSizeKb"].get<uint32_t>() >> 10);
    EXPECT_EQ(fromJpeg["usedIonSizePeakMb"], given["usedIonSizeKb"].get<uint32_t>() >> 10);
    // The default scenario has to go over its limit, or the exceed record that
    // FaultEventSentTheRecordsKeptForTheImage expects would have no cause.
    EXPECT_GT(fromJpeg["usedTotalSizePeakMb"].get<uint32_t>(), peak.maxUsableSizeMb);
    EXPECT_EQ(fromJpeg["captureGoingCount"], peak.captureGoingCount);
    EXPECT_EQ(fromJpeg["scene"], StepOf(cambuf::StepKind::kOpen).scene);
    const cambuf::ScenarioStep& preview = StepOf(cambuf::StepKind::kPreview);
    const cambuf::ScenarioStep& captureBuffers = StepOf(cambuf::StepKind::kCaptureBuffers);
    // At the peak the own pool holds the buffers of two steps, preview and captureBuffers, each
    // under its requestor with the buffer count as its item count. Moving the peak ahead of the
    // captureBuffers step in the default scenario would break this.
    std::vector<std::pair<std::string, uint32_t>> own = {
        {preview.buffers.requestor, preview.buffers.count},
        {captureBuffers.buffers.requestor, captureBuffers.buffers.count}};
    std::sort(own.begin(), own.end());
    EXPECT_EQ(Users(fromJpeg["memoryPoolQivInfo"]), own);
    std::vector<std::pair<std::string, uint32_t>> hal;
    // Expects one user entry for each HAL item of the preview step; items that share a user name
    // are not added together here.
    for (const cambuf::HalPoolItem& item : preview.halPoolItems) {
        hal.emplace_back(item.userName, item.count);
    }
    std::sort(hal.begin(), hal.end());
    EXPECT_EQ(Users(fromJpeg["memoryPoolHalInfo"]), hal);
}

TEST_F(DefaultSession, ExiftoolReadsTheBlockAndFindsNothingElse) {
    const std::string name = StepOf(cambuf::StepKind::kCapture).name;
    const std::string jpegPath = Out(name + ".jpg");
    // With -b exiftool prints the tag's raw bytes, so its standard output can be compared with the
    // block file directly, with no text form in between.
    const RunResult notes = Exiftool({"-b", "-MakerNotes", jpegPath});
    ASSERT_EQ(notes.status, 0) << notes.err;
    EXPECT_EQ(std::vector<uint8_t>(notes.out.begin(), notes.out.end()),
              ReadBytes(Out(name + ".block")));

    // -a keeps duplicate tags, so a second warning cannot hide behind the first, and -G1 puts the
    // group name before each tag. The helper then decides that the unknown maker note is the one
    // thing reported.
    const RunResult run = Exiftool({"-validate", "-warning", "-error", "-a", "-G1", jpegPath});
    ASSERT_EQ(run.status, 0) << run.err;
    cambuf_test::ExpectOnlyTheUnknownMakerNote(run.out);
}

TEST_F(DefaultSession, ReportFileOpensWithThePeak) {
    const std::string name = StepOf(cambuf::StepKind::kCapture).name;
    const std::string path = Out("Info_" + name);
    EXPECT_EQ(Capture()["report"], path);
    const std::vector<uint8_t> bytes = ReadBytes(path);
    const std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
    // Fatal, since lines[0] is read next.
    ASSERT_GE(lines.size(), 6u);
    const json block = InspectJson(Out(name + ".block"));
    // The expected text is put together from what `inspect` reads out of the block, so the report
    // and the block must show the same figures. dump() of a whole number gives its plain digits,
    // with no quotes.
    EXPECT_EQ(lines[0], "MaxUsableSize= " + block["maxUsableSizeMb"].dump() +
                            " MB, usedTotalSizePeak= " + block["usedTotalSizePeakMb"].dump() +
                            " MB, usedIonSizePeak= " + block["usedIonSizePeakMb"].dump() + " MB");
    EXPECT_EQ(Capture()["reportFirstLine"], lines[0]);
    // Searched for as one complete line, at whatever place the report puts it; a line with more
    // text around it would not match.
    const std::string halLine =
        "======MemoryPoolHalInfo: PoolSize= " + block["memoryPoolHalInfo"]["poolSizeMb"].dump() +
        " MB, PoolUserCnt= " + block["memoryPoolHalInfo"]["poolUserCount"].dump() + "======";
    EXPECT_NE(std::find(lines.begin(), lines.end(), halLine), lines.end()) << halLine;
}

TEST_F(DefaultSession, FaultEventSentTheRecordsKeptForTheImage) {
    const cambuf::ScenarioStep& captureBuffers = StepOf(cambuf::StepKind::kCaptureBuffers);
    const std::string jpegName = StepOf(cambuf::StepKind::kCapture).name + ".jpg";
    const json& event = Capture()["faultEvent"];
    EXPECT_EQ(event["eventId"], 0x4008);
    EXPECT_EQ(event["eventIdHex"], "0x4008");
    EXPECT_EQ(event["eventText"], jpegName);
    EXPECT_EQ(Summary()["faultEventsPublished"], 1);
    // The exact total matters: one exceed record and one timeout record, and nothing further sent
    // for other reasons.
    EXPECT_EQ(Summary()["recordsSent"], 2);
    ASSERT_EQ(event["sent"].size(), 2u) << event.dump(2);

    // The peak above the usable size, as the image's block shows it.
    const json block = InspectJson(Out(StepOf(cambuf::StepKind::kCapture).name + ".block"));
    // The record's figures are compared with the block inside the image, not with the scenario, so
    // the fault record and the maker note are shown to describe the same peak.
    const json* exceed = SentRecordOf(Capture(), kExceedRecord);
    ASSERT_NE(exceed, nullptr) << event.dump(2);
    EXPECT_EQ((*exceed)["record"], "telvoMemoryExceedThreshold");
    EXPECT_EQ((*exceed)["jpeg"], jpegName);
    EXPECT_EQ((*exceed)["trigEventId"], kImageFaultTrigger);
    EXPECT_EQ((*exceed)["maxUsableMb"], block["maxUsableSizeMb"]);
    EXPECT_EQ((*exceed)["maxUsedMb"], block["usedTotalSizePeakMb"]);
    EXPECT_EQ((*exceed)["peakTimeUs"], block["memoryPeakTimeUs"]);
    EXPECT_EQ((*exceed)["goingCnt"], block["captureGoingCount"]);

    // The capture's slow own allocations, each one the device held.
    const json* timeout = SentRecordOf(Capture(), kAllocTimeoutRecord);
    ASSERT_NE(timeout, nullptr) << event.dump(2);
    EXPECT_EQ((*timeout)["record"], "telvoMemoryAllocTimeout");
    EXPECT_EQ((*timeout)["trigEventId"], kImageFaultTrigger);
    EXPECT_EQ((*timeout)["state"], kOwnCaptureState);
    EXPECT_EQ((*timeout)["isQiv"], 1);
    const std::string package = (*timeout)["package"];
    const std::string suffix = "_" + StepOf(cambuf::StepKind::kOpen).packageName;
    // The package text must be longer than "_" plus the package name, so something has to stand
    // before the underscore. The check is fatal because the subtraction on the next line would
    // wrap round for a shorter text.
    ASSERT_GT(package.size(), suffix.size());
    EXPECT_EQ(package.substr(package.size() - suffix.size()), suffix);
    const size_t slow = captureBuffers.slowAllocations.size();
    ASSERT_EQ(Summary()["slowAllocations"].size(), slow);
    // "held" tells that the delay came from the device holding this allocation; the session must
    // report it for each one the scenario asked for.
    for (const json& allocation : Summary()["slowAllocations"]) {
        EXPECT_TRUE(allocation["held"].get<bool>()) << allocation.dump();
        EXPECT_EQ(allocation["requestor"], captureBuffers.buffers.requestor);
    }
    // Another own allocation of the capture may be slow on a busy machine, never one fewer.
    EXPECT_GE((*timeout)["timeoutCnt"].get<size_t>(), slow);
    // Counts the listed allocations made under the captureBuffers requestor. Each entry in the
    // list, under this name or another, must be over the library's bound.
    size_t held = 0;
    for (const json& alloc : (*timeout)["allocInfos"]) {
        EXPECT_GT(alloc["allocElapsedUs"].get<uint32_t>(), kSlowAllocationUs) << alloc.dump();
        held += alloc["name"] == captureBuffers.buffers.requestor ? 1 : 0;
    }
    EXPECT_EQ(held, slow) << timeout->dump(2);
}

TEST_F(DefaultSession, TraceHoldsTheCountersAndTheMoments) {
    const std::vector<uint8_t> bytes = ReadBytes(Out("trace.json"));
    const json trace = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    ASSERT_TRUE(trace.is_object());
    ASSERT_TRUE(trace["traceEvents"].is_array());
    EXPECT_EQ(Summary()["trace"]["file"], Out("trace.json"));

    struct Series {
        std::vector<int64_t> values;
    };
    std::map<std::string, Series> counters;
    std::vector<std::string> instants;
    uint64_t lastTs = 0;
    for (const json& e : trace["traceEvents"]) {
        ASSERT_TRUE(e.contains("ph") && e.contains("pid") && e.contains("tid")) << e.dump();
        // Metadata events are skipped before "ts" is read, so they take no part in the check of
        // the time order.
        if (e["ph"] == "M") {
            continue;
        }
        const uint64_t ts = e["ts"];
        // File order must be time order, with equal times allowed. The later checks rely on it:
        // front() and back() of a counter's values are then its first and last in time, and the
        // instants are compared in the order they are read.
        EXPECT_GE(ts, lastTs) << e.dump();
        lastTs = ts;
        if (e["ph"] == "C") {
            // Each counter event carries exactly one value. It is taken by position, so the key it
            // stands under is not checked.
            ASSERT_EQ(e["args"].size(), 1u) << e.dump();
            counters[e["name"]].values.push_back(e["args"].begin()->get<int64_t>());
        } else if (e["ph"] == "i") {
            instants.push_back(e["name"]);
        }
    }
    // These checks come before the map is indexed: operator[] would quietly add an empty series
    // for a missing counter, and taking the maximum or the last value of an empty vector is
    // undefined.
    ASSERT_EQ(counters.count(kOwnPoolCounter), 1u);
    ASSERT_EQ(counters.count(kHalPoolCounter), 1u);
    ASSERT_EQ(counters.count(kFreeMemoryCounter), 1u);

    // The HAL pool rises to the scenario's items and falls to nothing at close; so does the own.
    int64_t halBytes = 0;
    // Each item counts size times count, so an item of 1048576 bytes with a count of 3 adds
    // 3145728. The highest value of the HAL counter must equal the sum exactly.
    for (const cambuf::HalPoolItem& item : StepOf(cambuf::StepKind::kPreview).halPoolItems) {
        halBytes += static_cast<int64_t>(item.size * item.count);
    }
    const std::vector<int64_t>& hal = counters[kHalPoolCounter].values;
    EXPECT_EQ(*std::max_element(hal.begin(), hal.end()), halBytes);
    EXPECT_EQ(hal.back(), 0);
    const std::vector<int64_t>& own = counters[kOwnPoolCounter].values;
    // The own pool is shown at zero before its first allocation, so its rise can be seen in the
    // trace. Its peak is only required to be above zero, while the HAL pool's is known to the
    // byte.
    EXPECT_EQ(own.front(), 0);
    EXPECT_GT(*std::max_element(own.begin(), own.end()), 0);
    EXPECT_EQ(own.back(), 0);
    for (int64_t free : counters[kFreeMemoryCounter].values) {
        EXPECT_GT(free, 0);
    }

    // The moments, in the order the session came through them.
    const std::string jpegName = StepOf(cambuf::StepKind::kCapture).name + ".jpg";
    // The list is compared as a whole, so an instant that is added, dropped or moved fails the
    // test. The camera is back in preview before own capture goes off, and the fault event comes
    // last.
    const std::vector<std::string> expected = {
        "camera state: open",  "camera state: configure",    "camera state: preview",
        "own capture: on",     "peak above the usable size", "camera state: capture",
        "capture " + jpegName, "camera state: preview",      "own capture: off",
        "fault event 0x4008"};
    EXPECT_EQ(instants, expected);
}

TEST_F(DefaultSession, TraceSpansPairUpAndNestForEachStepAndSlowAllocation) {
    const std::vector<uint8_t> bytes = ReadBytes(Out("trace.json"));
    const json trace = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    ASSERT_TRUE(trace.is_object());
    EXPECT_EQ(Summary()["trace"]["events"], trace["traceEvents"].size());

    struct Span {
        std::string name;
        uint64_t begin;
        uint64_t end;
        size_t depth;  // spans open around it
    };
    // A stack of the spans begun and not yet ended. An end event closes the last one begun, so
    // `spans` fills in the order of the ends: a slow allocation comes before the step that
    // contains it.
    std::vector<Span> open;
    std::vector<Span> spans;
    for (const json& e : trace["traceEvents"]) {
        ASSERT_NE(e["ph"], "X") << "complete events are not written: " << e.dump();
        if (e["ph"] == "B") {
            // The depth is the stack's size before the push: 0 for a step, 1 for an allocation
            // inside it. The end is 0 until the matching end event fills it in.
            open.push_back({e["name"], e["ts"], 0, open.size()});
        } else if (e["ph"] == "E") {
            ASSERT_FALSE(open.empty()) << "an end without its begin: " << e.dump();
            Span span = open.back();
            open.pop_back();
            EXPECT_EQ(e["name"], span.name) << "spans cross instead of nesting";
            span.end = e["ts"];
            EXPECT_GE(span.end, span.begin) << span.name;
            spans.push_back(span);
        }
    }
    EXPECT_TRUE(open.empty()) << open.size() << " spans never end, the first " << open[0].name;

    std::vector<std::string> steps;
    // These are pointers into `spans`, which must not grow from here on, because a reallocation
    // would leave them dangling.
    std::vector<const Span*> slow;
    const Span* captureBuffersStep = nullptr;
    for (const Span& span : spans) {
        // Outermost spans must be the steps and nothing else, in the order they ran, as the
        // comparison with expectedSteps demands. The span of the captureBuffers step is remembered
        // because the slow allocations must lie within it.
        if (span.depth == 0) {
            steps.push_back(span.name);
            captureBuffersStep =
                span.name.find("captureBuffers") != std::string::npos ? &span : captureBuffersStep;
        } else if (span.name.rfind("slow allocation: ", 0) == 0) {
            slow.push_back(&span);
        }
    }
    std::vector<std::string> expectedSteps;
    for (size_t i = 0; i < s_scenario->steps.size(); ++i) {
        expectedSteps.push_back("step " + std::to_string(i + 1) + ": " +
                                cambuf::StepKindName(s_scenario->steps[i].kind));
    }
    EXPECT_EQ(steps, expectedSteps);
    const cambuf::ScenarioStep& captureBuffers = StepOf(cambuf::StepKind::kCaptureBuffers);
    ASSERT_NE(captureBuffersStep, nullptr);
    ASSERT_EQ(slow.size(), captureBuffers.slowAllocations.size());
    // Spans are matched with the scenario's entries by index, so the delayed allocations have to
    // end in the order the scenario lists them. Trace times are in microseconds and delays in
    // milliseconds: a delay of 11 asks for a span of at least 11000.
    for (size_t i = 0; i < slow.size(); ++i) {
        SCOPED_TRACE(slow[i]->name);
        EXPECT_EQ(slow[i]->depth, 1u);
        EXPECT_GE(slow[i]->begin, captureBuffersStep->begin);
        EXPECT_LE(slow[i]->end, captureBuffersStep->end);
        // Held in the device for its delay, so the span is at least that long.
        EXPECT_GE(slow[i]->end - slow[i]->begin,
                  uint64_t{captureBuffers.slowAllocations[i].delayMs} * 1000);
    }
}

// Walks every value of `value`, each with the key it stands under.
void ForEachValue(const json& value, const std::string& key,
                  const std::function<void(const std::string&, const json&)>& visit) {
    if (value.is_object()) {
        for (const auto& [name, inner] : value.items()) {
            ForEachValue(inner, name, visit);
        }
    } else if (value.is_array()) {
        // Elements of an array keep the array's key, so a rule about a key holds for lists as
        // well. For {"a": [1, {"b": 2}]} the visits are "a" with 1 and "b" with 2; empty objects
        // and arrays give no visit.
        for (const json& inner : value) {
            ForEachValue(inner, key, visit);
        }
    } else {
        visit(key, value);
    }
}

// The sizes are compared first, because the subtraction would wrap round for an `end` longer than
// the text; such a pair is simply no match.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), std::string::npos, end) == 0;
}

// Whole numbers, a unit at the key's end unless bytes or a count, and hexadecimal text only
// beside its number, under a key ending in "Hex".
void ExpectTheToolsJsonRule(const json& output) {
    // Output that did not parse fails here. The assertion leaves this helper only, so the caller's
    // loop goes on to the next output.
    ASSERT_FALSE(output.is_discarded());
    ForEachValue(output, "", [&](const std::string& key, const json& value) {
        SCOPED_TRACE(key + " = " + value.dump());
        EXPECT_FALSE(value.is_number_float());
        if (value.is_string() && value.get<std::string>().rfind("0x", 0) == 0) {
            EXPECT_TRUE(EndsWith(key, "Hex"));
        }
        // A number under a key that stops at one of these words lacks its unit: "poolSize" would
        // fail, while "poolSizeMb" and "usedTotalSizeKb" end in theirs and pass. Text under such a
        // key is allowed.
        for (const char* unitless :
             {"maxUsableSize", "usedTotalSize", "sysFreeMem", "Time", "Elapsed", "poolSize"}) {
            EXPECT_FALSE(EndsWith(key, unitless) && value.is_number())
                << "a figure without its unit";
        }
    });
}

// Starts with the last byte and shifts each earlier one in below it, so the bytes 01 02 give
// 0x0201, or 513. A size of up to 8 fits the result, and at() throws if the field runs past the
// end of the block.
uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i > 0; --i) {
        value = (value << 8) | bytes.at(offset + i - 1);
    }
    return value;
}

// Drops the part below a second and formats the rest in the time zone of the test process. The
// text has 19 characters, such as 2001-02-03T04:05:06, which is why callers cut the tool's longer
// strings to that length before comparing.
std::string LocalSecond(uint64_t microseconds) {
    const auto seconds = static_cast<std::time_t>(microseconds / 1000000);
    std::tm local{};
    char text[32] = {};
    EXPECT_NE(localtime_r(&seconds, &local), nullptr);
    EXPECT_GT(std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local), 0u);
    return text;
}

TEST_F(DefaultSession, JsonNumbersCarryTheirUnitsAndMatchTheBlock) {
    const std::string name = StepOf(cambuf::StepKind::kCapture).name;
    const std::vector<uint8_t> raw = ReadBytes(Out(name + ".block"));
    // Covers all the reads below: the last field starts at 52 and is 8 bytes long, so it ends at
    // 60.
    ASSERT_GE(raw.size(), 64u);
    // The header as the library lays it out: sizes in MB, times in microseconds since the epoch.
    const uint64_t maxUsableMb = LittleEndian(raw, 12, 4);
    const uint64_t usedTotalMb = LittleEndian(raw, 16, 4);
    const uint64_t sysFreeMb = LittleEndian(raw, 28, 4);
    // Offset 36 is not a multiple of 8, so this 64-bit field is not naturally aligned;
    // LittleEndian reads it byte by byte and does not mind.
    const uint64_t peakTimeUs = LittleEndian(raw, 36, 8);
    const uint64_t exifTimeUs = LittleEndian(raw, 44, 8);
    const uint64_t ownPoolMb = LittleEndian(raw, 52, 8);

    const json block = InspectJson(Out(name + ".block"));
    const json& header = Capture()["memoryInfo"];
    // The same figures must appear in both views of the block, the one `inspect` makes from the
    // file and the one the session puts in its summary.
    for (const json* view : {&block, &header}) {
        SCOPED_TRACE(view == &block ? "inspect --json" : "session --json memoryInfo");
        EXPECT_EQ((*view)["maxUsableSizeMb"], maxUsableMb);
        EXPECT_EQ((*view)["usedTotalSizePeakMb"], usedTotalMb);
        EXPECT_EQ((*view)["sysFreeMemMb"], sysFreeMb);
        EXPECT_EQ((*view)["memoryPeakTimeUs"], peakTimeUs);
        EXPECT_EQ((*view)["exifTimeUs"], exifTimeUs);
        EXPECT_EQ((*view)["memoryPoolQivInfo"]["poolSizeMb"], ownPoolMb);
        // Local ISO 8601 beside the microseconds: the same instant to the microsecond.
        const std::string peakLocal = (*view)["memoryPeakTimeLocal"];
        // Eight characters hold the dot, six digits and the terminating null. The zero padding
        // matters: 42 microseconds past the second must read ".000042".
        char fraction[8] = {};
        std::snprintf(fraction, sizeof(fraction), ".%06u",
                      static_cast<unsigned>(peakTimeUs % 1000000));
        // 19 characters of date and time plus 7 of fraction make 26; whatever follows them is not
        // compared. The EXIF time is compared to the second only.
        EXPECT_EQ(peakLocal.substr(0, 26), LocalSecond(peakTimeUs) + fraction) << peakLocal;
        EXPECT_EQ((*view)["exifTimeLocal"].get<std::string>().substr(0, 19),
                  LocalSecond(exifTimeUs));
    }
    // The peak as the session gave it, in KB, is the block's MB.
    const json& peak = Summary()["peaks"][0];
    // KB to whole MB again, this time against the figure read from the raw bytes.
    EXPECT_EQ(peak["maxUsableSizeKb"].get<uint64_t>() >> 10, maxUsableMb);
    EXPECT_EQ(peak["usedTotalSizeKb"].get<uint64_t>() >> 10, usedTotalMb);
    const json* exceed = SentRecordOf(Capture(), kExceedRecord);
    ASSERT_NE(exceed, nullptr);
    EXPECT_EQ((*exceed)["maxUsableMb"], maxUsableMb);
    EXPECT_EQ((*exceed)["peakTimeUs"], peakTimeUs);

    // One rule in every command's JSON.
    std::vector<json> outputs = {Summary(), block};
    const std::vector<std::vector<std::string>> commands = {
        {"formats", "--json"},
        {"geometry", "1920", "1080", "YUV420_SP_A", "--usage", "0x1000", "--json"},
        {"geometry", "1920", "1080", "FBCD_FULL", "--json"},
        {"scenario", "--json"}};
    for (const std::vector<std::string>& command : commands) {
        // The exit status is not looked at here. A command that failed without printing JSON gives
        // a discarded value, which the rule check below rejects.
        outputs.push_back(json::parse(Cambuf(command).out, nullptr, false));
    }
    for (const json& output : outputs) {
        SCOPED_TRACE(output.dump().substr(0, 80));
        ExpectTheToolsJsonRule(output);
    }
}

TEST_F(DefaultSession, LeavesNothingOutstandingAndTheRegistryEmpty) {
    // Only the strict device keeps what a leak left behind, so only there does the check count.
    EXPECT_TRUE(Summary()["strictDevice"].get<bool>());
    EXPECT_TRUE(Summary()["nothingOutstanding"].get<bool>());
    // Goes through whatever kinds the summary lists, so a kind added later is checked without a
    // change here, and the failure names it.
    for (const auto& [name, count] : Summary()["outstanding"].items()) {
        EXPECT_EQ(count, 0) << name;
    }
    // The registry dumps: every buffer of the session live before close, none after.
    const std::vector<uint8_t> bytes = ReadBytes(Out("buffers.txt"));
    const std::string text(bytes.begin(), bytes.end());
    // The marker line splits the file into the dump taken before close and the one taken after it,
    // so the searches below must stay on their own side of it.
    const size_t after = text.find("# The registry after close");
    ASSERT_NE(after, std::string::npos) << text;
    const std::string live = "Total used cameraHnd num: " + Summary()["ownBuffers"].dump();
    const size_t liveAt = text.find(live);
    // A missing line fails here too: find() then returns npos, the largest value of its type,
    // which is not below `after`.
    EXPECT_LT(liveAt, after) << text;
    // The search starts at the marker, so a zero count in the first dump could not satisfy it.
    EXPECT_NE(text.find("Total used cameraHnd num: 0", after), std::string::npos) << text;
    EXPECT_NE(text.find("Total allocated (estimate): 0Kb", after), std::string::npos) << text;
    // The file has two lines more than the summary counts as dump lines, the marker searched for
    // above being one that belongs to the file and not to a dump.
    EXPECT_EQ(Summary()["registryDump"]["lines"], Lines(text).size() - 2);
}

// --- other runs

TEST(SessionCommand, TextSummaryNamesWhereTheFilesAre) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string out = dir.File("text");
    const RunResult run = Cambuf({"session", "--out", out});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& expected :
         {out + "/capture_0001.jpg", out + "/Info_capture_0001", out + "/trace.json",
          out + "/buffers.txt", std::string("2 records sent"),
          std::string("nothing outstanding")}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
}

TEST(SessionCommand, RunsTheSessionAScenarioFileDescribes) {
    // A capture without a peak above the usable size, then own capture buffers with two slow
    // allocations above 10 ms and a peak above it for a second capture.
    const std::string scenario = R"({"name": "two captures", "steps": [
        {"step": "open", "packageName": "com.example.other", "scene": 7},
        {"step": "configure"},
        {"step": "preview",
         "buffers": {"count": 2, "width": 640, "height": 480, "format": "YUV420_SP_A",
                     "usage": "0x3", "requestor": "SmallPreview"},
         "halPoolItems": [{"itemName": "stats", "userName": "StatsNode", "size": 1048576,
                           "count": 3}]},
        {"step": "peak", "maxUsableSizeMb": 4096, "captureGoingCount": 0},
        {"step": "capture", "name": "first", "width": 640, "height": 480, "quality": 75},
        {"step": "captureBuffers",
         "buffers": {"count": 2, "width": 1280, "height": 720, "format": "YUV420_SP_A",
                     "usage": "0x3", "requestor": "BurstStream"},
         "slowAllocations": [{"buffer": 0, "delayMs": 12}, {"buffer": 1, "delayMs": 11}]},
        {"step": "peak", "maxUsableSizeMb": 1, "captureGoingCount": 2},
        {"step": "capture", "name": "second", "width": 320, "height": 240},
        {"step": "close"}]})";
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("scenario.json");
    WriteText(path, scenario);
    std::unique_ptr<SessionRun> session = RunSession({path});
    ASSERT_EQ(session->run.status, 0) << session->run.err;
    const json& summary = session->summary;
    EXPECT_EQ(summary["scenario"], "two captures");
    ASSERT_EQ(summary["captures"].size(), 2u);
    EXPECT_TRUE(summary["nothingOutstanding"].get<bool>());

    struct Expected {
        std::string name;
        uint32_t width;
        uint32_t height;
        uint32_t captureGoingCount;
    };
    // Each capture takes its going count from the peak step nearest before it: 0 for the first, 2
    // for the second. A session that kept the first peak, or used the last one for both, would
    // fail one of the two.
    const Expected captures[] = {{"first", 640, 480, 0}, {"second", 320, 240, 2}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(captures[i].name);
        const std::string jpegPath = session->out + "/" + captures[i].name + ".jpg";
        cambuf_test::DecodedImage image;
        std::string error;
        ASSERT_TRUE(cambuf_test::DecodeJpeg(ReadBytes(jpegPath), image, error)) << error;
        EXPECT_EQ(image.width, captures[i].width);
        EXPECT_EQ(image.height, captures[i].height);
        const json block = InspectJson(jpegPath);
        // Comparing the image with its own block file shows that the second capture did not reuse
        // or overwrite the block of the first.
        EXPECT_EQ(block, InspectJson(session->out + "/" + captures[i].name + ".block"));
        EXPECT_EQ(block["scene"], 7);
        EXPECT_EQ(block["captureGoingCount"], captures[i].captureGoingCount);
        EXPECT_TRUE(std::filesystem::is_regular_file(session->out + "/Info_" + captures[i].name));
    }
    // Nothing was kept for the first image: its peak stayed below the usable size and its own
    // buffers were not a capture's.
    EXPECT_TRUE(summary["captures"][0]["faultEvent"]["sent"].empty())
        << summary["captures"][0].dump(2);
    const json& second = summary["captures"][1];
    const json* exceed = SentRecordOf(second, kExceedRecord);
    ASSERT_NE(exceed, nullptr) << second.dump(2);
    EXPECT_EQ((*exceed)["jpeg"], "second.jpg");
    EXPECT_EQ((*exceed)["maxUsableMb"], 1);
    const json* timeout = SentRecordOf(second, kAllocTimeoutRecord);
    ASSERT_NE(timeout, nullptr) << second.dump(2);
    EXPECT_EQ((*timeout)["state"], kOwnCaptureState);
    EXPECT_EQ((*timeout)["scene"], 7);
    // Both buffers of the BurstStream step are delayed, by 12 and 11 ms, and each lies above the
    // library's bound of 5 ms, so both must be listed.
    size_t burst = 0;
    for (const json& alloc : (*timeout)["allocInfos"]) {
        burst += alloc["name"] == "BurstStream" ? 1 : 0;
    }
    EXPECT_EQ(burst, 2u) << timeout->dump(2);
    // Both records belong to the second image, so the total also shows that the first added none.
    EXPECT_EQ(summary["recordsSent"], 2);
}

TEST(SessionCommand, AFailedStepGivesEverythingBack) {
    // The library gives no CPU address to protected memory, so the allocation of a protected
    // capture buffer fails, a geometry the scenario check accepts, with the preview's buffers
    // and HAL items still held.
    const std::string scenario = R"({"steps": [
        {"step": "open", "packageName": "com.example.camera"},
        {"step": "configure"},
        {"step": "preview",
         "buffers": {"count": 3, "width": 640, "height": 480, "format": "YUV420_SP_A",
                     "requestor": "Preview"},
         "halPoolItems": [{"itemName": "i", "userName": "Node", "size": 4096, "count": 2}]},
        {"step": "captureBuffers",
         "buffers": {"count": 1, "width": 64, "height": 64, "format": "YUV420_SP_A",
                     "usage": "0x4000", "requestor": "Protected"}},
        {"step": "close"}]})";
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("scenario.json");
    WriteText(path, scenario);
    std::unique_ptr<SessionRun> session = RunSession({path});
    // Status 1 stands for a session that began and then failed. A scenario or folder refused
    // before the first step gives 2, as the tests below expect.
    EXPECT_EQ(session->run.status, 1) << session->run.err;
    // Steps are counted from 0 in error messages: open, configure and preview are 0 to 2, so the
    // protected buffer is asked for in steps[3]. The progress lines, by contrast, count from 1.
    EXPECT_NE(session->run.err.find("cambuf session: steps[3] (captureBuffers): AllocCamBuffer("),
              std::string::npos)
        << session->run.err;
    const json& summary = session->summary;
    ASSERT_TRUE(summary.is_object()) << session->run.out;
    // The three steps before the failure are done, and the 3 own buffers are the preview's; the
    // allocation that failed is not counted.
    EXPECT_EQ(summary["stepsDone"], 3);
    EXPECT_EQ(summary["ownBuffers"], 3);
    // The close step is not reached, so the buffers and HAL items must be given back on the
    // failure path itself.
    EXPECT_TRUE(summary["nothingOutstanding"].get<bool>()) << summary["outstanding"].dump();
    // The trace up to the failure is there, down to both pools given back.
    const std::vector<uint8_t> bytes = ReadBytes(session->out + "/trace.json");
    const json trace = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    ASSERT_TRUE(trace.is_object());
    std::map<std::string, int64_t> last;
    for (const json& e : trace["traceEvents"]) {
        if (e["ph"] == "C") {
            last[e["name"]] = e["args"].begin()->get<int64_t>();
        }
    }
    EXPECT_EQ(last["own pool"], 0);
    EXPECT_EQ(last["HAL pool"], 0);
    // The library said why in its log.
    const std::vector<uint8_t> log = ReadBytes(session->out + "/library.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("usage(0x4000)"), std::string::npos);
}

TEST(SessionCommand, RefusesABrokenScenarioBeforeAnyStep) {
    // An opening shared by the cases. Its two steps are steps[0] and steps[1], so a case's own
    // broken step is reported as steps[2].
    const std::string frame =
        R"({"steps":[{"step":"open","packageName":"p"},{"step":"configure"},)";
    const std::string buffers =
        R"("buffers":{"count":2,"width":64,"height":64,"format":"YUV420_SP_A","requestor":"r"})";
    struct Broken {
        const char* name;
        std::string text;
        const char* message;
    };
    const std::vector<Broken> cases = {
        {"not JSON", "{\"steps\": [", "not JSON"},
        {"no close", frame + R"({"step":"peak","maxUsableSizeMb":1}]})", "ends with \"close\""},
        {"slow allocation past the time limit",
         frame + R"({"step":"captureBuffers",)" + buffers +
             R"(,"slowAllocations":[{"buffer":0,"delayMs":9500}]},{"step":"close"}]})",
         "steps[2].slowAllocations[0].delayMs: 9500 is outside 1 to 8000"},
        {"capture name with a path",
         frame + R"({"step":"capture","name":"../c","width":640,"height":480},{"step":"close"}]})",
         "steps[2].name"},
        // Not the allocation's failure after 8 s in the device: the calculator's refusal first.
        {"geometry the calculator refuses",
         frame +
             R"({"step":"captureBuffers","buffers":{"count":1,"width":64,"height":2,"format":"BLOB","requestor":"r"},)" +
             R"("slowAllocations":[{"buffer":0,"delayMs":8000}]},{"step":"close"}]})",
         "steps[2].buffers: the calculator refuses 64 x 2 BLOB"},
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    // Each case has to be refused with status 2, with its reason on standard error, nothing on
    // standard output and no output folder.
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("scenario.json");
        WriteText(path, c.text);
        const std::string out = dir.File("never");
        const RunResult run = Cambuf({"session", path, "--out", out});
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        // Refused as `scenario` refuses it, before the session made its folder.
        const RunResult check = Cambuf({"scenario", path});
        EXPECT_EQ(check.status, 2);
        // After the command's name; and short of the calculator's scratch handle, whose
        // address its reasons name and which differs by run.
        auto reason = [](const std::string& err) {
            const std::string after = err.substr(err.find(':'));
            return after.substr(0, after.find("handle("));
        };
        EXPECT_EQ(reason(run.err), reason(check.err));
        EXPECT_FALSE(std::filesystem::exists(out)) << out << " was made";
    }
    // A scenario file that cannot be opened counts as a refusal too, with the same status as a
    // broken one.
    const RunResult missing = Cambuf({"session", dir.File("missing.json"), "--out", dir.File("o")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

TEST(SessionCommand, NeverWritesThroughALinkNorTakesAReportItDidNotWrite) {
    // What stands in the way at one output path before the session runs. The values index the
    // `kinds` names used in the trace message, so both lists must keep the same order.
    enum class Kind { kEarlierReport, kLink, kFullFolder };
    struct Planted {
        const char* name;  // in the output folder, before the session
        Kind kind;
        const char* failure;  // after the planted path in the session's error; null: none
    };
    const char* const kLinkRefused = ": it is a symbolic link";
    // Two behaviours are told apart. At the report's path an earlier file or a link is replaced
    // and the session succeeds; at the paths the other cases plant, a link makes the session fail.
    const std::vector<Planted> cases = {
        {"Info_capture_0001", Kind::kEarlierReport, nullptr},
        {"Info_capture_0001", Kind::kLink, nullptr},
        {"Info_capture_0001", Kind::kFullFolder, " before the library writes its report there"},
        {"trace.json", Kind::kLink, kLinkRefused},
        {"capture_0001.jpg", Kind::kLink, kLinkRefused},
        {"capture_0001.block", Kind::kLink, kLinkRefused},
        {"buffers.txt", Kind::kLink, kLinkRefused},
        {"library.log", Kind::kLink, kLinkRefused},
    };
    // The same text goes into the planted file and into the link's target, so any write through a
    // link shows up as a change to it.
    const std::string kept = "not the session's\n";
    for (const Planted& c : cases) {
        const char* const kinds[] = {"an earlier report", "a link", "a full folder"};
        SCOPED_TRACE(std::string(c.name) + " as " + kinds[static_cast<int>(c.kind)]);
        ScratchDir dir;
        ASSERT_TRUE(dir.Ok());
        const std::string out = dir.File("session");
        // The output folder exists beforehand, so these cases also show that the session accepts a
        // folder it did not make.
        ASSERT_TRUE(std::filesystem::create_directory(out));
        const std::string planted = out + "/" + c.name;
        const std::string target = dir.File("elsewhere");
        WriteText(target, kept);
        switch (c.kind) {
            case Kind::kEarlierReport:
                WriteText(planted, kept);
                break;
            case Kind::kLink:
                std::filesystem::create_symlink(target, planted);
                break;
            case Kind::kFullFolder:
                ASSERT_TRUE(std::filesystem::create_directory(planted));
                // The file inside makes the folder non-empty, and removing a single path does not
                // delete such a folder.
                WriteText(planted + "/inside", kept);
                break;
        }
        const RunResult run = Cambuf({"session", "--out", out, "--json"});
        // Checked for each kind, whether the session succeeded or failed: the file outside the
        // output folder must be unchanged.
        EXPECT_EQ(cambuf_test::ReadText(target), kept);
        if (c.failure == nullptr) {
            EXPECT_EQ(run.status, 0) << run.err;
            // The report is the one the library wrote now, in a file of its own.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(planted)));
            const std::string report = cambuf_test::ReadText(planted);
            const json summary = json::parse(run.out, nullptr, false);
            ASSERT_TRUE(summary.is_object()) << run.out;
            const std::string firstLine = summary["captures"][0]["reportFirstLine"];
            EXPECT_EQ(firstLine.rfind("MaxUsableSize=", 0), 0u) << firstLine;
            EXPECT_EQ(report.substr(0, report.find('\n')), firstLine);
        } else {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find("cambuf session: "), std::string::npos) << run.err;
            // The message must name the planted path directly followed by the reason, so the user
            // can tell which of the output files is in the way.
            EXPECT_NE(run.err.find(planted + c.failure), std::string::npos) << run.err;
            // What was planted is left as it was.
            EXPECT_EQ(std::filesystem::symlink_status(planted).type(),
                      c.kind == Kind::kLink ? std::filesystem::file_type::symlink
                                            : std::filesystem::file_type::directory);
        }
    }
}

TEST(SessionCommand, TakesADeepFolderGivenRelativeToHere) {
    // Too deep for the report-directory setting as an absolute path, short relative to here.
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    // The two names and the slash between them make 121 characters before the scratch folder's own
    // path is added, more than the 91 bytes the report directory may take.
    const std::string deep = dir.File(std::string(60, 'a') + "/" + std::string(60, 'b'));
    ASSERT_TRUE(std::filesystem::create_directories(deep));
    std::filesystem::current_path(deep);  // this test's process is its own
    const RunResult run = Cambuf({"session", "--out", "out", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << run.out;
    // The session was given "out" but reports where that is as an absolute path, and the report's
    // path below is absolute as well.
    EXPECT_EQ(summary["outDir"], deep + "/out");
    // Guards the test's own premise: if the folder names were shortened, the run would pass
    // without showing anything.
    EXPECT_GT(deep.size() + 5, 91u);
    const std::string report = summary["captures"][0]["report"];
    EXPECT_EQ(report, deep + "/out/Info_capture_0001");
    EXPECT_TRUE(std::filesystem::is_regular_file(report));
}

TEST(SessionCommand, RefusesAnOutputFolderItCannotUse) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string file = dir.File("plain-file");
    WriteText(file, "not a folder");
    // The report directory is a system property, which holds at most 91 bytes.
    const std::string tooLong = dir.File(std::string(100, 'd'));
    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    };
    // In turn: no output folder named, a plain file in its place, a folder asked for below a plain
    // file, and a path that is too long.
    const std::vector<Refusal> cases = {
        {{"session"}, "--out"},
        {{"session", "--out", file}, "plain-file"},
        {{"session", "--out", file + "/below"}, "cannot make the folder"},
        {{"session", "--out", tooLong}, "longer than the report-directory setting holds"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult run = Cambuf(c.args);
        EXPECT_EQ(run.status, 2) << run.out;
        // Both streams are searched, so a case does not fix which of them carries the message. The
        // status of 2 is what marks the refusal.
        EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
    }
}

// --- run-session.sh, on the installed binary the tests name (CAMBUF), so it builds nothing

TEST(RunSessionScript, TakesItsArgumentsRelativeToTheCallerAndListsThisRunsCaptures) {
    const std::string frame =
        R"({"steps":[{"step":"open","packageName":"p"},{"step":"configure"},)";
    struct Case {
        const char* name;
        std::string scenario;
        std::vector<std::string> jpegs;
    };
    const std::vector<Case> cases = {
        {"two captures",
         frame + R"({"step":"capture","name":"first","width":64,"height":64},)" +
             R"({"step":"capture","name":"second","width":32,"height":32},{"step":"close"}]})",
         {"first", "second"}},
        {"no capture", frame + R"({"step":"peak","maxUsableSizeMb":1},{"step":"close"}]})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(dir.Ok());
        // Resolves links in the scratch path, because the paths the script prints are compared as
        // text with ones built from this one.
        const std::string here = std::filesystem::canonical(dir.File("")).string();
        std::filesystem::current_path(here);  // this test's process is its own
        WriteText(here + "/scenario.json", c.scenario);
        // The folder was used before: its JPEG is not this run's.
        const std::string out = here + "/runs/out";
        ASSERT_TRUE(std::filesystem::create_directories(out));
        WriteText(out + "/earlier.jpg", "an earlier run's");

        // The binary named relative to the caller, as a user may name it.
        const std::string installed = cambuf_test::EnvOr("CAMBUF", "cambuf");
        // The last argument of 1 replaces a value that is already set. The script inherits the
        // relative path and must resolve it against this folder.
        ASSERT_EQ(setenv("CAMBUF", std::filesystem::relative(installed, here).c_str(), 1), 0);
        const RunResult run =
            cambuf_test::RunProgram({"bash", CAMBUF_RUN_SESSION, "runs/out", "scenario.json"});
        // Put back before the run is judged, so a failed run does not leave the relative path
        // behind. The next case reads the variable again from another folder, where that path
        // would be wrong.
        ASSERT_EQ(setenv("CAMBUF", installed.c_str(), 1), 0);
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_NE(run.out.find("The session's files are in " + out + ":"), std::string::npos)
            << run.out;
        // Counts the lines that announce a JPEG by their prefix, so an image listed beyond the
        // expected ones is noticed as well.
        size_t listed = 0;
        for (const std::string& line : Lines(run.out)) {
            listed += line.rfind("  JPEG   ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(listed, c.jpegs.size()) << run.out;
        for (const std::string& name : c.jpegs) {
            EXPECT_TRUE(std::filesystem::is_regular_file(out + "/" + name + ".jpg")) << name;
            // The hint's command runs as printed from any other folder.
            const std::string hint = "(its maker note: ";
            // The slash added to the search text demands that the binary is printed as an absolute
            // path.
            const size_t at = run.out.find(hint + "/");
            ASSERT_NE(at, std::string::npos) << "no absolute inspect hint: " << run.out;
            // The binary's path runs from the end of the hint to the next space, so the test needs
            // an installation path without spaces.
            const size_t end = run.out.find(' ', at + hint.size());
            const std::string binary = run.out.substr(at + hint.size(), end - at - hint.size());
            // From the root folder the path relative to the caller would not be found, so the
            // command works only if the script printed it resolved. The test returns to its own
            // folder afterwards.
            std::filesystem::current_path("/");
            EXPECT_EQ(
                cambuf_test::RunProgram({binary, "inspect", out + "/" + name + ".jpg"}).status, 0);
            std::filesystem::current_path(here);
            EXPECT_NE(run.out.find("  JPEG   " + out + "/" + name + ".jpg  "), std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find("  report " + out + "/Info_" + name + "\n"), std::string::npos)
                << run.out;
        }
        EXPECT_EQ(run.out.find("earlier.jpg"), std::string::npos) << run.out;
        // Compares two truth values, so the notice must appear when there is no capture and must
        // be absent when there is one.
        EXPECT_EQ(run.out.find("the scenario made no capture") != std::string::npos,
                  c.jpegs.empty())
            << run.out;
        // The trace belongs to the run and not to a capture, so it must be there in the case
        // without captures too.
        EXPECT_TRUE(std::filesystem::is_regular_file(out + "/trace.json"));
    }
}

}  // namespace
