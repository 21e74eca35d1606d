// The cambuf binary as installed: its answers against the library's calculator and format
// table, blocks read back from files and JPEG maker notes, refusals with their offsets, the
// JPEG as exiftool and libjpeg-turbo see it, and scenario checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BlockBuilder.h"
#include "CameraBufferFormats.h"
#include "CameraHandle.h"
#include "CameraImageCalc.h"
#include "CaptureSupport.h"
#include "FileBytes.h"
#include "ImageChecks.h"
#include "JpegDecode.h"
#include "Subprocess.h"

namespace {

using cambuf_test::BlockBuilder;
using cambuf_test::BlockFields;
using cambuf_test::BlockOffsets;
using cambuf_test::Cambuf;
using cambuf_test::Exiftool;
using cambuf_test::RunResult;
using cambuf_test::ScratchDir;
using nlohmann::json;

// ASSERT_TRUE leaves just this helper when it fails: the failure is recorded, but the calling test
// runs on with the file missing or incomplete.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    ASSERT_TRUE(cambuf::WriteFileBytes(path, bytes, error)) << error;
}

void WriteText(const std::string& path, const std::string& text) {
    WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The last argument turns parse exceptions off. Text that is not JSON gives a discarded value, for
// which is_object() and is_array() are false, so a test can report the raw output in place of
// ending in an exception.
json ParseOutput(const RunResult& run) {
    return json::parse(run.out, nullptr, false);
}

// --- geometry

struct GeometryCase {
    uint32_t width;
    uint32_t height;
    std::string format;  // as given on the command line
    // The number that `format` must resolve to. It goes to the calculator directly and is expected
    // back in the answer, so the case checks the reading of the format as well as the geometry.
    uint32_t code;
    uint64_t usage;
};

// What the library's calculator itself answers, on a handle of this process.
PelkCamera::CameraHandle& Computed(PelkCamera::CameraHandle& handle, const GeometryCase& c,
                                   int& status) {
    // The handle is both request and answer: these four fields go in, and GetImageAttr leaves the
    // computed sizes, strides and offsets in the same object. The status comes back through the
    // parameter because the return value is the handle.
    handle.m_width = c.width;
    handle.m_height = c.height;
    handle.m_format = c.code;
    handle.m_usage = c.usage;
    status = PelkCamera::CameraImageCalc::Instance()->GetImageAttr(handle);
    return handle;
}

TEST(GeometryCommand, AnswersWhatTheCalculatorAnswers) {
    // The spellings vary on purpose: a short name, a lower-case one, one with the CAMERA_FORMAT_
    // prefix, and hexadecimal and decimal numbers, where 269 and 0x10d are both 0x10D. Usages such
    // as 1ULL << 33 do not fit in 32 bits, so a usage narrowed on its way through the command line
    // would show. Format 260 is accepted here with usage 0x40, while the refusal test below gives
    // it no usage and expects an error.
    const std::vector<GeometryCase> cases = {
        {1920, 1080, "YUV420_SP_A", 0x10D, 0},
        {1920, 1080, "0x10d", 0x10D, 0x1000},
        {1920, 1080, "269", 0x10D, 0x30},
        {1920, 1080, "yuv420_sp16_b", 0x303, 0},
        {640, 480, "CAMERA_FORMAT_YUV420_PLANAR_VU", 0x10F, 0},
        {640, 480, "YUV420_PLANAR_UV", 0x202, 0},
        {1000, 700, "PIXEL32_A", 0x105, 0},
        {1001, 3, "PIXEL24", 0x108, 0},
        {4000, 3000, "RAW_COMPRESS_143", 0x307, 1ULL << 33},
        {1280, 720, "Y8_EIGHT_FIFTHS", 0x313, 0},
        {1920, 1080, "FBCD_WITH_TAIL", 0x310, 0x2000000},
        {1920, 1080, "FBCD_FULL", 0x312, 0x1000000},
        {1920, 1080, "FBCD1X_11", 0x30D, 0},
        {4000, 3000, "RAW_PLUS_BOTH", 0x30B, 0},
        {4096, 1, "BLOB", 0x101, 0},
        {333, 77, "TNR_2PASS", 0x305, 0},
        {1920, 1080, "268", 0x10C, 0},
        {1920, 1080, "260", 0x104, 0x40},
        {1920, 1080, "Y16", 0x117, 1ULL << 36},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.format + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const RunResult run = Cambuf({"geometry", std::to_string(c.width), std::to_string(c.height),
                                      c.format, "--usage", std::to_string(c.usage), "--json"});
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        const json answer = ParseOutput(run);
        ASSERT_TRUE(answer.is_object()) << run.out;
        // A fresh handle for each case keeps results of an earlier case from standing in for
        // fields this one did not set.
        PelkCamera::CameraHandle handle("geometry-test");
        int status = -1;
        Computed(handle, c, status);
        // Checked before the fields are compared, since they are an answer only if the calculation
        // in this process succeeded too.
        ASSERT_EQ(status, 0);
        EXPECT_EQ(answer["format"], c.code);
        EXPECT_EQ(answer["usage"], c.usage);
        EXPECT_EQ(answer["size"], handle.m_size);
        EXPECT_EQ(answer["imageSize"], handle.m_imageSize);
        EXPECT_EQ(answer["stride"], handle.m_stride);
        EXPECT_EQ(answer["byteStride"], handle.m_byteStride);
        EXPECT_EQ(answer["sliceHeight"], handle.m_sliceHeight);
        EXPECT_EQ(answer["uStride"], handle.m_uStride);
        EXPECT_EQ(answer["vStride"], handle.m_vStride);
        EXPECT_EQ(answer["uOffset"], handle.m_uOffset);
        EXPECT_EQ(answer["vOffset"], handle.m_vOffset);
    }
}

// Checks the number, names and order of the planes. The two planar formats differ in which chroma
// plane comes first, so a swap of U and V fails here even when all sizes are right.
TEST(GeometryCommand, PlanesFollowTheChromaFields) {
    struct PlaneCase {
        std::string format;
        std::vector<std::string> planes;  // names in memory order
    };
    const std::vector<PlaneCase> cases = {
        {"YUV420_SP_A", {"image", "chroma (interleaved)"}},
        {"YUV420_PLANAR_VU", {"image", "V", "U"}},
        {"YUV420_PLANAR_UV", {"image", "U", "V"}},
        {"RAW16_A", {"image"}},
    };
    for (const PlaneCase& c : cases) {
        SCOPED_TRACE(c.format);
        const RunResult run = Cambuf({"geometry", "640", "480", c.format, "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const json answer = ParseOutput(run);
        ASSERT_EQ(answer["planes"].size(), c.planes.size()) << run.out;
        // Holds the offset of the plane before. Offsets may not go down from one plane to the
        // next; the comparison does not demand a gap between them or check their sizes.
        uint64_t previous = 0;
        for (size_t i = 0; i < c.planes.size(); ++i) {
            const json& plane = answer["planes"][i];
            EXPECT_EQ(plane["plane"], c.planes[i]);
            EXPECT_GE(plane["offset"].get<uint64_t>(), previous);
            previous = plane["offset"].get<uint64_t>();
        }
    }
}

// Each refusal runs once as text and once with --json. Both must exit with 2 and put the status on
// stderr; what differs is where the reason goes, stderr for text and stdout for JSON.
TEST(GeometryCommand, RefusesWithTheCalculatorsReason) {
    struct Refusal {
        std::vector<std::string> args;
        std::string reason;
    };
    // The reasons quote the number as the calculator prints it: a format in decimal, so 0x999
    // appears as 2457, and a usage in hexadecimal. The overflow cases reach it in different ways:
    // 65536 x 65536 is already 2^32 pixels, while 4294967295 x 1 has one row that is too long by
    // itself.
    const std::vector<Refusal> cases = {
        {{"100", "2", "BLOB"}, "must have height 1"},
        {{"100", "2", "OPAQUE"}, "must have height 1"},
        {{"64", "64", "260"}, "unsupported format(260)"},
        {{"64", "64", "0x999"}, "unsupported format(2457)"},
        {{"1920", "1080", "FBCD_FULL"}, "unsupported usage(0x0)"},
        {{"1920", "1080", "FBCD_PAYLOAD", "--usage", "0x3000000"}, "unsupported usage(0x3000000)"},
        {{"4294967295", "4294967295", "PIXEL64"}, "size overflow"},
        {{"65536", "65536", "YUV420_SP_A"}, "size overflow"},
        {{"4294967295", "1", "RAW_COMPRESS_125"}, "size overflow"},
    };
    for (const Refusal& c : cases) {
        for (bool asJson : {false, true}) {
            std::vector<std::string> args = {"geometry"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (asJson) {
                args.push_back("--json");
            }
            SCOPED_TRACE(::testing::PrintToString(args));
            const RunResult run = Cambuf(args);
            EXPECT_EQ(run.status, 2) << run.out << run.err;
            // The JSON answer is a result; the text of a refusal is a diagnostic.
            const std::string& answerText = asJson ? run.out : run.err;
            EXPECT_NE(answerText.find(c.reason), std::string::npos) << answerText;
            EXPECT_NE(run.err.find("0x80010f02"), std::string::npos) << run.err;
            if (!asJson) {
                EXPECT_EQ(run.out, "");
            }
            if (asJson) {
                const json answer = ParseOutput(run);
                // The status is the positive number 2147553026. Printed from a signed 32-bit
                // integer it would be negative and not match.
                EXPECT_EQ(answer["status"], 0x80010f02u) << run.out;
                EXPECT_EQ(answer["statusHex"], "0x80010f02") << run.out;
                // A refused request has no size key at all, so a reader cannot take a zero for a
                // real size.
                EXPECT_FALSE(answer.contains("size"));
            }
        }
    }
}

// These arguments fail before any geometry is computed, so the message names the argument and not
// a calculator status.
TEST(GeometryCommand, RefusesArgumentsItCannotRead) {
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // 4294967296 and 0x100000000 are both 2^32, one past the largest 32-bit value: they must be
    // refused and not wrap to 0, just as -1 must not become 4294967295. "1e3" shows that a number
    // has to be read to its end, not up to the first odd character. The last case leaves the
    // format out altogether.
    const std::vector<Refusal> cases = {
        {{"-1", "10", "BLOB"}, "width"},
        {{"1e3", "10", "BLOB"}, "width"},
        {{"10", "4294967296", "BLOB"}, "height"},
        {{"10", "10", "NO_SUCH_FORMAT"}, "not a format name"},
        {{"10", "10", "0x100000000"}, "not a 32-bit format number"},
        {{"10", "10", "BLOB", "--usage", "0xZ"}, "usage"},
        {{"10", "10"}, "FORMAT"},
    };
    for (const Refusal& c : cases) {
        std::vector<std::string> args = {"geometry"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult run = Cambuf(args);
        EXPECT_EQ(run.status, 2);
        // Both streams are searched, so the case does not fix which of them carries the message.
        EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
    }
}

// --- formats

TEST(FormatsCommand, ListsTheLibrarysTable) {
    const RunResult run = Cambuf({"formats", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json rows = ParseOutput(run);
    const auto& table = PelkCamera::CameraImageCalc::SizeCalcTable();
    const auto& entries = PelkCamera::CameraImageCalc::FormatEntries();
    ASSERT_TRUE(rows.is_array()) << run.out;
    // Checked before the loop, because rows and library entries are paired by index: row i of the
    // output has to be entry i of the library, so the order of the listing is part of what is
    // tested.
    ASSERT_EQ(rows.size(), PelkCamera::CAMERA_FORMAT_COUNT);
    ASSERT_EQ(table.size(), PelkCamera::CAMERA_FORMAT_COUNT);
    for (size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        const PelkCamera::CameraImageCalc::FormatEntry& entry = entries[i];
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(row["format"], entry.code);
        EXPECT_EQ(row["name"], entry.name);
        EXPECT_EQ(row["planes"], entry.planes);
        EXPECT_EQ(row["blockWidth"], entry.blockWidth);
        EXPECT_EQ(row["blockHeight"], entry.blockHeight);
        EXPECT_EQ(row["calculator"], entry.calculator);
        ASSERT_EQ(table.count(entry.code), 1u);
        // The library keeps bytes per pixel and the listing shows bits, hence the factor of 8.
        EXPECT_EQ(row["bitsPerPixel"], table.at(entry.code).bytesPerPixel * 8);
    }
    // The planes agree with the geometry the calculator lays out.
    for (const json& row : rows) {
        // Each listed format is now laid out as an image 64 wide, and the number of planes in that
        // answer must equal the number in the listing. A new format that needs a particular usage
        // or height to be computed has to be given it below.
        const std::string name = row["name"];
        if (name == "TNR_2PASS") {
            continue;  // its second-pass plane follows the first without an offset field
        }
        // The block layouts need a mode in their usage; BLOB and OPAQUE take one row only.
        const std::string usage = name.rfind("FBCD_", 0) == 0 ? "0x2000000" : "0";
        // The condition groups as (BLOB or OPAQUE) ? "1" : "2", since || binds more tightly than
        // the conditional operator.
        const std::string height = name == "BLOB" || name == "OPAQUE" ? "1" : "2";
        const RunResult geometry =
            Cambuf({"geometry", "64", height, name, "--usage", usage, "--json"});
        ASSERT_EQ(geometry.status, 0) << name << geometry.out;
        EXPECT_EQ(ParseOutput(geometry)["planes"].size(), row["planes"]) << name;
    }

    const RunResult text = Cambuf({"formats"});
    ASSERT_EQ(text.status, 0);
    // The run of spaces is part of the expectation: changing the column widths of the text table
    // breaks this line even when the values stay the same.
    EXPECT_NE(text.out.find("FBCD_FULL            1      16   64x16"), std::string::npos)
        << text.out;
    for (const PelkCamera::CameraFormatName& format : PelkCamera::CAMERA_FORMATS) {
        EXPECT_NE(text.out.find(format.name), std::string::npos) << format.name;
    }
}

// --- inspect

void ExpectBlockJson(const json& block, const BlockFields& fields) {
    // The tag is eight bytes in the block, but its terminating zero does not appear in the JSON
    // string.
    EXPECT_EQ(block["infoID"], "qCaMmEm");
    EXPECT_EQ(block["maxUsableSizeMb"], fields.maxUsableSize);
    EXPECT_EQ(block["usedTotalSizePeakMb"], fields.usedTotalSizePeak);
    EXPECT_EQ(block["usedIonSizePeakMb"], fields.usedIonSizePeak);
    EXPECT_EQ(block["captureGoingCount"], fields.captureGoingCount);
    EXPECT_EQ(block["sysFreeMemMb"], fields.sysFreeMem);
    EXPECT_EQ(block["scene"], fields.scene);
    EXPECT_EQ(block["memoryPeakTimeUs"], fields.memoryPeakTime);
    EXPECT_EQ(block["exifTimeUs"], fields.exifTime);
    const std::pair<const char*, const cambuf_test::PoolFields*> pools[] = {
        {"memoryPoolQivInfo", &fields.own}, {"memoryPoolHalInfo", &fields.hal}};
    // The own pool appears under memoryPoolQivInfo and the HAL pool under memoryPoolHalInfo. Both
    // go through the same checks, and SCOPED_TRACE tells which of them failed.
    for (const auto& [key, pool] : pools) {
        SCOPED_TRACE(key);
        const json& out = block[key];
        EXPECT_EQ(out["poolSizeMb"], pool->poolSize);
        EXPECT_EQ(out["poolUserCount"], pool->users.size());
        // The sizes must agree before the loops index into both sides. As in any helper, the
        // ASSERT leaves this function alone, so the checks of later pools and processes are
        // skipped while the calling test continues.
        ASSERT_EQ(out["userInfos"].size(), pool->users.size());
        for (size_t u = 0; u < pool->users.size(); ++u) {
            const json& user = out["userInfos"][u];
            const cambuf_test::UserFields& expected = pool->users[u];
            EXPECT_EQ(user["userName"], expected.userName);
            EXPECT_EQ(user["memoryCnt"], expected.items.size());
            uint64_t sum = 0;
            ASSERT_EQ(user["itemInfos"].size(), expected.items.size());
            for (size_t i = 0; i < expected.items.size(); ++i) {
                const json& item = user["itemInfos"][i];
                const cambuf_test::ItemFields& e = expected.items[i];
                EXPECT_EQ(item["width"], e.width);
                EXPECT_EQ(item["height"], e.height);
                EXPECT_EQ(item["size"], e.size);
                EXPECT_EQ(item["allocElapsedUs"], e.allocElapsed);
                EXPECT_EQ(item["existTimeUs"], e.existTime);
                EXPECT_EQ(item["cameraState"], e.cameraState);
                EXPECT_EQ(item["useFreq"], e.useFreq);
                EXPECT_EQ(item["beingUsed"], e.beingUsed);
                sum += e.size;
            }
            // Holds for blocks as BlockBuilder makes them, since it writes the sum of the items as
            // the user's size. A block whose items were changed afterwards cannot be checked with
            // this function.
            EXPECT_EQ(user["userSize"], sum);
        }
    }
    ASSERT_EQ(block["camRelatedProcMemInfo"].size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
        const json& process = block["camRelatedProcMemInfo"][p];
        // Compared as a signed number: the sample's third process has pid -1, which would come out
        // as 4294967295 if read unsigned.
        EXPECT_EQ(process["pid"], fields.processes[p].pid);
        EXPECT_EQ(process["ionSize"], fields.processes[p].ionSize);
        EXPECT_EQ(process["rssSize"], fields.processes[p].rssSize);
        EXPECT_EQ(process["nativePss"], fields.processes[p].nativePss);
        EXPECT_EQ(process["javaPss"], fields.processes[p].javaPss);
        // BlockBuilder writes zeros in these places, so a nonzero value here would mean that the
        // reader took its bytes from a neighbouring field.
        EXPECT_EQ(process["reserved0"], 0);
        EXPECT_EQ(process["reserved1"], 0);
    }
}

// The same block as a raw file and as the maker note of a capture JPEG.
enum class Container { kRawFile, kJpeg };

// Reads back what BlockBuilder::PutU32 writes. It goes from the highest byte down, shifting the
// value up each time: 5E 03 00 00 gives 0, 0, 3 and then 0x35E, which is 862. A range past the end
// throws through at().
uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 4; i > 0; --i) {
        value = (value << 8) | bytes.at(offset + i - 1);
    }
    return value;
}

// Returns the path of the written file. The name is fixed for each container, so a second call in
// the same folder replaces the first file; a test that loops over blocks must run the command
// before it writes the next.
std::string WriteContainer(const ScratchDir& dir, Container container,
                           const std::vector<uint8_t>& block) {
    if (container == Container::kRawFile) {
        const std::string path = dir.File("block.bin");
        WriteFile(path, block);
        return path;
    }
    const cambuf_test::Capture capture = cambuf_test::MakeCapture(320, 240, block);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(capture.ok) << capture.error;
    const std::string path = dir.File("capture.jpg");
    WriteFile(path, capture.jpeg);
    return path;
}

// The parameter chooses the container, so each TEST_P below runs once on the raw file and once on
// the JPEG, with the same expectations for both.
class InspectCommand : public ::testing::TestWithParam<Container> {};

TEST_P(InspectCommand, ReadsEveryFieldBack) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const BlockFields fields = cambuf_test::SampleBlock();
    const std::vector<uint8_t> block = BlockBuilder().Build(fields);
    // 244 bytes are the parts without users: a 52-byte header, two pool heads of 12 and three
    // process records of 56. Five users and seven items bring it to 862. The check guards the
    // literal 862 in the texts expected below: a change to SampleBlock has to be carried over to
    // them.
    ASSERT_EQ(block.size(), 244u + 5 * 76 + 7 * 34);
    const std::string path = WriteContainer(dir, GetParam(), block);

    const RunResult run = Cambuf({"inspect", path, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = ParseOutput(run);
    ASSERT_TRUE(out.is_object()) << run.out;
    EXPECT_EQ(out["structSize"], block.size());
    ExpectBlockJson(out, fields);

    const RunResult text = Cambuf({"inspect", path});
    ASSERT_EQ(text.status, 0) << text.err;
    // 72007680 is the sum of SensorNode's three items of 24002560 bytes. The last two strings
    // check that processes are labelled by their position in the block, a pid of -1 included.
    for (const char* expected :
         {"structSize 862", "user \"SensorNode\": userSize 72007680", "memoryCnt 3",
          "camera application: pid 4101", "camera provider: pid -1"}) {
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
    }
}

// A block written within a capacity leaves the smallest items out while its users keep their
// whole size, so a user's items need not add up to its userSize.
TEST_P(InspectCommand, ReadsAUserWhoseItemsDoNotAddUpToItsSize) {
    BlockOffsets at;
    std::vector<uint8_t> block = BlockBuilder().Build(cambuf_test::SampleBlock(), &at);
    // Byte 8 of an item is the lowest byte of its size, so this turns 24002560 into 24002561. The
    // items now add up to 72007681 against a userSize of 72007680, and the block still has to be
    // accepted.
    block[at.firstHalItem + 8] ^= 0x01;
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const RunResult run = Cambuf({"inspect", WriteContainer(dir, GetParam(), block)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("structSize 862"), std::string::npos) << run.out;
}

// Each case spoils one thing in a good block and states the offset and reason to be reported. The
// offsets count from the start of the block, also when it lies inside a JPEG, so the same numbers
// serve both containers.
TEST_P(InspectCommand, RefusesDamagedBlocksWithTheOffset) {
    BlockOffsets at;
    const std::vector<uint8_t> good = BlockBuilder().Build(cambuf_test::SampleBlock(), &at);
    struct Damage {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> apply;
        size_t offset;
        const char* reason;
    };
    // A cut at 40 bytes leaves less than the 52-byte header, so the fault is at offset 0. Cutting
    // 200 of 862 bytes leaves the header whole, and the fault is then structSize, at offset 8.
    // Taking 34 from structSize claims one item less than is there. In each item beingUsed is byte
    // 33, and filling all 64 bytes of a name removes its terminating zero.
    const std::vector<Damage> cases = {
        {"cut inside the header", [](auto& b) { b.resize(40); }, 0, "header needs 52 bytes"},
        {"cut inside the items", [](auto& b) { b.resize(b.size() - 200); }, 8,
         "truncated: structSize 862 but only 662"},
        {"cut and structSize made to match",
         [&](auto& b) {
             // Keeps 12 of the last user's 76 bytes. structSize is then set to the new length;
             // otherwise the block would be refused as truncated at offset 8 before the reader got
             // as far as this record.
             b.resize(at.lastHalUser + 12);
             BlockBuilder::PutU32(b, 8, static_cast<uint32_t>(b.size()));
         },
         at.lastHalUser, "user record needs 76 bytes, only 12 remain"},
        // A count that is off shifts every record after it: the fault is the count's.
        {"one user fewer than written",
         [&](auto& b) { BlockBuilder::PutU32(b, at.halPoolUserCount, 2); }, at.halPoolUserCount,
         "poolUserCount 2 does not match the records that follow, 3 would"},
        {"one item more than written",
         [&](auto& b) {
             // The first HAL user has three items, so the count becomes 4. The reader would then
             // take the start of the next user for an item, yet the offset expected is that of the
             // count.
             BlockBuilder::PutU32(b, at.firstHalUserMemoryCnt,
                                  ReadU32(b, at.firstHalUserMemoryCnt) + 1);
         },
         at.firstHalUserMemoryCnt, "does not match the records that follow"},
        {"a count with a bit flipped",
         [&](auto& b) {
             // Flipping bit 2 turns the count from 3 into 7.
             BlockBuilder::PutU32(b, at.firstHalUserMemoryCnt,
                                  ReadU32(b, at.firstHalUserMemoryCnt) ^ 0x04);
         },
         at.firstHalUserMemoryCnt, "does not match the records that follow"},
        {"wrong tag", [](auto& b) { b[6] = 'X'; }, 0, "infoID is not the tag"},
        {"poolUserCount past the end",
         [&](auto& b) { BlockBuilder::PutU32(b, at.halPoolUserCount, 1000000); },
         at.halPoolUserCount, "poolUserCount 1000000 runs past the end"},
        {"memoryCnt past the end",
         [&](auto& b) { BlockBuilder::PutU32(b, at.firstHalUserMemoryCnt, 0xFFFFFFFF); },
         at.firstHalUserMemoryCnt, "memoryCnt 4294967295 runs past the end"},
        {"structSize short of the bytes",
         [](auto& b) { BlockBuilder::PutU32(b, 8, static_cast<uint32_t>(b.size() - 34)); }, 8,
         "is short of"},
        {"beingUsed neither 0 nor 1", [&](auto& b) { b[at.firstHalItem + 33] = 7; },
         at.firstHalItem + 33, "beingUsed is 7"},
        {"userName without its zero",
         [&](auto& b) { std::fill_n(b.begin() + at.firstHalUser, 64, 'A'); }, at.firstHalUser,
         "no terminating zero"},
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        // Damage is applied to a copy, so that no case inherits the fault of the one before it.
        std::vector<uint8_t> block = good;
        c.apply(block);
        const std::string path = WriteContainer(dir, GetParam(), block);
        const RunResult run = Cambuf({"inspect", path});
        EXPECT_EQ(run.status, 2) << run.out;
        // The colon and space after the number are needed: without them, an expected offset of 8
        // would also be found in a message about offset 862.
        EXPECT_NE(run.err.find("refused at offset " + std::to_string(c.offset) + ": "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        // A refused block must leave stdout empty: fields read before the fault was found may not
        // be printed.
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

// Runs the TEST_P cases above for both containers; without it they would be defined but not run.
INSTANTIATE_TEST_SUITE_P(Containers, InspectCommand,
                         ::testing::Values(Container::kRawFile, Container::kJpeg),
                         [](const ::testing::TestParamInfo<Container>& info) {
                             // These become parts of the test names, where the framework accepts
                             // letters, digits and underscores and needs each name to be unique.
                             return info.param == Container::kRawFile ? "RawFile" : "Jpeg";
                         });

// A plain TEST can share the suite name with the parameterized ones because those are registered
// under the prefix "Containers/".
TEST(InspectCommand, RefusesFilesWithoutABlock) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const cambuf_test::Capture plain = cambuf_test::MakeCapture(64, 64, {});
    ASSERT_TRUE(plain.ok) << plain.error;
    const cambuf_test::Capture withBlock =
        cambuf_test::MakeCapture(64, 64, BlockBuilder().Build(cambuf_test::SampleBlock()));
    ASSERT_TRUE(withBlock.ok) << withBlock.error;
    // The block alone is 862 bytes, so a JPEG cut at 400 bytes ends before its maker note is
    // complete.
    std::vector<uint8_t> cutJpeg(withBlock.jpeg.begin(), withBlock.jpeg.begin() + 400);

    struct NoBlock {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // The two JPEGs are recognised as such and refused for having no maker note, while the empty
    // file and the text are refused at offset 0. The cases share one file name, so each replaces
    // the bytes of the one before.
    const std::vector<NoBlock> cases = {
        {"JPEG without EXIF", plain.jpeg, "no maker note"},
        {"JPEG cut inside its EXIF", cutJpeg, "no maker note"},
        {"empty file", {}, "refused at offset 0"},
        {"text file", {'h', 'e', 'l', 'l', 'o'}, "refused at offset 0"},
    };
    for (const NoBlock& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("input");
        WriteFile(path, c.bytes);
        const RunResult run = Cambuf({"inspect", path, "--json"});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    const RunResult missing = Cambuf({"inspect", dir.File("missing.jpg")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

TEST(InspectCommand, TakesNoRawFileLargerThanOneSegmentCouldCarry) {
    struct Size {
        size_t items;  // of one HAL user, 34 bytes each
        int status;
    };
    // 244 + 76 + 34 x items bytes: 64920 is a block as large as a maker note takes, 65634 is
    // past the 64 KiB a raw file may hold.
    const std::vector<Size> cases = {{1900, 0}, {1921, 2}};
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    for (const Size& c : cases) {
        BlockFields fields{};
        // One user with `items` copies of the same item. The own pool stays empty, so the fixed
        // part is 244 bytes and the single user record adds 76.
        fields.hal.users = {{"Many", std::vector<cambuf_test::ItemFields>(
                                         c.items, {64, 64, 4096, 1, 1, 0x4, 1, 1})}};
        const std::vector<uint8_t> block = BlockBuilder().Build(fields);
        SCOPED_TRACE(block.size());
        const std::string path = dir.File("large.bin");
        WriteFile(path, block);
        const RunResult run = Cambuf({"inspect", path});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_NE(run.out.find("memoryCnt " + std::to_string(c.items)), std::string::npos);
        } else {
            // The message has to give the path, the actual size and the limit. The file is refused
            // for its size and not as a damaged block.
            EXPECT_NE(run.err.find(path + " is " + std::to_string(block.size()) +
                                   " bytes and no JPEG; a raw block file holds at most 65536"),
                      std::string::npos)
                << run.err;
        }
    }
}

// --- the capture JPEG as other tools read it

TEST(CaptureJpeg, ExiftoolReadsTheMakerNoteByteForByte) {
    // Has a second program extract the maker note, so that an error shared by the tool's JPEG
    // writer and reader cannot hide.
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::vector<uint8_t> block = BlockBuilder().Build(cambuf_test::SampleBlock());
    const cambuf_test::Capture capture = cambuf_test::MakeCapture(640, 480, block);
    ASSERT_TRUE(capture.ok) << capture.error;
    const std::string path = dir.File("capture.jpg");
    WriteFile(path, capture.jpeg);

    // -b makes exiftool write the raw value instead of a readable summary.
    const RunResult notes = Exiftool({"-b", "-MakerNotes", path});
    ASSERT_EQ(notes.status, 0) << notes.err;
    // Built from the whole string by its iterators, since a block contains zero bytes and a
    // comparison as C strings would stop at the first of them.
    EXPECT_EQ(std::vector<uint8_t>(notes.out.begin(), notes.out.end()), block);
}

TEST(CaptureJpeg, ExiftoolFindsNothingButTheUnknownMakerNote) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const cambuf_test::Capture capture =
        cambuf_test::MakeCapture(1920, 1080, BlockBuilder().Build(cambuf_test::SampleBlock()));
    ASSERT_TRUE(capture.ok) << capture.error;
    const std::string path = dir.File("capture.jpg");
    WriteFile(path, capture.jpeg);

    // -validate asks exiftool to check the structure of the file, and -warning and -error print
    // what it found. -a keeps entries that repeat, so a second warning is not hidden by the first.
    // The helper below then judges the list.
    const RunResult run = Exiftool({"-validate", "-warning", "-error", "-a", "-G1", path});
    ASSERT_EQ(run.status, 0) << run.err;
    cambuf_test::ExpectOnlyTheUnknownMakerNote(run.out);
}

// --- scenario

TEST(ScenarioCommand, BuiltInDefaultIsTheRepositorysFile) {
    // The scenario built into the binary and the file in the repository are separate inputs to the
    // command. Comparing the two outputs shows when one was changed without the other.
    const RunResult builtIn = Cambuf({"scenario", "--json"});
    ASSERT_EQ(builtIn.status, 0) << builtIn.err;
    const RunResult file = Cambuf({"scenario", CAMBUF_DEFAULT_SCENARIO, "--json"});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(builtIn.out, file.out);
    const json scenario = ParseOutput(builtIn);
    ASSERT_TRUE(scenario.is_object()) << builtIn.out;
    std::vector<std::string> kinds;
    for (const json& step : scenario["steps"]) {
        kinds.push_back(step["step"]);
    }
    // The order of steps is pinned, so a step added to the default scenario has to be added here
    // as well.
    EXPECT_EQ(kinds, (std::vector<std::string>{"open", "configure", "preview", "captureBuffers",
                                               "peak", "capture", "close"}));
}

TEST(ScenarioCommand, RefusesBrokenScenariosNamingThePlace) {
    // A valid frame; each case replaces the middle steps or the whole text.
    const std::string open = R"({"step":"open","packageName":"p"},{"step":"configure"},)";
    // `open` holds two steps, so the first middle step is steps[2] in the messages below. It ends
    // with a comma and `close` starts without one, which is why each middle fragment has to end
    // with a comma of its own.
    const std::string close = R"({"step":"close"})";
    auto withSteps = [&](const std::string& middle) {
        return R"({"steps":[)" + open + middle + close + "]}";
    };
    // A bare member without braces, to be pasted into a step. Its two buffers are numbered 0 and
    // 1, which is the range that the slowAllocations case quotes.
    const std::string buffers =
        R"("buffers":{"count":2,"width":64,"height":64,"format":"YUV420_SP_A","requestor":"r"})";
    // A buffer step of `count` buffers, each as large as the calculator makes 8192 x 8192 NV21
    // (96 MiB), the first `slow` of them held for 8 s.
    auto largeBuffers = [](int count, int slow) {
        json step = {{"step", "captureBuffers"},
                     {"buffers",
                      {{"count", count},
                       {"width", 8192},
                       {"height", 8192},
                       {"format", "YUV420_SP_A"},
                       {"requestor", "r"}}}};
        for (int i = 0; i < slow; ++i) {
            // The key does not exist until the first push_back, which turns the missing value into
            // an array. With `slow` at 0 the step therefore has no slowAllocations at all.
            step["slowAllocations"].push_back({{"buffer", i}, {"delayMs", 8000}});
        }
        return step.dump() + ",";
    };
    // A preview step with `items` HAL pool items named p0, p1, ... of `count` copies each.
    auto items = [&](int items, int count, uint64_t size, const std::string& prefix = "p") {
        json list = json::array();
        for (int i = 0; i < items; ++i) {
            // Names must not repeat across the steps of a scenario, so two preview steps that
            // should fail for another reason need different prefixes.
            list.push_back({{"itemName", prefix + std::to_string(i)},
                            {"userName", "u"},
                            {"size", size},
                            {"count", count}});
        }
        return R"({"step":"preview",)" + buffers + R"(,"halPoolItems":)" + list.dump() + "},";
    };
    // Each capture has 8192 x 8192 = 2^26 pixels. Eight of them reach the limit of 536870912
    // exactly and the ninth exceeds it; with two steps ahead of them, the ninth is steps[10].
    auto captures = [](int count) {
        std::string steps;
        for (int i = 0; i < count; ++i) {
            steps += R"({"step":"capture","name":"c)" + std::to_string(i) +
                     R"(","width":8192,"height":8192},)";
        }
        return steps;
    };
    // The text around these values already has one 0, so a count of 2^20 gives 1048577 numbers,
    // over the limit of 1048576 even without the containers.
    auto manyValues = [](int count) {
        std::string values;
        for (int i = 0; i < count; ++i) {
            values += ",0";
        }
        return values;
    };
    // 256 items of this size are 2^48 bytes, so four entries reach the total of 2^50 exactly and
    // the fifth, halPoolItems[4], is the one named. Item counts work the same way: eight entries
    // of 256 in one step and eight in the next make 4096, and the ninth is refused.
    const uint64_t kTiB = uint64_t{1} << 40;
    struct Broken {
        const char* name;
        std::string text;
        const char* message;
    };
    // Messages name the first place at which a limit is passed. Thirty-two buffers of 96 MiB are 3
    // GiB, so the second such step crosses 4 GiB. Delays of 8000 ms reach 56000 after seven, and
    // the eighth, slowAllocations[3] of steps[3], passes 60000. A count of 2 on "ring" also takes
    // the name "ring#1", hence the clash with an item called that. 1e400 is valid JSON but beyond
    // the largest double, about 1.8e308.
    const std::vector<Broken> cases = {
        {"not JSON", "{\"steps\": [", "not JSON"},
        {"geometry the calculator refuses",
         withSteps(
             R"({"step":"preview","buffers":{"count":1,"width":64,"height":2,"format":"BLOB","requestor":"r"}},)"),
         "steps[2].buffers: the calculator refuses 64 x 2 BLOB with usage 0x0 (status "
         "0x80010f02); "},
        {"block geometry without its mode",
         withSteps(
             R"({"step":"captureBuffers","buffers":{"count":1,"width":1920,"height":1080,"format":"FBCD_FULL","requestor":"r"}},)"),
         "unsupported usage(0x0)"},
        {"HAL pool item larger than its limit", withSteps(items(1, 1, kTiB + 1)),
         "steps[2].halPoolItems[0].size: 1099511627777 is outside 1 to 1099511627776"},
        {"HAL pool items larger than their total", withSteps(items(5, 256, kTiB)),
         "steps[2].halPoolItems[4]: the scenario's HAL pool items come to more than "
         "1125899906842624 bytes in all"},
        {"more HAL pool items than their total",
         withSteps(items(8, 256, 1) + items(9, 256, 1, "q")),
         "steps[3].halPoolItems[8].count: the scenario's HAL pool items come to more than 4096 in "
         "all"},
        {"own buffers larger than their total",
         withSteps(largeBuffers(32, 0) + largeBuffers(32, 0)),
         "steps[3].buffers: the scenario's own buffers come to more than 4294967296 bytes in all"},
        {"slow allocations longer than their total",
         withSteps(largeBuffers(4, 4) + largeBuffers(4, 4)),
         "steps[3].slowAllocations[3].delayMs: the scenario's slow allocations come to more than "
         "60000 ms in all"},
        {"captures larger than their total", withSteps(captures(9)),
         "steps[10]: the scenario's captures come to more than 536870912 pixels in all"},
        {"two items of one name", withSteps(items(1, 1, 4096, "ring") + items(1, 1, 4096, "ring")),
         "steps[3].halPoolItems[0].itemName: \"ring0\" is already the name of an item of "
         "steps[2].halPoolItems[0]"},
        {"an item named as another's copy",
         withSteps(R"({"step":"preview",)" + buffers +
                   R"(,"halPoolItems":[{"itemName":"ring","userName":"u","size":1,"count":2},)" +
                   R"({"itemName":"ring#1","userName":"u","size":1}]},)"),
         "steps[2].halPoolItems[1].itemName: \"ring#1\" is already the name of an item of "
         "steps[2].halPoolItems[0]"},
        {"no steps", "{}", "\"steps\" is missing"},
        {"unknown top-level key", R"({"steps":[], "stpes":[]})", "unknown key \"stpes\""},
        {"unknown step", withSteps(R"({"step":"snapshot"},)"), "steps[2].step: unknown step"},
        {"does not start with open", R"({"steps":[{"step":"configure"},{"step":"close"}]})",
         "steps[0]"},
        {"does not end with close",
         R"({"steps":[)" + open + R"({"step":"peak","maxUsableSizeMb":1}]})",
         "ends with \"close\""},
        {"open twice", withSteps(R"({"step":"open","packageName":"p"},)"), "steps[2]"},
        {"negative count",
         withSteps(
             R"({"step":"preview","buffers":{"count":-1,"width":64,"height":64,"format":"Y8","requestor":"r"}},)"),
         "steps[2].buffers.count: must not be negative"},
        {"too many buffers",
         withSteps(
             R"({"step":"preview","buffers":{"count":65,"width":64,"height":64,"format":"Y8","requestor":"r"}},)"),
         "steps[2].buffers.count: 65 is outside 1 to 64"},
        {"unknown format",
         withSteps(
             R"({"step":"preview","buffers":{"count":1,"width":64,"height":64,"format":"NV99","requestor":"r"}},)"),
         "steps[2].buffers.format"},
        {"format outside the table",
         withSteps(
             R"({"step":"preview","buffers":{"count":1,"width":64,"height":64,"format":260,"requestor":"r"}},)"),
         "is not one of the library's formats"},
        {"usage not a number",
         withSteps(
             R"({"step":"preview","buffers":{"count":1,"width":64,"height":64,"format":"Y8","usage":"three","requestor":"r"}},)"),
         "steps[2].buffers.usage"},
        {"slow allocation of a buffer that is not there",
         withSteps(R"({"step":"captureBuffers",)" + buffers +
                   R"(,"slowAllocations":[{"buffer":2,"delayMs":50}]},)"),
         "steps[2].slowAllocations[0].buffer: 2 is outside 0 to 1"},
        {"slow allocation past the time limit",
         withSteps(R"({"step":"captureBuffers",)" + buffers +
                   R"(,"slowAllocations":[{"buffer":0,"delayMs":9500}]},)"),
         "delayMs: 9500 is outside 1 to 8000"},
        {"user name longer than the block keeps",
         withSteps(R"({"step":"preview",)" + buffers +
                   R"(,"halPoolItems":[{"itemName":"i","userName":")" + std::string(64, 'u') +
                   R"(","size":1}]},)"),
         "steps[2].halPoolItems[0].userName: is longer than 63"},
        {"capture of odd size",
         withSteps(R"({"step":"capture","name":"c","width":641,"height":480},)"), "must be even"},
        {"capture name with a path",
         withSteps(R"({"step":"capture","name":"../c","width":640,"height":480},)"),
         "steps[2].name"},
        {"two captures of one name",
         withSteps(
             R"({"step":"capture","name":"c","width":640,"height":480},{"step":"capture","name":"c","width":640,"height":480},)"),
         "steps[3].name: \"c\" is used twice"},
        {"peak without its usable size", withSteps(R"({"step":"peak"},)"),
         "\"maxUsableSizeMb\" is missing"},
        // The text's own limits, held before the JSON library builds anything from it.
        {"larger than a scenario's text", withSteps("") + std::string(16u << 20, ' '),
         "is larger than 16777216 bytes"},
        {"nested deeper than a scenario", R"({"steps":[[[[[[[[0]]]]]]]]})",
         "nests deeper than 8 levels"},
        {"brackets and an escaped quote in a string",
         R"({"steps":[{"step":"open","packageName":"[[[[[[[[[\"{{{{{{{{{"}]})",
         "ends with \"close\""},
        {"more values than a scenario", R"({"steps":[0)" + manyValues(1 << 20) + "]}",
         "holds more than 1048576 values"},
        {"a count no double holds",
         withSteps(
             R"({"step":"preview","buffers":{"count":1e400,"width":64,"height":64,"format":"Y8","requestor":"r"}},)"),
         "steps[2].buffers.count: a number too large for the JSON reader"},
        {"a delay no double holds, in an array",
         withSteps(
             R"({"step":"captureBuffers",)" + buffers +
             R"(,"slowAllocations":[{"buffer":0,"delayMs":5},{"buffer":1,"delayMs":-1e400}]},)"),
         "steps[2].slowAllocations[1].delayMs: a number too large for the JSON reader"},
        {"a step no double holds", R"({"steps":[{"step":"open"},1e400]})",
         "steps[1]: a number too large for the JSON reader"},
        {"a count past 64 bits",
         withSteps(
             R"({"step":"preview","buffers":{"count":99999999999999999999,"width":64,"height":64,"format":"Y8","requestor":"r"}},)"),
         "steps[2].buffers.count: a number past 64 bits is outside 1 to 64"},
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("scenario.json");
    // The session checks its scenario as `scenario` does, before its folder is made.
    const std::vector<std::vector<std::string>> commands = {
        {"scenario", path}, {"session", path, "--out", dir.File("session")}};
    for (const Broken& c : cases) {
        // Written once for both commands. Reusing the path means that each case replaces the text
        // of the one before.
        WriteText(path, c.text);
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(std::string(c.name) + ", cambuf " + command[0]);
            const RunResult run = Cambuf(command);
            EXPECT_EQ(run.status, 2) << run.out;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
    }
    // Looked at once, after all the cases: a single refused session that had made its folder would
    // leave it behind for this check.
    EXPECT_FALSE(std::filesystem::exists(dir.File("session")));
}

// The counterpart of the refusals above: they go just past the totals, and this scenario lands
// exactly on them. A comparison that refuses at the limit instead of past it would fail here.
TEST(ScenarioCommand, TakesAScenarioAtEachWholeLimit) {
    // The largest of each total that a scenario may ask, together: none of them is refused.
    json steps = json::array({{{"step", "open"}, {"packageName", "p"}}, {{"step", "configure"}}});
    // The totals run over the whole scenario, so two equal steps are used to reach them: 2 x 2 GiB
    // of buffers, 2 x 30 s of delays, 2 x 2048 items and 2 x 2^49 bytes of HAL pool memory. This
    // also shows that sums carry over from one step to the next.
    for (int i = 0; i < 2; ++i) {
        json step = {{"step", "captureBuffers"},
                     {"buffers",
                      {{"count", 64},
                       {"width", 8192},
                       {"height", 4096},
                       {"format", "Y8"},
                       {"requestor", "r"}}},
                     {"slowAllocations", json::array()},
                     {"halPoolItems", json::array()}};
        // Per step: 2 GiB of own buffers, 30 s of slow allocations, and 2048 HAL pool items
        // of 2^49 bytes together: 512 items 3 bytes short of 2^40 and 1536 of 1 byte.
        for (int k = 0; k < 4; ++k) {
            // Four delays of 7500 ms give the 30 s while each stays under the limit of 8000 ms for
            // a single allocation.
            step["slowAllocations"].push_back({{"buffer", k}, {"delayMs", 7500}});
        }
        for (int k = 0; k < 8; ++k) {
            // The step number is part of the name because item names must differ across steps too.
            // The three bytes missing from each large item make room for the small ones: 512 x 3 =
            // 1536, which is what the 1536 one-byte items add.
            step["halPoolItems"].push_back(
                {{"itemName", std::to_string(i) + "-" + std::to_string(k)},
                 {"userName", "u"},
                 {"size", k < 2 ? (uint64_t{1} << 40) - 3 : 1},
                 {"count", 256}});
        }
        steps.push_back(step);
    }
    // Eight captures of 2^26 pixels come to 536870912, the whole amount allowed.
    for (int i = 0; i < 8; ++i) {
        steps.push_back({{"step", "capture"},
                         {"name", "c" + std::to_string(i)},
                         {"width", 8192},
                         {"height", 8192}});
    }
    steps.push_back({{"step", "close"}});
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("scenario.json");
    WriteText(path, json{{"steps", steps}}.dump());
    const RunResult run = Cambuf({"scenario", path});
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST(Command, BadInputsAreNamedOnStderrWithTheirReason) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::vector<uint8_t> block = BlockBuilder().Build(cambuf_test::SampleBlock());
    const cambuf_test::Capture capture = cambuf_test::MakeCapture(320, 240, block);
    ASSERT_TRUE(capture.ok) << capture.error;
    // What lies in this folder is itself an input, since one case inspects the whole folder. It
    // finds the block and the cut JPEG by their extensions, so another file named *.jpg or *.block
    // here would become part of that case.
    const std::string blockFile = dir.File("capture.block");
    const std::string textFile = dir.File("notes.txt");
    const std::string cutJpeg = dir.File("cut.jpg");
    const std::string badScenario = dir.File("bad.json");
    WriteFile(blockFile, block);
    WriteText(textFile, "hello\n");
    // Half of a valid capture still starts as a JPEG does, so it has to be reported as truncated
    // and not as an unknown kind of file.
    const size_t half = capture.jpeg.size() / 2;
    WriteFile(cutJpeg, std::vector<uint8_t>(capture.jpeg.begin(), capture.jpeg.begin() + half));
    WriteText(badScenario, R"({"steps":[{"step":"open","scene":1e400}]})");
    const std::string emptyDir = dir.File("nothing");
    std::filesystem::create_directory(emptyDir);
    // The file makes the folder non-empty while its name has none of the accepted extensions, so
    // the refusal is about finding no capture and not about finding no files.
    WriteText(emptyDir + "/Info_capture", "a report, no capture\n");

    struct BadInput {
        const char* name;
        std::vector<std::string> args;
        std::string input;  // the file on standard input, if any
        int status;
        // An empty string is found in any text, so a case that leaves this empty checks nothing on
        // stderr, unlike an empty `out`.
        std::string err;  // a part of stderr
        std::string out;  // a part of stdout; stdout must be empty when this is
    };
    // In the folder case one input is good and one is not: the block is still printed on stdout,
    // the cut JPEG is named on stderr, and the exit status is 2 for the whole run. For standard
    // input the messages must say "standard input" where a path would stand.
    const std::vector<BadInput> cases = {
        {"no subcommand", {}, "", 2, "a subcommand is required; the subcommands are formats", ""},
        {"unknown subcommand", {"bogus"}, "", 2, "unknown subcommand \"bogus\"", ""},
        {"unknown option", {"--bogus"}, "", 2, "--bogus", ""},
        {"unknown option of a subcommand",
         {"formats", "--no-such-flag"},
         "",
         2,
         "--no-such-flag",
         ""},
        {"usage under the program's name", {"--help"}, "", 0, "", "Usage: cambuf [OPTIONS]"},
        {"version", {"--version"}, "", 0, "", "cambuf 0.1.0, camera buffer library 0.1.0"},
        {"missing file",
         {"inspect", dir.File("missing.jpg")},
         "",
         2,
         dir.File("missing.jpg") + ": No such file or directory",
         ""},
        {"a folder: each capture in it on its own",
         {"inspect", dir.File("")},
         "",
         2,
         cutJpeg + ": truncated JPEG",
         "capture.block: memory-information block"},
        {"a folder without captures",
         {"inspect", emptyDir},
         "",
         2,
         emptyDir + ": no JPEG or block file (*.jpg, *.jpeg, *.block) in this folder",
         ""},
        {"a text file",
         {"inspect", textFile},
         "",
         2,
         textFile + ": not a JPEG (no FF D8 at its start), nor a block",
         ""},
        {"a JPEG cut in half",
         {"inspect", cutJpeg},
         "",
         2,
         cutJpeg + ": truncated JPEG: " + std::to_string(half) + " bytes of at least",
         ""},
        {"a block on standard input",
         {"inspect", "-"},
         blockFile,
         0,
         "",
         "standard input: memory-information block"},
        {"a text on standard input",
         {"inspect", "-", "--json"},
         textFile,
         2,
         "standard input: not a JPEG",
         ""},
        {"a scenario on standard input",
         {"scenario", "-"},
         badScenario,
         2,
         "standard input: steps[0].scene: a number too large",
         ""},
        {"the calculator's refusal",
         {"geometry", "64", "2", "BLOB"},
         "",
         2,
         "refused: status 0x80010f02",
         ""},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = Cambuf(c.args, c.input);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // Refusals are held to an empty stdout, so a script reading it cannot mistake a diagnostic
        // for a result. The folder case is the exception and lists the text it expects.
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
    }
}

// Checks the exit statuses alone; the wording is covered by the cases above. The last entry names
// a valid subcommand but leaves out its file.
TEST(Command, UsageErrorsExitWithStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"no-such-command"}, {"formats", "--no-such-flag"}, {"inspect"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(Cambuf(args).status, 2);
    }
    // Asking for help also ends parsing early, yet it counts as success and must not share the
    // status of a usage error.
    EXPECT_EQ(Cambuf({"--help"}).status, 0);
}

}  // namespace
