#pragma once

// Host stand-in for Android's native handle: numFds descriptors followed by numInts integers.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct native_handle {
    int version;  // sizeof(native_handle_t)
    int numFds;
    int numInts;
    int data[0];
} native_handle_t;

// A handle with room for the given counts, or null. Free it with native_handle_delete.
native_handle_t* native_handle_create(int numFds, int numInts);
// Closes the handle's descriptors; 0 on success.
int native_handle_close(const native_handle_t* h);
// Frees the handle itself (not its descriptors); 0 on success.
int native_handle_delete(native_handle_t* h);

#ifdef __cplusplus
}
#endif
