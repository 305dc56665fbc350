/*
 * Checks where a log line ends up by logging it and reading back what arrived at the far end: a
 * LogCapture sink, a file or pipe put in place of descriptor 2, or datagram sockets that play the
 * journal and syslog. The fixtures build on each other: the base one saves and restores
 * environment variables, and the journal one adds the sockets and a redirected standard error.
 * Descriptor 2, JOURNAL_STREAM and TZ belong to the whole process, so the tests depend on running
 * one after another and on each change being undone. The escaping of outside text by
 * platform::outsideText is tested here as well.
 */
#include "platform/Log.h"
#include "platform/Text.h"

#include "tests/support/TempHome.h"
#include "tests/support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testing_support::Watchdog;

using testing::ElementsAre;
using testing_support::ReadWholeFile;
using testing_support::TempFolder;

TEST(LogCaptureTest, CapturesEachMessageAsOneLine) {
  const struct {
    const char* why;
    // Each CR and each LF turns into one space of its own, so "b\r\nc\n" comes out as "b  c " with
    // two spaces in the middle and one at the end; the length does not change.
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
      // The sink refers to `lines`, so the capture lives in an inner block and is gone before the
      // vector is checked.
      platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
      platform::log(c.message);
    }
    // Exactly one element is expected, so the empty message too must arrive as one empty line and
    // not as nothing.
    EXPECT_THAT(lines, ElementsAre(c.captured));
  }
}

/// Points descriptor 2 at a file for as long as it lives.
class StandardErrorToFile {
public:
  // Descriptor 2 is duplicated before it is replaced, because dup2 closes what it overwrites and
  // the destructor needs the old target back.
  explicit StandardErrorToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    // The file starts empty. It is not opened for appending, so writes go to the shared file
    // offset, which a test that empties the file must also move back.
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

// Keeps a test's changes to JOURNAL_STREAM and TZ from reaching the next test. The two flags tell
// a variable that was unset from one that was set but empty, as the saved strings alone could not.
class LogStandardErrorTest : public testing::Test {
protected:
  void SetUp() override {
    // The text is copied at once, since a later setenv or unsetenv may invalidate the pointer that
    // getenv returned.
    const char* journal = std::getenv("JOURNAL_STREAM");
    if (journal) savedJournal_ = journal;
    hadJournal_ = journal != nullptr;
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
  }
  // The final tzset makes the C library take up the restored TZ; without it the test's zone could
  // stay cached.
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
  // Built from dir_, so it must stay declared after it.
  std::string path_ = dir_.path() + "/stderr.txt";
  std::string savedJournal_, savedTz_;
  bool hadJournal_ = false, hadTz_ = false;
};

/// "YYYY-MM-DD HH:MM" of `t` in a zone `offset` seconds east of UTC.
std::string minuteStamp(std::time_t t, long offset) {
  // Adding the offset and formatting the result as UTC gives local time without consulting TZ, so
  // the expectation does not rest on the zone handling under test. With an offset of 19800, 00:00
  // UTC reads 05:30.
  std::time_t shifted = t + offset;
  std::tm fields{};
  ::gmtime_r(&shifted, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &fields);
  return text;
}

TEST_F(LogStandardErrorTest, WritesOneLocalTimeStampedLineWithNameAndPid) {
  // The square brackets are escaped because the text becomes part of a regular expression.
  const std::string nameAndPid =
      std::string(program_invocation_short_name) + "\\[" + std::to_string(::getpid()) + "\\]";
  const std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} " + nameAndPid +
                        " error when creating path /a: b c\n");
  ::unsetenv("JOURNAL_STREAM");
  // Half-hour offset east: a stamp in UTC, or a zone read once and kept, shows.
  constexpr long kOffset = 5 * 3600 + 30 * 60;
  ::setenv("TZ", "XYZ-05:30", 1);
  // In a POSIX TZ string the sign counts westward, so "-05:30" is east of UTC and agrees with
  // kOffset. The clock is read before and after the call, as the minute may turn in between.
  const std::time_t before = std::time(nullptr);
  {
    StandardErrorToFile redirect(path_);
    platform::log("error when creating path /a: b\nc");
  }
  const std::time_t after = std::time(nullptr);

  const std::string written = ReadWholeFile(path_);
  EXPECT_TRUE(std::regex_match(written, line)) << written;
  // The first 16 characters are the stamp down to the minute, and either of the two clock readings
  // may match.
  EXPECT_THAT(written.substr(0, 16), testing::AnyOf(minuteStamp(before, kOffset), minuteStamp(after, kOffset)));
}

/// A datagram socket bound at a path, standing in for journald or a syslog
/// daemon: it reads only when asked to.
class DatagramDaemon {
public:
  explicit DatagramDaemon(std::string path) : path_(std::move(path)) {
    // Nonblocking, so that Read ends when the queue is empty instead of waiting for another
    // datagram.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even when it
    // fills the field.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // A fatal assertion returns from its function, which a constructor does not allow, so a failed
    // bind is recorded as a nonfatal failure.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "bind " << path_;
  }
  ~DatagramDaemon() { Leave(); }
  DatagramDaemon(const DatagramDaemon&) = delete;
  DatagramDaemon& operator=(const DatagramDaemon&) = delete;

  /// Every datagram queued now, without waiting.
  std::vector<std::string> Read() {
    std::vector<std::string> datagrams;
    std::string buffer(1 << 16, '\0');
    // One recv takes one datagram. A result of 0 is an empty datagram and still counts; -1, which
    // an empty queue gives, ends the loop.
    for (ssize_t n; (n = ::recv(fd_, buffer.data(), buffer.size(), 0)) >= 0;) datagrams.emplace_back(buffer, 0, n);
    return datagrams;
  }

  /// Goes away as a stopped daemon does: the socket closed and its file removed.
  void Leave() {
    // Makes a second call harmless: the destructor runs this again after a test has called it, and
    // must not close a reused descriptor number or remove a newer socket file.
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }

private:
  std::string path_;
  int fd_ = -1;
};

/// Fields of a line, as the agent names its own; those not given stay empty.
std::vector<platform::LogField> Fields(std::string job, std::string schedule = {}, std::string pid = {}) {
  // All three names are in the list even when their values are empty, so leaving out empty fields
  // is up to the logger.
  return {{"PENDREL_JOB", std::move(job)}, {"PENDREL_SCHEDULE", std::move(schedule)}, {"PENDREL_PID", std::move(pid)}};
}

/// "NAME=value\n", or the length form for a value with a line break.
std::string JournalField(const std::string& name, const std::string& value) {
  if (value.find('\n') == std::string::npos) return name + "=" + value + "\n";
  std::string field = name + "\n";
  // The length goes out as eight bytes, lowest first. "first\nsecond" has 12 bytes, giving 0x0C
  // followed by seven zero bytes. Widening to 64 bits first keeps the shifts by up to 56 valid.
  for (int byte = 0; byte < 8; ++byte) field += static_cast<char>((std::uint64_t{value.size()} >> (8 * byte)) & 0xFF);
  return field + value + "\n";
}

/// The head of every entry: priority and identifier, then the message.
std::string JournalHead(int priority, const std::string& message) {
  // Entries are compared as whole strings, so the order of these fields is part of what the tests
  // require.
  return JournalField("PRIORITY", std::to_string(priority)) +
         JournalField("SYSLOG_IDENTIFIER", program_invocation_short_name) + JournalField("MESSAGE", message);
}

// The note is an entry of its own with priority 3, whatever the priority of the line that follows
// it.
std::string DroppedNote(int dropped) {
  return JournalHead(3, "error: " + std::to_string(dropped) + " log lines were dropped: the journal was full");
}

/// Standard error is a file that JOURNAL_STREAM names, and the journal and
/// syslog sockets are stand-ins in a folder of the test's own.
class LogJournalTest : public LogStandardErrorTest {
protected:
  void SetUp() override {
    // The base must save JOURNAL_STREAM before it is overwritten below.
    LogStandardErrorTest::SetUp();
    struct stat st {};
    // redirect_ is a member and so already in effect here: the device and inode read are those of
    // the file at path_, which makes JOURNAL_STREAM match descriptor 2.
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  }

  /// How many of `lines` error lines the journal took before its queue was full.
  std::size_t FillTheQueue(int lines) {
    Watchdog watchdog(20);
    for (int i = 0; i < lines; ++i) platform::log("error: line " + std::to_string(i));
    // Nothing reads the socket during the loop, so the queue can fill up. Reading it here also
    // empties it, which makes room for the line a test logs next.
    return journal_->Read().size();
  }

  // The order of these members matters: the path comes before the daemon bound at it, and the
  // redirection comes last, so it is undone first, while the folder in the base class still
  // exists.
  std::string journalPath_ = dir_.path() + "/journal.socket";
  // An optional, so that a test can bind a fresh daemon at the same path; it is built in place
  // because the class cannot be copied.
  std::optional<DatagramDaemon> journal_{std::in_place, journalPath_};
  DatagramDaemon syslog_{dir_.path() + "/syslog.socket"};
  platform::LogSocketOverride sockets_{{.journal = journalPath_, .syslog = dir_.path() + "/syslog.socket"}};
  StandardErrorToFile redirect_{path_};
};

TEST_F(LogJournalTest, EachLineIsOneDatagramWithPriorityAndFields) {
  const struct {
    const char* why;
    platform::LogPriority priority;
    std::string message;
    std::vector<platform::LogField> fields;
    // The whole datagram, byte for byte. A line break is treated differently by place: in the
    // message it becomes a space, in a field it is kept and the length form is used.
    std::string entry;
  } cases[] = {
      {"AnErrorWithoutFields", platform::LogPriority::error, "error: x", {}, JournalHead(3, "error: x")},
      {"AStartWithEveryField", platform::LogPriority::info, "started job a (pid 7)", Fields("a", "/s.plist", "7"),
       JournalHead(6, "started job a (pid 7)") + "PENDREL_JOB=a\nPENDREL_SCHEDULE=/s.plist\nPENDREL_PID=7\n"},
      {"EmptyFieldsAreLeftOut", platform::LogPriority::info, "m", Fields("", "/s"),
       JournalHead(6, "m") + "PENDREL_SCHEDULE=/s\n"},
      {"AValueWithALineBreakGoesWithItsLength", platform::LogPriority::error, "error: y", Fields("first\nsecond"),
       JournalHead(3, "error: y") + JournalField("PENDREL_JOB", "first\nsecond")},
      {"ALineBreakInTheMessageIsASpace", platform::LogPriority::error, "error: a\nb", {}, JournalHead(3, "error: a b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::log(c.priority, c.message, c.fields);
    // Reading after each call ties one datagram to one log call and leaves the queue empty for the
    // next case.
    EXPECT_THAT(journal_->Read(), ElementsAre(c.entry));
  }
  // In the journal alone: neither standard error nor syslog has them again.
  EXPECT_EQ(ReadWholeFile(path_), "");
  EXPECT_THAT(syslog_.Read(), testing::IsEmpty());
}

TEST_F(LogJournalTest, AJournalOfAnotherStreamIsNotThisOne) {
  // "1:2" has the right form but is not the device and inode of descriptor 2, while "garbage"
  // lacks even the form. Both must lead to standard error and syslog.
  for (const char* value : {"1:2", "garbage"}) {
    ::setenv("JOURNAL_STREAM", value, 1);
    platform::log(std::string("error: journal ") + value);
  }
  EXPECT_THAT(journal_->Read(), testing::IsEmpty());
  const std::string written = ReadWholeFile(path_);
  EXPECT_THAT(written, testing::HasSubstr("] error: journal 1:2\n"));
  EXPECT_THAT(written, testing::HasSubstr("] error: journal garbage\n"));
  EXPECT_EQ(syslog_.Read().size(), 2u);
}

TEST_F(LogJournalTest, AFullQueueDropsAndCountsAndTheCountGoesWithTheNextLine) {
  constexpr int kLines = 2000;  // more than any queue or send buffer takes
  const std::size_t took = FillTheQueue(kLines);
  ASSERT_GT(took, 0u);
  // Both bounds are needed: with nothing taken or everything taken, the count below would prove
  // nothing.
  ASSERT_LT(took, static_cast<std::size_t>(kLines));
  platform::log(platform::LogPriority::info, "after the journal read again");
  // The note comes ahead of the line that carries it. If the queue had taken 300 of the 2000
  // lines, it would report 1700.
  EXPECT_THAT(journal_->Read(), ElementsAre(DroppedNote(kLines - static_cast<int>(took)),
                                            JournalHead(6, "after the journal read again")));
  // Once reported, the count starts again at zero, so this line travels without a note.
  platform::log("error: next");
  EXPECT_THAT(journal_->Read(), ElementsAre(JournalHead(3, "error: next")));
  // Lines dropped by a full journal do not fall back to standard error.
  EXPECT_EQ(ReadWholeFile(path_), "");
}

TEST_F(LogJournalTest, WithoutAJournalLinesGoToStandardErrorAndSyslog) {
  const struct {
    const char* why;
    std::function<void()> removeTheJournal;
  } cases[] = {
      {"NoSocketThere", [&] { journal_->Leave(); }},
      {"ASocketFileNobodyListensAt",
       [&] {
         journal_->Leave();
         // The old socket file has to be gone first, since bind fails on a path that exists.
         const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, journalPath_.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);  // the file stays, without a listener: ECONNREFUSED
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ::unlink(journalPath_.c_str());
    // emplace destroys the previous daemon before it binds the new one, so each case starts with a
    // journal that listens.
    journal_.emplace(journalPath_);
    c.removeTheJournal();
    ::ftruncate(STDERR_FILENO, 0);
    ::lseek(STDERR_FILENO, 0, SEEK_SET);
    // The file was emptied and its offset set to 0 as well; otherwise the next write would land at
    // the old offset and leave a gap of zero bytes before it.
    platform::log("error: one");
    platform::log(platform::LogPriority::info, "two", Fields("j"));
    const std::string written = ReadWholeFile(path_);
    // The stamp "YYYY-MM-DD HH:MM:SS.mmm" is 23 characters long. The field given with the second
    // line does not show up in the text.
    EXPECT_TRUE(std::regex_match(written, std::regex("[-0-9: .]{23} [^ ]+\\[\\d+\\] error: one\n"
                                                     "[-0-9: .]{23} [^ ]+\\[\\d+\\] two\n")))
        << written;
    const std::vector<std::string> syslog = syslog_.Read();
    ASSERT_EQ(syslog.size(), 2u);
    // The number is facility times 8 plus severity: user facility 1 gives 8 + 3 = 11 for an error
    // and 8 + 6 = 14 for info.
    EXPECT_THAT(syslog[0], testing::StartsWith("<11>"));
    EXPECT_THAT(syslog[0], testing::EndsWith("]: error: one"));
    EXPECT_THAT(syslog[1], testing::StartsWith("<14>"));
    EXPECT_THAT(syslog[1], testing::EndsWith("]: two"));
  }
}

TEST_F(LogJournalTest, AJournalThatGoesAwayHandsItsCountToStandardErrorAndComesBack) {
  constexpr int kLines = 2000;
  const int dropped = kLines - static_cast<int>(FillTheQueue(kLines));
  journal_->Leave();
  platform::log(platform::LogPriority::info, "after the journal went");
  const std::string written = ReadWholeFile(path_);
  // A dot does not match a line break in this grammar, so the pattern allows exactly two lines:
  // the note, then the message.
  EXPECT_TRUE(std::regex_match(
      written, std::regex(".*\\] error: " + std::to_string(dropped) +
                          " log lines were dropped: the journal was full\n.*\\] after the journal went\n")))
      << written;
  // Syslog receives the note as well as the line.
  EXPECT_EQ(syslog_.Read().size(), 2u);

  // A journal listening again at the same path has the next line, and no
  // count: it was reported already.
  journal_.emplace(journalPath_);
  platform::log("error: the journal is back");
  // The logger has to reach the new socket through the path, since the one it used before is
  // closed.
  EXPECT_THAT(journal_->Read(), ElementsAre(JournalHead(3, "error: the journal is back")));
  EXPECT_EQ(ReadWholeFile(path_), written);
}

TEST_F(LogJournalTest, AnEntryTooBigForADatagramGoesToStandardErrorCut) {
  // A datagram larger than the sender's buffer (the system's default) fails
  // with EMSGSIZE; no line of the agent comes near it.
  const std::size_t sendBuffer = std::stoul("0" + ReadWholeFile("/proc/sys/net/core/wmem_default"));
  if (sendBuffer == 0) GTEST_SKIP() << "no /proc/sys/net/core/wmem_default";
  platform::log("error: " + std::string(sendBuffer, 'x'));
  EXPECT_THAT(journal_->Read(), testing::IsEmpty());
  const std::string written = ReadWholeFile(path_);
  // The cut line fills PIPE_BUF exactly, its line break included, as each character here is one
  // byte.
  EXPECT_EQ(written.size(), std::size_t{PIPE_BUF});
  EXPECT_THAT(written, testing::HasSubstr("] error: xxxxxxxx"));
  EXPECT_THAT(written, testing::EndsWith("xxxxxxxx\n"));
}

/// Everything the pipe holds now, without waiting.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // The read end must be nonblocking, or the read after the last byte would hang for as long as
    // a write end is open.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST_F(LogStandardErrorTest, AFullPipeNeverBlocksAndTheDroppedLinesAreCountedLater) {
  ::unsetenv("JOURNAL_STREAM");
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  // The kernel may round the size up, hence the "at least". A small pipe is filled by few lines.
  ASSERT_GE(::fcntl(pipe[1], F_SETPIPE_SZ, 4096), 4096);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe[1], STDERR_FILENO);
  // The write end that stderr holds blocks, as a pipe handed to the agent does.
  ::fcntl(STDERR_FILENO, F_SETFL, 0);
  // Clearing the flags on descriptor 2 also affects pipe[1], which shares its open file
  // description; pipe[0] has its own and stays nonblocking for Drain.
  std::string first, second;
  {
    Watchdog watchdog(20);
    // Far more than fits: the 23-character stamps alone come to 6900 bytes, against a pipe of
    // 4096.
    constexpr int kLines = 300;
    for (int i = 0; i < kLines; ++i) platform::log("error line " + std::to_string(i));
    first = Drain(pipe[0]);
    platform::log("after the reader came back");
    second = Drain(pipe[0]);
    // Each line ends in one break, so counting breaks gives the lines that got through; the rest
    // must be the number in the note.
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

TEST_F(LogStandardErrorTest, ALineIsCutToPipeBufAndGoesIntoAPipeWholeOrNotAtAll) {
  ::unsetenv("JOURNAL_STREAM");
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  // The exact capacity matters here, because the room left after the filler is calculated from it.
  ASSERT_EQ(::fcntl(pipe[1], F_SETPIPE_SZ, 2 * PIPE_BUF), 2 * PIPE_BUF);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe[1], STDERR_FILENO);
  ::fcntl(STDERR_FILENO, F_SETFL, 0);
  // Two-byte characters, so that a cut can fall inside one.
  std::string message = "error: ";
  // 10000 bytes of two-byte characters, well beyond PIPE_BUF.
  for (int i = 0; i < 5000; ++i) message += "\u00e9";
  std::string first, second, third;
  {
    Watchdog watchdog(20);
    // Less room left than a whole line needs.
    const std::string filler(PIPE_BUF + 100, '.');
    // With a PIPE_BUF of 4096, the filler takes 4196 of 8192 bytes and leaves 3996, too few for a
    // cut line. A blocking write would hang here, so the line has to be dropped whole.
    ASSERT_EQ(::write(pipe[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    platform::log(message);
    first = Drain(pipe[0]);
    platform::log(message);
    second = Drain(pipe[0]);
    platform::log("error: next");
    third = Drain(pipe[0]);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe[0]);
  ::close(pipe[1]);

  EXPECT_EQ(first, std::string(PIPE_BUF + 100, '.'));  // no part of the line
  // Without any line break, find returns npos and the sum wraps to 0; the note is then empty and
  // the check below fails.
  const std::size_t noteEnd = second.find('\n') + 1;
  EXPECT_THAT(second.substr(0, noteEnd),
              testing::EndsWith("] error: 1 log lines were dropped: standard error was full\n"));
  const std::string line = second.substr(noteEnd);
  EXPECT_LE(line.size(), std::size_t{PIPE_BUF});
  // Whether a byte is lost depends on the length of the head. Before the break 4095 bytes are
  // free: after a head of odd length the characters fill them, after one of even length a single
  // byte is left over and the line ends at 4095.
  EXPECT_GE(line.size(), std::size_t{PIPE_BUF} - 1);
  EXPECT_THAT(line, testing::EndsWith("\u00e9\n"));
  EXPECT_TRUE(platform::isValidUtf8(line));
  // Nothing of the cut line's rest follows.
  EXPECT_EQ(std::count(third.begin(), third.end(), '\n'), 1);
  EXPECT_THAT(third, testing::EndsWith("] error: next\n"));
}

// The form of a job's name in the journal, which the inspector matches on:
// two names never share it.
TEST(OutsideTextTest, EscapesControlCharactersAndCutsLongTexts) {
  const struct {
    const char* why;
    // Texts that hold a NUL are built with an explicit length, and a hex escape followed by a
    // digit is split into two literals, because "\x9b2" would be read as one longer escape.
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
  // Up to 192 bytes of the head and 64 of the tail are kept. In the last case the two-byte
  // characters straddle those limits, so both go entirely: of 1258 bytes, 191 and 63 stay and 1004
  // are cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::outsideText(c.text), c.expected);
  }
  // Names alike but for what is cut, or for how an escape is spelled.
  const std::string head(192, 'h'), tail(64, 't');
  // Both texts are 266 bytes long and lose the same number, so the digest is what sets them apart.
  EXPECT_NE(platform::outsideText(head + "middle one" + tail), platform::outsideText(head + "middle two" + tail));
  // The control character becomes a backslash and "x1b", while the backslash already spelled out
  // is doubled, so the results differ.
  EXPECT_NE(platform::outsideText("a\x1b"), platform::outsideText("a\\x1b"));
  EXPECT_NE(platform::outsideText("a\u202e"), platform::outsideText("a\\u202e"));
}

TEST(LogCaptureTest, ARecordSinkSeesPriorityAndFieldsAndAMessageSinkErrorsOnly) {
  std::vector<platform::LogRecord> records;
  std::vector<std::string> errors;
  {
    // The parameter type of the sink decides what it gets: one that takes a LogRecord sees info
    // lines too, one that takes the text sees errors.
    platform::LogCapture capture([&](const platform::LogRecord& record) { records.push_back(record); });
    platform::log(platform::LogPriority::info, "started job a (pid 7)", Fields("a", "/s.plist", "7"));
    platform::log("error: plain");
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].priority, platform::LogPriority::info);
  EXPECT_EQ(records[0].message, "started job a (pid 7)");
  EXPECT_EQ(records[0].field("PENDREL_JOB"), "a");
  EXPECT_EQ(records[0].field("PENDREL_SCHEDULE"), "/s.plist");
  EXPECT_EQ(records[0].field("PENDREL_PID"), "7");
  // The form of log without a priority counts as an error.
  EXPECT_EQ(records[1].priority, platform::LogPriority::error);
  // Asking for a field that was not given yields an empty string.
  EXPECT_EQ(records[1].field("PENDREL_JOB"), "");
  EXPECT_EQ(records[1].field("PENDREL_PID"), "");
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
      // The capture ends inside the redirection, so the next line shows whether output returns to
      // the file.
      platform::LogCapture capture([&](std::string_view line) { captured.emplace_back(line); });
      platform::log("captured");
    }
    platform::log("after");
  }
  EXPECT_THAT(captured, ElementsAre("captured"));
  const std::string written = ReadWholeFile(path_);
  EXPECT_THAT(written, testing::EndsWith(" after\n"));
  // A captured line is handed to the sink instead of being written, not in addition to it.
  EXPECT_THAT(written, testing::Not(testing::HasSubstr("captured")));
}

}  // namespace
