// The usage queries of ByteAnswerDevice, compiled against a declaration of the class whose queries
// answer a byte. Only the queries' own symbols are defined here; the class with its table of
// virtual slots is the one ByteAnswerDevice.h declares.

#include <array>
#include <atomic>
#include <cstdint>

#include "RecordingDevice.h"

namespace allocatortest {

namespace {

std::array<std::atomic<uint8_t>, 4> g_answers{};

uint8_t AnswerOf(testsupport::Query query) {
    return g_answers[static_cast<size_t>(query)].load();
}

}  // namespace

class ByteAnswerDevice {
public:
    uint8_t CanMapApva(uint64_t usage);
    uint8_t CanMapIova(uint64_t usage);
    uint8_t IsSecureMemUsage(uint64_t usage);
    uint8_t CanGetPhyAddr(uint64_t usage);
};

uint8_t ByteAnswerDevice::CanMapApva(uint64_t /*usage*/) {
    return AnswerOf(testsupport::Query::CanMapApva);
}
uint8_t ByteAnswerDevice::CanMapIova(uint64_t /*usage*/) {
    return AnswerOf(testsupport::Query::CanMapIova);
}
uint8_t ByteAnswerDevice::IsSecureMemUsage(uint64_t /*usage*/) {
    return AnswerOf(testsupport::Query::IsSecureMemUsage);
}
uint8_t ByteAnswerDevice::CanGetPhyAddr(uint64_t /*usage*/) {
    return AnswerOf(testsupport::Query::CanGetPhyAddr);
}

void SetByteAnswer(testsupport::Query query, uint8_t answer) {
    g_answers[static_cast<size_t>(query)].store(answer);
}

}  // namespace allocatortest
