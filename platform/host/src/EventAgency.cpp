// In-process stand-in for the event framework: clients subscribe event ids and register a
// callback; PublishEvent queues an event that the agency's own thread delivers.

#include "DfxMonitorAgency.h"
#include "Mutex.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "ProcessWide.h"
#include "host/HostPlatform.h"

namespace {

// Nothing changes the id or text after construction, so one event can be handed to several clients
// in turn without a lock.
class HostEvent : public Qiv::IEvent {
public:
    HostEvent(uint32_t id, std::string text) : m_id(id), m_text(std::move(text)) {}
    uint32_t GetEventId() const override { return m_id; }
    std::string GetEventText() const override { return m_text; }

private:
    uint32_t m_id;
    std::string m_text;
};

class HostEventClient : public pelk::IEventClient {
public:
    int SubscribeEvents(const std::vector<uint32_t>& eventIds) override {
        base::MutexLocker lock(m_mutex);
        for (uint32_t id : eventIds) {
            // Each id is stored once: subscribing 3, 3, 5 leaves 3 and 5, so a single unsubscribe
            // of 3 is enough however often it was subscribed.
            if (std::find(m_ids.begin(), m_ids.end(), id) == m_ids.end()) {
                m_ids.push_back(id);
            }
        }
        return 0;
    }

    int UnsubscribeEvents(const std::vector<uint32_t>& eventIds) override {
        base::MutexLocker lock(m_mutex);
        for (uint32_t id : eventIds) {
            // An id that was not subscribed matches nothing and leaves the list as it is.
            m_ids.erase(std::remove(m_ids.begin(), m_ids.end(), id), m_ids.end());
        }
        return 0;
    }

    int UnregisterEventCallback() override {
        base::MutexLocker lock(m_mutex);
        m_callback = nullptr;
        return 0;
    }

    int RegisterEventCallback(pelk::EventCallback callback) override {
        base::MutexLocker lock(m_mutex);
        m_callback = std::move(callback);
        return 0;
    }

    // The callback to run for `eventId`, or an empty one.
    pelk::EventCallback CallbackFor(uint32_t eventId) {
        base::MutexLocker lock(m_mutex);
        if (std::find(m_ids.begin(), m_ids.end(), eventId) == m_ids.end()) {
            return nullptr;
        }
        // Returns a copy made under the lock, so the callback later runs without this mutex held
        // and may itself subscribe, unsubscribe or unregister on the same client.
        return m_callback;
    }

private:
    base::Mutex m_mutex;  // guards m_ids and m_callback
    std::vector<uint32_t> m_ids GUARDED_BY(m_mutex);
    pelk::EventCallback m_callback GUARDED_BY(m_mutex);
};

class HostEventAgency : public pelk::IEventAgency {
public:
    ~HostEventAgency() override {
        {
            base::MutexLocker lock(m_queueMutex);
            // Set under the queue mutex, so the delivery thread cannot test its wait condition,
            // miss this change and then sleep through the notification. The join then lasts until
            // the events already queued have been delivered.
            m_stopping = true;
        }
        m_queueChanged.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::shared_ptr<pelk::IEventClient> CreateEventClient(const std::string& name) override {
        if (name.empty()) {
            return nullptr;
        }
        auto client = std::make_shared<HostEventClient>();
        base::MutexLocker lock(m_clientMutex);
        // The list keeps a weak reference only, so the caller's pointer decides how long the
        // client lives.
        m_clients.push_back(client);
        return client;
    }

    void Publish(uint32_t eventId, const std::string& text) {
        {
            base::MutexLocker lock(m_queueMutex);
            // The first publish starts the thread. Testing and starting under the queue mutex
            // keeps two publishers from both starting one, and the new thread waits for this mutex
            // before it looks at the queue.
            if (!m_thread.joinable()) {
                m_thread = std::thread([this] { DeliveryLoop(); });
            }
            m_queue.push_back(std::make_shared<HostEvent>(eventId, text));
        }
        // Wakes all waiters because the delivery thread and WaitIdle callers share this condition
        // variable; waking just one might pick a WaitIdle caller and leave the event undelivered.
        m_queueChanged.notify_all();
    }

    void WaitIdle() {
        base::MutexLocker lock(m_queueMutex);
        // An empty queue is not enough, since the last event leaves the queue before its callbacks
        // run. A callback must not wait here, because its own delivery keeps m_delivering true.
        m_queueChanged.wait(
            lock, [this]() REQUIRES(m_queueMutex) { return m_queue.empty() && !m_delivering; });
    }

private:
    void DeliveryLoop() {
        base::MutexLocker lock(m_queueMutex);
        while (true) {
            m_queueChanged.wait(
                lock, [this]() REQUIRES(m_queueMutex) { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;  // stopping with nothing left to deliver
            }
            std::shared_ptr<Qiv::IEvent> event = m_queue.front();
            m_queue.pop_front();
            // Set before the mutex is released, so WaitIdle never sees an empty queue while the
            // event just taken is still to be delivered.
            m_delivering = true;
            // Callbacks run without the queue mutex, so other threads, and the callbacks
            // themselves, can publish meanwhile; such events join the end of the queue.
            lock.unlock();
            Deliver(event);
            lock.lock();
            m_delivering = false;
            m_queueChanged.notify_all();
        }
    }

    // Works in two steps: collects strong references to the living clients under the client mutex,
    // then calls them with it released. The references keep each client alive until the loop is
    // done, and a callback may create new clients, which first take part in the next event.
    void Deliver(const std::shared_ptr<Qiv::IEvent>& event) {
        std::vector<std::shared_ptr<HostEventClient>> clients;
        {
            base::MutexLocker lock(m_clientMutex);
            for (auto it = m_clients.begin(); it != m_clients.end();) {
                if (auto client = it->lock()) {
                    clients.push_back(std::move(client));
                    ++it;
                } else {
                    // Clients that no longer exist are removed here, during the next delivery,
                    // rather than when they are destroyed.
                    it = m_clients.erase(it);
                }
            }
        }
        for (const auto& client : clients) {
            // Looked up just before each call, so a client that an earlier callback unsubscribed
            // from this event is skipped.
            if (pelk::EventCallback callback = client->CallbackFor(event->GetEventId())) {
                callback(event);
            }
        }
    }

    base::Mutex m_clientMutex;  // guards m_clients
    std::vector<std::weak_ptr<HostEventClient>> m_clients GUARDED_BY(m_clientMutex);

    base::Mutex m_queueMutex;  // guards m_queue, m_delivering, m_stopping and m_thread's start
    base::ConditionVariable m_queueChanged;
    std::deque<std::shared_ptr<Qiv::IEvent>> m_queue GUARDED_BY(m_queueMutex);
    bool m_delivering GUARDED_BY(m_queueMutex) = false;
    bool m_stopping GUARDED_BY(m_queueMutex) = false;
    std::thread m_thread;
};

// The agency, and its delivery thread, stay for the life of the process: a thread that
// publishes while the process exits still finds its queue, and the delivery thread ends with
// the process.
struct AgencyHolder {
    std::shared_ptr<HostEventAgency> agency = std::make_shared<HostEventAgency>();
};

const std::shared_ptr<HostEventAgency>& TheAgency() {
    return host::ProcessWide<AgencyHolder>().agency;
}

std::atomic<bool> g_agencyAvailable{true};

}  // namespace

namespace pelk {

DfxMonitorAgency& DfxMonitorAgency::GetInstance() {
    static DfxMonitorAgency instance;
    return instance;
}

std::shared_ptr<IEventAgency> DfxMonitorAgency::GetEventAgency() {
    // The switch affects only this lookup: PublishEvent goes straight to the agency, so clients
    // created earlier still receive events while it is off.
    if (!g_agencyAvailable.load()) {
        return nullptr;
    }
    return TheAgency();
}

}  // namespace pelk

namespace host {

void PublishEvent(uint32_t eventId, const std::string& text) {
    TheAgency()->Publish(eventId, text);
}

void WaitForEventDelivery() {
    TheAgency()->WaitIdle();
}

void SetEventAgencyAvailable(bool available) {
    g_agencyAvailable = available;
}

}  // namespace host
