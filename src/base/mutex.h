// Annotated locks, so that Clang's -Wthread-safety can check GUARDED_BY fields.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VK_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Other compilers see no attribute at all, so the annotated code builds there without the check.
#define VK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VK_THREAD_ANNOTATION(capability(x))
// The field may be read with x held at least shared, and written only with x held exclusively.
#define GUARDED_BY(x) VK_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) VK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) VK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For functions that take the lock themselves: the caller must not hold it already.
#define EXCLUDES(...) VK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace velkaris::base {

// The lowercase method names are those the standard guards call, so std::lock_guard and
// std::unique_lock work on it. A thread must not lock it twice.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m.lock(); }
  void unlock() RELEASE() { m.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m.try_lock(); }

 private:
  std::mutex m;
};

// Also fits std::shared_lock for readers. A reader cannot upgrade: it has to release the shared
// lock before calling lock().
class CAPABILITY("mutex") RWMutex {
 public:
  void lock() ACQUIRE() { m.lock(); }
  void unlock() RELEASE() { m.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { m.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE(true) { return m.try_lock_shared(); }

 private:
  std::shared_mutex m;
};

}  // namespace velkaris::base
