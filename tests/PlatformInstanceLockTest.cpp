#include "platform/InstanceLock.h"
#include "platform/Process.h"

#include "tests/support/AgentScene.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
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
using Wait = InstanceLock::Wait;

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
    platform::Result<InstanceLock> first = InstanceLock::acquire(path, Wait::no);
    ::umask(oldMask);
    ASSERT_TRUE(first) << first.error().message;
    ExpectLockFile(path);
    EXPECT_TRUE(first->isAt(path));
    // Another open description of the same file, as a second process has.
    platform::Result<InstanceLock> second = InstanceLock::acquire(path, Wait::no);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EWOULDBLOCK) << second.error().message;
    EXPECT_EQ(InstanceLock::recordedHolder(path), ::getpid());
    // A lock moved on is still held.
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(InstanceLock::acquire(path, Wait::no));
  }
  // Given up with its holder; the file stays, and its old content is no lock.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(InstanceLock::acquire(path, Wait::no));
}

TEST(InstanceLockTest, ProgramsTheHolderStartsDoNotHoldIt) {
  TempFolder dir;
  const std::string path = dir.path() + "/agent.lock";
  std::optional<pid_t> child;
  {
    platform::Result<InstanceLock> lock = InstanceLock::acquire(path, Wait::no);
    ASSERT_TRUE(lock);
    platform::Result<pid_t> started = platform::launch({.path = "/bin/sleep", .arguments = {"30"}});
    ASSERT_TRUE(started) << started.error().message;
    child = *started;
  }
  // The holder gave it up while its child still runs: a job that outlives
  // the agent must not keep the next agent out.
  EXPECT_TRUE(InstanceLock::acquire(path, Wait::no));
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
}

/// What becomes of an entry at the lock's path.
enum class Fate {
  replaced,
  keptInPlace,  // a file of the user's own, maybe a holder's: repaired only
  movedAside,   // a folder with entries: kept for the user
};

/// What may stand at the lock's path before anyone claims it.
struct Entry {
  const char* why;
  void (*plant)(const std::string& path, const std::string& folder);
  Fate fate;
  bool needsRoot = false;  // to make a file of another user's
};

void PlantFile(const std::string& path, mode_t mode) {
  std::ofstream(path) << "4242\n";
  ::chmod(path.c_str(), mode);
}

const Entry kEntries[] = {
    {"a FIFO, which must not block the open",
     [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }, Fate::replaced},
    {"an empty folder", [](const std::string& p, const std::string&) { fs::create_directory(p); }, Fate::replaced},
    {"a folder with entries",
     [](const std::string& p, const std::string&) {
       fs::create_directory(p);
       std::ofstream(p + "/keep") << "the user's";
     },
     Fate::movedAside},
    {"a dangling link", [](const std::string& p, const std::string& f) { fs::create_symlink(f + "/nowhere", p); },
     Fate::replaced},
    {"a link to a file of the user's",
     [](const std::string& p, const std::string& f) { fs::create_symlink(f + "/target", p); }, Fate::replaced},
    {"a socket",
     [](const std::string& p, const std::string&) {
       const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       p.copy(address.sun_path, sizeof address.sun_path - 1);
       (void)!::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
       ::close(s);
     },
     Fate::replaced},
    {"a file of the user's of mode 0400", [](const std::string& p, const std::string&) { PlantFile(p, 0400); },
     Fate::keptInPlace},
    {"a file of the user's of mode 0000", [](const std::string& p, const std::string&) { PlantFile(p, 0); },
     Fate::keptInPlace},
    {"a file of the user's that others may read", [](const std::string& p, const std::string&) { PlantFile(p, 0644); },
     Fate::keptInPlace},
    {"a file of another user's, as a run through sudo leaves",
     [](const std::string& p, const std::string&) {
       PlantFile(p, 0600);
       (void)!::chown(p.c_str(), testing_support::NobodyUserId(), testing_support::NobodyUserId());
     },
     Fate::replaced, true},
};

TEST(InstanceLockTest, EntriesInTheWayAreClearedAndAFileOfTheUsersOwnIsKept) {
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.why);
    if (entry.needsRoot && ::geteuid() != 0) continue;
    TempFolder dir;
    const std::string path = dir.path() + "/agent.lock";
    std::ofstream(dir.path() + "/target") << "the user's";
    entry.plant(path, dir.path());
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    const struct stat before = Status(path);
    // Held open, so that a new file cannot take the old one's inode number.
    const int original = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);

    platform::Result<InstanceLock> lock = InstanceLock::acquire(path, Wait::no);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(lock->isAt(path));
    ExpectLockFile(path);
    EXPECT_EQ(Status(path).st_ino == before.st_ino, entry.fate == Fate::keptInPlace);
    EXPECT_EQ(InstanceLock::recordedHolder(path), ::getpid());
    // Nothing reached through a link, and what a folder held is kept.
    EXPECT_EQ(testing_support::ReadWholeFile(dir.path() + "/target"), "the user's");
    std::vector<std::string> expected{"agent.lock", "target"};
    if (entry.fate == Fate::movedAside) {
      const std::string aside = "agent.lock.in-the-way-" + std::to_string(before.st_ino);
      EXPECT_EQ(testing_support::ReadWholeFile(dir.path() + "/" + aside + "/keep"), "the user's");
      expected = {"agent.lock", aside, aside + "/keep", "target"};
    }
    EXPECT_EQ(testing_support::EntriesBelow(dir.path()), expected);
    ::close(original);
  }
}

// Claimants that race to clear one entry: whatever the order of their
// looks, removals and creations, one of them holds the lock and every other
// finds it held, never a lock of a file of its own.
TEST(InstanceLockTest, RacingClaimantsNeverBothHoldALock) {
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.why);
    for (int round = 0; round < 3; ++round) {
      TempFolder dir;
      const std::string path = dir.path() + "/agent.lock";
      entry.plant(path, dir.path());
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
          platform::Result<InstanceLock> lock = InstanceLock::acquire(path, Wait::no);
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

TEST(InstanceLockTest, AWaitingClaimantTakesTheFileThatThePathNamesOnceItsHolderEnds) {
  TempFolder dir;
  const std::string path = dir.path() + "/agent.lock";
  std::optional<InstanceLock> holder(InstanceLock::acquire(path, Wait::no).value());
  auto waiting = std::async(std::launch::async, [&] { return InstanceLock::acquire(path, Wait::untilFree); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // The file is replaced while the claimant waits on it (removed by hand,
  // a new claimant taking the new one): once the old holder ends, the
  // waiting one must not hold the old file, which no longer excludes anyone.
  fs::remove(path);
  EXPECT_FALSE(holder->isAt(path));
  std::optional<InstanceLock> newHolder(InstanceLock::acquire(path, Wait::no).value());
  holder.reset();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  newHolder.reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  platform::Result<InstanceLock> taken = waiting.get();
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(taken->isAt(path));
  EXPECT_EQ(InstanceLock::acquire(path, Wait::no).error().code, EWOULDBLOCK);
}

TEST(InstanceLockTest, WhatCannotBeClearedIsAnError) {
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
    platform::Result<InstanceLock> lock = InstanceLock::acquire(c.path, Wait::no);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, c.code) << lock.error().message;
    EXPECT_FALSE(InstanceLock::noLocksHere(lock.error().code));
  }
  // Whoever can read the folder can hold its lock: clearing then fails
  // after a moment instead of hanging the claimant, and clears nothing.
  const std::string fifo = dir.path() + "/agent.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    platform::Result<InstanceLock> lock = InstanceLock::acquire(fifo, Wait::no);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, EBUSY) << lock.error().message;
    EXPECT_TRUE(fs::is_fifo(fifo));
    ::close(folder);
  }
  EXPECT_TRUE(InstanceLock::acquire(fifo, Wait::no));

  // Another user's folder is not the claimant's to clear.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
  const std::string theirs = dir.path() + "/theirs";
  fs::create_directory(theirs);
  ::mkfifo((theirs + "/agent.lock").c_str(), 0600);
  ASSERT_EQ(::chown(theirs.c_str(), testing_support::NobodyUserId(), testing_support::NobodyUserId()), 0);
  platform::Result<InstanceLock> lock = InstanceLock::acquire(theirs + "/agent.lock", Wait::no);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code, EPERM) << lock.error().message;
  EXPECT_TRUE(fs::is_fifo(theirs + "/agent.lock"));
}

// A holder's note stays in the file after the lock goes, for the next holder;
// the pid before it still names the holder for the others.
TEST(InstanceLockTest, TheNextHolderFindsTheLastHoldersNote) {
  TempFolder dir;
  const std::string path = dir.path() + "/agent.lock";
  {
    platform::Result<InstanceLock> first = InstanceLock::acquire(path, Wait::no);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->previousNote(), "");
    EXPECT_TRUE(first->note("evaluated 29613680 and then some"));
    EXPECT_TRUE(first->note("evaluated 29613681"));
    EXPECT_FALSE(first->note("two\nlines"));
    EXPECT_FALSE(first->note(std::string(201, 'x')));
    EXPECT_EQ(InstanceLock::recordedHolder(path), ::getpid());
  }
  {
    platform::Result<InstanceLock> next = InstanceLock::acquire(path, Wait::no);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->previousNote(), "evaluated 29613681");
    // Kept in the file until this holder writes its own.
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::to_string(::getpid()) + "\nevaluated 29613681\n");
    InstanceLock moved = std::move(*next);
    EXPECT_EQ(moved.previousNote(), "evaluated 29613681");
  }
  const struct {
    const char* why;
    std::string content;
    std::string note;
  } cases[] = {
      {"a pid alone", "4242\n", ""},
      {"a note without its line end (cut short)", "4242\nevaluated 12", ""},
      {"nothing", "", ""},
      {"a note", "4242\nevaluated 12\n", "evaluated 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    { std::ofstream(path, std::ios::trunc) << c.content; }
    platform::Result<InstanceLock> lock = InstanceLock::acquire(path, Wait::no);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->previousNote(), c.note);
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

}  // namespace
