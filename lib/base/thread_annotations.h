// Lock contracts the compiler checks. Under Clang with -Wthread-safety
// (cmake -DDZ_THREAD_SAFETY=ON) a member marked GUARDED_BY(m_mutex) may only
// be touched with m_mutex held, and a function marked REQUIRES(m_mutex) may
// only be called with it held; other compilers ignore the marks.
#ifndef DODORUZAVE_LIB_BASE_THREAD_ANNOTATIONS_H_
#define DODORUZAVE_LIB_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define DZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DZ_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) DZ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DZ_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // DODORUZAVE_LIB_BASE_THREAD_ANNOTATIONS_H_
