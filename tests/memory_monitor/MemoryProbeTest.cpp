// The system probes: /proc/meminfo, the memory-statistics device on the host stand-in, the
// related process ids, the monitoring records and the descriptor-tracking switch.

#include <cutils/properties.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CameraBufferInterface.h"
#include "CameraMemoryMonitorSettings.h"
#include "MemoryMonitorTestSupport.h"
#include "ReferenceDeviceControl.h"

namespace memmontest {
namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraRelatedProcess;
using PelkCamera::CameraRelatedProcMemInfo;
using PelkCamera::RELATED_PROCESS_CAMERA_APP;
using PelkCamera::RELATED_PROCESS_CAMERA_PROVIDER;
using PelkCamera::RELATED_PROCESS_CAMERA_SERVER;
using PelkCamera::RELATED_PROCESS_COUNT;

// Used in place of the monitor's default provider, this process's own pid, so that the provider's
// figures come from the script too.
constexpr int32_t kProviderPid = 4103;
// Far above any pid the kernel hands out (pid_max is at most 2^22).
constexpr int32_t kAbsentPid = 0x7FFFFFF0;

class MemoryProbeTest : public MemoryMonitorTest {
protected:
    // The array sits in a struct so that a test can copy and compare the three records at once.
    struct Processes {
        CameraRelatedProcMemInfo info[RELATED_PROCESS_COUNT];
    };

    // Scripted answers for the three processes, each with its own figures.
    void ScriptThreeProcesses() {
        // The figures are native, Java, resident and ion size, in bytes. They differ from process
        // to process, so an answer stored under the wrong process or in the wrong field shows.
        host::SetMemstatAnswer(kAppPid, {1 * kMb, 2 * kMb, 3 * kMb, 4 * kMb});
        host::SetMemstatAnswer(kServerPid, {5 * kMb, 0, 6 * kMb, 7 * kMb});
        host::SetMemstatAnswer(kProviderPid, {8 * kMb, 0, 9 * kMb, 10 * kMb});
        m_monitor->SetCameraRelatedPid(RELATED_PROCESS_CAMERA_APP, kAppPid);
        m_monitor->SetCameraRelatedPid(RELATED_PROCESS_CAMERA_SERVER, kServerPid);
        m_monitor->SetCameraRelatedPid(RELATED_PROCESS_CAMERA_PROVIDER, kProviderPid);
    }

    // Compares bytes, so the padding and reserved fields have to be zero as well as the figures.
    static bool IsZero(const CameraRelatedProcMemInfo& record) {
        const CameraRelatedProcMemInfo zero{};
        return std::memcmp(&record, &zero, sizeof(zero)) == 0;
    }
};

TEST_F(MemoryProbeTest, TotalMemoryIsRoundedUpToWholeGigabytes) {
    struct Case {
        const char* text;
        int32_t gb;
    };
    // A part of a GiB counts as a whole one: 7800000 / 1048576 is about 7.4 and gives 8, an exact
    // 1048576 stays 1, and one kB more gives 2. Without a MemTotal line the total is 0.
    const Case cases[] = {
        {"MemTotal:        7800000 kB\n", 8},
        {"MemFree: 5 kB\nMemTotal: 1048576 kB\n", 1},
        {"MemTotal: 1048577 kB\n", 2},
        {"MemTotal: 16283092 kB\n", 16},
        {"MemTotal: 0 kB\n", 0},
        {"MemFree: 1048576 kB\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        m_meminfo.Rewrite(c.text);
        // The total is read while a monitor is made, so each text needs a new monitor after the
        // rewrite.
        CameraMemoryMonitorTestPeer peer(CameraMemoryMonitorTestPeer::MakeMonitor());
        EXPECT_EQ(peer.TotalMemoryGb(), c.gb);
    }
    m_meminfo.Remove();
    CameraMemoryMonitorTestPeer peer(CameraMemoryMonitorTestPeer::MakeMonitor());
    EXPECT_EQ(peer.TotalMemoryGb(), 0) << "no meminfo to read";
}

TEST_F(MemoryProbeTest, MeminfoReadersTakeTheFirstLineThatConverts) {
    struct Case {
        const char* text;
        int memFreeMb;
        uint32_t availableMb;
    };
    // Figures are cut to whole MB: 1023 kB of free memory give 0, while a missing MemFree gives
    // -1, so the two can be told apart. Missing available memory gives 0. Of two MemFree lines the
    // first counts: 4096 kB, hence 4.
    const Case cases[] = {
        {"MemTotal: 8000000 kB\nMemFree:     2048 kB\nMemAvailable: 3145728 kB\n", 2, 3072},
        {"MemFree: 1023 kB\n", 0, 0},
        {"MemTotal: 8000000 kB\nMemAvailable: 1024 kB\n", -1, 1},
        {"MemFree: 4096 kB\nMemFree: 8192 kB\n", 4, 0},
        {"", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        m_meminfo.Rewrite(c.text);
        EXPECT_EQ(PelkCamera::GetMeminfoMemFree(), c.memFreeMb);
        EXPECT_EQ(CameraBufferInterface::GetMeminfoMemFree(), c.memFreeMb);
        EXPECT_EQ(PelkCamera::ReadMemAvailableMb(), c.availableMb);
    }
    m_meminfo.Remove();
    m_log.Clear();
    EXPECT_EQ(PelkCamera::GetMeminfoMemFree(), -1);
    EXPECT_EQ(PelkCamera::ReadMemAvailableMb(), 0U);
    EXPECT_EQ(
        m_log.Count("can not open " + m_meminfo.Path() + ".absent, errno=2", kMemoryMonitorTag), 2U)
        << m_log.Dump();
}

// Free memory is a figure of the system: asking for it makes no memory monitor, which would
// subscribe to the event framework on the caller's behalf.
TEST(MeminfoWithoutMonitor, AskingForFreeMemoryMakesNoMonitor) {
    // This is a plain TEST because the MemoryMonitorTest fixture would make the singleton itself.
    // The properties are reset before the meminfo file is made, as that file announces its path
    // through one of them.
    host::ResetProperties();
    testsupport::LogCapture log;
    MeminfoFixture meminfo("MemFree: 3072 kB\nMemAvailable: 5120 kB\n");
    EXPECT_EQ(CameraBufferInterface::GetMeminfoMemFree(), 3);
    EXPECT_EQ(PelkCamera::ReadMemAvailableMb(), 5U);
    // Existing() is asked, since Instance() would make the very monitor whose absence is being
    // checked.
    EXPECT_EQ(CameraMemoryMonitor::Existing(), nullptr);
    EXPECT_EQ(log.Count("SubscribeEvents", kMemoryMonitorTag), 0U) << log.Dump();
}

// Opens of a file counted through inotify while the watch lives.
class OpenCounter {
public:
    // Non-blocking, so that Take() ends when the queue is empty instead of waiting for the next
    // open.
    explicit OpenCounter(const std::string& path) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(m_fd, 0) << std::strerror(errno);
        // The watch belongs to the file found at this path now, so the file must exist before the
        // counter is made.
        EXPECT_GE(inotify_add_watch(m_fd, path.c_str(), IN_OPEN), 0) << std::strerror(errno);
    }
    ~OpenCounter() { close(m_fd); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // Opens since the last call.
    size_t Take() {
        size_t opens = 0;
        // Aligned because the bytes are read in place as inotify_event records; one read may
        // return several.
        alignas(inotify_event) char events[4096];
        ssize_t got = 0;
        while ((got = read(m_fd, events, sizeof(events))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                // Records vary in length: a header is followed by len bytes of name, so stepping
                // by the header's size alone could land inside a name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int m_fd;
};

TEST_F(MemoryProbeTest, EverySampleReadsTheMeminfoFileOnce) {
    struct Case {
        const char* name;
        std::function<void(CameraMemoryMonitor&)> sample;
    };
    const Case cases[] = {
        {"construction", [](CameraMemoryMonitor&) { CameraMemoryMonitorTestPeer::MakeMonitor(); }},
        {"a peak",
         [](CameraMemoryMonitor& monitor) {
             monitor.SetCameraMemoryInfoPeak({1, 2, 3}, 0, 0);
         }},
        {"a sampled HAL item",
         [](CameraMemoryMonitor& monitor) {
             // With no camera state set the sampling bound is 10000 us, so 20000 us make this
             // insertion take a sample.
             CameraMemoryItemInfo item = HalItem("slow", "sensor", kMb, 20000);
             monitor.InsertMemoryPoolHalItem(item);
         }},
        {"free memory", [](CameraMemoryMonitor&) { CameraBufferInterface::GetMeminfoMemFree(); }},
    };
    // Started after the fixture has written the file and made its monitor, so the opens of that
    // setup are not counted.
    OpenCounter opens(m_meminfo.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opens.Take();
        c.sample(*m_monitor);
        EXPECT_EQ(opens.Take(), 1U);
    }
}

TEST_F(MemoryProbeTest, TheLibraryReadsTheRealMeminfo) {
    m_meminfo.UseSystemFile();
    EXPECT_GT(PelkCamera::GetMeminfoMemFree(), 0);
    EXPECT_GT(PelkCamera::ReadMemAvailableMb(), 0U);
    EXPECT_GT(
        CameraMemoryMonitorTestPeer(CameraMemoryMonitorTestPeer::MakeMonitor()).TotalMemoryGb(), 0);
}

// Lines as a reader of lines of at most 255 bytes sees them, in files longer than one read.
TEST_F(MemoryProbeTest, MeminfoLinesAreCutAt255BytesAcrossTheWholeFile) {
    // 146 of these lines make 4088 bytes, so the MemFree line after them begins 8 bytes before
    // 4096 and crosses the boundary; 200 lines make 5600 bytes.
    auto filler = [](size_t lines) {
        std::string text;
        for (size_t line = 0; line < lines; ++line) {
            text += "Buffers:           12345 kB\n";  // 28 bytes
        }
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        int memFreeMb;
        uint32_t availableMb;
    };
    // The x lines show where the cut falls. After 255 of them the next piece starts with MemFree
    // and gives 4. After 254 the cut comes behind the M, so the next piece starts with emFree,
    // matches nothing, and the result is -1.
    const Case cases[] = {
        {"figures after 5,600 bytes", filler(200) + "MemFree: 2048 kB\nMemAvailable: 3072 kB\n", 2,
         3},
        {"a line across 4 KiB", filler(146) + "MemFree: 1024 kB\nMemAvailable: 4096 kB\n", 1, 4},
        {"a 255-byte line goes on in a line of its own",
         std::string(255, 'x') + "MemFree: 4096 kB\n", 4, 0},
        {"a 254-byte line takes the figure's first letter",
         std::string(254, 'x') + "MemFree: 4096 kB\n", -1, 0},
        {"a last line without its newline", "MemFree: 1024 kB\nMemAvailable: 5120 kB", 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_meminfo.Rewrite(c.text);
        EXPECT_EQ(PelkCamera::GetMeminfoMemFree(), c.memFreeMb);
        EXPECT_EQ(PelkCamera::ReadMemAvailableMb(), c.availableMb);
    }
}

// A file put in place by a rename, as tools write files, is the one the next sample reads.
TEST_F(MemoryProbeTest, AFileReplacedAtItsPathIsReadAtTheNextSample) {
    // Reads the old file once, so that anything a reader might keep of it is in place before the
    // swap.
    EXPECT_EQ(PelkCamera::ReadMemAvailableMb(), 2048U);
    const std::string next = m_meminfo.Path() + ".next";
    std::FILE* file = std::fopen(next.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("MemAvailable: 1024 kB\n", file);
    std::fclose(file);
    // rename() puts another file under the old path. A descriptor kept on the first file would
    // still give 2048.
    ASSERT_EQ(std::rename(next.c_str(), m_meminfo.Path().c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(PelkCamera::ReadMemAvailableMb(), 1U);
}

// The process's descriptors whose file is `path`.
std::vector<int> DescriptorsOf(const std::string& path) {
    std::vector<int> found;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        ADD_FAILURE() << std::strerror(errno);
        return found;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX] = {};
        // readlink() adds no terminating zero, hence the length in the comparison below. It fails
        // for the entries . and .., which are skipped that way.
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length > 0 && path == std::string(target, static_cast<size_t>(length))) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(folder);
    return found;
}

TEST_F(MemoryProbeTest, PeaksKeepTheSystemFileOpenUntilThePathChanges) {
    m_meminfo.UseSystemFile();
    EXPECT_GT(PelkCamera::ReadMemAvailableMb(), 0U);
    // No peak has been recorded yet, and a reading by itself must leave no descriptor behind.
    EXPECT_TRUE(DescriptorsOf(PelkCamera::MEMINFO_PATH).empty()) << "an occasional reading";
    std::vector<int> kept;
    for (int sample = 0; sample < 3; ++sample) {
        SCOPED_TRACE(sample);
        // A peak makes the monitor keep the file open. The reading after it must neither close
        // that descriptor nor leave a second one.
        m_monitor->SetCameraMemoryInfoPeak({1, 2, 3}, 0, 0);
        EXPECT_GT(PelkCamera::ReadMemAvailableMb(), 0U);
        const std::vector<int> now = DescriptorsOf(PelkCamera::MEMINFO_PATH);
        EXPECT_EQ(now.size(), 1U);
        EXPECT_TRUE(kept.empty() || now == kept) << "the same descriptor at every sample";
        kept = now;
    }
    // Setting another path has to close the kept file, or readings would go on coming from the
    // system's.
    m_meminfo.Restore();
    EXPECT_EQ(PelkCamera::ReadMemAvailableMb(), 2048U);
    EXPECT_TRUE(DescriptorsOf(PelkCamera::MEMINFO_PATH).empty()) << "given back";
}

// A kept file of /proc whose reads begin to fail (its thread has ended) is opened once more,
// and each failure is logged with the path.
TEST_F(MemoryProbeTest, AKeptFileThatStopsReadingIsOpenedOnceMore) {
    // started carries the thread's id out, and finish holds the thread alive until the monitor has
    // its status file open.
    std::promise<pid_t> started;
    std::promise<void> finish;
    std::thread thread([&started, &finish] {
        started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        finish.get_future().wait();
    });
    const std::string path = "/proc/" + std::to_string(getpid()) + "/task/" +
                             std::to_string(started.get_future().get()) + "/status";
    m_peer.SetMeminfoPath(path);
    m_monitor->SetCameraMemoryInfoPeak({3, 2, 1}, 0, 0);
    EXPECT_EQ(DescriptorsOf(path).size(), 1U);
    // The thread must end after the file is kept and before the next reading: from then on its
    // status file can be neither read through the old descriptor nor opened anew.
    finish.set_value();
    thread.join();
    m_log.Clear();
    EXPECT_EQ(PelkCamera::GetMeminfoMemFree(), -1);
    EXPECT_TRUE(DescriptorsOf(path).empty());
    // One failed read leads to one attempt to open the path again, after which the reader gives up
    // with -1. The value of errno is not compared.
    EXPECT_EQ(m_log.Count("can not read " + path + ", errno=", kMemoryMonitorTag), 1U)
        << m_log.Dump();
    EXPECT_EQ(m_log.Count("can not open " + path + ", errno=", kMemoryMonitorTag), 1U)
        << m_log.Dump();
    m_meminfo.Restore();
    EXPECT_EQ(PelkCamera::ReadMemAvailableMb(), 2048U);
}

TEST_F(MemoryProbeTest, TheApplicationIsAskedAboutOnlyWhileItIsInFront) {
    struct Case {
        const char* name;
        const char* packageName;
        const char* property;  // the setting's property, or null for the default
        bool appAsked;
    };
    // The package in front is compared in full with the one from the setting, or with the default
    // when the property is not set. A property replaces the default: in the last case the default
    // application is no longer asked about.
    const Case cases[] = {
        {"the default application", PelkCamera::CAMERA_APP_PACKAGE_NAME, nullptr, true},
        {"another application", "com.example.othercam", nullptr, false},
        {"no application yet", "", nullptr, false},
        {"a longer name", "com.android.camera2.x", nullptr, false},
        {"the setting names the application", "com.vendor.cam", "com.vendor.cam", true},
        {"the setting names another", PelkCamera::CAMERA_APP_PACKAGE_NAME, "com.vendor.cam", false},
    };
    ScriptThreeProcesses();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the property a previous case may have set, which would otherwise replace the
        // default here.
        host::ResetProperties();
        if (c.property != nullptr) {
            ASSERT_EQ(property_set("vendor.camera.app.package", c.property), 0);
        }
        m_monitor->SetCameraInfo(c.packageName, 3);
        // Requests of earlier cases must not be counted here; the answers are scripted again after
        // the reset.
        host::ResetMemstat();
        ScriptThreeProcesses();
        m_log.Clear();

        Processes processes;
        // A pattern other than zero tells a record that was cleared from one that was not written
        // at all.
        std::memset(&processes, 0xAB, sizeof(processes));
        EXPECT_EQ(m_monitor->GetCameraRelatedProcMemInfo(processes.info), 0);

        // Requests go out in the order of the process index, so the application, if it is asked
        // about, comes first.
        std::vector<int32_t> expected = {kServerPid, kProviderPid};
        if (c.appAsked) {
            expected.insert(expected.begin(), kAppPid);
        }
        EXPECT_EQ(host::MemstatRequestedPids(), expected);
        const CameraRelatedProcMemInfo& app = processes.info[RELATED_PROCESS_CAMERA_APP];
        if (c.appAsked) {
            EXPECT_EQ(app.pid, kAppPid);
            EXPECT_EQ(app.nativePss, 1 * kMb);
            EXPECT_EQ(app.javaPss, 2 * kMb);
            EXPECT_EQ(app.rssSize, 3 * kMb);
            EXPECT_EQ(app.ionSize, 4 * kMb);
        } else {
            EXPECT_TRUE(IsZero(app)) << "cleared, not left as it was";
        }
        const CameraRelatedProcMemInfo& server = processes.info[RELATED_PROCESS_CAMERA_SERVER];
        EXPECT_EQ(server.pid, kServerPid);
        EXPECT_EQ(server.nativePss, 5 * kMb);
        EXPECT_EQ(server.rssSize, 6 * kMb);
        EXPECT_EQ(server.ionSize, 7 * kMb);
        // These fields held the 0xAB pattern before the call, so zero shows that the whole record
        // is set, not merely its figures.
        EXPECT_EQ(server.padding, 0U);
        EXPECT_EQ(server.reserved0, 0U);
        EXPECT_EQ(server.reserved1, 0U);
        EXPECT_EQ(processes.info[RELATED_PROCESS_CAMERA_PROVIDER].ionSize, 10 * kMb);
        EXPECT_EQ(CountLogged(kPrioInfo, "GetCameraRelatedProcMemInfo",
                              std::string("m_packageName ") + c.packageName),
                  1U);
        // The script's 5, 6 and 7 MiB appear in KB as 5120, 6144 and 7168. The two spaces before
        // one of the KB belong to the message, which is compared exactly.
        EXPECT_EQ(CountLogged(kPrioInfo, "GetMemstatByMemcheckIoctl",
                              "pid 4102, type 11, native_pss = 5120 KB, java_pss=0 KB, rss = "
                              "6144  KB, ion_pid = 7168 KB"),
                  1U)
            << m_log.Dump();
        EXPECT_EQ(host::MemstatOpenDescriptors(), 0U) << "the device's descriptor was closed";
    }
}

TEST_F(MemoryProbeTest, AFailedRequestLeavesItsRecordZeroAndTheNextOneIsMade) {
    struct Case {
        const char* name;
        int32_t serverPid;
        int32_t providerPid;
        int expectedResult;  // of the last request made
        std::vector<int32_t> sent;
        std::string failureLines;  // the process index of each "Get memstat fail" line
    };
    // The result is that of the last request, the provider's, so a server that failed before it
    // still gives 0. No application is in front, so its pid is not in sent. A server pid of 0 is
    // refused before the device and therefore fails without being listed as sent.
    const Case cases[] = {
        {"server pid never set", 0, kProviderPid, 0, {kProviderPid}, "1"},
        {"server gone", kAbsentPid, kProviderPid, 0, {kAbsentPid, kProviderPid}, "1"},
        {"provider gone: its failure is the result",
         kServerPid,
         kAbsentPid,
         -1,
         {kServerPid, kAbsentPid},
         "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::ResetMemstat();
        ScriptThreeProcesses();
        m_monitor->SetCameraRelatedPid(RELATED_PROCESS_CAMERA_SERVER, c.serverPid);
        m_monitor->SetCameraRelatedPid(RELATED_PROCESS_CAMERA_PROVIDER, c.providerPid);
        m_log.Clear();

        Processes processes;
        EXPECT_EQ(m_monitor->GetCameraRelatedProcMemInfo(processes.info), c.expectedResult);
        EXPECT_EQ(host::MemstatRequestedPids(), c.sent);
        for (uint32_t index = RELATED_PROCESS_CAMERA_SERVER; index < RELATED_PROCESS_COUNT;
             ++index) {
            const int32_t pid =
                index == RELATED_PROCESS_CAMERA_SERVER ? c.serverPid : c.providerPid;
            // A record is zero exactly when its request failed; the failure of one process must
            // not clear or skip the other.
            EXPECT_EQ(IsZero(processes.info[index]), pid == 0 || pid == kAbsentPid)
                << "process " << index;
            // A pid of 0 never reaches the device, so only a gone process has the device's line.
            EXPECT_EQ(
                CountLogged(kPrioError, "GetMemstatByMemcheckIoctl",
                            "LOGGER_MEMCHECK_GET_MEMSTAT fail, ret=-1, pid=" + std::to_string(pid)),
                pid == kAbsentPid ? 1U : 0U);
            if (pid == kAbsentPid) {
                EXPECT_EQ(m_log.Count("errno=" + std::to_string(ESRCH) +
                                      ", process=" + std::to_string(index)),
                          1U);
            }
        }
        // Joins the index at the end of each warning, leaving out the 8 characters of process=.
        // Failures of both would read 12, so one comparison covers how many there were and for
        // whom.
        std::string failed;
        for (const testsupport::LogLine& line :
             m_log.Matching("Get memstat fail, ret=-1, errno=", kMemoryMonitorTag)) {
            EXPECT_EQ(line.prio, kPrioWarn);
            failed += line.msg.substr(line.msg.rfind("process=") + 8);
        }
        EXPECT_EQ(failed, c.failureLines) << m_log.Dump();
    }
}

TEST_F(MemoryProbeTest, WithoutTheDeviceTheRecordsStayAsTheyWere) {
    host::SetMemstatOpenError(ENOENT);
    Processes processes;
    std::memset(&processes, 0xAB, sizeof(processes));
    // Kept for the comparison: without the device the records are not even cleared, so clearing
    // has to come after the open.
    Processes before = processes;
    EXPECT_EQ(m_monitor->GetCameraRelatedProcMemInfo(processes.info), -1);
    EXPECT_EQ(std::memcmp(&processes, &before, sizeof(processes)), 0);
    EXPECT_TRUE(host::MemstatRequestedPids().empty());
    EXPECT_EQ(CountLogged(kPrioError, "GetCameraRelatedProcMemInfo",
                          "Can't open pelklog_exception, fd=-1, errno=2"),
              1U)
        << m_log.Dump();
    EXPECT_EQ(CountLogged(kPrioInfo, "GetCameraRelatedProcMemInfo", "Exit"), 0U);
}

TEST_F(MemoryProbeTest, ARequestIsTheFilledRecordOnTheDevicesDescriptor) {
    host::SetMemstatAnswer(kAppPid, {2 * kMb, 1 * kMb, 4 * kMb, 512 * 1024});
    const int fd = MemstatOpen(MEMSTAT_DEVICE_PATH);
    ASSERT_GE(fd, 0);
    memstat_all stat;
    // With this pattern in the reserved fields, a request sent without being cleared would show
    // below.
    std::memset(&stat, 0x5A, sizeof(stat));
    EXPECT_EQ(m_monitor->GetMemstatByMemcheckIoctl(fd, kAppPid, &stat), 0);
    EXPECT_EQ(stat.magic, MEMSTAT_MAGIC);
    EXPECT_EQ(stat.pid, kAppPid);
    EXPECT_EQ(stat.type, MEMSTAT_TYPE_PID);
    EXPECT_EQ(stat.reserved0, 0U) << "the request is zero-filled before it is sent";
    EXPECT_EQ(stat.reserved2[2], 0U);
    EXPECT_EQ(stat.native_pss, 2 * kMb);
    EXPECT_EQ(stat.ion_pid, 512U * 1024);
    EXPECT_EQ(CountLogged(kPrioInfo, "GetMemstatByMemcheckIoctl",
                          "pid 4101, type 11, native_pss = 2048 KB, java_pss=1024 KB, rss = 4096  "
                          "KB, ion_pid = 512 KB"),
              1U)
        << m_log.Dump();

    // Refused before the device sees it, so the list of requests still holds just the first one.
    EXPECT_EQ(m_monitor->GetMemstatByMemcheckIoctl(fd, 0, &stat), -1);
    EXPECT_EQ(host::MemstatRequestedPids(), std::vector<int32_t>{kAppPid}) << "pid 0 not sent";

    host::SetMemstatRequestError(EIO);
    EXPECT_EQ(m_monitor->GetMemstatByMemcheckIoctl(fd, kAppPid, &stat), -1);
    // The method logs its failure before it returns, and that must not change errno, which the
    // caller prints.
    EXPECT_EQ(errno, EIO) << "left for the caller's report";
    EXPECT_EQ(CountLogged(kPrioError, "GetMemstatByMemcheckIoctl",
                          "LOGGER_MEMCHECK_GET_MEMSTAT fail, ret=-1, pid=4101"),
              1U);
    close(fd);

    // Any other descriptor is not the device.
    host::SetMemstatRequestError(0);
    // A valid descriptor, so the error is ENOTTY rather than EBADF; a duplicate, so that closing
    // it leaves stderr open.
    int other = dup(STDERR_FILENO);
    EXPECT_EQ(m_monitor->GetMemstatByMemcheckIoctl(other, kAppPid, &stat), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(other);
}

TEST_F(MemoryProbeTest, TheProvidersOwnFiguresAreRealOnTheHost) {
    // The reference device holds this process's platform memory; the library finds it loaded.
    void* library = dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    std::shared_ptr<PelkCamera::ICameraBuffer> buffer =
        CameraBufferInterface::AllocCamBuffer(3 * 1024 * 1024, 1, 0x101, 0x1, "probe");
    ASSERT_NE(buffer, nullptr) << m_log.Dump();

    Processes processes;
    // The server's pid was not set, so its request fails; the 0 is the result of the provider's,
    // which comes last.
    EXPECT_EQ(m_monitor->GetCameraRelatedProcMemInfo(processes.info), 0);
    const CameraRelatedProcMemInfo& own = processes.info[RELATED_PROCESS_CAMERA_PROVIDER];
    EXPECT_EQ(own.pid, getpid());
    EXPECT_GT(own.rssSize, 0U);
    EXPECT_EQ(own.rssSize % 1024, 0U) << "kB figures in bytes";
    EXPECT_GT(own.nativePss, 0U);
    EXPECT_EQ(own.javaPss, 0U);
    // The one buffer allocated above is the platform memory this process holds, so its size and
    // the ion figure agree.
    EXPECT_EQ(own.ionSize, buffer->GetSize());
    EXPECT_EQ(host::MemstatOpenDescriptors(), 0U);

    // Releasing the buffer must bring the ion figure back to 0. It also has to happen before
    // dlclose(), as the buffer comes from that library's device.
    buffer.reset();
    EXPECT_EQ(m_monitor->GetCameraRelatedProcMemInfo(processes.info), 0);
    EXPECT_EQ(processes.info[RELATED_PROCESS_CAMERA_PROVIDER].ionSize, 0U);
    dlclose(library);
}

TEST_F(MemoryProbeTest, MonitoringRecordsCarryWholeMegabytes) {
    m_monitor->SetCameraInfo("com.example.cam", 0);
    // Division drops the rest: 1.5 MB give 1, 4 MB less a byte give 3, and a Java size one byte
    // short of 1 MB gives 0.
    CameraRelatedProcMemInfo info[RELATED_PROCESS_COUNT] = {};
    info[0].pid = 11;
    info[0].rssSize = 1572864;  // 1.5 MB
    info[0].ionSize = 3 * kMb + kMb - 1;
    info[1].pid = 22;
    info[1].nativePss = 5 * kMb;
    info[1].javaPss = kMb - 1;
    info[2].pid = 33;
    // (2^52 + 7 * 2^20) / 2^20 = 2^32 + 7, and the low 32 bits of that are 7.
    info[2].ionSize = (1ULL << 52) + 7 * kMb;  // past 32 bits in MB: cut to the low bits
    // One record already in the vector shows that the three are added behind it and do not replace
    // it.
    std::vector<pelk::ProcessMemInfo> out(1);
    m_monitor->FillCameraRelatedProcMemInfo(out, info);
    ASSERT_EQ(out.size(), 4U) << "appended";
    EXPECT_EQ(out[1].name, "com.example.cam");
    EXPECT_EQ(out[1].pid, 11);
    EXPECT_EQ(out[1].rssSize, 1U);
    EXPECT_EQ(out[1].ionSize, 3U);
    EXPECT_EQ(out[2].name, "cameraserver");
    EXPECT_EQ(out[2].nativePss, 5U);
    EXPECT_EQ(out[2].javaPss, 0U);
    EXPECT_EQ(out[3].name, "camera.provider");
    EXPECT_EQ(out[3].pid, 33);
    EXPECT_EQ(out[3].ionSize, 7U);
}

TEST_F(MemoryProbeTest, RelatedPidsStartWithTheProviderAndRefuseUnknownOwners) {
    EXPECT_EQ(m_peer.RelatedPid(RELATED_PROCESS_CAMERA_APP), 0);
    EXPECT_EQ(m_peer.RelatedPid(RELATED_PROCESS_CAMERA_SERVER), 0);
    EXPECT_EQ(m_peer.RelatedPid(RELATED_PROCESS_CAMERA_PROVIDER), getpid());

    // 3 is the first value past the three owners, and 0x80000000 turns negative as an int, so the
    // range is tried at both ends.
    const uint32_t owners[] = {3, 0x80000000U};
    for (uint32_t owner : owners) {
        SCOPED_TRACE(owner);
        m_log.Clear();
        CameraBufferInterface::SetCameraRelatedPid(static_cast<CameraRelatedProcess>(owner), 77);
        EXPECT_EQ(
            CountLogged(kPrioError, "SetCameraRelatedPid",
                        "pidOwner " + std::to_string(static_cast<int>(owner)) + " is invalid"),
            1U)
            << m_log.Dump();
        EXPECT_EQ(m_peer.RelatedPid(RELATED_PROCESS_CAMERA_APP), 0);
        EXPECT_EQ(m_peer.RelatedPid(RELATED_PROCESS_CAMERA_SERVER), 0);
        EXPECT_EQ(m_peer.RelatedPid(RELATED_PROCESS_CAMERA_PROVIDER), getpid());
    }
    CameraBufferInterface::SetCameraRelatedPid(RELATED_PROCESS_CAMERA_PROVIDER, 555);
    EXPECT_EQ(m_peer.RelatedPid(RELATED_PROCESS_CAMERA_PROVIDER), 555);
}

TEST_F(MemoryProbeTest, DescriptorTrackingIsLoadedOnlyWhenSwitchedOn) {
    // The host lacks the library, so an attempt to load it shows as this error line, and no line
    // means no attempt.
    const char* kFailed = "load libfdtrack failed";
    CameraBufferInterface::EnableFdtrackIfNeeded();
    EXPECT_EQ(m_log.Count(kFailed), 0U) << "switched off by default";

    ASSERT_EQ(property_set("vendor.camera.fdtrack.enable", "false"), 0);
    CameraBufferInterface::EnableFdtrackIfNeeded();
    EXPECT_EQ(m_log.Count(kFailed), 0U);

    // The host has no tracking library: every call tries again and says so.
    ASSERT_EQ(property_set("vendor.camera.fdtrack.enable", "true"), 0);
    CameraBufferInterface::EnableFdtrackIfNeeded();
    CameraBufferInterface::EnableFdtrackIfNeeded();
    EXPECT_EQ(CountLogged(kPrioError, "EnableFdtrackIfNeeded", kFailed), 2U) << m_log.Dump();
}

}  // namespace
}  // namespace memmontest
