// The real agent binary in a fake product bundle with a stand-in main
// application that reports how it was started.
#include "tests/support/AgentProcess.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

class EndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    bundle = MakeFakeBundle(home.root(), "Dorvane for PostgreSQL", PENDREL_AGENT_EXE, PENDREL_REPORT_CHILD);
    work = home.root() + "/work";
    fs::create_directories(work);
  }
  std::string report() const { return work + "/report.txt"; }
  std::vector<ReportedStart> waitForStarts(std::size_t count) {
    // The outcome of the wait is dropped: after ten seconds the caller gets whatever was reported,
    // perhaps nothing, so it must check the size before it indexes.
    WaitFor([&] { return ReadReportedStarts(report()).size() >= count; }, std::chrono::seconds(10));
    return ReadReportedStarts(report());
  }

  TempHome home;
  FakeBundle bundle;
  std::string work;
};

// Arguments and the inherited environment of a start: SecurityTest.
TEST_F(EndToEndTest, TheOciEntryIsTheWholeEnvironment) {
  const struct {
    const char* why;
    Env oci;
    // Expected as NAME=value in sorted order, because the reported list is sorted before the
    // comparison.
    std::vector<std::string> env;
  } cases[] = {
      {"two variables", Env{{"PGHOST", "db.example"}, {"SPACED", "a b=c"}}, {"PGHOST=db.example", "SPACED=a b=c"}},
      {"an empty oci", Env{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A report left by the case before would satisfy waitForStarts(1) at once, with the wrong
    // start.
    fs::remove(report());
    ForgetLastAgent(home.dataHome());
    WriteSchedule(home.dataHome(), ScheduleXml({{"every", "* * * * *", std::vector<std::string>{"--go"}}}, c.oci));
    AgentProcess agent(bundle.agentExecutable, work);
    std::vector<ReportedStart> starts = waitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    std::vector<std::string> env = starts[0].env;
    std::sort(env.begin(), env.end());
    // Exact equality also rules out inherited variables: an empty oci must give an empty
    // environment. In "SPACED=a b=c" the space and the second equals sign belong to the value.
    EXPECT_EQ(env, c.env);
  }
}

/// Converts an XML property list to the binary form with python3's plistlib.
bool ConvertToBinary(const std::string& from, const std::string& to) {
  const char* script =
      "import plistlib,sys\n"
      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
      "plistlib.dump(d,open(sys.argv[2],'wb'),fmt=plistlib.FMT_BINARY)\n";
  std::vector<std::string> args = {"python3", "-c", script, from, to};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number, not -1, so any nonzero result means
  // that no child needs waiting for.
  if (::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A python3 ended by a signal counts as failure, as does a nonzero exit status, such as after an
  // uncaught exception.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(EndToEndTest, SchedulesInEveryForm) {
  const std::string schedulePath = ProductDataFolder(home.dataHome()) + "/schedule.plist";
  const std::string xml = ScheduleXml({{"every", "* * * * *", std::vector<std::string>{"--form", "x y"}}});
  const struct {
    const char* why;
    std::function<void()> write;
  } cases[] = {
      {"XML", [&] { WriteSchedule(home.dataHome(), xml); }},
      {"binary",
       [&] {
         WriteSchedule(home.dataHome(), xml);
         ASSERT_TRUE(ConvertToBinary(schedulePath, schedulePath + ".bin"));
         // The rename puts the binary file over the XML one, at the path where the schedule was
         // written.
         fs::rename(schedulePath + ".bin", schedulePath);
         // A binary property list begins with these eight bytes, so the case cannot pass on
         // leftover XML.
         ASSERT_EQ(ReadWholeFile(schedulePath).substr(0, 8), "bplist00");
       }},
      {"old text",
       [&] {
         WriteSchedule(home.dataHome(),
                       "// written by hand\n{ Jobs = { every = { time = \"* * * * *\"; "
                       "command = ( \"--form\", \"x y\" ); }; }; }\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(report());
    ForgetLastAgent(home.dataHome());
    c.write();
    AgentProcess agent(bundle.agentExecutable, work);
    std::vector<ReportedStart> starts = waitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    // "x y" must arrive as one argument in all three forms, after the executable's path as
    // argv[0].
    EXPECT_THAT(starts[0].argv, ElementsAre(bundle.mainExecutable, "--form", "x y"));
  }
}

TEST_F(EndToEndTest, AMissingScheduleIsQuietAndTheFoldersAreMade) {
  AgentProcess agent(bundle.agentExecutable, work);
  // No schedule is written here, so the folder serves as the sign that the agent has got to work;
  // only then does waiting for idle mean anything.
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(ProductDataFolder(home.dataHome())); }, std::chrono::seconds(10)));
  // Its tick over, the agent waits for the next one: all it did is there.
  ASSERT_TRUE(WaitForIdle(agent.pid(), std::chrono::seconds(10)));
  EXPECT_TRUE(agent.alive());
  EXPECT_THAT(agent.logLines(), IsEmpty());
  EXPECT_FALSE(fs::exists(report()));
}

// A missing main application: SecurityTest, beside the other launch errors.

}  // namespace
