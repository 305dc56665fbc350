// The real agent binary in hostile surroundings that a user's machine can
// give it: a standard error that nobody reads or whose reader has gone,
// closed standard descriptors, a descriptor limit lowered while it runs.
// Whatever happens, the tick goes on starting the due jobs, the agent stays
// up, and it neither blocks nor spins.
//
// These look at the first tick; SurroundingsLaterTicksTest waits for the
// second.
#include "tests/support/AgentScene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::Contains;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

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

}  // namespace
