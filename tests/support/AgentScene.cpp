/*
 * Builds a folder tree and environment for an agent, starts it there, and supplies the clock
 * arithmetic and checks for tests tied to the turn of a minute. A Scene creates its folders on
 * construction, but has no agent until start(), which lines() therefore needs first. The time
 * helpers all work on the system clock's minutes, with ticks taken to fall at second 1.
 */
#include "tests/support/AgentScene.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testing_support {

Scene::Scene() : Scene(PENDREL_REPORT_CHILD) {}

// Members are destroyed in reverse order, so agent, declared last, ends its process before dir_
// goes.
Scene::Scene(const std::string& mainSource)
    : dataHome(dir_.path() + "/home/.local/share"),
      bundle(MakeFakeBundle(dir_.path(), kMainName, PENDREL_AGENT_EXE, mainSource)) {
  fs::create_directories(home());
  fs::create_directories(work());
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms(0700));
}

// The runtime folder stays at 0700; start() gives it to the other user instead.
void Scene::openToEveryone() const {
  fs::permissions(root(), fs::perms(0755));
  fs::permissions(work(), fs::perms(0777));
}

// The variables are set in the test process itself, because the child inherits them across fork
// and exec. They stay set for whatever is started next.
void Scene::start(std::optional<uid_t> runAs, const std::function<void()>& inChild) {
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
  if (runAs && ::chown(runtime().c_str(), *runAs, *runAs) != 0) ADD_FAILURE() << "chown " << runtime();
  // On a second start() the new process is running before the assignment ends the former one.
  agent = std::make_unique<AgentProcess>(bundle.agentExecutable, work(), runAs, inChild);
}

AgentBeside::AgentBeside(const Scene& scene, const std::string& name, std::optional<uid_t> runAs)
    : work(scene.root() + "/" + name) {
  fs::create_directories(work);
  if (runAs) fs::permissions(work, fs::perms(0777));
  agent = std::make_unique<AgentProcess>(scene.bundle.agentExecutable, work, runAs);
}

StandardErrorPipe::StandardErrorPipe(StandardErrorKind kind) {
  int ends[2];
  // Close-on-exec keeps both ends out of every program started meanwhile, so the agent has no
  // reading end of its own.
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  read_ = ends[0];
  write_ = ends[1];
  // The smallest pipe there is: a few dozen lines fill it.
  ::fcntl(write_, F_SETPIPE_SZ, 4096);
  if (kind == StandardErrorKind::pipeWithoutReader) {
    ::close(read_);
    // Keeps the destructor from closing a number that may have been given out again.
    read_ = -1;
  }
}

StandardErrorPipe::~StandardErrorPipe() {
  if (read_ >= 0) ::close(read_);
  ::close(write_);
}

// The copy made by dup2 doesn't carry the close-on-exec flag, so it survives the exec.
void StandardErrorPipe::becomeStandardError() const { ::dup2(write_, STDERR_FILENO); }

void StartWithStandardError(Scene& scene, const StandardErrorPipe& pipe, int failing) {
  std::vector<JobEntry> jobs;
  char name[16];
  for (int i = 0; i < failing; ++i) {
    std::snprintf(name, sizeof name, "a%04d", i);
    jobs.push_back({name, "* * * * *", std::nullopt});
  }
  jobs.push_back({"last", "* * * * *", std::vector<std::string>{"--last"}});
  WriteSchedule(scene.dataHome, ScheduleXml(jobs));
  // The hook replaces the stream that AgentProcess had pointed at agent.stderr, so what the agent
  // logs goes to the pipe and scene.lines() stays empty.
  scene.start(std::nullopt, [&pipe] { pipe.becomeStandardError(); });
}

namespace {

int SecondOfMinute() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local.tm_sec;
}

}  // namespace

std::chrono::sys_time<std::chrono::minutes> ThisMinute() {
  return std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
}

// With 20 seconds needed, 12:00:40 still returns 12:00 at once; at 12:00:45 it sleeps until
// 12:01:02 and returns 12:01. After a sleep at most 58 seconds are left, so more must not be asked
// for.
std::chrono::sys_time<std::chrono::minutes> WaitForTimeLeftInMinute(std::chrono::seconds needed) {
  using namespace std::chrono;
  const auto minute = ThisMinute();
  if (system_clock::now() + needed <= minute + minutes(1)) return minute;
  std::this_thread::sleep_until(minute + minutes(1) + seconds(2));
  return ThisMinute();
}

void ExpectSameMinute(std::chrono::sys_time<std::chrono::minutes> minute) {
  EXPECT_TRUE(ThisMinute() == minute) << "the minute turned before the test's assertions: they would prove nothing";
}

void WaitForAnEarlySecond() { WaitForTimeLeftInMinute(std::chrono::seconds(20)); }

std::chrono::system_clock::time_point NextTickAfterChanges() {
  using namespace std::chrono;
  // From second 57 on, the tick is 4 seconds away or less. The expectation doesn't stop the test,
  // and the instant is returned all the same: 12:01:01 when called at 12:00:30.
  EXPECT_LT(SecondOfMinute(), 57) << "the changes came too close to the second tick";
  return floor<minutes>(system_clock::now()) + minutes(1) + seconds(1);
}

std::chrono::milliseconds UntilAfter(std::chrono::system_clock::time_point instant, std::chrono::seconds extra) {
  using namespace std::chrono;
  // An instant already past gives zero rather than a negative time, and WaitFor() then still
  // checks once.
  return std::max(milliseconds(0), duration_cast<milliseconds>(instant + extra - system_clock::now()));
}

void ExpectLaunchError(const std::string& line, const std::string& path, const std::string& reason) {
  EXPECT_EQ(line.rfind("error when launching " + path + ": ", 0), 0u) << line;
  EXPECT_NE(line.find(reason), std::string::npos) << line;
}

uid_t NobodyUserId() {
  const passwd* entry = ::getpwnam("nobody");
  return entry ? entry->pw_uid : 65534;
}

std::vector<std::string> EntriesBelow(const std::string& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  // The error code overloads keep a missing folder from throwing: the list is then empty. An error
  // during the walk ends it with the entries found so far.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.push_back(fs::relative(it->path(), folder).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> PlantDecoys(const std::string& work) {
  const std::string decoyData = work + "/Dorvane CC/" + kMainName;
  fs::create_directories(decoyData);
  // The temporary stream closes at the end of this statement, so the schedule is on disk before
  // anything else happens.
  std::ofstream(decoyData + "/schedule.plist") << EveryMinute("--decoy");
  fs::create_directories(work + "/MacOS");
  // copy_file throws when the target exists, so each working folder can be planted only once.
  fs::copy_file(PENDREL_REPORT_CHILD, work + "/MacOS/" + kMainName);
  // Taken after planting, the list can be compared with a later EntriesBelow() to show what was
  // added or removed.
  return EntriesBelow(work);
}

}  // namespace testing_support
