#pragma once

// The memory monitor's snapshot as the block, the report and the events read it: pool items
// grouped by the user name the block stores, the largest user and, within a user, the largest
// item first. Grouping is done once, when a snapshot is taken; filling a caller's record from it
// only copies the records and measures how long each item has existed.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "CameraBufferTypes.h"

namespace PelkCamera {

struct GroupedUser {
    std::string name;  // the text its record's userName is written from (cut to 63 there)
    uint64_t userSize = 0;
    std::vector<_camera_memory_item_info> items;  // existTime still to be measured
    std::vector<uint64_t> allocTimes;             // of each item, in the order of items
};

struct PoolGroups {
    std::vector<GroupedUser> users;
};

// Groups `items` in list order: an item joins the first user whose stored name (abbreviated with
// AbbreviateString, cut at its first NUL and to 63 characters) equals its own. A name is
// abbreviated once, however many items carry it.
PoolGroups GroupPoolItems(const std::list<CameraMemoryItemInfo>& items);

// Fills `info`'s users and count from `groups`; each item's existTime runs from its start to
// `nowUs` (0 for a start after it). `poolSize` is the caller's.
void FillPoolInfo(_camera_memory_pool_info& info, const PoolGroups& groups, uint64_t nowUs);

}  // namespace PelkCamera
