// pendrel-schedule --notify as it runs for a user: the real program follows
// a real journald (the test's own, in a private mount namespace: root only)
// and calls Notify on a real session bus (dbus-daemon, the test's own) where
// a stand-in notification server records each call. Then the surroundings
// fail: no bus, no service, a server that never answers, a bus that goes
// away and comes back; each case checks the calls made, and that the
// notifier said so in one line and went on.
#include "Pendrel/LogLines.h"
#include "pendrel-schedule/NotifyBus.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/JournalLines.h"
#include "tests/support/PrivateJournal.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using inspector::kCallTimeout;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

/// Long enough for a burst's hold to end and show anything it held.
constexpr auto kHoldAndSome = inspector::kHold + 1s;

/// One recorded Notify call.
struct Call {
  unsigned replaces = 0;
  int urgency = -1;
  std::string summary, body;
};

std::vector<Call> ReadCalls(const std::string& path) {
  std::vector<Call> calls;
  for (const std::string& line : Lines(path)) {
    std::istringstream fields(line);
    Call call;
    std::string replaces, urgency;
    std::getline(fields, replaces, '\t');
    std::getline(fields, urgency, '\t');
    std::getline(fields, call.summary, '\t');
    std::getline(fields, call.body);
    call.replaces = static_cast<unsigned>(std::stoul(replaces));
    call.urgency = std::stoi(urgency);
    calls.push_back(call);
  }
  return calls;
}

/// What one case has in its namespace: journald, maybe a bus and a server,
/// and the notifier.
class Scene {
public:
  explicit Scene(std::string out) : out_(std::move(out)), bus_(out_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  std::string record() const { return out_ + "/record"; }
  std::string schedule() const { return platform::outsideText(out_ + "/schedule.plist"); }
  std::size_t calls() const { return Lines(record()).size(); }
  std::string said() const { return ReadWholeFile(out_ + "/notifier.err"); }

  bool startBus() { return bus_.start(); }
  void stopBus() { bus_.stop(); }
  bool startServer(bool silent = false) {
    const std::string ready = out_ + "/server.out";
    fs::remove(ready);
    server_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{PENDREL_NOTIFICATION_SERVER, record(), silent ? "silent" : "answers"}, ready,
        out_ + "/server.err");
    return WaitFor([&] { return ReadWholeFile(ready).find("ready") != std::string::npos; }, 10s);
  }
  void stopServer() { server_.reset(); }
  /// startNotifier - The program, and a wait until it follows.
  bool startNotifier() {
    notifier_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{PENDREL_SCHEDULE_EXE, "--notify", "--file", out_ + "/schedule.plist"},
        out_ + "/notifier.out", out_ + "/notifier.err");
    return WaitForFollowing(notifier_->pid());
  }
  bool notifierAlive() const { return ::kill(notifier_->pid(), 0) == 0; }
  /// cpu - The notifier's time on a CPU so far (utime + stime).
  std::chrono::milliseconds cpu() const {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(notifier_->pid()) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long long user = 0, system = 0;
    fields >> user >> system;
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  /// idles - Whether the notifier takes next to no CPU for a while: it
  /// waits, and does not spin.
  bool idles(std::chrono::milliseconds span) const {
    const auto before = cpu();
    std::this_thread::sleep_for(span);
    return cpu() - before < span / 10;
  }
  bool fail(const std::string& job, int status = 3) {
    return SendAgentLine(
        JobEndLine(job, schedule(), 4242, {.exitStatus = status, .signal = 0, .duration = 2'100'000us}));
  }
  bool waitCalls(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return calls() >= count; }, timeout);
  }
  bool waitSaid(const std::string& text) const {
    return WaitFor([&] { return said().find(text) != std::string::npos; }, 10s);
  }

private:
  std::string out_;
  TestSessionBus bus_;
  std::unique_ptr<ChildProgram> server_, notifier_;
};

class NotifyBusTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for journald needs root";
    if (!fs::exists(kJournaldPath)) GTEST_SKIP() << "systemd-journald missing";
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon missing (apt-get install dbus-daemon)";
  }
  /// Runs `body` in a child with its own journald; false when skipped.
  void inScene(const std::function<int(Scene&)>& body) {
    const int status = RunInChild(out.path(), [&] {
      pid_t journald = -1;
      if (const int started = StartPrivateJournald(journald, out.path() + "/journald-pid"); started != 0)
        return started;
      int result = 0;
      {
        Scene scene(out.path());
        result = body(scene);
      }
      StopJournald(journald);
      return result;
    });
    if (NoPrivateNamespace(status)) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << "; the notifier said:\n"
                                      << ReadWholeFile(out.path() + "/notifier.err");
    calls = ReadCalls(out.path() + "/record");
    said = ReadWholeFile(out.path() + "/notifier.err");
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  TempFolder out;
  std::vector<Call> calls;
  std::string said;
};

// Starts, successes, the agent's own lines and another schedule's failure
// notify nothing; this schedule's failure makes exactly one call.
TEST_F(NotifyBusTest, AFailedJobIsOneNotifyCall) {
  inScene([](Scene& scene) {
    if (!scene.startBus() || !scene.startServer()) return 30;
    if (!scene.startNotifier()) return 31;
    const std::string schedule = scene.schedule();
    if (!SendAgentLine(AgentStartedLine("1.4.0", schedule)) ||
        !SendAgentLine(JobStartedLine("nightly-backup", schedule, 4242)) ||
        !SendAgentLine(JobEndLine("nightly-backup", schedule, 4242, {.exitStatus = 0, .signal = 0, .duration = 1s})) ||
        !SendAgentLine(JobEndLine("nightly-backup", "/elsewhere/schedule.plist", 4243,
                                  {.exitStatus = 1, .signal = 0, .duration = 1s})) ||
        !scene.fail("nightly-backup"))
      return 32;
    if (!scene.waitCalls(1, 10s)) return 33;
    std::this_thread::sleep_for(2s);  // nothing more comes
    return 0;
  });
  ASSERT_EQ(calls.size(), 1u) << said;
  EXPECT_EQ(calls[0].summary, "Pendrel: job nightly-backup failed");
  EXPECT_THAT(calls[0].body, HasSubstr("failed: exit status 3 after 2.1 s"));
  EXPECT_THAT(calls[0].body, HasSubstr("the run of "));
  EXPECT_EQ(calls[0].urgency, 1);
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(said, "");
}

// A hundred failures at once, one with markup in its name: one notification
// on the desktop, whose last form counts them all; every later call
// replaces the first.
TEST_F(NotifyBusTest, ABurstIsOneSummary) {
  inScene([](Scene& scene) {
    if (!scene.startBus() || !scene.startServer()) return 30;
    if (!scene.startNotifier()) return 31;
    for (int i = 0; i < 100; ++i)
      if (!scene.fail(i == 0 ? "<i>bad</i> & \"worse\"" : "job-" + std::to_string(i))) return 32;
    const auto all = [&] {
      const std::vector<Call> calls = ReadCalls(scene.record());
      return !calls.empty() && calls.back().summary == "Pendrel: 100 jobs failed";
    };
    if (!WaitFor(all, 20s)) return 33;
    std::this_thread::sleep_for(kHoldAndSome);
    return 0;
  });
  ASSERT_FALSE(calls.empty());
  EXPECT_LE(calls.size(), 2u) << said;
  EXPECT_EQ(calls.front().replaces, 0u);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].replaces, 1u);
  EXPECT_EQ(calls.back().summary, "Pendrel: 100 jobs failed");
  EXPECT_THAT(calls.back().body, HasSubstr("&lt;i&gt;bad&lt;/i&gt; &amp; &quot;worse&quot;"));
  EXPECT_THAT(calls.back().body, HasSubstr("and 95 more"));
}

// No bus at first: one line, a failure meanwhile, waited for without
// spinning; then the bus comes, the failure goes once, and the notifier says
// that the bus is back.
TEST_F(NotifyBusTest, NoBusWaitsForOne) {
  inScene([](Scene& scene) {
    if (!scene.startNotifier()) return 31;
    if (!scene.waitSaid("no session bus")) return 32;
    if (!scene.fail("nightly-backup")) return 33;
    if (!scene.idles(1500ms)) return 37;
    if (!scene.startBus() || !scene.startServer()) return 30;
    if (!scene.waitCalls(1, 20s)) return 34;
    std::this_thread::sleep_for(1s);
    return scene.notifierAlive() ? 0 : 35;
  });
  ASSERT_EQ(calls.size(), 1u) << said;
  EXPECT_EQ(calls[0].summary, "Pendrel: job nightly-backup failed");
  EXPECT_EQ(count(said, "no session bus"), 1u) << said;
  EXPECT_THAT(said, HasSubstr("the session bus is back"));
}

// A bus without a notification service: one line, a wait without
// spinning; the service's arrival sends what waited.
TEST_F(NotifyBusTest, NoServiceWaitsForOne) {
  inScene([](Scene& scene) {
    if (!scene.startBus()) return 30;
    if (!scene.startNotifier()) return 31;
    if (!scene.fail("a")) return 32;
    if (!scene.waitSaid("no notification service")) return 33;
    if (!scene.idles(1s)) return 37;
    if (!scene.startServer()) return 35;
    if (!scene.waitCalls(1, 10s)) return 36;
    std::this_thread::sleep_for(1s);
    return 0;
  });
  ASSERT_EQ(calls.size(), 1u) << said;
  EXPECT_EQ(calls[0].summary, "Pendrel: job a failed");
  EXPECT_EQ(count(said, "no notification service"), 1u) << said;
  EXPECT_THAT(said, HasSubstr("a notification service runs now"));
}

// A server that never answers: the call times out, the notifier says so
// once, and the next failure still goes; a call that timed out (perhaps
// shown all the same) is never sent again.
TEST_F(NotifyBusTest, AServerThatNeverAnswersHoldsNothingUp) {
  inScene([](Scene& scene) {
    if (!scene.startBus() || !scene.startServer(true)) return 30;
    if (!scene.startNotifier()) return 31;
    if (!scene.fail("a") || !scene.waitCalls(1, 5s)) return 32;
    std::this_thread::sleep_for(1s);
    if (!scene.fail("b") || !scene.waitCalls(2, 20s)) return 33;
    if (!scene.waitSaid("failed a notification")) return 34;
    // The second call times out too: neither is sent again.
    std::this_thread::sleep_for(kCallTimeout + 3s);
    return scene.notifierAlive() ? 0 : 35;
  });
  ASSERT_EQ(calls.size(), 2u) << said;
  EXPECT_EQ(calls[0].summary, "Pendrel: job a failed");
  EXPECT_EQ(calls[1].summary, "Pendrel: 2 jobs failed");
  EXPECT_EQ(count(said, "failed a notification"), 1u) << said;
}

// The bus goes away and comes back: one line each way, and what failed in
// between goes once the bus is back; nothing is sent twice.
TEST_F(NotifyBusTest, ABusThatGoesAwayAndComesBack) {
  inScene([](Scene& scene) {
    if (!scene.startBus() || !scene.startServer()) return 30;
    if (!scene.startNotifier()) return 31;
    if (!scene.fail("a") || !scene.waitCalls(1, 5s)) return 32;
    scene.stopServer();
    scene.stopBus();
    if (!scene.waitSaid("the session bus went away")) return 33;
    if (!scene.fail("b")) return 34;
    std::this_thread::sleep_for(500ms);
    if (!scene.startBus() || !scene.startServer()) return 35;
    if (!scene.waitCalls(2, 20s)) return 36;
    std::this_thread::sleep_for(kHoldAndSome);
    return 0;
  });
  ASSERT_EQ(calls.size(), 2u) << said;
  EXPECT_EQ(calls[0].summary, "Pendrel: job a failed");
  EXPECT_THAT(calls[1].summary, HasSubstr("failed"));
  EXPECT_THAT(calls[1].body, HasSubstr("job b failed"));
  EXPECT_EQ(count(said, "went away"), 1u) << said;
  EXPECT_THAT(said, HasSubstr("the session bus is back"));
}

}  // namespace
