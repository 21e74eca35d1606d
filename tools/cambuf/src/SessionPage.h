#pragma once

// The page of a whole session: its pools and MemFree over time, the users of each pool in the
// block of the last capture, the slow allocations and the fault events.

#include <string>

#include "HtmlPage.h"
#include "Session.h"

namespace cambuf {

// What the page of `summary` shows; the block is read back from the last capture's block file.
PageData SessionPageData(const SessionSummary& summary);

// Writes DIR/report.html of the session (never through a link) and sets `summary.pagePath`.
bool WriteSessionPage(SessionSummary& summary, std::string& error);

// Writes `page` to `path` (never through a link).
bool WritePage(const std::string& path, const PageData& page, std::string& error);

}  // namespace cambuf
