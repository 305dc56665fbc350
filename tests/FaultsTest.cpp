// Faults between two ticks: folders the agent cannot use, a schedule file
// that changes, vanishes or grows huge, and a main application that is
// missing, not executable or replaced. Whatever happens, the next tick is
// armed, runs, and logs exactly the decided lines.
//
// The ticks run in this process on a scripted clock with the real launcher
// and the stand-in main application, so no test waits for the minute to
// turn. The one fault that needs another user runs on the real agent binary
// over two real ticks (ctest label "slow").
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/AgentScene.h"
#include "tests/support/AutomaticReaping.h"
#include "tests/support/FakeSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>

#include <csignal>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

/// A valid schedule of about `size` bytes: one job due at every minute and a
/// long string under a key that the agent ignores.
std::string PaddedSchedule(const std::string& argument, std::size_t size) {
  return PlistXml(
      "<dict><key>Jobs</key><dict><key>job</key><dict><key>time</key><string>* * * * *</string>"
      "<key>command</key><array>" +
      XmlString(argument) +
      "</array></dict></dict>"
      "<key>padding</key><string>" +
      std::string(size, 'x') + "</string></dict>");
}

/// Puts `content` in place at once, as a careful writer does.
void ReplaceByRename(const std::string& path, const std::string& content) {
  std::ofstream(path + ".new", std::ios::binary) << content;
  fs::rename(path + ".new", path);
}

/// Installs a copy of `source` at `path` by rename, executable.
void InstallExecutable(const std::string& source, const std::string& path) {
  fs::copy_file(source, path + ".new", fs::copy_options::overwrite_existing);
  fs::permissions(path + ".new", fs::perms(0755));
  fs::rename(path + ".new", path);
}

std::vector<std::string> FirstArguments(const std::vector<ReportedStart>& starts) {
  std::vector<std::string> first;
  for (const ReportedStart& s : starts) first.push_back(s.argv.size() > 1 ? s.argv[1] : "<none>");
  return first;
}

/// One agent's world inside this process: a temporary home (HOME and
/// XDG_DATA_HOME point into it while it lasts), a product bundle with the
/// stand-in main application, and the delegate on a scripted clock with the
/// real launcher. Children report into the world's working folder, which is
/// the process's own while a tick runs. One world at a time.
class World {
public:
  explicit World(const std::string& mainSource = PENDREL_REPORT_CHILD)
      : bundle(MakeFakeBundle(home.root(), kMainName, "", mainSource)) {
    fs::create_directories(work());
    system.bundle = bundle.agentBundle;
  }

  std::string work() const { return home.root() + "/work"; }
  std::string dataHome() const { return home.dataHome(); }
  std::string companyFolder() const { return dataHome() + "/Quorvex"; }
  std::string productFolder() const { return ProductDataFolder(dataHome()); }
  std::string schedulePath() const { return productFolder() + "/schedule.plist"; }
  std::vector<ReportedStart> starts() const { return ReadReportedStarts(work() + "/report.txt"); }

  /// Runs the next tick at `at`: the first as at launch, the others from the
  /// armed timer.
  void tickAt(platform::Instant at) {
    system.nows = {at, at};
    system.nowCalls = 0;
    const fs::path previous = fs::current_path();
    fs::current_path(work());
    if (system.armedCallback) {
      system.armedCallback();
    } else {
      delegate.applicationDidFinishLaunching();
    }
    fs::current_path(previous);
  }

  /// Waits until `count` children have reported; false when they have not
  /// within ten seconds.
  bool waitForStarts(std::size_t count) const {
    return WaitFor([&] { return starts().size() >= count; }, std::chrono::seconds(10));
  }

  TempHome home;
  FakeBundle bundle;
  RealLauncherSystem system;
  PDAppDelegate delegate{system};
  std::vector<std::string> lines;
  platform::LogCapture capture{[this](std::string_view line) { lines.emplace_back(line); }};
};

// Wednesday 16 December 2026, 10:00:30 UTC, and the tick a minute later.
const platform::Instant kFirstTick = UtcInstant(2026, 12, 16, 10, 0, 30);
const platform::Instant kSecondTick = kFirstTick + std::chrono::minutes(1);

class FaultsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    testing_support::ReapChildrenAutomatically();
  }
  void TearDown() override {
    struct sigaction ordinary {};
    ordinary.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &ordinary, nullptr);
  }
};

TEST_F(FaultsTest, TheScheduleFileChangesBetweenTicks) {
  const struct {
    const char* why;
    std::function<std::string()> first;
    std::function<void(const std::string& path)> change;
    std::vector<std::string> started;  // first arguments over both ticks
    std::string reason;                // of the one line logged; none when empty
  } cases[] = {
      {"replaced by rename",
       [] { return EveryMinute("--first"); },
       [](const std::string& path) { ReplaceByRename(path, EveryMinute("--second")); },
       {"--first", "--second"},
       ""},
      {"cut to half",
       [] { return EveryMinute("--first"); },
       [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); },
       {"--first"},
       "XML line 4, column 7: unclosed token"},
      {"deleted",
       [] { return EveryMinute("--first"); },
       [](const std::string& path) { fs::remove(path); },
       {"--first"},
       ""},
      // Under the reader's 64 MiB bound a big file reads as any other
      // schedule; past it (sparse here: the size alone refuses it), it is
      // refused unread.
      {"grown past the bound",
       [] { return PaddedSchedule("--big", 20u << 20); },
       [](const std::string& path) { fs::resize_file(path, (64u << 20) + 1); },
       {"--big"},
       "larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    World world;
    WriteSchedule(world.dataHome(), c.first());
    world.tickAt(kFirstTick);
    ASSERT_TRUE(world.waitForStarts(1));
    c.change(world.schedulePath());
    world.tickAt(kSecondTick);
    EXPECT_TRUE(world.waitForStarts(c.started.size()));
    EXPECT_EQ(world.system.started, c.started.size());
    EXPECT_EQ(FirstArguments(world.starts()), c.started);
    if (c.reason.empty()) {
      EXPECT_THAT(world.lines, IsEmpty());
    } else {
      EXPECT_THAT(world.lines, ElementsAre("error reading schedule " + world.schedulePath() + ": " + c.reason));
    }
    EXPECT_THAT(world.system.armedIntervals, ElementsAre(31.0, 31.0));
  }
}

TEST_F(FaultsTest, TheMainApplicationIsMissingNotExecutableOrReplaced) {
  const struct {
    const char* why;
    std::string mainSource;                     // "" for none
    std::function<void(const World&)> before;   // before the first tick
    std::function<void(const World&)> between;  // between the ticks
    std::size_t launched;                       // over both ticks
    std::size_t starts;                         // of those, reported by the stand-in
    std::vector<std::string> lineReasons;       // one launch error line each
  } cases[] = {
      {"missing, then installed",
       "",
       [](const World&) {},
       [](const World& w) { InstallExecutable(PENDREL_REPORT_CHILD, w.bundle.mainExecutable); },
       1,
       1,
       {"No such file or directory"}},
      {"not executable",
       PENDREL_REPORT_CHILD,
       [](const World& w) { fs::permissions(w.bundle.mainExecutable, fs::perms(0644)); },
       [](const World&) {},
       0,
       0,
       {"Permission denied", "Permission denied"}},
      {"replaced",
       "/bin/true",
       [](const World&) {},
       [](const World& w) { InstallExecutable(PENDREL_REPORT_CHILD, w.bundle.mainExecutable); },
       2,
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    World world(c.mainSource);
    c.before(world);
    WriteSchedule(world.dataHome(), EveryMinute("--go"));
    world.tickAt(kFirstTick);
    c.between(world);
    world.tickAt(kSecondTick);
    EXPECT_TRUE(world.waitForStarts(c.starts));
    EXPECT_EQ(world.system.started, c.launched);
    const std::vector<ReportedStart> starts = world.starts();
    ASSERT_EQ(starts.size(), c.starts);
    for (const ReportedStart& start : starts) EXPECT_THAT(start.argv, ElementsAre(world.bundle.mainExecutable, "--go"));
    ASSERT_EQ(world.lines.size(), c.lineReasons.size());
    for (std::size_t i = 0; i < world.lines.size(); ++i)
      ExpectLaunchError(world.lines[i], world.bundle.mainExecutable, c.lineReasons[i]);
    EXPECT_THAT(world.system.armedIntervals, ElementsAre(31.0, 31.0));
  }
}

TEST_F(FaultsTest, FoldersInTheWayAreRetriedAndNothingComesFromTheWorkingFolder) {
  const struct {
    const char* why;
    std::function<std::string(const World&)> block;  // the entry in the way
  } cases[] = {
      {"a file as the company folder",
       [](const World& w) {
         fs::create_directories(w.dataHome());
         std::ofstream(w.companyFolder()) << "in the way";
         return w.companyFolder();
       }},
      {"a file above the data folder",
       [](const World& w) {
         fs::create_directories(w.home.home());
         std::ofstream(w.home.home() + "/.local") << "in the way";
         return w.home.home() + "/.local";
       }},
      {"a file as the product folder",
       [](const World& w) {
         fs::create_directories(fs::path(w.productFolder()).parent_path());
         std::ofstream(w.productFolder()) << "in the way";
         return w.productFolder();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    World world;
    const std::vector<std::string> planted = PlantDecoys(world.work());
    const std::string blocker = c.block(world);
    world.tickAt(kFirstTick);
    EXPECT_TRUE(fs::is_regular_file(blocker));
    EXPECT_EQ(world.starts().size(), 0u);

    // Mend the fault; the next tick finds the folders afresh.
    fs::remove(blocker);
    WriteSchedule(world.dataHome(), EveryMinute("--mended"));
    world.tickAt(kSecondTick);
    EXPECT_TRUE(world.waitForStarts(1));
    const std::vector<ReportedStart> starts = world.starts();
    ASSERT_EQ(starts.size(), 1u) << ::testing::PrintToString(world.lines);
    EXPECT_THAT(starts[0].argv, ElementsAre(world.bundle.mainExecutable, "--mended"));
    // A folder that cannot be made is not reported: it holds no schedule.
    // Only a company folder that cannot be created is (RealAgentFaultsTest).
    EXPECT_THAT(world.lines, IsEmpty());
    // Nothing was read from the working folder, started there or made there.
    std::vector<std::string> expected = planted;
    expected.push_back("report.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntriesBelow(world.work()), expected);
  }
}

// ---------------------------------------------------------------------------
// The command drop's job folder, not writable
// ---------------------------------------------------------------------------

/// Runs `body` in a forked child, as nobody when the test runs as root (whom
/// no folder mode stops); true when the child ran it and it returned true.
bool InChildThatModesStop(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    const uid_t nobody = NobodyUserId();
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CommandDropFaultTest, AJobFolderThatCannotBeWrittenLogsOneLine) {
  TempHome home;
  FakeSystem system;
  PDAppDelegate delegate(system);
  delegate.writeCmdFile("first");
  const std::string jobFolder = JobFolderUnder(home.dataHome());
  ASSERT_EQ(ReadWholeFile(jobFolder + "/1.cmd"), "first");
  fs::permissions(home.root(), fs::perms(0755));  // for nobody
  fs::permissions(jobFolder, fs::perms(0555));

  EXPECT_TRUE(InChildThatModesStop([&] {
    std::vector<std::string> lines;
    platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
    delegate.writeCmdFile("second");
    for (const std::string& line : lines) std::fprintf(stderr, "logged: %s\n", line.c_str());
    return lines.size() == 1 && lines[0].rfind("error in writing file: ", 0) == 0 &&
           lines[0].find("Permission denied") != std::string::npos;
  }));
  EXPECT_EQ(EntriesBelow(jobFolder), std::vector<std::string>{"1.cmd"});
  EXPECT_EQ(ReadWholeFile(jobFolder + "/1.cmd"), "first");
}

}  // namespace
