// Clang thread-safety annotations. Under clang with -Wthread-safety the
// compiler checks that every member marked GUARDED_BY is touched only with its
// mutex held; under other compilers the macros expand to nothing.
#ifndef AUTHSYNC_COMMON_THREAD_ANNOTATIONS_H_
#define AUTHSYNC_COMMON_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define AUTHSYNC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AUTHSYNC_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) AUTHSYNC_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY AUTHSYNC_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) AUTHSYNC_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) AUTHSYNC_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) AUTHSYNC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) AUTHSYNC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  AUTHSYNC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) \
  AUTHSYNC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) AUTHSYNC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) AUTHSYNC_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  AUTHSYNC_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // AUTHSYNC_COMMON_THREAD_ANNOTATIONS_H_
