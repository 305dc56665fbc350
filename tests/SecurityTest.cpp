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
#include <initializer_list>
#include <memory>
#include <thread>

#include <sys/stat.h>

using namespace testing_support;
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

/// An old-text schedule: one job due at every minute and, when given, the
/// "oci" entries written as they stand.
std::string TextSchedule(const std::vector<std::string>& command, const std::string& ociEntries = "") {
  std::string text = "{ Jobs = { job = { time = \"* * * * *\"; command = (";
  for (std::size_t i = 0; i < command.size(); ++i) text += (i ? ", " : "") + TextPlistString(command[i]);
  text += "); }; };";
  if (!ociEntries.empty()) text += " oci = { " + ociEntries + " };";
  return text + " }";
}

// Shell syntax, quotes, an empty string and a line break are in EndToEndTest;
// these are what it leaves out. The old text form carries control bytes.
TEST_F(SecurityTest, ArgumentsReachTheMainApplicationVerbatim) {
  std::vector<std::string> arguments = {
      "--verbatim", "-", "-rf", "--", "--help=x", "*", "?", "~", "~root", "$HOME", "${PATH}", "%s%n%x", "a\\b",
      "\t", "\r", "\x01\x1b[31m\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xe2\x80\xae", std::string(100'000, 'x')};
  for (int i = 0; i < 1000; ++i) arguments.push_back("#" + std::to_string(i));
  Scene scene;
  WriteSchedule(scene.dataHome, TextSchedule(arguments));
  scene.start();
  ASSERT_TRUE(WaitFor([&] { return scene.starts().size() == 1; }, std::chrono::seconds(10)));
  std::vector<std::string> expected = {scene.bundle.mainExecutable};
  for (const std::string& a : arguments) expected.push_back(a == "a\\b" ? "a\\\\b" : a);  // as reported
  EXPECT_EQ(scene.starts()[0].argv, expected);
  EXPECT_THAT(scene.lines(), IsEmpty());
}

TEST_F(SecurityTest, OciValuesReachNoLogLine) {
  const std::string secret = "s3cret-oci-value";
  Scene noCommand, missing, notExecutable, nulInValue, tooLong;
  fs::remove(missing.bundle.mainExecutable);
  fs::permissions(notExecutable.bundle.mainExecutable, fs::perms(0644));
  const std::string oci = "TOKEN = " + TextPlistString(secret) + "; PATH = \"/usr/bin\";";
  WriteSchedule(noCommand.dataHome, "{ Jobs = { bare = { time = \"* * * * *\"; }; }; oci = { " + oci + " }; }");
  for (Scene* s : {&missing, &notExecutable}) WriteSchedule(s->dataHome, TextSchedule({"--go"}, oci));
  WriteSchedule(nulInValue.dataHome, TextSchedule({"--go"}, "TOKEN = " + TextPlistString(secret + '\0' + "tail") + ";"));
  // Past the system's bound on one environment entry.
  WriteSchedule(tooLong.dataHome,
                TextSchedule({"--go"}, "TOKEN = " + TextPlistString(secret + std::string(200'000, 'y')) + ";"));
  const std::initializer_list<Scene*> scenes = {&noCommand, &missing, &notExecutable, &nulInValue, &tooLong};
  for (Scene* s : scenes) s->start();
  ASSERT_TRUE(WaitFor([&] { return std::ranges::all_of(scenes, [](Scene* s) { return !s->lines().empty(); }); },
                      std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_THAT(noCommand.lines(), ElementsAre("error in job bare: no command"));
  const struct {
    Scene* scene;
    const char* reason;
  } launches[] = {
      {&missing, "No such file or directory"},
      {&notExecutable, "Permission denied"},
      {&nulInValue, "an environment entry holds a NUL byte"},
      {&tooLong, "Argument list too long"},
  };
  for (const auto& l : launches) {
    const std::vector<std::string> lines = l.scene->lines();
    ASSERT_EQ(lines.size(), 1u) << l.reason;
    ExpectLaunchError(lines[0], l.scene->bundle.mainExecutable, l.reason);
  }
  for (Scene* s : scenes) {
    EXPECT_EQ(ReadWholeFile(s->work() + "/agent.stderr").find(secret), std::string::npos);
    EXPECT_TRUE(s->agent->alive());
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
