// The thread rules of the channel in a form that Clang's thread-safety analysis checks
// (-Wthread-safety, scripts/thread-safety): a mutex that is a capability, a scoped lock of it, and
// the channel thread as a capability of its own. Under other compilers the attributes are nothing
// and these types are std::mutex and a lock guard.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VANTOR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VANTOR_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VANTOR_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VANTOR_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VANTOR_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) VANTOR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VANTOR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTOR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VANTOR_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTOR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VANTOR_THREAD_ATTRIBUTE(assert_capability(x))

namespace vantor::grpc::detail {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds this mutex where it cannot see so itself.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a mutex locked already (a try_lock() that succeeded).
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Being on a channel thread, as a capability: what runs only there REQUIRES it, and the handlers
// of the channel's io_context (which the analysis cannot tell from other code) assert it
// (ChannelCore::assert_channel_thread). One object for every channel: which channel's thread it is
// goes with the session lock that such code holds as well.
class CAPABILITY("thread") ChannelThread {
 public:
  void assert_held() const ASSERT_CAPABILITY(this) {}
};
inline constexpr ChannelThread channel_thread;

}  // namespace vantor::grpc::detail
