// Faults on the real agent binary: folders it cannot use, a schedule file
// that changes, vanishes or grows huge, and a main application that is
// missing, not executable or replaced. Whatever happens, the agent stays up,
// ticks again a minute later and logs exactly the decided lines.
//
// The agent ticks at launch and then one second after each turn of the
// minute, so a test that needs the second tick waits up to a minute. Each
// such test therefore runs several agents side by side, one per fault, each
// in a home, bundle and working folder of its own, and changes their files
// between the first tick and the second.
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/AgentScene.h"
#include "tests/support/FakeSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

/// A schedule of one job due at every minute, started with `argument`.
std::string EveryMinute(const std::string& argument) {
  return ScheduleXml({{"job", "* * * * *", std::vector<std::string>{argument}}});
}

/// A valid schedule of about `size` bytes: one job due at every minute and a
/// long string under a key that the agent ignores.
std::string PaddedSchedule(const std::string& argument, std::size_t size) {
  return PlistXml("<dict><key>Jobs</key><dict><key>job</key><dict><key>time</key><string>* * * * *</string>"
                  "<key>command</key><array>" + XmlString(argument) + "</array></dict></dict>"
                  "<key>padding</key><string>" + std::string(size, 'x') + "</string></dict>");
}

/// Puts `content` in place at once, as a careful writer does.
void ReplaceByRename(const std::string& path, const std::string& content) {
  std::ofstream(path + ".new", std::ios::binary) << content;
  fs::rename(path + ".new", path);
}

/// Installs a copy of `source` at `path` by rename, executable.
void InstallExecutable(const std::string& source, const std::string& path) {
  fs::copy_file(source, path + ".new", fs::copy_options::overwrite_existing);
  fs::permissions(path + ".new", fs::perms(0755));
  fs::rename(path + ".new", path);
}

std::vector<std::string> FirstArguments(const std::vector<ReportedStart>& starts) {
  std::vector<std::string> first;
  for (const ReportedStart& s : starts) first.push_back(s.argv.size() > 1 ? s.argv[1] : "<none>");
  return first;
}

class FaultsTest : public SceneTest {};

TEST_F(FaultsTest, TheScheduleFileChangesBetweenTicks) {
  WaitForAnEarlySecond();
  Scene renamed, truncated, deleted, big;
  for (Scene* s : {&renamed, &truncated, &deleted}) WriteSchedule(s->dataHome, EveryMinute("--first"));
  // Under the reader's 64 MiB bound: read as any other schedule.
  WriteSchedule(big.dataHome, PaddedSchedule("--big", 50u << 20));
  for (Scene* s : {&renamed, &truncated, &deleted, &big}) s->start();
  ASSERT_TRUE(WaitFor([&] { return renamed.starts().size() + truncated.starts().size() + deleted.starts().size() +
                                       big.starts().size() == 4; },
                      std::chrono::seconds(30)));

  ReplaceByRename(renamed.schedulePath(), EveryMinute("--second"));
  fs::resize_file(truncated.schedulePath(), fs::file_size(truncated.schedulePath()) / 2);
  fs::remove(deleted.schedulePath());
  // Over the bound: refused unread, with a reason.
  ReplaceByRename(big.schedulePath(), PaddedSchedule("--huge", 65u << 20));
  const auto tick2 = NextTickAfterChanges();

  ASSERT_TRUE(WaitFor([&] { return renamed.starts().size() == 2; }, UntilAfter(tick2, std::chrono::seconds(20))));
  std::this_thread::sleep_until(tick2 + std::chrono::seconds(3));
  EXPECT_THAT(FirstArguments(renamed.starts()), ElementsAre("--first", "--second"));
  EXPECT_THAT(FirstArguments(truncated.starts()), ElementsAre("--first"));
  EXPECT_THAT(FirstArguments(deleted.starts()), ElementsAre("--first"));
  EXPECT_THAT(FirstArguments(big.starts()), ElementsAre("--big"));
  for (Scene* s : {&renamed, &truncated, &deleted, &big}) EXPECT_TRUE(s->agent->alive());
  for (Scene* s : {&renamed, &deleted}) EXPECT_THAT(s->lines(), IsEmpty());
  EXPECT_THAT(truncated.lines(), ElementsAre(HasSubstr("error reading schedule " + truncated.schedulePath() + ": XML line ")));
  EXPECT_THAT(big.lines(), ElementsAre("error reading schedule " + big.schedulePath() + ": larger than 67108864 bytes"));
}

TEST_F(FaultsTest, TheMainApplicationIsMissingNotExecutableOrReplaced) {
  WaitForAnEarlySecond();
  Scene missing, notExecutable;
  Scene replaced("/bin/true");  // starts, but reports nothing
  fs::remove(missing.bundle.mainExecutable);
  fs::permissions(notExecutable.bundle.mainExecutable, fs::perms(0644));
  for (Scene* s : {&missing, &notExecutable, &replaced}) {
    WriteSchedule(s->dataHome, EveryMinute("--go"));
    s->start();
  }
  ASSERT_TRUE(WaitFor([&] { return missing.lines().size() == 1 && notExecutable.lines().size() == 1; },
                      std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  InstallExecutable(PENDREL_REPORT_CHILD, missing.bundle.mainExecutable);
  InstallExecutable(PENDREL_REPORT_CHILD, replaced.bundle.mainExecutable);
  const auto tick2 = NextTickAfterChanges();

  ASSERT_TRUE(WaitFor([&] { return missing.starts().size() == 1 && replaced.starts().size() == 1; },
                      UntilAfter(tick2, std::chrono::seconds(20))));
  ASSERT_TRUE(WaitFor([&] { return notExecutable.lines().size() == 2; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::vector<std::string> missingLines = missing.lines();
  ASSERT_EQ(missingLines.size(), 1u);
  ExpectLaunchError(missingLines[0], missing.bundle.mainExecutable, "No such file or directory");
  const std::vector<std::string> notExecutableLines = notExecutable.lines();
  ASSERT_EQ(notExecutableLines.size(), 2u);
  for (const std::string& line : notExecutableLines)
    ExpectLaunchError(line, notExecutable.bundle.mainExecutable, "Permission denied");
  EXPECT_TRUE(notExecutable.starts().empty());
  EXPECT_THAT(replaced.lines(), IsEmpty());
  EXPECT_THAT(replaced.starts()[0].argv, ElementsAre(replaced.bundle.mainExecutable, "--go"));
  for (Scene* s : {&missing, &notExecutable, &replaced}) EXPECT_TRUE(s->agent->alive());
}

/// Plants, in a scene's working folder, what a product data folder joined
/// onto the empty path and a relative launch path would reach.
std::vector<std::string> PlantDecoys(const Scene& scene) {
  const std::string decoyData = scene.work() + "/Dorvane CC/" + kMainName;
  fs::create_directories(decoyData);
  std::ofstream(decoyData + "/schedule.plist") << EveryMinute("--decoy");
  fs::create_directories(scene.work() + "/MacOS");
  fs::copy_file(PENDREL_REPORT_CHILD, scene.work() + "/MacOS/" + kMainName);
  return EntriesBelow(scene.work());
}

TEST_F(FaultsTest, UnusableDataFoldersAreRetriedAndNothingComesFromTheWorkingFolder) {
  WaitForAnEarlySecond();
  Scene unwritable, companyFile, parentFile, productFile;
  // Not writable: for root, whom no mode stops, the agent runs as nobody.
  std::optional<uid_t> runAs;
  fs::create_directories(unwritable.dataHome);
  if (::geteuid() == 0) {
    runAs = NobodyUserId();
    unwritable.openToEveryone();
  } else {
    fs::permissions(unwritable.dataHome, fs::perms(0500));
  }
  fs::create_directories(companyFile.dataHome);
  std::ofstream(companyFile.companyFolder()) << "in the way";
  parentFile.dataHome = parentFile.root() + "/blocker/share";
  std::ofstream(parentFile.root() + "/blocker") << "in the way";
  fs::create_directories(fs::path(productFile.productFolder()).parent_path());
  std::ofstream(productFile.productFolder()) << "in the way";

  const std::initializer_list<Scene*> scenes = {&unwritable, &companyFile, &parentFile, &productFile};
  std::vector<std::vector<std::string>> planted;
  for (Scene* s : scenes) planted.push_back(PlantDecoys(*s));
  unwritable.start(runAs);
  for (Scene* s : {&companyFile, &parentFile, &productFile}) s->start();
  ASSERT_TRUE(WaitFor([&] { return unwritable.lines().size() == 1; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(unwritable.companyFolder()));
  EXPECT_TRUE(fs::is_regular_file(companyFile.companyFolder()));
  EXPECT_TRUE(fs::is_regular_file(productFile.productFolder()));

  // Mend every fault; the next tick finds the folders afresh.
  if (runAs) {
    EXPECT_EQ(::chown(unwritable.dataHome.c_str(), *runAs, *runAs), 0);
  } else {
    fs::permissions(unwritable.dataHome, fs::perms(0700));
  }
  fs::remove(companyFile.companyFolder());
  fs::remove(parentFile.root() + "/blocker");
  fs::remove(productFile.productFolder());
  for (Scene* s : scenes) WriteSchedule(s->dataHome, EveryMinute("--mended"));
  const auto tick2 = NextTickAfterChanges();

  for (Scene* s : scenes) {
    SCOPED_TRACE(s->root());
    ASSERT_TRUE(WaitFor([&] { return s->starts().size() == 1; }, UntilAfter(tick2, std::chrono::seconds(20))))
        << "logged: " << ::testing::PrintToString(s->lines()) << "\nworking folder: " << ::testing::PrintToString(EntriesBelow(s->work()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::vector<std::string> unwritableLines = unwritable.lines();
  ASSERT_EQ(unwritableLines.size(), 1u);
  EXPECT_EQ(unwritableLines[0].rfind("error when creating path " + unwritable.companyFolder() + ": ", 0), 0u)
      << unwritableLines[0];
  EXPECT_NE(unwritableLines[0].find("Permission denied"), std::string::npos) << unwritableLines[0];
  std::size_t i = 0;
  for (Scene* s : scenes) {
    SCOPED_TRACE(s->root());
    if (s != &unwritable) {
      EXPECT_THAT(s->lines(), IsEmpty());
    }
    EXPECT_THAT(s->starts()[0].argv, ElementsAre(s->bundle.mainExecutable, "--mended"));
    EXPECT_TRUE(s->agent->alive());
    // Nothing was read from the working folder, started there or made there.
    std::vector<std::string> expected = planted[i++];
    expected.insert(expected.end(), {"agent.stderr", "report.txt"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntriesBelow(s->work()), expected);
  }
}

// ---------------------------------------------------------------------------
// The command drop's job folder, not writable
// ---------------------------------------------------------------------------

/// The command drop's job folder under a per-user data folder.
std::string JobFolder(const std::string& dataHome) {
  const std::string id = AppIDByServerType(GetServerTypeForCurrentApp()).value_or("");
  return dataHome + "/Group Containers/Q4XR8TJ2LM." + id + ".scheduleGroup/job";
}

/// Runs `body` in a forked child, as nobody when the test runs as root (whom
/// no folder mode stops); true when the child ran it and it returned true.
bool InChildThatModesStop(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    const uid_t nobody = NobodyUserId();
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CommandDropFaultTest, AJobFolderThatCannotBeWrittenLogsOneLine) {
  TempHome home;
  FakeSystem system;
  PDAppDelegate delegate(system);
  delegate.writeCmdFile("first");
  const std::string jobFolder = JobFolder(home.dataHome());
  ASSERT_EQ(ReadWholeFile(jobFolder + "/1.cmd"), "first");
  fs::permissions(home.root(), fs::perms(0755));  // for nobody
  fs::permissions(jobFolder, fs::perms(0555));

  EXPECT_TRUE(InChildThatModesStop([&] {
    std::vector<std::string> lines;
    platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
    delegate.writeCmdFile("second");
    for (const std::string& line : lines) std::fprintf(stderr, "logged: %s\n", line.c_str());
    return lines.size() == 1 && lines[0].rfind("error in writing file: ", 0) == 0 &&
           lines[0].find("Permission denied") != std::string::npos;
  }));
  EXPECT_EQ(EntriesBelow(jobFolder), std::vector<std::string>{"1.cmd"});
  EXPECT_EQ(ReadWholeFile(jobFolder + "/1.cmd"), "first");
}

}  // namespace
