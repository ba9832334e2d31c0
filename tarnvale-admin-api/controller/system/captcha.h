#pragma once
// The sign-in captcha: four digits from a secure source, kept in memory
// under an id the console chooses, usable once, drawn as a 105×35 PNG.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tadmin::controller::system {

inline constexpr int kCaptchaLength = 4;
inline constexpr int kCaptchaWidth = 105;
inline constexpr int kCaptchaHeight = 35;

class CaptchaStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::seconds expiry = std::chrono::minutes(10);
    size_t sweep_every = 100;  // stores between two sweeps of expired entries
    // Ids come from unauthenticated callers: past this many entries the
    // oldest goes first.
    size_t capacity = 10000;
    // And one source address holds at most this many: a flood from it
    // replaces only its own.
    size_t per_source = 100;
    Clock now = [] { return std::chrono::steady_clock::now(); };
  };

  CaptchaStore() : CaptchaStore(Options{}) {}
  explicit CaptchaStore(Options o) : opt_(std::move(o)) {}

  // Stores digits ("0417") under the source's id, replacing an older entry
  // of that id from that source. Entries of one source are its own: another
  // source neither sees nor replaces them.
  void Set(const std::string& id, std::string digits, const std::string& source = {});
  // Takes the entry out, whatever the outcome, and compares: blanks and
  // commas in the answer are ignored, any other non-digit fails before the
  // store is touched, as does an empty answer. An entry past its expiry
  // never matches.
  bool Verify(const std::string& id, std::string_view answer, const std::string& source = {});
  size_t Size() const;

 private:
  struct Entry {
    std::string digits;
    std::chrono::steady_clock::time_point stored;
    std::string source;
    std::list<std::string>::iterator order;
    std::list<std::string>::iterator source_order;
  };
  void SweepLocked();
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);
  static std::string Key(const std::string& source, const std::string& id);

  Options opt_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // keys, oldest first
  std::unordered_map<std::string, std::list<std::string>> by_source_;  // keys per source, oldest first
  size_t since_sweep_ = 0;
};

// The program's one store, made on first use.
CaptchaStore& Captchas();

// kCaptchaLength digits, each uniform over 0-9 from the secure random source.
std::string NewCaptchaDigits();

// The digits drawn on a kCaptchaWidth × kCaptchaHeight picture, PNG encoded.
std::string CaptchaPng(std::string_view digits);

// Told of every captcha handed out (id, digits). Only the test build of the
// program installs one, to let browser tests sign in.
using CaptchaObserver = void (*)(const std::string& id, const std::string& digits);
void SetCaptchaObserver(CaptchaObserver observer);
CaptchaObserver GetCaptchaObserver();

}  // namespace tadmin::controller::system
