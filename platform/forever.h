// Process-wide objects that are built once and never destroyed.
//
// The service's threads are detached and run until the process ends. When a process that hosts
// the service calls exit() (a test program, a launcher that gives up), static destructors run
// while those threads may still wait on a condition variable or hold a lock; destroying the
// object under them is undefined behaviour (ThreadSanitizer reports it). A Forever<T> builds T
// in place on first construction and has no destructor, so the object outlives every thread.
#pragma once

#include <new>
#include <utility>

template <typename T>
class Forever {
 public:
  template <typename... Args>
  explicit Forever(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  // Through void*: storage_ is aligned for T, but a direct cast from unsigned char* trips
  // -Wcast-align on targets with strict alignment (ARMv7).
  T* get() { return std::launder(static_cast<T*>(static_cast<void*>(storage_))); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
