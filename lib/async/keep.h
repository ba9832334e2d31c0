#pragma once
// Objects that serve until the process ends (listeners, schedulers) are
// kept here instead of being released: a leak check at exit then finds them
// held, not lost. Nothing here is ever destroyed.
#include <memory>
#include <mutex>
#include <vector>

namespace tv::async {

inline void KeepAddress(const void* object) {
  static std::mutex mu;
  static auto* kept = new std::vector<const void*>;
  std::lock_guard lock(mu);
  kept->push_back(object);
}

template <class T>
void KeepForever(std::unique_ptr<T> object) {
  KeepAddress(object.release());
}

}  // namespace tv::async
