// The inspector's JSON: it parses with a strict decoder whatever the schedule
// holds, names that are no UTF-8 included.
#include "pendrel-schedule/Explain.h"
#include "pendrel-schedule/Report.h"
#include "pendrel-schedule/Run.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/InspectorFixture.h"
#include "tests/support/PlistLiteral.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestLocales.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class InspectorJsonTest : public InspectorProgramTest {};

/// Runs python3 on a JSON file with a check script; its exit status.
int checkWithPython(const std::string& jsonPath, const std::string& script) {
  const char* argv[] = {"python3", "-c", script.c_str(), jsonPath.c_str(), nullptr};
  pid_t pid = 0;
  // The system's own interpreter when there is one: version-manager shims
  // on PATH take a second to start.
  const char* program = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (::posix_spawnp(&pid, program, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InspectorJsonTest, JsonParsesWhateverTheScheduleHolds) {
  const std::string name = "say \"hi\" \\ back\nslash";
  const std::string path = writeFile(ScheduleXml({{name, "*/15 9-17 * * 1-5", std::vector<std::string>{"--x", "\t"}},
                                                  {"never", "0 0 30 2 *", std::vector<std::string>{}}}));
  ASSERT_EQ(run({"--file", path, "--json", "--count", "2"}), inspector::kExitNeverDue);
  const std::string schedule = dir.path() + "/schedule.json";
  std::ofstream(schedule) << out.str();
  EXPECT_EQ(checkWithPython(schedule, R"(import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
jobs = {j["name"]: j for j in d["jobs"]}
assert d["program"] == "Dorvane for PostgreSQL"
assert d["environment"]["mode"] == "inherited"
j = jobs['say "hi" \\ back\nslash']
assert j["fields"][0]["values"] == [0, 15, 30, 45], j["fields"][0]
assert j["next"][0]["at"] == "2026-12-16T10:15:00+00:00", j["next"]
assert len(j["next"]) == 2 and j["command"] == ["--x", "\t"]
assert jobs["never"]["neverDue"] and jobs["never"]["next"] == []
assert [w["code"] for w in jobs["never"]["warnings"]] == ["never-due"]
)"),
            0);

  // Bytes that are no UTF-8 and control characters in an expression.
  ASSERT_EQ(run({"--json", "--explain", "\x01\xff 1 * * *"}), inspector::kExitOk);
  const std::string expression = dir.path() + "/expression.json";
  std::ofstream(expression) << out.str();
  EXPECT_EQ(checkWithPython(expression, R"(import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
assert d["time"] == "\x01\ufffd 1 * * *", d["time"]
assert d["fields"][0]["values"] == [0]
)"),
            0);

  // A surrogate, overlong forms, a code point past U+10FFFF, a cut sequence,
  // DEL and a C1 control: each becomes U+FFFD (a cut sequence one, as a
  // whole) or an escape, never raw bytes that a strict decoder refuses.
  ASSERT_EQ(
      run({"--json", "--explain", "\xed\xa0\x80 \xc0\xaf\xe0\x80\xaf \xf4\x90\x80\x80 \xe2\x82 \x7f\xc2\x9b\xc3\xa9"}),
      inspector::kExitNeverDue);
  std::ofstream(expression, std::ios::trunc) << out.str();
  EXPECT_EQ(checkWithPython(expression, R"(import json, sys
raw = open(sys.argv[1], "rb").read()
d = json.loads(raw.decode("utf-8", errors="strict"))
assert all(ord(c) < 0xD800 or ord(c) > 0xDFFF for c in d["time"]), ascii(d["time"])
assert d["time"] == "\ufffd" * 3 + " " + "\ufffd" * 5 + " " + "\ufffd" * 4 + " " + "\ufffd" + " \x7f\x9b\u00e9", ascii(d["time"])
assert b"\x7f" not in raw and b"\xc2\x9b" not in raw
)"),
            0);
}

// No reader hands out text that is not UTF-8, but a tree built otherwise
// may hold any bytes: names and arguments that are no UTF-8 still make JSON
// that parses, and text that reaches the terminal escaped.
TEST_F(InspectorJsonTest, InvalidUtf8NamesGiveValidJsonAndEscapedText) {
  using literal::Array;
  using literal::dict;
  const std::vector<std::string> names = {"surrogate \xed\xa0\x80", "overlong \xc0\xaf", "beyond \xf4\x90\x80\x80",
                                          "cut \xe2\x82", "stray \x9b[31m"};
  std::vector<literal::Entry> jobs;
  for (const std::string& name : names)
    jobs.push_back({name, dict({{"time", "0 9 * * *"}, {"command", Array{name, "\xff"}}})});
  const Schedule schedule = DecodeSchedule(literal::Build(dict({{"Jobs", dict(std::move(jobs))}})));
  const inspector::ScheduleReport report =
      inspector::InspectSchedule(schedule, "in \xff memory", {.from = kWednesday, .count = 1});
  std::ostringstream json, text;
  inspector::FormatJson(json, report);
  inspector::FormatText(text, report);
  const std::string path = dir.path() + "/names.json";
  std::ofstream(path) << json.str();
  EXPECT_EQ(checkWithPython(path, R"(import json, sys
d = json.loads(open(sys.argv[1], "rb").read().decode("utf-8", errors="strict"))
names = sorted(j["name"] for j in d["jobs"])
assert names == sorted(["surrogate \ufffd\ufffd\ufffd", "overlong \ufffd\ufffd", "beyond " + "\ufffd" * 4,
                        "cut \ufffd", "stray \ufffd[31m"]), ascii(names)
assert all(ord(c) < 0xD800 or ord(c) > 0xDFFF for j in d["jobs"] for a in j["command"] for c in a)
assert d["file"] == "in \ufffd memory"
)"),
            0);
  for (char c : text.str())
    EXPECT_TRUE(c == '\n' || c == '\t' ||
                (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80))
        << "raw byte " << static_cast<int>(static_cast<unsigned char>(c));
  EXPECT_THAT(text.str(), HasSubstr("job \"surrogate \\xed\\xa0\\x80\""));
  EXPECT_THAT(text.str(), HasSubstr("$'stray \\x9b[31m' $'\\xff'"));
}

// Whatever a fuzz seed holds, the JSON parses with a strict decoder.
TEST_F(InspectorJsonTest, JsonParsesForEveryFuzzCorpusFile) {
  int files = 0;
  for (const char* corpus : {"schedule", "plist"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(PENDREL_SOURCE_DIR) + "/fuzz/corpus/" + corpus)) {
      SCOPED_TRACE(entry.path().string());
      ++files;
      run({"--json", "--count", "2", "--file", entry.path().string()});
      const std::string json = dir.path() + "/corpus.json";
      std::ofstream(json, std::ios::trunc) << out.str();
      EXPECT_EQ(checkWithPython(json, R"(import json, sys
raw = open(sys.argv[1], "rb").read()
def strict(text):
    assert all(ord(c) < 0xD800 or ord(c) > 0xDFFF for c in text), ascii(text)
    return text
def pairs(items):
    for key, value in items:
        strict(key)
        if isinstance(value, str): strict(value)
    return dict(items)
d = json.loads(raw.decode("utf-8", errors="strict"), object_pairs_hook=pairs)
assert "file" in d and "jobs" in d and "warnings" in d
)"),
                0)
          << out.str();
    }
  }
  EXPECT_GT(files, 10);
}

}  // namespace
