#pragma once
// Orderings that ThreadSanitizer cannot see for itself.
//
// gRPC, protobuf and abseil are not built with ThreadSanitizer: the locks and atomics by which
// gRPC hands a call from the thread that starts it to the thread that runs its completion are
// invisible to it. Where our code hands work to gRPC, it says so: Release(call) just before a
// call is started or a message is written or read on it, Acquire(call) first thing in the
// completion callback of that step. Everything the starting thread did before Release is then
// ordered before everything the callback does after Acquire, as gRPC guarantees; accesses of
// ours that nothing orders are still reported.
//
// A callback that begins with Acquire(call) and ends with Release(call) (CallbackScope) also
// orders what gRPC did around it before the call's later callbacks, OnDone last of all.
//
// Outside a ThreadSanitizer build all of this compiles to nothing.

#if defined(TARNWELL_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarnwell::tsan {

#if defined(TARNWELL_THREAD_SANITIZER)
inline void Release(const void* tag) { __tsan_release(const_cast<void*>(tag)); }
inline void Acquire(const void* tag) { __tsan_acquire(const_cast<void*>(tag)); }
#else
inline void Release(const void*) {}
inline void Acquire(const void*) {}
#endif

// Acquire(call) now, Release(call) at the end of the scope: the body of a completion callback.
class CallbackScope {
 public:
  explicit CallbackScope(const void* call) : call_(call) { Acquire(call_); }
  ~CallbackScope() { Release(call_); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const void* const call_;
};

}  // namespace tarnwell::tsan
