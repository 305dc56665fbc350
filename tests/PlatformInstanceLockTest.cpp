#include "platform/InstanceLock.h"
#include "platform/Process.h"
#include "platform/UserFolders.h"

#include "tests/support/AgentScene.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::InstanceLock;
using testing_support::TempFolder;
using testing_support::TempHome;

TEST(InstanceLockTest, OneHolderAtATimeAndItsPidForTheOthers) {
  TempFolder dir;
  const std::string path = dir.path() + "/agent.lock";
  {
    platform::Result<InstanceLock> first = InstanceLock::tryLock(path);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
    // Another open description of the same file, as a second process has.
    platform::Result<InstanceLock> second = InstanceLock::tryLock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EWOULDBLOCK) << second.error().message;
    EXPECT_EQ(InstanceLock::recordedHolder(path), ::getpid());
    // A lock moved on is still held.
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(InstanceLock::tryLock(path));
  }
  // Given up with its holder; the file stays, and its old content is no lock.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(InstanceLock::tryLock(path));
}

TEST(InstanceLockTest, ProgramsTheHolderStartsDoNotHoldIt) {
  TempFolder dir;
  const std::string path = dir.path() + "/agent.lock";
  std::optional<pid_t> child;
  {
    platform::Result<InstanceLock> lock = InstanceLock::tryLock(path);
    ASSERT_TRUE(lock);
    platform::Result<pid_t> started = platform::launch({.path = "/bin/sleep", .arguments = {"30"}});
    ASSERT_TRUE(started) << started.error().message;
    child = *started;
  }
  // The holder gave it up while its child still runs: a job that outlives
  // the agent must not keep the next agent out.
  EXPECT_TRUE(InstanceLock::tryLock(path));
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
}

TEST(InstanceLockTest, ANonFileAtThePathIsRefused) {
  TempFolder dir;
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "";
  fs::create_symlink(target, dir.path() + "/link");
  fs::create_directory(dir.path() + "/folder");
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  const struct {
    const char* why;
    const char* name;
    int code;
  } cases[] = {
      {"a symbolic link, even to a file", "link", ELOOP},
      {"a folder", "folder", EISDIR},
      {"a FIFO, which must not block the open", "fifo", EINVAL},
      {"a missing folder above", "missing/agent.lock", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<InstanceLock> lock = InstanceLock::tryLock(dir.path() + "/" + c.name);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, c.code) << lock.error().message;
  }
}

TEST(InstanceLockTest, RecordedHolderReadsOnlyAPid) {
  TempFolder dir;
  const struct {
    const char* why;
    std::optional<std::string> content;
    std::optional<pid_t> holder;
  } cases[] = {
      {"as the holder writes it", "4242\n", 4242}, {"without the line end", "17", 17},
      {"no file", std::nullopt, std::nullopt},     {"not written yet", "", std::nullopt},
      {"no number", "pid\n", std::nullopt},        {"zero", "0\n", std::nullopt},
      {"negative", "-5\n", std::nullopt},          {"followed by more", "12 13\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = dir.path() + "/lock";
    fs::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    EXPECT_EQ(InstanceLock::recordedHolder(path), c.holder);
  }
}

TEST(RuntimeFolderTest, OnlyAnAbsoluteFolderOfTheUsersOwn) {
  TempHome home;
  const std::string folder = home.root() + "/run";
  fs::create_directory(folder);
  std::ofstream(home.root() + "/file") << "";
  const struct {
    const char* why;
    std::optional<std::string> value;
    std::optional<std::string> expected;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"relative", "run", std::nullopt},
      {"missing", home.root() + "/none", std::nullopt},
      {"a file", home.root() + "/file", std::nullopt},
      {"the user's folder", folder, folder},
      {"with a trailing slash", folder + "/", folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.value)
      ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::runtimeFolder(), c.expected);
  }
  // Another user's folder would let that user hold the lock or plant files.
  if (::geteuid() == 0) {
    const uid_t nobody = testing_support::NobodyUserId();
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    EXPECT_EQ(platform::runtimeFolder(), std::nullopt);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
