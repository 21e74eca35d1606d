// The tool's modules on their own: the block reader over every cut of a block, the test pattern
// and its JPEG as a decoder sees them, the EXIF segment's limit, the trace file and the
// scenario the session reads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BlockBuilder.h"
#include "CaptureSupport.h"
#include "FileBytes.h"
#include "ImageChecks.h"
#include "JpegDecode.h"
#include "MakerNote.h"
#include "MemoryBlockReader.h"
#include "Scenario.h"
#include "Subprocess.h"
#include "TraceWriter.h"

namespace {

using cambuf_test::BlockBuilder;

// --- block reader

TEST(BlockReader, RefusesEveryCutOfABlock) {
    // The whole block has to read well first; otherwise the refusals below could come from a bad
    // sample and not from the cut.
    const std::vector<uint8_t> good = BlockBuilder().Build(cambuf_test::SampleBlock());
    ASSERT_TRUE(cambuf::ReadMemoryBlock(good.data(), good.size()).ok);
    for (size_t length = 0; length < good.size(); ++length) {
        SCOPED_TRACE(length);
        // Exactly `length` bytes on the heap, so a read past them is caught by the sanitizers.
        std::vector<uint8_t> cut(good.begin(), good.begin() + length);
        cut.shrink_to_fit();
        const cambuf::BlockReadResult as_is = cambuf::ReadMemoryBlock(cut.data(), cut.size());
        EXPECT_FALSE(as_is.ok);
        // The offset may equal the length, for a reader that stopped right at the end, but may not
        // lie past it: a 40-byte cut can report 40 at most.
        EXPECT_LE(as_is.refusal.offset, length);
        // The same cut claiming to be whole still runs out of bytes somewhere.
        if (length >= 12) {
            // The block states its own size in the four bytes at offset 8. A cut shorter than 12
            // bytes has no complete size field to rewrite, and writing one would run past the
            // vector.
            BlockBuilder::PutU32(cut, 8, static_cast<uint32_t>(length));
            const cambuf::BlockReadResult claimed = cambuf::ReadMemoryBlock(cut.data(), cut.size());
            EXPECT_FALSE(claimed.ok);
            EXPECT_LE(claimed.refusal.offset, length);
            EXPECT_FALSE(claimed.refusal.reason.empty());
        }
    }
}

TEST(BlockReader, ReadsTheSmallestBlock) {
    // Neither pool has a user here, so this is the shortest input that still has to be accepted.
    // Cuts of any block below this length must be refused.
    cambuf_test::BlockFields fields{};
    const std::vector<uint8_t> empty = BlockBuilder().Build(fields);
    ASSERT_EQ(empty.size(), cambuf::kBlockEmptyBytes);
    const cambuf::BlockReadResult read = cambuf::ReadMemoryBlock(empty.data(), empty.size());
    ASSERT_TRUE(read.ok) << read.refusal.reason;
    EXPECT_EQ(read.block.structSize, 244u);
    EXPECT_EQ(read.block.memoryPoolQivInfo.poolUserCount, 0u);
    EXPECT_EQ(read.block.memoryPoolHalInfo.poolUserCount, 0u);
}

// --- test pattern and JPEG

TEST(TestPattern, WritesOnlyTheImageRowsOfTheLayout) {
    // Rows padded past the width and a gap between the planes: the padding stays as it was.
    const cambuf::Nv21Layout layout{50, 20, 64, 0, 64, 64 * 24};
    // The luma plane takes 20 rows of 64 bytes plus 4 gap rows, 1536 bytes in all. Ten chroma rows
    // follow, half the luma rows, up to 2176, and the last 32 bytes belong to no plane.
    std::vector<uint8_t> buffer(64 * 24 + 64 * 10 + 32, 0xAB);
    std::string error;
    ASSERT_TRUE(cambuf::WriteTestPattern(buffer.data(), buffer.size(), layout, error)) << error;
    for (size_t offset = 0; offset < buffer.size(); ++offset) {
        // Offset 63 is row padding, as 63 is not below 50, and offset 1290 lies in gap row 20, so
        // both must keep the fill value.
        const bool inLuma = offset < 64 * 20 && offset % 64 < 50;
        // A chroma row is also 50 bytes wide: 25 pairs of V and U, one for every two pixels.
        // Offset 1586, which is 1536 + 50, is therefore the first padding byte of this plane.
        const bool inChroma = offset >= layout.vuOffset && offset < layout.vuOffset + 64 * 10 &&
                              (offset - layout.vuOffset) % 64 < 50;
        if (!inLuma && !inChroma) {
            ASSERT_EQ(buffer[offset], 0xAB) << "offset " << offset;
        }
    }
}

TEST(TestPattern, RefusesLayoutsOutsideTheBuffer) {
    struct Case {
        const char* name;
        cambuf::Nv21Layout layout;
        size_t size;
    };
    // In the third case 32 chroma rows from 4096 end at 6144, while the buffer ends at 6080, one
    // row short. In the fourth, the offset plus those 2048 bytes wraps around 64 bits to 2037,
    // which would seem to fit. In the last, 63 strides plus a final row of 64 bytes come to 1 in
    // 32-bit arithmetic, so the sums must not be made in that width.
    const std::vector<Case> cases = {
        {"no pixels", {0, 16, 16, 0, 16, 256}, 4096},
        {"luma stride below the width", {32, 16, 16, 0, 32, 512}, 4096},
        {"chroma runs past the end", {64, 64, 64, 0, 64, 4096}, 4096 + 64 * 31},
        {"chroma offset that wraps", {64, 64, 64, 0, 64, UINT64_MAX - 10}, 1 << 20},
        {"stride that wraps", {64, 64, UINT32_MAX, 0, 64, 0}, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.size, 0xAB);
        std::string error;
        EXPECT_FALSE(cambuf::WriteTestPattern(buffer.data(), buffer.size(), c.layout, error));
        EXPECT_FALSE(error.empty());
        // The refusal has to come before the first write, so the count of untouched fill bytes
        // must equal the whole buffer.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB),
                  static_cast<std::ptrdiff_t>(buffer.size()));
        std::vector<uint8_t> jpeg;
        // The encoder reads the buffer through the same layout, so it has to turn down the same
        // cases instead of reading outside the buffer.
        EXPECT_FALSE(
            cambuf::EncodeNv21Jpeg(buffer.data(), buffer.size(), c.layout, 90, {}, jpeg, error));
    }
}

TEST(CaptureJpeg, DecodesAtItsSizeWithTheBarsInPlace) {
    struct Size {
        uint32_t width;
        uint32_t height;
        uint64_t usage;
    };
    // The library's layouts: rows padded to 64 pixels, to 256 bytes, and not at all.
    for (const Size& size : {Size{1920, 1080, 0}, Size{1000, 750, 0x1000}, Size{642, 480, 0x800}}) {
        // 1920 is already a multiple of 64, so its rows need no padding. 1000 rounds up to 1024,
        // and those 24 extra bytes in each luma row must not show in the picture. 642 keeps a
        // stride equal to its width.
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const cambuf_test::Capture capture = cambuf_test::MakeCapture(
            size.width, size.height, BlockBuilder().Build(cambuf_test::SampleBlock()), size.usage);
        ASSERT_TRUE(capture.ok) << capture.error;
        // The file ends where libjpeg's bytes end, however often their space had to grow.
        ASSERT_GE(capture.jpeg.size(), 4u);
        // FF D9 is JPEG's end-of-image marker. Unused space left behind it in the output vector
        // would make the last two bytes something else.
        EXPECT_EQ(capture.jpeg[capture.jpeg.size() - 2], 0xFF);
        EXPECT_EQ(capture.jpeg.back(), 0xD9);
        cambuf_test::DecodedImage image;
        std::string error;
        ASSERT_TRUE(cambuf_test::DecodeJpeg(capture.jpeg, image, error)) << error;
        EXPECT_EQ(image.width, size.width);
        EXPECT_EQ(image.height, size.height);
        cambuf_test::ExpectTestPattern(image);
    }
}

TEST(CaptureJpeg, RefusesAMakerNoteLargerThanOneSegment) {
    std::vector<uint8_t> app1;
    std::string error;
    cambuf::ExifImageTags tags;
    tags.width = 64;
    tags.height = 64;
    // A JPEG segment gives its length in 16 bits, so it can hold at most 65535 bytes including
    // that length field. A maker note of 60000 bytes leaves room for the other tags, while 70000
    // is too much by itself.
    EXPECT_TRUE(cambuf::BuildExifApp1(tags, std::vector<uint8_t>(60000, 1), app1, error)) << error;
    EXPECT_FALSE(cambuf::BuildExifApp1(tags, std::vector<uint8_t>(70000, 1), app1, error));
    EXPECT_NE(error.find("more than one JPEG segment holds"), std::string::npos) << error;
    // An empty maker note is refused too, although it would easily fit.
    EXPECT_FALSE(cambuf::BuildExifApp1(tags, {}, app1, error));
}

TEST(CaptureJpeg, RefusesQualityOutsideItsRange) {
    // The buffer and layout come from a capture that worked, so the quality is the only reason
    // left for the refusals below.
    const cambuf_test::Capture capture = cambuf_test::MakeCapture(64, 64, {});
    ASSERT_TRUE(capture.ok) << capture.error;
    // 0 and 101 are the values just outside the range 1 to 100, and -5 checks that a negative
    // number is not taken for a large or a default one.
    for (int quality : {0, 101, -5}) {
        std::vector<uint8_t> jpeg;
        std::string error;
        EXPECT_FALSE(cambuf::EncodeNv21Jpeg(capture.buffer.data(), capture.buffer.size(),
                                            capture.layout, quality, {}, jpeg, error));
        EXPECT_NE(error.find("quality"), std::string::npos);
    }
}

// --- trace

TEST(TraceWriter, WritesCountersAndInstantsAsTraceEvents) {
    cambuf::TraceWriter trace(4242, 17, "cambuf session");
    trace.Counter("own pool", 1000, {{"bytes", 18874368}});
    // 3271557120 is above the signed 32-bit maximum of 2147483647, so a counter narrowed to an int
    // on its way to the file would not come back equal.
    trace.Counter("memory", 2500, {{"HAL pool", 126877440}, {"system free", 3271557120}});
    trace.Instant("state: preview", 3000, cambuf::TraceWriter::Scope::kProcess, {{"state", "0x4"}});
    trace.Instant("fault event", 4000, cambuf::TraceWriter::Scope::kGlobal);

    cambuf_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("trace.json");
    std::string error;
    ASSERT_TRUE(trace.WriteFile(path, error)) << error;
    // With exceptions turned off, a parse error gives a discarded value. The is_object check then
    // fails the test, where an exception would have broken it off.
    const nlohmann::json file = nlohmann::json::parse(cambuf_test::ReadText(path), nullptr, false);
    ASSERT_TRUE(file.is_object());
    ASSERT_TRUE(file["traceEvents"].is_array());
    const nlohmann::json& events = file["traceEvents"];
    // The four calls above give four events; the fifth is the metadata event that names the
    // process and comes first.
    ASSERT_EQ(events.size(), 5u);

    // What both viewers need of every event.
    for (const nlohmann::json& event : events) {
        EXPECT_TRUE(event["name"].is_string()) << event;
        EXPECT_TRUE(event["pid"].is_number_integer()) << event;
        EXPECT_TRUE(event["tid"].is_number_integer()) << event;
        const std::string phase = event["ph"];
        EXPECT_TRUE(phase == "M" || phase == "C" || phase == "i") << event;
        // Metadata describes the process as a whole and belongs to no moment, so only counters and
        // instants need a time.
        if (phase != "M") {
            EXPECT_TRUE(event["ts"].is_number_unsigned()) << event;
        }
        if (phase == "C") {
            for (const auto& series : event["args"].items()) {
                // Counter values are drawn as a graph, so each has to be a JSON number; a number
                // written as a string would fail here.
                EXPECT_TRUE(series.value().is_number()) << event;
            }
        }
        if (phase == "i") {
            const std::string scope = event["s"];
            // The trace format allows three scopes for an instant: global, process and thread.
            EXPECT_TRUE(scope == "g" || scope == "p" || scope == "t") << event;
        }
    }
    EXPECT_EQ(events[0]["ph"], "M");
    EXPECT_EQ(events[0]["args"]["name"], "cambuf session");
    EXPECT_EQ(events[1]["name"], "own pool");
    EXPECT_EQ(events[1]["ts"], 1000);
    EXPECT_EQ(events[1]["args"]["bytes"], 18874368);
    EXPECT_EQ(events[2]["args"]["system free"], 3271557120);
    EXPECT_EQ(events[3]["s"], "p");
    EXPECT_EQ(events[3]["args"]["state"], "0x4");
    EXPECT_EQ(events[4]["s"], "g");
    EXPECT_EQ(events[4]["pid"], 4242);
    EXPECT_EQ(events[4]["tid"], 17);

    // The writer does not make missing parent folders; it reports that it could not create the
    // file.
    EXPECT_FALSE(trace.WriteFile(dir.File("no-such-folder/trace.json"), error));
    EXPECT_NE(error.find("cannot create"), std::string::npos);
}

// --- output files

TEST(OutputFile, RefusesALinkAndAnythingButARegularFile) {
    cambuf_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string target = dir.File("target");
    // These bytes are compared again at the end, to show that no refused write went through the
    // link and changed its target.
    const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
    std::string error;
    ASSERT_TRUE(cambuf::WriteFileBytes(target, before, error)) << error;
    struct Case {
        const char* name;
        // Returns void because gtest's ASSERT macros, used in the FIFO case, contain a plain
        // return.
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"link to a file",
         [&](const std::string& p) { std::filesystem::create_symlink(target, p); },
         "it is a symbolic link"},
        {"link to nowhere",
         [&](const std::string& p) { std::filesystem::create_symlink(dir.File("none"), p); },
         "it is a symbolic link"},
        // Opened for writing as a FIFO, it would wait for a reader.
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"folder", [](const std::string& p) { std::filesystem::create_directory(p); },
         "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string("out-") + c.name);
        c.make(path);
        EXPECT_FALSE(cambuf::WriteFileBytes(path, {'x'}, error));
        // A match of rfind at position 0 means that the message starts with this text. Both the
        // path and the reason are thus checked, while more text may follow.
        EXPECT_EQ(error.rfind("cannot create " + path + ": " + c.reason, 0), 0u) << error;
    }
    EXPECT_EQ(cambuf_test::ReadText(target), "keep");
    // Opening a dangling link for writing can create the file it points to, so its absence shows
    // that the link was not followed.
    EXPECT_FALSE(std::filesystem::exists(dir.File("none")));
}

// --- scenario

TEST(Scenario, DefaultDescribesTheSession) {
    cambuf::Scenario scenario;
    std::string error;
    ASSERT_TRUE(cambuf::ParseScenario(cambuf::DefaultScenarioText(), scenario, error)) << error;
    // The checks below reach steps by index: 2 is the preview, 3 the capture buffers and 4 the
    // peak. Adding or moving a step in the default text means changing these numbers as well.
    ASSERT_EQ(scenario.steps.size(), 7u);
    const cambuf::ScenarioStep& preview = scenario.steps[2];
    ASSERT_EQ(preview.kind, cambuf::StepKind::kPreview);
    EXPECT_GT(preview.buffers.count, 0u);
    EXPECT_FALSE(preview.halPoolItems.empty());
    const cambuf::ScenarioStep& capture = scenario.steps[3];
    ASSERT_EQ(capture.kind, cambuf::StepKind::kCaptureBuffers);
    // Enough slow allocations for the library to keep a record of the capture's: more than two,
    // or two above 10 ms.
    size_t aboveTenMs = 0;
    for (const cambuf::SlowAllocation& slow : capture.slowAllocations) {
        // The buffer field is a zero-based index into the step's buffers, so with a count of 4 the
        // highest valid one is 3.
        EXPECT_LT(slow.buffer, capture.buffers.count);
        aboveTenMs += slow.delayMs > 10 ? 1 : 0;
    }
    EXPECT_TRUE(capture.slowAllocations.size() > 2 || aboveTenMs >= 2)
        << capture.slowAllocations.size() << " slow allocations, " << aboveTenMs << " above 10 ms";

    // The peak lies above the usable size: the own buffers and the HAL items outweigh it.
    uint64_t bytes = 0;
    for (const cambuf::ScenarioStep& step : scenario.steps) {
        if (step.kind == cambuf::StepKind::kPreview ||
            step.kind == cambuf::StepKind::kCaptureBuffers) {
            const cambuf::GeometryAnswer answer = cambuf::ComputeGeometry(
                step.buffers.width, step.buffers.height, step.buffers.format, step.buffers.usage);
            ASSERT_EQ(answer.status, 0);
            // Adds up what the preview and capture steps hold together, as nothing is taken off
            // between them: own buffers by their computed size, then the HAL items.
            bytes += answer.size * step.buffers.count;
            for (const cambuf::HalPoolItem& item : step.halPoolItems) {
                bytes += item.size * item.count;
            }
        }
    }
    EXPECT_EQ(scenario.steps[4].kind, cambuf::StepKind::kPeak);
    // The shift drops the part below a whole megabyte, so the sum must pass the limit by at least
    // one full megabyte step: 1000.9 MB counts as 1000 and would not exceed a limit of 1000.
    EXPECT_GT(bytes >> 20, scenario.steps[4].maxUsableSizeMb);

    // Written out and read again, nothing changes.
    cambuf::Scenario again;
    ASSERT_TRUE(cambuf::ParseScenario(cambuf::ScenarioToJson(scenario).dump(), again, error))
        << error;
    EXPECT_EQ(cambuf::ScenarioToJson(again), cambuf::ScenarioToJson(scenario));
}

}  // namespace
