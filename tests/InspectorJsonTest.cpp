// The inspector's JSON: it parses with a strict decoder whatever the schedule
// holds, names that are no UTF-8 included.
#include "pendrel-schedule/Explain.h"
#include "pendrel-schedule/Text.h"
#include "pendrel-schedule/HistoryFormat.h"
#include "pendrel-schedule/History.h"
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

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Feeds awkward schedules to the inspector and checks that its JSON still decodes strictly. Two
// tests run the program, save what it left in out to a file in dir and hand that file to
// checkWithPython, where a short script asserts on the decoded document. Another builds a report
// in memory and calls the formatters itself, to reach bytes that no file reader lets through. The
// key test parses with nlohmann instead, gathers the keys with collectKeys and looks each one up
// in the words that documentedKeys takes from the manual page.
extern char** environ;

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class InspectorJsonTest : public InspectorProgramTest {};

/// Runs python3 on a JSON file with a check script; its exit status.
int checkWithPython(const std::string& jsonPath, const std::string& script) {
  // With -c the script comes from the argument, so inside it sys.argv[1] is the JSON path. The
  // list has to end in a null pointer.
  const char* argv[] = {"python3", "-c", script.c_str(), jsonPath.c_str(), nullptr};
  pid_t pid = 0;
  // The system's own interpreter when there is one: version-manager shims
  // on PATH take a second to start.
  const char* program = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // Returns an error number instead of setting errno, and searches PATH only for a name without a
  // slash. A result of -1 cannot be mistaken for an exit status, which lies between 0 and 255; a
  // failed assert in the script gives 1.
  if (::posix_spawnp(&pid, program, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InspectorJsonTest, JsonParsesWhateverTheScheduleHolds) {
  // A quote, a backslash and a newline each need an escape in JSON, and the name serves as a key
  // to look up on the Python side.
  const std::string name = "say \"hi\" \\ back\nslash";
  const std::string path = writeFile(ScheduleXml({{name, "*/15 9-17 * * 1-5", std::vector<std::string>{"--x", "\t"}},
                                                  {"never", "0 0 30 2 *", std::vector<std::string>{}}}));
  // One job that is never due, here on 30 February, decides the exit status although the other job
  // has due times.
  ASSERT_EQ(run({"--file", path, "--json", "--count", "2"}), inspector::kExitNeverDue);
  const std::string schedule = dir.path() + "/schedule.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it.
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
  // The minute field cannot be read and counts as 0, so the expression still has due times and the
  // run above ends with kExitOk. The bad byte becomes U+FFFD, while the valid control character
  // 0x01 survives decoding unchanged.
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
  // Replacement goes by byte except for the cut sequence: ed a0 80 gives three, c0 af and e0 80 af
  // together five, f4 90 80 80 four, but e2 82 only one. DEL and U+009B are valid characters, so
  // they must come back from decoding, yet the raw file may hold them only as escapes.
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
  // The lone 0x9b matters for the text view: some terminals take it as the start of a control
  // sequence, so that [31m after it would change the colour.
  const std::vector<std::string> names = {"surrogate \xed\xa0\x80", "overlong \xc0\xaf", "beyond \xf4\x90\x80\x80",
                                          "cut \xe2\x82", "stray \x9b[31m"};
  std::vector<literal::Entry> jobs;
  // Each name is used as the job's key and as its first argument, so both ways into the output
  // meet the same bytes.
  for (const std::string& name : names)
    jobs.push_back({name, dict({{"time", "0 9 * * *"}, {"command", Array{name, "\xff"}}})});
  const Schedule schedule = DecodeSchedule(literal::Build(dict({{"Jobs", dict(std::move(jobs))}})));
  // The path shown for the schedule carries a bad byte too; it comes back under the key file.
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
  // The cast is needed where char is signed, since bytes from 0x80 up would then compare as
  // negative numbers.
  for (char c : text.str())
    EXPECT_TRUE(c == '\n' || c == '\t' ||
                (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80))
        << "raw byte " << static_cast<int>(static_cast<unsigned char>(c));
  EXPECT_THAT(text.str(), HasSubstr("job \"surrogate \\xed\\xa0\\x80\""));
  // Text keeps the value of each bad byte as a \x escape inside shell quoting, whereas JSON gives
  // it up for U+FFFD.
  EXPECT_THAT(text.str(), HasSubstr("$'stray \\x9b[31m' $'\\xff'"));
}

/// Every key of `value` and what it holds, by path ("jobs[].lastRun.first").
void collectKeys(const nlohmann::json& value, const std::string& at, std::set<std::string>& keys,
                 std::set<std::string>& paths) {
  // Recurses until it meets plain values. Elements of an array share the suffix [], so a hundred
  // jobs add no more paths than one, and a key goes into keys by its bare name wherever it occurs.
  if (value.is_object()) {
    for (const auto& [key, held] : value.items()) {
      keys.insert(key);
      paths.insert(at + "." + key);
      collectKeys(held, at + "." + key, keys, paths);
    }
  } else if (value.is_array()) {
    for (const auto& held : value) collectKeys(held, at + "[]", keys, paths);
  }
}

/// The words that pendrel-schedule(1) sets in bold in its JSON section.
std::set<std::string> documentedKeys() {
  // If the page cannot be opened the loop never runs and the set stays empty, which makes the key
  // test fail for every key.
  std::ifstream page(std::string(PENDREL_SOURCE_DIR) + "/packaging/man/pendrel-schedule.1");
  std::set<std::string> words;
  bool inJson = false;
  for (std::string line; std::getline(page, line);) {
    // Each .SH line switches the state, so the section ends at the next heading of that level;
    // lines with other macros leave it alone.
    if (line.starts_with(".SH")) inJson = line == ".SH JSON";
    if (!inJson || !(line.starts_with(".B ") || line.starts_with(".BR ") || line.starts_with(".RB "))) continue;
    std::string word;
    // Starts at the first space to leave out the macro name, and the added space at the end
    // flushes the last word. A line ".BR pid , signal" thus gives pid and signal.
    for (const char c : line.substr(line.find(' ')) + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word += c;
      } else {
        if (!word.empty()) words.insert(word);
        word.clear();
      }
    }
  }
  return words;
}

// The JSON is a contract: every key that any view prints is in
// pendrel-schedule(1), so that a key added without its documentation fails
// here; every document says its version and view first.
TEST_F(InspectorJsonTest, EveryKeyOfEveryViewIsDocumented) {
  using inspector::AgentLine;
  const std::string path = writeFile(ScheduleXml({{"often", "*/5 * * * *", std::vector<std::string>{"--x"}},
                                                  {"broken", "0 9 * * *", std::nullopt}}));
  const std::string journal = dir.path() + "/journal";
  std::filesystem::create_directory(journal);
  std::vector<std::string> documents;
  // Missing files are among the cases because a document that reports an error has to keep the
  // same contract.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--file", path, "--at", "2026-12-16 09:00", "--journal-directory", journal},
                                             {"--explain", "0 9 * * *", "--at", "2026-12-16 09:00"},
                                             {"--file", path, "--week"},
                                             {"--file", dir.path() + "/missing.plist"},
                                             {"--file", dir.path() + "/missing.plist", "--week"},
                                             {"--file", dir.path() + "/missing.plist", "--history"}}) {
    std::vector<std::string> withJson = arguments;
    withJson.push_back("--json");
    // The exit status is left unchecked, as some of these runs are bound to fail; only the output
    // counts.
    run(withJson);
    documents.push_back(out.str());
  }
  // A history that holds every kind of run: ends of each kind, a failure, a
  // missed minute.
  const auto line = [](LogLineKind kind, platform::Instant at, std::int64_t pid, std::string reason = "") {
    AgentLine made;
    made.kind = kind;
    made.at = at;
    made.job = "often";
    made.schedule = "/h/schedule.plist";
    made.pid = pid;
    made.reason = std::move(reason);
    return made;
  };
  // Starts and ends share a process id, 41 and then 42. The job is due every five minutes, so the
  // lines follow 9:00, 9:05 and 9:10 by a second, and the one logged at 9:20:01 tells of the
  // missed 9:15.
  std::vector<AgentLine> lines = {line(LogLineKind::jobStarted, UtcInstant(2026, 12, 16, 9, 0, 1), 41),
                                  line(LogLineKind::jobEnded, UtcInstant(2026, 12, 16, 9, 0, 2), 41),
                                  line(LogLineKind::jobStarted, UtcInstant(2026, 12, 16, 9, 5, 1), 42),
                                  line(LogLineKind::jobEnded, UtcInstant(2026, 12, 16, 9, 5, 2), 42),
                                  line(LogLineKind::noCommand, UtcInstant(2026, 12, 16, 9, 10, 1), 0, "no command"),
                                  line(LogLineKind::jobMissed, UtcInstant(2026, 12, 16, 9, 20, 1), 0, "asleep")};
  lines[1].exitStatus = 0;
  lines[1].duration = std::chrono::milliseconds(3);
  lines[3].signal = 15;
  lines[5].missedFirst = inspector::DueTimeAt(UtcInstant(2026, 12, 16, 9, 15, 0));
  lines[5].missedLast = lines[5].missedFirst;
  // Path and job name repeat those in the log lines, so that the runs belong to this schedule and
  // this job.
  inspector::ScheduleReport report;
  report.path = "/h/schedule.plist";
  report.jobs.emplace_back();
  report.jobs.back().name = "often";
  report.jobs.back().time = "*/5 * * * *";
  std::ostringstream history;
  inspector::FormatHistoryJson(history, inspector::HistoryOf(report, inspector::AgentJournal{lines, UtcInstant(2026, 12, 1, 0, 0, 0)},
                                                             kWednesday - std::chrono::hours(2), kWednesday));
  documents.push_back(history.str());

  const std::set<std::string> documented = documentedKeys();
  std::set<std::string> keys, paths;
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    // Throws on malformed text or on anything after the first value, which fails the test; the
    // trace above then shows the document.
    const nlohmann::json document = nlohmann::json::parse(text);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document.at("version"), inspector::kJsonVersion);
    for (const char* key : {"view", "file", "warnings"}) EXPECT_TRUE(document.contains(key)) << key;
    collectKeys(document, "", keys, paths);
  }
  // The comparison goes one way: a word in the manual that no view prints is accepted.
  for (const std::string& key : keys) EXPECT_TRUE(documented.contains(key)) << "undocumented key " << key;
  // The history held each kind of detail.
  for (const char* key : {"pid", "exitStatus", "signal", "signalName", "durationUsec", "reason", "loggedAt", "lastRun",
                          "lastStarted", "tick", "busiestMinute"})
    EXPECT_TRUE(keys.contains(key)) << key;
}

// Whatever a fuzz seed holds, the JSON parses with a strict decoder.
TEST_F(InspectorJsonTest, JsonParsesForEveryFuzzCorpusFile) {
  int files = 0;
  for (const char* corpus : {"schedule", "plist"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(PENDREL_SOURCE_DIR) + "/fuzz/corpus/" + corpus)) {
      SCOPED_TRACE(entry.path().string());
      ++files;
      // A seed may be broken on purpose, so the status is ignored and JSON is expected even when
      // the schedule cannot be read.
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
  // Without a lower bound, empty corpus folders would let the test pass with nothing checked.
  EXPECT_GT(files, 10);
}

}  // namespace
