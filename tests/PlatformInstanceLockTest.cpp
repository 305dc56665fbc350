#include "platform/InstanceLock.h"
#include "platform/OwnFile.h"
#include "platform/Process.h"

#include "tests/support/AgentScene.h"
#include "tests/support/PrivateJournal.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::InstanceLock;
using testing_support::TempFolder;

struct stat Status(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

/// A lock file that no other user can open, and so lock.
void ExpectLockFile(const std::string& path) {
  const struct stat status = Status(path);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());
}

TEST(InstanceLockTest, OneHolderAtATimeAndItsPidForTheOthers) {
  TempFolder dir;
  const std::string path = dir.path() + "/agent.lock";
  {
    // Exactly 0600 even under a umask that would leave the owner less.
    const mode_t oldMask = ::umask(0277);
    platform::Result<InstanceLock> first = InstanceLock::acquire(path);
    ::umask(oldMask);
    ASSERT_TRUE(first) << first.error().message;
    ExpectLockFile(path);
    EXPECT_TRUE(first->isAt(path));
    // Another open description of the same file, as a second process has.
    platform::Result<InstanceLock> second = InstanceLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EWOULDBLOCK) << second.error().message;
    EXPECT_EQ(InstanceLock::recordedHolder(path), ::getpid());
    // A lock moved on is still held.
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(InstanceLock::acquire(path));
  }
  // Given up with its holder; the file stays, and its old content is no lock.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(InstanceLock::acquire(path));
}

TEST(InstanceLockTest, ProgramsTheHolderStartsDoNotHoldIt) {
  TempFolder dir;
  const std::string path = dir.path() + "/agent.lock";
  std::optional<pid_t> child;
  {
    platform::Result<InstanceLock> lock = InstanceLock::acquire(path);
    ASSERT_TRUE(lock);
    platform::Result<pid_t> started = platform::launch({.path = "/bin/sleep", .arguments = {"30"}});
    ASSERT_TRUE(started) << started.error().message;
    child = *started;
  }
  // The holder gave it up while its child still runs: a job that outlives
  // the agent must not keep the next agent out.
  EXPECT_TRUE(InstanceLock::acquire(path));
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
}

/// What may stand at the lock's path before anyone claims it.
struct Entry {
  const char* why;
  void (*plant)(const std::string& path, const std::string& folder);
  const char* refusal;     // what the refusal calls it; nullptr: the file is used as it is
  bool needsRoot = false;  // to make a file of another user's
};

void PlantFile(const std::string& path, mode_t mode) {
  std::ofstream(path) << "4242\n";
  ::chmod(path.c_str(), mode);
}

const Entry kEntries[] = {
    {"a FIFO, which must not block the open",
     [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }, "a FIFO"},
    {"an empty folder", [](const std::string& p, const std::string&) { fs::create_directory(p); }, "a folder"},
    {"a folder with entries",
     [](const std::string& p, const std::string&) {
       fs::create_directory(p);
       std::ofstream(p + "/keep") << "the user's";
     },
     "a folder"},
    {"a dangling link", [](const std::string& p, const std::string& f) { fs::create_symlink(f + "/nowhere", p); },
     "a symbolic link"},
    {"a link to a file of the user's",
     [](const std::string& p, const std::string& f) { fs::create_symlink(f + "/target", p); }, "a symbolic link"},
    {"a socket",
     [](const std::string& p, const std::string&) {
       const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       p.copy(address.sun_path, sizeof address.sun_path - 1);
       (void)!::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
       ::close(s);
     },
     "a socket"},
    {"a file of the user's that others may read", [](const std::string& p, const std::string&) { PlantFile(p, 0644); },
     nullptr},
    {"a file of another user's, as a run through sudo leaves",
     [](const std::string& p, const std::string&) {
       PlantFile(p, 0600);
       (void)!::chown(p.c_str(), testing_support::NobodyUserId(), testing_support::NobodyUserId());
     },
     "another user's file", true},
};

// Only the user or root can put anything in the user's own folder, and only
// they know what it is for: it is named and left where it is, never removed.
TEST(InstanceLockTest, WhatIsNoLockFileIsRefusedAndLeftInPlace) {
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.why);
    if (entry.needsRoot && ::geteuid() != 0) continue;
    TempFolder dir;
    const std::string path = dir.path() + "/agent.lock";
    std::ofstream(dir.path() + "/target") << "the user's";
    entry.plant(path, dir.path());
    const struct stat before = Status(path);
    const std::vector<std::string> entries = testing_support::EntriesBelow(dir.path());

    platform::Result<InstanceLock> lock = InstanceLock::acquire(path);
    if (entry.refusal == nullptr) {
      ASSERT_TRUE(lock) << lock.error().message;
      EXPECT_TRUE(lock->isAt(path));
      EXPECT_EQ(InstanceLock::recordedHolder(path), ::getpid());
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().code, EEXIST);
      EXPECT_EQ(lock.error().message,
                std::string(entry.refusal) + " stands where a lock file goes: remove it (rm -r -- '" + path + "')");
      EXPECT_FALSE(InstanceLock::noLocksHere(lock.error().code));
      // The agent's record is refused alike.
      platform::Result<platform::OwnFile> record = platform::OwnFile::open(path, "a record");
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().message,
                std::string(entry.refusal) + " stands where a record goes: remove it (rm -r -- '" + path + "')");
    }
    EXPECT_EQ(Status(path).st_ino, before.st_ino);
    EXPECT_EQ(testing_support::EntriesBelow(dir.path()), entries);
    EXPECT_EQ(testing_support::ReadWholeFile(dir.path() + "/target"), "the user's");
  }
}

// The refusal gives a command that a user can paste as it is: the path
// quoted for the shell, never cut; where the log would escape or cut the
// path, no command at all.
TEST(InstanceLockTest, TheRefusalsCommandPastesAsItIsOrIsNotThere) {
  const struct {
    const char* why;
    std::string folder;  // below the temporary folder
    bool command;
  } cases[] = {
      {"Spaces", "Dorvane CC/here", true},
      {"AQuote", "Dorvane CC/it's here", true},
      {"ShellWords", "$(touch gotcha); `x` *", true},
      {"ABackslashTheLogWouldDouble", "a\\b", false},
      {"AQuoteAndShellWords", "it's $(touch gotcha)", false},
      {"AControlCharacter", "new\nline", false},
      {"PastTheLogsBound", std::string(200, 'd') + "/" + std::string(60, 'e'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const std::string path = dir.path() + "/" + c.folder + "/agent.lock";
    std::filesystem::create_directories(path);  // a folder where the lock file goes
    const platform::Result<InstanceLock> lock = InstanceLock::acquire(path);
    ASSERT_FALSE(lock);
    const std::string& message = lock.error().message;
    const std::size_t at = message.find("(rm -r -- ");
    ASSERT_EQ(at != std::string::npos, c.command) << message;
    if (!c.command) {
      EXPECT_TRUE(message.ends_with(": remove it")) << message;
      continue;
    }
    ASSERT_TRUE(message.ends_with(")"));
    // Pasted into a shell, it removes that folder and nothing else.
    const std::string command = message.substr(at + 1, message.size() - at - 2);
    EXPECT_EQ(testing_support::RunToEnd({"/bin/sh", "-c", "cd '" + dir.path() + "' && " + command}), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + c.folder));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/gotcha"));
  }
}

// Claimants that race for one lock file, made by the first of them or there
// before: one of them holds the lock and every other finds it held, never a
// lock of a file of its own.
TEST(InstanceLockTest, RacingClaimantsNeverBothHoldALock) {
  for (const bool fileThere : {false, true}) {
    SCOPED_TRACE(fileThere ? "a lock file there before" : "no file there");
    for (int round = 0; round < 3; ++round) {
      TempFolder dir;
      const std::string path = dir.path() + "/agent.lock";
      if (fileThere) PlantFile(path, 0600);
      // Every claimant starts when `start` closes, all at once; each holds
      // what it got until `release` closes, after the parent has counted.
      int start[2], results[2], release[2];
      ASSERT_EQ(::pipe(start), 0);
      ASSERT_EQ(::pipe(results), 0);
      ASSERT_EQ(::pipe(release), 0);
      constexpr int kClaimants = 8;
      std::vector<pid_t> children;
      for (int i = 0; i < kClaimants; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
          ::close(start[1]);
          ::close(release[1]);
          char go;
          (void)!::read(start[0], &go, 1);
          platform::Result<InstanceLock> lock = InstanceLock::acquire(path);
          const char said = lock ? 'L' : lock.error().code == EWOULDBLOCK ? 'B' : 'E';
          (void)!::write(results[1], &said, 1);
          (void)!::read(release[0], &go, 1);
          ::_exit(0);
        }
        children.push_back(child);
      }
      ::close(start[1]);
      std::string said;
      for (int i = 0; i < kClaimants; ++i) {
        char c = 0;
        ASSERT_EQ(::read(results[0], &c, 1), 1);
        said += c;
      }
      ::close(release[1]);
      for (pid_t child : children) ::waitpid(child, nullptr, 0);
      for (int fd : {start[0], results[0], results[1], release[0]}) ::close(fd);
      EXPECT_EQ(std::count(said.begin(), said.end(), 'L'), 1) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), 'B'), kClaimants - 1) << said;
      ExpectLockFile(path);
    }
  }
}

TEST(InstanceLockTest, AFileRemovedWhileHeldNoLongerExcludesAndTheHolderCanTell) {
  TempFolder dir;
  const std::string path = dir.path() + "/agent.lock";
  std::optional<InstanceLock> holder(InstanceLock::acquire(path).value());
  fs::remove(path);
  EXPECT_FALSE(holder->isAt(path));
  platform::Result<InstanceLock> next = InstanceLock::acquire(path);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(next->isAt(path));
  EXPECT_FALSE(holder->isAt(path));
  EXPECT_EQ(InstanceLock::acquire(path).error().code, EWOULDBLOCK);
}

TEST(InstanceLockTest, AMissingFolderIsAnError) {
  TempFolder dir;
  const struct {
    const char* why;
    std::string path;
    int code;
  } cases[] = {
      {"a missing folder above", dir.path() + "/missing/agent.lock", ENOENT},
      {"a file where the folder should be", dir.path() + "/file/agent.lock", ENOTDIR},
  };
  std::ofstream(dir.path() + "/file") << "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<InstanceLock> lock = InstanceLock::acquire(c.path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, c.code) << lock.error().message;
    EXPECT_FALSE(InstanceLock::noLocksHere(lock.error().code));
  }
}

TEST(InstanceLockTest, OnlyTheErrorsOfAFileSystemWithoutLocksMeanNoLocksHere) {
  const struct {
    int code;
    bool noLocks;
  } cases[] = {
      {ENOLCK, true},  {EOPNOTSUPP, true}, {ENOSYS, true},  {EWOULDBLOCK, false},
      {EEXIST, false}, {EACCES, false},    {ENOENT, false}, {ESTALE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.code));
    EXPECT_EQ(InstanceLock::noLocksHere(c.code), c.noLocks);
  }
}

// A folder that the user may not write is said as such, not as whatever the
// look at the path after the failed open left in errno.
TEST(InstanceLockTest, AFolderThatMayNotBeWrittenIsSaidSo) {
  TempFolder dir;
  const std::string folder = dir.path() + "/read-only";
  fs::create_directory(folder);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0555);
  const std::string path = folder + "/agent.lock";
  // As nobody when the test runs as root, whom no mode stops.
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    const uid_t nobody = testing_support::NobodyUserId();
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      ::_exit(2);
    const platform::Result<InstanceLock> lock = InstanceLock::acquire(path);
    const platform::Result<platform::OwnFile> record = platform::OwnFile::open(path, "a record");
    const std::string expected = "open " + path + ": Permission denied";
    for (const platform::Error& error : {lock.error(), record.error()}) {
      if (error.code != EACCES || error.message != expected) {
        std::fprintf(stderr, "got %d: %s\n", error.code, error.message.c_str());
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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

}  // namespace
