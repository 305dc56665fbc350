#include "platform/Log.h"

#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing::ElementsAre;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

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
  explicit StandardErrorToFile(const std::string& path)
      : saved_(::dup(STDERR_FILENO)) {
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
    if (hadJournal_) ::setenv("JOURNAL_STREAM", savedJournal_.c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
    if (hadTz_) ::setenv("TZ", savedTz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  TempDir dir_;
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

TEST_F(LogStandardErrorTest, StandardErrorIsWrittenWhateverJournalStreamSays) {
  // When stderr is the journal, syslog is the one left out, never stderr.
  std::vector<std::string> values;
  {
    StandardErrorToFile redirect(path_);
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    values = {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), "1:2", "garbage"};
    for (const std::string& value : values) {
      ::setenv("JOURNAL_STREAM", value.c_str(), 1);
      platform::log("journal " + value);
    }
  }
  const std::string written = ReadWholeFile(path_);
  for (const std::string& value : values) EXPECT_THAT(written, testing::HasSubstr("] journal " + value + "\n"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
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
