/*
 * Runs real commands and checks their effects through a scratch file, the captured streams and the
 * returned status. The fixture serves the ExecCmd tests, which need the file; the RunCommand test
 * looks only at results.
 */
#include "tarnvale-vpn-server/pkg/utils/exec_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tvpn::pkg::utils {
namespace {

namespace fs = std::filesystem;

class ExecCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and different tests from sharing a file.
    file_ = fs::temp_directory_path() /
            ("tv-exec-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The commands append with >>, so a leftover file would spoil the comparison.
    fs::remove(file_);
  }
  void TearDown() override { fs::remove(file_); }
  std::string Written() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path file_;
};

TEST_F(ExecCmdTest, RunsInOrderThroughTheShellAndDiscardsOutput) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The redirections, the semicolon and the pipe work only if a shell interprets the text; tr
  // turns b into c, hence "a\nc\n".
  auto r = ExecCmd({"echo a >> " + file_.string(), "echo noise; echo b | tr b c >> " + file_.string()});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(Written(), "a\nc\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // An empty list runs nothing and counts as success.
  EXPECT_TRUE(ExecCmd({}).has_value());
}

TEST_F(ExecCmdTest, FirstFailureStopsAndLogsItsOutput) {
  ::testing::internal::CaptureStderr();
  auto r = ExecCmd({"echo one >> " + file_.string(), "echo to-out; echo to-err >&2; exit 3",
                    "echo never >> " + file_.string()});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "exit status 3");
  EXPECT_EQ(Written(), "one\n");
  // One timestamp, then both streams in the order written, since they share a single pipe. The
  // error itself carries only the status.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d to-out\nto-err\n)")))
      << err;
}

TEST(RunCommand, NoShellAndMissingProgram) {
  auto r = RunCommand({"printf", "%s|", "a b", "$(id)", ";"});
  // With a shell, $(id) would be expanded and the semicolon would end the command; printf repeats
  // its format for each argument instead.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->output, "a b|$(id)|;|") << "arguments reach the program unchanged";
  auto missing = RunCommand({"tv-no-such-program-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("tv-no-such-program-here"), std::string::npos);
  // $$ is the shell's own process id, so it kills itself. The program did start, so this is a
  // result with status 137 and not an error.
  auto killed = RunCommand({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_status, 128 + 9);
}

}  // namespace
}  // namespace tvpn::pkg::utils
