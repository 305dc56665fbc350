// The user's folders and the bundle: where the home, the data folder and
// the program's own bundle are found.
#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/UserFolders.h"

#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this. bundleReportedBy copies it to build the child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::ReadWholeFile;
using testing_support::TempFolder;
using testing_support::TempHome;

// Started again as a child by MainBundlePathOfAProgramInABundle: report the
// bundle path to the file named and leave before any test runs.
[[maybe_unused]] const bool kReportedBundle = [] {
  // This initializer runs before main, in the parent as well as in the child. Without the variable
  // it returns at once and the tests run as usual.
  const char* reportTo = std::getenv("PENDREL_REPORT_BUNDLE_TO");
  if (reportTo == nullptr) return false;
  const auto bundle = platform::mainBundlePath();
  // A failed lookup is written to the report as text, so that the parent's comparison shows the
  // reason in place of a path.
  const bool written = platform::writeFile(reportTo, bundle ? *bundle : "error: " + bundle.error().message).ok();
  // Ends the child without running static destructors or exit handlers. Status 1 means that the
  // report could not be written, which the parent turns into "child failed".
  std::_Exit(written ? 0 : 1);
}();

TEST(UserFoldersTest, HomeFolderIsAnAbsoluteHomeElseThePasswordDatabase) {
  TempHome home;
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied, because getpwuid may hand out static storage that a later call overwrites, and the
  // code under test may make such a call.
  const std::string database = entry->pw_dir;
  const struct {
    const char* why;
    // Unset and empty are separate cases with the same outcome: both fall back to the password
    // database.
    std::optional<std::string> home;  // nullopt: unset
    std::string expected;
  } cases[] = {
      {"absolute", home.home(), home.home()},
      {"unset", std::nullopt, database},
      {"empty", "", database},
      {"relative", "relhome", database},
      {"dot-relative", "./relhome", database},
      {"tilde is not expanded by anyone", "~", database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.home)
      ::setenv("HOME", c.home->c_str(), 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(platform::homeFolder(), c.expected);
  }
}

// Entries -------------------------------------------------------------------

TEST(UserFoldersTest, ApplicationDataFolderFollowsXdgDataHome) {
  const struct {
    const char* why;
    // The temporary root is not known until the row runs, so "@" stands for it: "@/data" becomes
    // the root followed by "/data".
    const char* dataHome;  // nullptr: unset; relative to the temporary root when it starts "@"
    const char* expectedBelowRoot;
  } cases[] = {
      {"absolute XDG_DATA_HOME", "@/data", "/data"},
      {"absolute XDG_DATA_HOME with trailing slash", "@/data/", "/data"},
      {"absolute XDG_DATA_HOME several levels missing", "@/x/y/z", "/x/y/z"},
      {"relative XDG_DATA_HOME ignored", "relative/data", "/home/.local/share"},
      {"empty XDG_DATA_HOME ignored", "", "/home/.local/share"},
      {"unset XDG_DATA_HOME", nullptr, "/home/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new home for each row, so that a folder made by one row cannot already be there for the
    // next.
    TempHome home;
    if (c.dataHome == nullptr)
      ::unsetenv("XDG_DATA_HOME");
    else if (c.dataHome[0] == '@')
      ::setenv("XDG_DATA_HOME", (home.root() + (c.dataHome + 1)).c_str(), 1);
    else
      ::setenv("XDG_DATA_HOME", c.dataHome, 1);
    const auto folder = platform::applicationDataFolder();
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, home.root() + c.expectedBelowRoot);
    // The folder must exist after the call, even where several levels were missing, as with
    // "/x/y/z".
    EXPECT_TRUE(platform::isFolder(*folder));
  }
}

TEST(UserFoldersTest, ApplicationDataFolderFailsWhenAFileIsInTheWay) {
  const struct {
    const char* why;
    const char* fileBelowHome;
  } cases[] = {
      {"file at the folder", "/.local/share"},
      {"file above the folder", "/.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempHome home;
    ::unsetenv("XDG_DATA_HOME");
    const std::string file = home.home() + c.fileBelowHome;
    // Makes the levels above the obstacle: for "/.local/share" that is ".local", for "/.local" the
    // home itself. The file then takes the place of a folder that the call needs.
    ASSERT_TRUE(platform::createFolders(fs::path(file).parent_path().string()));
    ASSERT_TRUE(platform::writeFile(file, "x"));
    const auto folder = platform::applicationDataFolder();
    ASSERT_FALSE(folder);
    // The message must name the whole folder that was wanted, also when the file in the way sits a
    // level higher.
    EXPECT_NE(folder.error().message.find(home.home() + "/.local/share"), std::string::npos) << folder.error().message;
  }
}

// Bundle --------------------------------------------------------------------

TEST(BundleTest, BundlePathForExecutable) {
  // The paths need not exist, as the answer comes from the text alone. When the last two folders
  // are exactly "Contents" and "MacOS", the bundle is what stands above them; otherwise it is the
  // executable's own folder. An ".app" ending is not asked for: "/Contents/MacOS/agent" gives "/".
  const struct {
    const char* why;
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"inside a bundle", "/P/Agent.app/Contents/MacOS/Agent", "/P/Agent.app"},
      {"nested bundle", "/A/Dorvane.app/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel",
       "/A/Dorvane.app/Contents/Library/LoginItems/Pendrel.app"},
      {"plain folder", "/usr/bin/agent", "/usr/bin"},
      {"MacOS without Contents", "/P/X/MacOS/agent", "/P/X/MacOS"},
      {"Contents without MacOS", "/P/X/Contents/agent", "/P/X/Contents"},
      {"names compared exactly", "/P/X/contents/macos/agent", "/P/X/contents/macos"},
      {"bundle at the root", "/Contents/MacOS/agent", "/"},
      {"at the root", "/agent", "/"},
      {"relative in a bundle", "X.app/Contents/MacOS/x", "X.app"},
      {"bare name", "agent", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::bundlePathForExecutable(c.executable), c.bundle);
  }
}

TEST(BundleTest, MainBundlePathOfThisTestIsItsFolder) {
  const auto bundle = platform::mainBundlePath();
  ASSERT_TRUE(bundle) << bundle.error().message;
  // The test program is expected to lie outside any Contents/MacOS folder, so its bundle is its
  // folder with links resolved.
  EXPECT_EQ(*bundle, fs::canonical("/proc/self/exe").parent_path().string());
}

/// Starts a copy of this test program through `launchPath` and returns what
/// it reported as its bundle path.
std::string bundleReportedBy(const std::string& launchPath, const std::string& reportFile) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back("PENDREL_REPORT_BUNDLE_TO=" + reportFile);
  // Holds pointers into the strings of `env`, so it is filled after the last entry has been added
  // there: a later push_back could move the strings and leave these pointers dangling.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = launchPath;
  char* argv[] = {program.data(), nullptr};

  pid_t pid = 0;
  if (::posix_spawn(&pid, launchPath.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return "spawn failed";
  ::alarm(60);  // the child leaves at once; a hang fails fast
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::alarm(0);
  // Checked before the report is read. The rows share one report file, so after a failed child it
  // could still hold the path from an earlier row.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return ReadWholeFile(reportFile);
}

TEST(BundleTest, MainBundlePathOfAProgramInABundleResolvesLinks) {
  TempFolder dir;
  // The temporary folder may itself be reached through a link. The child reports resolved paths,
  // so the expected ones must start from a resolved root.
  const std::string root = fs::canonical(dir.path()).string();
  const auto bundle = testing_support::MakeFakeBundle(root, "Main", fs::canonical("/proc/self/exe").string(), "");
  ASSERT_TRUE(platform::exists(bundle.agentExecutable));
  ASSERT_EQ(::symlink(bundle.agentExecutable.c_str(), (root + "/link").c_str()), 0);
  ASSERT_TRUE(platform::createFolders(root + "/bin"));
  // A real copy, not a link: a link would resolve back into the bundle, and the plain folder case
  // would not be tested.
  fs::copy_file(bundle.agentExecutable, root + "/bin/tool");
  fs::permissions(root + "/bin/tool", fs::perms::owner_exec, fs::perm_options::add);

  const struct {
    const char* why;
    std::string launchPath;
    std::string bundle;
  } cases[] = {
      {"inside a bundle", bundle.agentExecutable, bundle.agentBundle},
      {"through a link from elsewhere", root + "/link", bundle.agentBundle},
      {"in a plain folder", root + "/bin/tool", root + "/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(bundleReportedBy(c.launchPath, root + "/report"), c.bundle);
  }
}

}  // namespace
