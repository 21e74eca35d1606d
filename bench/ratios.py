#!/usr/bin/env python3
"""Prints the ratio table of the camera buffer benchmarks from Google Benchmark's JSON output.

Usage: ratios.py [--check] results.json [bookkeeping.json]

results.json is camera_buffer_bench's output; bookkeeping.json, when given, that of
camera_buffer_bookkeeping_bench, whose figure joins the other figures. Each figure is the median
over repetitions (the "median" aggregate when the run made one, otherwise the median of the
repetitions in the file). Every row says whether it meets its goal; the exit status does not
depend on that. With --check the status is 1 when a benchmark reported an error or a row of the
table (or the bookkeeping row, when its file is given) could not be computed (what CI's short
run checks).
"""

import argparse
import json
import statistics
import sys


class Results:
    def __init__(self, document):
        self.context = document.get("context", {})
        self.errors = []
        self._iterations = {}
        self._medians = {}
        for run in document.get("benchmarks", []):
            name = run.get("run_name", run.get("name", ""))
            if run.get("error_occurred"):
                self.errors.append("%s: %s" % (run.get("name", name), run.get("error_message", "")))
                continue
            if run.get("run_type") == "aggregate":
                if run.get("aggregate_name") == "median":
                    self._medians[name] = run
            else:
                self._iterations.setdefault(name, []).append(run)

    def value(self, name, field):
        """Median of `field` of the runs named `name`; None when there is none."""
        if name in self._medians and field in self._medians[name]:
            return float(self._medians[name][field])
        values = [float(run[field]) for run in self._iterations.get(name, []) if field in run]
        return statistics.median(values) if values else None

    def names(self):
        return sorted(set(self._iterations) | set(self._medians))

    def find(self, prefix, threads=None):
        """The run name that is `prefix` or continues it after a slash (on `threads` threads)."""
        for name in self.names():
            if not (name == prefix or name.startswith(prefix + "/")):
                continue
            if threads is not None and ("/threads:%d" % threads) not in name:
                continue
            return name
        return None


def plural(count, noun):
    return "%g %s%s" % (count, noun, "" if count == 1 else "s")


def ratio_text(ratio, detail=""):
    return "%.2f×%s" % (ratio, " (%s)" % detail if detail else "")


def us(ns):
    return "%.1f µs" % (ns / 1000.0)


def ns(value):
    return "%.1f ns" % value


class Row:
    def __init__(self, what, goal):
        self.what = what
        self.goal = goal
        self.now = None  # text, None when the figures are missing
        self.met = None

    def cells(self):
        now = self.now if self.now is not None else "missing"
        met = "—" if self.met is None else ("yes" if self.met else "no")
        return [self.what, now, self.goal, met]


def paired_row(results, what, goal, name, limit):
    row = Row(what, goal)
    lib = results.value(name, "lib_ns") if name else None
    base = results.value(name, "base_ns") if name else None
    ratio = results.value(name, "ratio") if name else None
    if None in (lib, base, ratio):
        return row
    unit = us if base >= 1000 else ns
    row.now = ratio_text(ratio, "%s vs %s" % (unit(lib), unit(base)))
    row.met = ratio <= limit
    return row


def scaling(results, prefix):
    one = results.value(results.find(prefix, 1) or "", "items_per_second")
    eight = results.value(results.find(prefix, 8) or "", "items_per_second")
    if one is None or eight is None or one == 0:
        return None
    return eight / one


def paired(what, goal, prefix, limit):
    """A row of a paired benchmark's ratio against its goal."""
    return lambda results: paired_row(results, what, goal, results.find(prefix), limit)


def scaling_figure(results):
    row = Row("8-thread throughput scaling (8T ÷ 1T) of the library vs the raw sequence's own",
              "≥ 0.9×")
    lib_scale = scaling(results, "BM_AllocThroughput/library")
    raw_scale = scaling(results, "BM_AllocThroughput/raw")
    if lib_scale is not None and raw_scale:
        ratio = lib_scale / raw_scale
        row.now = ratio_text(ratio, "%.2f vs %.2f" % (lib_scale, raw_scale))
        row.met = ratio >= 0.9
    return row


def stride_figure(results):
    name = results.find("BM_CalcImageStrideVsMap/input:1")
    row = paired_row(results, "`CalcImageStride` vs that lookup", "≤ 10×, no warning", name,
                     10.0)
    warnings = results.value(name, "warnings_per_call") if name else None
    if row.now is not None and warnings is not None:
        row.now += ", %s per call" % plural(warnings, "warning")
        row.met = row.met and warnings == 0
    elif row.now is not None:
        row.now, row.met = None, None
    return row


def heap_figure(results):
    row = Row("heap per live buffer (library and device)", "≤ 1,024 B")
    name = results.find("BM_LiveBufferMemory/iova:0")
    heap = results.value(name, "heap_bytes") if name else None
    blocks = results.value(name, "heap_blocks") if name else None
    glibc = results.value(name, "glibc_bytes") if name else None
    if None not in (heap, blocks, glibc):
        row.now = "{:,.0f} B ({:.1f} blocks; {:,.0f} B with glibc's chunk overhead)".format(
            heap, blocks, glibc)
        row.met = heap <= 1024
    return row


def window_iova(threads, limit):
    """A window's GetIova vs an own buffer's, each thread asking its own: what serialises the
    threads is library-wide."""
    def figure(results):
        row = Row("a window's `GetIova` at %s vs an own buffer's" % plural(threads, "thread"),
                  "≤ %g×" % limit)
        own = results.value(results.find("BM_GetIova/own", threads) or "", "items_per_second")
        window = results.value(results.find("BM_GetIova/window", threads) or "",
                               "items_per_second")
        if own and window:
            row.now = ratio_text(own / window, "%.3g vs %.3g calls/s" % (window, own))
            row.met = own / window <= limit
        return row
    return figure


def latency_row(results, what, goal, name, figure, limit):
    """A percentile of round trips beside dumps against none, with the dumps' busy twin beside."""
    row = Row(what, goal)
    fields = ["lib_%s_us", "base_%s_us", "ratio_%s", "twin_base_%s_us", "twin_ratio_%s"]
    values = [results.value(name, field % figure) if name else None for field in fields]
    if None in values:
        return row
    lib, base, ratio, twin, twin_ratio = values
    row.now = ratio_text(ratio, "%s vs %s; %s against a thread as busy as the dumps, %s" % (
        us(lib * 1000), us(base * 1000), ratio_text(twin_ratio), us(twin * 1000)))
    row.met = ratio <= limit
    return row


def latency(what, goal, prefix, figure, limit):
    """A row of a latency percentile under dumps against its goal."""
    return lambda results: latency_row(results, what, goal, results.find(prefix), figure, limit)


# The table, one entry per figure, in its order: each makes its row from the results. A figure
# of another benchmark goes in as one more entry.
FIGURES = [
    paired("`AllocCamBuffer` + drop through the library vs the same requests sent straight to "
           "the device", "≤ 1.03×", "BM_DeviceSplit/library_vs_device/iova:0", 1.03),
    paired("the reference device's round trip vs the raw sealed memfd sequence", "≤ 1.12×",
           "BM_DeviceSplit/device_vs_raw/iova:0", 1.12),
    paired("`AllocCamBuffer` + drop vs the raw sealed memfd sequence (`memfd_create`, "
           "`ftruncate`, seals, `mmap`, `munmap`, `close`)", "≤ 1.15×",
           "BM_AllocPaired/width:1920/height:1080/iova:0", 1.15),
    paired("the same with `GetIova(256, 0)` vs the raw sequence", "≤ 1.25×",
           "BM_AllocPaired/width:1920/height:1080/iova:1", 1.25),
    window_iova(1, 1.5),
    window_iova(8, 2.0),
    scaling_figure,
    paired("`GetImageAttr` vs one lookup in a 39-entry `std::map`", "≤ 3×",
           "BM_GetImageAttrVsMap/input:1", 3.0),
    stride_figure,
    heap_figure,
    latency("allocation latency p99.9 while `DumpCameraBufferInfo` runs every ~5 ms with 10,000 "
            "live buffers (log on) vs no dumps", "≤ 1.2×", "BM_AllocLatencyUnderDumps/every_5ms",
            "p999", 1.2),
    latency("the same with dumps back to back (p99)", "≤ 2×",
            "BM_AllocLatencyUnderDumps/back_to_back", "p99", 2.0),
    latency("the same with the debug log filtered out (p99.9)", "≤ 1.2×",
            "BM_AllocLatencyUnderDumps/every_5ms_filtered", "p999", 1.2),
    paired("allocation with the debug loop running (pause 1 ms, 1,000 live) vs idle", "≤ 1.03×",
           "BM_AllocWithDebugLoop", 1.03),
]


def main_table(results):
    return [figure(results) for figure in FIGURES] + memory_monitor_rows(results)


def memory_monitor_rows(results):
    """The memory monitor's calls, each beside its raw baseline; the goals are absolute times."""
    rows = []
    name = results.find("BM_SaveBlock")
    row = Row("`SaveCameraMemoryInfoPeakToExif`, 20 users × 10 items each vs a `memcpy` of the "
              "block's bytes", "≤ 8 µs")
    lib = results.value(name, "lib_ns") if name else None
    base = results.value(name, "base_ns") if name else None
    size = results.value(name, "bytes") if name else None
    if None not in (lib, base, size):
        row.now = "%s (%s for the %s B)" % (us(lib), ns(base), "{:,.0f}".format(size))
        row.met = lib <= 8000
    rows.append(row)

    row = Row("`UpdateMemoryPoolHalItem` with 10 / 1,000 / 10,000 items in the pool (a locked "
              "hash look-up of the name beside it)", "flat: ≤ 0.2 µs at 10,000")
    update = {}
    for items in (10, 1000, 10000):
        name = results.find("BM_UpdateHalItem/items:%d" % items)
        lib = results.value(name, "lib_ns") if name else None
        base = results.value(name, "base_ns") if name else None
        if lib is not None and base is not None:
            update[items] = (lib, base)
    if len(update) == 3:
        row.now = " / ".join(ns(update[items][0]) for items in (10, 1000, 10000))
        row.now += " (look-up %s at 10,000)" % ns(update[10000][1])
        # Flat: the largest pool costs at most twice the smallest.
        row.met = update[10000][0] <= 200 and update[10000][0] <= 2 * update[10][0]
    rows.append(row)

    # Beside the raw open+read+close, the floor of any reading: a read of a descriptor kept open,
    # for which the kernel still formats the whole file.
    name = results.find("BM_PeakFixedPart")
    kept = results.find("BM_PeakOverKeptRead")
    row = Row("`SetCameraMemoryInfoPeak`, fixed part (empty pools, no process sampled) vs one "
              "raw `open`+`read`+`close` of `/proc/meminfo`, and vs one `pread` of a kept "
              "descriptor of it", "≤ 4 µs")
    lib = results.value(name, "lib_ns") if name else None
    base = results.value(name, "base_ns") if name else None
    kept_lib = results.value(kept, "lib_ns") if kept else None
    kept_base = results.value(kept, "base_ns") if kept else None
    if None not in (lib, base, kept_lib, kept_base):
        row.now = "%s (the raw read %s: %s; %s vs the kept read %s: %s)" % (
            us(lib), us(base), ratio_text(lib / base), us(kept_lib), us(kept_base),
            ratio_text(kept_lib / kept_base))
        row.met = lib <= 4000
    rows.append(row)

    rows.append(paired_row(
        results, "the report file (225 lines) vs one `open`+`write`+`close` of its bytes",
        "≤ 2×", results.find("BM_ReportFile"), 2.0))
    return rows


def other_rows(results):
    """Figures without a goal of their own, beside the table."""
    rows = []
    for iova in (0, 1):
        for width, height in ((640, 480), (1920, 1080), (4000, 3000)):
            name = results.find("BM_AllocPaired/width:%d/height:%d/iova:%d" % (width, height, iova))
            row = paired_row(results, "%d×%d round trip%s vs raw" % (
                width, height, " with `GetIova`" if iova else ""), "—", name, float("inf"))
            row.met = None
            news = results.value(name, "news_per_op") if name else None
            size = results.value(name, "bytes") if name else None
            if row.now is not None and news is not None and size is not None:
                row.now += ", {:,.0f} B, {:g} heap allocations".format(size, news)
            rows.append(row)
    for iova in (0, 1):
        for prefix, what in (("device_vs_raw", "device's round trip%s vs raw"),
                             ("library_vs_device", "library's round trip%s vs the device's")):
            name = results.find("BM_DeviceSplit/%s/iova:%d" % (prefix, iova))
            row = paired_row(results, what % (" with a device address" if iova else ""), "—",
                             name, float("inf"))
            row.met = None
            rows.append(row)
    for checks, what in ((3, "a round trip"), (5, "a round trip with `GetIova`")):
        name = results.find("BM_RawIdentityChecks/checks:%d" % checks)
        row = paired_row(results, "raw sequence with the %d identity checks of %s vs raw"
                         % (checks, what), "—", name, float("inf"))
        row.met = None
        rows.append(row)
    for path in ("library", "raw"):
        figures = []
        for threads in (1, 2, 4, 8):
            ips = results.value(results.find("BM_AllocThroughput/%s" % path, threads) or "",
                                "items_per_second")
            if ips is not None:
                figures.append("%dT %.0f/s" % (threads, ips))
        row = Row("%s round trips per second" % path, "—")
        row.now = ", ".join(figures) if figures else None
        # CPU time over wall time: how many CPUs the eight threads keep busy between them.
        eight = results.find("BM_AllocThroughput/%s" % path, 8)
        cpu = results.value(eight, "cpu_time") if eight else None
        real = results.value(eight, "real_time") if eight else None
        if row.now is not None and cpu and real:
            row.now += "; 8 threads keep %.1f CPUs busy" % (cpu / real)
        rows.append(row)
    base = results.value(results.find("BM_AllocWithLive/live:0") or "", "lib_ns")
    for live in (0, 1000, 10000):
        name = results.find("BM_AllocWithLive/live:%d" % live)
        row = paired_row(results, "round trip with {:,} other live buffers vs raw".format(live),
                         "—", name, float("inf"))
        row.met = None
        lib = results.value(name, "lib_ns") if name else None
        if row.now is not None and base and lib is not None and live != 0:
            row.now += ", library %.2f× its cost with none" % (lib / base)
        rows.append(row)
    for bench, each in (("BM_GetIova", "each thread its own"), ("BM_GetIovaShared", "one shared")):
        for threads in (1, 2, 4, 8):
            own = results.value(results.find(bench + "/own", threads) or "", "items_per_second")
            window = results.value(results.find(bench + "/window", threads) or "",
                                   "items_per_second")
            if own is None and window is None:
                continue
            row = Row("`GetIova` calls per second at %s, %s buffer / window"
                      % (plural(threads, "thread"), each), "—")
            if own and window:
                row.now = "%.3g / %.3g (window %.2f× slower)" % (own, window, own / window)
            rows.append(row)
    name = results.find("BM_LiveBufferMemory/iova:1")
    heap = results.value(name, "heap_bytes") if name else None
    row = Row("heap per live buffer with its default device address", "—")
    if heap is not None:
        row.now = "{:,.0f} B".format(heap)
    rows.append(row)
    return rows


def bookkeeping_row(results, bookkeeping):
    """The library's own work per round trip on the idle device, beside the reference device's
    round trip of the main run."""
    row = Row("the library's own work per round trip on a device that does nothing", "—")
    names = (bookkeeping.find("BM_Bookkeeping/iova:0"), bookkeeping.find("BM_Bookkeeping/iova:1"))
    own = [bookkeeping.value(name, "own_ns") if name else None for name in names]
    news = [bookkeeping.value(name, "news_per_op") if name else None for name in names]
    device = results.find("BM_DeviceSplit/library_vs_device/iova:0")
    reference = results.value(device, "base_ns") if device else None
    if None in own + news or not reference:
        return row
    row.now = "%.2f µs (%.2f µs with `GetIova`); %.1f %% of the reference device's round trip " \
        "(%s); %s (%g with `GetIova`)" % (
            own[0] / 1000.0, own[1] / 1000.0, 100.0 * own[0] / reference, us(reference),
            plural(news[0], "heap allocation"), news[1])
    return row


def print_table(rows, out):
    out.write("| what | now | goal | met |\n|---|---|---|---|\n")
    for row in rows:
        out.write("| %s |\n" % " | ".join(row.cells()))


def load(path):
    with open(path, encoding="utf-8") as stream:
        return Results(json.load(stream))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a benchmark failed or a table row is missing")
    parser.add_argument("results", help="JSON written by --benchmark_out")
    parser.add_argument("bookkeeping", nargs="?",
                        help="JSON of camera_buffer_bookkeeping_bench written by --benchmark_out")
    args = parser.parse_args(argv)
    results = load(args.results)
    bookkeeping = load(args.bookkeeping) if args.bookkeeping else None

    context = results.context
    sys.stdout.write("%s, %s CPUs, load average %s\n\n" % (
        context.get("date", "?"), context.get("num_cpus", "?"),
        ", ".join("%.2f" % load for load in context.get("load_avg", [])) or "?"))
    rows = main_table(results)
    print_table(rows, sys.stdout)
    sys.stdout.write("\nOther figures:\n\n")
    others = other_rows(results)
    errors = list(results.errors)
    if bookkeeping is not None:
        others.append(bookkeeping_row(results, bookkeeping))
        rows.append(others[-1])  # checked like a row of the table
        errors += bookkeeping.errors
    print_table(others, sys.stdout)
    for error in errors:
        sys.stdout.write("error: %s\n" % error)

    missing = [row.what for row in rows if row.now is None]
    for what in missing:
        sys.stdout.write("missing: %s\n" % what)
    if args.check and (errors or missing):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
