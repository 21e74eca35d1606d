/*
 * Turns plain field structs into the packed, little-endian bytes of a block. Build appends the
 * header, the two pools and the three process records to one vector in that order, then goes back
 * to fill in the total size. Counts and per-user sizes are derived from the vectors in the
 * structs, so a built block agrees with itself until a test damages it. Build can also report
 * where pieces of the HAL pool landed, and PutU32 overwrites a number at such a place.
 */
#pragma once

// Writes memory-information blocks byte by byte from the layout, apart from the tool's reader,
// so that the tests compare the reader against bytes it had no part in making.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cambuf_test {

// Takes 34 bytes in the block, with no padding: `size` starts at byte 8 of the item and
// `beingUsed` is its last byte, 33.
struct ItemFields {
    uint32_t width;
    uint32_t height;
    uint64_t size;
    uint32_t allocElapsed;
    uint64_t existTime;
    uint8_t cameraState;
    uint32_t useFreq;
    uint8_t beingUsed;
};

// Becomes a 76-byte record (64 of name, 8 of total size, 4 of item count) followed by its items. A
// name longer than 63 characters is cut.
struct UserFields {
    std::string userName;
    std::vector<ItemFields> items;
};

struct PoolFields {
    uint64_t poolSize;
    std::vector<UserFields> users;
};

// Takes 56 bytes in the block: these 36 and 20 more that Build writes as zeros between and after
// them.
struct ProcessFields {
    int32_t pid;
    uint64_t ionSize;
    uint64_t rssSize;
    uint64_t nativePss;
    uint64_t javaPss;
};

// The header part is 52 bytes with the tag and structSize. Two pool heads of 12 bytes and three
// process records of 56 bring a block without users to 244.
struct BlockFields {
    uint32_t maxUsableSize;
    uint32_t usedTotalSizePeak;
    uint32_t usedIonSizePeak;
    uint32_t captureGoingCount;
    uint32_t sysFreeMem;
    uint32_t scene;
    uint64_t memoryPeakTime;
    uint64_t exifTime;
    PoolFields own;
    PoolFields hal;
    ProcessFields processes[3];
};

// Where the pieces of a built block lie, for tests that damage one of them.
struct BlockOffsets {
    // Offsets count from the start of the block. A piece that does not exist, such as the first
    // user of an empty HAL pool, leaves its field at the value it had.
    size_t halPoolUserCount = 0;
    size_t firstHalUser = 0;
    size_t firstHalUserMemoryCnt = 0;
    size_t firstHalItem = 0;
    size_t lastHalUser = 0;
    size_t processes = 0;
};

class BlockBuilder {
public:
    // Clears the bytes first, so one builder can make several blocks; the result is a copy that
    // the caller may change freely.
    std::vector<uint8_t> Build(const BlockFields& fields, BlockOffsets* offsets = nullptr) {
        m_bytes.clear();
        const char tag[8] = {'q', 'C', 'a', 'M', 'm', 'E', 'm', '\0'};
        for (char c : tag) {
            U8(static_cast<uint8_t>(c));
        }
        U32(0);  // structSize, set below
        U32(fields.maxUsableSize);
        U32(fields.usedTotalSizePeak);
        U32(fields.usedIonSizePeak);
        U32(fields.captureGoingCount);
        U32(fields.sysFreeMem);
        U32(fields.scene);
        U64(fields.memoryPeakTime);
        U64(fields.exifTime);
        // The own pool gets no offsets: Pool would otherwise record its users in the fields meant
        // for the HAL pool.
        Pool(fields.own, nullptr);
        Pool(fields.hal, offsets);
        if (offsets != nullptr) {
            offsets->processes = m_bytes.size();
        }
        for (const ProcessFields& process : fields.processes) {
            // The cast keeps the bits, so a pid of -1 is written as FF FF FF FF and reads back as
            // -1 when taken as signed.
            U32(static_cast<uint32_t>(process.pid));
            U32(0);
            U64(process.ionSize);
            U64(process.rssSize);
            U64(0);
            U64(process.nativePss);
            U64(process.javaPss);
            U64(0);
        }
        // structSize sits right after the 8-byte tag and counts the whole block, tag included, so
        // it is known only now.
        PutU32At(8, static_cast<uint32_t>(m_bytes.size()));
        return m_bytes;
    }

    // Writes the lowest byte first: 862 (0x35E) becomes 5E 03 00 00. The vector is not grown; a
    // position past its end throws std::out_of_range.
    static void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
        }
    }

private:
    void U8(uint8_t value) { m_bytes.push_back(value); }
    void U32(uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    void U64(uint64_t value) {
        for (size_t i = 0; i < 8; ++i) {
            m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    void PutU32At(size_t at, uint32_t value) { PutU32(m_bytes, at, value); }

    void Pool(const PoolFields& pool, BlockOffsets* offsets) {
        U64(pool.poolSize);
        if (offsets != nullptr) {
            offsets->halPoolUserCount = m_bytes.size();
        }
        U32(static_cast<uint32_t>(pool.users.size()));
        for (size_t u = 0; u < pool.users.size(); ++u) {
            const UserFields& user = pool.users[u];
            if (offsets != nullptr && u == 0) {
                offsets->firstHalUser = m_bytes.size();
            }
            if (offsets != nullptr) {
                // Overwritten for each user, so the last one's start remains; with a single user
                // it equals firstHalUser.
                offsets->lastHalUser = m_bytes.size();
            }
            char name[64] = {};
            // copy adds no terminating zero. The array starts as zeros and at most 63 characters
            // go in, so the last byte stays zero.
            user.userName.copy(name, 63);
            for (char c : name) {
                U8(static_cast<uint8_t>(c));
            }
            // The user's size precedes its items in the block, so it is summed before any item is
            // written.
            uint64_t userSize = 0;
            for (const ItemFields& item : user.items) {
                userSize += item.size;
            }
            U64(userSize);
            if (offsets != nullptr && u == 0) {
                offsets->firstHalUserMemoryCnt = m_bytes.size();
            }
            U32(static_cast<uint32_t>(user.items.size()));
            for (size_t i = 0; i < user.items.size(); ++i) {
                const ItemFields& item = user.items[i];
                if (offsets != nullptr && u == 0 && i == 0) {
                    offsets->firstHalItem = m_bytes.size();
                }
                U32(item.width);
                U32(item.height);
                U64(item.size);
                U32(item.allocElapsed);
                U64(item.existTime);
                U8(item.cameraState);
                U32(item.useFreq);
                U8(item.beingUsed);
            }
        }
    }

    std::vector<uint8_t> m_bytes;
};

// A block with both pools in use and all three process records, the shape a capture writes.
inline BlockFields SampleBlock() {
    // Five users and seven items in all make 244 + 5 x 76 + 7 x 34 = 862 bytes, a size that tests
    // spell out. The last HAL user has no items, and the third process has pid -1, so both edge
    // cases are in the sample.
    BlockFields fields{};
    fields.maxUsableSize = 160;
    fields.usedTotalSizePeak = 201;
    fields.usedIonSizePeak = 180;
    fields.captureGoingCount = 1;
    fields.sysFreeMem = 3120;
    fields.scene = 7;
    fields.memoryPeakTime = 1700000000123456ULL;
    fields.exifTime = 1700000001654321ULL;
    fields.own.poolSize = 73;
    fields.own.users = {
        {"CaptureStream",
         {{4032, 3000, 18157568, 61234, 2500000, 0x8, 1, 1},
          {4032, 3000, 18157568, 812, 2400000, 0x8, 1, 0}}},
        {"PreviewStream", {{1920, 1080, 3133440, 450, 9000000, 0x4, 12, 1}}},
    };
    fields.hal.poolSize = 121;
    fields.hal.users = {
        {"SensorNode",
         {{4000, 3000, 24002560, 2500, 8000000, 0x4, 3, 1},
          {4000, 3000, 24002560, 2400, 7900000, 0x4, 2, 0},
          {4000, 3000, 24002560, 2600, 7800000, 0x4, 0, 0}}},
        {"PreviewNode", {{1920, 1080, 3133440, 1200, 7000000, 0x4, 40, 1}}},
        {"NoItemsYet", {}},
    };
    fields.processes[0] = {4101, 52428800, 209715200, 31457280, 41943040};
    fields.processes[1] = {812, 8388608, 62914560, 20971520, 0};
    fields.processes[2] = {-1, 0, 0, 0, 0};
    return fields;
}

}  // namespace cambuf_test
