// The loader in a process whose library folder (LOADER_RETRY_DIR) receives a device library
// (LOADER_DEVICE_PATH) only after a first failed attempt.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "CameraBufferAllocator.h"
#include "CameraBufferLoader.h"
#include "LogText.h"

namespace {

using namespace PelkCamera;
using testsupport::CountLines;

constexpr const char* kTag = "CameraBufferLoader";
// The loader asks dlopen for the bare library name, so the link has to carry exactly this name in
// a folder the process searches.
const std::string kLink = std::string(LOADER_RETRY_DIR) + "/libplatform_device.so";

// Matches a text that holds `part` exactly once.
class HoldsOnce : public ::testing::MatcherInterface<const std::string&> {
public:
    explicit HoldsOnce(std::string part) : m_part(std::move(part)) {}
    bool MatchAndExplain(const std::string& text,
                         ::testing::MatchResultListener* listener) const override {
        size_t count = 0;
        // Each search resumes one character after the last hit, so overlapping hits are counted
        // too.
        for (size_t pos = text.find(m_part); pos != std::string::npos;
             pos = text.find(m_part, pos + 1)) {
            ++count;
        }
        *listener << "holds it " << count << " times";
        return count == 1;
    }
    void DescribeTo(std::ostream* out) const override { *out << "holds \"" << m_part << "\" once"; }

private:
    std::string m_part;
};

class LoaderRetryTest : public ::testing::Test {
protected:
    // A link left by an aborted run would let the first attempt succeed, so it is removed before
    // the test as well as after. The result is ignored because there may be nothing to remove.
    void SetUp() override { unlink(kLink.c_str()); }
    void TearDown() override { unlink(kLink.c_str()); }
};

TEST_F(LoaderRetryTest, SucceedsOnceTheLibraryAppearsAndKeepsOneLoader) {
    testsupport::LogCapture log;
    EXPECT_FALSE(CameraBufferLoader::Instance());
    EXPECT_FALSE(CameraBufferAllocator::Instance());
    // Two calls give two error lines, so each one tried dlopen anew. A remembered failure would
    // leave only one line and would also spoil the attempt made after the link appears.
    EXPECT_EQ(2U, CountLines(log, ANDROID_LOG_ERROR, "Instance",
                             "[CBA]Instance, dlopen libplatform_device.so error", kTag))
        << log.Dump();

    ASSERT_EQ(0, symlink(LOADER_DEVICE_PATH, kLink.c_str())) << kLink;
    auto loader = CameraBufferLoader::Instance();
    ASSERT_TRUE(loader) << log.Dump();
    EXPECT_EQ(loader, CameraBufferLoader::Instance());
    EXPECT_TRUE(CameraBufferAllocator::Instance());

    // RTLD_NOLOAD loads nothing and answers a handle only for a library already in the process, so
    // this finds the copy the loader holds. It still takes a reference, which the dlclose below
    // gives back.
    void* library = dlopen("libplatform_device.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, library);
    auto entry = reinterpret_cast<GetPlatformIonDeviceFn>(dlsym(library, "GetPlatformIonDevice"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(entry(), loader->GetCameraIonDevice());
    EXPECT_EQ(loader->GetCameraIonDevice(), CameraBufferLoader::Instance()->GetCameraIonDevice());
    dlclose(library);
    EXPECT_EQ(0U, log.Count("close handle")) << log.Dump();

    // The loader closes its library once, when the process ends.
    EXPECT_EXIT(
        {
            host::SetLogHook(nullptr);
            loader.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::MakeMatcher(new HoldsOnce("UnloadLib, close handle")));
}

}  // namespace
