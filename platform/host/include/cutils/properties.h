#pragma once

// Host stand-in for Android system properties: an in-process store. A key's first value comes
// from the environment variable named after it in upper case with dots as underscores
// ("vendor.camera.buffer.debug" from VENDOR_CAMERA_BUFFER_DEBUG).

#include <stdint.h>

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value (or `default_value` when unset) into `value`; returns its length.
int property_get(const char* key, char* value, const char* default_value);
// 0 on success.
int property_set(const char* key, const char* value);
int32_t property_get_int32(const char* key, int32_t default_value);
int64_t property_get_int64(const char* key, int64_t default_value);
// 1/y/yes/on/true and 0/n/no/off/false; anything else gives `default_value`.
int8_t property_get_bool(const char* key, int8_t default_value);

#ifdef __cplusplus
}
#endif
