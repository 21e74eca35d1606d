#pragma once

// The device's in-house event framework, as the library calls it. The virtual slot order of
// every interface here is the framework's and must not change.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Qiv {

class IEvent {
public:
    virtual uint32_t GetEventId() const = 0;
    virtual std::string GetEventText() const = 0;
    virtual ~IEvent() = default;
};

}  // namespace Qiv

namespace pelk {

// Runs on the framework's delivery thread.
using EventCallback = std::function<int(std::shared_ptr<Qiv::IEvent>)>;

class IEventClient {
public:
    // 0 on success.
    virtual int SubscribeEvents(const std::vector<uint32_t>& eventIds) = 0;
    virtual int UnsubscribeEvents(const std::vector<uint32_t>& eventIds) = 0;
    virtual int UnregisterEventCallback() = 0;
    virtual int RegisterEventCallback(EventCallback callback) = 0;
    virtual ~IEventClient() = default;
};

class IEventAgency {
public:
    // Empty on failure.
    virtual std::shared_ptr<IEventClient> CreateEventClient(const std::string& name) = 0;
    virtual ~IEventAgency() = default;
};

class DfxMonitorAgency {
public:
    static DfxMonitorAgency& GetInstance();
    // Empty when the device has no event agency.
    std::shared_ptr<IEventAgency> GetEventAgency();

private:
    DfxMonitorAgency() = default;
};

}  // namespace pelk
