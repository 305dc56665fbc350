// The schedule inspector as a program: its options, exit statuses, what it
// reads and never creates, and output that neither a terminal nor a strict
// JSON decoder can be upset by.
#include "pendrel-schedule/Locale.h"
#include "pendrel-schedule/Run.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/InspectorFixture.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestLocales.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Calls the inspector inside the test process, with string streams in place of a terminal, and
// compares the returned status, out and err. Tests go through the fixture's run(), or build their
// own Console and call RunInspector directly when they need a particular standard input, output or
// manager answer; such a call appends to out and err, so they are cleared by hand where a check
// depends on it. Those direct calls pass the fixed instant kWednesday, which keeps expected dates
// stable. TZ and the bus address belong to the whole process, so a test that changes them sets
// them back at its end.
extern char** environ;

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

TEST_F(InspectorProgramTest, ShowsCommandsAndEnvironmentNamesButNeverValues) {
  const std::string path = writeFile(ScheduleXml(
      {{"backup", "30 2 * * *", std::vector<std::string>{"--backup", "a b"}}, {"broken", "* * * * *", std::nullopt}},
      std::vector<std::pair<std::string, std::string>>{{"PGPASSWORD", "hunter2"}, {"LANG", "C.UTF-8"}}));
  // The job without a command is reported in the text but does not change the status: one broken
  // entry still leaves the schedule readable.
  EXPECT_EQ(run({"--file", path}), inspector::kExitOk);
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("'Dorvane for PostgreSQL' --backup 'a b'"));
  // LANG is expected ahead of PGPASSWORD, the reverse of the order in which the schedule was given
  // them, so the names must not simply follow the input.
  EXPECT_THAT(text, HasSubstr("replaced by \"oci\": LANG, PGPASSWORD"));
  EXPECT_THAT(text, HasSubstr("[environment-incomplete]"));
  EXPECT_THAT(text, HasSubstr("error in job broken: no command"));
  // Both values are looked for, the password and the harmless locale, because the rule is that no
  // value is shown, not that names which look secret are filtered.
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, Not(HasSubstr("C.UTF-8")));
}

// The dates separate rare from impossible. 29 February is next due in 2028, more than a year after
// the tests' December 2026, and must still count as due, while 30 February and 31 April exist in
// no year. The two unreadable files differ as well: one is cut off inside its dictionary, the
// other is well formed but has an array as its root.
TEST_F(InspectorProgramTest, ExitStatusTellsUnreadableAndNeverDue) {
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    std::optional<std::string> file;  // written first when given
    int status;
  } cases[] = {
      {"Fine", {"--explain", "0 0 29 2 *"}, std::nullopt, inspector::kExitOk},
      {"ExplainNeverDue", {"--explain", "0 0 30 2 *"}, std::nullopt, inspector::kExitNeverDue},
      {"JobNeverDue",
       {},
       ScheduleXml({{"never", "0 0 31 4 *", std::vector<std::string>{"x"}}}),
       inspector::kExitNeverDue},
      {"NotAPropertyList", {}, std::string("<plist><dict>"), inspector::kExitUnreadable},
      {"RootNotADictionary", {}, PlistXml("<array/>"), inspector::kExitUnreadable},
      {"BadCount", {"--count", "-1", "--explain", "* * * * *"}, std::nullopt, inspector::kExitUsage},
      {"UnknownOption", {"--run"}, std::nullopt, inspector::kExitUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> arguments = c.arguments;
    // The path goes in front of the case's own arguments. Rows without a file either pass
    // --explain or are usage errors, so no row depends on a schedule in the default place.
    if (c.file) arguments.insert(arguments.begin(), {"--file", writeFile(*c.file)});
    EXPECT_EQ(run(arguments), c.status);
  }
}

// What cannot be done is an error with a line that says so, and a local
// time that the clock skips or shows twice is taken with a note.
TEST_F(InspectorProgramTest, ErrorsAreSaidAndDoubtfulTimesNoted) {
  const std::string path = writeFile(ScheduleXml({{"often", "* * * * *", std::vector<std::string>{"x"}}}));
  const std::string journal = dir.path() + "/journal";
  // The directory exists but is empty, which must read as a journal without entries. That is a
  // different case from /nonexistent, which cannot be opened at all.
  std::filesystem::create_directory(journal);
  // In Berlin the clock jumps from 02:00 to 03:00 on 2026-03-29, so 02:30 is moved on by the
  // missing hour to 03:30+02:00. On 2026-10-25 the time 02:30 comes first at +02:00 and again at
  // +01:00, and the first is taken. 04:30 that day is already past the change, happens once at
  // +01:00, and so gets no note.
  const struct {
    const char* why;
    const char* zone;
    std::vector<std::string> arguments;
    int status;
    std::string error;  // "" none
    std::string output;
  } cases[] = {
      {"NoJournalDirectory", "UTC", {"--journal-directory", "/nonexistent"}, inspector::kExitUnreadable,
       "pendrel-schedule: cannot open the journal files in /nonexistent\n", ""},
      {"SpringForwardGap", "Europe/Berlin", {"--at", "2026-03-29 02:30", "--json"}, inspector::kExitOk,
       "pendrel-schedule: --at: 2026-03-29 02:30 does not exist in this time zone (the clock skips it); taken as "
       "03:30\n",
       "\"tick\":{\"at\":\"2026-03-29T03:30:00+02:00\""},
      {"FallBackTwice", "Europe/Berlin", {"--at", "2026-10-25 02:30", "--json"}, inspector::kExitOk,
       "pendrel-schedule: --at: 2026-10-25 02:30 happens twice in this time zone (the clock goes back); the first is "
       "taken\n",
       "\"tick\":{\"at\":\"2026-10-25T02:30:00+02:00\""},
      {"AnOrdinaryTime", "Europe/Berlin", {"--at", "2026-10-25 04:30", "--json"}, inspector::kExitOk, "",
       "\"tick\":{\"at\":\"2026-10-25T04:30:00+01:00\""},
      // A minute after now has not happened: LAST is as of now (10:00:30,
      // whose tick has no line yet).
      {"AtInTheFuture", "UTC", {"--at", "2026-12-16 12:00", "--json", "--journal-directory", journal},
       inspector::kExitOk, "", "\"lastRun\":{\"first\":\"2026-12-16T09:59:00+00:00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ::setenv("TZ", c.zone, 1);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), {"--file", path});
    EXPECT_EQ(run(arguments), c.status);
    // The whole of err is compared, not a part, so an ordinary time must produce no note at all.
    // This relies on run() starting with an empty err, since earlier rows have written to it. The
    // output below is only searched, and an empty expectation there matches anything.
    EXPECT_EQ(err.str(), c.error);
    EXPECT_THAT(out.str(), HasSubstr(c.output));
  }
  ::setenv("TZ", "UTC", 1);
  // A report that cannot be written is no report.
  std::ostream full(nullptr);
  std::istringstream none;
  // A stream built on a null buffer has its bad bit set from the start, so every write to full
  // fails. The schedule itself is readable, which leaves the failed output as the only reason for
  // kExitUnreadable.
  EXPECT_EQ(inspector::RunInspector({"--file", path}, inspector::Console{.in = none, .out = full, .err = err, .managerEnvironment = {}},
                                    kWednesday),
            inspector::kExitUnreadable);
  EXPECT_THAT(err.str(), HasSubstr("pendrel-schedule: write error\n"));
}

// Each form of property list reports its own kind of position. The XML text is 34 characters long
// (21 for the declaration, 7 for plist, 6 for dict), so column 35 is just past its end. The binary
// one has 10 bytes, fewer than its 8-byte header and 32-byte trailer need. The text form stops
// where a value should follow the equals sign.
TEST_F(InspectorProgramTest, AnUnusableFileSaysWhy) {
  const struct {
    const char* why;
    std::string content;
    const char* says;
  } cases[] = {
      {"MalformedXml", "<?xml version=\"1.0\"?><plist><dict>", "XML line 1, column 35: no element found"},
      {"MalformedBinary", "bplist00\x01\x02", "binary: shorter than a header and a trailer"},
      {"MalformedText", "hello = ", "text line 1: unexpected end"},
      {"RootNotADictionary", PlistXml("<array/>"), "the root is not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = writeFile(c.content);
    EXPECT_EQ(run({"--file", path}), inspector::kExitUnreadable);
    EXPECT_THAT(err.str(), HasSubstr("cannot read the schedule: " + path + ": "));
    EXPECT_THAT(err.str(), HasSubstr(c.says));
    // Standard input is read by the same reader and says the same.
    std::istringstream input(c.content);
    // The first message also holds c.says, so without clearing err the check on standard input
    // could be met by the text left from the file.
    err.str("");
    EXPECT_EQ(
        inspector::RunInspector({"--file", "-"}, inspector::Console{.in = input, .out = out, .err = err}, kWednesday),
        inspector::kExitUnreadable);
    EXPECT_THAT(err.str(), HasSubstr("(standard input): " + std::string(c.says)));
  }
}

TEST_F(InspectorProgramTest, AMissingFileIsUnreadableAndNoFolderIsMade) {
  const std::string folder = dir.path() + "/not/there";
  EXPECT_EQ(run({"--file", folder + "/schedule.plist"}), inspector::kExitUnreadable);
  EXPECT_THAT(err.str(), HasSubstr(folder));
  // The topmost missing folder is checked, not the full path, so creating even the first part of
  // it would be noticed.
  EXPECT_FALSE(platform::exists(dir.path() + "/not"));
}

TEST_F(InspectorProgramTest, WithoutAPathReadsTheProductDataFolder) {
  WriteSchedule(home.dataHome(), ScheduleXml({{"nightly", "0 3 * * *", std::vector<std::string>{"--vacuum"}}}));
  EXPECT_EQ(run({}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr(ProductDataFolder(home.dataHome()) + "/schedule.plist"));
  // At the tests' instant, Wednesday 10:00:30, that day's 03:00 has passed, so the next start
  // falls on Thursday.
  EXPECT_THAT(out.str(), HasSubstr("Thu 2026-12-17 03:00"));
}

// The options as getopt_long users expect them. "@FILE" in an argument
// stands for a schedule written for the test.
TEST_F(InspectorProgramTest, OptionsBehaveAsGetoptLongUsersExpect) {
  const std::string schedule =
      writeFile(ScheduleXml({{"nightly", "30 2 * * *", std::vector<std::string>{"--vacuum"}}}));
  // Read back from the written file so that the rows using standard input feed the same bytes as
  // those using the path.
  const std::string xml = ReadWholeFile(schedule);
  // Some rows turn on how arguments are split. In "-jn1" the j takes no value, so n follows in the
  // same word and takes the rest, 1. "--fi" is enough for --file, but "--f" also fits --from and
  // is refused. In "-n -1" the second word is the value of -n, not an option, and is then refused
  // as a count. With --strict a never-due expression ends in kExitWarnings, and without it in
  // kExitNeverDue, so the warning status takes precedence.
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    std::string input;  // standard input
    int status;
    std::vector<std::string> out;  // each somewhere in standard output
    // Null in the rows that are no usage error; err is then not checked, only printed if the
    // status is wrong.
    const char* err;               // a usage error's one line holds it
  } cases[] = {
      {"EqualsForm",
       {"--file=@FILE", "--count=2"},
       "",
       inspector::kExitOk,
       {"job \"nightly\"", "2026-12-17 02:30", "2026-12-18 02:30"},
       nullptr},
      {"SeparateValues", {"--file", "@FILE", "--count", "1"}, "", inspector::kExitOk, {"2026-12-17 02:30"}, nullptr},
      {"ShortForms", {"-f", "@FILE", "-n", "1", "-j"}, "", inspector::kExitOk, {"\"name\":\"nightly\""}, nullptr},
      {"ShortFormsJoined", {"-jn1", "-f@FILE"}, "", inspector::kExitOk, {"\"name\":\"nightly\""}, nullptr},
      {"UnambiguousPrefix", {"--fi=@FILE", "--js"}, "", inspector::kExitOk, {"\"name\":\"nightly\""}, nullptr},
      {"OptionsAfterOthersInAnyOrder",
       {"-n", "1", "--json", "--file", "@FILE"},
       "",
       inspector::kExitOk,
       {"\"next\":[{"},
       nullptr},
      {"DashReadsStandardInput",
       {"--file", "-", "-n1"},
       xml,
       inspector::kExitOk,
       {"schedule file  (standard input)", "job \"nightly\""},
       nullptr},
      {"DashEqualsForm", {"--file=-", "-n1"}, xml, inspector::kExitOk, {"job \"nightly\""}, nullptr},
      {"DoubleDashEndsOptions",
       {"--file=@FILE", "--", "--json"},
       "",
       inspector::kExitUsage,
       {},
       "unexpected argument \"--json\""},
      {"Version", {"--version"}, "", inspector::kExitOk, {"pendrel-schedule "}, nullptr},
      {"VersionShort", {"-V"}, "", inspector::kExitOk, {"pendrel-schedule "}, nullptr},
      {"Help", {"-h"}, "", inspector::kExitOk, {"--file=PATH", "--count=N", "--strict", "Exit status"}, nullptr},
      {"UnknownLongOption", {"--run"}, "", inspector::kExitUsage, {}, "unknown option --run"},
      {"UnknownShortOption", {"-jx"}, "", inspector::kExitUsage, {}, "unknown option -x"},
      {"AmbiguousPrefix", {"--f=x"}, "", inspector::kExitUsage, {}, "ambiguous option --f"},
      {"BadInstant", {"--at", "24.12.2026 09:00"}, "", inspector::kExitUsage, {}, "--at takes a local time"},
      {"OverviewAndVerbose", {"-o", "-v"}, "", inspector::kExitUsage, {}, "exclude each other"},
      {"MissingValue", {"--count"}, "", inspector::kExitUsage, {}, "option --count needs a value"},
      {"MissingShortValue", {"-f"}, "", inspector::kExitUsage, {}, "option -f needs a value"},
      {"NoValueAllowed", {"--json=yes"}, "", inspector::kExitUsage, {}, "option --json takes no value"},
      {"CountNotANumber", {"--count=3x", "-e", "* * * * *"}, "", inspector::kExitUsage, {}, "--count takes a number"},
      {"CountNegative", {"-n", "-1", "-e", "* * * * *"}, "", inspector::kExitUsage, {}, "--count takes a number"},
      {"EmptyPath", {"--file="}, "", inspector::kExitUsage, {}, "--file needs a path"},
      {"FileAndExpression", {"-f", "@FILE", "-e", "* * * * *"}, "", inspector::kExitUsage, {}, "exclude each other"},
      {"StrayArgument", {"schedule.plist"}, "", inspector::kExitUsage, {}, "unexpected argument \"schedule.plist\""},
      {"StrictWithoutWarnings", {"--strict", "-e", "30 2 * * *"}, "", inspector::kExitOk, {}, nullptr},
      {"StrictWithAWarning", {"--strict", "-e", "*/0 2 * * *"}, "", inspector::kExitWarnings, {"[step-zero]"}, nullptr},
      {"StrictOverNeverDue", {"--strict", "-e", "0 0 30 2 *"}, "", inspector::kExitWarnings, {"[never-due]"}, nullptr},
      {"NeverDueWithoutStrict", {"-e", "0 0 30 2 *"}, "", inspector::kExitNeverDue, {"[never-due]"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> arguments = c.arguments;
    // The marker is searched for inside each argument, because it also stands behind "--file=" and
    // "-f". The 5 is the length of "@FILE". Replacing it in a copy keeps the table constant.
    for (std::string& argument : arguments)
      if (const std::size_t at = argument.find("@FILE"); at != std::string::npos) argument.replace(at, 5, schedule);
    out.str("");
    err.str("");
    std::istringstream input(c.input);
    const int status =
        inspector::RunInspector(arguments, inspector::Console{.in = input, .out = out, .err = err}, kWednesday);
    EXPECT_EQ(status, c.status) << err.str();
    for (const std::string& expected : c.out) EXPECT_THAT(out.str(), HasSubstr(expected));
    if (c.status == inspector::kExitUsage) {
      // One line that names the problem and points to --help; no usage text.
      const std::string problem = err.str();
      EXPECT_EQ(std::count(problem.begin(), problem.end(), '\n'), 1) << problem;
      EXPECT_THAT(err.str(), HasSubstr("try 'pendrel-schedule --help'"));
      EXPECT_THAT(err.str(), HasSubstr(c.err ? c.err : ""));
      // Scripts that read standard output must get nothing from a refused command line, so it has
      // to be exactly empty.
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(InspectorProgramTest, StandardInputIsBoundedLikeAFile) {
  // One byte over the limit is enough to be refused. An unparsable schedule would give the same
  // exit status, so the "more than" message is what shows that the size was the reason.
  std::istringstream huge(std::string(platform::plist::kMaxFileSize + 1, ' '));
  EXPECT_EQ(
      inspector::RunInspector({"--file", "-"}, inspector::Console{.in = huge, .out = out, .err = err}, kWednesday),
      inspector::kExitUnreadable);
  EXPECT_THAT(err.str(), HasSubstr("standard input: more than"));
}

// Every run leaves the home folder as it found it: no product data folder is
// made on the way to the schedule, whatever is asked.
TEST_F(InspectorProgramTest, NoRunCreatesAnything) {
  // The folder has to exist first: is_empty returns false when it cannot read the folder, which
  // would fail the check below although nothing was created.
  ASSERT_TRUE(platform::createFolders(home.home()));
  const std::vector<std::vector<std::string>> runs = {
      {}, {"--json"}, {"-n", "0"}, {"--strict"}, {"-e", "* * * * *"}, {"--file", home.home() + "/none.plist"},
  };
  for (const auto& arguments : runs) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    // The bool multiplies the status by 1 or 0. Only the run with "-e" needs no schedule, so it
    // alone is expected to return 0; the others find no file and are unreadable. "-n 0" also has
    // two arguments but fails the second comparison. The size is tested first so that arguments[0]
    // is not touched when the list is empty.
    EXPECT_EQ(run(arguments), inspector::kExitUnreadable * (arguments.size() != 2 || arguments[0] != "-e"));
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(home.home(), error)) << "something was created";
  }
  // A missing product data folder reads as a missing file, naming the path.
  run({});
  EXPECT_THAT(err.str(), HasSubstr(ProductDataFolder(home.dataHome()) + "/schedule.plist: No such file"));
}

TEST_F(InspectorProgramTest, NamesCommandsAndTimesReachTheTerminalEscaped) {
  // The old text form carries any character; XML cannot hold controls.
  const std::string path = writeFile(
      "{ Jobs = { \"red\\033[31m\\U009b\" = { time = \"* * * * *\\007\"; command = (\"x\\033]0;owned\\007\", \"a b\"); "
      "}; }; "
      "oci = { \"PA\\033TH\" = x; }; }");
  // The doubled backslashes put the escapes themselves into the file, where the schedule reader
  // decodes them: \033 is the octal form of ESC (0x1b) and \007 of BEL (0x07). That is why the
  // output is expected to show \x1b and \x07.
  EXPECT_EQ(run({"--file", path, "-n", "1"}), inspector::kExitOk) << err.str();
  const std::string text = out.str();
  // The cast is needed because char may be signed: bytes of UTF-8 text would then be negative and
  // look smaller than 0x20.
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  // U+009B is a control character too, but its UTF-8 bytes C2 9B are both above 0x20, so the loop
  // above lets it through and it needs its own check.
  EXPECT_THAT(text, Not(HasSubstr("\xc2\x9b")));
  EXPECT_THAT(text, HasSubstr("job \"red\\x1b[31m\\xc2\\x9b\""));
  // A word with controls is written in the shell's $'...' form, which a shell turns back into the
  // same bytes. The word beside it has only a space and keeps plain quotes.
  EXPECT_THAT(text, HasSubstr("$'x\\x1b]0;owned\\x07' 'a b'"));
  EXPECT_THAT(text, HasSubstr("\"* * * * *\\x07\""));
  EXPECT_THAT(text, HasSubstr("PA\\x1bTH"));

  // Bidi controls and zero-width characters would reorder or hide the line.
  const std::string hiding =
      writeFile("{ Jobs = { \"gpj\\U202eexe\" = { time = \"* * * * *\"; command = (\"a\\U2066b\\U200b\"); }; }; }");
  EXPECT_EQ(run({"--file", hiding, "-n", "1"}), inspector::kExitOk) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("job \"gpj\\u202eexe\""));
  EXPECT_THAT(out.str(), HasSubstr("$'a\\xe2\\x81\\xa6b\\xe2\\x80\\x8b'"));
  EXPECT_EQ(run({"--file", hiding, "-n", "1", "--json"}), inspector::kExitOk) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("\"name\":\"gpj\\u202eexe\""));
  EXPECT_THAT(out.str(), HasSubstr("\"command\":[\"a\\u2066b\\u200b\"]"));
  EXPECT_EQ(out.str().find("\xe2\x80\xae"), std::string::npos);
}

// The times are the agent's: under a systemd user manager the agent has the
// manager's zone and locale, so the inspector takes them too, says so, and
// warns where this terminal's differ. Its own come back afterwards.
TEST_F(InspectorProgramTest, TimesFollowTheAgentsEnvironmentFromTheManager) {
  if (!EnsureTestLocales({"en_GB.UTF-8"})) GTEST_SKIP() << "localedef or locale sources missing";
  // 3 is Wednesday from Sunday, Thursday from Monday (en_GB).
  const std::string path = writeFile(ScheduleXml({{"weekly", "0 9 * * 3", std::vector<std::string>{"--x"}}}));
  const struct {
    const char* why;
    std::optional<std::string> manager;  // show-environment output; nullopt: no manager
    std::vector<std::string> warned;
    const char* times;
    const char* next;
  } cases[] = {
      {"NoManager",
       std::nullopt,
       {},
       "this terminal's environment (no systemd user manager): TZ=UTC, LC_TIME=C",
       "Wed 2026-12-23 09:00"},
      {"ManagerAgrees",
       "HOME=/h\nLC_TIME=C\nTZ=UTC\n",
       {},
       "the agent's environment (systemd user manager): TZ=UTC, LC_TIME=C",
       "Wed 2026-12-23 09:00"},
      {"ManagerWeekFromMonday",
       "LANG=en_GB.UTF-8\nPATH=/usr/bin\nTZ=UTC\n",
       {"agent-locale"},
       "the agent's environment (systemd user manager): TZ=UTC, LANG=en_GB.UTF-8",
       "Thu 2026-12-17 09:00"},
      {"ManagerInTokyo",
       "LC_TIME=C\nTZ=Asia/Tokyo\n",
       {"agent-zone"},
       "the agent's environment (systemd user manager): TZ=Asia/Tokyo, LC_TIME=C",
       "Wed 2026-12-23 09:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    out.str("");
    std::istringstream none;
    const inspector::Console console{
        .in = none, .out = out, .err = err, .managerEnvironment = [&] { return c.manager; }};
    EXPECT_EQ(inspector::RunInspector({"--file", path, "-n", "1"}, console, kWednesday), inspector::kExitOk);
    EXPECT_THAT(out.str(), HasSubstr(std::string("times follow   ") + c.times + "\n"));
    // At 10:00:30 UTC on Wednesday the 16th, 09:00 has passed, so a Wednesday job is next due on
    // the 23rd; in Tokyo it is 19:00:30 the same day, with the same result. With the week counted
    // from Monday the job means Thursday, and the 17th is still ahead.
    EXPECT_THAT(out.str(), HasSubstr(std::string("next due      ") + c.next));
    // Both codes are checked in every row and in both directions, so a warning that should not be
    // there fails just like a missing one.
    for (const char* code : {"agent-locale", "agent-zone"})
      EXPECT_EQ(out.str().find(std::string("[") + code + "]") != std::string::npos,
                std::find(c.warned.begin(), c.warned.end(), code) != c.warned.end())
          << code;
    // The run takes on the manager's zone and locale in this same process, so its own must be back
    // on return. LANG has to be unset again, not merely empty, hence the null pointer.
    EXPECT_STREQ(std::getenv("TZ"), "UTC");
    EXPECT_STREQ(std::getenv("LC_TIME"), "C");
    EXPECT_EQ(std::getenv("LANG"), nullptr);
  }
  {
    // A local time given on the command line is the agent's too.
    std::istringstream none;
    out.str("");
    const inspector::Console console{
        .in = none, .out = out, .err = err, .managerEnvironment = [] { return std::string("TZ=Asia/Tokyo\n"); }};
    EXPECT_EQ(inspector::RunInspector({"--file", path, "--at", "2026-12-23 09:00", "--json"}, console, kWednesday),
              inspector::kExitOk);
    // Read in this terminal's UTC, 09:00 would be 18:00 in Tokyo and the job would not be due.
    // Only a time taken in the manager's zone gives +09:00 and starts "weekly".
    EXPECT_THAT(out.str(), HasSubstr("\"tick\":{\"at\":\"2026-12-23T09:00:00+09:00\",\"starts\":[\"weekly\"]"));
    EXPECT_THAT(out.str(), HasSubstr("\"times\":{\"follow\":\"agent\",\"zone\":\"Asia/Tokyo\","));
  }
  // Over a user bus, as sd-bus finds the manager: a private bus of the real
  // dbus-daemon, with the manager's object on it.
  if (::access("/usr/bin/dbus-daemon", X_OK) == 0) {
    const std::string socket = dir.path() + "/bus";
    const std::string oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    // The arguments are taken by value because argv needs writable pointers that live until
    // posix_spawn returns. No PATH search is done, so the first must be a path. The child gets
    // environ as it is at that moment, which is how variables set just before a call reach it.
    // Failure gives -1.
    const auto spawn = [](std::vector<std::string> arguments) {
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
    };
    const auto stop = [](pid_t pid) {
      // kill() with 0 or -1 would signal the test's own process group or every process it may
      // reach, so a failed spawn must not get that far. Waiting after the signal ensures that the
      // process has ended, not only been asked to, when stop returns.
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    };
    // With --nofork the daemon stays in the spawned process, so this pid is the one to stop later.
    const pid_t daemon = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog",
                                "--address=unix:path=" + socket});
    ASSERT_GT(daemon, 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    const auto answered = [](std::chrono::seconds within) {
      // The pause is the loop's step, so the query is made at once and then about every 50 ms
      // until the time is up. The steady clock is unaffected by changes to the system time.
      for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        if (inspector::QueryManagerEnvironment()) return true;
      return false;
    };
    // A bus without the manager: none answers.
    for (int i = 0; i < 100 && ::access(socket.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(inspector::QueryManagerEnvironment(), std::nullopt);
    // A value is taken as the manager holds it, quotes and all.
    ::setenv("STAND_IN_MANAGER_ENVIRONMENT", "HOME=/h;LANG=en_GB.UTF-8;QUOTED='a b'", 1);
    // The variable is set only around this call, so that this child inherits it and later ones do
    // not. Entries are separated by semicolons here and come back as one line each.
    const pid_t manager = spawn({PENDREL_STAND_IN_MANAGER});
    ::unsetenv("STAND_IN_MANAGER_ENVIRONMENT");
    // The program needs some time to get onto the bus, so the exact answers are compared only
    // after a first reply.
    ASSERT_TRUE(answered(std::chrono::seconds(10)));
    EXPECT_EQ(inspector::QueryManagerEnvironment(), "HOME=/h\nLANG=en_GB.UTF-8\nQUOTED='a b'\n");
    EXPECT_EQ(inspector::EnvironmentLookupIn(*inspector::QueryManagerEnvironment())("QUOTED"), "'a b'");
    std::istringstream none;
    out.str("");
    // managerEnvironment is left out, so the locale in the warning can only have come over the
    // private bus. 300 columns keep the warning on one line, since a wrapped one would not match
    // the text below.
    EXPECT_EQ(
        inspector::RunInspector({"--file", path},
                                inspector::Console{.in = none, .out = out, .err = err, .columns = 300}, kWednesday),
        inspector::kExitOk);
    EXPECT_THAT(out.str(),
                HasSubstr("[agent-locale] the systemd user manager gives the agent the locale \"en_GB.UTF-8\""));
    stop(manager);
    stop(daemon);
    // With both processes gone the query must go back to no answer, not repeat the earlier one.
    EXPECT_EQ(inspector::QueryManagerEnvironment(), std::nullopt);
    if (oldBus.empty())
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      ::setenv("DBUS_SESSION_BUS_ADDRESS", oldBus.c_str(), 1);
  }
  // This system's user bus: where no user manager answers, this terminal's.
  if (inspector::QueryManagerEnvironment()) return;
  // Reached only where no user manager answers, since what a real one holds depends on the
  // machine. As above, the manager is not given, so the fallback to this terminal's environment is
  // tested through the real query.
  std::istringstream none;
  out.str("");
  EXPECT_EQ(
      inspector::RunInspector({"--file", path}, inspector::Console{.in = none, .out = out, .err = err}, kWednesday),
      inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("times follow   this terminal's environment (no systemd user manager)"));
  EXPECT_THAT(out.str(), Not(HasSubstr("[agent-locale]")));
}

}  // namespace
