#pragma once

// A timeline in the Trace Event format (the JSON object form with "traceEvents"), which
// Perfetto's UI and chrome://tracing open: counter events ("C") for values over time, instant
// events ("i") for moments and duration events ("B" and "E") for spans of the writer's thread,
// each with pid, tid and a timestamp in microseconds.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cambuf {

class TraceWriter {
public:
    enum class Scope { kGlobal, kProcess, kThread };

    TraceWriter(int64_t pid, int64_t tid, std::string processName);

    // One counter track per name; each series is drawn as its own line of the track.
    void Counter(const std::string& name, uint64_t timestampUs,
                 const std::vector<std::pair<std::string, int64_t>>& series);

    void Instant(const std::string& name, uint64_t timestampUs, Scope scope,
                 nlohmann::json args = nlohmann::json::object());

    // A span that the next End closes, unless another Begin opens inside it first: spans nest
    // as a stack, as the format draws them.
    void Begin(const std::string& name, uint64_t timestampUs,
               nlohmann::json args = nlohmann::json::object());
    // Closes the latest open span; its `args` are merged into the span's by the viewers. Does
    // nothing when no span is open.
    void End(uint64_t timestampUs, nlohmann::json args = nlohmann::json::object());

    // The events the file holds, the process's name among them.
    size_t EventCount() const { return m_events.size() + 1; }

    nlohmann::json ToJson() const;

    // Writes the whole trace to `path`.
    bool WriteFile(const std::string& path, std::string& error) const;

private:
    int64_t m_pid;
    int64_t m_tid;
    std::string m_processName;
    nlohmann::json m_events = nlohmann::json::array();
    std::vector<std::string> m_open;  // names of the spans begun and not yet ended
};

}  // namespace cambuf
