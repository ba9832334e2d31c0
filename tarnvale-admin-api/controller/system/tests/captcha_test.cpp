// The captcha store on an injected clock, and the picture read back with libpng.
#include "tarnvale-admin-api/controller/system/captcha.h"

#include <gtest/gtest.h>
#include <png.h>

#include <set>

#include "lib/digest/digest.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::system {
namespace {

using namespace std::chrono_literals;

// Time moves only when a test changes t. The returned function holds a pointer to this object, so
// the clock must outlive the store and stay in place; the tests declare it first for that reason.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  CaptchaStore::Clock fn() {
    return [this] { return t; };
  }
};

TEST(CaptchaStore, OneUseReplacementAndAnswers) {
  FakeClock clock;
  CaptchaStore s({.now = clock.fn()});
  struct Case {
    const char* what;
    const char* answer;
    bool matches;
    bool used_up;  // the entry is gone afterwards
  } cases[] = {
      {"right", "0417", true, true},
      {"blanks and commas are ignored", " 04,1 7", true, true},
      {"wrong answer uses it up", "0418", false, true},
      {"too few digits use it up", "041", false, true},
      {"empty leaves it", "", false, false},
      {"a letter leaves it", "04a7", false, false},
  };
  for (const auto& c : cases) {
    // Stored afresh for each case, because the second Verify below leaves no entry behind.
    s.Set("id", "0417");
    EXPECT_EQ(s.Verify("id", c.answer), c.matches) << c.what;
    // Trying the right digits shows whether the entry survived: after 0418 they fail as well,
    // after 04a7 they still pass.
    EXPECT_EQ(s.Verify("id", "0417"), !c.used_up) << c.what;
  }
  EXPECT_FALSE(s.Verify("never stored", "0417"));

  // Storing under the same id replaces: only the second digits verify.
  s.Set("same", "1111");
  s.Set("same", "2222");
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_FALSE(s.Verify("same", "1111"));
  // The wrong answer above used the entry up, so the pair is stored again before the right digits
  // are tried.
  s.Set("same", "1111");
  s.Set("same", "2222");
  EXPECT_TRUE(s.Verify("same", "2222"));
}

TEST(CaptchaStore, ExpirySweepAndCap) {
  FakeClock clock;
  CaptchaStore s({.now = clock.fn()});
  s.Set("old", "1234");
  clock.t += 10min;
  EXPECT_TRUE(s.Verify("old", "1234")) << "ten minutes is still inside";
  // The successful check used the entry up, hence the second store. The limit is inclusive:
  // exactly ten minutes passes, one second more fails.
  s.Set("old", "1234");
  clock.t += 10min + 1s;
  EXPECT_FALSE(s.Verify("old", "1234")) << "an expired entry verified";

  // The sweep after more than three stores drops what is over ten minutes old.
  CaptchaStore swept({.sweep_every = 3, .now = clock.fn()});
  swept.Set("a", "1");
  swept.Set("b", "2");
  clock.t += 11min;
  // By now a and b are eleven minutes old, but this is only the third store, so no sweep runs and
  // all three remain. The fourth store drops a and b, which leaves c and d.
  swept.Set("c", "3");
  EXPECT_EQ(swept.Size(), 3u);
  swept.Set("d", "4");  // the fourth store since the start
  EXPECT_EQ(swept.Size(), 2u);
  EXPECT_TRUE(swept.Verify("c", "3"));

  // Past the cap the oldest goes first; a replaced id counts as new.
  CaptchaStore capped({.capacity = 5, .now = clock.fn()});
  for (const char* id : {"d", "1", "2", "3", "4"}) capped.Set(id, "9");
  // The order was d, 1, 2, 3, 4 and becomes 1, 2, 3, 4, d without growing, so storing id 5 next
  // pushes out 1.
  capped.Set("d", "5");  // d was the oldest; now the newest
  capped.Set("5", "9");
  EXPECT_EQ(capped.Size(), 5u);
  EXPECT_FALSE(capped.Verify("1", "9")) << "the oldest entry survived the cap";
  EXPECT_TRUE(capped.Verify("d", "5"));
  EXPECT_TRUE(capped.Verify("2", "9"));
}

TEST(CaptchaStore, OneSourceFloodsOnlyItsOwn) {
  FakeClock clock;
  CaptchaStore s({.per_source = 100, .now = clock.fn()});
  s.Set("1", "1111", "192.0.2.1");
  s.Set("1", "2222", "192.0.2.2");  // the same id from another source is another entry
  for (int i = 0; i < 1000; ++i) s.Set(std::to_string(1000 + i), "9", "198.51.100.66");
  // The flood keeps 100 of its 1000 entries, and the two other sources hold one each, which makes
  // 102.
  EXPECT_EQ(s.Size(), 102u);
  EXPECT_TRUE(s.Verify("1", "1111", "192.0.2.1"));
  EXPECT_TRUE(s.Verify("1", "2222", "192.0.2.2"));
  s.Set("5", "5555", "192.0.2.1");
  // The try from the other source must also leave the entry in place, since the owner's try on the
  // next line still has to pass.
  EXPECT_FALSE(s.Verify("5", "5555", "192.0.2.2")) << "one source answered another's captcha";
  EXPECT_TRUE(s.Verify("5", "5555", "192.0.2.1"));
  // The flood stored ids 1000 to 1999 in turn, so its first must be gone and its last still
  // present.
  EXPECT_FALSE(s.Verify("1000", "9", "198.51.100.66")) << "the flood kept more than its share";
  EXPECT_TRUE(s.Verify("1999", "9", "198.51.100.66"));
}

TEST(CaptchaStore, DigitsAreUniform) {
  std::set<std::string> seen;
  int counts[10] = {};
  for (int i = 0; i < 2000; ++i) {
    std::string d = NewCaptchaDigits();
    ASSERT_EQ(d.size(), 4u);
    for (char ch : d) {
      // This has to stop the test on anything but a digit, because the next line uses the
      // character as an index into ten counters.
      ASSERT_TRUE(ch >= '0' && ch <= '9') << d;
      ++counts[ch - '0'];
    }
    seen.insert(d);
  }
  // 2000 draws from 10000 codes give about 1813 different ones on average, so 1500 leaves wide
  // room for chance yet catches a generator that repeats itself.
  EXPECT_GT(seen.size(), 1500u);
  for (int n : counts) EXPECT_GT(n, 600) << "a digit comes up far too rarely";  // expected 800
}

// Width, height and pixels of a PNG, through libpng.
struct Decoded {
  // Set only after both libpng steps succeed. While it is false the other fields mean nothing:
  // gray may already have its size but no pixels.
  bool ok = false;
  unsigned width = 0, height = 0;
  std::vector<uint8_t> gray;
};
Decoded DecodePng(const std::string& bytes) {
  Decoded d;
  png_image image{};
  // The order matters to libpng: the version is set before the read begins, the read fills in the
  // dimensions, and the format must be chosen before PNG_IMAGE_SIZE, which depends on both. Gray
  // gives one byte per pixel.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return d;
  image.format = PNG_FORMAT_GRAY;
  d.gray.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.gray.data(), 0, nullptr)) return d;
  d.ok = true;
  d.width = image.width;
  d.height = image.height;
  return d;
}

TEST(CaptchaPicture, PngOfTheDigits) {
  const std::string png = CaptchaPng("0417");
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  Decoded d = DecodePng(png);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 105u);
  EXPECT_EQ(d.height, 35u);
  // Counts pixels darker than 100 on a scale to 255. The picture has 105 × 35 = 3675 pixels, so
  // the upper bound below is 1837.
  size_t dark = 0;
  for (uint8_t v : d.gray) dark += v < 100;
  EXPECT_GT(dark, 150u) << "no digits drawn";
  EXPECT_LT(dark, d.gray.size() / 2) << "the picture is mostly ink";
}

TEST(CaptchaPicture, RouteStoresAndDraws) {
  tests::console_env::ConsoleEnv env;
  std::string digits;
  static std::string* seen = nullptr;
  // The observer captures nothing, so it reaches the local string through this static pointer,
  // which is set again on each run.
  seen = &digits;
  SetCaptchaObserver([](const std::string& id, const std::string& d) {
    if (id == "1700000000123") *seen = d;
  });
  auto r = env.Query("GET", "/api/v1/sys/randomImage/1700000000123", "", "");
  // Removed before the assertions: a failed ASSERT leaves the test at once, and an observer still
  // in place would then write to a destroyed string.
  SetCaptchaObserver(nullptr);
  ASSERT_EQ(r.code(), 200) << r.raw;
  const std::string text = r.result();
  const std::string prefix = "data:image/jpg;base64,";
  ASSERT_TRUE(text.starts_with(prefix)) << text.substr(0, 40);
  auto bytes = tv::digest::Base64Decode(text.substr(prefix.size()));
  ASSERT_TRUE(bytes);
  Decoded d = DecodePng(*bytes);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.width, 105u);
  ASSERT_EQ(digits.size(), 4u);
  EXPECT_TRUE(Captchas().Verify("1700000000123", digits, "127.0.0.1")) << "kept for the caller's address";
}

}  // namespace
}  // namespace tadmin::controller::system
