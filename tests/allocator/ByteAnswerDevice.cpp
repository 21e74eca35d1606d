/*
 * Answers each usage query with a byte from one table, whatever the usage, and passes requests on
 * to the recording device's own device. SetByteAnswer writes that table, which all instances
 * share.
 */
#include "ByteAnswerDevice.h"

#include <array>
#include <atomic>
#include <utility>

namespace allocatortest {

namespace {

// Indexed by the numeric value of Query, unchecked, so those values must stay within 0 to 3. A
// byte set by one test remains until it is overwritten.
std::array<std::atomic<uint8_t>, 4> g_answers{};

uint8_t AnswerOf(testsupport::Query query) {
    return g_answers[static_cast<size_t>(query)].load();
}

}  // namespace

ByteAnswerDevice::~ByteAnswerDevice() = default;

int32_t ByteAnswerDevice::SendRequest(std::shared_ptr<PelkCamera::IonRequest> request) {
    return testsupport::RecordingDevice::Instance().Device()->SendRequest(std::move(request));
}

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
