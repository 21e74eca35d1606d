// `cambuf geometry` beside the library's own allocation in this process: the geometry it prints
// is the one AllocCamBuffer gets, also where the allocation replaces the dimensions it was given.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CameraBufferInterface.h"
#include "Subprocess.h"

namespace {

using cambuf_test::Cambuf;
using cambuf_test::RunResult;
using nlohmann::json;

// One row feeds two sides: format goes to the tool as text, while code goes to AllocCamBuffer as a
// number. Both must mean the same format, as "0x10d" and 0x10D do, or the comparison sets two
// different layouts side by side.
struct AllocationCase {
    uint32_t width;
    uint32_t height;
    const char* format;  // as given on the command line
    uint32_t code;
    uint64_t usage;
    // Set by hand, and true in the rows below whose width or height is 0. It decides whether
    // laidOutAs has to be present or absent.
    bool replaced;  // the allocation lays out 1 x 1 instead
};

// Usage is written in decimal, so 0x1000 reaches the tool as "4096". The --json flag is left out
// so that a caller can ask for either form of output.
std::vector<std::string> GeometryArgs(const AllocationCase& c) {
    return {"geometry", std::to_string(c.width), std::to_string(c.height), c.format,
            "--usage",  std::to_string(c.usage)};
}

// Each row runs the tool twice, as JSON and as text, and holds both answers against one buffer
// allocated here from the same numbers.
TEST(GeometryCommand, PrintsWhatAnAllocationGets) {
    const std::vector<AllocationCase> cases = {
        {0, 1080, "0x10d", 0x10D, 0, true},
        {1920, 0, "YUV420_PLANAR_VU", 0x10F, 0, true},
        {0, 0, "PIXEL64", 0x109, 0x1000, true},
        // The calculator alone refuses a single-row format of no rows; the allocation has one.
        {640, 0, "OPAQUE", 0x103, 0, true},
        {0, 16, "FBCD_FULL", 0x312, 0x2000000, true},
        {1920, 1080, "YUV420_SP_A", 0x10D, 0, false},
        {333, 77, "TNR_2PASS", 0x305, 0, false},
    };
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(GeometryArgs(c)));
        std::vector<std::string> args = GeometryArgs(c);
        args.push_back("--json");
        const RunResult run = Cambuf(args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // With exceptions turned off, bad JSON yields a discarded value instead of a throw, and
        // the is_object check then fails with the raw output shown.
        const json answer = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out;

        const std::shared_ptr<PelkCamera::ICameraBuffer> buffer =
            PelkCamera::CameraBufferInterface::AllocCamBuffer(c.width, c.height, c.code, c.usage,
                                                              "geometry-allocation-test");
        // This has to be fatal, since the lines below dereference the buffer.
        ASSERT_TRUE(buffer) << "the platform device is not there";
        // The top-level width and height stay as requested: for 0 x 1080 they are 0 and 1080, and
        // the replaced dimensions appear under laidOutAs.
        EXPECT_EQ(answer["width"], c.width);
        EXPECT_EQ(answer["height"], c.height);
        EXPECT_EQ(answer["size"], buffer->GetSize());
        EXPECT_EQ(answer["stride"], buffer->GetStride());
        EXPECT_EQ(answer["byteStride"], buffer->GetByteStride());
        EXPECT_EQ(answer["uStride"], buffer->GetUStride());
        EXPECT_EQ(answer["vStride"], buffer->GetVStride());
        EXPECT_EQ(answer["uOffset"], buffer->GetUOffset());
        EXPECT_EQ(answer["vOffset"], buffer->GetVOffset());
        // This comes before the lookups below because indexing a const json object with a missing
        // key is undefined.
        ASSERT_EQ(answer.contains("laidOutAs"), c.replaced) << run.out;
        if (c.replaced) {
            EXPECT_EQ(answer["laidOutAs"]["width"], buffer->GetWidth());
            EXPECT_EQ(answer["laidOutAs"]["height"], buffer->GetHeight());
        }

        const RunResult text = Cambuf(GeometryArgs(c));
        ASSERT_EQ(text.status, 0) << text.out << text.err;
        // Comparing the search result with the flag works both ways: the note must appear for a
        // replaced row and must be missing for any other.
        EXPECT_EQ(
            text.out.find("laid out as 1 x 1: an allocation replaces a width or height of 0") !=
                std::string::npos,
            c.replaced)
            << text.out;
        EXPECT_NE(text.out.find("size        " + std::to_string(buffer->GetSize()) + " bytes"),
                  std::string::npos)
            << text.out;
    }
}

// Dimensions the allocation refuses before laying anything out are refused by the tool too,
// whatever the calculator alone would make of them; its reason follows where it has one.
TEST(GeometryCommand, RefusesWhatAnAllocationRefuses) {
    struct TooLarge {
        AllocationCase allocation;
        // The expected length of the reason array: 1 for the allocation's refusal alone, 2 when
        // the calculator adds its own.
        size_t reasons;
    };
    // The limit 0x40000000 is 1073741824, so 2000000000 exceeds it, and 0x40000001 is the smallest
    // value that does.
    const std::vector<TooLarge> cases = {
        {{2000000000, 1, "BLOB", 0x101, 0, false}, 1},
        {{16, 0x40000001, "Y8", 0x116, 0, false}, 2},
        {{4294967295u, 4294967295u, "PIXEL64", 0x109, 0, false}, 2},
    };
    for (const TooLarge& c : cases) {
        std::vector<std::string> args = GeometryArgs(c.allocation);
        args.push_back("--json");
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_FALSE(PelkCamera::CameraBufferInterface::AllocCamBuffer(
            c.allocation.width, c.allocation.height, c.allocation.code, c.allocation.usage,
            "geometry-allocation-test"));
        const RunResult run = Cambuf(args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        const json answer = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out;
        // Fatal, so that element 0 is known to exist before it is read.
        ASSERT_EQ(answer["reason"].size(), c.reasons) << run.out;
        EXPECT_EQ(answer["reason"][0],
                  "an allocation refuses a width or height above 0x40000000: size is overflow! "
                  "inWidth(" +
                      std::to_string(c.allocation.width) + "), inHeight(" +
                      std::to_string(c.allocation.height) + ")");
    }
}

// A refusal says why on stdout through the calculator's own reason, and nothing of the library's
// log reaches stderr.
TEST(GeometryCommand, RefusalGivesTheCalculatorsReasonAlone) {
    struct Refusal {
        // Only what follows the subcommand; the loop adds "geometry" in front and "--json" at the
        // end.
        std::vector<std::string> args;
        std::string reason;
    };
    // The expected texts give usage in hex but format in decimal, so 0x999 shows up as 2457.
    // Without --usage the reported usage is 0x0.
    const std::vector<Refusal> cases = {
        {{"1920", "1080", "FBCD_FULL"},
         "Get Size And Dimensions fail, unsupported usage(0x0), format(786)"},
        {{"100", "2", "BLOB"},
         "buffer with BLOB or OPAQUE must have height 1! height(2), format(257)"},
        {{"64", "64", "0x999"}, "Get Size And Dimensions fail, unsupported format(2457)"},
        {{"0", "5", "FBCD_PAYLOAD", "--usage", "0x3000000"},
         "Get Size And Dimensions fail, unsupported usage(0x3000000), format(783)"},
    };
    for (const Refusal& c : cases) {
        std::vector<std::string> args = {"geometry"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--json");
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult run = Cambuf(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.find("[CBA]"), std::string::npos) << run.err;
        const json answer = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out;
        // The whole array is compared, so a second reason would fail the case too, even for the
        // row with width 0.
        EXPECT_EQ(answer["reason"], json::array({c.reason})) << run.out;
    }
}

}  // namespace
