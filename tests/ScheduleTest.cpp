// The schedule as the tick and the inspector read it: the file's tree,
// decoded by the rules of Pendrel/Schedule.h.
#include "Pendrel/Schedule.h"
#include "platform/PropertyList.h"
#include "support/BinaryPlist.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace testing_support;

namespace {

/// "name time=... command=a,b" per job, "; "-separated, then " env: A=1 B=2"
/// ("time=-" absent, "command=-" missing, "command=!" invalid; "env: -"
/// when inherited, "env: !" when "oci" is no dictionary).
std::string describe(const Schedule& schedule) {
  // Names, times, command states and the environment all go into one line, so a test that compares
  // it pins all of them at once, the order of the jobs included. Texts are printed as they stand:
  // an empty time gives "time=", an absent one "time=-".
  std::string out;
  for (const ScheduledJob& job : schedule.jobs) {
    if (!out.empty()) out += "; ";
    out += std::string(job.name) + " time=" + (job.time ? std::string(*job.time) : "-") + " command=";
    // A job without a usable command comes in two kinds, told apart by hasCommandEntry: command =
    // x is an entry but no array and gives "!", while a job without the key gives "-".
    if (!job.command) {
      out += job.hasCommandEntry ? "!" : "-";
    } else {
      // An empty array is a command with no arguments: the loop adds nothing and a bare "command="
      // stays. The arguments (run, "x y") show as run,x y, where the blank belongs to the second
      // one.
      const std::vector<std::string> arguments = CommandArguments(*job.command);
      for (std::size_t i = 0; i < arguments.size(); ++i) out += (i ? "," : "") + arguments[i];
    }
  }
  // The blank is written even when there are no jobs, which is why some expected texts begin with
  // one, as " env: -" does.
  out += " env:";
  if (!schedule.environment) return out + (schedule.environmentIgnored ? " !" : " -");
  for (const auto& [name, value] : *schedule.environment) out += " " + name + "=" + value;
  return out;
}

/// The schedule that the bytes hold, as the tick reads it from a file, or
/// "none: <why>".
std::string readBytes(const std::string& bytes) {
  TempFolder dir;
  const std::string path = dir.path() + "/schedule.plist";
  // The stream is a temporary that ends with this statement, so the bytes are flushed and the file
  // is closed before ReadScheduleFile opens it.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << bytes;
  platform::Result<Schedule> schedule = ReadScheduleFile(path);
  if (!schedule) return "none: " + schedule.error().message;
  return describe(*schedule);
}

// The last entry of a repeated key counts even when its type is wrong, and no earlier one comes
// back: a = {time = 1;} followed by a = x leaves no job a, and time = 1 followed by time = (2)
// leaves a job without a time. A time of the wrong type reads as absent, a command of the wrong
// type as invalid.
TEST(ScheduleTest, TheLastOfRepeatedKeysCountsAndJobsComeInNameOrder) {
  const struct {
    const char* why;
    std::string text;  // the old text form
    std::string expected;
  } cases[] = {
      {"plain", R"({Jobs = {a = {time = "* * * * *"; command = (run, "x y");};}; oci = {A = 1;};})",
       "a time=* * * * * command=run,x y env: A=1"},
      {"oci the last of five root keys", "{Jobs = {a = {};}; Version = 1; author = x; comment = y; oci = {A = 1;};}",
       "a time=- command=- env: A=1"},
      {"names out of order", "{Jobs = {c = {}; a = {}; b = {};};}",
       "a time=- command=-; b time=- command=-; c time=- command=- env: -"},
      {"a later job replaces an earlier one", "{Jobs = {a = {time = 1;}; b = {}; a = {time = 2;};};}",
       "a time=2 command=-; b time=- command=- env: -"},
      {"a later entry that is no job removes the job", "{Jobs = {a = {time = 1;}; b = {}; a = x;};}",
       "b time=- command=- env: -"},
      {"a job after an entry that is no job stays", "{Jobs = {a = x; a = {time = 1;}; a = (y);  a = {time = 3;};};}",
       "a time=3 command=- env: -"},
      {"Jobs twice: the last one", "{Jobs = {a = {};}; Jobs = {b = {};};}", "b time=- command=- env: -"},
      {"Jobs again, but no dictionary", "{Jobs = {a = {};}; Jobs = none;}", " env: -"},
      {"time twice, the last no string", "{Jobs = {a = {time = 1; time = (2);};};}", "a time=- command=- env: -"},
      {"command twice, the last no array", "{Jobs = {a = {command = (x); command = x;};};}",
       "a time=- command=! env: -"},
      {"command holding an array", "{Jobs = {a = {command = (x, (y), z);};};}", "a time=- command=! env: -"},
      {"command holding a dictionary", "{Jobs = {a = {command = (x, {y = z;});};};}", "a time=- command=! env: -"},
      {"an empty command is valid", "{Jobs = {a = {command = ();};};}", "a time=- command= env: -"},
      {"nested containers elsewhere are skipped",
       "{x = {Jobs = {q = {};};}; Jobs = {a = {other = {time = 9; command = (z);}; time = 1;};};}",
       "a time=1 command=- env: -"},
      {"oci twice, the last wins", "{oci = {A = 1;}; oci = {B = 2;};}", " env: B=2"},
      {"oci again, no dictionary", "{oci = {A = 1;}; oci = (B);}", " env: !"},
      {"a repeated variable: the last, even when no string", "{oci = {A = 1; B = 2; A = (3); B = 4;};}", " env: B=4"},
      {"variables in name order", "{oci = {Z = 1; A = 2;};}", " env: A=2 Z=1"},
      {"an empty string is a time", R"({Jobs = {a = {time = "";};};})", "a time= command=- env: -"},
      {"root is an array", "(a, b)", "none: the root is not a dictionary"},
      {"root is a string", "\"abc\"", "none: the root is not a dictionary"},
      {"not a property list", "{a = ", "none: text line 1: unexpected end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(readBytes(c.text), c.expected);
  }
}

TEST(ScheduleTest, EveryFormGivesTheSameSchedule) {
  const std::string expected = "a time=* * * * * command=run,x env: A=1";
  // The XML and text rows put oci before Jobs and command before time, the binary row the other
  // way round. The numbers in the binary row are places in its object list, counted from 0 for the
  // root: the root's keys are 1 and 2 (Jobs, oci), its values 3 and 4, and object 3 leads through
  // key 5 (a) to the job at 6. An object inserted in the list shifts the numbers of those after
  // it.
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"Xml",
       "<plist><dict><key>oci</key><dict><key>A</key><string>1</string></dict><key>Jobs</key><dict>"
       "<key>a</key><dict><key>command</key><array><string>run</string><string>x</string></array>"
       "<key>time</key><string>* * * * *</string></dict></dict></dict></plist>"},
      {"Text", "{oci = {A = 1;}; Jobs = {a = {command = (run, x); time = \"* * * * *\";};};}"},
      // root {Jobs: {a: {time, command: [run, x]}}, oci: {A: 1}}
      {"Binary", BinaryPlist{{dictOf({1, 2}, {3, 4}), ascii("Jobs"), ascii("oci"), dictOf({5}, {6}), dictOf({7}, {8}),
                              ascii("a"), dictOf({9, 10}, {11, 12}), ascii("A"), ascii("1"), ascii("time"),
                              ascii("command"), ascii("* * * * *"), arrayOf({13, 14}), ascii("run"), ascii("x")}}
                     .bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(readBytes(c.bytes), expected);
  }
}

/// An XML schedule of `count` jobs named job-00000 on, in that order or the
/// reverse; every third one is due at minute 5.
std::string bigXmlSchedule(int count, bool reversed) {
  std::string jobs;
  for (int n = 0; n < count; ++n) {
    // With a count of 3, reversed gives 2, 1, 0. Padding to five digits makes name order the same
    // as number order; unpadded, job-10 would sort before job-9.
    const int i = reversed ? count - 1 - n : n;
    char name[16];
    std::snprintf(name, sizeof name, "job-%05d", i);
    // One job takes seven lines and, with a five-digit number, 184 bytes. The line and column
    // expected for the XML cut short rest on both, so a change to this text moves them.
    jobs += std::string("\t\t<key>") + name + "</key>\n\t\t<dict>\n\t\t\t<key>time</key>\n\t\t\t<string>" +
            (i % 3 == 0 ? "5" : "6") + " * * * *</string>\n\t\t\t<key>command</key>\n\t\t\t<array><string>" + name +
            "</string><string>&lt;x&gt;</string></array>\n\t\t</dict>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>Jobs</key>\n\t<dict>\n" +
         jobs + "\t</dict>\n\t<key>oci</key>\n\t<dict><key>A</key><string>1</string></dict>\n</dict>\n</plist>\n";
}

TEST(ScheduleTest, AFileGivesTheScheduleOfItsBytesOrSaysWhyNot) {
  TempFolder dir;
  const struct {
    const char* why;
    std::string bytes;
    int jobs;            // -1: no schedule
    std::string reason;  // then why
  } cases[] = {
      {"big XML", bigXmlSchedule(3000, false), 3000, ""},
      {"big XML, names out of order", bigXmlSchedule(3000, true), 3000, ""},
      {"XML after much blank space",
       std::string(2000, ' ') + "<plist><dict><key>Jobs</key><dict><key>a</key><dict/><key>b</key><dict/>"
                                "<key>c</key><dict/></dict></dict></plist>",
       3, ""},
      {"XML whose declaration is not at the start", " " + bigXmlSchedule(3, false), -1,
       "XML line 1, column 2: XML or text declaration not at start of entity"},
      {"short XML", "<plist><dict><key>Jobs</key><dict><key>a</key><dict/></dict></dict></plist>", 1, ""},
      {"text", "{Jobs = {b = {time = \"5 * * * *\";}; a = {time = \"6 * * * *\";};};}", 2, ""},
      {"binary",
       BinaryPlist{{dictOf({1}, {2}), ascii("Jobs"), dictOf({3}, {4}), ascii("a"), dictOf({5}, {6}), ascii("time"),
                    ascii("5 * * * *")}}
           .bytes(),
       1, ""},
      {"XML cut short", bigXmlSchedule(3000, false).substr(0, 100000), -1, "XML line 3806, column 3: unclosed token"},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = dir.path() + "/schedule.plist";
    // The rows share one path, so truncation is what keeps the end of a longer earlier file out of
    // a shorter later one.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << c.bytes;
    platform::Result<Schedule> schedule = ReadScheduleFile(path);
    // The -1 keeps a failed read apart from a schedule without jobs, which is what the empty file
    // gives.
    EXPECT_EQ(schedule ? static_cast<int>(schedule->jobs.size()) : -1, c.jobs);
    if (!schedule) {
      EXPECT_EQ(schedule.error().message, c.reason);
    }
  }
}

TEST(ScheduleTest, WhatIsNoScheduleFileSaysWhy) {
  TempFolder dir;
  const std::string folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);
  const struct {
    const char* why;
    std::string path;
    std::string reason;
    int code;
  } cases[] = {
      {"missing", dir.path() + "/missing.plist", "No such file or directory", ENOENT},
      {"a folder", folder, "Is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<Schedule> schedule = ReadScheduleFile(c.path);
    // A read that succeeds ends the test here, before error() is asked of a result that holds a
    // schedule.
    ASSERT_FALSE(schedule);
    EXPECT_EQ(schedule.error().message, c.reason);
    EXPECT_EQ(schedule.error().code, c.code);
  }
}

/// Overwrites the stack below the caller, where the frames of the calls it
/// made lay: a view into one of them reads garbage afterwards.
[[gnu::noinline]] void scrubStack() {
  // Nothing reads the array, so without volatile the compiler could drop the writes. As the
  // function is not inlined, the array lies in a frame of its own, over the stack that earlier
  // calls used.
  volatile char scrub[64 * 1024];
  for (volatile char& b : scrub) b = 'x';
}

TEST(ScheduleTest, AFileReadScheduleOwnsItsTextsAcrossMoves) {
  TempFolder dir;
  const struct {
    const char* why;
    std::string text;
    std::string name;
  } cases[] = {
      // A few bytes fit a string's own small buffer, which moves.
      {"a file of thirteen bytes", "{Jobs={a={}}}", "a"},
      {"a long job name", "{Jobs={" + std::string(5000, 'j') + "={command=(c);};};}", std::string(5000, 'j')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = dir.path() + "/schedule.plist";
    std::ofstream(path, std::ios::trunc) << c.text;
    platform::Result<Schedule> read = ReadScheduleFile(path);
    ASSERT_TRUE(read);
    // The schedule moves twice, and the stack is scrubbed before the name is looked at: a name
    // still pointing into a frame of ReadScheduleFile, or into a small buffer left behind by a
    // move, would no longer compare equal.
    Schedule moved(std::move(*read));
    std::optional<Schedule> again(std::move(moved));
    scrubStack();
    ASSERT_EQ(again->jobs.size(), 1u);
    EXPECT_EQ(again->jobs[0].name, c.name);
  }
}

}  // namespace
