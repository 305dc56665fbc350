// Each job's end, collected by the real run loop from real processes (the
// stand-in main application ends as its command says) and logged once with
// its status, priority and fields, timed as it comes, during a long tick or
// an upgrade's check too; the overlap of a job's runs; the table handed to an
// upgraded executable; a burst of ends past the bound on lines.
#include "Pendrel/LogLines.h"
#include "Pendrel/PDAppDelegate.h"
#include "Pendrel/RunningJobs.h"
#include "Pendrel/UpgradeCheck.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "tests/support/AgentScene.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/LoggedFields.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"
#include "tests/support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using F = LogLineField;

namespace {

/// The scripted clock, the real launcher, and ends and timers on a real run
/// loop of the test's own. Tick timers (longer than two seconds) are armed
/// for `tickDelay` instead, noting how late they came, and stop the loop when
/// they fire, or, with `runTicks`, run the next tick; shorter ones (the count
/// of unlogged ends) fire as armed. Each start takes `launchPause` more, as
/// on a loaded machine. With a `replacement`, an upgrade's check asks that
/// program, on the loop.
class LoopSystem final : public FakeSystem {
public:
  explicit LoopSystem(platform::RunLoop& loop) : loop_(loop) {}

  std::chrono::nanoseconds tickDelay = 1h;
  bool runTicks = false;
  std::vector<std::chrono::nanoseconds> tickLateness;
  std::optional<std::string> handedOn;  // what watchJobEnds() gives as handed on
  std::chrono::nanoseconds launchPause{0};
  std::optional<std::string> replacement;
  std::map<pid_t, std::chrono::nanoseconds> launchedAt;  // boot time once launched, as the agent takes it

  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override {
    std::this_thread::sleep_for(launchPause);
    platform::Result<pid_t> pid = platform::launch(options);
    if (pid) launchedAt[*pid] = platform::bootTimeNow();
    return pid;
  }
  void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) override {
    armedIntervals.push_back(interval.count());
    if (interval > 2s) {
      const std::chrono::nanoseconds due = platform::bootTimeNow() + tickDelay;
      loop_.addOneShotTimer(tickDelay, [this, due, fire = std::move(fire)] {
        tickLateness.push_back(platform::bootTimeNow() - due);
        if (runTicks) return fire();
        loop_.stop();
      });
      return;
    }
    loop_.addOneShotTimer(std::chrono::duration_cast<std::chrono::nanoseconds>(interval), std::move(fire));
  }
  JobEndWatch watchJobEnds(std::function<void(const platform::ChildEnd&)> ended) override {
    loop_.watchChildEnds(std::move(ended));
    return {.watching = true, .handedOn = std::exchange(handedOn, std::nullopt)};
  }
  void collectJobEnds() override { loop_.collectChildEnds(); }
  void checkUpgradedExecutable(std::function<void(std::optional<platform::Error>)> answered) override {
    if (!replacement) return FakeSystem::checkUpgradedExecutable(std::move(answered));
    ++checks;
    check_ = CheckAgentExecutable(loop_, *replacement, std::move(answered));
  }

private:
  platform::RunLoop& loop_;
  platform::OutputRun check_;
};

class JobEndsTest : public ::testing::Test {
protected:
  void SetUp() override {
    bundle = MakeFakeBundle(home.root(), kMainName, "", PENDREL_JOB_CHILD);
    system.bundle = bundle.agentBundle;
    // 03:00:01 local time (UTC here): a tick in the first second of its minute.
    ::setenv("TZ", "UTC", 1);
    system.nows = {UtcInstant(2026, 12, 16, 3, 0, 1)};
  }

  /// Runs the loop until `done` holds or `limit` passes.
  void runUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit = 30s) {
    bool timedOut = false;
    std::function<void()> look = [&] {
      if (done() || timedOut) {
        loop.stop();
        return;
      }
      loop.addOneShotTimer(5ms, look);
    };
    loop.addOneShotTimer(limit, [&] { timedOut = true; });
    loop.addOneShotTimer(0ms, look);
    loop.run();
  }

  /// How long each job that noted its end (JobChild's --exit N MS PATH) ran,
  /// from its launch to its end, by pid.
  std::map<pid_t, std::chrono::nanoseconds> ranFor(const std::string& notes) const {
    std::map<pid_t, std::chrono::nanoseconds> ran;
    std::ifstream in(notes);
    pid_t pid = 0;
    for (long long ended = 0; in >> pid >> ended;)
      if (system.launchedAt.count(pid)) ran[pid] = std::chrono::nanoseconds(ended) - system.launchedAt.at(pid);
    return ran;
  }

  std::vector<platform::LogRecord> linesStarting(const std::string& prefix) const {
    std::vector<platform::LogRecord> found;
    for (const platform::LogRecord& record : records)
      if (record.message.rfind(prefix, 0) == 0) found.push_back(record);
    return found;
  }

  Watchdog watchdog{60};
  TempHome home;
  FakeBundle bundle;
  platform::RunLoop loop;
  LoopSystem system{loop};
  std::vector<platform::LogRecord> records;
  platform::LogCapture capture{[this](const platform::LogRecord& record) { records.push_back(record); }};
};

TEST_F(JobEndsTest, EachOutcomeGivesOneLineWithItsPriorityAndFields) {
  const std::string release = home.root() + "/release";
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     {"ok", "* * * * *", std::vector<std::string>{"--exit", "0"}},
                                     {"three", "* * * * *", std::vector<std::string>{"--exit", "3"}},
                                     {"max", "* * * * *", std::vector<std::string>{"--exit", "255"}},
                                     {"killed", "* * * * *", std::vector<std::string>{"--signal", "9"}},
                                     {"running", "* * * * *", std::vector<std::string>{"--wait-for", release}},
                                 }));
  PDAppDelegate delegate(system);
  delegate.loadSchedule();
  runUntil([&] { return linesStarting("job ").size() >= 4; });

  std::map<std::string, pid_t> pids;
  for (const platform::LogRecord& start : linesStarting("started job "))
    pids[Field(start, F::job)] = NumberField(start, F::pid);
  ASSERT_EQ(pids.size(), 5u);
  const std::string schedule = platform::outsideText(ProductDataFolder(home.dataHome()) + "/schedule.plist");
  const struct {
    const char* job;
    platform::LogPriority priority;
    std::string end;         // the line after "job NAME (pid N) ", up to " after"
    const char* exitStatus;  // "" none
    const char* signal;      // "" none
  } cases[] = {
      {"ok", platform::LogPriority::info, "ended: exit status 0", "0", ""},
      {"three", platform::LogPriority::warning, "failed: exit status 3", "3", ""},
      {"max", platform::LogPriority::warning, "failed: exit status 255", "255", ""},
      {"killed", platform::LogPriority::warning, "failed: killed by signal 9 \\(SIGKILL\\)", "", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    std::vector<platform::LogRecord> ends;
    for (const platform::LogRecord& record : linesStarting("job " + std::string(c.job) + " ")) ends.push_back(record);
    ASSERT_EQ(ends.size(), 1u);
    const platform::LogRecord& end = ends.front();
    EXPECT_THAT(end.message, MatchesRegex("job " + std::string(c.job) + " \\(pid " + std::to_string(pids[c.job]) +
                                          "\\) " + c.end + " after [0-9]+(\\.[0-9])? s"));
    EXPECT_EQ(Field(end, F::messageId),
              LogLineId(c.priority == platform::LogPriority::info ? LogLineKind::jobEnded : LogLineKind::jobFailed));
    EXPECT_EQ(end.priority, c.priority);
    EXPECT_EQ(Field(end, F::job), c.job);
    EXPECT_EQ(NumberField(end, F::pid), pids[c.job]);
    EXPECT_EQ(Field(end, F::schedule), schedule);
    EXPECT_EQ(Field(end, F::exitStatus), c.exitStatus);
    EXPECT_EQ(Field(end, F::signal), c.signal);
    EXPECT_GT(NumberField(end, F::durationUsec), 0);
    EXPECT_LT(NumberField(end, F::durationUsec), 30'000'000);
  }
  // Still running: no end yet, and the next start says so.
  EXPECT_TRUE(linesStarting("job running ").empty());
  records.clear();
  system.nows = {UtcInstant(2026, 12, 16, 3, 1, 1)};
  delegate.loadSchedule();
  const std::vector<platform::LogRecord> again = linesStarting("started job running ");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].message, "started job running (pid " + Field(again[0], F::pid) + "); its run from 03:00 (pid " +
                                  std::to_string(pids["running"]) + ") is still running");
  EXPECT_EQ(NumberField(again[0], F::runningPid), pids["running"]);
  EXPECT_EQ(Field(linesStarting("started job ok ").at(0), F::runningPid), "");

  // Released, both runs end, each once, under its own pid.
  std::ofstream{release};
  runUntil([&] { return linesStarting("job running ").size() >= 2; });
  std::set<pid_t> ended;
  for (const platform::LogRecord& end : linesStarting("job running ")) {
    EXPECT_EQ(Field(end, F::exitStatus), "0");
    ended.insert(NumberField(end, F::pid));
  }
  EXPECT_EQ(ended, (std::set<pid_t>{pids["running"], static_cast<pid_t>(NumberField(again[0], F::pid))}));
}

TEST_F(JobEndsTest, AJobStartedBeforeAnUpgradeEndsInTheNextExecutableWithItsNameAndTime) {
  const std::string release = home.root() + "/release";
  WriteSchedule(home.dataHome(),
                ScheduleXml({{"backup", "* * * * *", std::vector<std::string>{"--wait-for", release}}}));
  pid_t pid = 0;
  {
    // The executable before the upgrade: its tick starts the job, then it
    // hands its table on (the restart itself fails here, as a scripted one).
    PDAppDelegate before(system);
    system.onDisk = platform::ExecutableOnDisk::replaced;
    before.loadSchedule();
    ASSERT_EQ(linesStarting("started job backup").size(), 1u);
    pid = static_cast<pid_t>(NumberField(linesStarting("started job backup").at(0), F::pid));
  }
  ASSERT_THAT(system.handedOver, ::testing::HasSubstr(std::to_string(pid) + " "));
  std::this_thread::sleep_for(300ms);

  // The executable after it, in the same process: the job is its child.
  LoopSystem after(loop);
  after.handedOn = system.handedOver;
  records.clear();
  PDAppDelegate delegate(after);
  std::ofstream{release};
  runUntil([&] { return !linesStarting("job backup ").empty(); });
  const std::vector<platform::LogRecord> ends = linesStarting("job backup ");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_THAT(ends[0].message,
              MatchesRegex("job backup \\(pid " + std::to_string(pid) + "\\) ended: exit status 0 after [0-9.]+ s"));
  EXPECT_EQ(Field(ends[0], F::exitStatus), "0");
  EXPECT_GE(NumberField(ends[0], F::durationUsec), 300'000) << "the time counts from the start before the upgrade";
  EXPECT_TRUE(linesStarting("error").empty());
}

TEST_F(JobEndsTest, AHandedOnTableIsReadAsOutsideInput) {
  // A child of this process that no table names, one that a table names,
  // and entries that must not be trusted.
  const platform::Result<pid_t> unnamed = platform::launch({.path = PENDREL_JOB_CHILD, .arguments = {"--exit", "5"}});
  const platform::Result<pid_t> named = platform::launch({.path = PENDREL_JOB_CHILD, .arguments = {"--exit", "6"}});
  ASSERT_TRUE(unnamed && named);
  const std::string now = std::to_string(platform::bootTimeNow().count());
  const std::string named1 = std::to_string(*named) + " " + now + " 02:59 nightly\n";
  const std::string init = "1 " + now + " 02:59 init\n";                              // refused: init is no job
  const std::string self = std::to_string(::getpid()) + " " + now + " 02:59 self\n";  // no child of its own
  const std::string broken = "12x 5 02:59 broken\n";                                  // refused: no pid
  system.handedOn = "pendrel-running-jobs 1\n" + named1 + init + self + broken;
  PDAppDelegate delegate(system);
  runUntil([&] { return !linesStarting("job ").empty() && !platform::isWaitableChild(*unnamed); });
  std::this_thread::sleep_for(100ms);
  runUntil([] { return true; });

  const std::vector<platform::LogRecord> ends = linesStarting("job ");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(Field(ends[0], F::job), "nightly");
  EXPECT_EQ(NumberField(ends[0], F::pid), *named);
  EXPECT_EQ(Field(ends[0], F::exitStatus), "6");
  // The refused entries are said in one line; the unnamed child's end, and
  // the entry of a pid that is no child, go unsaid.
  ASSERT_EQ(linesStarting("error").size(), 1u);
  EXPECT_THAT(linesStarting("error")[0].message, ::testing::HasSubstr("2 entries"));
  EXPECT_FALSE(platform::isWaitableChild(*unnamed));
}

// A tick of many starts, each slow: the jobs that end among them are timed
// as they end, not when the tick is over.
TEST_F(JobEndsTest, TheEndsThatComeDuringALongTickAreTimedAsTheyCome) {
  constexpr int kFillers = 100;
  const std::string notes = home.root() + "/ends";
  std::vector<JobEntry> jobs = {{"quick", "* * * * *", std::vector<std::string>{"--exit", "0", "300", notes}}};
  for (int i = 0; i < kFillers; ++i)
    jobs.push_back({"f" + std::to_string(i), "* * * * *", std::vector<std::string>{"--exit", "0", "0", notes}});
  WriteSchedule(home.dataHome(), ScheduleXml(jobs));
  system.launchPause = 20ms;
  PDAppDelegate delegate(system);
  const std::chrono::nanoseconds tickStart = platform::bootTimeNow();
  delegate.loadSchedule();
  const std::chrono::nanoseconds tick = platform::bootTimeNow() - tickStart;
  ASSERT_GE(tick, 2s);
  runUntil([&] { return linesStarting("job ").size() == kFillers + 1; });

  ASSERT_EQ(linesStarting("job ").size(), static_cast<std::size_t>(kFillers + 1));
  // Each end is timed at the tick's first look after it: right after the
  // next start, which takes a millisecond or so on an idle machine, and
  // longer on a loaded one; those after the last start, by the loop.
  std::vector<std::chrono::nanoseconds> late;
  const std::map<pid_t, std::chrono::nanoseconds> ran = ranFor(notes);
  for (const platform::LogRecord& end : linesStarting("job ")) {
    SCOPED_TRACE(end.message);
    const auto pid = static_cast<pid_t>(NumberField(end, F::pid));
    ASSERT_TRUE(ran.count(pid));
    EXPECT_EQ(Field(end, F::exitStatus), "0");
    late.push_back(std::chrono::microseconds(NumberField(end, F::durationUsec)) - ran.at(pid));
    EXPECT_GE(late.back(), -1ms);
    EXPECT_LT(late.back(), 500ms) << "timed later than it ended, in a tick of " << tick.count() << " ns";
  }
  std::sort(late.begin(), late.end());
  EXPECT_LT(late[late.size() / 2], 250ms) << "half of the ends are timed a start or more late";
  EXPECT_GE(ran.at(static_cast<pid_t>(NumberField(linesStarting("job quick ").at(0), F::pid))), 300ms);
}

// An upgrade's check asks the replacement for its --version, which takes
// its time or never answers: the run loop goes on meanwhile, so that a job
// that ends during the check is timed as it ends and the next tick comes on
// time (and starts its jobs); the replacement's own end is never a job's.
TEST_F(JobEndsTest, AnUpgradesCheckHoldsUpNeitherTheEndsNorTheTicks) {
  const std::string release = home.root() + "/release";
  const std::string refusedBy = "error: cannot go on in the replaced executable: ";
  const std::string runsOn = "; this agent runs on as it is until another file replaces it";
  const struct {
    const char* why;
    const char* answer;  // PENDREL_STAND_IN_VERSION
    int restarts;
    std::string error;
    std::chrono::milliseconds answeredAfter;
  } cases[] = {
      {"an agent's answer after 4.5 s: the restart, with the jobs running then", "4500 Pendrel 9.9 (stand-in)", 1,
       refusedBy + "execv: Exec format error" + runsOn, 4500ms},
      {"no answer: 5 s, and the existing line", "600000 Pendrel 9.9", 0,
       refusedBy + "it does not run: " + std::string(PENDREL_JOB_CHILD) + ": no answer within 5000 ms" + runsOn,
       5000ms},
      {"another program's answer at once", "0 Dorvane 1.0", 0, refusedBy + "its --version names no agent" + runsOn,
       0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove(release);
    const std::string notes = home.root() + "/ends";
    WriteSchedule(home.dataHome(), ScheduleXml({
                                       {"quick", "* * * * *", std::vector<std::string>{"--exit", "0", "1000", notes}},
                                       {"long", "* * * * *", std::vector<std::string>{"--wait-for", release}},
                                   }));
    ::setenv("PENDREL_STAND_IN_VERSION", c.answer, 1);
    system.onDisk = platform::ExecutableOnDisk::replaced;
    system.replacement = PENDREL_JOB_CHILD;
    system.runTicks = true;
    system.tickDelay = 2s;
    system.restarts = system.checks = 0;
    system.handedOver.clear();
    system.tickLateness.clear();
    system.nows = {UtcInstant(2026, 12, 16, 3, 0, 1), UtcInstant(2026, 12, 16, 3, 0, 1),
                   UtcInstant(2026, 12, 16, 3, 1, 1)};
    system.nowCalls = 0;
    records.clear();
    {
      // Whatever fails, the long runs end, and with them the test.
      const struct Release {
        std::string path;
        ~Release() { std::ofstream{path}; }
      } releaseAtLast{release};
      PDAppDelegate delegate(system);
      const auto checkStart = std::chrono::steady_clock::now();
      delegate.loadSchedule();
      const auto answered = [&] {
        for (const platform::LogRecord& record : records)
          if (record.message.rfind("error", 0) == 0) return true;
        return false;
      };
      runUntil(answered);
      const auto answeredAfter = std::chrono::steady_clock::now() - checkStart;
      // Two more ticks, so that the loop has looked at every end.
      const std::size_t ticks = system.tickLateness.size();
      runUntil([&] { return system.tickLateness.size() >= ticks + 2 && !linesStarting("job quick ").empty(); });

      EXPECT_EQ(system.checks, 1) << "a tick during the check asked again";
      EXPECT_EQ(system.restarts, c.restarts);
      ASSERT_EQ(linesStarting("error").size(), 1u);
      EXPECT_EQ(linesStarting("error")[0].message, c.error);
      EXPECT_GE(answeredAfter, c.answeredAfter);
      EXPECT_LT(answeredAfter, c.answeredAfter + 1s);
      // Each tick came on time, those during the check included, and the
      // second started its jobs.
      EXPECT_GE(system.tickLateness.size(), 2u);
      // A check that held the loop would make them seconds late; a loaded
      // machine wakes the loop a few hundred milliseconds late at worst.
      for (const std::chrono::nanoseconds late : system.tickLateness) EXPECT_LT(late, 500ms);
      std::map<std::string, std::vector<pid_t>> started;  // each job's runs, in order
      std::set<pid_t> pids;
      for (const platform::LogRecord& start : linesStarting("started job ")) {
        const auto pid = static_cast<pid_t>(NumberField(start, F::pid));
        started[Field(start, F::job)].push_back(pid);
        pids.insert(pid);
      }
      ASSERT_EQ(started["quick"].size(), 2u);
      ASSERT_EQ(started["long"].size(), 2u);
      // The first quick run ended during the check: timed then.
      const std::vector<platform::LogRecord> quick =
          linesStarting("job quick (pid " + std::to_string(started["quick"][0]) + ")");
      ASSERT_EQ(quick.size(), 1u);
      const std::map<pid_t, std::chrono::nanoseconds> ran = ranFor(notes);
      ASSERT_TRUE(ran.count(started["quick"][0]));
      EXPECT_GE(ran.at(started["quick"][0]), 1s);
      const long long truth =
          std::chrono::duration_cast<std::chrono::microseconds>(ran.at(started["quick"][0])).count();
      EXPECT_GE(NumberField(quick[0], F::durationUsec), truth - 1'000);
      EXPECT_LT(NumberField(quick[0], F::durationUsec), truth + 500'000) << "timed when the check answered";
      // Only jobs end: the replacement's end is the check's.
      for (const platform::LogRecord& end : linesStarting("job "))
        EXPECT_TRUE(pids.count(static_cast<pid_t>(NumberField(end, F::pid)))) << end.message;
      // The restart hands on the jobs that run at its moment: both long runs,
      // the one that a tick during the check started included.
      if (c.restarts > 0) {
        for (const pid_t pid : started["long"])
          EXPECT_THAT(system.handedOver, ::testing::HasSubstr("\n" + std::to_string(pid) + " "));
      }
      std::ofstream{release};
      runUntil([&] { return linesStarting("job long ").size() == 2 && linesStarting("job quick ").size() == 2; });
      EXPECT_EQ(linesStarting("job ").size(), 4u);
    }
    // The replacement, killed or ended, is collected like every job.
    runUntil([&] {
      std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
      std::string anyChild;
      return !(children >> anyChild);
    });
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    std::string anyChild;
    EXPECT_FALSE(children >> anyChild) << "a child is left, zombie or running";
  }
  ::unsetenv("PENDREL_STAND_IN_VERSION");
}

TEST_F(JobEndsTest, ABurstOfAThousandEndsIsCountedWholeAndTheNextTickComesOnTime) {
  // The sanitizers slow every start manifold; there fewer, still far past
  // the bound on end lines a second.
  constexpr int kJobs = kAddressSanitizer ? 300 : 1000;
  // All end together once the tick is over: those that ended during it
  // would be logged as they ended, a start apart.
  const std::string together = home.root() + "/together";
  ASSERT_EQ(::mkfifo(together.c_str(), 0600), 0);
  std::vector<JobEntry> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back({"j" + std::to_string(i), "* * * * *",
                    std::vector<std::string>{"--exit-with-others", together, std::to_string(i % 2)}});
  WriteSchedule(home.dataHome(), ScheduleXml(jobs));
  system.tickDelay = 3s;
  PDAppDelegate delegate(system);
  delegate.loadSchedule();
  ASSERT_EQ(linesStarting("started job ").size(), static_cast<std::size_t>(kJobs));
  // A writer that opens the pipe, without waiting, wakes every job opening it.
  const int released = ::open(together.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(released, 0);

  const auto count = [&] {
    long long ended = 0;
    for (const platform::LogRecord& record : records)
      ended += record.message.rfind("job ", 0) == 0 ? 1 : NumberField(record, F::unloggedEnds);
    return ended;
  };
  // The next tick stops the loop; then the counts still due come out.
  loop.run();
  runUntil([&] { return count() == kJobs; }, 10s);

  ::close(released);
  EXPECT_EQ(count(), kJobs);
  ASSERT_EQ(system.tickLateness.size(), 1u);
  // Ends kept to their bound of lines a second by waiting would hold the
  // tick for seconds (the burst's lines take 3 to 10 s to go out).
  EXPECT_LT(system.tickLateness[0], 2s) << "the ends held the next tick up";
  // The bound: never more than kEndLinesPerSecond end lines in one second.
  long long lines = 0, counts = 0;
  for (const platform::LogRecord& record : records) {
    lines += record.message.rfind("job ", 0) == 0;
    counts += NumberField(record, F::unloggedEnds) > 0;
  }
  EXPECT_LE(lines, kEndLinesPerSecond * 30);
  EXPECT_GT(counts, 0) << "the ends came within a second or so, past the bound";
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  std::string anyChild;
  EXPECT_FALSE(children >> anyChild) << "a child is left, zombie or running";
}

// ---------------------------------------------------------------------------
// The table's parts
// ---------------------------------------------------------------------------

TEST(JobEndOfTest, AWaitStatusGivesAnExitStatusOrASignal) {
  const struct {
    const char* why;
    int status;
    int exitStatus, signal;
  } cases[] = {
      {"success", 0 << 8, 0, 0},
      {"failure", 3 << 8, 3, 0},
      {"255", 255 << 8, 255, 0},
      {"killed", SIGKILL, -1, SIGKILL},
      {"with a core", SIGSEGV | 0x80, -1, SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const JobEnd end = JobEndOf(c.status, 2'100ms);
    EXPECT_EQ(end.exitStatus, c.exitStatus);
    EXPECT_EQ(end.signal, c.signal);
    EXPECT_EQ(end.duration, 2'100'000us);
  }
  EXPECT_EQ(JobEndOf(0, -5s).duration, 0us) << "a clock that went back";
}

TEST(HandOverTextTest, WhatIsWrittenIsReadBackAndWhatIsNotIsRefused) {
  RunningJobs table([](std::chrono::nanoseconds, std::function<void()>) {});
  platform::LocalTimeFields three, late;
  three.hour = 3;
  late.hour = 23;
  late.minute = 59;
  table.started(4242, {"nightly backup", 5s, three});
  table.started(4243, {"caf\xc3\xa9 \\x1b", 7s, late});
  std::size_t refused = 9;
  const std::vector<HandedOverJob> back = ParseHandOverText(table.handOverText(), 10s, refused);
  EXPECT_EQ(refused, 0u);
  ASSERT_EQ(back.size(), 2u);
  const bool inOrder = back[0].pid == 4242;
  const HandedOverJob& nightly = back[inOrder ? 0 : 1];
  const HandedOverJob& other = back[inOrder ? 1 : 0];
  EXPECT_EQ(nightly.pid, 4242);
  EXPECT_EQ(nightly.job.name, "nightly backup");
  EXPECT_EQ(nightly.job.started, 5s);
  EXPECT_EQ(nightly.job.minute.hour, 3);
  EXPECT_EQ(nightly.job.minute.minute, 0);
  EXPECT_EQ(other.pid, 4243);
  EXPECT_EQ(other.job.name, "caf\xc3\xa9 \\x1b");
  EXPECT_EQ(other.job.started, 7s);
  EXPECT_EQ(other.job.minute.hour, 23);
  EXPECT_EQ(other.job.minute.minute, 59);

  const std::string head = "pendrel-running-jobs 1\n";
  const struct {
    const char* why;
    std::string text;
    std::size_t kept, refused;
  } cases[] = {
      {"no head", "4242 5 03:00 a\n", 0, 1},
      {"another version", "pendrel-running-jobs 2\n4242 5 03:00 a\n", 0, 1},
      {"too long", head + std::string(kMaxHandOverBytes, 'x'), 0, 1},
      {"empty", head, 0, 0},
      {"no line break at the end", head + "4242 5 03:00 a", 1, 0},
      {"pid 1", head + "1 5 03:00 a\n", 0, 1},
      {"pid 0 and negative", head + "0 5 03:00 a\n-7 5 03:00 a\n", 0, 2},
      {"pid past int", head + "99999999999 5 03:00 a\n", 0, 1},
      {"pid with a sign", head + "+42 5 03:00 a\n", 0, 1},
      {"started in the future", head + "42 11000000000 03:00 a\n", 0, 1},
      {"no minute", head + "42 5 a\n", 0, 1},
      {"minute 24:00", head + "42 5 24:00 a\n", 0, 1},
      {"minute 3:00", head + "42 5 3:00 a\n", 0, 1},
      {"no name", head + "42 5 03:00 \n", 0, 1},
      {"a control in the name", head + "42 5 03:00 a\x1b[2Jb\n", 0, 1},
      {"a name too long", head + "42 5 03:00 " + std::string(2049, 'n') + "\n", 0, 1},
      {"the same pid twice", head + "42 5 03:00 a\n42 6 03:01 b\n", 1, 1},
      {"one bad among good", head + "42 5 03:00 a\nbad\n43 5 03:00 b\n", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseHandOverText(c.text, 10s, refused).size(), c.kept);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(HandOverTextTest, ATableTooBigForOneEntryKeepsWhatFitsAndSaysHowManyAreLeftOut) {
  RunningJobs table([](std::chrono::nanoseconds, std::function<void()>) {});
  const std::string longName(1000, 'n');
  for (int i = 0; i < 200; ++i) table.started(1000 + i, {longName, std::chrono::seconds(i), {}});
  std::vector<std::string> errors;
  platform::LogCapture capture([&](std::string_view line) { errors.emplace_back(line); });
  const std::string text = table.handOverText();
  EXPECT_LE(text.size(), kMaxHandOverBytes);
  std::size_t refused = 0;
  const std::vector<HandedOverJob> back = ParseHandOverText(text, 1000s, refused);
  EXPECT_EQ(refused, 0u);
  EXPECT_GT(back.size(), 90u);
  EXPECT_LT(back.size(), 200u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr(std::to_string(200 - back.size()) + " running jobs"));
}

// ---------------------------------------------------------------------------
// The table's decisions, at scripted times
// ---------------------------------------------------------------------------

// Which end gets its own line and which is counted, and what the count's
// line says: ends at scripted boot times, the count's timer fired by hand.
TEST(RunningJobsTest, EndsPastTheBoundOfASecondAreCountedAndSaidOnceASecondLater) {
  const std::string bound = std::to_string(kEndLinesPerSecond);
  const struct {
    const char* why;
    std::vector<int> endsBySecond;  // how many ends in each second, one after the other
    int failing;                    // the last ends, that exit with status 1
    std::size_t lines;              // end lines, one each
    std::size_t timers;             // the count's timers armed
    std::vector<std::string> counts;
    platform::LogPriority countPriority = platform::LogPriority::info;
  } cases[] = {
      {"UpToTheBound", {kEndLinesPerSecond}, 0, 100, 0, {}},
      {"OnePast",
       {kEndLinesPerSecond + 1},
       0,
       100,
       1,
       {"1 job ends past " + bound + " a second not logged one by one: 1 ended, 0 failed"}},
      {"EachSecondHasItsOwnBound", {kEndLinesPerSecond, kEndLinesPerSecond}, 0, 200, 0, {}},
      {"ManyPastOneTimerAndTheFailedOnesCounted",
       {kEndLinesPerSecond + 50},
       20,
       100,
       1,
       {"50 job ends past " + bound + " a second not logged one by one: 30 ended, 20 failed"},
       platform::LogPriority::warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::function<void()>> timers;
    RunningJobs table([&](std::chrono::nanoseconds, std::function<void()> fire) { timers.push_back(std::move(fire)); });
    std::vector<platform::LogRecord> records;
    platform::LogCapture capture([&](const platform::LogRecord& record) { records.push_back(record); });
    int total = 0;
    for (const int ends : c.endsBySecond) total += ends;
    pid_t pid = 100;
    for (std::size_t second = 0; second < c.endsBySecond.size(); ++second)
      for (int i = 0; i < c.endsBySecond[second]; ++i, ++pid) {
        table.started(pid, {"job", 0s, {}});
        const bool fails = pid - 100 >= total - c.failing;
        table.ended({.pid = pid, .status = (fails ? 1 : 0) << 8, .bootTime = std::chrono::seconds(second) + 500ms});
      }
    EXPECT_EQ(records.size(), c.lines);
    ASSERT_EQ(timers.size(), c.timers);
    const std::size_t endLines = records.size();
    for (const auto& fire : timers) fire();
    std::vector<std::string> counts;
    for (std::size_t i = endLines; i < records.size(); ++i) {
      counts.push_back(records[i].message);
      EXPECT_EQ(records[i].priority, c.countPriority);
    }
    EXPECT_EQ(counts, c.counts);
    // Said once: a timer that fired again would find nothing left to say.
    const std::size_t said = records.size();
    for (const auto& fire : timers) fire();
    EXPECT_EQ(records.size(), said);
    EXPECT_EQ(table.size(), 0u);
  }
}

// A start names the job's latest run that still runs, whatever ended
// before it; a start past the table's bound is not kept.
TEST(RunningJobsTest, AStartNamesTheLatestRunOfItsJobStillRunning) {
  const struct {
    const char* why;
    std::vector<pid_t> before;  // runs of "job" started before, in order
    std::vector<pid_t> ended;   // of them, those that ended
    std::optional<pid_t> named;
  } cases[] = {
      {"None", {}, {}, std::nullopt},
      {"OneRunning", {11}, {}, 11},
      {"TheLatestOfTwo", {11, 12}, {}, 12},
      {"TheLatestEnded", {11, 12}, {12}, 11},
      {"AllEnded", {11, 12}, {11, 12}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RunningJobs table([](std::chrono::nanoseconds, std::function<void()>) {});
    platform::LogCapture quiet([](const platform::LogRecord&) {});
    table.started(10, {"another job", 0s, {}});
    for (const pid_t pid : c.before) table.started(pid, {"job", 0s, {}});
    for (const pid_t pid : c.ended) table.ended({.pid = pid, .status = 0, .bootTime = 1s});
    const auto previous = table.started(20, {"job", 1s, {}});
    EXPECT_EQ(previous ? std::optional(previous->first) : std::nullopt, c.named);
  }
  RunningJobs full([](std::chrono::nanoseconds, std::function<void()>) {});
  for (std::size_t i = 0; i < kMaxRunningJobs; ++i) full.started(static_cast<pid_t>(1000 + i), {"job", 0s, {}});
  full.started(static_cast<pid_t>(1000 + kMaxRunningJobs), {"job", 0s, {}});
  EXPECT_EQ(full.size(), kMaxRunningJobs);
}

}  // namespace
