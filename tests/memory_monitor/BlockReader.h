/*
 * Turns a packed little-endian block into plain structs that tests can compare. BlockReader::Read
 * goes through the bytes once, front to back: a fixed head, two pools with their users and items,
 * then three process entries. Every read goes through Le or Bytes, which check the remaining
 * length and move the shared position m_at, so the order of the calls is the layout.
 */
#pragma once

// Reads a memory-information block byte by byte, as a tool outside the library would: the
// tests' own reader, independent of the structs the library writes from.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace memmontest {

// Takes 34 bytes in the block (4+4+8+4+8+1+4+1), with no padding, so the struct cannot be copied
// from it in one piece.
struct BlockItem {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t size = 0;
    uint32_t allocElapsed = 0;
    uint64_t existTime = 0;
    uint8_t cameraState = 0;
    uint32_t useFreq = 0;
    uint8_t beingUsed = 0;
};

struct BlockUser {
    std::string name;
    // Kept beside the name so that a test can also look at the bytes after the terminator.
    std::vector<uint8_t> nameBytes;  // all 64
    uint64_t userSize = 0;
    std::vector<BlockItem> items;
};

struct BlockPool {
    uint64_t poolSizeMb = 0;
    std::vector<BlockUser> users;
};

struct BlockProcess {
    int32_t pid = 0;
    uint32_t padding = 0;
    uint64_t values[6] = {};  // ion, rss, reserved0, native pss, java pss, reserved1
};

struct Block {
    std::vector<uint8_t> infoId;  // 8 bytes
    uint32_t structSize = 0;
    uint32_t maxUsable = 0;
    uint32_t usedTotal = 0;
    uint32_t usedIon = 0;
    uint32_t captureGoing = 0;
    uint32_t sysFree = 0;
    uint32_t scene = 0;
    uint64_t peakTime = 0;
    uint64_t exifTime = 0;
    BlockPool pools[2];  // own, HAL
    BlockProcess processes[3];
    size_t bytesRead = 0;
};

// Walks `length` bytes; false when a record runs past them.
class BlockReader {
public:
    BlockReader(const uint8_t* bytes, size_t length) : m_bytes(bytes), m_length(length) {}

    // On false the block is left partly filled and bytesRead is not set. Use a new reader and a
    // new Block for each call, since m_at is not reset and users are appended.
    bool Read(Block& block) {
        if (!Bytes(8, block.infoId) || !U32(block.structSize) || !U32(block.maxUsable) ||
            !U32(block.usedTotal) || !U32(block.usedIon) || !U32(block.captureGoing) ||
            !U32(block.sysFree) || !U32(block.scene) || !U64(block.peakTime) ||
            !U64(block.exifTime)) {
            return false;
        }
        for (BlockPool& pool : block.pools) {
            uint32_t users = 0;
            if (!U64(pool.poolSizeMb) || !U32(users)) {
                return false;
            }
            // The count comes from the block itself. Nothing is reserved for it, so one that is
            // too large just ends in false when the bytes run out.
            for (uint32_t u = 0; u < users; ++u) {
                BlockUser user;
                uint32_t items = 0;
                if (!Bytes(64, user.nameBytes) || !U64(user.userSize) || !U32(items)) {
                    return false;
                }
                // A name that fills all 64 bytes has no terminator; strnlen then stops at 64.
                user.name.assign(reinterpret_cast<const char*>(user.nameBytes.data()),
                                 strnlen(reinterpret_cast<const char*>(user.nameBytes.data()), 64));
                for (uint32_t i = 0; i < items; ++i) {
                    BlockItem item;
                    if (!U32(item.width) || !U32(item.height) || !U64(item.size) ||
                        !U32(item.allocElapsed) || !U64(item.existTime) || !U8(item.cameraState) ||
                        !U32(item.useFreq) || !U8(item.beingUsed)) {
                        return false;
                    }
                    user.items.push_back(item);
                }
                pool.users.push_back(user);
            }
        }
        for (BlockProcess& process : block.processes) {
            uint32_t pid = 0;
            if (!U32(pid) || !U32(process.padding)) {
                return false;
            }
            process.pid = static_cast<int32_t>(pid);
            for (uint64_t& value : process.values) {
                if (!U64(value)) {
                    return false;
                }
            }
        }
        // With no users this is 244: 52 for the head, 2 * 12 for the pools and 3 * 56 for the
        // processes. Bytes left over are not an error, so the caller has to compare.
        block.bytesRead = m_at;
        return true;
    }

private:
    template <typename T>
    bool Le(T& value) {
        // m_at never passes m_length, so the subtraction cannot wrap, whereas m_at + sizeof(T)
        // could.
        if (m_length - m_at < sizeof(T)) {
            return false;
        }
        uint64_t bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            // Lowest byte first, whatever the host's byte order: 34 12 00 00 gives 0x1234. The
            // cast comes before the shift because a byte would otherwise be shifted as an int, too
            // narrow for shifts up to 56.
            bits |= static_cast<uint64_t>(m_bytes[m_at + i]) << (8 * i);
        }
        value = static_cast<T>(bits);
        m_at += sizeof(T);
        return true;
    }
    bool U8(uint8_t& value) { return Le(value); }
    bool U32(uint32_t& value) { return Le(value); }
    bool U64(uint64_t& value) { return Le(value); }
    bool Bytes(size_t count, std::vector<uint8_t>& out) {
        if (m_length - m_at < count) {
            return false;
        }
        out.assign(m_bytes + m_at, m_bytes + m_at + count);
        m_at += count;
        return true;
    }

    // Not owned: the bytes must outlive the reader.
    const uint8_t* m_bytes;
    size_t m_length;
    size_t m_at = 0;
};

}  // namespace memmontest
