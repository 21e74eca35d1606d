#pragma once

// Clang's thread-safety annotations, one set for everything built here (library, reference
// device, tool, benchmarks, tests); empty for other compilers. They name the capabilities of
// base/Mutex.h, so the analysis checks every lock whichever standard library is used.
#if defined(__clang__)
#define CB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CB_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CB_THREAD_ANNOTATION(no_thread_safety_analysis)

// For a std::mutex, which the public headers keep (CameraHandle's two): the analysis knows it as
// a capability only where libc++ annotates it, so elsewhere this annotation is left out.
#if defined(__clang__) && defined(_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS)
#define REQUIRES_STD_MUTEX(...) REQUIRES(__VA_ARGS__)
#else
#define REQUIRES_STD_MUTEX(...)
#endif
