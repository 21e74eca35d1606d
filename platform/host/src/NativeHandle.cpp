/*
 * Allocates, closes and frees handle blocks that hold descriptors first and plain ints after them
 * in one array. Closing leaves the block allocated and deleting leaves the descriptors open, so an
 * owner of both closes first.
 */
#include <cutils/native_handle.h>

#include <unistd.h>

#include <cstdlib>

namespace {
// Same bound as the platform's, so a hostile count cannot make the size wrap.
constexpr int kMaxNativeFds = 1024;
constexpr int kMaxNativeInts = 1024;
}  // namespace

extern "C" {

native_handle_t* native_handle_create(int numFds, int numInts) {
    if (numFds < 0 || numInts < 0 || numFds > kMaxNativeFds || numInts > kMaxNativeInts) {
        return nullptr;
    }
    // One fd and eight ints take the header plus nine ints.
    size_t bytes = sizeof(native_handle_t) + sizeof(int) * (static_cast<size_t>(numFds) + numInts);
    auto* h = static_cast<native_handle_t*>(std::malloc(bytes));
    if (h == nullptr) {
        return nullptr;
    }
    h->version = sizeof(native_handle_t);
    h->numFds = numFds;
    h->numInts = numInts;
    // Zero is itself a valid descriptor number, so fill the fd slots before native_handle_close
    // sees them.
    for (int i = 0; i < numFds + numInts; ++i) {
        h->data[i] = 0;
    }
    return h;
}

int native_handle_close(const native_handle_t* h) {
    if (h == nullptr || h->version != sizeof(native_handle_t)) {
        return -1;
    }
    int result = 0;
    // A failed close does not stop the loop, so the remaining descriptors are still closed.
    for (int i = 0; i < h->numFds; ++i) {
        if (close(h->data[i]) != 0) {
            result = -1;
        }
    }
    return result;
}

int native_handle_delete(native_handle_t* h) {
    if (h == nullptr) {
        return 0;
    }
    if (h->version != sizeof(native_handle_t)) {
        return -1;
    }
    std::free(h);
    return 0;
}

}  // extern "C"
