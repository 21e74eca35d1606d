/*
 * Routes four lock annotations through one wrapper macro, so under other compilers they vanish and
 * the locking rules they state go unchecked.
 */
#pragma once

// Clang's thread-safety annotations; empty for other compilers.
#if defined(__clang__)
#define CB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CB_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) CB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CB_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
