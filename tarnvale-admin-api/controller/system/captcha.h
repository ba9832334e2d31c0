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
    Clock now = [] { return std::chrono::steady_clock::now(); };
  };

  CaptchaStore() : CaptchaStore(Options{}) {}
  explicit CaptchaStore(Options o) : opt_(std::move(o)) {}

  // Stores digits ("0417") under id, replacing an older entry of that id.
  void Set(const std::string& id, std::string digits);
  // Takes the entry out, whatever the outcome, and compares: blanks and
  // commas in the answer are ignored, any other non-digit fails before the
  // store is touched, as does an empty answer. An entry past its expiry
  // never matches.
  bool Verify(const std::string& id, std::string_view answer);
  size_t Size() const;

 private:
  struct Entry {
    std::string digits;
    std::chrono::steady_clock::time_point stored;
    std::list<std::string>::iterator order;
  };
  void SweepLocked();

  Options opt_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // ids, oldest first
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
