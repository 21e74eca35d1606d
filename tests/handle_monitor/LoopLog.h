#pragma once

// The debug loop's log as its tests read it: the loop's start and stop lines and its passes as
// one event string ('S' start, 'P' pass, 'E' stop, in log order), conditions to wait for with a
// generous deadline, and a gate that holds the thread logging a chosen text inside its log call.
//
// While the gate holds a thread, nothing else can log (the host log calls its hook under a
// lock), so a test only makes calls that log nothing until it releases the gate.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Mutex.h"
#include "host/HostPlatform.h"

namespace monitortest {

constexpr const char* kLoopStartText = "Start checking magic num loop:";
constexpr const char* kLoopStopText = "Stop checking magic num loop.";
// The last line of the illegal-memory dump each pass makes.
constexpr const char* kLoopPassText = "Illegal Memory Record Count: 0";

class LoopLog {
public:
    static constexpr std::chrono::seconds kDeadline{60};

    LoopLog() {
        // The loop's lines are debug lines: seen whatever filter the environment sets, so a
        // test run by hand waits for nothing that was filtered out.
        host::SetLogFilter("*:v");
        host::SetLogHook([this](int prio, const std::string& tag, const std::string& msg) {
            OnLine(prio, tag, msg);
        });
    }
    ~LoopLog() {
        Release();
        host::SetLogHook(nullptr);
    }
    LoopLog(const LoopLog&) = delete;
    LoopLog& operator=(const LoopLog&) = delete;

    std::string Events() const {
        base::MutexLocker lock(m_mutex);
        return m_events;
    }

    // The whole start and stop lines with their priorities, in log order.
    std::vector<std::pair<int, std::string>> LoopLines() const {
        base::MutexLocker lock(m_mutex);
        return m_loopLines;
    }

    size_t CountOf(char event) const {
        std::string events = Events();
        size_t count = 0;
        for (char e : events) {
            count += e == event ? 1 : 0;
        }
        return count;
    }

    // Waits until `done(events)` holds; false when the deadline passed first.
    bool WaitFor(const std::function<bool(const std::string&)>& done) {
        base::MutexLocker lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline,
                                  [&]() REQUIRES(m_mutex) { return done(m_events); });
    }

    bool WaitForCount(char event, size_t count) {
        return WaitFor([event, count](const std::string& events) {
            size_t seen = 0;
            for (char e : events) {
                seen += e == event ? 1 : 0;
            }
            return seen >= count;
        });
    }

    // The next thread that logs a line holding `text` waits in that call until Release().
    void HoldAt(const std::string& text) {
        base::MutexLocker lock(m_mutex);
        m_holdText = text;
        m_holding = false;
        m_released = false;
    }

    bool WaitUntilHeld() {
        base::MutexLocker lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline,
                                  [this]() REQUIRES(m_mutex) { return m_holding; });
    }

    void Release() {
        base::MutexLocker lock(m_mutex);
        m_holdText.clear();
        m_released = true;
        m_changed.notify_all();
    }

    // Each loop's stop line comes before the next loop's start line, and passes happen only
    // while a loop runs: never two loops at once.
    static bool OneLoopAtATime(const std::string& events) {
        bool running = false;
        for (char e : events) {
            if (e == 'S') {
                if (running) {
                    return false;
                }
                running = true;
            } else if (e == 'E') {
                if (!running) {
                    return false;
                }
                running = false;
            } else if (e == 'P' && !running) {
                return false;
            }
        }
        return true;
    }

private:
    void OnLine(int prio, const std::string& tag, const std::string& msg) {
        if (tag != "CameraHandleMonitor") {
            return;
        }
        base::MutexLocker lock(m_mutex);
        const char* const texts[] = {kLoopStartText, kLoopPassText, kLoopStopText};
        const char events[] = {'S', 'P', 'E'};
        for (size_t i = 0; i < 3; ++i) {
            if (msg.find(texts[i]) != std::string::npos) {
                m_events += events[i];
                if (events[i] != 'P') {
                    m_loopLines.emplace_back(prio, msg);
                }
            }
        }
        m_changed.notify_all();
        if (!m_holdText.empty() && msg.find(m_holdText) != std::string::npos) {
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this]() REQUIRES(m_mutex) { return m_released; });
        }
    }

    mutable base::Mutex m_mutex;  // guards m_events and the gate
    base::ConditionVariable m_changed;
    std::string m_events GUARDED_BY(m_mutex);
    std::vector<std::pair<int, std::string>> m_loopLines GUARDED_BY(m_mutex);
    std::string m_holdText GUARDED_BY(m_mutex);
    bool m_holding GUARDED_BY(m_mutex) = false;
    bool m_released GUARDED_BY(m_mutex) = false;
};

}  // namespace monitortest
