// Clang's thread safety attributes, as macros. A field marked
// GUARDED_BY(mu_) may be read or written only with mu_ held; a function
// marked REQUIRES(mu_) may be called only with it held; Clang checks both at
// compile time under -Wthread-safety (the GW_THREAD_SAFETY build). Other
// compilers see nothing.
//
// The capabilities are gw::Mutex and gw::RecursiveMutex (base/mutex.h);
// std::mutex carries no attributes in libstdc++, so state guarded by one is
// not checked.
//
// A lambda that runs under its caller's lock (a wait predicate, the body of a
// transaction) is analysed on its own and holds nothing. Mark it
// `[&]() REQUIRES(mu_) { ... }` when the standard library or a std::function
// calls it; when a template of ours calls it directly (RunGuarded), the call
// itself is checked, so open the lambda with `mu_.AssertHeld();` instead.
#pragma once

#if defined(__clang__)
#define GW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) GW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY GW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) GW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) GW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) GW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) GW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) GW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) GW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) GW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) GW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) GW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) GW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) GW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) GW_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) GW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS GW_THREAD_ANNOTATION(no_thread_safety_analysis)
