// Security on the real agent binary: job arguments reach the main
// application unchanged, "oci" values reach no log line on any error path,
// and the folders that the agent makes follow the umask.
#include "Pendrel/PDAppDelegate.h"
#include "tests/support/AgentScene.h"
#include "tests/support/FakeSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include <sys/stat.h>

using namespace testing_support;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

class SecurityTest : public SceneTest {};

/// A string in the old text form: control characters as octal escapes,
/// every other byte as it is.
std::string TextPlistString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

/// An old-text schedule: one job due at every minute, then (when `last`)
/// the job "zz" without a command, whose error line marks the tick's end,
/// and, when given, the "oci" entries written as they stand.
std::string TextSchedule(const std::vector<std::string>& command, const std::string& ociEntries = "",
                         bool last = false) {
  std::string text = "{ Jobs = { job = { time = \"* * * * *\"; command = (";
  for (std::size_t i = 0; i < command.size(); ++i) text += (i ? ", " : "") + TextPlistString(command[i]);
  text += "); };";
  if (last) text += " zz = { time = \"* * * * *\"; };";
  text += " };";
  if (!ociEntries.empty()) text += " oci = { " + ociEntries + " };";
  return text + " }";
}

/// The error line of the job "zz" that TextSchedule adds last.
const char kLastLine[] = "error in job zz: no command";

TEST_F(SecurityTest, ArgumentsReachTheMainApplicationVerbatim) {
  // The stand-in reports into its working folder when its first argument
  // starts with "--", so every command here starts that way.
  const std::vector<std::string> shellAndQuotes = {"--export", "a b",         "$(id); rm -rf /",
                                                   "",         "line\nbreak", "'\"quoted\""};
  std::vector<std::string> bytes = {"--verbatim",
                                    "-",
                                    "-rf",
                                    "--",
                                    "--help=x",
                                    "*",
                                    "?",
                                    "~",
                                    "~root",
                                    "$HOME",
                                    "${PATH}",
                                    "%s%n%x",
                                    "a\\b",
                                    "\t",
                                    "\r",
                                    "\x01\x1b[31m\x7f",
                                    "\xc3\xa9",
                                    "\xf0\x9f\x98\x80",
                                    "\xe2\x80\xae",
                                    std::string(100'000, 'x')};
  for (int i = 0; i < 1000; ++i) bytes.push_back("#" + std::to_string(i));
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    std::string schedule;
  } cases[] = {
      {"shell syntax, quotes, an empty string and a line break, in XML beside a job not due", shellAndQuotes,
       ScheduleXml({
           {"every", "* * * * *", shellAndQuotes},
           {"never", "0 0 30 2 *", std::vector<std::string>{"--never"}},
       })},
      // The old text form carries control bytes.
      {"options, globs, control bytes, UTF-8, 100 kB and 1000 arguments, in the old text form", bytes,
       TextSchedule(bytes)},
  };
  std::vector<std::unique_ptr<Scene>> scenes;
  for (const auto& c : cases) {
    scenes.push_back(std::make_unique<Scene>());
    WriteSchedule(scenes.back()->dataHome, c.schedule);
    scenes.back()->start();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Scene& scene = *scenes[i];
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(WaitFor([&] { return scene.starts().size() == 1; }, std::chrono::seconds(10)));
    std::vector<std::string> expected = {scene.bundle.mainExecutable};
    for (const std::string& a : c.arguments)  // as the stand-in reports them
      expected.push_back(a == "a\\b" ? "a\\\\b" : a == "line\nbreak" ? "line\\nbreak" : a);
    const ReportedStart start = scene.starts()[0];
    EXPECT_EQ(start.argv, expected);
    // Inherited environment: the agent's own, which the scene set.
    EXPECT_THAT(start.env, Contains("HOME=" + scene.home()));
    EXPECT_THAT(start.fds, ElementsAre("0", "1", "2"));
    EXPECT_TRUE(scene.agent->alive());
    EXPECT_THAT(scene.lines(), IsEmpty());
  }
}

TEST_F(SecurityTest, OciValuesReachNoLogLine) {
  const std::string secret = "s3cret-oci-value";
  const std::string oci = "TOKEN = " + TextPlistString(secret) + "; PATH = \"/usr/bin\";";
  const auto missing = [](const Scene& s) { fs::remove(s.bundle.mainExecutable); };
  const struct {
    const char* why;
    std::function<void(const Scene&)> prepare;
    std::string schedule;
    const char* reason;  // of the launch error; none for a job without a command
  } cases[] = {
      {"a job without a command", [](const Scene&) {},
       "{ Jobs = { bare = { time = \"* * * * *\"; }; zz = { time = \"* * * * *\"; }; }; oci = { " + oci + " }; }",
       nullptr},
      {"the main application missing", missing, TextSchedule({"--go"}, oci, true), "No such file or directory"},
      {"the main application missing, the schedule in XML", missing,
       ScheduleXml({{"every", "* * * * *", std::vector<std::string>{"--go"}}, {"zz", "* * * * *", std::nullopt}},
                   std::vector<std::pair<std::string, std::string>>{{"TOKEN", secret}}),
       "No such file or directory"},
      {"the main application not executable",
       [](const Scene& s) { fs::permissions(s.bundle.mainExecutable, fs::perms(0644)); },
       TextSchedule({"--go"}, oci, true), "Permission denied"},
      {"a NUL byte in a value", [](const Scene&) {},
       TextSchedule({"--go"}, "TOKEN = " + TextPlistString(secret + '\0' + "tail") + ";", true),
       "an environment entry holds a NUL byte"},
      // Past the system's bound on one environment entry.
      {"a value too long", [](const Scene&) {},
       TextSchedule({"--go"}, "TOKEN = " + TextPlistString(secret + std::string(200'000, 'y')) + ";", true),
       "Argument list too long"},
  };
  std::vector<std::unique_ptr<Scene>> scenes;
  for (const auto& c : cases) {
    scenes.push_back(std::make_unique<Scene>());
    c.prepare(*scenes.back());
    WriteSchedule(scenes.back()->dataHome, c.schedule);
    scenes.back()->start();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Scene& scene = *scenes[i];
    SCOPED_TRACE(c.why);
    // The job "zz" comes last in its tick: once its line is there, so is
    // every line of the jobs before it.
    ASSERT_TRUE(WaitFor([&] { return std::ranges::count(scene.lines(), std::string(kLastLine)) > 0; },
                        std::chrono::seconds(10)));
    const std::vector<std::string> lines = scene.lines();
    ASSERT_EQ(lines.size(), 2u);
    if (c.reason == nullptr)
      EXPECT_EQ(lines[0], "error in job bare: no command");
    else
      ExpectLaunchError(lines[0], scene.bundle.mainExecutable, c.reason);
    EXPECT_EQ(lines[1], kLastLine);
    EXPECT_EQ(ReadWholeFile(scene.work() + "/agent.stderr").find(secret), std::string::npos);
    EXPECT_TRUE(scene.agent->alive());
  }
}

/// The modes of `folder` and of every folder below `top` on its way there.
std::vector<fs::perms> ModesDownTo(const std::string& top, const std::string& folder) {
  std::vector<fs::perms> modes;
  for (fs::path p = folder; p.string().size() > top.size(); p = p.parent_path())
    modes.push_back(fs::status(p).permissions());
  return modes;
}

TEST_F(SecurityTest, FoldersTheAgentMakesFollowTheUmask) {
  const struct {
    mode_t umask;
    fs::perms folders, files;
  } cases[] = {
      {022, fs::perms(0755), fs::perms(0644)},
      {077, fs::perms(0700), fs::perms(0600)},
      {002, fs::perms(0775), fs::perms(0664)},
  };
  std::vector<std::unique_ptr<Scene>> scenes;
  for (const auto& c : cases) {
    scenes.push_back(std::make_unique<Scene>());
    ::umask(c.umask);
    scenes.back()->start();
    // The command drop, in-process, in the same home.
    FakeSystem system;
    PDAppDelegate(system).writeCmdFile("open 42");
    ::umask(022);
  }
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& scene = *scenes[i];
    SCOPED_TRACE(cases[i].umask);
    ASSERT_TRUE(WaitFor([&] { return fs::is_directory(scene.productFolder()); }, std::chrono::seconds(10)));
    // From <home>/.local down to the product data folder, all made by the agent.
    EXPECT_THAT(ModesDownTo(scene.home(), scene.productFolder()), Each(cases[i].folders));
    const std::string id = AppIDByServerType(GetServerTypeForCurrentApp()).value_or("");
    const std::string jobFolder = scene.dataHome + "/Group Containers/Q4XR8TJ2LM." + id + ".scheduleGroup/job";
    EXPECT_THAT(ModesDownTo(scene.dataHome, jobFolder), Each(cases[i].folders));
    EXPECT_EQ(fs::status(jobFolder + "/1.cmd").permissions(), cases[i].files);
  }
}

}  // namespace
