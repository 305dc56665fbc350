// Real agents of one schedule started together, whatever stands where their
// lock goes: with a lock file or none, one of them starts the minute's job
// and the others wait; with anything else there, every one of them names it,
// leaves it in place and starts nothing. And another user, who can neither
// take the lock nor keep the agent out.
#include "platform/InstanceLock.h"
#include "tests/support/AgentScene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kLockName = "com.kelvra.DorvanePG12.Pendrel.lock";

class SoleAgentEntriesTest : public SceneTest {};

/// Hands everything below `folder` to `user`, as if that user had made it.
void GiveTo(const std::string& folder, uid_t user) {
  EXPECT_EQ(::lchown(folder.c_str(), user, user), 0);
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    EXPECT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
}

/// A process of `user` that holds flock() on each of `paths` (made as files
/// when missing) until the object goes: another user's agent at its worst.
class ForeignHolder {
public:
  ForeignHolder(uid_t user, const std::vector<std::string>& paths) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(125);
      std::string held;
      for (const std::string& path : paths) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a folder too
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        held += fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      }
      (void)!::write(ready[1], held.data(), held.size());
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    std::string held(paths.size(), '?');
    EXPECT_EQ(::read(ready[0], held.data(), held.size()), static_cast<ssize_t>(held.size()));
    ::close(ready[0]);
    EXPECT_EQ(held, std::string(paths.size(), 'y')) << "the other user could not lock all of them";
  }
  ~ForeignHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;

private:
  pid_t pid_ = -1;
};

/// What stands where the lock goes before the agents start.
struct Entry {
  const char* why;
  std::function<void(const std::string& lock, const Scene& scene)> plant;
  bool refused = false;        // no lock file: every agent names it and starts nothing
  bool asAnotherUser = false;  // the agents run as nobody (root only)
};

TEST_F(SoleAgentEntriesTest, AgentsStartedTogetherStartTheJobOnceWhateverStandsWhereTheLockGoes) {
  std::optional<int> sudoLock;  // the descriptor of a root agent's lock, held
  const Entry entries[] = {
      {"nothing", [](const std::string&, const Scene&) {}},
      {"a lock file left by an agent that ended",
       [](const std::string& lock, const Scene&) { std::ofstream(lock) << "1\n"; }},
      {"a FIFO", [](const std::string& lock, const Scene&) { ::mkfifo(lock.c_str(), 0600); }, true},
      {"a folder with entries",
       [](const std::string& lock, const Scene&) {
         fs::create_directory(lock);
         std::ofstream(lock + "/keep") << "";
       },
       true},
      {"a dangling link", [](const std::string& lock, const Scene&) { fs::create_symlink(lock + ".none", lock); },
       true},
      {"a link to the schedule",
       [](const std::string& lock, const Scene& scene) { fs::create_symlink(scene.schedulePath(), lock); }, true},
      {"root's lock file, held by root's agent, as a run through sudo leaves it",
       [&sudoLock](const std::string& lock, const Scene&) {
         sudoLock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_EQ(::flock(*sudoLock, LOCK_EX | LOCK_NB), 0);
       },
       true, true},
  };
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.why);
    if (entry.asAnotherUser && ::geteuid() != 0) {
      std::printf("skipped \"%s\": needs root, to run the agents as another user\n", entry.why);
      continue;
    }
    Scene scene;
    WriteSchedule(scene.dataHome, EveryMinute("--due"));
    const std::string schedule = ReadWholeFile(scene.schedulePath());
    std::optional<uid_t> runAs;
    if (entry.asAnotherUser) {
      runAs = NobodyUserId();
      scene.openToEveryone();
      GiveTo(scene.home(), *runAs);
    }
    const std::string lock = scene.productFolder() + "/" + kLockName;
    entry.plant(lock, scene);

    // One start in all holds only while the minute lasts.
    const auto minute = WaitForTimeLeftInMinute(20s);
    // Half of them as a session starts them, half as cron does.
    ::setenv("HOME", scene.home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", scene.dataHome.c_str(), 1);
    std::vector<std::unique_ptr<AgentBeside>> agents;
    for (int i = 0; i < 4; ++i) {
      if (i % 2 == 0)
        ::setenv("XDG_RUNTIME_DIR", scene.runtime().c_str(), 1);
      else
        ::unsetenv("XDG_RUNTIME_DIR");
      agents.push_back(std::make_unique<AgentBeside>(scene, "agent" + std::to_string(i), runAs));
    }
    const auto count = [&](const std::function<bool(const AgentBeside&)>& holds) {
      return std::count_if(agents.begin(), agents.end(), [&](const auto& a) { return holds(*a); });
    };
    struct stat before {};
    const bool planted = ::lstat(lock.c_str(), &before) == 0;
    if (!entry.refused) {
      // One starts; the others say once that they wait, and sleep until
      // their next tick.
      const bool settled = WaitFor(
          [&] {
            return count([](const AgentBeside& a) { return a.starts().size() == 1; }) == 1 &&
                   count([](const AgentBeside& a) {
                     const std::vector<std::string> lines = a.agent->allLogLines();
                     return !lines.empty() && lines.back().ends_with("; this one waits for it to end") &&
                            WaitForIdle(a.pid(), 0ms);
                   }) == 3;
          },
          10s);
      ExpectSameMinute(minute);
      EXPECT_TRUE(settled);
      for (const auto& agent : agents) {
        EXPECT_LE(agent->starts().size(), 1u);
        EXPECT_THAT(agent->agent->logLines(), IsEmpty());
      }
      struct stat status {};
      ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(status.st_uid, runAs.value_or(::geteuid()));
    } else {
      // Each one names what stands there, once, and starts nothing.
      const bool refused = WaitFor(
          [&] {
            return count([&](const AgentBeside& a) {
                     const std::vector<std::string> lines = a.agent->logLines();
                     return lines.size() == 1 && lines[0].find(" stands where a lock file goes: remove it") != std::string::npos &&
                            WaitForIdle(a.pid(), 0ms);
                   }) == 4;
          },
          10s);
      EXPECT_TRUE(refused);
      for (const auto& agent : agents) EXPECT_THAT(agent->starts(), IsEmpty());
      struct stat status {};
      ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
      EXPECT_TRUE(planted);
      EXPECT_EQ(status.st_ino, before.st_ino) << "left in place";
    }
    EXPECT_EQ(ReadWholeFile(scene.schedulePath()), schedule);
    if (sudoLock) ::close(*std::exchange(sudoLock, std::nullopt));
  }
}

// Whatever stands where the record goes never stops the agent: at the path
// of the temporary file that the agent once renamed over it, nothing is
// looked at; at the record's own path, the agent names it once, starts no job
// (the minute may have run), names the due one missed instead, and waits for
// its next tick.
TEST_F(SoleAgentEntriesTest, WhatStandsWhereTheRecordGoesNeverStopsTheAgent) {
  const std::string kRecordName = "com.kelvra.DorvanePG12.Pendrel.evaluated";
  const struct {
    const char* why;
    const char* name;
    bool folder;
    const char* refusal;  // nullptr: the job starts
  } cases[] = {
      {"a FIFO at the old temporary path", ".new", false, nullptr},
      {"a FIFO at the record's path", "", false, "a FIFO"},
      {"a folder at the record's path", "", true, "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scene scene;
    WriteSchedule(scene.dataHome, EveryMinute("--due"));
    const std::string record = scene.productFolder() + "/" + kRecordName, planted = record + c.name;
    if (c.folder)
      fs::create_directory(planted);
    else
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    const auto minute = WaitForTimeLeftInMinute(20s);
    scene.start();
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::vector<std::string> all = scene.agent->allLogLines();
          return std::any_of(all.begin(), all.end(), [](const std::string& l) {
                   return l.starts_with("started job ") || l.starts_with("missed job ");
                 }) && WaitForIdle(scene.agent->pid(), 0ms);
        },
        10s))
        << ::testing::PrintToString(scene.agent->allLogLines());
    std::this_thread::sleep_for(500ms);  // as long as a started job takes to report itself
    ExpectSameMinute(minute);
    EXPECT_TRUE(scene.agent->alive());
    if (c.refusal == nullptr) {
      EXPECT_EQ(scene.starts().size(), 1u);
      EXPECT_THAT(scene.lines(), IsEmpty());
      EXPECT_TRUE(fs::is_regular_file(record));
    } else {
      EXPECT_THAT(scene.starts(), IsEmpty());
      // The path once, in a command to paste.
      EXPECT_THAT(scene.lines(),
                  ElementsAre(AllOf(StartsWith("error when reading the record of evaluated minutes: " +
                                               std::string(c.refusal) + " stands where a record goes: remove it (rm "
                                               "-r -- '" + record + "')"),
                                    EndsWith("; until it can be read no job starts, and the jobs due are named "
                                             "missed (unknown)"))));
      const std::vector<std::string> all = scene.agent->allLogLines();
      EXPECT_EQ(std::count_if(all.begin(), all.end(),
                              [](const std::string& l) { return l.starts_with("missed job job: due 1 time "); }),
                1)
          << ::testing::PrintToString(all);
    }
    EXPECT_EQ(fs::status(planted).type(), c.folder ? fs::file_type::directory : fs::file_type::fifo);
  }
}

// In a world-writable runtime folder another user could once take the lock
// and so end the user's agent. Now the lock lies in the user's own folder:
// that user's locks, and an agent of theirs that reads the same schedule,
// keep the user's agent out of nothing, and take nothing from it.
TEST_F(SoleAgentEntriesTest, AnotherUserCanNeitherTakeTheLockNorKeepTheAgentOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run processes as another user";
  const uid_t other = NobodyUserId();
  Scene scene;
  scene.openToEveryone();
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  const std::string shared = scene.root() + "/shared-run";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const ForeignHolder holder(other, {shared + "/" + kLockName, scene.productFolder()});

  ::setenv("HOME", scene.home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", scene.dataHome.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  const auto refused = [&](const AgentBeside& theirs) {
    return WaitFor(
        [&] {
          const std::vector<std::string> lines = theirs.agent->logLines();
          return !lines.empty() && lines[0].rfind("error: no lock for schedule " + scene.schedulePath() + ": ", 0) == 0;
        },
        10s);
  };
  AgentBeside before(scene, "before", other);
  EXPECT_TRUE(refused(before)) << ::testing::PrintToString(before.agent->allLogLines());
  AgentBeside ours(scene, "ours");
  ASSERT_TRUE(WaitFor([&] { return ours.starts().size() == 1; }, 10s))
      << ::testing::PrintToString(ours.agent->allLogLines());
  AgentBeside after(scene, "after", other);
  EXPECT_TRUE(refused(after)) << ::testing::PrintToString(after.agent->allLogLines());
  EXPECT_THAT(after.agent->logLines()[0], HasSubstr("another user's file stands where a lock file goes"));

  EXPECT_TRUE(WaitForIdle(ours.pid(), 10s));
  EXPECT_THAT(ours.agent->logLines(), IsEmpty());
  for (const AgentBeside* theirs : {&before, &after}) {
    EXPECT_TRUE(theirs->agent->alive());
    EXPECT_THAT(theirs->starts(), IsEmpty());
  }
  struct stat status {};
  ASSERT_EQ(::lstat((scene.productFolder() + "/" + kLockName).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
