// Bounds and leaks: a thousand real job starts leave no zombie, descriptor or
// memory behind; schedules nested a hundred thousand deep, with a megabyte of
// time expression or a hundred thousand jobs do not bring the tick down; and
// children get descriptors 0, 1 and 2 only.
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "tests/support/AgentScene.h"
#include "tests/support/AutomaticReaping.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/Sanitizers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

/// Open descriptors of a process, from /proc/<pid>/fd.
std::size_t OpenDescriptors(const std::string& pid = "self") {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + pid + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++count;
  return count;
}

/// Resident memory in KiB (VmRSS).
long ResidentKiB() {
  std::istringstream in(ReadWholeFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

/// Children of `parent` that have ended and are not yet reaped.
std::size_t Zombies(pid_t parent) {
  std::size_t zombies = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string stat = ReadWholeFile(it->path().string() + "/stat");
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent && state == 'Z') ++zombies;
  }
  return zombies;
}

std::string ManyDueJobs(std::size_t count) {
  std::vector<JobEntry> jobs;
  for (std::size_t i = 0; i < count; ++i)
    jobs.push_back({"job" + std::to_string(i), "* * * * *", std::vector<std::string>{"--job", std::to_string(i)}});
  return ScheduleXml(jobs);
}

class LeakTest : public ::testing::Test {
protected:
  void SetUp() override { testing_support::ReapChildrenAutomatically(); }
  void TearDown() override {
    struct sigaction ordinary {};
    ordinary.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &ordinary, nullptr);
  }
  /// With automatic reaping, waitpid fails with ECHILD once no child is left.
  static bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

  TempHome home;
};

TEST_F(LeakTest, AThousandStartsLeaveNoZombieNorDescriptorNorMemoryBehind) {
  const FakeBundle bundle = MakeFakeBundle(home.root(), kMainName, "", "/bin/true");
  RealLauncherSystem system;
  system.bundle = bundle.agentBundle;
  system.nows = {UtcInstant(2026, 12, 16, 10, 0, 30)};
  WriteSchedule(home.dataHome(), ManyDueJobs(100));
  std::vector<std::string> lines;
  platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
  PDAppDelegate delegate(system);

  // The first tick pays for what is made once (locale data, the log).
  delegate.loadSchedule();
  ASSERT_TRUE(WaitFor(NoChildLeft, std::chrono::seconds(30)));
  const std::size_t descriptorsBefore = OpenDescriptors();
  const long residentBefore = ResidentKiB();

  // A minute a tick: no minute is evaluated twice.
  for (int tick = 1; tick <= 10; ++tick) {
    system.nows = {UtcInstant(2026, 12, 16, 10, tick, 30)};
    system.nowCalls = 0;
    system.armedCallback();
  }
  ASSERT_EQ(system.started, 1100u);
  ASSERT_TRUE(WaitFor(NoChildLeft, std::chrono::seconds(30)));

  EXPECT_EQ(Zombies(::getpid()), 0u);
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
  // The address sanitizer holds freed memory back on purpose; its leak
  // checker watches that build instead.
  if (!kAddressSanitizer) {
    EXPECT_LE(ResidentKiB() - residentBefore, 1024) << "KiB grown over 1,000 starts";
  }
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_EQ(system.armedIntervals.size(), 11u);
}

// ---------------------------------------------------------------------------
// Schedules built to hurt
// ---------------------------------------------------------------------------

constexpr std::size_t kDeep = 100'000;

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

/// A binary property list { Jobs = ( ( ( ... ) ) ) } with `depth` arrays.
std::string DeepBinaryPlist(std::size_t depth) { return NestedArraysBinary(depth, true); }

std::string DeepXml(std::size_t depth) {
  return PlistXml("<dict><key>Jobs</key>" + Repeat("<array>", depth) + Repeat("</array>", depth) + "</dict>");
}

std::string DeepText(std::size_t depth) { return "{ Jobs = " + Repeat("(", depth) + Repeat(")", depth) + "; }"; }

/// Times of a megabyte each; the due ones start with their name.
std::string MegabyteTimes() {
  constexpr std::size_t kMiB = 1u << 20;
  auto job = [](const std::string& name, const std::string& time) -> JobEntry {
    return {name, time, std::vector<std::string>{"--" + name}};
  };
  return ScheduleXml({
      job("tail", "* * * * * " + std::string(kMiB, 'x')),
      job("ranges", Repeat("0-9999,", kMiB / 7) + " * * * *"),
      job("steps", Repeat("*/1,", kMiB / 4) + " * * * *"),
      job("numeral", std::string(kMiB, '9') + " * * * *"),
      job("spaces", "*" + std::string(kMiB, ' ') + "* * * *"),
  });
}

TEST(HugeScheduleTest, TheTickSurvivesAndArmsTheNextOne) {
  const struct {
    const char* why;
    std::function<std::string()> content;
    std::size_t launches;
    std::vector<std::string> firstArguments;  // checked when not empty
    std::string reason;                       // the end of the one line logged; none when empty
  } cases[] = {
      {"XML nested 100,000 deep", [] { return DeepXml(kDeep); }, 0, {}, "nested deeper than 512"},
      {"old text nested 100,000 deep", [] { return DeepText(kDeep); }, 0, {}, "text line 1: nested deeper than 512"},
      {"binary nested 100,000 deep", [] { return DeepBinaryPlist(kDeep); }, 0, {}, "binary: nested deeper than 512"},
      {"times of a megabyte", MegabyteTimes, 3, {"--ranges", "--steps", "--tail"}, ""},
      {"100,000 jobs, all due", [] { return ManyDueJobs(100'000); }, 100'000, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempHome home;
    WriteSchedule(home.dataHome(), c.content());
    FakeSystem system;
    system.nows = {UtcInstant(2026, 12, 16, 10, 0, 30)};
    std::vector<std::string> lines;
    platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });

    PDAppDelegate(system).loadSchedule();

    EXPECT_EQ(system.launches.size(), c.launches);
    if (!c.firstArguments.empty()) {
      std::vector<std::string> first;
      for (const platform::LaunchOptions& launch : system.launches) first.push_back(launch.arguments.at(0));
      EXPECT_EQ(first, c.firstArguments);
    }
    EXPECT_THAT(system.armedIntervals, ElementsAre(31.0));
    if (c.reason.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(AllOf(StartsWith("error reading schedule "), EndsWith(c.reason))));
    }
  }
}

class RealAgentBoundsTest : public SceneTest {};

TEST_F(RealAgentBoundsTest, DeeplyNestedSchedulesAreRefusedWithAReason) {
  Scene xml, text, binary;
  WriteSchedule(xml.dataHome, DeepXml(kDeep));
  WriteSchedule(text.dataHome, DeepText(kDeep));
  WriteSchedule(binary.dataHome, DeepBinaryPlist(kDeep));
  for (Scene* s : {&xml, &text, &binary}) s->start();
  // The first tick runs at launch; a stack overflow would end the agent
  // before it could say why it refused the file.
  for (Scene* s : {&xml, &text, &binary}) {
    // Up to a minute: three sanitized agents reading deep files on a loaded
    // machine; the wait ends as soon as the line is there.
    EXPECT_TRUE(WaitFor([&] { return !s->lines().empty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(s->agent->alive());
    EXPECT_THAT(s->lines(), ElementsAre(AllOf(HasSubstr("error reading schedule " + s->schedulePath() + ": "),
                                              EndsWith("nested deeper than 512"))));
    EXPECT_THAT(s->starts(), IsEmpty());
  }
}

TEST_F(RealAgentBoundsTest, ChildrenGetTheStandardDescriptorsOnlyAndAreReaped) {
  Scene scene;
  WriteSchedule(scene.dataHome, ManyDueJobs(20));
  // A descriptor that the agent inherits without close-on-exec, as from a
  // careless parent; it must go no further.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  scene.start();
  ::close(stray);
  ASSERT_TRUE(WaitFor([&] { return scene.starts().size() == 20; }, std::chrono::seconds(30)));
  for (const ReportedStart& start : scene.starts()) EXPECT_THAT(start.fds, ElementsAre("0", "1", "2"));
  const std::string agentPid = std::to_string(scene.agent->pid());
  EXPECT_TRUE(fs::exists("/proc/" + agentPid + "/fd/" + std::to_string(stray))) << "the stray did not reach the agent";
  // The children end right after reporting and the agent never waits for
  // them: unless they are reaped for it, they linger as zombies.
  EXPECT_TRUE(WaitFor([&] { return Zombies(scene.agent->pid()) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(scene.agent->alive());
  EXPECT_THAT(scene.lines(), IsEmpty());
}

}  // namespace
