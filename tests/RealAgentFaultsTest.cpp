// The one fault that needs another user, on the real agent binary over two
// real ticks: it waits for the minute to turn (ctest label "slow"). The
// other faults run on the scripted clock in FaultsTest.
#include "tests/support/AgentScene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <unistd.h>

using namespace testing_support;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

class RealAgentFaultsTest : public SceneTest {};

TEST_F(RealAgentFaultsTest, AnUnwritableDataFolderIsRetriedAtTheNextTick) {
  WaitForAnEarlySecond();
  Scene unwritable;
  // Not writable: for root, whom no mode stops, the agent runs as nobody.
  std::optional<uid_t> runAs;
  fs::create_directories(unwritable.dataHome);
  if (::geteuid() == 0) {
    runAs = NobodyUserId();
    unwritable.openToEveryone();
  } else {
    fs::permissions(unwritable.dataHome, fs::perms(0500));
  }
  const std::vector<std::string> planted = PlantDecoys(unwritable.work());
  unwritable.start(runAs);
  ASSERT_TRUE(WaitFor([&] { return unwritable.lines().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(unwritable.companyFolder()));

  if (runAs) {
    EXPECT_EQ(::chown(unwritable.dataHome.c_str(), *runAs, *runAs), 0);
  } else {
    fs::permissions(unwritable.dataHome, fs::perms(0700));
  }
  WriteSchedule(unwritable.dataHome, EveryMinute("--mended"));
  if (runAs) {
    // WriteSchedule made the folders as root: hand them to the agent's user.
    for (const auto& entry : fs::recursive_directory_iterator(unwritable.dataHome))
      EXPECT_EQ(::chown(entry.path().c_str(), *runAs, *runAs), 0);
  }
  const auto tick2 = NextTickAfterChanges();

  ASSERT_TRUE(WaitFor([&] { return unwritable.starts().size() == 1; }, UntilAfter(tick2, std::chrono::seconds(20))))
      << "logged: " << ::testing::PrintToString(unwritable.lines());
  const std::vector<std::string> lines = unwritable.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error when creating path " + unwritable.companyFolder() + ": ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Permission denied"), std::string::npos) << lines[0];
  EXPECT_THAT(unwritable.starts()[0].argv, ElementsAre(unwritable.bundle.mainExecutable, "--mended"));
  EXPECT_TRUE(unwritable.agent->alive());
  std::vector<std::string> expected = planted;
  expected.insert(expected.end(), {"agent.stderr", "report.txt"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(EntriesBelow(unwritable.work()), expected);
}

}  // namespace
