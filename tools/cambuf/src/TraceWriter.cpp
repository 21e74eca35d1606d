/*
 * Collects trace events as JSON objects in memory and turns them into one document when asked.
 * Counter, Instant, Begin and End append to one array in call order, without sorting by timestamp,
 * and stamp the pid and tid given at construction. Begin and End also share a stack of open names,
 * which lets End label its event without being told which span it closes. ToJson copies the array
 * behind a metadata event, and WriteFile saves that text; both are const, so a trace can be
 * written and then added to.
 */
#include "TraceWriter.h"

#include "FileBytes.h"

namespace cambuf {

namespace {

const char* ScopeLetter(TraceWriter::Scope scope) {
    switch (scope) {
        case TraceWriter::Scope::kGlobal:
            return "g";
        case TraceWriter::Scope::kProcess:
            return "p";
        case TraceWriter::Scope::kThread:
            return "t";
    }
    // Reached just by a value outside the three enumerators; such a value falls back to thread
    // scope.
    return "t";
}

}  // namespace

TraceWriter::TraceWriter(int64_t pid, int64_t tid, std::string processName)
    : m_pid(pid), m_tid(tid), m_processName(std::move(processName)) {}

void TraceWriter::Counter(const std::string& name, uint64_t timestampUs,
                          const std::vector<std::pair<std::string, int64_t>>& series) {
    // Starting from an object rather than a null value keeps "args" as {} when `series` is empty.
    // A series name that occurs twice keeps its last value.
    nlohmann::json args = nlohmann::json::object();
    for (const auto& [seriesName, value] : series) {
        args[seriesName] = value;
    }
    m_events.push_back({{"name", name},
                        {"ph", "C"},
                        {"ts", timestampUs},
                        {"pid", m_pid},
                        {"tid", m_tid},
                        {"args", std::move(args)}});
}

void TraceWriter::Instant(const std::string& name, uint64_t timestampUs, Scope scope,
                          nlohmann::json args) {
    m_events.push_back({{"name", name},
                        {"ph", "i"},
                        {"s", ScopeLetter(scope)},
                        {"ts", timestampUs},
                        {"pid", m_pid},
                        {"tid", m_tid},
                        {"args", std::move(args)}});
}

void TraceWriter::Begin(const std::string& name, uint64_t timestampUs, nlohmann::json args) {
    // The name is kept because End receives none and has to repeat the one given here.
    m_open.push_back(name);
    m_events.push_back({{"name", name},
                        {"ph", "B"},
                        {"ts", timestampUs},
                        {"pid", m_pid},
                        {"tid", m_tid},
                        {"args", std::move(args)}});
}

void TraceWriter::End(uint64_t timestampUs, nlohmann::json args) {
    // An End without a Begin is dropped whole, its args included, so no "E" event goes out without
    // a "B" before it.
    if (m_open.empty()) {
        return;
    }
    m_events.push_back({{"name", m_open.back()},
                        {"ph", "E"},
                        {"ts", timestampUs},
                        {"pid", m_pid},
                        {"tid", m_tid},
                        {"args", std::move(args)}});
    // The pop has to follow the push above, which still reads the name from the top of the stack.
    m_open.pop_back();
}

// Spans still open are not closed here: their "B" events go out without an "E", and m_open is left
// as it is.
nlohmann::json TraceWriter::ToJson() const {
    // The metadata event names the process track in both viewers.
    nlohmann::json events = nlohmann::json::array();
    events.push_back({{"name", "process_name"},
                      {"ph", "M"},
                      {"pid", m_pid},
                      {"tid", m_tid},
                      {"args", {{"name", m_processName}}}});
    for (const nlohmann::json& event : m_events) {
        events.push_back(event);
    }
    return {{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
}

bool TraceWriter::WriteFile(const std::string& path, std::string& error) const {
    // The text is indented by one space per level. The JSON library throws on a string that is not
    // valid UTF-8, so such a name leaves here as an exception and not as false, before the file is
    // opened.
    const std::string text = ToJson().dump(1) + "\n";
    OutputFile file;
    // The first step that fails skips the ones after it; a failing Close makes the result false
    // even though the text was written.
    return file.Open(path, error) && file.Write(text.data(), text.size(), error) &&
           file.Close(error);
}

}  // namespace cambuf
