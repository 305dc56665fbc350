#include "platform/Log.h"

#include "tests/support/TempHome.h"
#include "tests/support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::Watchdog;

using testing::ElementsAre;
using testing_support::ReadWholeFile;
using testing_support::TempFolder;

TEST(LogCaptureTest, CapturesEachMessageAsOneLine) {
  const struct {
    const char* why;
    std::string message, captured;
  } cases[] = {
      {"Plain", "error: unknown app type", "error: unknown app type"},
      {"LineBreaksBecomeSpaces", "error in writing file: a\nb\r\nc\n", "error in writing file: a b  c "},
      {"Empty", "", ""},
      {"PercentSignsStayText", "100% %s %n", "100% %s %n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> lines;
    {
      platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
      platform::log(c.message);
    }
    EXPECT_THAT(lines, ElementsAre(c.captured));
  }
}

/// Points descriptor 2 at a file for as long as it lives.
class StandardErrorToFile {
public:
  explicit StandardErrorToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StandardErrorToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

private:
  int saved_;
};

class LogStandardErrorTest : public testing::Test {
protected:
  void SetUp() override {
    const char* journal = std::getenv("JOURNAL_STREAM");
    if (journal) savedJournal_ = journal;
    hadJournal_ = journal != nullptr;
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
  }
  void TearDown() override {
    if (hadJournal_)
      ::setenv("JOURNAL_STREAM", savedJournal_.c_str(), 1);
    else
      ::unsetenv("JOURNAL_STREAM");
    if (hadTz_)
      ::setenv("TZ", savedTz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  TempFolder dir_;
  std::string path_ = dir_.path() + "/stderr.txt";
  std::string savedJournal_, savedTz_;
  bool hadJournal_ = false, hadTz_ = false;
};

/// "YYYY-MM-DD HH:MM" of `t` in a zone `offset` seconds east of UTC.
std::string minuteStamp(std::time_t t, long offset) {
  std::time_t shifted = t + offset;
  std::tm fields{};
  ::gmtime_r(&shifted, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &fields);
  return text;
}

TEST_F(LogStandardErrorTest, WritesOneLocalTimeStampedLineWithNameAndPid) {
  const std::string nameAndPid =
      std::string(program_invocation_short_name) + "\\[" + std::to_string(::getpid()) + "\\]";
  const std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} " + nameAndPid +
                        " error when creating path /a: b c\n");
  ::unsetenv("JOURNAL_STREAM");
  // Half-hour offset east: a stamp in UTC, or a zone read once and kept, shows.
  constexpr long kOffset = 5 * 3600 + 30 * 60;
  ::setenv("TZ", "XYZ-05:30", 1);
  const std::time_t before = std::time(nullptr);
  {
    StandardErrorToFile redirect(path_);
    platform::log("error when creating path /a: b\nc");
  }
  const std::time_t after = std::time(nullptr);

  const std::string written = ReadWholeFile(path_);
  EXPECT_TRUE(std::regex_match(written, line)) << written;
  EXPECT_THAT(written.substr(0, 16), testing::AnyOf(minuteStamp(before, kOffset), minuteStamp(after, kOffset)));
}

TEST_F(LogStandardErrorTest, StandardErrorIsLeftOutOnlyWhenItIsTheJournal) {
  // When stderr is the journal, the line goes to the journal natively; a
  // JOURNAL_STREAM that names another stream, or nothing, changes nothing.
  std::string matching;
  {
    StandardErrorToFile redirect(path_);
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    matching = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    for (const std::string& value : {matching, std::string("1:2"), std::string("garbage")}) {
      ::setenv("JOURNAL_STREAM", value.c_str(), 1);
      platform::log("journal " + value);
    }
  }
  const std::string written = ReadWholeFile(path_);
  EXPECT_THAT(written, testing::Not(testing::HasSubstr("journal " + matching)));
  EXPECT_THAT(written, testing::HasSubstr("] journal 1:2\n"));
  EXPECT_THAT(written, testing::HasSubstr("] journal garbage\n"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
}

/// Everything the pipe holds now, without waiting.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST_F(LogStandardErrorTest, AFullPipeNeverBlocksAndTheDroppedLinesAreCountedLater) {
  ::unsetenv("JOURNAL_STREAM");
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(pipe[1], F_SETPIPE_SZ, 4096), 4096);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe[1], STDERR_FILENO);
  // The write end that stderr holds blocks, as a pipe handed to the agent does.
  ::fcntl(STDERR_FILENO, F_SETFL, 0);
  std::string first, second;
  {
    Watchdog watchdog(20);
    constexpr int kLines = 300;
    for (int i = 0; i < kLines; ++i) platform::log("error line " + std::to_string(i));
    first = Drain(pipe[0]);
    platform::log("after the reader came back");
    second = Drain(pipe[0]);
    const auto written = std::count(first.begin(), first.end(), '\n');
    EXPECT_GT(written, 0);
    EXPECT_LT(written, kLines);
    EXPECT_THAT(second, testing::HasSubstr("] error: " + std::to_string(kLines - written) +
                                           " log lines were dropped: standard error was full\n"));
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe[0]);
  ::close(pipe[1]);
  EXPECT_THAT(first, testing::EndsWith("\n"));  // whole lines only
  EXPECT_THAT(second, testing::EndsWith("] after the reader came back\n"));
}

// The form of a job's name in the journal, which the inspector matches on:
// two names never share it.
TEST(OutsideTextTest, EscapesControlCharactersAndCutsLongTexts) {
  const struct {
    const char* why;
    std::string text, expected;
  } cases[] = {
      {"plain", "nightly backup", "nightly backup"},
      {"C0 controls", "a\x1b]0;T\x07\x1b[2J\tb\n", "a\\x1b]0;T\\x07\\x1b[2J\\x09b\\x0a"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control in UTF-8",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b2J"},
      {"bytes that are no UTF-8", "a\xff\x9b\xc3", "a\\xff\\x9b\\xc3"},
      {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"UTF-8 stays", "caf\u00e9 \u00a0 \U0001F600", "caf\u00e9 \u00a0 \U0001F600"},
      {"a backslash doubles", "C:\\x", "C:\\\\x"},
      {"an escape's spelling is not the control", "a\\x1b", "a\\\\x1b"},
      {"bidi override, isolate and zero-width space",
       "abc\u202e"
       "fdp\u2066x\u200by\ufeff",
       "abc\\u202efdp\\u2066x\\u200by\\ufeff"},
      {"the characters beside them stay", "\u200a\u2010\u202f\u2065\u206a", "\u200a\u2010\u202f\u2065\u206a"},
      {"256 bytes stay whole", std::string(256, 'x'), std::string(256, 'x')},
      {"longer: the middle goes, the whole's digest stays",
       std::string(192, 'h') + std::string(1000, 'm') + std::string(64, 't'),
       std::string(192, 'h') + "...[1000 bytes cut, FNV-1a 185c4b8bd7e51c9d]..." + std::string(64, 't')},
      {"no character is cut in two",
       std::string(191, 'h') + "\u00e9" + std::string(1000, 'm') + "\u00e9" + std::string(63, 't'),
       std::string(191, 'h') + "...[1004 bytes cut, FNV-1a eea96c3d24e9e859]..." + std::string(63, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::outsideText(c.text), c.expected);
  }
  // Names alike but for what is cut, or for how an escape is spelled.
  const std::string head(192, 'h'), tail(64, 't');
  EXPECT_NE(platform::outsideText(head + "middle one" + tail), platform::outsideText(head + "middle two" + tail));
  EXPECT_NE(platform::outsideText("a\x1b"), platform::outsideText("a\\x1b"));
  EXPECT_NE(platform::outsideText("a\u202e"), platform::outsideText("a\\u202e"));
}

TEST(LogCaptureTest, ARecordSinkSeesPriorityAndFieldsAndAMessageSinkErrorsOnly) {
  std::vector<platform::LogRecord> records;
  std::vector<std::string> errors;
  {
    platform::LogCapture capture([&](const platform::LogRecord& record) { records.push_back(record); });
    platform::log(platform::LogPriority::info, "started job a (pid 7)", {.job = "a", .schedule = "/s.plist", .pid = 7});
    platform::log("error: plain");
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].priority, platform::LogPriority::info);
  EXPECT_EQ(records[0].message, "started job a (pid 7)");
  EXPECT_EQ(records[0].job, "a");
  EXPECT_EQ(records[0].schedule, "/s.plist");
  EXPECT_EQ(records[0].pid, 7);
  EXPECT_EQ(records[1].priority, platform::LogPriority::error);
  EXPECT_EQ(records[1].job, "");
  EXPECT_EQ(records[1].pid, 0);
  {
    platform::LogCapture capture([&](std::string_view line) { errors.emplace_back(line); });
    platform::log(platform::LogPriority::info, "started job a (pid 7)");
    platform::log("error: plain");
  }
  EXPECT_THAT(errors, ElementsAre("error: plain"));
}

TEST_F(LogStandardErrorTest, CaptureEndsAndLinesGoBackToStandardError) {
  ::unsetenv("JOURNAL_STREAM");
  std::vector<std::string> captured;
  {
    StandardErrorToFile redirect(path_);
    {
      platform::LogCapture capture([&](std::string_view line) { captured.emplace_back(line); });
      platform::log("captured");
    }
    platform::log("after");
  }
  EXPECT_THAT(captured, ElementsAre("captured"));
  const std::string written = ReadWholeFile(path_);
  EXPECT_THAT(written, testing::EndsWith(" after\n"));
  EXPECT_THAT(written, testing::Not(testing::HasSubstr("captured")));
}

}  // namespace
