/*
 * Renders one memory block two ways, as a JSON tree that keeps its keys in insertion order and as
 * indented text. Both forms go down the same path: the block's own values, its two pools, each
 * pool's users, each user's items, and last the process records. Name fields pass through one
 * helper that stays within the field. The block is only read and nothing is kept between calls.
 * The two forms share no list of fields, so a field added to one has to be added to the other by
 * hand.
 */
#include "BlockReport.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "Numbers.h"

namespace cambuf {

namespace {

using nlohmann::ordered_json;
using PelkCamera::_camera_memory_item_info;
using PelkCamera::_camera_memory_pool_info;
using PelkCamera::_camera_memory_user_info;
using PelkCamera::CameraRelatedProcMemInfo;

// Matched to camRelatedProcMemInfo by position alone: BlockToText indexes both with the same
// counter up to RELATED_PROCESS_COUNT, so this list needs at least that many entries, in the order
// of the records.
constexpr const char* kProcessNames[] = {"camera application", "camera server", "camera provider"};

// The fixed-size name fields hold a terminated string (the reader checks it); stop at the
// terminator or at the field's end, whichever comes first.
template <size_t N>
std::string FieldString(const char (&field)[N]) {
    const void* end = std::memchr(field, '\0', N);
    // In an 8-byte field holding "abc" and a zero, end - field is 3; with no zero in it, memchr
    // answers null and all 8 bytes are taken.
    const size_t length = end == nullptr ? N : static_cast<const char*>(end) - field;
    // The bytes are copied without a UTF-8 check: PrintJson replaces invalid ones when it writes
    // the tree, while the text report passes them through.
    return std::string(field, length);
}

ordered_json ItemToJson(const _camera_memory_item_info& item) {
    // The record is packed: copy each field out before binding it.
    return ordered_json{{"width", uint32_t{item.width}},
                        {"height", uint32_t{item.height}},
                        {"size", uint64_t{item.size}},
                        {"allocElapsedUs", uint32_t{item.allocElapsed}},
                        {"existTimeUs", uint64_t{item.existTime}},
                        {"cameraState", unsigned{item.cameraState}},
                        {"useFreq", uint32_t{item.useFreq}},
                        {"beingUsed", unsigned{item.beingUsed}}};
}

ordered_json PoolToJson(const _camera_memory_pool_info& pool) {
    // Starting from array() makes a pool without users come out as []; a default-constructed value
    // would stay null.
    ordered_json users = ordered_json::array();
    // The loops visit each element of userInfos and itemInfos without consulting poolUserCount or
    // memoryCnt, which are reported as stored, so the array lengths in the output can differ from
    // those counts.
    for (const _camera_memory_user_info& user : pool.userInfos) {
        ordered_json items = ordered_json::array();
        for (const _camera_memory_item_info& item : user.itemInfos) {
            items.push_back(ItemToJson(item));
        }
        users.push_back(ordered_json{{"userName", FieldString(user.userName)},
                                     {"userSize", user.userSize},
                                     {"memoryCnt", user.memoryCnt},
                                     {"itemInfos", std::move(items)}});
    }
    return ordered_json{{"poolSizeMb", pool.poolSize},
                        {"poolUserCount", pool.poolUserCount},
                        {"userInfos", std::move(users)}};
}

ordered_json ProcessToJson(const CameraRelatedProcMemInfo& process) {
    // The reserved values are kept here although the text report leaves them out, so the JSON is
    // the fuller record of a process.
    return ordered_json{{"pid", process.pid},
                        {"ionSize", process.ionSize},
                        {"rssSize", process.rssSize},
                        {"reserved0", process.reserved0},
                        {"nativePss", process.nativePss},
                        {"javaPss", process.javaPss},
                        {"reserved1", process.reserved1}};
}

// The own pool's items are the library's buffers, whose `width` field holds the row stride in
// pixels; the HAL's items give their width as the HAL reported it.
void PoolToText(std::ostringstream& out, const char* title, const _camera_memory_pool_info& pool,
                const char* widthLabel) {
    out << title << ": poolSize " << pool.poolSize << " MB, poolUserCount " << pool.poolUserCount
        << "\n";
    for (const _camera_memory_user_info& user : pool.userInfos) {
        out << "  user \"" << FieldString(user.userName) << "\": userSize " << user.userSize
            << " bytes, memoryCnt " << user.memoryCnt << "\n";
        for (const _camera_memory_item_info& item : user.itemInfos) {
            // std::hex stays set on the stream until changed, so std::dec has to follow
            // cameraState at once: without it a useFreq of 16 would print as 10, and later
            // numbers, which go to the same stream, would be in hex too. unsigned{} makes the
            // field print as a number even if its type is a character-sized one.
            out << "    " << widthLabel << " " << uint32_t{item.width} << " x height "
                << uint32_t{item.height} << ", size " << uint64_t{item.size} << ", allocElapsed "
                << uint32_t{item.allocElapsed} << " us, existTime " << uint64_t{item.existTime}
                << " us, cameraState 0x" << std::hex << unsigned{item.cameraState} << std::dec
                << ", useFreq " << uint32_t{item.useFreq} << ", beingUsed "
                << unsigned{item.beingUsed} << "\n";
        }
    }
}

}  // namespace

ordered_json BlockToJson(const MemoryBlock& block) {
    ordered_json processes = ordered_json::array();
    for (const CameraRelatedProcMemInfo& process : block.camRelatedProcMemInfo) {
        processes.push_back(ProcessToJson(process));
    }
    // Both times are given twice, as the stored microseconds and as LocalTimeText's rendering, so
    // a program reading the JSON need not parse the text.
    return ordered_json{{"infoID", FieldString(block.infoID)},
                        {"structSize", block.structSize},
                        {"maxUsableSizeMb", block.maxUsableSize},
                        {"usedTotalSizePeakMb", block.usedTotalSizePeak},
                        {"usedIonSizePeakMb", block.usedIonSizePeak},
                        {"captureGoingCount", block.captureGoingCount},
                        {"sysFreeMemMb", block.sysFreeMem},
                        {"scene", block.scene},
                        {"memoryPeakTimeUs", block.memoryPeakTime},
                        {"memoryPeakTimeLocal", LocalTimeText(block.memoryPeakTime)},
                        {"exifTimeUs", block.exifTime},
                        {"exifTimeLocal", LocalTimeText(block.exifTime)},
                        {"memoryPoolQivInfo", PoolToJson(block.memoryPoolQivInfo)},
                        {"memoryPoolHalInfo", PoolToJson(block.memoryPoolHalInfo)},
                        {"camRelatedProcMemInfo", std::move(processes)}};
}

std::string BlockToText(const MemoryBlock& block) {
    std::ostringstream out;
    out << "infoID " << FieldString(block.infoID) << ", structSize " << block.structSize
        << " bytes\n"
        << "maxUsableSize " << block.maxUsableSize << " MB, usedTotalSizePeak "
        << block.usedTotalSizePeak << " MB, usedIonSizePeak " << block.usedIonSizePeak << " MB\n"
        << "captureGoingCount " << block.captureGoingCount << ", sysFreeMem (MemAvailable) "
        << block.sysFreeMem << " MB, scene " << block.scene << "\n"
        << "memoryPeakTime " << LocalTimeText(block.memoryPeakTime) << " (" << block.memoryPeakTime
        << " us), exifTime " << LocalTimeText(block.exifTime) << " (" << block.exifTime << " us)\n";
    PoolToText(out, "own pool (memoryPoolQivInfo)", block.memoryPoolQivInfo, "stride");
    PoolToText(out, "HAL pool (memoryPoolHalInfo)", block.memoryPoolHalInfo, "width");
    out << "process records (camRelatedProcMemInfo):\n";
    for (size_t i = 0; i < PelkCamera::RELATED_PROCESS_COUNT; ++i) {
        const CameraRelatedProcMemInfo& process = block.camRelatedProcMemInfo[i];
        out << "  " << kProcessNames[i] << ": pid " << process.pid << ", ionSize "
            << process.ionSize << ", rssSize " << process.rssSize << ", nativePss "
            << process.nativePss << ", javaPss " << process.javaPss << " bytes\n";
    }
    return out.str();
}

}  // namespace cambuf
