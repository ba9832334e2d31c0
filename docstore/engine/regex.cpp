// Compiles a pattern and its option letters into a shared, immutable PCRE2 program and runs it
// against strings under fixed work limits. Matching answers only true or false, so a match that
// breaks off with an error returns false and leaves that error in per-thread storage. The caller
// must therefore call TakeRegexFailure on the same thread after matching, or a broken-off match
// looks like a plain mismatch.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "docstore/engine/regex.h"

#include "docstore/engine/errors.h"
#include "docstore/engine/value_order.h"

#include <pcre2.h>

#include <algorithm>
#include <cstring>

namespace docstore {
namespace {

// About 2 ms of backtracking for the interpreter, far less with JIT: a
// pattern such as (a+)+$ fails fast instead of holding a thread for seconds.
constexpr uint32_t kMatchLimit = 100000;
constexpr uint32_t kDepthLimit = 10000;

// Per thread: the limits, a JIT stack, and the first failure not yet taken.
struct MatchResources {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  std::optional<Error> failure;
  // PCRE2 forbids two threads to use one JIT stack at once, hence one set per thread. The stack
  // starts at 32 KiB and may grow to 1 MiB; if it cannot be created, JIT code runs on PCRE2's
  // small default stack.
  MatchResources() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~MatchResources() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
};

MatchResources& Resources() {
  thread_local MatchResources resources;
  return resources;
}

}  // namespace

std::optional<Error> TakeRegexFailure() {
  std::optional<Error> out;
  out.swap(Resources().failure);
  return out;
}

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern, std::string_view options) {
  // UTF mode is always on, which is why the letter u is accepted below without setting a flag.
  uint32_t flags = PCRE2_UTF;
  for (char c : options) {
    switch (c) {
      case 'i': flags |= PCRE2_CASELESS; break;
      case 'm': flags |= PCRE2_MULTILINE; break;
      case 's': flags |= PCRE2_DOTALL; break;
      case 'x': flags |= PCRE2_EXTENDED; break;
      case 'u': break;
      default: return BadValue(std::string("invalid flag in regex options: ") + c);
    }
  }
  if (pattern.find('\0') != std::string_view::npos)
    return BadValue("Regular expression cannot contain an embedded null byte");
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                   &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return Fail(51091, "Location51091",
                "Regular expression is invalid: " + std::string(reinterpret_cast<char*>(buf)));
  }
  // This must happen before the code is shared, since it modifies the compiled pattern; matching
  // afterwards only reads it.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is unavailable
  std::shared_ptr<Regex> re(new Regex());
  re->code_ = code;
  re->pattern_ = std::string(pattern);
  re->options_ = std::string(options);
  // Sorted so that options compare regardless of order: "mi" is stored as "im", and MatchesValue
  // sorts the other side too.
  std::sort(re->options_.begin(), re->options_.end());
  return std::shared_ptr<const Regex>(std::move(re));
}

Regex::~Regex() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regex::Matches(std::string_view subject) const {
  auto* code = static_cast<pcre2_code*>(code_);
  MatchResources& resources = Resources();
  // Match data is made for this call alone, so threads can share one Regex.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md,
                       resources.context);
  pcre2_match_data_free(md);
  // PCRE2's error codes are negative and the UTF-8 ones run downwards, so ERR1 is the upper end of
  // the range tested below.
  if (rc >= 0) return true;
  // No match, or a subject that is not UTF-8: simply not a match.
  if (rc == PCRE2_ERROR_NOMATCH || (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)) return false;
  // The first failure stays until it is taken; later ones on this thread are dropped.
  if (!resources.failure) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    resources.failure = Error{51156, "Location51156",
                              "Error occurred while executing the regular expression in $regex. Result code: " +
                                  std::string(reinterpret_cast<char*>(buf))};
  }
  return false;
}

bool Regex::MatchesValue(const bson_value_t& v) const {
  if (v.value_type == BSON_TYPE_UTF8 || v.value_type == BSON_TYPE_SYMBOL) return Matches(StringOf(v));
  if (v.value_type == BSON_TYPE_REGEX) {
    std::string opts = v.value.v_regex.options;
    std::sort(opts.begin(), opts.end());
    return pattern_ == v.value.v_regex.regex && options_ == opts;
  }
  return false;
}

}  // namespace docstore
