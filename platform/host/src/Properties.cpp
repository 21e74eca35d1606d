/*
 * Keeps properties in one process-wide map and reads them back as text, integers or booleans. The
 * getters go through Lookup, which asks the environment the first time it meets a key and the map
 * after that. property_set writes the map directly, so a set value wins over the environment.
 * Lookup returns a copy, so parsing runs without the lock.
 */
#include <cutils/properties.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "Mutex.h"
#include "ProcessWide.h"
#include "host/HostPlatform.h"

namespace {

struct PropertyStore {
    base::Mutex mutex;  // guards values
    // Keys read or set so far. A key that was read while its environment variable was unset is
    // stored without a value, so the environment is consulted once per key.
    std::map<std::string, std::optional<std::string>> values GUARDED_BY(mutex);
};

PropertyStore& Store() {
    return host::ProcessWide<PropertyStore>();
}

// Dots become underscores and letters upper case: "cam.log2" is looked up as "CAM_LOG2". The cast
// to unsigned char is needed because toupper is undefined for negative char values.
std::string EnvironmentNameOf(const std::string& key) {
    std::string name;
    name.reserve(key.size());
    for (char c : key) {
        name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

std::optional<std::string> Lookup(const char* key) {
    if (key == nullptr) {
        return std::nullopt;
    }
    PropertyStore& store = Store();
    base::MutexLocker lock(store.mutex);
    auto it = store.values.find(key);
    if (it == store.values.end()) {
        const char* seeded = std::getenv(EnvironmentNameOf(key).c_str());
        std::optional<std::string> value;
        if (seeded != nullptr) {
            value = seeded;
        }
        // An environment variable changed after this point stays unseen until ResetProperties
        // empties the map.
        it = store.values.emplace(key, value).first;
    }
    if (it->second && it->second->empty()) {
        return std::nullopt;  // an empty value reads as unset, as on the device
    }
    return it->second;
}

// The whole text must be one number. Base 0 also takes hex and octal, so "0x10" gives 16 and "010"
// gives 8, while "12ms" gives the default.
template <typename T>
T ParseInteger(const char* key, T defaultValue) {
    std::optional<std::string> value = Lookup(key);
    if (!value) {
        return defaultValue;
    }
    // strtoll reports overflow through errno but does not clear it, so an older error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(value->c_str(), &end, 0);
    if (errno != 0 || end == value->c_str() || *end != '\0') {
        return defaultValue;
    }
    // For int32_t, "3000000000" parses but exceeds 2147483647, so it yields the default instead of
    // a truncated number.
    if (parsed < static_cast<long long>(std::numeric_limits<T>::min()) ||
        parsed > static_cast<long long>(std::numeric_limits<T>::max())) {
        return defaultValue;
    }
    return static_cast<T>(parsed);
}

}  // namespace

namespace host {

void ResetProperties() {
    PropertyStore& store = Store();
    base::MutexLocker lock(store.mutex);
    store.values.clear();
}

}  // namespace host

extern "C" {

// The buffer must hold PROPERTY_VALUE_MAX bytes; the result is the copied length without the
// terminator.
int property_get(const char* key, char* value, const char* default_value) {
    if (value == nullptr) {
        return 0;
    }
    std::optional<std::string> found = Lookup(key);
    const char* text = found ? found->c_str() : default_value;
    if (text == nullptr) {
        value[0] = '\0';
        return 0;
    }
    size_t length = std::strlen(text);
    // property_set refuses texts this long, but an environment value or a default can still be,
    // and is cut.
    if (length >= PROPERTY_VALUE_MAX) {
        length = PROPERTY_VALUE_MAX - 1;
    }
    std::memcpy(value, text, length);
    value[length] = '\0';
    return static_cast<int>(length);
}

int property_set(const char* key, const char* value) {
    if (key == nullptr || value == nullptr || std::strlen(value) >= PROPERTY_VALUE_MAX) {
        return -1;
    }
    PropertyStore& store = Store();
    base::MutexLocker lock(store.mutex);
    store.values[key] = std::string(value);
    return 0;
}

int32_t property_get_int32(const char* key, int32_t default_value) {
    return ParseInteger<int32_t>(key, default_value);
}

int64_t property_get_int64(const char* key, int64_t default_value) {
    return ParseInteger<int64_t>(key, default_value);
}

// Words match exactly and in lower case, so "TRUE" or "2" gives the default.
int8_t property_get_bool(const char* key, int8_t default_value) {
    std::optional<std::string> value = Lookup(key);
    if (!value) {
        return default_value;
    }
    static const char* const kTrue[] = {"1", "y", "yes", "on", "true"};
    static const char* const kFalse[] = {"0", "n", "no", "off", "false"};
    for (const char* word : kTrue) {
        if (*value == word) {
            return 1;
        }
    }
    for (const char* word : kFalse) {
        if (*value == word) {
            return 0;
        }
    }
    return default_value;
}

}  // extern "C"
