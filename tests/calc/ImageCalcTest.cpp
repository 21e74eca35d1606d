// The geometry calculator: layouts of the format table, the refusals and their messages, the
// formats computed as another one, and the inputs whose sizes do not fit 32 bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CameraBufferFormats.h"
#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "CameraImageCalc.h"
#include "LogCapture.h"
#include "LogText.h"

namespace {

using PelkCamera::CAMERA_BUFFER_E_INVALID;
using PelkCamera::CAMERA_BUFFER_OK;
using PelkCamera::CameraHandle;
using PelkCamera::CameraImageCalc;

// Lines under other tags are ignored by CalcLines, so the line counts below cover the calculator's
// own messages and nothing else the process logs.
constexpr const char* kTag = "CameraBufferImageCalc";
// Handles are created with this requestor and HandleAndRequestor repeats it in the expected text,
// so the two must stay the same string.
constexpr const char* kRequestor = "calc-test";
constexpr int kPrioError = 6;
// On the compressed raw formats this bit adds two rows. In the 775 example 3504 · 3000 = 10512000
// bytes round up to 10514432, and 3504 · 3002 = 10519008 round up to 10522624.
constexpr uint64_t kUsageBit33 = 1ULL << 33;
// With this bit set GetImageAttr returns OK and keeps the geometry the caller put into the handle,
// whatever the format.
constexpr uint64_t kUsageBit36 = 1ULL << 36;

// What a computation may change, and the inputs it must give back.
struct HandleFields {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint64_t usage;
    uint64_t size;
    uint64_t imageSize;
    uint32_t stride;
    uint32_t sliceHeight;
    uint32_t byteStride;
    uint32_t uStride;
    uint32_t vStride;
    uint64_t uOffset;
    uint64_t vOffset;

    // Compares by field and leaves out the handle's identity, so two different handles can be held
    // against each other. A field added to the struct must be added here, in PrintTo and in
    // FieldsOf, or a change to it goes unnoticed.
    bool operator==(const HandleFields& o) const {
        return width == o.width && height == o.height && format == o.format && usage == o.usage &&
               size == o.size && imageSize == o.imageSize && stride == o.stride &&
               sliceHeight == o.sliceHeight && byteStride == o.byteStride && uStride == o.uStride &&
               vStride == o.vStride && uOffset == o.uOffset && vOffset == o.vOffset;
    }
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of HandleFields; otherwise a failed comparison prints raw bytes. The switch back to std::dec
// matters because the stream keeps its base, and the sizes after the usage would come out in hex.
void PrintTo(const HandleFields& f, std::ostream* out) {
    *out << "{w " << f.width << ", h " << f.height << ", format " << f.format << ", usage 0x"
         << std::hex << f.usage << std::dec << ", size " << f.size << ", imageSize " << f.imageSize
         << ", stride " << f.stride << ", sliceHeight " << f.sliceHeight << ", byteStride "
         << f.byteStride << ", uStride " << f.uStride << ", vStride " << f.vStride << ", uOffset "
         << f.uOffset << ", vOffset " << f.vOffset << "}";
}

// The initialisers are matched to the struct by position alone. Several neighbours share a type,
// so swapping two of them, uOffset and vOffset for example, still compiles and would mislabel the
// values in failure messages.
HandleFields FieldsOf(const CameraHandle& h) {
    return {h.m_width,     h.m_height,  h.m_format,      h.m_usage,      h.m_size,
            h.m_imageSize, h.m_stride,  h.m_sliceHeight, h.m_byteStride, h.m_uStride,
            h.m_vStride,   h.m_uOffset, h.m_vOffset};
}

// Values no layout produces, put into every geometry field to show which ones a computation
// leaves alone.
constexpr uint64_t kMark64 = 0x5EED00005EEDULL;
// Far enough from the top of 32 bits that the small additions in MarkGeometry do not wrap.
constexpr uint32_t kMark32 = 0x5EED5EED;

// Each field gets a value of its own, so a computation that copies one field into another shows up
// as well as one that writes a new value. Width, height, format and usage are inputs and stay as
// they are. Take the FieldsOf snapshot after this call, not before.
void MarkGeometry(CameraHandle& h) {
    h.m_size = kMark64;
    h.m_imageSize = kMark64 + 1;
    h.m_stride = kMark32;
    h.m_sliceHeight = kMark32 + 1;
    h.m_byteStride = kMark32 + 2;
    h.m_uStride = kMark32 + 3;
    h.m_vStride = kMark32 + 4;
    h.m_uOffset = kMark64 + 2;
    h.m_vOffset = kMark64 + 3;
}

// The text holds the address of `h`, so it has to be built from the very handle that was computed.
// A copy with the same fields would not match the logged line.
std::string HandleAndRequestor(const CameraHandle& h) {
    return "handle(" + testsupport::LowAddrText(&h) + "), requestor(" + kRequestor + ")";
}

// GetImageAttr logs this line in addition to the one that gives the reason, so a refusal through
// it leaves two lines, while a calculator called directly leaves one.
std::string ImageAttrFailText(const CameraHandle& h) {
    return "Get Size And Dimensions fail! ret(" + std::to_string(CAMERA_BUFFER_E_INVALID) + "), " +
           HandleAndRequestor(h);
}

// Width, height and usage are read from the handle after the call, which works because a refusal
// gives the inputs back. The format is passed separately, since an alias is logged as the format
// it is laid out as: a handle of 0x10C reads format(269) in the message.
std::string OverflowText(const CameraHandle& h, uint32_t format) {
    // Room for "0x", the 16 digits of a 64-bit value and the terminator, 19 characters at most.
    char usage[32];
    snprintf(usage, sizeof(usage), "0x%lx", static_cast<unsigned long>(h.m_usage));
    return "Get Size And Dimensions fail, size overflow! width(" + std::to_string(h.m_width) +
           "), height(" + std::to_string(h.m_height) + "), format(" + std::to_string(format) +
           "), usage(" + usage + "), " + HandleAndRequestor(h);
}

// Lines of the calculator's tag.
std::vector<testsupport::LogLine> CalcLines(const testsupport::LogCapture& log) {
    return log.Matching("", kTag);
}

// Exactly one error line of the calculator that reads "<method><<line>>: [CBA]" + text; an
// empty `method` accepts any.
void ExpectOneError(const testsupport::LogCapture& log, const std::string& method,
                    const std::string& text) {
    // All lines are counted instead of stopping at the first match, so a message logged twice
    // fails too. Lines with another text are passed over; callers that allow no further line also
    // compare the size of CalcLines.
    size_t found = 0;
    for (const testsupport::LogLine& line : CalcLines(log)) {
        if (!testsupport::ReadsAs(line.msg, method, testsupport::kModuleText + text)) {
            continue;
        }
        ++found;
        // The priority is checked apart from the match, so a message logged at the wrong level is
        // reported as that and not as missing.
        EXPECT_EQ(line.prio, kPrioError) << line.msg;
    }
    EXPECT_EQ(found, 1U) << "missing: " << text << "\n" << log.Dump();
}

// GoogleTest builds a new fixture for each test, so every test starts with a capture of its own,
// while the calculator is the instance that Instance() hands out. Loops that count lines per case
// still have to clear the log themselves.
class ImageCalcTest : public ::testing::Test {
protected:
    std::shared_ptr<CameraHandle> NewHandle(uint32_t format, uint32_t width, uint32_t height,
                                            uint64_t usage = 0) {
        std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(kRequestor);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns the handle.
        EXPECT_TRUE(handle);
        handle->m_format = format;
        handle->m_width = width;
        handle->m_height = height;
        handle->m_usage = usage;
        return handle;
    }

    // Declared before the capture and therefore initialised first: whatever fetching the instance
    // may log comes before m_log exists.
    std::shared_ptr<CameraImageCalc> m_calc = CameraImageCalc::Instance();
    testsupport::LogCapture m_log;
};

// --- Layouts.

constexpr auto none = std::nullopt;

// Expected geometry after GetImageAttr; fields without a value are not checked.
struct Layout {
    // Left implicit so that the case tables can write a plain brace list. Values are matched by
    // position: trailing ones may be left off, and `none` skips one in the middle, as the 271 row
    // does for its image size.
    Layout(uint64_t size, std::optional<uint32_t> stride = none,
           std::optional<uint32_t> byteStride = none, std::optional<uint64_t> imageSize = none,
           std::optional<uint64_t> uOffset = none, std::optional<uint64_t> vOffset = none,
           std::optional<uint32_t> uStride = none)
        : size(size),
          stride(stride),
          byteStride(byteStride),
          imageSize(imageSize),
          uOffset(uOffset),
          vOffset(vOffset),
          uStride(uStride) {}

    // The one value a row cannot leave out; it is the size after GetImageAttr has rounded it up to
    // whole 4096-byte pages.
    uint64_t size;
    std::optional<uint32_t> stride;
    std::optional<uint32_t> byteStride;
    std::optional<uint64_t> imageSize;
    std::optional<uint64_t> uOffset;
    std::optional<uint64_t> vOffset;
    std::optional<uint32_t> uStride;  // the V stride always equals it
};

struct LayoutCase {
    const char* name;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint64_t usage;
    Layout expected;
};

// Runs every case through GetImageAttr on a handle of its own and requires that none of them logs
// anything. A refused case ends the helper at its ASSERT, so the rows after it are not reached in
// that run.
void ExpectLayouts(const std::vector<LayoutCase>& cases, const CameraImageCalc& calc,
                   const testsupport::LogCapture& log) {
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A handle reused from the previous row could pass with that row's values, because
        // calculators leave alone the fields their layout does not have.
        auto handle = CameraHandle::CreateCameraHandle(kRequestor);
        handle->m_format = c.format;
        handle->m_width = c.width;
        handle->m_height = c.height;
        handle->m_usage = c.usage;

        ASSERT_EQ(calc.GetImageAttr(*handle), CAMERA_BUFFER_OK) << log.Dump();

        const Layout& e = c.expected;
        EXPECT_EQ(handle->m_size, e.size);
        // An expectation left empty means the row makes no statement about the field, not that the
        // field must be zero.
        if (e.stride) {
            EXPECT_EQ(handle->m_stride, *e.stride);
        }
        if (e.byteStride) {
            EXPECT_EQ(handle->m_byteStride, *e.byteStride);
        }
        if (e.imageSize) {
            EXPECT_EQ(handle->m_imageSize, *e.imageSize);
        }
        if (e.uOffset) {
            EXPECT_EQ(handle->m_uOffset, *e.uOffset);
        }
        if (e.vOffset) {
            EXPECT_EQ(handle->m_vOffset, *e.vOffset);
        }
        if (e.uStride) {
            EXPECT_EQ(handle->m_uStride, *e.uStride);
            EXPECT_EQ(handle->m_vStride, *e.uStride);
        }
        // The calculator of 770 and 771 pads width and height in the handle while it works, and an
        // alias is computed under another format. These checks show that the caller's inputs are
        // back afterwards.
        EXPECT_EQ(handle->m_width, c.width);
        EXPECT_EQ(handle->m_height, c.height);
        EXPECT_EQ(handle->m_format, c.format);
        EXPECT_EQ(handle->m_usage, c.usage);
        // No layout writes the slice height, so the zero of a new handle has to survive.
        EXPECT_EQ(handle->m_sliceHeight, 0U);
    }
    // Looked at once after the loop, since nothing clears the log between the rows and a stray
    // line from any of them is still there.
    EXPECT_TRUE(CalcLines(log).empty()) << log.Dump();
}

// The 271 row shows how the numbers hang together: luma is 640 · 480 = 307200 bytes, where the V
// plane starts; 320 · 240 = 76800 more give the U offset 384000; a second such plane ends at
// 460800, which rounds up to 113 pages, 462848. The 787 row takes eight fifths of 1280 · 720 =
// 921600, which is 1474560 and already a whole number of pages.
TEST_F(ImageCalcTest, WorkedExamplesHold) {
    // {size, stride, byteStride, imageSize, uOffset, vOffset, uStride}
    const std::vector<LayoutCase> cases = {
        {"269 1920x1080",
         0x10D,
         1920,
         1080,
         0,
         {3133440, 1920, 1920, 2073600, 2073600, 2073600, 1920}},
        {"269 stride aligned to 256",
         0x10D,
         1920,
         1080,
         0x1000,
         {3334144, 2048, 2048, 2211840, 2211840, 2211840, 2048}},
        {"269 exact rows",
         0x10D,
         1920,
         1080,
         0x30,
         {3112960, 1920, 1920, 2073600, 2073600, 2073600, 1920}},
        {"269 packed rows",
         0x10D,
         1920,
         1080,
         0x800,
         {3112960, 1920, 1920, 2073600, 2073600, 2073600, 1920}},
        {"771 on padded dimensions",
         0x303,
         1920,
         1080,
         0,
         {6389760, 1920, 3840, 4177920, 4177920, 4177920, 3840}},
        {"271 V plane first", 0x10F, 640, 480, 0, {462848, 640, 640, none, 384000, 307200, 320}},
        {"514 U plane first", 0x202, 640, 480, 0, {462848, 640, 640, none, 307200, 384000, 320}},
        {"261 rows aligned to 4", 0x105, 1000, 700, 0, {2867200, 1024, 4096, 2867200}},
        {"264 three bytes per pixel", 0x108, 1001, 3, 0, {12288, 1045, 3136, 9408}},
        {"775 compressed raw", 0x307, 4000, 3000, 0, {10514432, 3504, 3504}},
        {"775 two extra rows", 0x307, 4000, 3000, kUsageBit33, {10522624, 3504, 3504}},
        {"787 eight fifths", 0x313, 1280, 720, 0, {1474560, 1280, 1280, 921600}},
        {"784 payload and tail", 0x310, 1920, 1080, 0x2000000, {2617344, 1920, 1920}},
        {"785 payload and header", 0x311, 1920, 1080, 0x2000000, {2355200, 1920, 1920}},
        {"780 ten tenths", 0x30C, 1920, 1080, 0, {2076672, 1920, 1920}},
        {"781 eleven tenths", 0x30D, 1920, 1080, 0, {2281472, 1920, 1920}},
        {"257 height 1", 0x101, 100, 1, 0, {4096, 100, 100}},
        {"769 any height", 0x301, 100, 2, 0, {4096, 100, 100}},
    };
    ExpectLayouts(cases, *m_calc, m_log);
}

// The raw rows share one base: 4000 pixels pad to 4032, 8064 bytes, and 3000 rows make 24192000. A
// quarter more is 30240000 and rounds to 30240768; a sixteenth more is 25704000 and rounds to
// 25706496. The single-precision rows depend on tiny excesses: 33302 · 1.25 / 1.6667 is about
// 24976.0005, which float arithmetic takes as 24976, while double arithmetic would go on to the
// next multiple of 16, 24992.
TEST_F(ImageCalcTest, CalculatorsBeyondTheWorkedExamples) {
    // Worked out by hand from the format rules.
    const std::vector<LayoutCase> cases = {
        {"279 stride to 16 pixels", 0x117, 1000, 10, 0, {20480, 1008, 2016}},
        {"773 second pass", 0x305, 1920, 1080, 0, {4702208, 1920, 3840, 4147200}},
        {"274 row rule only", 0x112, 4000, 3000, 0, {24195072, 4032, 8064, 24192000}},
        {"777 plus a quarter", 0x309, 4000, 3000, 0, {30240768, 4032, 8064}},
        {"778 plus a sixteenth", 0x30A, 4000, 3000, 0, {25706496, 4032, 8064}},
        {"779 plus both", 0x30B, 4000, 3000, 0, {31752192, 4032, 8064}},
        {"783 budget 53", 0x30F, 1920, 1080, 0x1000000, {1748992, 1920, 1920}},
        {"786 budget 53, tail of its own", 0x312, 1920, 1080, 0x1000000, {2531328, 1920, 1920}},
        {"786 budget 74", 0x312, 1920, 1080, 0x4000000, {3289088, 1920, 1920}},
        {"774 ratio 1.25", 0x306, 4000, 3000, 0, {12001280, 4000, 4000}},
        {"776 ratio 1.6667", 0x308, 4000, 3000, 0, {9027584, 3008, 3008}},
        {"788 double", 0x314, 1280, 720, 0, {1843200, 1280, 1280, 921600}},
        {"278 as the row rule", 0x116, 1280, 720, 0, {921600, 1280, 1280, 921600}},
        {"782 twelve tenths", 0x30E, 1920, 1080, 0, {2490368, 1920, 1920}},
        {"265 eight bytes, rows to 2", 0x109, 100, 3, 0, {4096, 128, 1024, 3072}},
        {"267 stride to 256, rows to 8", 0x10B, 1000, 7, 0x1000, {16384, 1024, 2048, 14336}},
        // Two bytes per sample: the chroma's 384 rows at the luma's 2048 bytes, not 768
        // half-width rows of 512 (which would end 393216 bytes short of the plane).
        {"770 stride to 256: the chroma plane holds its rows",
         0x302,
         1000,
         750,
         0x1000,
         {2359296, 1024, 2048, 1572864, 1572864, 1572864, 2048}},
        // One byte per sample, but a width just past 512 rounds its rows up to 768 bytes, more
        // than twice roundUp(W/2, 256).
        {"269 stride to 256, exact rows: the chroma plane holds its rows",
         0x10D,
         513,
         32,
         0x1010,
         {36864, 768, 768, 24576, 24576, 24576, 768}},
        {"269 one chroma row more than half, also for even heights",
         0x10D,
         4096,
         2,
         0x800,
         {16384, 4096, 4096, 8192, 8192, 8192, 4096}},
        {"770 chroma rows: half the padded height cut to 32, plus 32",
         0x302,
         64,
         96,
         0,
         {20480, 64, 128, 12288, 12288, 12288, 128}},
        // Widths where double precision would round the line up by 16 more bytes.
        {"775 in single precision", 0x307, 21413, 1, 0, {20480, 18736, 18736}},
        {"776 in single precision", 0x308, 33302, 1, 0, {28672, 24976, 24976}},
    };
    ExpectLayouts(cases, *m_calc, m_log);
}

// --- The format list.

// The public list names every format of the calculator's table (both come of one table): each
// listed code finds its row and lays out a buffer.
TEST_F(ImageCalcTest, EveryListedFormatFindsItsCalculatorRow) {
    const auto& table = CameraImageCalc::SizeCalcTable();
    for (const PelkCamera::CameraFormatName& format : PelkCamera::CAMERA_FORMATS) {
        SCOPED_TRACE(format.name);
        const auto row = table.find(format.code);
        // The row is dereferenced below, so a missing one has to end the test here.
        ASSERT_NE(row, table.end());
        EXPECT_STREQ(PelkCamera::CameraFormatNameOf(format.code), format.name);
        // One row, a block mode for the formats that need one: every calculator has what it needs.
        auto handle = NewHandle(format.code, 64, 1, 0x1000000);
        // Called through the row and not through GetImageAttr, so a code that the table ties to a
        // calculator of another family fails here with that calculator's own refusal.
        ASSERT_EQ(row->second.calculator(*handle), CAMERA_BUFFER_OK) << m_log.Dump();
        EXPECT_GT(handle->m_size, 0U);
    }
    // A code outside the list gives a null pointer, not an empty string, so callers have to check
    // the result before they print it.
    EXPECT_EQ(PelkCamera::CameraFormatNameOf(PelkCamera::CAMERA_FORMAT_YUV420_ALIAS), nullptr);
    EXPECT_EQ(PelkCamera::CameraFormatNameOf(0x999), nullptr);
}

// A name is its constant's name without the prefix, so a caller reading a listing finds the
// constant to write.
TEST_F(ImageCalcTest, ListedNamesAreTheConstantNames) {
// Builds both halves from one word: NAMED(Y8) becomes { PelkCamera::CAMERA_FORMAT_Y8, "Y8" }. The
// expected name therefore cannot drift from the constant, and a misspelt one does not compile.
#define NAMED(suffix) \
    { PelkCamera::CAMERA_FORMAT_##suffix, #suffix }
    const PelkCamera::CameraFormatName constants[] = {
        NAMED(BLOB),
        NAMED(OPAQUE),
        NAMED(BYTES),
        NAMED(PIXEL32_A),
        NAMED(PIXEL32_B),
        NAMED(PIXEL32_C),
        NAMED(PIXEL24),
        NAMED(PIXEL64),
        NAMED(PIXEL32_D),
        NAMED(PIXEL16_A),
        NAMED(PIXEL16_B),
        NAMED(PIXEL16_C),
        NAMED(YUV420_SP_A),
        NAMED(YUV420_SP_B),
        NAMED(YUV420_SP_C),
        NAMED(YUV420_SP16_A),
        NAMED(YUV420_SP16_B),
        NAMED(YUV420_PLANAR_VU),
        NAMED(YUV420_PLANAR_UV),
        NAMED(TNR_2PASS),
        NAMED(RAW16_A),
        NAMED(RAW16_B),
        NAMED(RAW_PLUS_QUARTER),
        NAMED(RAW_PLUS_SIXTEENTH),
        NAMED(RAW_PLUS_BOTH),
        NAMED(RAW_COMPRESS_125),
        NAMED(RAW_COMPRESS_143),
        NAMED(RAW_COMPRESS_167),
        NAMED(Y8),
        NAMED(Y8_EIGHT_FIFTHS),
        NAMED(Y8_DOUBLE),
        NAMED(Y16),
        NAMED(FBCD1X_10),
        NAMED(FBCD1X_11),
        NAMED(FBCD1X_12),
        NAMED(FBCD_PAYLOAD),
        NAMED(FBCD_WITH_TAIL),
        NAMED(FBCD_WITH_HEADER),
        NAMED(FBCD_FULL),
    };
#undef NAMED
    // The loop below looks up the constants in the list but not the other way round. Comparing the
    // counts catches a format that was added to the list and not to this table.
    EXPECT_EQ(std::size(constants), PelkCamera::CAMERA_FORMATS.size());
    for (const PelkCamera::CameraFormatName& constant : constants) {
        SCOPED_TRACE(constant.name);
        const char* listed = PelkCamera::CameraFormatNameOf(constant.code);
        ASSERT_NE(listed, nullptr);
        EXPECT_STREQ(listed, constant.name);
    }
}

// The entries a tool lists agree with the table and with the layouts the calculators produce.
TEST_F(ImageCalcTest, FormatEntriesDescribeTheirLayouts) {
    // Entries and CAMERA_FORMATS are compared by index, so both have to keep the same order; a
    // reordering of one alone fails on the names.
    const auto& entries = CameraImageCalc::FormatEntries();
    const auto& table = CameraImageCalc::SizeCalcTable();
    for (size_t i = 0; i < entries.size(); ++i) {
        const CameraImageCalc::FormatEntry& entry = entries[i];
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.code, PelkCamera::CAMERA_FORMATS[i].code);
        EXPECT_STREQ(entry.name, PelkCamera::CAMERA_FORMATS[i].name);
        // at() throws for a code without a row, which GoogleTest reports as a failure of this
        // test.
        const CameraImageCalc::SizeCalc& row = table.at(entry.code);
        EXPECT_EQ(entry.bitsPerPixel, 8 * row.bytesPerPixel);
        // Block formats are recognised by the calculator their row points to. A format laid out by
        // GetFbcd1xSizeAndStride has a different pointer and is expected to report 1 x 1 like the
        // row formats.
        const bool blocks = row.calculator == &CameraImageCalc::GetFbcdSizeAndStride;
        EXPECT_EQ(entry.blockWidth, blocks ? 64U : 1U);
        EXPECT_EQ(entry.blockHeight, blocks ? 16U : 1U);

        // Chroma planes show in the offsets: one interleaved plane at one offset, two planes at
        // two. The second pass adds its plane without an offset of its own.
        // Rows enough for two chroma rows; BLOB and OPAQUE describe a single row.
        const bool singleRow = entry.code == PelkCamera::CAMERA_FORMAT_BLOB ||
                               entry.code == PelkCamera::CAMERA_FORMAT_OPAQUE;
        // The usage carries one block mode, because the block formats are refused without it.
        auto handle = NewHandle(entry.code, 640, singleRow ? 1 : 4, 0x1000000);
        ASSERT_EQ(m_calc->GetImageAttr(*handle), CAMERA_BUFFER_OK) << m_log.Dump();
        // Reads zero as "no chroma", which holds because the handle is new and the calculators
        // without chroma planes do not touch the offsets. On a marked or reused handle this would
        // count planes that are not there.
        const bool chroma = handle->m_uOffset != 0;
        // Equal offsets mean one interleaved plane, different ones two. 269 has U and V at the
        // same offset and so 2 planes in all; 271 has them apart and so 3.
        const uint32_t chromaPlanes = !chroma ? 0 : handle->m_uOffset == handle->m_vOffset ? 1 : 2;
        const uint32_t passPlanes = entry.code == PelkCamera::CAMERA_FORMAT_TNR_2PASS ? 1 : 0;
        // The leading 1 is the luma or only plane, which each format has.
        EXPECT_EQ(entry.planes, 1 + chromaPlanes + passPlanes);
    }
}

// Packed rows show each format's bytes per pixel directly: byte stride = B · width.
TEST_F(ImageCalcTest, EachFormatUsesItsBytesPerPixel) {
    struct Case {
        uint32_t format;
        uint32_t bytesPerPixel;
    };
    // BLOB, OPAQUE, BYTES, the compressed raw and the block formats are not in this table, because
    // their byte stride does not follow from bytes per pixel times width.
    const Case cases[] = {
        {0x105, 4}, {0x106, 4}, {0x107, 4}, {0x108, 3}, {0x109, 8}, {0x10A, 4}, {0x10B, 2},
        {0x10D, 1}, {0x10E, 1}, {0x10F, 1}, {0x111, 2}, {0x112, 2}, {0x114, 2}, {0x116, 1},
        {0x117, 2}, {0x201, 1}, {0x202, 1}, {0x302, 2}, {0x303, 2}, {0x304, 2}, {0x305, 2},
        {0x309, 2}, {0x30A, 2}, {0x30B, 2}, {0x313, 1}, {0x314, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        // 64 pixels: already a multiple of every alignment the formats apply to the width.
        auto handle = NewHandle(c.format, 64, 2, 0x800);
        ASSERT_EQ(m_calc->GetImageAttr(*handle), CAMERA_BUFFER_OK) << m_log.Dump();
        // For 0x108 this is 64 · 3 = 192 bytes. The stride checked next counts pixels and stays 64
        // for all of them, so a mix-up of the two units fails for every format with more than one
        // byte per pixel.
        EXPECT_EQ(handle->m_byteStride, 64 * c.bytesPerPixel);
        EXPECT_EQ(handle->m_stride, 64U);
    }
}

// The formats the table leaves out, and 260 without the usages that make it 269.
TEST_F(ImageCalcTest, FormatsOutsideTheTableAreRefused) {
    // Mostly the gaps between and around the codes of the table, plus zero and the largest 32-bit
    // value. 0x104 belongs here because the usage given below, 0x10, is not one of those that turn
    // it into 269.
    const uint32_t formats[] = {0,     0x100, 0x102, 0x104, 0x110, 0x113,     0x115,
                                0x118, 0x200, 0x203, 0x300, 0x315, 0xFFFFFFFF};
    for (uint32_t format : formats) {
        SCOPED_TRACE("format " + std::to_string(format));
        // Cleared for each case, since the checks at the end of the loop count the lines of a
        // single refusal.
        m_log.Clear();
        auto handle = NewHandle(format, 640, 480, 0x10);
        MarkGeometry(*handle);
        const HandleFields before = FieldsOf(*handle);

        EXPECT_EQ(m_calc->GetImageAttr(*handle), CAMERA_BUFFER_E_INVALID);

        EXPECT_EQ(FieldsOf(*handle), before);
        // The message prints the format as a signed number, so the cast in the expected text is
        // needed: 0xFFFFFFFF reads as format(-1).
        ExpectOneError(m_log, "GetSizeAndDimensions",
                       "Get Size And Dimensions fail, unsupported format(" +
                           std::to_string(static_cast<int>(format)) + "), " +
                           HandleAndRequestor(*handle));
        ExpectOneError(m_log, "GetImageAttr", ImageAttrFailText(*handle));
        // One line with the reason and one from GetImageAttr; the count makes sure that nothing
        // else was logged. The order of the two is not checked.
        EXPECT_EQ(CalcLines(m_log).size(), 2U) << m_log.Dump();
    }
}

TEST_F(ImageCalcTest, CalculatorRefusalsNameTheirInputsAndChangeNothing) {
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t height;
        uint64_t usage;
        const char* method;
        std::string text;  // before ", handle(...), requestor(...)"
    };
    // The block formats need exactly one of the mode bits 0x1000000, 0x2000000 and 0x4000000. No
    // bit, two bits and all three are refused alike, and the message repeats the whole usage,
    // including bits such as 0x30 that have no part in the refusal.
    const Case cases[] = {
        {"block mode missing", 0x30F, 1080, 0, "GetFbcdSizeAndStride",
         "Get Size And Dimensions fail, unsupported usage(0x0), format(783)"},
        {"two block modes", 0x312, 1080, 0x3000000, "GetFbcdSizeAndStride",
         "Get Size And Dimensions fail, unsupported usage(0x3000000), format(786)"},
        {"all block modes beside other bits", 0x310, 1080, 0x7000030, "GetFbcdSizeAndStride",
         "Get Size And Dimensions fail, unsupported usage(0x7000030), format(784)"},
        {"blob of two rows", 0x101, 2, 0, "GetByteSizeAndStride",
         "buffer with BLOB or OPAQUE must have height 1! height(2), format(257)"},
        {"opaque of no rows", 0x103, 0, 0, "GetByteSizeAndStride",
         "buffer with BLOB or OPAQUE must have height 1! height(0), format(259)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        auto handle = NewHandle(c.format, 1920, c.height, c.usage);
        MarkGeometry(*handle);
        const HandleFields before = FieldsOf(*handle);

        EXPECT_EQ(m_calc->GetImageAttr(*handle), CAMERA_BUFFER_E_INVALID);

        // The marks must still be in place: a calculator has to finish its checks before it stores
        // its first value, or put back what it changed.
        EXPECT_EQ(FieldsOf(*handle), before);
        ExpectOneError(m_log, c.method, c.text + ", " + HandleAndRequestor(*handle));
        ExpectOneError(m_log, "GetImageAttr", ImageAttrFailText(*handle));
        EXPECT_EQ(CalcLines(m_log).size(), 2U) << m_log.Dump();
    }
}

// The call that gives the reason computes and logs what GetImageAttr does; its reason is the
// refusal's line after the prefix, short of the handle and requestor that only the log needs.
TEST_F(ImageCalcTest, ReasonOfARefusalIsItsLoggedText) {
    // An empty reason stands for success, so one string gives both the expected status and the
    // expected text.
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t width;
        uint32_t height;
        uint64_t usage;
        std::string reason;  // empty: the computation goes through
    };
    const Case cases[] = {
        {"format outside the table", 0x999, 640, 480, 0,
         "Get Size And Dimensions fail, unsupported format(2457)"},
        {"260 without its usages", 0x104, 640, 480, 0x10,
         "Get Size And Dimensions fail, unsupported format(260)"},
        {"block mode missing", 0x312, 1920, 1080, 0,
         "Get Size And Dimensions fail, unsupported usage(0x0), format(786)"},
        {"blob of two rows", 0x101, 100, 2, 0,
         "buffer with BLOB or OPAQUE must have height 1! height(2), format(257)"},
        {"size past 32 bits", 0x10D, 0x10000, 0x10000, 0x1000,
         "Get Size And Dimensions fail, size overflow! width(65536), height(65536), "
         "format(269), usage(0x1000)"},
        {"an alias names the format it is laid out as", 0x10C, 0x10000, 0x10000, 0,
         "Get Size And Dimensions fail, size overflow! width(65536), height(65536), "
         "format(269), usage(0x0)"},
        {"laid out", 0x10D, 1920, 1080, 0, ""},
        {"caller's own geometry", 0x999, 640, 480, kUsageBit36, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = NewHandle(c.format, c.width, c.height, c.usage);
        // Two handles with the same inputs, one for each call. Running both calls on one handle
        // would let the second find the geometry the first one left.
        auto asked = NewHandle(c.format, c.width, c.height, c.usage);
        MarkGeometry(*plain);
        MarkGeometry(*asked);
        m_log.Clear();
        const int status = m_calc->GetImageAttr(*plain);
        std::vector<std::string> plainLines;
        for (const testsupport::LogLine& line : CalcLines(m_log)) {
            plainLines.push_back(line.msg);
        }
        // Without this the lines of the first call would be counted with those of the second.
        m_log.Clear();

        const CameraImageCalc::CalcStatus result = m_calc->GetImageAttrWithReason(*asked);

        EXPECT_EQ(result.status, c.reason.empty() ? CAMERA_BUFFER_OK : CAMERA_BUFFER_E_INVALID);
        EXPECT_EQ(result.status, status);
        // The reason is a character buffer read up to its terminator, so it has to be terminated
        // on success as well, where it must read as empty.
        EXPECT_EQ(std::string(result.reason.data()), c.reason);
        EXPECT_EQ(FieldsOf(*asked), FieldsOf(*plain));
        // The same lines, each naming its own handle.
        const auto lines = CalcLines(m_log);
        // ASSERT, because the loop below uses one index for both lists.
        ASSERT_EQ(lines.size(), plainLines.size()) << m_log.Dump();
        // The lines differ in the handle's address alone, so the address of the first handle is
        // replaced by that of the second and the rest has to match character by character.
        const std::string plainHandle = "handle(" + testsupport::LowAddrText(plain.get()) + ")";
        const std::string askedHandle = "handle(" + testsupport::LowAddrText(asked.get()) + ")";
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string text = plainLines[i];
            const size_t at = text.find(plainHandle);
            // Also requires that each line names its handle at all; replace() would throw for a
            // position that was not found.
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, plainHandle.size(), askedHandle);
            EXPECT_EQ(lines[i].msg, text);
        }
        if (!c.reason.empty()) {
            // The method is left open because the reasons come from different ones,
            // GetSizeAndDimensions for an unknown format and GetByteSizeAndStride for a blob of
            // two rows, for example.
            ExpectOneError(m_log, "", c.reason + ", " + HandleAndRequestor(*asked));
        }
    }
}

// A calculator called directly (not through the format table) for a format it has no rows for
// refuses it before it writes anything.
TEST_F(ImageCalcTest, CalculatorsRefuseAFormatOfAnotherFamily) {
    struct Case {
        const char* name;
        // A plain function pointer, which the calculators fit because they are static. The chroma
        // calculator takes its row count as a second argument and is wrapped in a lambda without
        // captures, which converts to this type.
        int (*calculate)(CameraHandle&);
        uint32_t format;
        uint64_t usage;
    };
    const Case cases[] = {
        {"row rule, outside the table", CameraImageCalc::GetSizeAndStride, 0x999, 0},
        {"4:2:0 for a blob", CameraImageCalc::GetSizeAndStride4Yuv420, 0x101, 0},
        {"chroma for a blob",
         [](CameraHandle& handle) { return CameraImageCalc::GetUvSizeAndStride(handle, 540); },
         0x101, 0},
        {"second pass, outside the table", CameraImageCalc::GetSizeAndStride4Tnr2Pass, 0x999, 0},
        {"Y8 for 4:2:0", CameraImageCalc::GetY8SizeAndStride, 0x10D, 0},
        {"Y16, outside the table", CameraImageCalc::GetY16SizeAndStride, 0x999, 0},
        {"compressed raw for 4:2:0", CameraImageCalc::GetRawCompressSizeAndStride, 0x10D, 0},
        {"raw16 for 4:2:0", CameraImageCalc::GetRaw16SizeAndStride, 0x10D, 0},
        {"block layout for 4:2:0", CameraImageCalc::GetFbcdSizeAndStride, 0x10D, 0x1000000},
        {"1x block layout for 4:2:0", CameraImageCalc::GetFbcd1xSizeAndStride, 0x10D, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        auto handle = NewHandle(c.format, 1920, 1080, c.usage);
        MarkGeometry(*handle);
        const HandleFields before = FieldsOf(*handle);

        EXPECT_EQ(c.calculate(*handle), CAMERA_BUFFER_E_INVALID);

        EXPECT_EQ(FieldsOf(*handle), before);
        // The calculators share one refusal, so the line carries the name of RefuseForeignFormat
        // and not that of the calculator called. The message therefore cannot tell which
        // calculator refused; the trace name does.
        ExpectOneError(m_log, "RefuseForeignFormat",
                       "format(" + std::to_string(c.format) +
                           ") is not laid out by this calculator, " + HandleAndRequestor(*handle));
        // One line and not two, because GetImageAttr is not involved and adds no line of its own.
        EXPECT_EQ(CalcLines(m_log).size(), 1U) << m_log.Dump();
    }
}

// --- Formats computed as another one.

TEST_F(ImageCalcTest, AliasesAreLaidOutAs269AndReadAsThemselvesAfterwards) {
    struct Case {
        uint32_t format;
        uint64_t usage;
    };
    // 0x10C is an alias with any of these usages, while 0x104 needs bit 0x20 or 0x40. The last
    // case sets both of them together with 0x1000, which must still align the stride as it does
    // for 269.
    const Case cases[] = {
        {0x10C, 0}, {0x10C, 0x1000}, {0x10C, 0x800}, {0x104, 0x20}, {0x104, 0x40}, {0x104, 0x1060},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " usage " + std::to_string(c.usage));
        // An odd height, so that a difference in how the chroma rows are rounded would show as
        // well.
        auto reference = NewHandle(0x10D, 1000, 701, c.usage);
        auto alias = NewHandle(c.format, 1000, 701, c.usage);
        ASSERT_EQ(m_calc->GetImageAttr(*reference), CAMERA_BUFFER_OK);
        ASSERT_EQ(m_calc->GetImageAttr(*alias), CAMERA_BUFFER_OK) << m_log.Dump();

        HandleFields expected = FieldsOf(*reference);
        // The format is the one field allowed to differ. It must be the caller's own code again,
        // although the layout was computed under 269.
        expected.format = c.format;
        EXPECT_EQ(FieldsOf(*alias), expected);
    }
}

TEST_F(ImageCalcTest, Format260WithoutItsUsagesIsUnsupported) {
    // None of these has bit 0x20 or 0x40. 0x10 and 0x80 are the bits on either side of them, which
    // a mask one bit too wide would let through.
    for (uint64_t usage : {0x0ULL, 0x10ULL, 0x80ULL, 0x1000ULL}) {
        SCOPED_TRACE("usage " + std::to_string(usage));
        m_log.Clear();
        auto handle = NewHandle(0x104, 640, 480, usage);
        EXPECT_EQ(m_calc->GetImageAttr(*handle), CAMERA_BUFFER_E_INVALID);
        // The refusal must not leave a substituted format behind either.
        EXPECT_EQ(handle->m_format, 0x104U);
        ExpectOneError(m_log, "GetSizeAndDimensions",
                       "Get Size And Dimensions fail, unsupported format(260), " +
                           HandleAndRequestor(*handle));
    }
}

// The calculator of 770 and 771 leaves the padded dimensions it worked on in the handle;
// GetImageAttr gives the caller's back.
TEST_F(ImageCalcTest, PaddedYuvCalculatorKeepsPaddedDimensionsUntilGetImageAttrRestores) {
    // Called without GetImageAttr, so nothing restores the inputs: 1000 comes back as 1024 and
    // 1080 as 1088. Code that calls this calculator directly has to save the dimensions itself if
    // it still needs them.
    auto direct = NewHandle(0x302, 1000, 1080);
    ASSERT_EQ(CameraImageCalc::GetSizeAndStride4Yuv420(*direct), CAMERA_BUFFER_OK);
    EXPECT_EQ(direct->m_width, 1024U);
    EXPECT_EQ(direct->m_height, 1088U);

    auto viaImageAttr = NewHandle(0x302, 1000, 1080);
    ASSERT_EQ(m_calc->GetImageAttr(*viaImageAttr), CAMERA_BUFFER_OK);
    EXPECT_EQ(viaImageAttr->m_width, 1000U);
    EXPECT_EQ(viaImageAttr->m_height, 1080U);
    // Restoring the dimensions must not touch the results that came from the padded ones: the
    // stride stays 1024 and the image size 2048 · 1088 = 2228224. m_size is not compared, since
    // GetImageAttr also rounds it up to whole pages.
    EXPECT_EQ(viaImageAttr->m_stride, direct->m_stride);
    EXPECT_EQ(viaImageAttr->m_imageSize, direct->m_imageSize);
}

// --- What a computation leaves alone.

TEST_F(ImageCalcTest, UsageBit36LeavesTheHandleUntouched) {
    struct Case {
        const char* name;
        uint32_t format;
        bool marked;
    };
    // Format 0 and a block format without a mode would be refused without bit 36. Their success
    // here shows that the bit is looked at before the format and the block mode are.
    const Case cases[] = {
        {"fresh handle", 0x10D, false},
        {"handle with geometry", 0x10D, true},
        {"format outside the table", 0, true},
        {"block format without a mode", 0x30F, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x1000 would align the stride to 256 in a normal computation, so a layout that ran in
        // spite of bit 36 would leave a trace in the fields.
        auto handle = NewHandle(c.format, 1920, 1080, kUsageBit36 | 0x1000);
        if (c.marked) {
            MarkGeometry(*handle);
        }
        const HandleFields before = FieldsOf(*handle);

        EXPECT_EQ(m_calc->GetImageAttr(*handle), CAMERA_BUFFER_OK);

        EXPECT_EQ(FieldsOf(*handle), before);
    }
    EXPECT_TRUE(CalcLines(m_log).empty()) << m_log.Dump();
}

// Each calculator writes only the fields of its own layout; the rest keep what they held.
TEST_F(ImageCalcTest, FieldsOutsideALayoutKeepTheirValues) {
    // Bits for the groups of fields that a layout may leave alone; a case's `kept` combines them.
    // Size, stride and byte stride have no bit because every layout writes them.
    enum Field : unsigned {
        kImageSize = 1U << 0,
        kChroma = 1U << 1,  // both strides and both offsets of the chroma planes
    };
    struct Case {
        const char* name;
        uint32_t format;
        uint64_t usage;
        unsigned kept;
    };
    const Case cases[] = {
        {"row rule", 0x105, 0, kChroma},
        {"planar 4:2:0", 0x10F, 0, kImageSize},
        {"16-bit luma", 0x117, 0, kImageSize | kChroma},
        {"compressed raw", 0x306, 0, kImageSize | kChroma},
        {"block compressed", 0x311, 0x1000000, kImageSize | kChroma},
        {"uncompressed block size", 0x30C, 0, kImageSize | kChroma},
        {"byte stream", 0x301, 0, kImageSize | kChroma},
        {"interleaved 4:2:0", 0x10D, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = NewHandle(c.format, 640, 480, c.usage);
        MarkGeometry(*handle);
        // The marks are values no layout gives for these inputs, so "unchanged" can be told from
        // "written with the same value".
        const HandleFields marked = FieldsOf(*handle);

        ASSERT_EQ(m_calc->GetImageAttr(*handle), CAMERA_BUFFER_OK) << m_log.Dump();

        const HandleFields after = FieldsOf(*handle);
        EXPECT_EQ(after.sliceHeight, marked.sliceHeight);
        EXPECT_NE(after.size, marked.size);
        EXPECT_NE(after.stride, marked.stride);
        EXPECT_NE(after.byteStride, marked.byteStride);
        // Compares two truth values and so works both ways: a layout that should keep the image
        // size fails when it writes it, and one that should write it fails when it does not.
        EXPECT_EQ(after.imageSize == marked.imageSize, (c.kept & kImageSize) != 0);
        const bool chromaKept = after.uStride == marked.uStride &&
                                after.vStride == marked.vStride &&
                                after.uOffset == marked.uOffset && after.vOffset == marked.vOffset;
        // Not the opposite of chromaKept: both are false when some of the four fields were written
        // and others not. A half-written chroma layout therefore fails whichever of the two is
        // expected.
        const bool chromaWritten =
            after.uStride != marked.uStride && after.vStride != marked.vStride &&
            after.uOffset != marked.uOffset && after.vOffset != marked.vOffset;
        EXPECT_TRUE((c.kept & kChroma) != 0 ? chromaKept : chromaWritten);
    }
}

// The stride query computes without a handle what GetImageAttr gives a fresh one: the same
// stride and status for every format, the aliases and formats outside the table, every family's
// usages, and inputs that do not fit; a refusal logs the same lines under the query's requestor.
TEST_F(ImageCalcTest, StrideQueryAgreesWithAFreshHandle) {
    // With the four codes added below, 43 formats run against 10 usages and 6 sizes, 2580
    // combinations, so the work inside the loops should stay small.
    std::vector<uint32_t> formats;
    for (const PelkCamera::CameraFormatName& format : PelkCamera::CAMERA_FORMATS) {
        formats.push_back(format.code);
    }
    formats.insert(formats.end(), {0x10C, 0x104, 0, 0x999});
    const uint64_t usages[] = {0,         0x10,      0x40,      0x800,       0x1000,
                               0x1000000, 0x2000000, 0x4000000, kUsageBit33, kUsageBit36};
    struct Size {
        uint32_t width;
        uint32_t height;
    };
    // Besides ordinary sizes there are an empty one and two that overflow: 0x40000000 pixels of
    // four bytes make a row of 2^32 bytes, and 65536 rows of 65536 bytes make 2^32 in all.
    const Size sizes[] = {{1920, 1080}, {1, 1},          {0, 0},
                          {1001, 3},    {0x40000000, 1}, {0x10000, 0x10000}};
    for (uint32_t format : formats) {
        for (uint64_t usage : usages) {
            for (const Size& size : sizes) {
                SCOPED_TRACE("format " + std::to_string(format) + ", usage " +
                             std::to_string(usage) + ", " + std::to_string(size.width) + " x " +
                             std::to_string(size.height));
                m_log.Clear();
                auto handle = NewHandle(format, size.width, size.height, usage);
                // The handle's result is the reference, whatever it is. This test shows that the
                // two ways agree; whether the values are right is checked by the layout tests
                // above.
                const int expected = m_calc->GetImageAttr(*handle);
                const size_t handleLines = CalcLines(m_log).size();
                m_log.Clear();
                // A value that shows whether the query wrote its output: after a refusal it must
                // be 0, neither this value nor a stride computed halfway.
                uint32_t stride = 0xDEAD;
                EXPECT_EQ(CameraImageCalc::GetImageStride(size.width, size.height, format, usage,
                                                          "stride-query", stride),
                          expected);
                EXPECT_EQ(stride, expected == CAMERA_BUFFER_OK ? handle->m_stride : 0U);
                const auto lines = CalcLines(m_log);
                EXPECT_EQ(lines.size(), handleLines) << m_log.Dump();
                for (const testsupport::LogLine& line : lines) {
                    // The messages cannot be compared as a whole, since the query has no handle of
                    // the caller's to name. The requestor shows that the lines belong to the
                    // query.
                    EXPECT_NE(line.msg.find("requestor(stride-query)"), std::string::npos)
                        << line.msg;
                }
            }
        }
    }
}

// --- Sizes that do not fit 32 bits: the last input that fits and the first that does not.

int ViaImageAttr(CameraHandle& handle) {
    // Gives GetImageAttr the shape of a calculator, so one table can run both. Cases that use it
    // include the page rounding and the restored inputs; cases that name a calculator see its
    // unrounded size.
    return CameraImageCalc::Instance()->GetImageAttr(handle);
}

// What a boundary input gives: the size (and stride) when it fits, or a refusal.
struct Outcome {
    // When false, the other two members are not looked at and the handle must come back unchanged.
    bool fits;
    uint64_t size;
    std::optional<uint32_t> stride;
};

// The stride is optional because some rows are there for the size alone.
Outcome Fits(uint64_t size, std::optional<uint32_t> stride = none) {
    return {true, size, stride};
}

const Outcome kRefused = {false, 0, none};

struct BoundaryCase {
    const char* name;
    int (*run)(CameraHandle&);
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint64_t usage;
    Outcome outcome;
};

// The limit applies to the 32-bit values on the way, not to m_size, which has 64 bits. The row
// rule shows it: 0x3FFFFFC0 pixels of four bytes are 0xFFFFFF00 bytes, and four such rows,
// 0x3FFFFFC00 in all, are accepted. One more pixel rounds the byte stride up to 2^32 and is
// refused.
TEST_F(ImageCalcTest, SizesBeyond32BitsAreRefusedNotWrapped) {
    constexpr uint32_t kMax = 0xFFFFFFFF;
    const auto yuv420 = &CameraImageCalc::GetSizeAndStride4Yuv420;
    const auto rowRule = &CameraImageCalc::GetSizeAndStride;
    // Most limits come as a pair of neighbouring inputs. Eight fifths multiplies first: 0x1FFFFFFF
    // · 8 = 4294967288 still fits and a fifth of it is 858993457, while 0x20000000 · 8 is 2^32. A
    // quarter more on 1717986918 pixels is 3435973836 + 858993459 = 4294967295, the last value
    // that fits.
    const BoundaryCase cases[] = {
        // The page rounding of the final size.
        {"bytes up to the last page", ViaImageAttr, 0x301, 0xFFFFF000, 1, 0,
         Fits(0xFFFFF000, 0xFFFFF000)},
        {"bytes into the page that wraps", ViaImageAttr, 0x301, 0xFFFFF001, 1, 0, kRefused},
        {"bytes, rows times width just fits", ViaImageAttr, 0x301, 0x10000, 0xFFFF, 0,
         Fits(0xFFFF0000, 0x10000)},
        {"bytes, rows times width is 2^32", ViaImageAttr, 0x301, 0x10000, 0x10000, 0, kRefused},
        {"packed rows up to the last page", ViaImageAttr, 0x105, 0x3FFFFC00, 1, 0x800,
         Fits(0xFFFFF000, 0x3FFFFC00)},
        {"packed rows past the last page", ViaImageAttr, 0x105, 0x3FFFFC01, 1, 0x800, kRefused},
        // The stride query checks no dimension: B · width must not wrap to a small stride.
        {"stride query, B times width is 2^32", ViaImageAttr, 0x105, 0x40000000, 1, 0, kRefused},
        // The row rule's own 32-bit values.
        {"byte stride rounds to the last 256", rowRule, 0x105, 0x3FFFFFC0, 1, 0,
         Fits(0x3FFFFFC00, 0x3FFFFFC0)},
        {"byte stride rounds to 2^32", rowRule, 0x105, 0x3FFFFFC1, 1, 0, kRefused},
        {"row count pads to the last 16", rowRule, 0x10D, 1, 0xFFFFFFF0, 0,
         Fits(0xFFFFFFF0ULL * 64, 64)},
        {"row count pads to 2^32", rowRule, 0x10D, 1, 0xFFFFFFF1, 0, kRefused},
        // Chroma offset, kept in 32 bits.
        {"chroma starts below 2^32", yuv420, 0x10D, 0x10000, 0xFFFF, 0,
         Fits(6442450944ULL, 0x10000)},
        {"chroma would start at 2^32", yuv420, 0x10D, 0x10000, 0x10000, 0, kRefused},
        // Scaled and extended sizes.
        {"eight fifths of the largest s", &CameraImageCalc::GetY8SizeAndStride, 0x313, 0x1FFFFFFF,
         1, 0x800, Fits(858993457)},
        {"eight times s is 2^32", &CameraImageCalc::GetY8SizeAndStride, 0x313, 0x20000000, 1, 0x800,
         kRefused},
        {"a quarter more reaches 2^32 - 1", &CameraImageCalc::GetRaw16SizeAndStride, 0x309,
         1717986918, 1, 0x800, Fits(kMax)},
        {"a quarter more passes 2^32 - 1", &CameraImageCalc::GetRaw16SizeAndStride, 0x309,
         1717986919, 1, 0x800, kRefused},
        {"twelve tenths up to 2^32 - 1", &CameraImageCalc::GetFbcd1xSizeAndStride, 0x30E,
         3579139413, 1, 0, Fits(kMax, 3579139413)},
        {"twelve tenths reach 2^32", &CameraImageCalc::GetFbcd1xSizeAndStride, 0x30E, 3579139414, 1,
         0, kRefused},
        {"ten tenths of 2^32", &CameraImageCalc::GetFbcd1xSizeAndStride, 0x30C, 0x10000, 0x10000, 0,
         kRefused},
        // Compressed raw: the line bytes and the two extra rows.
        {"compressed line of 2^32 bytes", &CameraImageCalc::GetRawCompressSizeAndStride, 0x306,
         kMax, 1, 0, kRefused},
        {"extra rows up to 2^32 - 1", &CameraImageCalc::GetRawCompressSizeAndStride, 0x306, 16,
         0xFFFFFFFD, kUsageBit33, Fits(16ULL * kMax, 16)},
        {"extra rows past 2^32 - 1", &CameraImageCalc::GetRawCompressSizeAndStride, 0x306, 16,
         0xFFFFFFFE, kUsageBit33, kRefused},
        // The block header keeps 28 bits: a header of 2^28 bytes would come out as 0.
        {"block header just below 2^28", &CameraImageCalc::GetFbcdSizeAndStride, 0x311, 65536,
         32752, 0x2000000, Fits(2415263552ULL, 65536)},
        {"block header of 2^28", &CameraImageCalc::GetFbcdSizeAndStride, 0x311, 65536, 32768,
         0x2000000, kRefused},
    };
    for (const BoundaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        auto handle = NewHandle(c.format, c.width, c.height, c.usage);
        // Marks tell a refusal that left the handle alone from one that stored a wrapped value
        // before it noticed.
        MarkGeometry(*handle);
        const HandleFields before = FieldsOf(*handle);

        const int status = c.run(*handle);

        if (c.outcome.fits) {
            ASSERT_EQ(status, CAMERA_BUFFER_OK) << m_log.Dump();
            EXPECT_EQ(handle->m_size, c.outcome.size);
            if (c.outcome.stride) {
                EXPECT_EQ(handle->m_stride, *c.outcome.stride);
            }
            EXPECT_TRUE(CalcLines(m_log).empty()) << m_log.Dump();
            // What follows in the loop is for refusals and would fail for a case that fits.
            continue;
        }
        EXPECT_EQ(status, CAMERA_BUFFER_E_INVALID);
        // Has to hold before the message is compared, because OverflowText takes width, height and
        // usage from the handle. Dimensions left padded would show here first.
        EXPECT_EQ(FieldsOf(*handle), before);
        // The method stays open and the lines are not counted: the refusals come from different
        // methods, and those that go through GetImageAttr log a second line.
        ExpectOneError(m_log, "", OverflowText(*handle, c.format));
    }
}

TEST_F(ImageCalcTest, ChromaPlaneSizeIsZeroWhenItsRowsDoNotFit) {
    auto fits = NewHandle(0x302, 0x7FFFFFFF, 4, 0x800);
    // Two bytes per sample make 0x7FFFFFFF · 2 = 0xFFFFFFFE bytes a row, which just fits 32 bits.
    // The product with the 3 rows does not, and is returned in 64 bits.
    EXPECT_EQ(CameraImageCalc::GetUvSize(*fits, 3), 3ULL * 0xFFFFFFFE);
    EXPECT_TRUE(CalcLines(m_log).empty()) << m_log.Dump();

    // One more pixel makes the row 2^32 bytes. The function returns a size and no status, so 0 is
    // its refusal, and a caller has to check for it before adding the plane to a buffer.
    auto wraps = NewHandle(0x302, 0x80000000, 4, 0x800);
    EXPECT_EQ(CameraImageCalc::GetUvSize(*wraps, 3), 0U);
    ExpectOneError(m_log, "", OverflowText(*wraps, 0x302));
}

}  // namespace
