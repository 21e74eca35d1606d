// The monitor's dumps against the log capture: exact lines, the grouping of the allocated-buffer
// dump, the age and leak columns, and the readers of the registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CameraBufferInterface.h"
#include "DumpLines.h"
#include "MemoryPoolItem.h"
#include "MonitorTestSupport.h"

// The test binary's operator new (SizedAllocationFailure.cpp): fails the next allocation of one
// size; 0 disarms it.
void FailNextAllocationOfSize(std::size_t size);

namespace monitortest {
namespace {

using Info = CameraHandleMonitorTestPeer::Info;
using PelkCamera::CameraMemoryItemInfo;

// `value` right-aligned in `width` characters, as a printf field of that width prints it.
std::string Right(uint64_t value, size_t width) {
    // A value wider than the field is printed whole, as printf does, and the comparison keeps the
    // unsigned subtraction from wrapping. Right(8, 8) gives seven spaces and "8".
    std::string text = std::to_string(value);
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// The counterpart for a left-aligned text field: "OwnHnd" in 16 characters is followed by ten
// spaces, and a longer text is not cut.
std::string Left(const std::string& text, size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Builds the kinds of record the dumps tell apart: own buffers, windows over them, clones of
// foreign buffers, and leaks. m_handles keeps the live handles, so a test ends a buffer's life by
// taking it out of that list.
class HandleDumpTest : public MonitorTest {
protected:
    // A buffer dropped while it still holds resources would be kept as a leak, so what is left at
    // the end of a test is released properly.
    void TearDown() override { DropAll(); }

    // An own buffer of `size` bytes, allocated as the allocator reports it.
    CameraHandle& Own(const std::string& requestor, uint64_t size, uint32_t format = 17,
                      uint32_t height = 32, uint32_t stride = 64) {
        // The width is fixed at 64 and the stride can be chosen, so a test can tell which of the
        // two a reader reports. Registration comes before the allocation report, which then fills
        // in a record that already exists.
        std::shared_ptr<CameraHandle> handle = MakeHandle(requestor, 64, height);
        handle->m_format = format;
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        Allocate(*m_monitor, *handle, OwnMemory{size, stride, 50, 0x7f0000001000});
        m_handles.push_back(handle);
        return *handle;
    }

    // A window over `source`'s memory.
    CameraHandle& Window(const std::string& requestor, CameraHandle& source, uint64_t size) {
        std::shared_ptr<CameraHandle> handle = MakeHandle(requestor);
        // No allocation will report a size for a window, so it is set by hand before the handle is
        // registered.
        handle->m_size = size;
        // The caller has only a reference, so the owning pointer is looked up by address. `source`
        // must therefore still be in m_handles; otherwise the source stays null and the window is
        // registered the way Own registers a buffer.
        for (const std::shared_ptr<CameraHandle>& kept : m_handles) {
            if (kept.get() == &source) {
                handle->m_srcHandle = kept;
            }
        }
        m_monitor->AddMonitorCameraHandle(*handle, handle->m_srcHandle);
        m_handles.push_back(handle);
        return *handle;
    }

    // A handle cloned from a caller's own kind of buffer.
    CameraHandle& ClonedImage(const std::string& requestor, uint64_t size) {
        std::shared_ptr<CameraHandle> handle = MakeHandle(requestor);
        handle->m_size = size;
        // The source is not a CameraHandle, which is what makes the dump call this record
        // CloneImageBuf rather than CloneCameraHnd.
        m_monitor->AddMonitorCameraHandle(*handle, std::make_shared<ForeignHandle>());
        m_handles.push_back(handle);
        return *handle;
    }

    // An own buffer dropped while still CPU-mapped: its record stays, marked. Returns the
    // address the record is kept under.
    const void* Leaked(const std::string& requestor, uint64_t size) {
        CameraHandle& handle = Own(requestor, size);
        // The address is taken while the handle exists. After the erase below it only serves to
        // find the record and must not be dereferenced, and `handle` dangles.
        const void* key = &handle;
        // The descriptor is given back but the CPU mapping is not. Erasing the list's reference
        // then destroys the handle with the mapping still held, which is what marks the record as
        // leaked.
        ReleaseFd(*m_monitor, handle);
        AbandonHeldResources(handle);
        m_handles.erase(std::remove_if(m_handles.begin(), m_handles.end(),
                                       [key](const std::shared_ptr<CameraHandle>& kept) {
                                           return kept.get() == key;
                                       }),
                        m_handles.end());
        return key;
    }

    // Gives back what the buffers hold, as the allocator does, and drops them.
    void DropAll() {
        for (const std::shared_ptr<CameraHandle>& handle : m_handles) {
            // All the buffers are released before the list lets go of any of them. A leaked buffer
            // has already left m_handles, so its record is out of reach here and stays in the
            // registry.
            ReleaseAll(*m_monitor, *handle);
        }
        m_handles.clear();
    }

    std::vector<std::shared_ptr<CameraHandle>> m_handles;
};

// Own buffers are grouped by size, format and requestor together: the two previews of format 17
// share one line with a count of 2, while the preview of format 1 gets a line of its own ahead of
// them.
TEST_F(HandleDumpTest, AllocatedBufferDumpCountsOwnMemoryByKeyInKeyOrder) {
    // Registered out of order on purpose: the dump orders by size, format, then requestor.
    Own("raw", 1 << 20);
    Own("video", 4096);
    CameraHandle& preview = Own("preview", 4096);
    Own("thumbnail", 1023);
    Own("capture", 4096);
    Own("preview", 4096);
    Own("preview", 4096, 1);
    Leaked("leaked", 4096);
    // Memory that an own buffer above already counts: never a line, nor part of a count.
    Window("preview", preview, 4096);
    ClonedImage("imported", 8192);
    m_log.Clear();

    m_monitor->DumpMemInfoLog();

    // Sizes are cut down to whole Kb, so the 1023 bytes of the thumbnail show as 0Kb. The total is
    // cut only after adding up the bytes: 1074175 bytes are one short of 1049 Kb and print as
    // 1048Kb.
    EXPECT_EQ(TextsOf(m_log, "DumpMemInfoLog"),
              (std::vector<std::string>{
                  "Start dump allocated buffers:",
                  "| count |     size     | fmt | requestor",
                  "|     1 |         0Kb  |  17 | thumbnail",
                  "|     1 |         4Kb  |   1 | preview",
                  "|     1 |         4Kb  |  17 | capture",
                  "|     1 |         4Kb  |  17 | leaked",
                  "|     2 |         4Kb  |  17 | preview",
                  "|     1 |         4Kb  |  17 | video",
                  "|     1 |      1024Kb  |  17 | raw",
                  // 1023 + 6 * 4096 + 1 MiB bytes, the leaked buffer's still counted.
                  "Total allocated (estimate): 1048Kb",
              }))
        << m_log.Dump();
    // A single line at a higher priority would get past a log filter that is meant to drop the
    // dump as a whole.
    for (const DumpLine& line : LinesOf(m_log, "DumpMemInfoLog")) {
        EXPECT_EQ(line.prio, kPrioDebug) << line.text;
    }
}

// One record of each kind is given its own size, age and timings, so that a value printed in the
// wrong column or on the wrong row fails the comparison.
TEST_F(HandleDumpTest, CameraHandleDumpListsEveryRecordWithItsAgeTimingsAndLeak) {
    CameraHandle& preview = Own("preview", 8192);
    MapIova(*m_monitor, preview, 256, 0xD000);
    // CheckTime files the elapsed time under the step's name: AllocMem fills elapsedAllocFd,
    // RequestApva elapsedMapApva and RequestIova elapsedMapIova. It returns 0 because these times
    // are within the limit.
    ASSERT_EQ(m_monitor->CheckTime("AllocMem", 1234, preview), 0);
    ASSERT_EQ(m_monitor->CheckTime("RequestApva", 56, preview), 0);
    ASSERT_EQ(m_monitor->CheckTime("RequestIova", 7890, preview), 0);
    CameraHandle& window = Window("preview window", preview, 4096);
    CameraHandle& imported = ClonedImage("imported", 2048);
    const void* leaked = Leaked("leaky", 1 << 20);

    struct Expected {
        // An untyped address, since the handle of the leaked record no longer exists.
        const void* key;
        const char* requestor;
        uint64_t sizeKb;
        int leak;
        time_t age;  // seconds the record is backdated by
        uint32_t elapsed[3];
        const char* type;
    };
    const Expected expected[] = {
        {&preview, "preview", 8, 0, 100, {1234, 56, 7890}, "OwnHnd"},
        {&window, "preview window", 4, 0, 5, {0, 0, 0}, "CloneCameraHnd"},
        {&imported, "imported", 2, 0, 0, {0, 0, 0}, "CloneImageBuf"},
        {leaked, "leaky", 1024, 1, 99999, {0, 0, 0}, "OwnHnd"},
    };
    const time_t before = time(nullptr);
    for (const Expected& e : expected) {
        // Backdating from one fixed moment makes the printed age predictable: a dump running at
        // `now` shows now - before + age seconds. The 99999 of the leaked record fills the
        // five-digit column completely.
        m_peer.SetCreateTime(e.key, before - e.age);
    }
    m_log.Clear();

    m_monitor->DumpCameraHndLog();
    const time_t after = time(nullptr);

    std::vector<DumpLine> lines = LinesOf(m_log, "DumpCameraHndLog");
    // Title, column header, four rows and total. It has to be fatal, because the checks below
    // index into the lines.
    ASSERT_EQ(lines.size(), 2U + 4U + 1U) << m_log.Dump();
    EXPECT_EQ(lines[0].text, "Start dump Camera handle:");
    EXPECT_EQ(lines[1].text,
              "|     size     |leak|exitTime|elapsedAllocFd|elapsedMapApva|elapsedMapIova| "
              "sourceHandleType |   handle   |requestor");
    EXPECT_EQ(lines.back().text, "Total used cameraHnd num: 4");
    for (const DumpLine& line : lines) {
        EXPECT_EQ(line.prio, kPrioDebug) << line.text;
    }
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.requestor);
        // The dump runs in some second between `before` and `after`.
        std::vector<std::string> candidates;
        // Usually `before` and `after` are the same second and there is one candidate. If the
        // second turned during the dump there are two, for the preview 100s and 101s, and either
        // is right.
        for (time_t now = before; now <= after; ++now) {
            candidates.push_back("|  " + Right(e.sizeKb, 8) + "Kb  |  " + std::to_string(e.leak) +
                                 " | " + Right(static_cast<uint64_t>(now - before + e.age), 5) +
                                 "s |  " + Right(e.elapsed[0], 8) + "us  |  " +
                                 Right(e.elapsed[1], 8) + "us  |  " + Right(e.elapsed[2], 8) +
                                 "us  | " + Left(e.type, 16) + " |" + FullAddress(e.key, 12) + "|" +
                                 e.requestor);
        }
        size_t found = 0;
        // The rows may come in any order, so each expected one is searched for between the header
        // and the total. Finding it exactly once also rules out a record that is printed twice.
        for (size_t i = 2; i + 1 < lines.size(); ++i) {
            if (std::find(candidates.begin(), candidates.end(), lines[i].text) !=
                candidates.end()) {
                ++found;
            }
        }
        EXPECT_EQ(found, 1U) << candidates[0] << "\n" << m_log.Dump();
    }
    // The stamp stays in the registry, the leaked record's too.
    for (const auto& listed : m_peer.ListedRecords()) {
        // The camera handle dump writes its time into the records themselves, unlike the gralloc
        // dump, which stamps a copy.
        EXPECT_GE(listed.second.dumpTime, before) << listed.second.requestor;
        EXPECT_LE(listed.second.dumpTime, after) << listed.second.requestor;
    }
}

// Every handle row of the last camera handle dump as "requestor leak mapIova", sorted; a line
// that is not a whole row stays as it was printed, so that it shows in a comparison.
std::vector<std::string> HandleRows(const testsupport::LogCapture& log) {
    // The lines of all camera handle dumps in the capture are taken together, so a caller clears
    // the log before the dump it wants to read; otherwise the title and total of a second dump
    // would turn up among the rows.
    const std::vector<DumpLine> lines = LinesOf(log, "DumpCameraHndLog");
    std::vector<std::string> rows;
    // After the title and the column header, before the total.
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        // "", size, leak, age, three timings, type, handle, requestor (which may be empty)
        std::vector<std::string> fields(1);
        // A row begins with a bar, so fields[0] is empty and nine bars make ten fields. `fields`
        // starts with one empty string so that back() is valid from the first character on.
        for (char c : text) {
            if (c == '|') {
                fields.emplace_back();
            } else {
                fields.back() += c;
            }
        }
        // A requestor with a bar in it would also end up here and be returned as the whole line.
        if (fields.size() != 10) {
            rows.push_back(text);
            continue;
        }
        auto trimmed = [](const std::string& field) {
            // A field of blanks only becomes an empty string. Otherwise a last non-blank character
            // exists too, so the length is well defined.
            const size_t first = field.find_first_not_of(' ');
            return first == std::string::npos
                       ? std::string()
                       : field.substr(first, field.find_last_not_of(' ') - first + 1);
        };
        // Fields 2 and 6 are the leak flag and the elapsedMapIova column. The record "early 4",
        // timed at 1004, becomes "early 4 0 1004us".
        rows.push_back(fields[9] + " " + trimmed(fields[2]) + " " + trimmed(fields[6]));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Takes its argument by value, so a test can pass a braced list or keep its own vector unsorted.
// The order matches that of HandleRows, which makes the comparison independent of the registry's
// order.
std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// After the first dump the 150 records split four ways: 38 are timed again, 38 released, 37 leaked
// and 37 left alone. With 112 of them still listed and 75 new ones added, the second dump has 187
// rows to get right.
TEST_F(HandleDumpTest, ADumpShowsEveryChangeSinceTheLastHoweverManyRecordsChanged) {
    // More records than a dump brings up to date at once change between two dumps, some of
    // them after the first dump printed them.
    constexpr int kRecords = 150;
    for (int i = 0; i < kRecords; ++i) {
        Own("early " + std::to_string(i), 4096);
    }
    m_log.Clear();
    m_monitor->DumpCameraHndLog();
    // Each record must have been printed once, or the changes below would not test whether an
    // already printed row is brought up to date.
    ASSERT_EQ(HandleRows(m_log).size(), static_cast<size_t>(kRecords)) << m_log.Dump();

    std::vector<std::string> expected;
    std::vector<std::shared_ptr<CameraHandle>> kept;
    for (int i = 0; i < kRecords; ++i) {
        // A copy of the pointer, so the handle and the requestor referred to below live through
        // this round whatever happens to the list.
        const std::shared_ptr<CameraHandle> handle = m_handles[i];
        const std::string& requestor = handle->m_requestor;
        switch (i % 4) {
            case 0:  // timed again after the first dump
                // The time differs from record to record, so a row that received another record's
                // timing is noticed as well.
                ASSERT_EQ(m_monitor->CheckTime("RequestIova", 1000 + i, *handle), 0);
                expected.push_back(requestor + " 0 " + std::to_string(1000 + i) + "us");
                kept.push_back(handle);
                break;
            case 1:  // released
                ReleaseAll(*m_monitor, *handle);
                break;
            case 2:  // dropped while still holding its memory: kept as a leak
                // The handle is not destroyed yet, since m_handles still refers to it. The record
                // turns into a leak when the list is replaced after the loop.
                ReleaseFd(*m_monitor, *handle);
                AbandonHeldResources(*handle);
                expected.push_back(requestor + " 1 0us");
                break;
            default:  // left alone
                expected.push_back(requestor + " 0 0us");
                kept.push_back(handle);
                break;
        }
    }
    // This is where the released and the abandoned handles die, all between the two dumps: the
    // former take their records along, the latter leave theirs behind as leaks.
    m_handles = kept;
    // New records come in after others have gone, and only every second one is timed, so a row has
    // to be right both straight after registration and after a further change. `late` refers to
    // the handle, not to the list's element, and stays valid as the list grows.
    for (int i = 0; i < kRecords / 2; ++i) {
        CameraHandle& late = Own("late " + std::to_string(i), 4096);
        if (i % 2 == 0) {
            ASSERT_EQ(m_monitor->CheckTime("RequestIova", 7, late), 0);
        }
        expected.push_back(late.m_requestor + (i % 2 == 0 ? " 0 7us" : " 0 0us"));
    }
    m_log.Clear();

    m_monitor->DumpCameraHndLog();

    EXPECT_EQ(HandleRows(m_log), Sorted(expected)) << m_log.Dump();
}

// The dump in the middle gives each record a row; everything after it makes those rows stale. The
// timings all differ, so an old row would show up by its number.
TEST_F(HandleDumpTest, RecordsThatGoOrMoveWhileTheirRowsAreBehindLeaveNoOldRow) {
    // Three records with rows, all changed again: one goes, which moves another's place among
    // the changed records; that one is kept as a leak, and the third changes once more.
    CameraHandle& gone = Own("gone", 4096);
    CameraHandle& leaky = Own("leaky", 4096);
    CameraHandle& timed = Own("timed", 4096);
    m_monitor->DumpCameraHndLog();
    // The order of these three calls matters: `gone` is the first to change, so its removal leaves
    // a gap ahead of the two others.
    ASSERT_EQ(m_monitor->CheckTime("RequestIova", 11, gone), 0);
    ASSERT_EQ(m_monitor->CheckTime("RequestIova", 12, timed), 0);
    ASSERT_EQ(m_monitor->CheckTime("RequestIova", 13, leaky), 0);
    ReleaseAll(*m_monitor, gone);
    ReleaseFd(*m_monitor, leaky);
    AbandonHeldResources(leaky);
    // Both addresses are taken before the erase, because the references dangle as soon as the
    // handles are destroyed.
    const CameraHandle* goneKey = &gone;
    const CameraHandle* leakyKey = &leaky;
    m_handles.erase(std::remove_if(m_handles.begin(), m_handles.end(),
                                   [&](const std::shared_ptr<CameraHandle>& kept) {
                                       return kept.get() == goneKey || kept.get() == leakyKey;
                                   }),
                    m_handles.end());
    // `timed` changes a second time after the other two handles have died. If its place among the
    // changed records had been lost, the dump would still show 12us.
    ASSERT_EQ(m_monitor->CheckTime("RequestIova", 22, timed), 0);
    m_log.Clear();

    m_monitor->DumpCameraHndLog();

    // The leaked record keeps the last timing it was given, 13us, although its handle is gone.
    EXPECT_EQ(HandleRows(m_log), Sorted({"leaky 1 13us", "timed 0 22us"})) << m_log.Dump();
    const std::vector<DumpLine> lines = LinesOf(m_log, "DumpCameraHndLog");
    ASSERT_FALSE(lines.empty());
    // The total counts leaked records too: `leaky` and `timed` make 2.
    EXPECT_EQ(lines.back().text, "Total used cameraHnd num: 2");
}

// Rows are only a help for printing. When one cannot be stored the dump must still be complete, by
// reading the registry itself, and later dumps have to work in that way too.
TEST_F(HandleDumpTest, RowsThatFindNoMemoryGiveWayToAWalkAndEveryDumpStillListsAll) {
    // Too long for a string's own room: copying it into a row allocates.
    const std::string longName(100, 'r');
    Own(longName, 4096);
    Own("short", 8192);
    m_log.Clear();
    // Copying the name needs its 100 characters and the terminator, 101 bytes. It is armed only
    // after both buffers are registered, so that the copies made for their records are not the
    // ones to fail.
    FailNextAllocationOfSize(longName.size() + 1);
    m_monitor->DumpCameraHndLog();
    // Disarmed even if nothing asked for that size, so that the failure cannot hit an allocation
    // of the checks below.
    FailNextAllocationOfSize(0);

    size_t errors = 0;
    for (const testsupport::LogLine& line : m_log.Matching(
             "no memory for the dump rows of 1 pages; dumps walk the registry from now on",
             kMonitorTag)) {
        // Matching goes by text and tag, so the priority is checked here. One error is expected
        // for the whole dump, although two records were to be printed.
        errors += line.prio == kPrioError ? 1 : 0;
    }
    EXPECT_EQ(errors, 1U) << m_log.Dump();
    EXPECT_EQ(HandleRows(m_log), Sorted({longName + " 0 0us", "short 0 0us"})) << m_log.Dump();
    // The walk goes on serving the dumps, changes and new records included.
    Own("later", 4096);
    // With the log emptied, the rows read next can only come from the second dump, which has to
    // include the buffer registered after the failure.
    m_log.Clear();
    m_monitor->DumpCameraHndLog();
    EXPECT_EQ(HandleRows(m_log), Sorted({longName + " 0 0us", "short 0 0us", "later 0 0us"}))
        << m_log.Dump();
}

// The record claims to be an hour younger than the present, so the plain difference would be about
// -3600 seconds; the age column has to stop at 0.
TEST_F(HandleDumpTest, ClockSetBackShowsAnAgeOfZero) {
    CameraHandle& handle = Own("future", 4096);
    m_peer.SetCreateTime(&handle, time(nullptr) + 3600);
    m_log.Clear();

    m_monitor->DumpCameraHndLog();

    std::vector<std::string> texts = TextsOf(m_log, "DumpCameraHndLog");
    // Title, header, the single row and the total, so the row is at index 2.
    ASSERT_EQ(texts.size(), 4U) << m_log.Dump();
    // Searching backwards from position 0 only matches at the very start. The rest of the row
    // holds an address and is not compared.
    EXPECT_EQ(texts[2].rfind("|         4Kb  |  0 |     0s |", 0), 0U) << texts[2];
}

// Checks the gralloc table with a camera handle and a foreign handle as sources. Both rows are
// labelled CloneCameraHnd.
TEST_F(HandleDumpTest, GrallocDumpAgesACopyAndLeavesTheRegistryAsIs) {
    CameraHandle& cameraSource = Own("source", 4096);
    ForeignHandle halGralloc;
    ForeignHandle appGralloc;
    ForeignHandle appSource;
    m_monitor->AddMonitorGrallocHandle(halGralloc, cameraSource, "hal gralloc");
    m_monitor->AddMonitorGrallocHandle(appGralloc, appSource, "app gralloc");
    const time_t before = time(nullptr);
    // Backdated from a fixed moment, as in the camera handle test, so the printed age is the
    // distance from `before` plus 42 or 7 seconds.
    m_peer.SetGrallocCreateTime(halGralloc, before - 42);
    m_peer.SetGrallocCreateTime(appGralloc, before - 7);
    m_log.Clear();

    m_monitor->DumpGrallocHndLog();
    const time_t after = time(nullptr);

    std::vector<DumpLine> lines = LinesOf(m_log, "DumpGrallocHndLog");
    ASSERT_EQ(lines.size(), 5U) << m_log.Dump();
    EXPECT_EQ(lines[0].text, "Start dump Gralloc handle:");
    EXPECT_EQ(lines[1].text,
              "    handle    | sourceHandle | exitTime | sourceHandleType | requestor");
    EXPECT_EQ(lines[4].text, "Total used grallocHnd num: 2");
    struct Expected {
        const IBufferHandle* handle;
        const IBufferHandle* source;
        time_t age;
        const char* requestor;
    };
    const Expected expected[] = {
        {&halGralloc, &cameraSource, 42, "hal gralloc"},
        {&appGralloc, &appSource, 7, "app gralloc"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.requestor);
        size_t found = 0;
        // All the texts possible for the seconds the dump may have run in are tried. They differ
        // in the age, so a row can match only one of them and the count stays exact.
        for (time_t now = before; now <= after; ++now) {
            std::string text = " " + FullAddress(e.handle, 10) + " | " + FullAddress(e.source, 10) +
                               " | " + Right(static_cast<uint64_t>(now - before + e.age), 7) +
                               "s | CloneCameraHnd   | " + e.requestor;
            for (size_t i = 2; i < 4; ++i) {
                found += lines[i].text == text ? 1 : 0;
            }
        }
        EXPECT_EQ(found, 1U) << m_log.Dump();
        // The ages are worked out on a copy, so the registry's record still has the dumpTime of 0
        // it was registered with.
        EXPECT_EQ(m_peer.GrallocRecord(*e.handle)->dumpTime, 0) << "the registry keeps no stamp";
    }

    // Records are looked up by the handle's address and these handles are locals, so both are
    // taken out of the monitor before the test returns.
    m_monitor->DelMonitorGrallocHandle(appGralloc, "app gralloc");
    m_log.Clear();
    m_monitor->DumpGrallocHndLog();
    EXPECT_EQ(TextsOf(m_log, "DumpGrallocHndLog").back(), "Total used grallocHnd num: 1");
    m_monitor->DelMonitorGrallocHandle(halGralloc, "hal gralloc");
}

// Two timeouts and two illegal-memory records are listed in the order they were added, with the
// records as warnings between debug lines for the title and the count.
TEST_F(HandleDumpTest, RecordListsPrintOldestFirstAndStay) {
    std::shared_ptr<CameraHandle> slow = MakeHandle("slow");
    m_monitor->AddMonitorCameraHandle(*slow, nullptr);
    // Size and usage are set after registration and still appear in the texts below, so the record
    // describes the handle as it was when the time was checked.
    slow->m_size = 4096;
    slow->m_usage = 0x3;
    // Both times are over the limit, so CheckTime returns the timeout status and keeps a record of
    // each. The first is the longer one, which shows that the list goes by arrival and not by
    // duration.
    ASSERT_EQ(m_monitor->CheckTime("AllocMem", 9500000, *slow),
              PelkCamera::CAMERA_BUFFER_E_TIMEOUT);
    ASSERT_EQ(m_monitor->CheckTime("RequestIova", 9000001, *slow),
              PelkCamera::CAMERA_BUFFER_E_TIMEOUT);
    const std::string address = LowAddrText(slow.get());
    const std::string first = "AllocMem TIMEOUT! time elapse(9500000us), handle(" + address +
                              "), size(4Kb), usage(0x3), RequestorName(slow)";
    const std::string second = "RequestIova TIMEOUT! time elapse(9000001us), handle(" + address +
                               "), size(4Kb), usage(0x3), RequestorName(slow)";
    m_peer.AddIllegalMemRecord("illegal one");
    m_peer.AddIllegalMemRecord("illegal two");

    struct Case {
        const char* method;
        std::function<void()> dump;
        std::vector<DumpLine> lines;
    };
    const Case cases[] = {
        {"DumpTimeOutRec",
         [this] { m_monitor->DumpTimeOutRec(); },
         {{kPrioDebug, "Start Dump Kernel TIMEOUT Record:"},
          {kPrioWarn, first},
          {kPrioWarn, second},
          {kPrioDebug, "Kernel Timeout Record Count: 2"}}},
        {"DumpIllegalMemRec",
         [this] { m_monitor->DumpIllegalMemRec(); },
         {{kPrioDebug, "Start Dump Illegal Memory Record:"},
          {kPrioWarn, "illegal one"},
          {kPrioWarn, "illegal two"},
          {kPrioDebug, "Illegal Memory Record Count: 2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // A second dump prints the same: dumping empties nothing.
        for (int round = 0; round < 2; ++round) {
            m_log.Clear();
            c.dump();
            std::vector<DumpLine> lines = LinesOf(m_log, c.method);
            // Fatal, because the loop below uses one index for both lists.
            ASSERT_EQ(lines.size(), c.lines.size()) << m_log.Dump();
            for (size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].prio, c.lines[i].prio) << lines[i].text;
                EXPECT_EQ(lines[i].text, c.lines[i].text);
            }
        }
    }
    EXPECT_EQ(m_peer.TimeoutRecords().size(), 2U);
}

// The facade has to give the same 13 lines as the monitor's own dump. With nothing registered each
// dump still prints its title and total, and the three tables their header as well.
TEST_F(HandleDumpTest, WholeDumpRunsTheFiveDumpsInOrderOverAnEmptyMonitor) {
    const std::vector<std::string> expected = {
        "DumpMemInfoLog: Start dump allocated buffers:",
        "DumpMemInfoLog: | count |     size     | fmt | requestor",
        "DumpMemInfoLog: Total allocated (estimate): 0Kb",
        "DumpCameraHndLog: Start dump Camera handle:",
        "DumpCameraHndLog: |     size     |leak|exitTime|elapsedAllocFd|elapsedMapApva|"
        "elapsedMapIova| sourceHandleType |   handle   |requestor",
        "DumpCameraHndLog: Total used cameraHnd num: 0",
        "DumpGrallocHndLog: Start dump Gralloc handle:",
        "DumpGrallocHndLog:     handle    | sourceHandle | exitTime | sourceHandleType | requestor",
        "DumpGrallocHndLog: Total used grallocHnd num: 0",
        "DumpIllegalMemRec: Start Dump Illegal Memory Record:",
        "DumpIllegalMemRec: Illegal Memory Record Count: 0",
        "DumpTimeOutRec: Start Dump Kernel TIMEOUT Record:",
        "DumpTimeOutRec: Kernel Timeout Record Count: 0",
    };
    struct Case {
        const char* name;
        std::function<void()> dump;
    };
    const Case cases[] = {
        {"monitor", [this] { m_monitor->DumpMonitorLog(); }},
        {"facade", [] { PelkCamera::CameraBufferInterface::DumpCameraBufferInfo(); }},
    };
    const char* methods[] = {"DumpMemInfoLog", "DumpCameraHndLog", "DumpGrallocHndLog",
                             "DumpIllegalMemRec", "DumpTimeOutRec"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        c.dump();
        // Every line of the monitor, named by the dump that logged it, in log order.
        std::vector<std::string> logged;
        // Going through the log line by line, and only then asking which method wrote the line,
        // keeps the log's order; this is what allows the order of the five dumps to be checked.
        for (const testsupport::LogLine& line : m_log.Lines()) {
            for (const char* method : methods) {
                if (line.tag == kMonitorTag && line.msg.rfind(std::string(method) + "<", 0) == 0) {
                    // Five is the length of "[CBA]". Leaving out the part before it drops the
                    // source line number, so the expected texts do not change when the monitor's
                    // code moves.
                    logged.push_back(std::string(method) + ": " +
                                     line.msg.substr(line.msg.find("[CBA]") + 5));
                }
            }
        }
        EXPECT_EQ(logged, expected) << m_log.Dump();
        // The list above only holds lines that one of the five methods logged. Counting all the
        // captured lines shows that nothing else was logged in between.
        EXPECT_EQ(m_log.Lines().size(), expected.size()) << m_log.Dump();
    }
}

// An own buffer, a window over it and a leak each have to yield one item, and whatever the
// caller's list held before must be gone.
TEST_F(HandleDumpTest, HandleInfoIsOneOwnPoolItemPerListedRecord) {
    CameraHandle& preview = Own("preview", 8192, 17, 1080, 1984);
    m_peer.SetAllocationStamp(preview, 1700000000123456ULL, PelkCamera::CAMERA_STATE_PREVIEW);
    ASSERT_EQ(m_monitor->CheckTime("AllocMem", 4321, preview), 0);
    Window("preview window", preview, 4096);
    Leaked("leaky", 1 << 20);

    // A used item with values that no record produces: if the call appended, there would be four
    // items, and if it reused the old one without resetting it, the 99 would show.
    std::list<CameraMemoryItemInfo> items(1);
    items.front().itemName = "left over";
    items.front().sysFreeMem = 99;
    m_monitor->GetHandleInfo(items);

    std::vector<std::pair<const void*, Info>> listed = m_peer.ListedRecords();
    ASSERT_EQ(items.size(), 3U);
    ASSERT_EQ(listed.size(), 3U);
    size_t index = 0;
    for (const CameraMemoryItemInfo& item : items) {
        // Items and records are compared pairwise, so the items have to come in the registry's own
        // order. The sizes are checked before the loop, which keeps the index in range.
        const Info& record = listed[index++].second;
        SCOPED_TRACE(record.requestor);
        EXPECT_EQ(item.itemName, "none");
        EXPECT_EQ(item.userName, record.requestor);
        EXPECT_EQ(item.allocTime, record.allocTimeUs);
        EXPECT_EQ(item.allocElapsed, record.elapsedAllocFd);
        EXPECT_EQ(item.cameraState, record.cameraQivState);
        // The item's width is the stride. For the preview the two differ, 64 against 1984, so
        // taking the wrong field is noticed.
        EXPECT_EQ(item.width, record.stride);
        EXPECT_EQ(item.height, record.height);
        EXPECT_EQ(item.size, record.size);
        EXPECT_EQ(item.useFreq, 1U);
        EXPECT_TRUE(item.beingUsed);
        EXPECT_EQ(item.sysFreeMem, 0U);
        for (const auto& process : item.camRelatedProcMemInfo) {
            EXPECT_EQ(process.pid, 0);
            EXPECT_EQ(process.rssSize, 0U);
        }
    }
    auto previewItem = std::find_if(items.begin(), items.end(), [](const CameraMemoryItemInfo& i) {
        return i.userName == "preview";
    });
    ASSERT_NE(previewItem, items.end());
    EXPECT_EQ(previewItem->allocTime, 1700000000123456ULL);
    EXPECT_EQ(previewItem->cameraState, PelkCamera::CAMERA_STATE_PREVIEW);
    EXPECT_EQ(previewItem->allocElapsed, 4321U);
    EXPECT_EQ(previewItem->width, 1984U) << "an own item reports its stride";
    EXPECT_EQ(previewItem->height, 1080U);
    EXPECT_EQ(previewItem->size, 8192U);
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [](const CameraMemoryItemInfo& i) { return i.userName == "leaky"; }),
              1);

    // The list passed in next still holds three items and has to shrink to one. The leaked buffer
    // was taken out of m_handles when it was dropped, so releasing the rest does not touch its
    // record.
    DropAll();
    m_monitor->GetHandleInfo(items);
    ASSERT_EQ(items.size(), 1U) << "only the leaked record is left";
    EXPECT_EQ(items.front().userName, "leaky");
}

// The conversion sets the item's name, use count and in-use flag to fixed values, copies the
// record's data, and does not touch the free memory and the process figures, which a record knows
// nothing about.
TEST_F(HandleDumpTest, ConversionLeavesTheSampledFieldsAsTheCallerSetThem) {
    Info record;
    record.requestor = "capture";
    record.allocTimeUs = 42;
    record.elapsedAllocFd = 7;
    record.cameraQivState = PelkCamera::CAMERA_STATE_CAPTURE;
    // Width and stride differ on purpose, so the expected 4032 can only come from the stride.
    record.width = 4000;
    record.stride = 4032;
    record.height = 3000;
    record.size = 18 << 20;
    CameraMemoryItemInfo item{};
    // Values other than those the conversion writes: the name has to turn from "hal item" to
    // "none" and the count from 5 to 1, while the figures set after them must come through
    // unchanged.
    item.itemName = "hal item";
    item.useFreq = 5;
    item.sysFreeMem = 1234;
    item.camRelatedProcMemInfo[PelkCamera::RELATED_PROCESS_CAMERA_SERVER].pid = 321;
    item.camRelatedProcMemInfo[PelkCamera::RELATED_PROCESS_CAMERA_SERVER].rssSize = 1 << 30;

    PelkCamera::ConvertHandleToItem(record, item);

    EXPECT_EQ(item.itemName, "none");
    EXPECT_EQ(item.userName, "capture");
    EXPECT_EQ(item.allocTime, 42U);
    EXPECT_EQ(item.allocElapsed, 7U);
    EXPECT_EQ(item.cameraState, PelkCamera::CAMERA_STATE_CAPTURE);
    EXPECT_EQ(item.width, 4032U);
    EXPECT_EQ(item.height, 3000U);
    EXPECT_EQ(item.size, 18U << 20);
    EXPECT_EQ(item.useFreq, 1U);
    EXPECT_TRUE(item.beingUsed);
    EXPECT_EQ(item.sysFreeMem, 1234U);
    EXPECT_EQ(item.camRelatedProcMemInfo[PelkCamera::RELATED_PROCESS_CAMERA_SERVER].pid, 321);
    EXPECT_EQ(item.camRelatedProcMemInfo[PelkCamera::RELATED_PROCESS_CAMERA_SERVER].rssSize,
              1U << 30);
}

}  // namespace
}  // namespace monitortest
