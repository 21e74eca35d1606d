// The host bounded functions at exact fit, one over, overlap and null.

#include <gtest/gtest.h>
#include <securec.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Runs the bounded copy, fill, format and scan functions through tables of cases, checking the
// result together with the memory around it. Each copy or fill case gets a fresh Arena, where
// positions take the place of pointers so that a table row can express an overlap or a null. After
// the call the bytes are compared with the snapshot taken when the arena was built. The formatting
// and scanning cases start from marker values for the same purpose.
constexpr int kNull = -1;  // position that stands for a null pointer

// One arena that holds destination and source, so that a case can make them overlap; every byte
// starts with a value of its own, so a stray write shows.
class Arena {
public:
    Arena() {
        for (size_t i = 0; i < m_bytes.size(); ++i) {
            // The 64 values run from 0x40 to 0x7f, so they are all different and none is zero,
            // which makes a fill with 0 visible at every position.
            m_bytes[i] = static_cast<uint8_t>(0x40 + i);
        }
        m_original = m_bytes;
    }
    // Apart from kNull, a position must lie below kSize, since the index isn't checked.
    uint8_t* At(int position) { return position == kNull ? nullptr : &m_bytes[position]; }
    uint8_t Now(size_t i) const { return m_bytes[i]; }
    uint8_t Before(size_t i) const { return m_original[i]; }
    static constexpr size_t kSize = 64;

private:
    std::array<uint8_t, kSize> m_bytes;
    std::array<uint8_t, kSize> m_original;
};

TEST(HostSecurecTest, MemcpyCopiesWithinBoundsAndRefusesTheRest) {
    struct Case {
        const char* name;
        int dest;
        size_t destMax;
        int src;
        size_t count;
        bool accepted;
    };
    // Ranges that only touch are accepted: bytes 0 to 7 and 8 to 15 share nothing. A destination
    // at 7 with a source at 0 and a count of 8 shares byte 7 and is refused.
    const Case cases[] = {
        {"exact fit", 0, 8, 32, 8, true},
        {"below the bound", 0, 8, 32, 3, true},
        {"nothing to copy", 0, 8, 32, 0, true},
        {"ranges side by side", 0, 8, 8, 8, true},
        {"one over", 0, 8, 32, 9, false},
        {"null destination", kNull, 8, 32, 4, false},
        {"null source", 0, 8, kNull, 4, false},
        {"source starts inside the destination", 0, 8, 4, 8, false},
        {"destination starts inside the source", 4, 8, 0, 8, false},
        {"last byte shared", 7, 8, 0, 8, false},
        {"same range", 0, 8, 0, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena;
        const int result = memcpy_s(arena.At(c.dest), c.destMax, arena.At(c.src), c.count);
        if (c.accepted) {
            EXPECT_EQ(result, 0);
            for (size_t i = 0; i < c.count; ++i) {
                EXPECT_EQ(arena.Now(c.dest + i), arena.Before(c.src + i)) << "byte " << i;
            }
        } else {
            EXPECT_NE(result, 0);
        }
        // Nothing outside the destination's bound moved, whatever the answer.
        const size_t first = c.dest == kNull ? 0 : c.dest;
        // A refused copy may still alter its destination up to destMax, so "one over" leaves bytes
        // 0 to 7 unchecked. An accepted copy of 3 must leave byte 3 onwards alone. With a null
        // destination the range is empty and all 64 bytes are compared.
        const size_t end = c.dest == kNull ? 0 : first + (c.accepted ? c.count : c.destMax);
        for (size_t i = 0; i < Arena::kSize; ++i) {
            if (i < first || i >= end) {
                EXPECT_EQ(arena.Now(i), arena.Before(i)) << "byte " << i;
            }
        }
    }
}

TEST(HostSecurecTest, MemsetFillsWithinBoundsAndRefusesTheRest) {
    struct Case {
        const char* name;
        int dest;
        size_t destMax;
        size_t count;
        bool accepted;
    };
    const Case cases[] = {
        {"exact fit", 0, 16, 16, true},
        {"below the bound", 0, 16, 5, true},
        {"nothing to fill", 0, 16, 0, true},
        {"one over", 0, 16, 17, false},
        {"null destination", kNull, 16, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena;
        const int result = memset_s(arena.At(c.dest), c.destMax, 0, c.count);
        EXPECT_EQ(result == 0, c.accepted) << "result " << result;
        // Stricter than the copy test: a refused fill must not change even the destination.
        // Comparing i with this count works because the accepted rows all start at position 0.
        const size_t filled = c.accepted ? c.count : 0;
        for (size_t i = 0; i < Arena::kSize; ++i) {
            EXPECT_EQ(arena.Now(i), i < filled ? 0 : arena.Before(i)) << "byte " << i;
        }
    }
}

TEST(HostSecurecTest, SnprintfCutsAtTheSmallerBoundAndSaysSo) {
    // "abc" and 123 make six characters.
    struct Case {
        const char* name;
        size_t destMax;
        size_t count;
        bool fits;
        const char* text;
    };
    // destMax counts the terminator and count does not, so six characters fit a destMax of 7 or a
    // count of 6. A destMax of 6 and a count of 5 both leave "abc12".
    const Case cases[] = {
        {"room to spare", 16, 15, true, "abc123"},
        {"exact fit of destMax", 7, 100, true, "abc123"},
        {"one over destMax", 6, 100, false, "abc12"},
        {"exact fit of count", 16, 6, true, "abc123"},
        {"one over count", 16, 5, false, "abc12"},
        {"count zero", 16, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[32];
        std::memset(buffer, '#', sizeof(buffer));
        const int result = snprintf_s(buffer, c.destMax, c.count, "%s%d", "abc", 123);
        if (c.fits) {
            EXPECT_EQ(result, 6);
        } else {
            // A cut is reported as a negative result, where plain snprintf would return the full
            // length of 6.
            EXPECT_LT(result, 0);
        }
        // The text that fitted stays, terminated, and nothing past destMax is written.
        EXPECT_STREQ(buffer, c.text);
        // The largest destMax is 16 and the buffer has 32 bytes, so this index stays inside it.
        EXPECT_EQ(buffer[c.destMax], '#');
    }
}

TEST(HostSecurecTest, SnprintfRefusesAMissingDestination) {
    EXPECT_LT(snprintf_s(nullptr, 16, 15, "%d", 1), 0);
    char buffer[4] = {'#', '#', '#', '#'};
    // A destMax of zero leaves no room even for the terminator, so the call has to fail without
    // writing.
    EXPECT_LT(snprintf_s(buffer, 0, 3, "%d", 1), 0);
    EXPECT_EQ(buffer[0], '#');
}

// The /proc/meminfo readers' call forms: one converted value is all they ask for.
TEST(HostSecurecTest, SscanfConvertsMeminfoLines) {
    struct Case {
        const char* line;
        const char* format;
        int converted;
        int value;
    };
    // In the first row "KB" does not match the line's "kB", yet the result is 1 because the number
    // was converted before the mismatch. A wrong label gives 0, and an empty line ends before any
    // conversion and gives -1; both leave value untouched.
    const Case cases[] = {
        {"MemFree:          524288 kB\n", "MemFree: %d KB", 1, 524288},
        {"MemTotal:       11812345 kB\n", "MemTotal: %d", 1, 11812345},
        {"MemTotal:       11812345 kB\n", "MemFree: %d KB", 0, -1},
        {"", "MemFree: %d KB", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int value = -1;
        EXPECT_EQ(sscanf_s(c.line, c.format, &value), c.converted);
        EXPECT_EQ(value, c.value);
    }

    unsigned int available = 0;
    EXPECT_EQ(sscanf_s("MemAvailable:    8123456 kB", "MemAvailable: %u", &available), 1);
    EXPECT_EQ(available, 8123456U);
    EXPECT_LT(sscanf_s(nullptr, "MemAvailable: %u", &available), 0);
}

}  // namespace
