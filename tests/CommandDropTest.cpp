// The command drop: numbering, content, failures, links and concurrent
// writers, each test in a home of its own.
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::JobFolderUnder;
using testing_support::ReadWholeFile;
using testing_support::TempHome;

namespace {

// Has to match the start of the delegate's log line byte for byte, trailing space included:
// `ExpectOneErrorLine` counts whatever follows it as the description of the error.
constexpr std::string_view kErrorPrefix = "error in writing file: ";

/// The drop touches none of the system's operations; any use is a fault.
class UnusedSystem final : public PDSystem {
public:
  // The return type is a plain `TickClocks`, not a `platform::Result`, so there is no error to
  // hand back. The helper records the failure and returns a value-initialised object, and the test
  // runs on to its own checks.
  TickClocks readClocks() override { return unexpected<TickClocks>("the clocks"); }
  platform::Result<pid_t> launch(const platform::LaunchOptions&) override {
    ADD_FAILURE() << "the command drop launched a process";
    return platform::Error{"unused", 0};
  }
  // The callback is discarded unrun, so a timer armed by mistake shows up as one failure and
  // starts no further work.
  void armOneShotTimer(std::chrono::duration<double>, std::function<void()>) override {
    ADD_FAILURE() << "the command drop armed a timer";
  }
  platform::Result<std::string> bundlePath() override {
    ADD_FAILURE() << "the command drop asked for the bundle";
    return platform::Error{"unused", 0};
  }

private:
  template <typename T>
  T unexpected(const char* what) {
    ADD_FAILURE() << "the command drop asked for " << what;
    return T{};
  }
};

/// One temporary home, one delegate, and the log lines of its drops.
struct DropScene {
  // Declaration order matters: `delegate` is built from `system`, so `system` has to come first.
  // Members are destroyed in reverse, so the delegate also goes before the system and the home.
  TempHome home;
  UnusedSystem system;
  PDAppDelegate delegate{system};
  std::vector<std::string> logged;

  std::string jobFolder() const { return JobFolderUnder(home.dataHome()); }
  std::string commandFile(const std::string& name) const { return jobFolder() + "/" + name; }

  // The capture lasts for one call only, but `logged` keeps growing, so after several drops an
  // empty `logged` means that none of them complained.
  void drop(std::string_view text) {
    platform::LogCapture capture([this](std::string_view line) { logged.emplace_back(line); });
    delegate.writeCmdFile(text);
  }
};

// A folder that cannot be opened gives an empty list rather than an exception, so a test that
// needs the folder to exist must check that separately. Sorting is needed because directory order
// is unspecified.
std::vector<std::string> SortedNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

/// Every "*.cmd" entry anywhere below `root`, links included.
std::vector<std::string> CommandEntriesBelow(const std::string& root) {
  // Only the name is tested, so a dangling link or a folder ending in .cmd counts too. Linked
  // folders are listed but not entered, and an error ends the walk with what was found so far.
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".cmd") found.push_back(it->path());
  }
  return found;
}

// Creates the missing parent folders and replaces an existing file. The stream is a temporary, so
// it is closed, and its bytes written out, before the function returns.
void WriteFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void ExpectOneErrorLine(const std::vector<std::string>& logged) {
  // Guards the `logged[0]` below. A failed ASSERT leaves only this helper; the calling test
  // carries on with its remaining checks.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind(kErrorPrefix, 0), 0u) << logged[0];
  EXPECT_GT(logged[0].size(), kErrorPrefix.size()) << "no description of the error";
}

TEST(CommandDropTest, TakesTheLowestFreeNumber) {
  const struct {
    const char* why;
    bool folderExists;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string expected;
  } cases[] = {
      {"missing job folder is created, numbering starts at 1", false, {}, {}, "1.cmd"},
      {"empty job folder", true, {}, {}, "1.cmd"},
      {"1 and 2 taken", true, {"1.cmd", "2.cmd"}, {}, "3.cmd"},
      {"a gap at 1 is filled first", true, {"2.cmd"}, {}, "1.cmd"},
      {"a gap in the middle is filled first", true, {"1.cmd", "3.cmd"}, {}, "2.cmd"},
      {"a folder counts as taken", true, {}, {"1.cmd"}, "2.cmd"},
      {"other names take no number",
       true,
       {"01.cmd", "1.txt", "abc", "+1.cmd", "1.cmd.bak", "1.CMD"},
       {"0.cmd.d"},
       "1.cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DropScene scene;
    if (c.folderExists) fs::create_directories(scene.jobFolder());
    for (const auto& name : c.files) WriteFile(scene.commandFile(name), "earlier " + name);
    for (const auto& name : c.folders) fs::create_directories(scene.commandFile(name));

    scene.drop("open 42");

    // The message is evaluated only when the check fails, that is when `logged` has an element, so
    // `front()` is not called on an empty vector.
    EXPECT_TRUE(scene.logged.empty()) << scene.logged.front();
    EXPECT_EQ(ReadWholeFile(scene.commandFile(c.expected)), "open 42");
    for (const auto& name : c.files) EXPECT_EQ(ReadWholeFile(scene.commandFile(name)), "earlier " + name);
    // The one extra entry is the new command file, so a leftover temporary file would be noticed.
    // In the last case that is 6 files + 1 folder + 1 = 8.
    EXPECT_EQ(SortedNames(scene.jobFolder()).size(), c.files.size() + c.folders.size() + 1);
  }
}

TEST(CommandDropTest, StoresTheTextsBytesExactly) {
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length known at compile time. The text with the NUL has 7 bytes;
  // made from a bare `const char*` it would end after 4, and the bytes behind the NUL would go
  // untested.
  const struct {
    const char* why;
    std::string_view text;
  } cases[] = {
      {"empty text gives an empty file", ""sv},
      {"no line end is added", "run job"sv},
      {"line ends and NUL bytes pass unchanged", "a\r\nb\0c\n"sv},
      {"non-ASCII stays UTF-8, no byte-order mark", "Grüße aus Zürich, 東京 \xF0\x9F\x8E\x89"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DropScene scene;
    scene.drop(c.text);
    EXPECT_TRUE(scene.logged.empty());
    const std::string stored = ReadWholeFile(scene.commandFile("1.cmd"));
    EXPECT_EQ(stored, c.text);
    EXPECT_NE(stored.rfind("\xEF\xBB\xBF", 0), 0u) << "starts with a byte-order mark";
  }
}

TEST(CommandDropTest, TwoCallsInARowTakeOneAndTwo) {
  DropScene scene;
  scene.drop("first");
  scene.drop("second");
  EXPECT_TRUE(scene.logged.empty());
  EXPECT_EQ(SortedNames(scene.jobFolder()), (std::vector<std::string>{"1.cmd", "2.cmd"}));
  EXPECT_EQ(ReadWholeFile(scene.commandFile("1.cmd")), "first");
  EXPECT_EQ(ReadWholeFile(scene.commandFile("2.cmd")), "second");
}

TEST(CommandDropTest, JobFolderLivesInTheGroupContainerOfTheApplicationData) {
  DropScene scene;
  // Set after the delegate was built: a delegate that fixed its folder in its constructor would
  // miss the change and fail here.
  const std::string data = scene.home.root() + "/data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);  // TempHome puts it back
  scene.drop("x");
  EXPECT_TRUE(scene.logged.empty());
  EXPECT_EQ(ReadWholeFile(JobFolderUnder(data) + "/1.cmd"), "x");
  // Spells the path out, because the check above takes it from `JobFolderUnder` and would not
  // notice if helper and delegate were wrong in the same way.
  if (GetServerTypeForCurrentApp() == 2) {
    EXPECT_TRUE(
        fs::is_regular_file(data + "/Group Containers/Q4XR8TJ2LM.com.kelvra.DorvanePG12.scheduleGroup/job/1.cmd"));
  }
  EXPECT_EQ(CommandEntriesBelow(scene.home.root()).size(), 1u);
}

TEST(CommandDropTest, BlockedJobFolderWritesNothingAndLogsOneLine) {
  const struct {
    const char* why;
    // A function rather than a string, since each case gets a new temporary home and the path is
    // known only once its scene exists.
    std::function<std::string(const DropScene&)> blocker;  // where a plain file stands
  } cases[] = {
      {"a plain file named job", [](const DropScene& s) { return s.jobFolder(); }},
      {"a plain file for the group container",
       [](const DropScene& s) { return fs::path(s.jobFolder()).parent_path().string(); }},
      {"a plain file named Group Containers",
       [](const DropScene& s) { return s.home.dataHome() + "/Group Containers"; }},
      {"a plain file for the application data folder", [](const DropScene& s) { return s.home.dataHome(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DropScene scene;
    const std::string blocker = c.blocker(scene);
    // The levels above the blocker are created as folders, so the drop fails exactly at the level
    // that the case names.
    WriteFile(blocker, "in the way");

    scene.drop("open 42");

    ExpectOneErrorLine(scene.logged);
    EXPECT_EQ(ReadWholeFile(blocker), "in the way");
    EXPECT_TRUE(CommandEntriesBelow(scene.home.root()).empty());
  }
}

TEST(CommandDropTest, PlantedLinkIsNeitherFollowedNorOverwritten) {
  const struct {
    const char* why;
    bool targetExists;
  } cases[] = {
      {"dangling link", false},
      {"link to a file outside", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DropScene scene;
    const std::string target = scene.home.root() + "/outside.txt";
    if (c.targetExists) WriteFile(target, "precious");
    fs::create_directories(scene.jobFolder());
    // The link occupies number 1 even when it dangles. A test for existence that follows links
    // would call the dangling one free, and a plain open for writing would then create the file
    // outside.
    fs::create_symlink(target, scene.commandFile("1.cmd"));

    scene.drop("open 42");

    EXPECT_TRUE(scene.logged.empty());
    EXPECT_TRUE(fs::is_symlink(scene.commandFile("1.cmd")));
    EXPECT_EQ(fs::read_symlink(scene.commandFile("1.cmd")), target);
    if (c.targetExists)
      EXPECT_EQ(ReadWholeFile(target), "precious");
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    // The drop has to move on to the next number, just as it does past an ordinary file.
    EXPECT_EQ(ReadWholeFile(scene.commandFile("2.cmd")), "open 42");
  }
}

/// Runs `body` in a forked child under a watchdog and returns the log lines
/// that it wrote; the child's exit status must be 0.
std::vector<std::string> LogOfChild(const std::function<void()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return {};
  }
  const pid_t pid = ::fork();
  // The alarm kills a child that hangs, which then fails the `WIFEXITED` check. The child leaves
  // by `_exit`, so it runs none of the destructors it inherited, such as the one of the parent's
  // `TempHome`.
  if (pid == 0) {
    ::alarm(30);
    ::close(pipeFds[0]);
    {
      // The inner block ends the capture before `_exit`, which would skip its destructor. A record
      // that does not fit whole into the pipe ends the child with status 3, which the parent
      // reports.
      platform::LogCapture capture([fd = pipeFds[1]](std::string_view line) {
        const std::string record = std::string(line) + "\n";
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) ::_exit(3);
      });
      body();
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string all;
  char buffer[4096];
  // Ends at 0, once no write end is open; that is why the parent closes its own copy first.
  // Reading comes before `waitpid` because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      all.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<std::string> lines;
  // Cuts at line ends: "a\nb\n" gives "a" and "b", and a tail without a line end is dropped.
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(all.substr(start, end - start));
  return lines;
}

// A file-size limit fails the write part-way for any user, root included.
TEST(CommandDropTest, WriteFailingPartWayLeavesNoCommandFile) {
  DropScene scene;
  const std::string text(64 * 1024, 'x');
  // Runs in a child because the lowered limit and the ignored signal would otherwise stay with the
  // test process and affect later tests.
  const std::vector<std::string> logged = LogOfChild([&] {
    // By default SIGXFSZ kills the process at the limit. Ignored, it lets the write fail with
    // EFBIG, which the delegate can then handle and log.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // At most 4,096 of the 65,536 bytes fit, so the failure comes after data has reached the file.
    // The limit applies to files, not to the pipe that carries the log line.
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    PDAppDelegate(scene.system).writeCmdFile(text);
  });
  ExpectOneErrorLine(logged);
  EXPECT_TRUE(fs::is_directory(scene.jobFolder()));
  // An empty list could also mean a missing folder, which the check above rules out.
  EXPECT_TRUE(SortedNames(scene.jobFolder()).empty()) << "a truncated command file was left";
}

std::string WriterText(int writer, int drop) {
  // Lengths vary up to several pages so that writes of racing writers overlap.
  const std::string payload((drop * 37 + writer * 11) % 9000, static_cast<char>('a' + writer));
  // Writer and drop number make each text unique, and the fixed start and end show up a truncated
  // or mixed file. Writer 1, drop 100 has a payload of (3700 + 11) % 9000 = 3711 letters "b".
  return "writer " + std::to_string(writer) + " drop " + std::to_string(drop) + " ü " + payload + " end";
}

TEST(CommandDropTest, ConcurrentWritersLoseAndOverwriteNothing) {
  constexpr int kWriters = 4, kDropsEach = 250;
  DropScene scene;
  // Nothing is ever written to this pipe. Each writer blocks in `read` until the last write end
  // closes, so it must close its inherited copy of `gate[1]` or it would wait for itself.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(120);
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      // A failed expectation in a child would not reach the parent's results, so a logged line is
      // passed on through exit status 1.
      bool quiet = true;
      platform::LogCapture capture([&quiet](std::string_view) { quiet = false; });
      UnusedSystem system;
      PDAppDelegate delegate(system);
      for (int d = 0; d < kDropsEach; ++d) delegate.writeCmdFile(WriterText(w, d));
      ::_exit(quiet ? 0 : 1);
    }
    writers.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate for all writers at once

  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }

  std::set<std::string> expectedNames, expectedTexts;
  // With nothing deleted and the lowest free number taken each time, 4 × 250 drops must fill 1.cmd
  // to 1000.cmd without a gap.
  for (int n = 1; n <= kWriters * kDropsEach; ++n) expectedNames.insert(std::to_string(n) + ".cmd");
  for (int w = 0; w < kWriters; ++w)
    for (int d = 0; d < kDropsEach; ++d) expectedTexts.insert(WriterText(w, d));
  const std::vector<std::string> names = SortedNames(scene.jobFolder());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expectedNames);
  std::map<std::string, int> seen;
  for (const auto& name : names) ++seen[ReadWholeFile(scene.commandFile(name))];
  int notOnce = 0;
  // `seen[text]` adds a lost text with count 0, so afterwards `seen` holds all 1,000 expected
  // texts and any foreign one makes its size exceed that. The size check must therefore stay after
  // this loop; before it, one lost and one foreign text would cancel out.
  for (const auto& text : expectedTexts) notOnce += seen[text] != 1;
  EXPECT_EQ(notOnce, 0) << "texts lost or stored twice";
  EXPECT_EQ(seen.size(), expectedTexts.size()) << "a file holds a text that no writer wrote whole";
}

}  // namespace
