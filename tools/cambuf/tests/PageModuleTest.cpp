// The page's escaping and the many-files runner on their own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HtmlPage.h"
#include "InspectBatch.h"
#include "Subprocess.h"

namespace {

TEST(HtmlPage, EscapesEveryTextTakenFromABlock) {
    // EF BF BD is U+FFFD, the replacement character, put in for control characters and for each
    // byte that is not valid UTF-8, so the three-byte overlong and surrogate forms give three of
    // them. The expected text for the line break is split in two literals because the b of break
    // would otherwise be read as part of the hex escape.
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"PreviewStream", "PreviewStream"},
        {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
        {"a&b \"c\" 'd'", "a&amp;b &quot;c&quot; &#39;d&#39;"},
        {"line\nbreak\x01",
         "line\xEF\xBF\xBD"
         "break\xEF\xBF\xBD"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                            // valid UTF-8 stays
        {"bad\xC3", "bad\xEF\xBF\xBD"},                            // cut sequence
        {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cambuf::HtmlEscape(c.text), c.escaped);
    }
}

TEST(HtmlPage, CallerTextsNeverBecomeMarkup) {
    cambuf::PageData page;
    page.title = "</title><script>t</script>";
    page.subtitle = "<img src=x>";
    page.samples = {{1000000, 1 << 20, 2 << 20, 3 << 20}, {2000000, 2 << 20, 1 << 20, 3 << 20}};
    page.slowAllocations = {{"<i>slow</i>", 25000, 25400}};
    page.faultEvents = {{"0x4008", "<u>img</u>.jpg", {"<s>rec</s>"}}};
    const std::string html = cambuf::RenderPage(page);
    // The one-letter tags are searched with their closing bracket, so that svg or ul tags do not
    // count as hits. The script and img tags are left open to match with attributes too.
    for (const char* markup : {"<script", "<img", "<i>", "<u>", "<s>"}) {
        EXPECT_EQ(html.find(markup), std::string::npos) << markup;
    }
    EXPECT_NE(html.find("&lt;i&gt;slow&lt;/i&gt;"), std::string::npos);
    // The duration 25000 is in microseconds and is shown as 25.0 ms.
    EXPECT_NE(html.find("25.0 ms"), std::string::npos);
    EXPECT_NE(html.find("No memory-information block"), std::string::npos);
}

TEST(InspectBatch, OutcomesComeBackInTheOrderOfThePaths) {
    std::vector<std::string> paths;
    for (int i = 0; i < 500; ++i) {
        paths.push_back("file" + std::to_string(i));
    }
    // Atomic because the callback may run on several threads at once.
    std::atomic<int> calls{0};
    const std::vector<cambuf::InspectOutcome> outcomes = cambuf::InspectAll(
        paths,
        [&](const std::string& path) {
            ++calls;
            cambuf::InspectOutcome outcome;
            outcome.path = path;
            // Every tenth path ends in 7, so 50 of the 500 outcomes are failures spread through
            // the list; an outcome stored in the wrong slot shows up by its path.
            outcome.ok = path.back() != '7';
            return outcome;
        },
        8, nullptr);
    EXPECT_EQ(calls.load(), 500);
    ASSERT_EQ(outcomes.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(outcomes[i].path, paths[i]);
        EXPECT_EQ(outcomes[i].ok, paths[i].back() != '7');
    }
}

TEST(InspectBatch, FoldersGiveTheirCapturesSortedWithoutFollowingLinks) {
    cambuf_test::ScratchDir scratch;
    ASSERT_TRUE(scratch.Ok());
    namespace fs = std::filesystem;
    const fs::path root = scratch.File("root");
    fs::create_directories(root / "b" / "deep");
    fs::create_directories(scratch.File("elsewhere"));
    for (const fs::path& file :
         {root / "z.jpg", root / "a.block", root / "b" / "deep" / "c.JPEG", root / "Info_capture",
          root / "report.html", fs::path(scratch.File("elsewhere/x.jpg"))}) {
        std::ofstream(file) << "x";
    }
    fs::create_directory_symlink(scratch.File("elsewhere"), root / "link");

    std::vector<cambuf::InspectOutcome> refused;
    const std::vector<std::string> files =
        cambuf::ExpandInputs({"-", root.string(), scratch.File("missing")}, refused);
    // The folder is replaced in place by its sorted captures, while the dash and the missing path
    // pass through unchanged and are not refused here. c.JPEG shows that the extension's case does
    // not matter. Info_capture and report.html are no captures, and x.jpg is reachable only
    // through the link.
    const std::vector<std::string> expected = {"-", (root / "a.block").string(),
                                               (root / "b" / "deep" / "c.JPEG").string(),
                                               (root / "z.jpg").string(), scratch.File("missing")};
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(refused.empty());
}

}  // namespace
