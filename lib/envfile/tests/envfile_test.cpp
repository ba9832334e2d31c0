/*
 * Checks the parser of env-file text and the loader that puts such a file into the process
 * environment. The parse tests hand Parse a text and a fake lookup function, so the values they
 * expect do not depend on the machine's own variables. The load tests use the real environment,
 * which the whole process shares: their fixture clears the variables it names before and after
 * each test and gives each test a directory of its own.
 */
#include "lib/envfile/envfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace tv::envfile {
namespace {

using Map = std::map<std::string, std::string>;

struct ParseCase {
  const char* name;
  const char* text;
  Entries want;
};

// Environment the references of the table see: HOME present, EMPTY present but empty.
std::optional<std::string> FakeEnv(std::string_view name) {
  // EMPTY yields an optional that holds "", not nullopt. With EMPTY=file in the text, [$EMPTY]
  // must therefore become [] and not [file].
  static const Map env{{"HOME", "/home/op"}, {"EMPTY", ""}};
  if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
  return std::nullopt;
}

// A key may hold a dot (a.b_c), but a reference without braces ends before one: in $NOPE.$ 5$ only
// $NOPE is replaced, by nothing, which leaves .$ 5$.
TEST(EnvFileParse, Table) {
  const ParseCase cases[] = {
      // each row names the fault it would catch
      {"both separators", "A=1\nB: 2\n", {{"A", "1"}, {"B", "2"}}},
      {"export prefix dropped", "export A=1\n  export\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"key named export kept", "export=1\n", {{"export", "1"}}},
      {"comment lines and blank lines", "# c\n\n   # indented\nA=1\r\n", {{"A", "1"}}},
      {"blanks around the name and before the value", "  A  =   x y  \n", {{"A", "x y"}}},
      {"hash after a blank starts a comment", "A=abc #note\nB=a#b\nC= #only\n",
       {{"A", "abc"}, {"B", "a#b"}, {"C", ""}}},
      {"empty value", "A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"single quotes are literal", "A='x $HOME \\n # y'\n", {{"A", "x $HOME \\n # y"}}},
      {"double quotes expand escapes", "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\$HOME\"\n",
       {{"A", "l1\nl2\t\"q\" \\ $HOME"}}},
      {"comment after a closing quote", "A=\"v\" # c\nB='w'   \n", {{"A", "v"}, {"B", "w"}}},
      {"quoted value keeps hash and blanks", "A=\" a #b \"\n", {{"A", " a #b "}}},
      {"multi-line double quotes", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"expansion from the environment", "A=$HOME/x\nB=\"${HOME}y\"\n",
       {{"A", "/home/op/x"}, {"B", "/home/opy"}}},
      {"expansion from an earlier line", "A=base\nB=${A}-$A\n", {{"A", "base"}, {"B", "base-base"}}},
      {"environment wins over the file in a reference", "HOME=/other\nB=$HOME\n",
       {{"HOME", "/other"}, {"B", "/home/op"}}},
      {"present but empty variable expands empty", "EMPTY=file\nB=[$EMPTY]\n",
       {{"EMPTY", "file"}, {"B", "[]"}}},
      {"unknown reference is empty, lone dollar kept", "A=$NOPE.$ 5$\n", {{"A", ".$ 5$"}}},
      {"escaped dollar in unquoted value", "A=\\$HOME\n", {{"A", "$HOME"}}},
      {"later duplicate wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"dotted name", "a.b_c=1\n", {{"a.b_c", "1"}}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text, FakeEnv);
    // Must be an ASSERT, because *got below needs a value. It ends the test at this row, while a
    // wrong value only marks its row and lets the later ones run.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EnvFileParse, MalformedFails) {
  const std::pair<const char*, const char*> cases[] = {
      {"no separator", "A=1\nJUSTANAME\n"},
      {"name with a blank inside", "MY VAR=1\n"},
      {"name starting with a digit", "1A=1\n"},
      {"empty name", "=1\n"},
      {"unterminated single quote", "A='abc\n"},
      {"unterminated double quote", "A=\"abc\nB=1\n"},
      {"text after closing quote", "A=\"x\"y\n"},
      {"unterminated brace reference", "A=${HOME\n"},
      {"bad name in braces", "A=${1X}\n"},
  };
  for (const auto& [name, text] : cases) {
    auto got = Parse(text, FakeEnv);
    EXPECT_FALSE(got.has_value()) << name;
  }
  // Two good lines come first, so the number in the error shows that lines are counted, from 1.
  auto got = Parse("A=1\nB=2\nC='x\n", FakeEnv);
  ASSERT_FALSE(got.has_value());
  // A search limited to position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got.error().rfind("line 3:", 0), 0u) << got.error();
}

class EnvFileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time from writing the same
    // .env.
    dir_ = std::filesystem::temp_directory_path() /
           ("tv-envfile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // A value inherited from the shell would win over the file and spoil the expectations.
    for (const char* k : kVars) ::unsetenv(k);
  }
  void TearDown() override {
    for (const char* k : kVars) ::unsetenv(k);
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& text) {
    auto path = (dir_ / ".env").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load reads it.
    std::ofstream(path) << text;
    return path;
  }
  static std::optional<std::string> Env(const char* k) {
    // Null becomes nullopt, which keeps an unset variable apart from one set to "".
    if (const char* v = std::getenv(k)) return std::string(v);
    return std::nullopt;
  }
  // A variable that a new load test sets or writes to its file belongs here, or it leaks into
  // later tests.
  static constexpr const char* kVars[] = {"TVT_A", "TVT_B", "TVT_C"};
  std::filesystem::path dir_;
};

TEST_F(EnvFileLoad, PresentVariablesWinEvenEmpty) {
  ::setenv("TVT_A", "", 1);
  ::setenv("TVT_B", "env", 1);
  // TVT_C shows which TVT_B a reference sees: the environment's "env", not the file's "file",
  // hence "env+file".
  auto path = Write("TVT_A=file\nTVT_B=file\nTVT_C=${TVT_B}+file\n");
  ASSERT_TRUE(Load(path).has_value());
  EXPECT_EQ(Env("TVT_A"), "");
  EXPECT_EQ(Env("TVT_B"), "env");
  EXPECT_EQ(Env("TVT_C"), "env+file");
}

TEST_F(EnvFileLoad, MalformedFileIgnoredWhole) {
  // The fault comes last, so a loader that set variables while still parsing would leave TVT_A and
  // TVT_B behind.
  auto path = Write("TVT_A=1\nTVT_B=2\nTVT_C='broken\n");
  EXPECT_FALSE(Load(path).has_value());
  EXPECT_EQ(Env("TVT_A"), std::nullopt);
  EXPECT_EQ(Env("TVT_B"), std::nullopt);
  EXPECT_EQ(Env("TVT_C"), std::nullopt);
}

TEST_F(EnvFileLoad, MissingFileChangesNothing) {
  EXPECT_FALSE(Load((dir_ / "absent.env").string()).has_value());
  EXPECT_EQ(Env("TVT_A"), std::nullopt);
}

}  // namespace
}  // namespace tv::envfile
