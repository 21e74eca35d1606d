/*
 * Renders a memory session as one self-contained HTML page, with inline SVG charts and no script.
 * RenderPage streams the head and then four sections in a fixed order, each reading the same
 * PageData and appending to one string stream. Charts go through a scale that maps time and
 * megabytes to SVG units; the peak section sorts the users of each pool and draws them as bars.
 * Text from the data passes through HtmlEscape as it enters the stream, which also repairs broken
 * UTF-8.
 */
#include "HtmlPage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Numbers.h"

namespace cambuf {

namespace {

using PelkCamera::_camera_memory_pool_info;
using PelkCamera::_camera_memory_user_info;

// Users beyond these per pool are summed into one line: a page stays readable with 200 users.
constexpr size_t kMaxUserBars = 40;

// Megabytes are binary here: 1048576 bytes each.
constexpr double kMb = 1024.0 * 1024.0;

// Chart geometry, in SVG user units.
constexpr int kChartWidth = 900;
constexpr int kChartHeight = 240;
constexpr int kMarginLeft = 70;
constexpr int kMarginRight = 20;
constexpr int kMarginTop = 20;
constexpr int kMarginBottom = 40;
// This counts intervals, so the loops run from 0 to 5 and draw six marks. The margins leave a plot
// 810 units wide and 180 high.
constexpr int kTicks = 5;

constexpr int kBarRowHeight = 22;
constexpr int kBarLabelWidth = 300;
constexpr int kBarWidth = 560;

// The member pointer lets the scaling and drawing code read any byte count of a sample without
// knowing which one it is.
struct Series {
    const char* name;  // nullptr: PageData::freeMemoryLabel
    const char* cssClass;
    uint64_t PageSample::*field;
};

// Pools and free memory differ by orders of magnitude: each chart has a scale of its own.
constexpr Series kPoolSeries[] = {
    {"own pool", "own", &PageSample::ownPoolBytes},
    {"HAL pool", "hal", &PageSample::halPoolBytes},
};
constexpr Series kFreeSeries[] = {
    {nullptr, "free", &PageSample::freeBytes},
};

// The count travels with the pointer because a pointer to the first element no longer knows the
// array's length.
struct Chart {
    const char* title;  // nullptr: PageData::freeMemoryLabel
    const Series* series;
    size_t seriesCount;
};

constexpr Chart kCharts[] = {
    {"The pools", kPoolSeries, sizeof(kPoolSeries) / sizeof(kPoolSeries[0])},
    {nullptr, kFreeSeries, sizeof(kFreeSeries) / sizeof(kFreeSeries[0])},
};

constexpr const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #1d2430; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #d8dde6; padding-bottom: 4px; }
.sub { color: #5b6577; margin: 0 0 16px; }
table { border-collapse: collapse; margin: 4px 0 12px; }
th, td { text-align: left; padding: 3px 12px 3px 0; vertical-align: top; }
th { color: #5b6577; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
svg text { font: 12px system-ui, sans-serif; fill: #1d2430; }
svg .axis { stroke: #8a93a3; stroke-width: 1; }
svg .grid { stroke: #e6e9ef; stroke-width: 1; }
svg polyline.line { fill: none; stroke-width: 2.5; }
svg .own { stroke: #2f6fdb; fill: #2f6fdb; }
svg .hal { stroke: #e07b1f; fill: #e07b1f; }
svg .free { stroke: #2b9a5b; fill: #2b9a5b; }
svg rect.bar { fill: #2f6fdb; }
svg rect.bar.hal { fill: #e07b1f; }
.none { color: #5b6577; font-style: italic; }
)";

std::string Fixed(double value, int decimals) {
    // snprintf cuts the text at the buffer's end. The values shown here derive from 64-bit counts,
    // at most about 20 digits, and fit well within 64 characters.
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string MbText(uint64_t bytes) {
    // 1572864 bytes give "1.5 MB".
    return Fixed(static_cast<double>(bytes) / kMb, 1) + " MB";
}

std::string MsText(uint64_t us) {
    // 12345 microseconds give "12.3 ms".
    return Fixed(static_cast<double>(us) / 1000.0, 1) + " ms";
}

// Length of the UTF-8 sequence that starts at `text[at]`, or 0 when it is not a valid one.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // `at` must lie inside the text, because this byte is read before any length check.
    const unsigned char lead = byte(at);
    size_t length = 0;
    // Leads 0x80 to 0xC1 and those above 0xF4 reach the last branch. They are continuation bytes,
    // leads of overlong two-byte forms, or leads past the Unicode range.
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // within the string.
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        // Continuation bytes have 10 as their top two bits.
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    const unsigned char second = byte(at + 1);
    // For these four leads the second byte has a narrower range. ED A0 80 would encode the
    // surrogate U+D800, and its second byte A0 is above 9F, so it is rejected.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

std::string FieldString(const char* field, size_t size) {
    // The name may fill its whole array without a terminator, so the search is bounded by the
    // array's size and then takes all of it.
    const void* end = std::memchr(field, '\0', size);
    return std::string(field, end == nullptr ? size : static_cast<const char*>(end) - field);
}

// --- the chart of the pools and free memory over time

struct Scale {
    // t1 must stay above t0, since X divides by their difference, and times passed to X must not
    // precede t0, since the subtraction is unsigned.
    uint64_t t0 = 0;
    uint64_t t1 = 1;
    double maxMb = 1.0;

    double X(uint64_t t) const {
        const double span = static_cast<double>(t1 - t0);
        // The first moment maps to x 70 and the last to x 880.
        return kMarginLeft +
               (kChartWidth - kMarginLeft - kMarginRight) * (static_cast<double>(t - t0) / span);
    }
    double Y(double mb) const {
        // SVG's y grows downward, so the fraction is inverted: 0 MB lies at y 200 and maxMb at y
        // 20.
        return kMarginTop + (kChartHeight - kMarginTop - kMarginBottom) * (1.0 - mb / maxMb);
    }
};

// The samples must not be empty, and must be in time order, because the first and last entries are
// taken as the ends of the time axis.
Scale ScaleOf(const std::vector<PageSample>& samples, const Chart& chart) {
    Scale scale;
    scale.t0 = samples.front().timeUs;
    // Samples that share one timestamp still get a span of one microsecond, which avoids a
    // division by zero.
    scale.t1 = std::max(samples.back().timeUs, scale.t0 + 1);
    // All series of the chart share this one maximum, so their lines can be compared.
    uint64_t maxBytes = 1;
    for (const PageSample& sample : samples) {
        for (size_t i = 0; i < chart.seriesCount; ++i) {
            maxBytes = std::max(maxBytes, sample.*chart.series[i].field);
        }
    }
    // Round the top up to a whole number of MB that divides into the ticks.
    const double top = static_cast<double>(maxBytes) / kMb;
    // A peak of 12.3 MB gives 12.3 / 5 = 2.46, cut to 2, plus 1 is 3, times 5 is 15 MB, so the
    // ticks fall every 3 MB. An exact 10 MB also gives 15, so the line stays below the top.
    scale.maxMb =
        std::max(1.0, static_cast<double>(static_cast<uint64_t>(top / kTicks) + 1) * kTicks);
    return scale;
}

void ChartAxes(std::ostringstream& out, const Scale& scale) {
    const int bottom = kChartHeight - kMarginBottom;
    for (int tick = 0; tick <= kTicks; ++tick) {
        // maxMb is a multiple of the tick count, so these labels are whole numbers and lose
        // nothing when printed without decimals.
        const double mb = scale.maxMb * tick / kTicks;
        const std::string y = Fixed(scale.Y(mb), 1);
        out << "<line class=\"grid\" x1=\"" << kMarginLeft << "\" x2=\""
            << kChartWidth - kMarginRight << "\" y1=\"" << y << "\" y2=\"" << y << "\"/>"
            << "<text x=\"" << kMarginLeft - 6 << "\" y=\"" << y
            << "\" text-anchor=\"end\" dominant-baseline=\"middle\">" << Fixed(mb, 0)
            << " MB</text>\n";
    }
    const double seconds = static_cast<double>(scale.t1 - scale.t0) / 1e6;
    for (int tick = 0; tick <= kTicks; ++tick) {
        // Multiplying before dividing keeps the integer rounding under one microsecond. The labels
        // count seconds from the first sample, not clock time.
        const uint64_t t = scale.t0 + (scale.t1 - scale.t0) * tick / kTicks;
        out << "<text x=\"" << Fixed(scale.X(t), 1) << "\" y=\"" << bottom + 18
            << "\" text-anchor=\"middle\">" << Fixed(seconds * tick / kTicks, 2) << " s</text>\n";
    }
    out << "<line class=\"axis\" x1=\"" << kMarginLeft << "\" x2=\"" << kMarginLeft << "\" y1=\""
        << kMarginTop << "\" y2=\"" << bottom << "\"/>"
        << "<line class=\"axis\" x1=\"" << kMarginLeft << "\" x2=\"" << kChartWidth - kMarginRight
        << "\" y1=\"" << bottom << "\" y2=\"" << bottom << "\"/>\n";
}

// A step line: a pool keeps its value until the next sample.
void ChartLine(std::ostringstream& out, const Scale& scale, const std::vector<PageSample>& samples,
               const Series& series) {
    out << "<polyline class=\"line " << series.cssClass << "\" points=\"";
    double lastY = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double x = scale.X(samples[i].timeUs);
        const double y = scale.Y(static_cast<double>(samples[i].*series.field) / kMb);
        // The extra point carries the old height to the new time, then the line jumps. Samples of
        // 10 MB at 0 s and 20 MB at 1 s give three points: 10 MB at 0 s, 10 MB at 1 s, 20 MB at 1
        // s.
        if (i > 0) {
            out << Fixed(x, 1) << ',' << Fixed(lastY, 1) << ' ';
        }
        out << Fixed(x, 1) << ',' << Fixed(y, 1) << ' ';
        lastY = y;
    }
    out << "\"/>\n";
}

std::string SeriesName(const Series& series, const PageData& data) {
    return series.name != nullptr ? series.name : data.freeMemoryLabel;
}

void OneChart(std::ostringstream& out, const PageData& data, const Chart& chart) {
    const std::string title = chart.title != nullptr ? chart.title : data.freeMemoryLabel;
    const Scale scale = ScaleOf(data.samples, chart);
    // The drawing is 24 units taller than the chart to leave room for the legend underneath.
    out << "<h3>" << HtmlEscape(title) << "</h3>\n<svg role=\"img\" aria-label=\""
        << HtmlEscape(title) << " over time\" width=\"" << kChartWidth << "\" height=\""
        << kChartHeight + 24 << "\" viewBox=\"0 0 " << kChartWidth << ' ' << kChartHeight + 24
        << "\">\n";
    ChartAxes(out, scale);
    int legendX = kMarginLeft;
    for (size_t i = 0; i < chart.seriesCount; ++i) {
        const Series& series = chart.series[i];
        ChartLine(out, scale, data.samples, series);
        const std::string name = SeriesName(series, data);
        out << "<rect class=\"" << series.cssClass << "\" x=\"" << legendX << "\" y=\""
            << kChartHeight + 8 << "\" width=\"14\" height=\"10\"/><text x=\"" << legendX + 20
            << "\" y=\"" << kChartHeight + 17 << "\">" << HtmlEscape(name) << "</text>\n";
        // Text width is estimated at 7 units a byte, plus 40 for the box and gaps. "own pool" has
        // 8 bytes, so the next entry starts 96 units further on, at 166.
        legendX += 40 + static_cast<int>(name.size()) * 7;
    }
    out << "</svg>\n";
}

void MemoryCharts(std::ostringstream& out, const PageData& data) {
    out << "<h2>Pools and " << HtmlEscape(data.freeMemoryLabel) << " over the session</h2>\n";
    // One sample has no span to draw. Returning here also keeps ScaleOf and the summary below from
    // reading the ends of an empty list.
    if (data.samples.size() < 2) {
        out << "<p class=\"none\">Fewer than two samples: nothing to draw over time.</p>\n";
        return;
    }
    for (const Chart& chart : kCharts) {
        OneChart(out, data, chart);
    }
    uint64_t ownMax = 0;
    uint64_t halMax = 0;
    for (const PageSample& sample : data.samples) {
        ownMax = std::max(ownMax, sample.ownPoolBytes);
        halMax = std::max(halMax, sample.halPoolBytes);
    }
    out << "<p class=\"sub\">" << data.samples.size() << " samples over "
        << Fixed(
               static_cast<double>(data.samples.back().timeUs - data.samples.front().timeUs) / 1e6,
               2)
        << " s; at most: own pool " << MbText(ownMax) << ", HAL pool " << MbText(halMax)
        << ".</p>\n";
}

// --- the users of each pool at the peak

struct UserBar {
    std::string name;
    uint64_t bytes;
    uint32_t items;
};

std::vector<UserBar> BarsOf(const _camera_memory_pool_info& pool) {
    std::vector<UserBar> bars;
    bars.reserve(pool.userInfos.size());
    for (const _camera_memory_user_info& user : pool.userInfos) {
        bars.push_back(
            {FieldString(user.userName, sizeof(user.userName)), user.userSize, user.memoryCnt});
    }
    // The stable sort keeps users of equal size in the pool's own order, so the same data gives
    // the same page.
    std::stable_sort(bars.begin(), bars.end(),
                     [](const UserBar& a, const UserBar& b) { return a.bytes > b.bytes; });
    // The summary takes one of the 40 places. With 200 users, the 39 largest keep their bars and
    // the last one reads "161 more users"; with 41 it reads "2 more users", so it never stands for
    // a single user.
    if (bars.size() > kMaxUserBars) {
        UserBar rest{std::to_string(bars.size() - kMaxUserBars + 1) + " more users", 0, 0};
        for (size_t i = kMaxUserBars - 1; i < bars.size(); ++i) {
            rest.bytes += bars[i].bytes;
            rest.items += bars[i].items;
        }
        bars.resize(kMaxUserBars - 1);
        bars.push_back(std::move(rest));
    }
    return bars;
}

void PoolBars(std::ostringstream& out, const char* title, const char* cssClass,
              const _camera_memory_pool_info& pool) {
    // `title` and `cssClass` go into the markup unescaped, so callers must pass fixed literals, as
    // PeakSection does.
    out << "<h3>" << title << ": " << pool.poolSize << " MB, " << pool.poolUserCount
        << " users</h3>\n";
    const std::vector<UserBar> bars = BarsOf(pool);
    if (bars.empty()) {
        out << "<p class=\"none\">No users in this pool at the peak.</p>\n";
        return;
    }
    // The summary bar comes last but may be the largest, so the maximum is searched for and not
    // taken from the first bar. Starting at 1 avoids dividing by zero when all users hold 0 bytes.
    uint64_t largest = 1;
    for (const UserBar& bar : bars) {
        largest = std::max(largest, bar.bytes);
    }
    const int height = static_cast<int>(bars.size()) * kBarRowHeight + 4;
    // The 200 extra units hold the size and item count printed to the right of the longest bar.
    const int width = kBarLabelWidth + kBarWidth + 200;
    out << "<svg role=\"img\" aria-label=\"" << title << " users\" width=\"" << width
        << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << ' ' << height << "\">\n";
    for (size_t i = 0; i < bars.size(); ++i) {
        const UserBar& bar = bars[i];
        const int y = static_cast<int>(i) * kBarRowHeight;
        // Lengths are relative to the largest bar: 50 MB beside 200 MB gets 140 of the 560 units.
        // The minimum of 1 keeps tiny users visible.
        const double length = std::max(
            1.0, kBarWidth * static_cast<double>(bar.bytes) / static_cast<double>(largest));
        out << "<text x=\"" << kBarLabelWidth - 8 << "\" y=\"" << y + 15
            << "\" text-anchor=\"end\">" << HtmlEscape(bar.name) << "</text>"
            << "<rect class=\"bar " << cssClass << "\" x=\"" << kBarLabelWidth << "\" y=\"" << y + 3
            << "\" width=\"" << Fixed(length, 1) << "\" height=\"" << kBarRowHeight - 6
            << "\"><title>" << HtmlEscape(bar.name) << ": " << bar.bytes << " bytes</title></rect>"
            << "<text x=\"" << Fixed(kBarLabelWidth + length + 6, 1) << "\" y=\"" << y + 15 << "\">"
            << MbText(bar.bytes) << " (" << bar.items << " items)</text>\n";
    }
    out << "</svg>\n";
}

void PeakSection(std::ostringstream& out, const PageData& data) {
    out << "<h2>Who held the memory at the peak</h2>\n";
    // This test must come before the dereference below, as a session may have no block.
    if (!data.peakBlock) {
        out << "<p class=\"none\">No memory-information block was written.</p>\n";
        return;
    }
    // The block's sizes are printed as megabytes without conversion, unlike the users' sizes,
    // which are bytes.
    const MemoryBlock& block = *data.peakBlock;
    const std::string peakTime = LocalTimeText(block.memoryPeakTime);
    // When no local time text is available a dash takes its place, and the raw microseconds are
    // shown either way.
    out << "<table>"
        << "<tr><th>peak time</th><td>" << (peakTime.empty() ? "-" : peakTime) << " ("
        << block.memoryPeakTime << " us)</td></tr>"
        << "<tr><th>used at the peak</th><td>" << block.usedTotalSizePeak << " MB ("
        << block.usedIonSizePeak << " MB on the device) of " << block.maxUsableSize
        << " MB usable</td></tr>"
        << "<tr><th>available memory (MemAvailable)</th><td>" << block.sysFreeMem << " MB</td></tr>"
        << "<tr><th>captures going</th><td>" << block.captureGoingCount << "</td></tr>"
        << "</table>\n";
    PoolBars(out, "Own pool", "own", block.memoryPoolQivInfo);
    PoolBars(out, "HAL pool", "hal", block.memoryPoolHalInfo);
}

void SlowAllocationSection(std::ostringstream& out, const PageData& data) {
    out << "<h2>Slow allocations</h2>\n";
    if (data.slowAllocations.empty()) {
        out << "<p class=\"none\">None.</p>\n";
        return;
    }
    out << "<table><tr><th>requestor</th><th>held in the device</th><th>whole call</th></tr>\n";
    for (const PageSlowAllocation& slow : data.slowAllocations) {
        out << "<tr><td>" << HtmlEscape(slow.requestor) << "</td><td class=\"num\">"
            << MsText(slow.heldUs) << "</td><td class=\"num\">" << MsText(slow.elapsedUs)
            << "</td></tr>\n";
    }
    out << "</table>\n";
}

void FaultEventSection(std::ostringstream& out, const PageData& data) {
    out << "<h2>Fault events</h2>\n";
    if (data.faultEvents.empty()) {
        out << "<p class=\"none\">None.</p>\n";
        return;
    }
    out << "<table><tr><th>event</th><th>text</th><th>records sent</th></tr>\n";
    for (const PageFaultEvent& event : data.faultEvents) {
        out << "<tr><td>" << HtmlEscape(event.name) << "</td><td>" << HtmlEscape(event.text)
            << "</td><td>";
        // An event without records gets a visible "none", so its cell is not mistaken for lost
        // data.
        if (event.recordsSent.empty()) {
            out << "<span class=\"none\">none</span>";
        }
        for (size_t i = 0; i < event.recordsSent.size(); ++i) {
            out << (i > 0 ? ", " : "") << HtmlEscape(event.recordsSent[i]);
        }
        out << "</td></tr>\n";
    }
    out << "</table>\n";
}

}  // namespace

// The result fits both element text and quoted attributes, since both kinds of quote are replaced.
// Call it once per string: a second pass would turn "&amp;" into "&amp;amp;".
std::string HtmlEscape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {
            // Only the offending byte is replaced, by U+FFFD, and decoding resumes at the next
            // one. In C3 followed by "<", the C3 becomes the mark and the "<" is still escaped,
            // not swallowed as part of a sequence.
            escaped += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        const char c = text[at];
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                // Tabs and newlines count as control characters here too, so text of several lines
                // shows as one with marks in it.
                if (length == 1 && static_cast<unsigned char>(c) < 0x20) {
                    escaped += "\xEF\xBF\xBD";  // control characters have no place on the page
                } else {
                    escaped.append(text, at, length);
                }
        }
        at += length;
    }
    return escaped;
}

std::string RenderPage(const PageData& data) {
    // A new section should escape its text as it writes it, as the present ones do, because
    // nothing is escaped after it enters the stream. New styles belong in kStyle, the one place
    // the policy below leaves for them besides inline attributes.
    std::ostringstream out;
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        // Nothing on the page may reach out: no script, no fetch, styles only from here.
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'; img-src data:\">\n"
        << "<title>" << HtmlEscape(data.title) << "</title>\n<style>" << kStyle
        << "</style></head>\n<body>\n<h1>" << HtmlEscape(data.title) << "</h1>\n<p class=\"sub\">"
        << HtmlEscape(data.subtitle) << "</p>\n";
    MemoryCharts(out, data);
    PeakSection(out, data);
    SlowAllocationSection(out, data);
    FaultEventSection(out, data);
    out << "</body></html>\n";
    return out.str();
}

}  // namespace cambuf
