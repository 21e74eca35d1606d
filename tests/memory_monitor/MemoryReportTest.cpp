// The report file and the monitor's text helpers.

#include <cutils/properties.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CameraBufferInterface.h"
#include "CameraMemoryMonitorSettings.h"
#include "MemoryMonitorTestSupport.h"
#include "MonitorTestSupport.h"

namespace memmontest {
namespace {

using PelkCamera::_camera_memory_info;
using PelkCamera::_camera_memory_item_info;
using PelkCamera::_camera_memory_user_info;
using PelkCamera::CameraBufferInterface;

// Seconds to "YYYYMMDD_hhmmss" in local time, the part of a time text that is not milliseconds.
std::string DatePart(uint64_t timeUs) {
    // Integer division drops the fraction, so 1999999 us gives second 1. Rounding up would move a
    // time near the end of its second into the next one and break the comparisons with report
    // text.
    time_t seconds = static_cast<time_t>(timeUs / 1000000);
    struct tm calendar {};
    localtime_r(&seconds, &calendar);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &calendar);
    return text;
}

// googletest builds a new object of this class for each test, so each test starts with its own
// empty folder and with the setting pointing at it. The monitor writes a report as "Info_" plus
// the given name in that folder. The tests then read it back with Files() and Lines() and never
// ask the monitor what it wrote.
class MemoryReportTest : public MemoryMonitorTest {
protected:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal. The checks are EXPECT because ASSERT contains a return statement
    // that a constructor can't use.
    MemoryReportTest() {
        char folder[] = "/tmp/memory_report_XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        EXPECT_EQ(property_set("vendor.camera.memory.dir", (m_folder + "/").c_str()), 0);
    }
    // rmdir only removes an empty folder, so everything in it goes first. The names are listed
    // afresh here, which also catches links, pipes and the empty folder that some tests make.
    // std::remove deletes a link itself and not what it points to.
    ~MemoryReportTest() override {
        for (const std::string& name : Files()) {
            std::remove((m_folder + "/" + name).c_str());
        }
        rmdir(m_folder.c_str());
    }

    // Names are sorted because readdir gives no fixed order, and callers compare two listings with
    // ==. A link is listed even when its target is missing. A folder that can't be opened gives an
    // empty list.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(m_folder.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A file that can't be opened gives no lines, so a check of the line count also proves that
    // the report exists. A closing newline adds no extra empty line. Opening follows links.
    std::vector<std::string> Lines(const std::string& name) const {
        std::ifstream file(m_folder + "/" + name);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(file, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    // A record as GetCameraMemoryInfo leaves it, with one own user and two HAL users.
    static _camera_memory_info FilledRecord() {
        // The report of this record has 11 lines: three at the head, two pool headings, three
        // users and three items. Several tests rely on that number, so a user or item added here
        // changes their expected counts.
        _camera_memory_info info{};
        std::snprintf(info.infoID, sizeof(info.infoID), "qCaMmEm");
        info.maxUsableSize = 4000;
        info.usedTotalSizePeak = 4100;
        info.usedIonSizePeak = 900;
        info.captureGoingCount = 2;
        info.sysFreeMem = 1500;
        info.memoryPeakTime = kStartUs;
        info.exifTime = kStartUs + 2000000;
        // The pool sizes are written by hand to agree with the items: 50331648 / 1048576 = 48 MB
        // here, and (2097152 + 1048576) / 1048576 = 3 MB for the HAL pool.
        info.memoryPoolQivInfo.poolSize = 48;
        info.memoryPoolQivInfo.poolUserCount = 1;
        // The values follow the field order: width, height, size, allocation time, time of
        // existence, state, use count, being used. The report prints the state before the two
        // times, so 6000, 1200, 8 here comes out as cameraState= 8, allocElapsed= 6000, existTime=
        // 1200.
        info.memoryPoolQivInfo.userInfos.push_back(
            User("McIp", {{4096, 3000, 50331648, 6000, 1200, 8, 1, 1}}));
        info.memoryPoolHalInfo.poolSize = 3;
        info.memoryPoolHalInfo.poolUserCount = 2;
        info.memoryPoolHalInfo.userInfos.push_back(User(
            "preview",
            {{1920, 1080, 2097152, 300, 99, 4, 7, 0}, {640, 480, 1048576, 20, 5, 0x20, 0, 1}}));
        info.memoryPoolHalInfo.userInfos.push_back(User("raw", {}));
        return info;
    }

    // Adds up the item sizes for userSize, so "preview" gets 2097152 + 1048576 = 3145728 and a
    // user without items gets 0. The sum and the count must be taken before the items are moved
    // into the result.
    static _camera_memory_user_info User(const char* name,
                                         std::vector<_camera_memory_item_info> items) {
        _camera_memory_user_info user{};
        std::snprintf(user.userName, sizeof(user.userName), "%s", name);
        for (const _camera_memory_item_info& item : items) {
            user.userSize += item.size;
        }
        user.memoryCnt = static_cast<uint32_t>(items.size());
        user.itemInfos = std::move(items);
        return user;
    }

    std::string m_folder;
};

TEST_F(MemoryReportTest, AFilledRecordWritesEveryLine) {
    _camera_memory_info info = FilledRecord();
    // This call goes through CameraBufferInterface, while most other tests call
    // CameraMemoryMonitor directly. The name is used as given: the prefix is added and the ".txt"
    // is kept.
    CameraBufferInterface::DumpMemoryInfo(info, "peak.txt");
    const std::vector<std::string> lines = Lines("Info_peak.txt");
    ASSERT_EQ(lines.size(), 11U) << m_log.Dump();
    EXPECT_EQ(lines[0],
              "MaxUsableSize= 4000 MB, usedTotalSizePeak= 4100 MB, usedIonSizePeak= 900 MB");
    EXPECT_EQ(lines[1], "CaptureGoingCount: 2, SysFreeMem= 1500");
    // The milliseconds are matched only as three digits. DatePart yields just digits and an
    // underscore, so its text can go into the pattern without escaping.
    const std::regex timeLine("MemoryPeakTime: " + DatePart(kStartUs) + "\\.[0-9]{3} ExifTime: " +
                              DatePart(kStartUs + 2000000) + "\\.[0-9]{3}");
    EXPECT_TRUE(std::regex_match(lines[2], timeLine)) << lines[2];
    EXPECT_EQ(lines[3], "======MemoryPoolQivInfo: PoolSize= 48 MB, PoolUserCnt= 1======");
    EXPECT_EQ(lines[4], "|__User= McIp userSize= 50331648 memoryCnt= 1");
    EXPECT_EQ(lines[5],
              "   |__width= 4096 height= 3000 size= 50331648 cameraState= 8 allocElapsed= 6000 us "
              "existTime= 1200 us useFreq= 1 beingUsed= 1");
    EXPECT_EQ(lines[6], "======MemoryPoolHalInfo: PoolSize= 3 MB, PoolUserCnt= 2======");
    EXPECT_EQ(lines[7], "|__User= preview userSize= 3145728 memoryCnt= 2");
    EXPECT_EQ(lines[8],
              "   |__width= 1920 height= 1080 size= 2097152 cameraState= 4 allocElapsed= 300 us "
              "existTime= 99 us useFreq= 7 beingUsed= 0");
    // The state is printed in decimal, so the 0x20 in the record appears as 32.
    EXPECT_EQ(lines[9],
              "   |__width= 640 height= 480 size= 1048576 cameraState= 32 allocElapsed= 20 us "
              "existTime= 5 us useFreq= 0 beingUsed= 1");
    EXPECT_EQ(lines[10], "|__User= raw userSize= 0 memoryCnt= 0");
}

TEST_F(MemoryReportTest, AnEmptyRecordWritesFiveLinesAndAReportIsReplaced) {
    _camera_memory_info info = FilledRecord();
    CameraMemoryMonitor::DumpMemoryInfo(info, "same");
    _camera_memory_info empty{};
    // The first report has 11 lines and this one 5, three at the head and two headings. Appending
    // would give 16 lines, and overwriting without cutting the file would leave old text at the
    // end.
    CameraMemoryMonitor::DumpMemoryInfo(empty, "same");
    const std::vector<std::string> lines = Lines("Info_same");
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[0], "MaxUsableSize= 0 MB, usedTotalSizePeak= 0 MB, usedIonSizePeak= 0 MB");
    EXPECT_EQ(lines[3], "======MemoryPoolQivInfo: PoolSize= 0 MB, PoolUserCnt= 0======");
    EXPECT_EQ(lines[4], "======MemoryPoolHalInfo: PoolSize= 0 MB, PoolUserCnt= 0======");
}

TEST_F(MemoryReportTest, ANameThatCouldLeaveTheFolderIsRefused) {
    _camera_memory_info info = FilledRecord();
    // The last name needs its explicit length of 8, three letters, the NUL and four letters. Built
    // from the literal alone it would end at "cut" and be an ordinary name.
    const std::string names[] = {"a/b", "../escape", "/abs", std::string("cut\0here", 8)};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        m_log.Clear();
        CameraMemoryMonitor::DumpMemoryInfo(info, name);
        // c_str() ends the expected text at the first NUL, so for the last name the message to
        // look for says "cut" and not the whole eight bytes.
        EXPECT_EQ(CountLogged(kPrioError, "DumpMemoryInfo",
                              "report name " + std::string(name.c_str()) +
                                  " is refused: it holds '/' or a NUL"),
                  1U)
            << m_log.Dump();
        EXPECT_TRUE(Files().empty());
    }
    struct stat status {};
    EXPECT_NE(stat("/tmp/Info_escape", &status), 0) << "nothing was written outside either";
}

TEST_F(MemoryReportTest, AReportIsNeverFollowedThroughALinkNorLeftWritableByOthers) {
    _camera_memory_info info = FilledRecord();
    const std::string target = m_folder + "/target";
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(symlink(target.c_str(), (m_folder + "/Info_link").c_str()), 0);
    CameraMemoryMonitor::DumpMemoryInfo(info, "link");
    EXPECT_EQ(CountLogged(kPrioError, "DumpMemoryInfo", "can not open " + m_folder + "/Info_link"),
              1U)
        << m_log.Dump();
    // Following the link would have replaced this text with the report, so the old content shows
    // that the open stopped at the link itself.
    EXPECT_EQ(Lines("target"), std::vector<std::string>{"keep"});

    const std::string existing = m_folder + "/Info_open";
    { std::ofstream(existing) << "old\n"; }
    // The mode is set with chmod because the mode of a newly created file is reduced by the
    // process's umask, which could already have removed the write bit for others that this case
    // needs.
    ASSERT_EQ(chmod(existing.c_str(), 0666), 0);
    CameraMemoryMonitor::DumpMemoryInfo(info, "open");
    CameraMemoryMonitor::DumpMemoryInfo(info, "fresh");
    for (const char* name : {"Info_open", "Info_fresh"}) {
        SCOPED_TRACE(name);
        struct stat status {};
        ASSERT_EQ(stat((m_folder + "/" + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & S_IWOTH, 0U);
        EXPECT_EQ(Lines(name).size(), 11U);
    }
}

TEST_F(MemoryReportTest, WhatCannotBeAReportAtItsNameIsRefusedInOneLineAndLeftAlone) {
    const std::string longName(300, 'n');  // past what a file name may hold
    struct Case {
        const char* what;
        std::string name;
        // Puts the obstacle at the report's path. An ASSERT inside such a lambda returns only from
        // the lambda, so a failed setup is recorded and the case still runs on.
        std::function<void(const std::string& path)> make;
    };
    const Case cases[] = {
        {"a folder", "dir",
         [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"a dangling link", "dangling",
         [this](const std::string& path) {
             ASSERT_EQ(symlink((m_folder + "/nowhere").c_str(), path.c_str()), 0);
         }},
        {"an over-long name", longName, [](const std::string&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m_folder + "/Info_" + c.name;
        c.make(path);
        // Taken after the obstacle is made, so the later comparison covers it too: it must still
        // be there, and no helper file may have been left next to it.
        const std::vector<std::string> before = Files();
        m_log.Clear();
        CameraMemoryMonitor::DumpMemoryInfo(FilledRecord(), c.name);
        EXPECT_EQ(CountLogged(kPrioError, "DumpMemoryInfo", "can not open " + path), 1U)
            << m_log.Dump();
        // The check before this one looks for the exact message. This one looks for the path
        // alone, so a second message about the same path would show up as well.
        EXPECT_EQ(m_log.Count(path), 1U) << "one line";
        EXPECT_EQ(Files(), before) << "nothing made beside it";
    }
    struct stat status {};
    // lstat looks at the entry itself and would not follow a link put in the folder's place. The
    // stat further down is aimed at the link's target, which an open that creates files through a
    // link would have made.
    ASSERT_EQ(lstat((m_folder + "/Info_dir").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_NE(stat((m_folder + "/nowhere").c_str(), &status), 0) << "the link made nothing";
}

TEST_F(MemoryReportTest, TheFolderComesFromItsSetting) {
    _camera_memory_info info{};
    // Without a closing slash the setting still names the folder.
    ASSERT_EQ(property_set("vendor.camera.memory.dir", m_folder.c_str()), 0);
    CameraMemoryMonitor::DumpMemoryInfo(info, "plain");
    EXPECT_EQ(Lines("Info_plain").size(), 5U);

    // A folder that does not exist is not made.
    ASSERT_EQ(property_set("vendor.camera.memory.dir", (m_folder + "/absent/").c_str()), 0);
    CameraMemoryMonitor::DumpMemoryInfo(info, "x");
    EXPECT_EQ(
        CountLogged(kPrioError, "DumpMemoryInfo", "can not open " + m_folder + "/absent/Info_x"),
        1U);
    struct stat status {};
    EXPECT_NE(stat((m_folder + "/absent").c_str(), &status), 0);

    // Empty, it is the device's folder. Only its name is asked for: a report written there would
    // land in this machine's own folder, if it has one.
    ASSERT_EQ(property_set("vendor.camera.memory.dir", ""), 0);
    // The setting stays empty after this test. That does not reach the other tests of this class,
    // because the constructor sets it again for each of them.
    EXPECT_EQ(PelkCamera::MemoryReportDirectory(), "/data/vendor/camera/memory/");
}

TEST_F(MemoryReportTest, TheCurrentReportIsNamedByTheTimeAndHasNoOwnPoolSize) {
    std::shared_ptr<CameraHandleMonitor> registry = CameraHandleMonitor::Instance();
    std::shared_ptr<PelkCamera::CameraHandle> handle = monitortest::MakeHandle("own", 64, 64);
    registry->AddMonitorCameraHandle(*handle, nullptr);
    monitortest::Allocate(*registry, *handle, monitortest::OwnMemory{8 * kMb, 64, 40, 0x1000});
    CameraMemoryItemInfo item = HalItem("hal", "hal", 2 * kMb, 100);
    m_monitor->InsertMemoryPoolHalItem(item);

    // The three sizes are divided by 1024 for the report, so 3072 * 1024 is printed as 3072 MB,
    // and the 4 becomes CaptureGoingCount. No report name is passed, so the test has to find the
    // file by listing the folder.
    CameraBufferInterface::SaveMemoryCurrent({3072 * 1024, 2048 * 1024, 1024 * 1024}, 4);
    const std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 1U) << m_log.Dump();
    EXPECT_TRUE(
        std::regex_match(files[0], std::regex("Info_" + DatePart(kStartUs) + "\\.[0-9]{3}")))
        << files[0];
    const std::vector<std::string> lines = Lines(files[0]);
    // Nine lines are three at the head, two headings, and one user with one item in each of the
    // two pools.
    ASSERT_EQ(lines.size(), 9U);
    EXPECT_EQ(lines[0],
              "MaxUsableSize= 3072 MB, usedTotalSizePeak= 2048 MB, usedIonSizePeak= 1024 MB");
    EXPECT_EQ(lines[1], "CaptureGoingCount: 4, SysFreeMem= 2048");
    // 31 characters are the 16 of "MemoryPeakTime: " and the 15 of the date and time, which leaves
    // the milliseconds out of the comparison.
    EXPECT_EQ(lines[2].substr(0, 31), "MemoryPeakTime: " + DatePart(kStartUs)) << "no peak: now";
    // The own pool's size is 0 here although its user holds 8388608 bytes, while the HAL pool
    // shows the 2 MB of its one item.
    EXPECT_EQ(lines[3], "======MemoryPoolQivInfo: PoolSize= 0 MB, PoolUserCnt= 1======");
    EXPECT_EQ(lines[4], "|__User= own userSize= 8388608 memoryCnt= 1");
    EXPECT_EQ(lines[6], "======MemoryPoolHalInfo: PoolSize= 2 MB, PoolUserCnt= 1======");
    monitortest::ReleaseAll(*registry, *handle);
}

TEST_F(MemoryReportTest, AFailedWriteLeavesTheEarlierReportAndNoPartOfTheNewOne) {
    // Far more bytes than the file may take, so the write fails part way.
    _camera_memory_info large = FilledRecord();
    // Each added user brings two lines, so 80 lines join the 11 of the plain record. The plain
    // record itself must stay under the 1024 byte limit, since the "fits" case expects it to be
    // written whole.
    for (int index = 0; index < 40; ++index) {
        large.memoryPoolHalInfo.userInfos.push_back(
            User(("user" + std::to_string(index)).c_str(), {{64, 64, 4096, 1, 1, 4, 0, 1}}));
    }
    // Past the limit a write fails with EFBIG instead of the process being stopped by the signal.
    constexpr rlim_t kLimit = 1024;
    ASSERT_NE(std::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    struct rlimit usual {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &usual), 0);
    // Only the soft limit is lowered. The hard limit keeps its value, which is what lets a process
    // without privileges raise the soft limit back to the usual one after each case.
    const struct rlimit small = {kLimit, usual.rlim_max};
    const std::string earlierText = "an earlier report\nof two lines\n";

    struct Case {
        const char* name;
        _camera_memory_info info;
        bool earlier;  // a complete report of that name is there before
        bool cut;
    };
    const Case cases[] = {
        {"fits", FilledRecord(), true, false},
        {"first", large, false, true},
        {"again", large, true, true},
    };
    // Grows over the cases and is compared with the whole folder after each one. "first" adds
    // nothing to it, so any leftover of that failed report would still be noticed in the next
    // case.
    std::set<std::string> expectedFiles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("Info_") + c.name;
        const std::string path = m_folder + "/" + file;
        if (c.earlier) {
            // The temporary stream closes at the end of this statement, so the earlier report is
            // complete before the limit is lowered.
            std::ofstream(path) << earlierText;
            expectedFiles.insert(file);
        }
        m_log.Clear();
        // The limit holds for the whole process and for any file it writes, so it is in force only
        // around the one call.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        CameraMemoryMonitor::DumpMemoryInfo(c.info, c.name);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &usual), 0);
        EXPECT_EQ(CountLogged(kPrioError, "DumpMemoryInfo",
                              "write of " + path + " failed, errno=" + std::to_string(EFBIG)),
                  c.cut ? 1U : 0U)
            << m_log.Dump();
        EXPECT_EQ(m_log.Count(path), c.cut ? 1U : 0U) << "one line, however many writes failed";
        if (!c.cut) {
            expectedFiles.insert(file);
            EXPECT_EQ(Lines(file).size(), 11U);
        } else if (c.earlier) {
            std::ostringstream kept;
            kept << std::ifstream(path).rdbuf();
            EXPECT_EQ(kept.str(), earlierText) << "the earlier report is as it was";
        }
        const std::vector<std::string> files = Files();
        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expectedFiles)
            << "nothing partial is left under any name";
    }
}

TEST_F(MemoryReportTest, AReaderSeesOneWholeReportOrTheOtherNeverAPart) {
    _camera_memory_info empty{};
    const _camera_memory_info filled = FilledRecord();
    const std::string path = m_folder + "/Info_shared";
    // The report's text without its time line, whose milliseconds change from one report to the
    // next.
    auto timeless = [&path] {
        std::ostringstream bytes;
        bytes << std::ifstream(path).rdbuf();
        std::string text = bytes.str();
        const size_t timeLine = text.find("MemoryPeakTime: ");
        // In a text cut short either search may find nothing. A failed first search makes this one
        // fail too, and the text then stays as it is, matches neither whole report and is counted
        // as a part. So is the empty text of a file that can't be opened.
        const size_t end = text.find('\n', timeLine);
        if (timeLine != std::string::npos && end != std::string::npos) {
            text.erase(timeLine, end + 1 - timeLine);
        }
        return text;
    };
    CameraMemoryMonitor::DumpMemoryInfo(empty, "shared");
    const std::string emptyText = timeless();
    CameraMemoryMonitor::DumpMemoryInfo(filled, "shared");
    const std::string filledText = timeless();
    // If the two texts were equal, the loop below could not tell one report from the other.
    ASSERT_NE(emptyText, filledText);

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int round = 0; round < 300; ++round) {
            // Even rounds write the empty record and odd rounds the filled one, so each write
            // replaces a report of a different length, starting with empty over the filled one
            // from above.
            CameraMemoryMonitor::DumpMemoryInfo(round % 2 == 0 ? empty : filled, "shared");
        }
        writing = false;
    });
    size_t reads = 0;
    size_t parts = 0;
    while (writing) {
        const std::string seen = timeless();
        ++reads;
        parts += seen == emptyText || seen == filledText ? 0 : 1;
    }
    // The writer has to be finished before the folder is listed, so that the listing shows what
    // remains and not a moment in the middle of a report.
    writer.join();
    EXPECT_EQ(parts, 0U) << "of " << reads << " reads, these found a report cut short";
    EXPECT_EQ(Files(), std::vector<std::string>{"Info_shared"});
}

TEST_F(MemoryReportTest, AHardLinkAtTheReportNameIsReplacedNotWrittenThrough) {
    const std::string other = m_folder + "/other";
    { std::ofstream(other) << "keep\n"; }
    ASSERT_EQ(chmod(other.c_str(), 0640), 0);
    const std::string path = m_folder + "/Info_hard";
    // Both names now lead to the same inode, so writing into the file behind Info_hard would
    // change "other" as well.
    ASSERT_EQ(link(other.c_str(), path.c_str()), 0);

    CameraMemoryMonitor::DumpMemoryInfo(FilledRecord(), "hard");
    EXPECT_EQ(Lines("other"), std::vector<std::string>{"keep"});
    EXPECT_EQ(Lines("Info_hard").size(), 11U) << m_log.Dump();
    struct stat kept {};
    struct stat report {};
    ASSERT_EQ(stat(other.c_str(), &kept), 0);
    ASSERT_EQ(stat(path.c_str(), &report), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0640U) << "the other file keeps its mode";
    // The count falls from 2 to 1 because the report's name now belongs to a new inode, and
    // "other" is the only name left on the old one.
    EXPECT_EQ(kept.st_nlink, 1U);
    EXPECT_NE(report.st_ino, kept.st_ino);
    // The mask 07777 leaves the file type out. The mode carries over except for write permission
    // for others, which the test with the 0666 file expects to be gone.
    EXPECT_EQ(report.st_mode & 07777, 0640U) << "the earlier report's mode goes on";
}

// Write calls this process has made so far, as the kernel counts them. Read with plain system
// calls: a stream's checks under the sanitizers make write calls of their own.
uint64_t WriteCalls() {
    char text[512] = {};
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    // One byte is held back from the read, so the zero-filled buffer always ends in a NUL for
    // strstr. A failed open gives -1 and ends in the failure below.
    const ssize_t length = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    unsigned long long calls = 0;
    const char* line = length > 0 ? std::strstr(text, "syscw: ") : nullptr;
    if (line == nullptr || std::sscanf(line, "syscw: %llu", &calls) != 1) {
        // ASSERT can't be used in a function that returns a value. The failure is recorded and 0
        // is returned.
        ADD_FAILURE() << "no syscw in /proc/self/io";
    }
    return calls;
}

TEST_F(MemoryReportTest, AReportGoesOutInOneWriteWhileItFitsItsBuffer) {
    const std::string itemLine =
        "   |__width= 1920 height= 1080 size= 3133440 cameraState= 8 allocElapsed= 1250 us "
        "existTime= 987654321 us useFreq= 42 beingUsed= 1";
    struct Case {
        const char* name;
        size_t items;
        uint64_t writes;
    };
    const Case cases[] = {
        {"typical", 200, 1},  // about 27 KiB
        {"large", 600, 2},    // about 82 KiB, past the buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _camera_memory_info info{};
        // The parentheses around the vector's arguments matter: they choose the constructor that
        // takes a count and a value, and so make c.items equal items.
        info.memoryPoolHalInfo.userInfos.push_back(
            User("stream", std::vector<_camera_memory_item_info>(
                               c.items, {1920, 1080, 3133440, 1250, 987654321, 8, 42, 1})));
        // The counter covers the whole process, so nothing else may write between the two
        // readings. That is why the report is read back only after the second one.
        const uint64_t before = WriteCalls();
        CameraMemoryMonitor::DumpMemoryInfo(info, c.name);
        EXPECT_EQ(WriteCalls() - before, c.writes);
        const std::vector<std::string> lines = Lines(std::string("Info_") + c.name);
        // Six lines come before the items: three at the head, two headings and the one user. The
        // loop below therefore starts at index 6, and its ASSERT stops at the first wrong line.
        ASSERT_EQ(lines.size(), 6 + c.items) << m_log.Dump();
        for (size_t index = 6; index < lines.size(); ++index) {
            ASSERT_EQ(lines[index], itemLine) << "line " << index;
        }
    }
}

TEST_F(MemoryReportTest, AFifoAtTheReportPathIsRefusedWithoutWaitingOnIt) {
    const std::string path = m_folder + "/Info_pipe";
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    struct Case {
        const char* what;
        bool reader;
        std::string logged;
    };
    const Case cases[] = {
        // Opening for writing waits for a reader unless told not to, and then fails.
        {"no reader", false, "can not open " + path},
        {"a reader", true, "report path " + path + " is not a regular file: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With O_NONBLOCK this open returns at once although nobody writes yet. Once a reader is
        // there, opening for writing succeeds, so that case can only be refused by looking at the
        // file's type.
        const int reader = c.reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(reader >= 0, c.reader) << std::strerror(errno);
        m_log.Clear();
        // The call gets a thread of its own so that the test can stop waiting for it.
        // launch::async is needed, because a deferred call would not start until someone waits for
        // it without a time limit.
        std::future<void> dumped = std::async(std::launch::async, [] {
            CameraMemoryMonitor::DumpMemoryInfo(FilledRecord(), "pipe");
        });
        const bool returned =
            dumped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!returned) {
            // A reader lets the stuck open go, so the test fails instead of hanging.
            const int unblock = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // The reader stays open until the call has returned. The future's destructor would
            // wait for the call too, so leaving it stuck would hang the test at the end of the
            // loop body.
            dumped.wait();
            close(unblock);
        }
        EXPECT_TRUE(returned) << "the report waited on the FIFO";
        EXPECT_EQ(CountLogged(kPrioError, "DumpMemoryInfo", c.logged), 1U) << m_log.Dump();
        if (reader >= 0) {
            char byte = 0;
            // 0 is the end of the file: no data is there and no writer has the pipe open. A
            // written byte would give 1, and a writer still holding the pipe would give -1.
            EXPECT_EQ(read(reader, &byte, 1), 0) << "nothing was written into it";
            close(reader);
        }
    }
}

TEST_F(MemoryReportTest, AUserNameFillingItsWholeFieldIsPrintedUpToItsEnd) {
    // A caller builds the record itself, so a name may take all 64 bytes and have no NUL.
    _camera_memory_user_info user{};
    // Fills the field to its last byte. The User() helper can't make such a name, since snprintf
    // always ends the text with a NUL.
    std::memset(user.userName, 'A', sizeof(user.userName));
    user.userSize = 0x4242424242424242ULL;  // "BBBBBBBB" to a reader that runs on
    user.memoryCnt = 0;
    _camera_memory_info info{};
    info.memoryPoolHalInfo.poolUserCount = 1;
    info.memoryPoolHalInfo.userInfos.push_back(user);
    CameraMemoryMonitor::DumpMemoryInfo(info, "full");
    const std::vector<std::string> lines = Lines("Info_full");
    // Five lines of an otherwise empty record and one for the user, who has no items.
    ASSERT_EQ(lines.size(), 6U) << m_log.Dump();
    EXPECT_EQ(lines[5],
              "|__User= " + std::string(64, 'A') + " userSize= 4774451407313060418 memoryCnt= 0");
}

TEST(MemoryTextTest, AbbreviationsApplyInTheirOrder) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The match depends on case: "realtime" stays, while both "RealTime" and "Realtime" become
    // "Rt". Only whole terms are replaced, so in "MultiMultiCameraCamera" the inner "MultiCamera"
    // becomes "Mc" and the single words around it remain.
    const Case cases[] = {
        {"MultiCameraInputPort", "McIp"},
        {"SmallWindowReprocess", "SwRp"},
        {"realtime", "realtime"},
        {"RealTimeRealtime", "RtRt"},
        {"OutputPortTargetBufferSession", "OpTbSs"},
        {"InputImage OutputImage", "Im Om"},
        {"MultiMultiCameraCamera", "MultiMcCamera"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        PelkCamera::AbbreviateString(text);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(MemoryTextTest, TimeTextsShowTheDateAndMonotonicMilliseconds) {
    TestClock clock(kStartUs + 123456);
    const std::string now = PelkCamera::GetTimeString(0);
    // The last microsecond of the second that begins at kStartUs. Rounding instead of cutting
    // would show the next second.
    const std::string given = PelkCamera::GetTimeString(kStartUs + 999999);
    EXPECT_TRUE(std::regex_match(now, std::regex("[0-9]{8}_[0-9]{6}\\.[0-9]{3}"))) << now;
    EXPECT_EQ(now.substr(0, 15), DatePart(kStartUs));
    EXPECT_EQ(given.substr(0, 15), now.substr(0, 15)) << "the same second";

    // Year 10000 does not fit: the cut text and one error line.
    testsupport::LogCapture log;
    // 253402300800 is the first second of the year 10000 in UTC. The added 43200 seconds, 12
    // hours, keep the local year at 10000 in time zones up to 12 hours behind UTC.
    const std::string far = PelkCamera::GetTimeString(253402300800ULL * 1000000 + 43200000000ULL);
    // A five-digit year makes the text 20 characters long, one more than the usual 19, so the last
    // digit of the milliseconds is lost.
    EXPECT_EQ(far.size(), 19U);
    EXPECT_EQ(far.substr(0, 5), "10000");
    EXPECT_EQ(log.Count("snprintf_s(text, sizeof(text), sizeof(text) - 1, "
                        "\"%4d%02d%02d_%02d%02d%02d.%03lld\", ...) failed",
                        kMemoryMonitorTag),
              1U)
        << log.Dump();
}

TEST(MemoryTextTest, NumbersAreReadAsAStreamReadsThem) {
    struct Case {
        const char* text;
        uint64_t value;
    };
    // Leading blanks and a plus sign are accepted, and reading stops at the first character that
    // is not a digit. Text without a number gives 0, and so does 2^64, one past the largest value.
    // A caller therefore can't tell a failed reading from a real 0.
    const Case cases[] = {
        {"1700000000", 1700000000},
        {"  42abc", 42},
        {"+7", 7},
        {"abc", 0},
        {"", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PelkCamera::StringToUint64(c.text), c.value) << c.text;
    }
}

}  // namespace
}  // namespace memmontest
