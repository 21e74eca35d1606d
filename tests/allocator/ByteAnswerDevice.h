#pragma once

// A platform device whose usage queries answer a whole byte, as a device library may: the device
// interface defines bit 0 of the answer only. Requests go on to the recording device, which
// serves and records them.

#include <cstdint>
#include <memory>

#include "PlatformIonDevice.h"
#include "RecordingDevice.h"

namespace allocatortest {

class ByteAnswerDevice final : public PelkCamera::PlatformIonDevice {
public:
    ByteAnswerDevice() = default;
    ~ByteAnswerDevice() override;
    int32_t SendRequest(std::shared_ptr<PelkCamera::IonRequest> request) override;
    uint8_t CanMapApva(uint64_t usage) override;
    uint8_t CanMapIova(uint64_t usage) override;
    uint8_t IsSecureMemUsage(uint64_t usage) override;
    uint8_t CanGetPhyAddr(uint64_t usage) override;
};

// The byte `query` answers from now on, whatever the usage (every query starts at 0).
void SetByteAnswer(testsupport::Query query, uint8_t answer);

}  // namespace allocatortest
