// A program restarted in the file that replaced its executable: the same
// process, the new file, the arguments given, and the children that the
// program before it left collected with their statuses, the one that ended
// before the restart and the one that ended after; a removed executable is
// told apart and cannot be restarted in. The program is tests/support/RestartChild.cpp.
#include "tests/support/AgentProcess.h"
#include "tests/support/TempHome.h"

#include "platform/Process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> ReportLines(const std::string& folder) {
  std::ifstream in(folder + "/report");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Touch(const std::string& path) { std::ofstream{path}; }

TEST(PlatformRestartTest, AProgramFollowsItsExecutableOnDisk) {
  TempFolder folder;
  const std::string program = folder.path() + "/program";
  fs::copy_file(PENDREL_RESTART_CHILD, program);
  platform::Result<pid_t> pid = platform::launch({.path = program, .arguments = {folder.path()}});
  ASSERT_TRUE(pid) << pid.error().message;
  const std::string self = std::to_string(*pid);
  auto reported = [&](std::size_t count) {
    return WaitFor([&] { return ReportLines(folder.path()).size() >= count; }, std::chrono::seconds(10));
  };

  EXPECT_TRUE(reported(1));
  // As a package upgrade does: a new file renamed over the old one's name.
  fs::copy_file(PENDREL_RESTART_CHILD, program + ".new");
  fs::rename(program + ".new", program);
  Touch(folder.path() + "/replaced");
  EXPECT_TRUE(reported(3));
  fs::remove(program);
  Touch(folder.path() + "/removed");
  EXPECT_TRUE(reported(5));

  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> lines = ReportLines(folder.path());
  ASSERT_EQ(lines.size(), 5u);
  // The third line names the two children of the first program, A and B.
  std::istringstream third(lines[2]);
  std::string word, a, b;
  for (int i = 0; i < 4; ++i) third >> word;
  third >> a >> b;
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "start " + self + " " + folder.path() + " same",
                       "replaced",
                       "start " + self + " " + folder.path() + " again " + a + " " + b + " same children=0 ended " + a +
                           ":3 " + b + ":0",
                       "removed",
                       "failed execv " + program + ": No such file or directory",
                   }));
  EXPECT_NE(a, "0");
  EXPECT_NE(b, "0");
}

}  // namespace
