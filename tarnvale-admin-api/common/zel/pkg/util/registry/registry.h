#pragma once
// The one shape of the relay client's factory tables (proxies, visitors,
// plugins): factories keyed by the type name that a configuration record's
// `type` holds. Each kind adds its own from a function in its own file;
// the table lists those functions, and the first lookup calls them. After
// that the table never changes, so lookups take no lock.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tadmin::common::zel::pkg::util::registry {

template <class Factory>
class Registry {
 public:
  using Kinds = void (*)();

  // `family` names the table in the line of a type added twice.
  Registry(std::string family, std::initializer_list<Kinds> kinds) : family_(std::move(family)), kinds_(kinds) {}

  // Only from the kinds' functions. A type added twice stops the program
  // (a programming error): "<family> [<type>] is already registered".
  void Add(std::string_view type, Factory f) {
    auto [it, added] = by_type_.emplace(std::string(type), std::move(f));
    if (!added) {
      std::fprintf(stderr, "%s [%s] is already registered\n", family_.c_str(), it->first.c_str());
      std::abort();
    }
  }

  // The factory of the type; null for a type without one.
  const Factory* Find(std::string_view type) {
    std::call_once(filled_, [this] {
      for (Kinds k : kinds_) k();
    });
    auto it = by_type_.find(type);
    return it == by_type_.end() ? nullptr : &it->second;
  }

 private:
  std::string family_;
  std::vector<Kinds> kinds_;
  std::once_flag filled_;
  std::map<std::string, Factory, std::less<>> by_type_;
};

}  // namespace tadmin::common::zel::pkg::util::registry
