#include "ByteAnswerDevice.h"

#include <utility>

namespace allocatortest {

ByteAnswerDevice::~ByteAnswerDevice() = default;

int32_t ByteAnswerDevice::SendRequest(std::shared_ptr<PelkCamera::IonRequest> request) {
    return testsupport::RecordingDevice::Instance().Device()->SendRequest(std::move(request));
}

}  // namespace allocatortest
