// Arbitrary bytes through the block reader of `cambuf inspect`. Whatever the bytes, the reader
// never reads past them (the input lives in a buffer of exactly its size, so AddressSanitizer
// sees any overrun) and never reserves more than the bytes can describe; a block it accepts
// says of itself that it is exactly that long and counts no more records than it holds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "MemoryBlockReader.h"

namespace {

using fuzzsupport::Require;

void CheckAccepted(const cambuf::MemoryBlock& block, size_t size) {
    Require(block.structSize == size, "an accepted block is as long as it says");
    size_t records = 0;
    for (const auto* pool : {&block.memoryPoolQivInfo, &block.memoryPoolHalInfo}) {
        Require(pool->userInfos.size() == pool->poolUserCount, "users as counted");
        for (const auto& user : pool->userInfos) {
            Require(user.itemInfos.size() == user.memoryCnt, "items as counted");
            records +=
                cambuf::kBlockUserHeadBytes + user.itemInfos.size() * cambuf::kBlockItemBytes;
        }
    }
    Require(cambuf::kBlockEmptyBytes + records == size, "the records fill the block exactly");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const cambuf::BlockReadResult result = cambuf::ReadMemoryBlock(data, size);
    if (result.ok) {
        CheckAccepted(result.block, size);
    } else {
        Require(!result.refusal.reason.empty(), "a refusal says why");
        Require(result.refusal.offset <= size, "a refusal points inside the bytes");
    }
    return 0;
}
