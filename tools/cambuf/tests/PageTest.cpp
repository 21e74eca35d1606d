// cambuf's page to look at, rendered by a real browser, and `inspect` over many files at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BlockBuilder.h"
#include "Browser.h"
#include "FileBytes.h"
#include "MemoryBlockReader.h"
#include "Subprocess.h"

namespace {

using cambuf_test::BlockBuilder;
using cambuf_test::Cambuf;
using cambuf_test::RunResult;
using cambuf_test::ScratchDir;
using nlohmann::json;

// Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value. After a
// failed read the caller carries on with whatever bytes there are.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(cambuf::ReadFileBytes(path, 64u << 20, bytes, error)) << error;
    return bytes;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    ASSERT_TRUE(cambuf::WriteFileBytes(path, bytes, error)) << error;
}

// Has to print sizes exactly as the page does, since the tests search the DOM for this text. One
// MB is 1048576 bytes here, so 1572864 gives 1.5 MB.
std::string Mb(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// The name is a fixed-size array, and one that fills it has no terminating zero, so the search for
// the end stops at the array's size.
std::string UserName(const PelkCamera::_camera_memory_user_info& user) {
    return std::string(user.userName, strnlen(user.userName, sizeof(user.userName)));
}

// The browser's DOM of `page` after layout, and a check that its screenshot is not blank.
class BrowserPage : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps gtest from running the test body, so the tests can rely on
    // having a browser path and a scratch folder.
    void SetUp() override {
        m_chromium = cambuf_test::FindChromium();
        ASSERT_FALSE(m_chromium.empty())
            << "no Chromium on PATH (nor in CAMBUF_CHROMIUM); .ci/install-deps installs it";
        ASSERT_TRUE(m_scratch.Ok());
    }

    // The result is the page as the browser parsed it and wrote it out again, not the file's text.
    // Entities and quotes may therefore be spelt differently from the HTML on disk.
    std::string RenderedDom(const std::string& page) {
        const RunResult run = cambuf_test::RunChromium(m_chromium, m_scratch, "--dump-dom", page);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    void ExpectNotBlank(const std::string& page) {
        const std::string shot = m_scratch.File("shot.png");
        const RunResult run =
            cambuf_test::RunChromium(m_chromium, m_scratch, "--screenshot=" + shot, page);
        ASSERT_EQ(run.status, 0) << run.err;
        // A blank page is one colour; text, bars and lines in several colours are far more.
        EXPECT_GT(cambuf_test::PngColourCount(shot), 16u) << shot;
    }

    // Every user of both pools, with its size as the page prints it.
    static void ExpectUsersOf(const cambuf::MemoryBlock& block, const std::string& dom) {
        for (const auto* pool : {&block.memoryPoolQivInfo, &block.memoryPoolHalInfo}) {
            for (const PelkCamera::_camera_memory_user_info& user : pool->userInfos) {
                SCOPED_TRACE(UserName(user));
                // The brackets around the name make it the complete text of an element, not a part
                // of some longer text. The name is searched unescaped, so this check suits only
                // blocks whose names hold no markup characters.
                EXPECT_NE(dom.find(">" + UserName(user) + "<"), std::string::npos);
                EXPECT_NE(
                    dom.find(Mb(user.userSize) + " (" + std::to_string(user.memoryCnt) + " items)"),
                    std::string::npos);
            }
        }
    }

    // The page stands alone: no script runs and nothing is fetched from anywhere.
    static void ExpectSelfContained(const std::string& html) {
        // Callers pass the file's own text and not the browser's DOM, so a reference counts even
        // if the browser would have dropped or changed it.
        for (const char* fetching : {"<script", "src=", "href=", "@import", "url("}) {
            EXPECT_EQ(html.find(fetching), std::string::npos) << fetching;
        }
    }

    std::string m_chromium;
    ScratchDir m_scratch;
};

TEST_F(BrowserPage, SessionPageShowsWhoHeldTheMemoryAtThePeak) {
    const std::string out = m_scratch.File("session");
    const RunResult run = Cambuf({"session", "--out", out, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Exceptions are off, so output that is not JSON becomes a discarded value and the next line
    // fails with the output printed.
    const json summary = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << run.out;
    const std::string page = out + "/report.html";
    EXPECT_EQ(summary["page"], page);
    const std::vector<uint8_t> html = ReadBytes(page);
    ExpectSelfContained(std::string(html.begin(), html.end()));

    // The summary gives the path of the block saved with the capture. Reading that file gives the
    // expected users independently of the page.
    const std::vector<uint8_t> bytes = ReadBytes(summary["captures"][0]["block"]);
    const cambuf::BlockReadResult block = cambuf::ReadMemoryBlock(bytes.data(), bytes.size());
    ASSERT_TRUE(block.ok) << block.refusal.reason;
    // With no HAL users the loop over them would have nothing to check and would pass on an empty
    // table.
    ASSERT_FALSE(block.block.memoryPoolHalInfo.userInfos.empty());

    const std::string dom = RenderedDom(page);
    ExpectUsersOf(block.block, dom);
    // Two charts over time: the pools' two lines and the free memory's.
    size_t lines = 0;
    // Each search starts one character after the last hit, so a polyline is counted once and the
    // loop ends when none is left.
    for (size_t at = dom.find("<polyline"); at != std::string::npos;
         at = dom.find("<polyline", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
    for (const json& slow : summary["slowAllocations"]) {
        // A slow allocation is labelled with its requestor and buffer number, so buffer 3 of a
        // requestor ends in #3.
        EXPECT_NE(dom.find(slow["requestor"].get<std::string>() + " #" +
                           std::to_string(slow["buffer"].get<int>())),
                  std::string::npos)
            << slow;
    }
    for (const json& record : summary["captures"][0]["faultEvent"]["sent"]) {
        EXPECT_NE(dom.find(record["record"].get<std::string>()), std::string::npos) << record;
    }
    ExpectNotBlank(page);
}

TEST_F(BrowserPage, InspectPageOfOneBlockShowsNamesAsText) {
    cambuf_test::BlockFields fields = cambuf_test::SampleBlock();
    // A user's name is the caller's bytes: on the page it is text, never markup.
    fields.hal.users.push_back({"<b>bold</b>&\"quoted\"", {{640, 480, 307200, 1, 1, 0x4, 1, 1}}});
    const std::vector<uint8_t> built = BlockBuilder().Build(fields);
    const std::string blockPath = m_scratch.File("sample.block");
    WriteBytes(blockPath, built);
    const std::string page = m_scratch.File("block.html");
    const RunResult run = Cambuf({"inspect", blockPath, "--html", page});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> html = ReadBytes(page);
    ExpectSelfContained(std::string(html.begin(), html.end()));

    const cambuf::BlockReadResult block = cambuf::ReadMemoryBlock(built.data(), built.size());
    ASSERT_TRUE(block.ok);
    const std::string dom = RenderedDom(page);
    EXPECT_EQ(dom.find("<b>bold</b>"), std::string::npos);
    // A browser writing out its DOM escapes angle brackets and ampersands in text but leaves
    // quotes as they are. The expected text therefore stops at the ampersand, before the quoted
    // word.
    EXPECT_NE(dom.find("&lt;b&gt;bold&lt;/b&gt;&amp;"), std::string::npos);
    // Only sizes are compared here, because the added name appears escaped in the DOM and a search
    // for its raw bytes would fail. Two plain names are looked up separately below.
    for (const auto* pool : {&block.block.memoryPoolQivInfo, &block.block.memoryPoolHalInfo}) {
        for (const PelkCamera::_camera_memory_user_info& user : pool->userInfos) {
            EXPECT_NE(
                dom.find(Mb(user.userSize) + " (" + std::to_string(user.memoryCnt) + " items)"),
                std::string::npos)
                << UserName(user);
        }
    }
    EXPECT_NE(dom.find(">CaptureStream<"), std::string::npos);
    EXPECT_NE(dom.find(">SensorNode<"), std::string::npos);
    ExpectNotBlank(page);

    // The page is of one block.
    const RunResult two = Cambuf({"inspect", blockPath, blockPath, "--html", page});
    EXPECT_EQ(two.status, 2);
    EXPECT_NE(two.err.find("--html"), std::string::npos) << two.err;
}

// --- many files at once

TEST(InspectMany, FolderOfGoodAndDamagedCapturesGivesOneLineEach) {
    ScratchDir scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string fleet = scratch.File("fleet");
    std::filesystem::create_directories(fleet + "/device_a/day_1");
    std::filesystem::create_directories(fleet + "/device_b");

    const std::vector<uint8_t> good = BlockBuilder().Build(cambuf_test::SampleBlock());
    cambuf_test::BlockOffsets offsets;
    std::vector<uint8_t> bumped = BlockBuilder().Build(cambuf_test::SampleBlock(), &offsets);
    // The builder reports where this count lies, so one field can be spoiled while the block keeps
    // its length. A count of 1000 no longer agrees with the items that follow.
    BlockBuilder::PutU32(bumped, offsets.firstHalUserMemoryCnt, 1000);
    const std::map<std::string, std::vector<uint8_t>> files = {
        {"device_a/day_1/one.block", good},
        {"device_a/day_1/two.block", good},
        {"device_a/notes.block", {'n', 'o', 't', 'e', 's', '\n'}},
        {"device_b/bumped.block", bumped},
        {"device_b/cut.block", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
        {"device_b/three.block", good},
    };
    const std::set<std::string> bad = {"device_a/notes.block", "device_b/bumped.block",
                                       "device_b/cut.block"};
    for (const auto& [name, bytes] : files) {
        WriteBytes(fleet + "/" + name, bytes);
    }
    // What else a capture folder holds is left alone.
    WriteBytes(fleet + "/device_a/Info_capture_0001", {'r', 'e', 'p', 'o', 'r', 't'});

    const RunResult run = Cambuf({"inspect", "--jsonl", fleet});
    // One refused file is enough for status 2, yet the good files must still get their lines.
    EXPECT_EQ(run.status, 2) << run.err;
    std::istringstream lines(run.out);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        const json object = json::parse(line, nullptr, false);
        ASSERT_TRUE(object.is_object()) << line;
        const std::string path = object["path"];
        // Drops the folder and the slash after it, leaving for example device_b/cut.block, the
        // form used as key in the map.
        const std::string name = path.substr(fleet.size() + 1);
        SCOPED_TRACE(name);
        // The insert reports false for a name seen before, so a file listed twice fails here.
        EXPECT_TRUE(seen.insert(name).second);
        ASSERT_EQ(files.count(name), 1u);
        if (bad.count(name) != 0) {
            EXPECT_EQ(object["status"], "refused");
            // The path has to stand in the error itself, as lines from many files are read apart
            // from the command that made them.
            EXPECT_NE(object["error"].get<std::string>().find(path), std::string::npos);
            EXPECT_FALSE(object.contains("block"));
            EXPECT_NE(run.err.find(path), std::string::npos);
        } else {
            EXPECT_EQ(object["status"], "ok");
            // The size stored in a block covers all of it, so it equals the length of the file.
            EXPECT_EQ(object["block"]["structSize"], good.size());
            EXPECT_EQ(object["block"]["memoryPoolHalInfo"]["userInfos"].size(),
                      cambuf_test::SampleBlock().hal.users.size());
        }
    }
    // Names are already known to be unique and expected, so an equal count means that no file was
    // left out.
    EXPECT_EQ(seen.size(), files.size());
    // The three are the text file, the block with the wrong count and the 40-byte cut.
    EXPECT_NE(run.err.find("3 of 6 files refused"), std::string::npos) << run.err;

    // Only good files, named one by one and by folder: all read, exit 0.
    const RunResult goodOnes =
        Cambuf({"inspect", "--jsonl", fleet + "/device_a/day_1", fleet + "/device_b/three.block"});
    EXPECT_EQ(goodOnes.status, 0) << goodOnes.err;
    // Two lines come from the folder day_1 and one from the file named directly. Counting newlines
    // also shows that the last line is ended.
    EXPECT_EQ(std::count(goodOnes.out.begin(), goodOnes.out.end(), '\n'), 3);
}

}  // namespace
