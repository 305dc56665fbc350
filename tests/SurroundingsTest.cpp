// The real agent binary in hostile surroundings that a user's machine can
// give it: a standard error that nobody reads or whose reader has gone,
// closed standard descriptors, a descriptor limit lowered while it runs.
// Whatever happens, the tick goes on starting the due jobs, the agent stays
// up, and it neither blocks nor spins.
//
// These look at the first tick; SurroundingsLaterTicksTest waits for the
// second.
#include "Pendrel/EvaluatedRecord.h"
#include "Pendrel/RunningJobs.h"
#include "platform/Application.h"
#include "tests/support/AgentScene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::Contains;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SurroundingsTest : public SceneTest {};

TEST_F(SurroundingsTest, AStandardErrorThatTakesNothingNeverStopsTheTick) {
  // Enough error lines ahead of the last job to fill a pipe of one page many
  // times over.
  Scene unread, readerGone;
  const StandardErrorPipe unreadPipe(StandardErrorKind::pipeNeverRead);
  const StandardErrorPipe goneReaderPipe(StandardErrorKind::pipeWithoutReader);
  StartWithStandardError(unread, unreadPipe, 300);
  StartWithStandardError(readerGone, goneReaderPipe, 300);
  for (Scene* s : {&unread, &readerGone}) {
    SCOPED_TRACE(s == &unread ? "a pipe never read" : "a pipe whose reader has gone");
    ASSERT_TRUE(WaitFor([&] { return s->starts().size() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(s->starts()[0].argv.at(1), "--last");
    EXPECT_TRUE(s->agent->alive());
    // The job still starts with every signal at its default: SIGPIPE is
    // ignored by the agent alone.
    EXPECT_EQ(std::stoull(s->starts()[0].ignoredSignals, nullptr, 16) & ~kGlibcInternalSignals, 0u);
  }
}

TEST_F(SurroundingsTest, ClosedStandardDescriptorsAreOpenedOnDevNullFirst) {
  Scene scene;
  WriteSchedule(scene.dataHome, ScheduleXml({{"job", "* * * * *", std::vector<std::string>{"--job"}}}));
  scene.start(std::nullopt, [] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
  });
  ASSERT_TRUE(WaitFor([&] { return scene.starts().size() == 1; }, std::chrono::seconds(10)));
  // The job gets three standard streams...
  const std::vector<std::string> fds = scene.starts()[0].fds;
  for (const char* fd : {"0", "1", "2"}) EXPECT_THAT(fds, Contains(fd));
  // ...and the agent's own descriptors (its timer and wake-up among them,
  // made after the first tick) took none of their numbers.
  ASSERT_TRUE(WaitFor([&] { return fs::exists("/proc/" + std::to_string(scene.agent->pid()) + "/fd/3"); },
                      std::chrono::seconds(5)));
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    const std::string link = "/proc/" + std::to_string(scene.agent->pid()) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(fs::read_symlink(link), "/dev/null");
  }
  EXPECT_TRUE(scene.agent->alive());
}

/// Processor time of a process so far, from /proc/<pid>/stat.
std::chrono::milliseconds ProcessorTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

TEST_F(SurroundingsTest, AWaitThatKeepsFailingNeitherSpinsNorFloodsTheLog) {
  Scene scene;
  scene.start();
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(scene.productFolder()); }, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitForIdle(scene.agent->pid(), std::chrono::seconds(10)));
  // The window below must not hold the tick at second 1 of a minute: that
  // tick's read of the schedule fails too and says so in a line of its own.
  while (std::time(nullptr) % 60 < 3 || std::time(nullptr) % 60 > 52)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One descriptor at most: the run loop's wait on two fails with EINVAL.
  const rlimit one{1, 1};
  // Stopped and continued, the wait starts over and meets the new limit.
  ::kill(scene.agent->pid(), SIGSTOP);
  ASSERT_EQ(::prlimit(scene.agent->pid(), RLIMIT_NOFILE, &one, nullptr), 0);
  ::kill(scene.agent->pid(), SIGCONT);
  const auto before = ProcessorTime(scene.agent->pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto used = ProcessorTime(scene.agent->pid()) - before;

  EXPECT_TRUE(scene.agent->alive());
  EXPECT_LT(used, std::chrono::milliseconds(300)) << "the loop spins";
  EXPECT_THAT(scene.lines(), ::testing::ElementsAre("error: poll: Invalid argument"));
}

/// A tmpfs of `size` at `folder` while it lives (root only; `mounted` says).
class SmallFileSystem {
public:
  SmallFileSystem(const std::string& folder, const char* size) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = std::string("size=") + size + ",mode=0755";
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted) why = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  /// Leaves no block free.
  void fill() const {
    const int fd = ::open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
  }
  bool mounted = false;
  std::string why;

private:
  std::string folder_;
};

/// The record of the minute before `minute`, as the agent's block holds it.
std::string RecordOfMinuteBefore(std::chrono::sys_time<std::chrono::minutes> minute) {
  const platform::Instant wall = minute - std::chrono::seconds(30);
  EvaluatedRecord record{.minute = (minute - std::chrono::minutes(1)).time_since_epoch().count(),
                         .startsDone = true,
                         .agent = 1,
                         .clocks = {.wall = wall,
                                    .monotonic = std::chrono::seconds(1),
                                    .bootTime = std::chrono::seconds(1),
                                    .local = platform::localTimeFields(wall),
                                    .boot = {}},
                         .owed = {}};
  std::string block = RecordText(record);
  block.resize(kRecordBlockSize, '\0');
  return block;
}

// A full disk under the data folder, and the agent restarted in the same
// minute: no job ever starts twice. With no record there yet, nothing can be
// written, so no agent starts the job and each names it missed; with the
// record's block there, writing it needs no new room, and the job starts once.
TEST_F(SurroundingsTest, AFullDiskNeverStartsAMinuteTwice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small tmpfs under the data folder";
  const struct {
    const char* why;
    bool recordThere;
    std::size_t starts;
    const char* error;  // of each agent; nullptr: none
  } cases[] = {
      {"no record yet: nothing can be written", false, 0,
       "error when writing the record of evaluated minutes: fallocate "},
      {"a record there: its block takes no new room", true, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scene scene;
    SmallFileSystem disk(scene.dataHome, "256k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why;
    WriteSchedule(scene.dataHome, EveryMinute("--due"));
    const auto minute = WaitForTimeLeftInMinute(20s);
    if (c.recordThere)
      std::ofstream(scene.productFolder() + "/com.kelvra.DorvanePG12.Pendrel.evaluated", std::ios::binary)
          << RecordOfMinuteBefore(minute);
    disk.fill();
    for (int agent = 0; agent < 2; ++agent) {
      SCOPED_TRACE(agent == 0 ? "the first agent" : "restarted in the same minute");
      if (agent == 1) {
        ::kill(scene.agent->pid(), SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return scene.agent->exitStatus().has_value(); }, 10s));
      }
      scene.start();
      // In the run loop's wait: its tick is over.
      ASSERT_TRUE(WaitForIdle(scene.agent->pid(), 10s)) << ::testing::PrintToString(scene.agent->allLogLines());
      std::this_thread::sleep_for(500ms);  // as long as a started job takes to report itself
      const std::vector<std::string> errors = scene.lines();
      if (c.error) {
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_THAT(errors[0], ::testing::StartsWith(c.error));
        EXPECT_THAT(errors[0], ::testing::HasSubstr("No space left on device; until it can be written no job starts"));
        EXPECT_THAT(scene.agent->allLogLines(), Contains(::testing::EndsWith("(unrecorded)")));
      } else {
        EXPECT_THAT(errors, IsEmpty());
      }
    }
    ExpectSameMinute(minute);
    EXPECT_EQ(scene.starts().size(), c.starts);
  }
}

// PENDREL_RUNNING_JOBS hands the running jobs to the agent's upgraded
// executable in the same process. Left to the agent by whoever started it
// (inherited through their exec), it names children the agent never started:
// without the token of the very process that set it, it is refused with one
// line, and no end is logged for them.
TEST_F(SurroundingsTest, RunningJobsAreTakenOverOnlyFromThisProcesssOwnExecutable) {
  const struct {
    const char* why;
    std::function<std::string()> token;  // in the child, before its exec; nullopt: none
    bool taken;
  } cases[] = {
      {"no token", nullptr, false},
      {"another process's token", [] { return "1 12345 " + platform::bootIdentity(); }, false},
      {"this process's token, as the agent sets it before its exec", [] { return platform::processToken(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scene scene;
    WriteSchedule(scene.dataHome, ScheduleXml({{"job", "0 0 1 1 *", std::vector<std::string>{"--never"}}}));
    scene.start(std::nullopt, [&] {
      // A child of the process that the agent becomes, ending two seconds on.
      const pid_t child = ::fork();
      if (child == 0) {
        ::sleep(2);
        ::_exit(0);
      }
      RunningJobs table([](std::chrono::nanoseconds, std::function<void()>) {});
      (void)table.started(child, {"handed", platform::bootTimeNow(), platform::localTimeFields(platform::now())});
      ::setenv("PENDREL_RUNNING_JOBS", table.handOverText().c_str(), 1);
      if (c.token) ::setenv("PENDREL_RUNNING_JOBS_FROM", c.token().c_str(), 1);
    });
    const auto ended = [&] {
      const std::vector<std::string> all = scene.agent->allLogLines();
      return std::any_of(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("job handed ("); });
    };
    EXPECT_EQ(WaitFor(ended, 6s), c.taken) << ::testing::PrintToString(scene.agent->allLogLines());
    EXPECT_TRUE(scene.agent->alive());
    if (c.taken)
      EXPECT_THAT(scene.lines(), IsEmpty());
    else
      EXPECT_THAT(scene.lines(), ::testing::ElementsAre("error: PENDREL_RUNNING_JOBS was not handed on by this agent's "
                                                        "executable before an upgrade; its jobs are not taken over"));
  }
}

}  // namespace
