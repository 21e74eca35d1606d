#pragma once

// A platform device whose usage queries answer a whole byte, as a device library built from a
// declaration of its own may: the device interface defines bit 0 of the answer only. Requests go
// on to the recording device, which serves and records them.
//
// The queries are defined in ByteAnswers.cpp against a declaration of this class whose queries
// return the byte, so the answer leaves the device exactly as such a library's would. Nothing
// else may define or call them.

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
    bool CanMapApva(uint64_t usage) override;
    bool CanMapIova(uint64_t usage) override;
    bool IsSecureMemUsage(uint64_t usage) override;
    bool CanGetPhyAddr(uint64_t usage) override;
};

// The byte `query` answers from now on, whatever the usage (every query starts at 0).
void SetByteAnswer(testsupport::Query query, uint8_t answer);

}  // namespace allocatortest
