// The host system properties: seeding from the environment, setting, and the typed readers.

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/HostPlatform.h"

namespace {

// Writes, seeds and reads properties, and checks the returned length or status along with the
// value. The store is shared by the whole process and remembers its first answer for a key, so
// tests that depend on the environment reset it around their changes. The parsing tests avoid the
// environment: they store a text with property_set and read it back through a typed reader.
constexpr const char* kDebugKey = "vendor.camera.buffer.debug";

// Sets an environment variable for the length of a test and removes it afterwards. The property
// store forgets its values both times, so the next read seeds from the environment as a fresh
// process would.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value) : m_name(std::move(name)) {
        // The last argument lets setenv replace a value that is already there.
        setenv(m_name.c_str(), value.c_str(), 1);
        // A key that was read earlier keeps its first answer, so without this reset the new
        // variable would go unseen.
        host::ResetProperties();
    }
    ~ScopedEnvironment() {
        unsetenv(m_name.c_str());
        host::ResetProperties();
    }
    // A copy would run the destructor a second time and unset the variable while the other object
    // still relies on it.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
};

TEST(HostPropertiesTest, FirstValueComesFromTheEnvironment) {
    ScopedEnvironment environment("VENDOR_CAMERA_BUFFER_DEBUG", "1");
    EXPECT_EQ(property_get_int32(kDebugKey, 0), 1);
    EXPECT_EQ(property_get_bool(kDebugKey, 0), 1);
    char value[PROPERTY_VALUE_MAX] = {};
    // The result is the length of the value: this 1 counts the single character of "1" and is not
    // the number it spells.
    EXPECT_EQ(property_get(kDebugKey, value, "unset"), 1);
    EXPECT_STREQ(value, "1");
}

TEST(HostPropertiesTest, EnvironmentNameIsTheKeyInUpperCaseWithUnderscores) {
    struct Case {
        const char* key;
        const char* variable;
        const char* value;
    };
    const Case cases[] = {
        {"vendor.camera.fdtrack.enable", "VENDOR_CAMERA_FDTRACK_ENABLE", "true"},
        {"persist.Camera.level2", "PERSIST_CAMERA_LEVEL2", "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Declared inside the loop, so one row's variable is gone and the store is reset before
        // the next row starts.
        ScopedEnvironment environment(c.variable, c.value);
        char value[PROPERTY_VALUE_MAX] = {};
        EXPECT_EQ(property_get(c.key, value, ""), static_cast<int>(std::string(c.value).size()));
        EXPECT_STREQ(value, c.value);
    }
}

TEST(HostPropertiesTest, SetOverridesTheEnvironmentUntilReset) {
    ScopedEnvironment environment("VENDOR_CAMERA_BUFFER_DEBUG", "1");
    ASSERT_EQ(property_set(kDebugKey, "0"), 0);
    // The defaults of 7 here and 1 below differ from the stored 0, so a fallback can't pass for
    // the value that was set.
    EXPECT_EQ(property_get_int32(kDebugKey, 7), 0);
    EXPECT_EQ(property_get_bool(kDebugKey, 1), 0);
    host::ResetProperties();
    EXPECT_EQ(property_get_int32(kDebugKey, 7), 1);
}

TEST(HostPropertiesTest, EnvironmentIsReadOncePerKey) {
    constexpr const char* kKey = "vendor.camera.test.once";
    EXPECT_EQ(property_get_int32(kKey, -3), -3);
    // Plain setenv, because the constructor of ScopedEnvironment would reset the store and so hide
    // the caching under test.
    setenv("VENDOR_CAMERA_TEST_ONCE", "5", 1);
    // The key already has its first value (none); a later environment change needs a reset.
    EXPECT_EQ(property_get_int32(kKey, -3), -3);
    host::ResetProperties();
    EXPECT_EQ(property_get_int32(kKey, -3), 5);
    unsetenv("VENDOR_CAMERA_TEST_ONCE");
}

TEST(HostPropertiesTest, UnsetKeyGivesTheDefault) {
    char value[PROPERTY_VALUE_MAX] = {'x'};
    EXPECT_EQ(property_get("vendor.camera.test.absent", value, "fallback"), 8);
    EXPECT_STREQ(value, "fallback");
    // A null default counts as an empty text: the length is 0 and the "fallback" left in the
    // buffer by the call above is overwritten.
    EXPECT_EQ(property_get("vendor.camera.test.absent", value, nullptr), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(property_get_int32("vendor.camera.test.absent", 12), 12);
    EXPECT_EQ(property_get_bool("vendor.camera.test.absent", 1), 1);
}

TEST(HostPropertiesTest, ValueMustLeaveRoomForItsTerminator) {
    constexpr const char* kKey = "vendor.camera.test.long";
    // PROPERTY_VALUE_MAX includes the terminating zero, so the longest text is one character
    // shorter.
    const std::string longest(PROPERTY_VALUE_MAX - 1, 'a');
    EXPECT_EQ(property_set(kKey, longest.c_str()), 0);
    EXPECT_NE(property_set(kKey, (longest + "b").c_str()), 0);
    char value[PROPERTY_VALUE_MAX] = {};
    // The refused value, one character longer, must have left the earlier one in place.
    EXPECT_EQ(property_get(kKey, value, ""), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), longest);
}

TEST(HostPropertiesTest, Int32ReadsWholeNumbersOnly) {
    constexpr const char* kKey = "vendor.camera.test.int";
    constexpr int32_t kDefault = -99;
    struct Case {
        const char* text;
        int32_t expected;
    };
    // The 0x prefix selects base 16, so "0x10" reads as 16. A number with text after it is refused
    // whole: "12abc" gives the default, not 12.
    const Case cases[] = {
        {"42", 42},
        {"-7", -7},
        {"0x10", 16},
        {"2147483647", 2147483647},
        {"abc", kDefault},
        {"12abc", kDefault},
        {"", kDefault},
        {"2147483648", kDefault},   // one above the largest value
        {"-2147483649", kDefault},  // one below the smallest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // Storing an empty text succeeds; it is the reader that finds no number in it and returns
        // the default.
        ASSERT_EQ(property_set(kKey, c.text), 0);
        EXPECT_EQ(property_get_int32(kKey, kDefault), c.expected);
    }
}

TEST(HostPropertiesTest, BoolParsesTheAndroidWords) {
    constexpr const char* kKey = "vendor.camera.test.bool";
    constexpr int kDefault = -1;  // stands for "the caller's default"
    struct Case {
        const char* text;
        int expected;
    };
    // Matching is exact, so a different case, a leading space or an unfinished word such as "ye"
    // leads to the default.
    const Case cases[] = {
        {"1", 1},          {"y", 1},
        {"yes", 1},        {"on", 1},
        {"true", 1},       {"0", 0},
        {"n", 0},          {"no", 0},
        {"off", 0},        {"false", 0},
        {"2", kDefault},   {"TRUE", kDefault},
        {"Yes", kDefault}, {"truee", kDefault},
        {"", kDefault},    {" 1", kDefault},
        {"ye", kDefault},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(property_set(kKey, c.text), 0);
        // With one default alone, a rejected text could look like a parsed one. "2" has to give 0
        // and then 1, while "off" gives 0 both times.
        for (int8_t defaultValue : {int8_t{0}, int8_t{1}}) {
            SCOPED_TRACE(std::string("\"") + c.text + "\" default " + std::to_string(defaultValue));
            const int expected = c.expected == kDefault ? defaultValue : c.expected;
            EXPECT_EQ(property_get_bool(kKey, defaultValue), expected);
        }
    }
}

}  // namespace
