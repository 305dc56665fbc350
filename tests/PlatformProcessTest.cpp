/*
 * Runs real programs through platform::launch and platform::runForOutput and checks what they
 * receive, how failures are reported and whether any child is left behind. For the launch tests a
 * helper program writes its arguments, environment and descriptors to a file, which is polled
 * until complete and parsed into a Report. The tests of collected output drive a RunLoop
 * themselves, with one-shot timers that stop it again. Signal settings, environment and child
 * processes are shared by the whole process, so tests that change them put them back. The last
 * part feeds damaged copies of the test program to platform::checkWholeExecutable.
 */
#include "platform/Process.h"

#include "platform/RunLoop.h"
#include "tests/support/AutomaticReaping.h"
#include "tests/support/TempHome.h"
#include "tests/support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;
using testing_support::ReadWholeFile;
using testing_support::TempFolder;

/// What the stand-in child saw, read back from its report.
struct Report {
  // Entries have their escapes already undone. The order is checked for argv alone.
  std::vector<std::string> argv, env, fds;
};

// Undoes the report's escapes: a backslash before "n" gives a line break, before any other
// character that character itself. An escaped backslash followed by "n" therefore stays a
// backslash and an "n". A lone backslash at the very end is kept.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size())
      out += text[++i] == 'n' ? '\n' : text[i];
    else
      out += text[i];
  }
  return out;
}

/// Waits for the child's report to be complete; a child that never reports
/// fails the test instead of hanging it.
Report waitForReport(const std::string& path) {
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  std::string text = ReadWholeFile(path);
  // The file may be read while the child is still writing, so it counts as complete only once the
  // closing "end" line is there.
  while (text.find("\nend\n") == std::string::npos) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "no report from the child in " << path;
      return {};
    }
    std::this_thread::sleep_for(5ms);
    text = ReadWholeFile(path);
  }
  Report report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Called with the position where the value starts. For arguments that is after the first '=',
    // so "argv[2]=x=y" yields "x=y".
    auto value = [&](std::size_t from) { return unescape(line.substr(from)); };
    if (line.rfind("argv[", 0) == 0)
      report.argv.push_back(value(line.find('=') + 1));
    else if (line.rfind("env=", 0) == 0)
      report.env.push_back(value(4));
    else if (line.rfind("fd=", 0) == 0)
      report.fds.push_back(value(3));
  }
  return report;
}

class ProcessTest : public testing::Test {
protected:
  // As the agent does from its start; otherwise one test's children linger
  // as zombies into the next test's scan.
  void SetUp() override { testing_support::ReapChildrenAutomatically(); }

  /// Launches the stand-in child with `arguments` after its report path.
  Report launchReportChild(std::vector<std::string> arguments, decltype(platform::LaunchOptions::environment) env) {
    // The child takes its first argument as the place for its report, so the path goes in front of
    // the caller's arguments.
    arguments.insert(arguments.begin(), reportPath_);
    auto pid = platform::launch({.path = PENDREL_REPORT_CHILD, .arguments = arguments, .environment = env});
    if (!pid.ok()) {
      // A failed launch is recorded here and an empty Report returned, so the caller does not wait
      // for a file that will not come.
      ADD_FAILURE() << pid.error().message;
      return {};
    }
    EXPECT_GT(*pid, 0);
    return waitForReport(reportPath_);
  }

  TempFolder dir_;
  std::string reportPath_ = dir_.path() + "/report.txt";
};

// A copy of the current entries, each "NAME=value"; the array ends with a null pointer.
std::vector<std::string> ourEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.push_back(*e);
  return entries;
}

TEST_F(ProcessTest, EnvironmentIsInheritedOrReplacedWhole) {
  ::setenv("PENDREL_PROCESS_TEST_MARKER", "inherited", 1);
  // The marker is set before this table is built, because ourEnvironment() takes its snapshot
  // right here and must contain it.
  const struct {
    const char* why;
    // No value and an empty list mean different things: the first passes on our environment, the
    // second gives the child none at all.
    decltype(platform::LaunchOptions::environment) environment;
    std::vector<std::string> expected;
  } cases[] = {
      {"NoneGivenInheritsOurs", std::nullopt, ourEnvironment()},
      {"EmptyGivesNone", std::vector<std::pair<std::string, std::string>>{}, {}},
      {"GivenReplacesOursWhole",
       std::vector<std::pair<std::string, std::string>>{
           {"A", "1"}, {"SPACED", "two words"}, {"EMPTY", ""}, {"EQ", "x=y"}},
       {"A=1", "SPACED=two words", "EMPTY=", "EQ=x=y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A finished report from the previous case would satisfy waitForReport at once, before the new
    // child had written anything.
    std::filesystem::remove(reportPath_);
    Report report = launchReportChild({}, c.environment);
    EXPECT_THAT(report.env, UnorderedElementsAreArray(c.expected));
  }
  ::unsetenv("PENDREL_PROCESS_TEST_MARKER");
}

TEST_F(ProcessTest, ArgumentsArriveUnchangedAfterThePath) {
  // Text that a shell would split, expand or run, and empty arguments, which would get lost if the
  // command were joined into one line.
  const std::vector<std::string> arguments = {"with spaces",
                                              "\"double\" and 'single'",
                                              "$(id)",
                                              "`id`",
                                              "a;b",
                                              "line\nbreak",
                                              "",
                                              "back\\slash",
                                              "*",
                                              "$HOME",
                                              ""};
  Report report = launchReportChild(arguments, std::nullopt);

  // argv[0] is the program's path, followed by the report path that launchReportChild puts in.
  std::vector<std::string> expected = {PENDREL_REPORT_CHILD, reportPath_};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_THAT(report.argv, ElementsAreArray(expected));
}

TEST_F(ProcessTest, OnlyStandardDescriptorsReachTheChild) {
  // Descriptors without close-on-exec, as a careless library would leave them.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int nullFd = ::open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off. The high number
  // shows that the child is cleared of more than the first few descriptors.
  const int highFd = ::fcntl(nullFd, F_DUPFD, 100);
  ASSERT_GE(highFd, 100);

  Report report = launchReportChild({}, std::nullopt);
  // Closed after the report is in, so that all four were open while the child started.
  for (int fd : {pipeFds[0], pipeFds[1], nullFd, highFd}) ::close(fd);
  EXPECT_THAT(report.fds, UnorderedElementsAreArray({"0", "1", "2"}));
}

/// The bit mask that /proc/<pid>/status gives for `field` ("SigIgn").
unsigned long long signalSet(const std::string& status, const std::string& field) {
  // The leading line break ties the match to the start of a line. With it, the colon and the tab
  // add three characters to the field's name before the 16 hex digits begin.
  std::size_t at = status.find("\n" + field + ":\t");
  // A missing field gives all bits set, so a check for zero fails instead of passing unnoticed.
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
}

/// Signals 32 and 33: glibc's posix_spawn leaves them ignored in the child,
/// whatever it is asked; bit n-1 stands for signal n.
constexpr unsigned long long kGlibcInternalSignals = (1ull << 31) | (1ull << 32);

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // A blocked signal and an ignored one both survive exec, unlike a handler, so the child would
  // inherit them unless the launch resets them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {
  }, previousAction{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &previousAction);

  // The program has to stay alive until its status is read. Mask and action are restored right
  // after the launch, before an assertion can leave the test.
  auto pid = platform::launch({.path = "/bin/sleep", .arguments = {"10"}});
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGUSR2, &previousAction, nullptr);
  ASSERT_TRUE(pid.ok()) << pid.error().message;

  // posix_spawn returns after the exec, so the status is already the child's.
  std::string status = ReadWholeFile("/proc/" + std::to_string(*pid) + "/status");
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  EXPECT_THAT(status, testing::HasSubstr("\nSigBlk:\t0000000000000000\n"));
  // Bits for the two signals named above are masked out; every other signal must have its default
  // action.
  EXPECT_EQ(signalSet(status, "SigIgn") & ~kGlibcInternalSignals, 0u) << status;
}

TEST_F(ProcessTest, FailedLaunchIsAnErrorGivingTheReasonWithoutThePath) {
  const std::string notExecutable = dir_.path() + "/plain.txt";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);  // no x bit at all: refused even to root
  const std::string missing = dir_.path() + "/missing";
  const struct {
    const char* why;
    platform::LaunchOptions options;
    std::string message;
    // An errno value in each case. The NUL cases are refused up front, because a C string ends at
    // its first NUL and "a\0b" would reach the program as "a".
    int code;
  } cases[] = {
      {"Missing", {.path = missing}, "No such file or directory", ENOENT},
      {"NotExecutable", {.path = notExecutable}, "Permission denied", EACCES},
      {"Folder", {.path = dir_.path()}, "Permission denied", EACCES},
      {"BareNameIsNotLookedUpInPath", {.path = "true"}, "No such file or directory", ENOENT},
      {"NulInArgument",
       {.path = "/bin/true", .arguments = {std::string("a\0b", 3)}},
       "an argument holds a NUL byte",
       EINVAL},
      {"NulInEnvironmentValue",
       {.path = "/bin/true", .environment = {{{"A", std::string("1\0", 2)}}}},
       "an environment entry holds a NUL byte",
       EINVAL},
      {"NulInEnvironmentName",
       {.path = "/bin/true", .environment = {{{std::string("A\0B", 3), "1"}}}},
       "an environment entry holds a NUL byte",
       EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto pid = platform::launch(c.options);
    // Fatal, since an accepted launch has no error to look at below.
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().message, c.message);
    EXPECT_EQ(pid.error().code, c.code);
  }
}

/// Our children that have ended but not been reaped.
std::vector<pid_t> ourZombies() {
  std::vector<pid_t> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = ReadWholeFile(entry.path().string() + "/stat");
    // "pid (comm) state ppid ...", where comm may hold spaces and parentheses.
    std::size_t close = stat.rfind(')');
    // An entry of /proc that is no process gives no such text and is skipped. Searching from the
    // end matters for a name such as "a) b", where the first parenthesis would end the name too
    // early.
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    // stoi reads the pid at the start of the line and stops at the space after it.
    if (state == 'Z' && parent == ::getpid()) zombies.push_back(std::stoi(stat));
  }
  return zombies;
}

/// Polls for up to two seconds: children that are still ending are not yet
/// counted as lingering.
std::vector<pid_t> zombiesAfterAShortWait() {
  std::vector<pid_t> zombies = ourZombies();
  for (int i = 0; i < 200 && !zombies.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    zombies = ourZombies();
  }
  return zombies;
}

TEST_F(ProcessTest, ZombieScanSeesAChildThatNobodyReaps) {
  // Proves that the scan below can fail: reaping off, one child left alone.
  struct sigaction plain {};
  // With the default action an ended child stays a zombie until somebody waits for it.
  plain.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &plain, nullptr);
  auto pid = platform::launch({.path = "/bin/true"});
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  std::vector<pid_t> zombies;
  // The child needs a moment to end, so the scan is repeated until it finds a zombie or two
  // seconds have passed.
  for (int i = 0; i < 200 && zombies.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    zombies = ourZombies();
  }
  ::waitpid(*pid, nullptr, 0);
  // Back on; then collect whatever else ended while it was off (an earlier
  // test's child may still have been on its way out).
  testing_support::ReapChildrenAutomatically();
  // WNOHANG ends the loop as soon as no ended child is left, even while others still run.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // Contains and not equality, because a child of an earlier test may have become a zombie in the
  // same window.
  EXPECT_THAT(zombies, Contains(*pid));
}

TEST_F(ProcessTest, NoZombieRemainsAfterManyLaunchesWithAutomaticReaping) {
  testing_support::ReapChildrenAutomatically();
  for (int i = 0; i < 200; ++i) {
    auto pid = platform::launch({.path = "/bin/true"});
    ASSERT_TRUE(pid.ok()) << pid.error().message;
  }
  // The last children may still be ending when the loop is done, hence the scan with a grace
  // period.
  EXPECT_THAT(zombiesAfterAShortWait(), IsEmpty());
}

}  // namespace

// A helper program's output through a pipe, collected by a run loop that goes
// on meanwhile: whole, bounded, refused when the program fails, never waited
// for past the time limit (the program is then killed and collected), and its
// end the run's alone, never the loop's callback's.
TEST(RunForOutputTest, OutputStatusAndTimeLimitWhileTheLoopGoesOn) {
  testing_support::Watchdog watchdog(30);
  platform::RunLoop loop;
  std::vector<pid_t> loopEnds;
  // Ends reported here must be those of children started outside runForOutput; the last check of
  // the test compares the list.
  loop.watchChildEnds([&](const platform::ChildEnd& end) { loopEnds.push_back(end.pid); });
  const struct {
    const char* why;
    platform::LaunchOptions options;
    std::chrono::milliseconds timeout;
    std::size_t limit;
    std::optional<std::string> output;  // nullopt: an error
    std::string error;
    // Zero when the program started but ended badly, an errno value when it could not start or ran
    // out of time. An end by a signal shows as status -1 in the message.
    int code;
  } cases[] = {
      {"whole", {.path = "/bin/echo", .arguments = {"a b", "c"}}, 5s, 100, "a b c\n", "", 0},
      {"cut to its limit", {.path = "/bin/echo", .arguments = {"0123456789"}}, 5s, 4, "0123", "", 0},
      {"a failure", {.path = "/bin/false"}, 5s, 100, std::nullopt, "/bin/false: ended with status 1", 0},
      {"killed",
       {.path = "/bin/sh", .arguments = {"-c", "echo half; kill -KILL $$"}},
       5s,
       100,
       std::nullopt,
       "/bin/sh: ended with status -1",
       0},
      {"no such program",
       {.path = "/no/such/program"},
       5s,
       100,
       std::nullopt,
       "/no/such/program: No such file or directory",
       ENOENT},
      {"past its time",
       {.path = "/bin/sleep", .arguments = {"10"}},
       300ms,
       100,
       std::nullopt,
       "/bin/sleep: no answer within 300 ms",
       ETIMEDOUT},
  };
  struct Answer {
    std::optional<platform::Result<std::string>> result;
    std::chrono::steady_clock::duration after{};
  };
  // Sized in advance, so that each callback can fill its own slot, in whatever order the answers
  // come.
  std::vector<Answer> answers(std::size(cases));
  // The runs are kept until the loop is done, because destroying one kills its program and
  // discards its answer.
  std::vector<platform::OutputRun> runs;
  std::size_t answered = 0;
  const auto start = std::chrono::steady_clock::now();
  // All programs are started before the loop runs and so work side by side. The index is captured
  // by value, since the callbacks come after this loop variable is gone.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    runs.push_back(platform::runForOutput(loop, cases[i].options, cases[i].timeout, cases[i].limit,
                                          [&, i](platform::Result<std::string> result) {
                                            answers[i] = {std::move(result), std::chrono::steady_clock::now() - start};
                                            ++answered;
                                          }));
  // Even a program that cannot be started is reported later from the loop, not from inside the
  // call.
  EXPECT_EQ(answered, 0u) << "an answer came before the loop ran";
  // One child of the loop's own beside them, and a timer every 10 ms.
  const platform::Result<pid_t> own = platform::launch({.path = "/bin/true"});
  ASSERT_TRUE(own);
  int ticks = 0;
  // Each timer fires once, so the function arms the next one itself; it captures itself by
  // reference and must outlive the loop's run.
  std::function<void()> tick = [&] {
    ++ticks;
    // Stops when every run has answered and the loop has collected its own child as well; stopping
    // earlier could miss that child's end.
    if (answered == std::size(cases) && !platform::isWaitableChild(*own)) return loop.stop();
    loop.addOneShotTimer(10ms, tick);
  };
  loop.addOneShotTimer(0ms, tick);
  loop.run();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(answers[i].result);
    const platform::Result<std::string>& result = *answers[i].result;
    if (c.output) {
      // A success with output cut at its limit counts as a success: four bytes of "0123456789" are
      // still a result.
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.output);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().code, c.code);
    }
  }
  // The last case sleeps for 10 s with a limit of 300 ms. An answer between these bounds shows
  // that the limit ended it, not the program.
  EXPECT_GE(answers.back().after, 300ms);
  EXPECT_LT(answers.back().after, 5s);
  // Some 30 ticks fit into 300 ms, so five leaves room for a slow machine, yet would not be
  // reached if the loop stood still.
  EXPECT_GE(ticks, 5) << "the loop waited for a program";
  // The killed sleep is collected too; only the loop's own child reached its callback.
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  std::ifstream children;
  std::string anyChild;
  do {
    loop.addOneShotTimer(20ms, [&] { loop.stop(); });
    loop.run();
    // This file lists the children of one thread, and the main thread's id equals the process id.
    // Zombies are listed too.
    children = std::ifstream("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    // A read that finds nothing leaves the string unchanged, so an old entry would otherwise look
    // like a child that is still there.
    anyChild.clear();
  } while (children >> anyChild && std::chrono::steady_clock::now() < giveUp);
  EXPECT_EQ(anyChild, "") << "a child is left, zombie or running";
  EXPECT_EQ(loopEnds, std::vector<pid_t>{*own});
}

TEST(RunForOutputTest, ARunGoneBeforeItsAnswerKillsItsProgramAndNeverAnswers) {
  testing_support::Watchdog watchdog(30);
  platform::RunLoop loop;
  loop.watchChildEnds({});
  bool answered = false;
  {
    // The callback must stay silent for both runs: the first is dropped by the assignment below,
    // the second at the end of the block.
    platform::OutputRun run = platform::runForOutput(loop, {.path = "/bin/sleep", .arguments = {"10"}}, 5s, 100,
                                                     [&](const platform::Result<std::string>&) { answered = true; });
    // Replaced by another run: the first one's program is killed too.
    run = platform::runForOutput(loop, {.path = "/bin/sleep", .arguments = {"10"}}, 5s, 100,
                                 [&](const platform::Result<std::string>&) { answered = true; });
  }
  const auto start = std::chrono::steady_clock::now();
  // Not empty at first, so that the loop runs at least once.
  std::string anyChild = "?";
  // Three seconds is less than the runs' limit of 5 s and the programs' 10 s, so children gone by
  // then were ended by dropping the runs.
  while (!anyChild.empty() && std::chrono::steady_clock::now() - start < 3s) {
    loop.addOneShotTimer(20ms, [&] { loop.stop(); });
    loop.run();
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    anyChild.clear();
    children >> anyChild;
  }
  EXPECT_EQ(anyChild, "") << "a program outlived its run";
  EXPECT_FALSE(answered);
}

TEST(RunForOutputTest, OnlyTheStandardDescriptorsReachTheProgram) {
  testing_support::Watchdog watchdog(30);
  TempFolder dir;
  const std::string reportPath = dir.path() + "/report.txt";
  // These two would be inherited by any child that is not cleared of them.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);  // without close-on-exec
  platform::RunLoop loop;
  loop.watchChildEnds({});
  std::optional<platform::Result<std::string>> answer;
  // Held in a variable, since a discarded run would be killed at once.
  const platform::OutputRun run =
      platform::runForOutput(loop, {.path = PENDREL_REPORT_CHILD, .arguments = {reportPath}}, 5s, 100,
                             [&](platform::Result<std::string> result) {
                               // The answer is stored before the loop is stopped, because it is
                               // read as soon as run() returns.
                               answer = std::move(result);
                               loop.stop();
                             });
  loop.run();
  for (int fd : pipeFds) ::close(fd);
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "no answer");
  // Descriptor 1 leads to the output pipe here, and no further end of that pipe may show up under
  // another number.
  EXPECT_THAT(waitForReport(reportPath).fds, UnorderedElementsAreArray({"0", "1", "2"}));
}

namespace {

// What an upgrade may leave at an executable's path before the agent goes
// on in it: only a whole program for this machine passes.
TEST(CheckWholeExecutableTest, OnlyAWholeProgramForThisMachinePasses) {
  TempFolder dir;
  // The running test program serves as a sample that is sure to suit this machine.
  const std::string whole = ReadWholeFile("/proc/self/exe");
  // Returns a copy with one byte changed. In an ELF header byte 4 holds the class and byte 5 the
  // byte order, each 1 or 2, so 3 minus the value turns one into the other.
  const auto elfWith = [&](std::size_t at, char byte) {
    std::string bytes = whole;
    bytes[at] = byte;
    return bytes;
  };
  const struct {
    const char* why;
    std::string bytes;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      {"this test program, whole", whole, nullptr},
      {"cut to a third", whole.substr(0, whole.size() / 3), "is cut short"},
      {"cut by its last byte", whole.substr(0, whole.size() - 1), "is cut short"},
      {"empty", "", "is no program"},
      {"a script", "#!/bin/sh\nexit 0\n", "is no program"},
      {"another class", elfWith(4, 3 - whole[4]), "another machine"},
      {"another byte order", elfWith(5, 3 - whole[5]), "another machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = dir.path() + "/program";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is checked. It gets no execute permission, which the check does not ask for.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const platform::Result<void> checked = platform::checkWholeExecutable(path);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      // The message is searched for a part of its text, while the code is ENOEXEC for every
      // refusal.
      EXPECT_NE(checked.error().message.find(c.refusal), std::string::npos) << checked.error().message;
      EXPECT_EQ(checked.error().code, ENOEXEC);
    }
  }
}

}  // namespace
