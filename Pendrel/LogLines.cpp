// The lines' rules: ids, fields, the builders and the reader of an entry by
// its id and fields. The reader of a message alone is LogLineMessages.cpp.
#include "Pendrel/LogLines.h"

#include "Pendrel/LogLineMessages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace loglines;

namespace {

using Priority = platform::LogPriority;
using F = LogLineField;

// Evaluated at compile time: row i of kLogLineFields must describe the field whose enum value is
// i. A row added or moved out of turn stops the build here instead of giving a field another one's
// name.
constexpr bool fieldRowsInOrder() {
  for (std::size_t i = 0; i < kLogLineFieldCount; ++i)
    if (static_cast<std::size_t>(kLogLineFields[i].field) != i) return false;
  return true;
}
static_assert(fieldRowsInOrder(), "LogLineFieldName finds a field's row at its place");

// Reading, one reader per kind ----------------------------------------------

/// A kind's reader: what the line says past its kind, job, schedule and pid,
/// which `line` holds already. False when the entry lacks what the kind needs.
using KindReader = bool (*)(const LoggedEntry& entry, ReadLine& line);

/// The agent's own lines name no job.
bool readAgentLine(const LoggedEntry&, ReadLine& line) {
  line.job.clear();
  return true;
}

// The reason is what follows "error reading schedule PATH: ". With schedule "/a/s.plist", the
// message "error reading schedule /a/s.plist: bad format" gives "bad format"; when the schedule is
// empty or does not match, the path stays in the reason.
bool readScheduleUnreadable(const LoggedEntry& e, ReadLine& line) {
  const std::string_view schedule = e[F::schedule];
  // An entry found by its id may have any message, and substr throws when it starts past the end,
  // so the cut is held to the message's length.
  std::string_view reason = e.message.substr(std::min(e.message.size(), kReading.size()));
  // Comparing with the known path, rather than searching for ": ", cuts at the right place even
  // when the path itself holds ": ".
  if (!schedule.empty() && reason.starts_with(schedule) && reason.substr(schedule.size()).starts_with(": "))
    reason = reason.substr(schedule.size() + 2);
  line.reason = reason;
  line.job.clear();
  return true;
}

bool readEndsUnlogged(const LoggedEntry& e, ReadLine& line) {
  // The count from its field, else from the words that begin the message.
  std::string_view count = e[F::unloggedEnds];
  // Without kEndsPast in the message, find gives npos and the whole message is taken; Number then
  // refuses it unless it is a bare number.
  if (count.empty()) count = e.message.substr(0, e.message.find(kEndsPast));
  line.unloggedEnds = Number(count).value_or(0);
  line.job.clear();
  // A count that is missing, unreadable or not positive makes ReadLogLine return nullopt.
  return line.unloggedEnds > 0;
}

bool readJobStarted(const LoggedEntry& e, ReadLine& line) {
  // ReadLogLine turns a missing or unreadable pid into 0, so 0 here means that the entry gave
  // none.
  if (line.job.empty() || line.pid == 0) return false;
  // Stays 0 when no earlier run of the job was reported as still going.
  line.runningPid = Number(e[F::runningPid]).value_or(0);
  return true;
}

/// The part of an error's message that says why, without the words that
/// name the job.
bool readJobFailure(const LoggedEntry& e, ReadLine& line) {
  if (line.job.empty()) return false;
  // The message of this kind holds nothing beyond the job's name, so the reason is a fixed text.
  if (line.kind == LogLineKind::noCommand) {
    line.reason = "no command";
    return true;
  }
  // Drops the six characters of "error ": "error when launching /bin/x: not found (job a)" ends up
  // as "when launching /bin/x: not found". The bound keeps substr from throwing on a shorter
  // message.
  std::string_view reason = e.message.substr(std::min(e.message.size(), std::string_view("error ").size()));
  // Built from the job already read, so a name that itself holds " (job " or a bracket is removed
  // whole.
  const std::string ofJob = std::string(kOfJob) + line.job + ")";
  if (reason.ends_with(ofJob)) reason.remove_suffix(ofJob.size());
  line.reason = reason;
  return true;
}

// Both ends of the span must parse, or the entry is refused. The count and the reason may be
// absent: they become 1 and "unknown".
bool readJobMissed(const LoggedEntry& e, ReadLine& line) {
  const auto first = ParseLoggedTime(e[F::missedFirst]), last = ParseLoggedTime(e[F::missedLast]);
  if (line.job.empty() || !first || !last) return false;
  line.missedFirst = *first;
  line.missedLast = *last;
  line.missedCount = Number(e[F::missed]).value_or(1);
  line.reason = e[F::reason].empty() ? std::string_view("unknown") : e[F::reason];
  return true;
}

/// An exit status or a signal; the duration from its field, else as the
/// message's words had it (in `line` already).
bool readJobEnd(const LoggedEntry& e, ReadLine& line) {
  if (line.job.empty() || line.pid == 0) return false;
  // Left unset when the field is missing, which keeps "no status" apart from status 0, a success.
  if (const auto status = Number(e[F::exitStatus])) line.exitStatus = static_cast<int>(*status);
  line.signal = static_cast<int>(Number(e[F::signal]).value_or(0));
  // An end must say how it came about: a status, 0 included, or a signal other than 0.
  if (!line.exitStatus && line.signal == 0) return false;
  // The field holds exact microseconds and so wins over the words, which are rounded: 61.26 s is
  // written as "1 min 1 s".
  if (const auto usec = Number(e[F::durationUsec])) line.duration = std::chrono::microseconds(*usec);
  return true;
}

/// The names of a field that lists them one a line.
std::vector<std::string> splitNames(std::string_view text) {
  // Undoes listField: "a\nb" gives two names and an empty text none. The last name needs no
  // newline after it, since an end of npos takes the rest.
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    names.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return names;
}

// The names come from the fields alone. A line recognised by its message has both lists empty,
// although its text counts the changes. The builder bounds the lists too, so their sizes are not
// the number of jobs changed.
bool readScheduleChanged(const LoggedEntry& e, ReadLine& line) {
  line.jobsAdded = splitNames(e[F::jobsAdded]);
  line.jobsRemoved = splitNames(e[F::jobsRemoved]);
  line.job.clear();
  return true;
}

// Ties a kind to its id and its reader. The builders go from kind to id through LogLineId,
// ReadLogLine from id, or from the kind its message shows, to the reader; a new kind needs a row
// for both.
struct KindRow {
  LogLineKind kind;
  std::string_view id;
  KindReader read;
};

// Ids are given out once; a changed text keeps its id, a line of another
// meaning gets a new one.
constexpr KindRow kKinds[] = {
    {LogLineKind::agentStarted, "c741443a46a3483c96be55d34acf92d8", readAgentLine},
    {LogLineKind::agentWaits, "b61029de276246e2bd29109b20ed3af1", readAgentLine},
    {LogLineKind::agentTookOver, "68a8d57b78d44570ac3e1b8f890947dc", readAgentLine},
    {LogLineKind::noLock, "5c606618f2804e8eb39b5ef88a3a7dfc", readAgentLine},
    {LogLineKind::jobStarted, "6dc117eaa29f490d995209bcb034cae9", readJobStarted},
    {LogLineKind::launchFailed, "49fc82c2c51142be88844f360874b107", readJobFailure},
    {LogLineKind::noCommand, "196ddb060f874ef7a8312f320a3386c6", readJobFailure},
    {LogLineKind::scheduleUnreadable, "35be2a2f066f4152b1971538f2a17298", readScheduleUnreadable},
    {LogLineKind::jobMissed, "88edead21145429f86d7cc8ba07615da", readJobMissed},
    {LogLineKind::jobEnded, "798bf1db305b43bda8ae5fdce04dc085", readJobEnd},
    {LogLineKind::jobFailed, "952cb7bb283b44d28af3f0b2b2964d86", readJobEnd},
    {LogLineKind::jobEndsUnlogged, "8cd66a1bc2d045f7ab1f76da451550e0", readEndsUnlogged},
    {LogLineKind::scheduleChanged, "3f0d5c7e9b2a4e61a8d4c2b7e5f19a03", readScheduleChanged},
};

// Returns nullptr for a kind without a row; callers must check.
const KindRow* rowOf(LogLineKind kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return &row;
  return nullptr;
}

// The id must match exactly, letter case included. One that is not in the table gives nullptr, and
// ReadLogLine then returns nullopt without trying the message's words.
const KindRow* rowOfId(std::string_view id) {
  for (const KindRow& row : kKinds)
    if (row.id == id) return &row;
  return nullptr;
}

// Building -------------------------------------------------------------------

LogLine makeLine(Priority priority, LogLineKind kind, std::string message) {
  LogLine line{priority, std::move(message)};
  // The id goes in ahead of the fields that the builders add; ReadLogLine picks the reader by it.
  line.fields.push_back({LogLineFieldName(F::messageId), std::string(LogLineId(kind))});
  return line;
}

/// Adds `value` as `field`; an empty one is left out.
void add(LogLine& line, LogLineField field, std::string_view value) {
  // Leaving empties out loses nothing, because the readers treat an empty field and an absent one
  // alike.
  if (!value.empty()) line.fields.push_back({LogLineFieldName(field), std::string(value)});
}

/// Adds a number as `field`; zero is left out.
void addNonZero(LogLine& line, LogLineField field, long long value) {
  if (value != 0) add(line, field, std::to_string(value));
}

// These words must stay equal to kPid plus the closing bracket: splitNamePid finds the pid of a
// syslog line by them.
std::string pidText(pid_t pid) { return " (pid " + std::to_string(pid) + ")"; }

}  // namespace

// Gives an empty view for a kind that has no row in kKinds.
std::string_view LogLineId(LogLineKind kind) {
  const KindRow* row = rowOf(kind);
  return row ? row->id : std::string_view{};
}

// A reason without a row in kMissReasons falls back to "late".
std::string_view MissReasonCode(MissReason reason) {
  for (const MissReasonRow& row : kMissReasons)
    if (row.reason == reason) return row.code;
  return "late";
}

// A code that the table lacks comes back as it is, so the result may be a view of the caller's own
// text and must not outlive it.
std::string_view MissReasonWords(std::string_view code) {
  for (const MissReasonRow& row : kMissReasons)
    if (row.code == code) return row.words;
  return code;
}

// The builders below only put a line together; this is the step that sends it to the log.
void WriteLogLine(const LogLine& line) { platform::log(line.priority, line.message, line.fields); }

// Without a schedule the message ends in kNoHome and the field is left out. ReadMessage checks for
// those same words, so they are not taken for a path.
LogLine AgentStartedLine(std::string_view version, std::optional<std::string_view> schedule) {
  LogLine line = makeLine(Priority::info, LogLineKind::agentStarted,
                          std::string(kAgentStarted) + std::string(version) + std::string(kForSchedule) +
                              std::string(schedule ? *schedule : kNoHome));
  add(line, F::schedule, schedule.value_or(""));
  return line;
}

// `guarded` is what the lock stands for, "schedule PATH" or an identifier, and so the path is
// passed separately for the field. The holder's pid goes into the message alone, after `guarded`,
// where ReadMessage cuts it off again.
LogLine AgentWaitsLine(std::string_view guarded, std::string_view schedule, std::optional<pid_t> holder) {
  LogLine line =
      makeLine(Priority::info, LogLineKind::agentWaits,
               std::string(kOtherRuns) + std::string(guarded) + (holder ? pidText(*holder) : "") + std::string(kWaits));
  add(line, F::schedule, schedule);
  return line;
}

// `guarded` must stay the end of the message: ReadMessage takes all that follows the prefix for
// it.
LogLine AgentTookOverLine(std::string_view guarded, std::string_view schedule) {
  LogLine line = makeLine(Priority::info, LogLineKind::agentTookOver, std::string(kOtherEnded) + std::string(guarded));
  add(line, F::schedule, schedule);
  return line;
}

// ReadMessage knows this line by its prefix and reads no more from it, so the schedule is found
// again only through its field.
LogLine NoLockLine(std::string_view guarded, std::string_view schedule, std::string_view reason, WithoutLock then) {
  LogLine line = makeLine(
      Priority::error, LogLineKind::noLock,
      std::string(kNoLock) + std::string(guarded) + ": " + std::string(reason) +
          (then == WithoutLock::startsNoJob ? "; no job starts until there is one"
                                            : "; the file system has no locks, so this agent runs without one"));
  add(line, F::schedule, schedule);
  return line;
}

// With an earlier run still going, the message reads "started job a (pid 70); its run from 09:05
// (pid 41) is still running". readStart cuts the second part off first, then splits the name from
// the first pid.
LogLine JobStartedLine(std::string_view job, std::string_view schedule, pid_t pid,
                       const std::optional<RunningRun>& running) {
  std::string message = std::string(kStarted) + std::string(job) + pidText(pid);
  if (running) {
    // After % 100 each part has at most three characters, a minus sign included, so "-99:-99" and
    // its terminator just fill the eight bytes.
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", running->startedAt.hour % 100, running->startedAt.minute % 100);
    message += std::string(kRunFrom) + clock + pidText(running->pid) + std::string(kStillRunning);
  }
  LogLine line = makeLine(Priority::info, LogLineKind::jobStarted, std::move(message));
  add(line, F::job, job);
  add(line, F::schedule, schedule);
  addNonZero(line, F::pid, pid);
  if (running) addNonZero(line, F::runningPid, running->pid);
  return line;
}

// The job stands last because path and reason are free text: ReadMessage looks for the last " (job
// ", and readJobFailure strips that ending from the reason.
LogLine LaunchFailedLine(std::string_view job, std::string_view schedule, std::string_view path,
                         std::string_view reason) {
  LogLine line = makeLine(Priority::error, LogLineKind::launchFailed,
                          std::string(kLaunching) + std::string(path) + ": " + std::string(reason) +
                              std::string(kOfJob) + std::string(job) + ")");
  add(line, F::job, job);
  add(line, F::schedule, schedule);
  return line;
}

// The name lies between a fixed beginning and a fixed end, so ReadMessage gets it back whatever
// words it holds.
LogLine NoCommandLine(std::string_view job, std::string_view schedule) {
  LogLine line = makeLine(Priority::error, LogLineKind::noCommand,
                          std::string(kInJob) + std::string(job) + std::string(kNoCommand));
  add(line, F::job, job);
  add(line, F::schedule, schedule);
  return line;
}

// The ": " between path and reason is what both readers cut at, readScheduleUnreadable after the
// path it knows and ReadMessage at the first one it meets.
LogLine ScheduleUnreadableLine(std::string_view schedule, std::string_view reason) {
  LogLine line = makeLine(Priority::error, LogLineKind::scheduleUnreadable,
                          std::string(kReading) + std::string(schedule) + ": " + std::string(reason));
  add(line, F::schedule, schedule);
  return line;
}

LogLine JobMissedLine(std::string_view job, std::string_view schedule, const MissedSpan& span, MissReason reason) {
  // The same text serves the message and the fields, in the one shape that ParseLoggedTime
  // accepts.
  const std::string first = LoggedLocalTime(span.first), last = LoggedLocalTime(span.last);
  // The short code, not its words, goes into the message as well, so a syslog line yields the same
  // reason as the field; MissReasonWords turns it into words.
  const std::string_view code = MissReasonCode(reason);
  LogLine line = makeLine(Priority::warning, LogLineKind::jobMissed,
                          std::string(kMissed) + std::string(job) + std::string(kDue) + std::to_string(span.count) +
                              (span.count == 1 ? " time from " : " times from ") + first + " to " + last +
                              std::string(kNoTick) + std::string(code) + ")");
  add(line, F::job, job);
  add(line, F::schedule, schedule);
  addNonZero(line, F::missed, span.count);
  add(line, F::missedFirst, first);
  add(line, F::missedLast, last);
  add(line, F::reason, code);
  return line;
}

LogLine JobEndLine(std::string_view job, std::string_view schedule, pid_t pid, const JobEnd& end) {
  // Success takes both a zero status and no signal. It decides the priority, the kind and the "
  // ended: " or " failed: " by which readEnd tells the two apart.
  const bool ok = end.exitStatus == 0 && end.signal == 0;
  std::string how;
  if (end.signal != 0) {
#if defined(__GLIBC__)
    // Gives the name without "SIG", such as "KILL" for 9, and null for a number that it does not
    // know.
    const char* abbreviation = ::sigabbrev_np(end.signal);
#else
    const char* abbreviation = nullptr;
#endif
    // Gives "killed by signal 9 (SIGKILL)", or the number alone without a name. readEnd takes the
    // digits up to the first space and so reads both forms.
    how = std::string(kKilled) + std::to_string(end.signal) +
          (abbreviation ? " (SIG" + std::string(abbreviation) + ")" : std::string());
  } else {
    how = std::string(kExit) + std::to_string(end.exitStatus);
  }
  LogLine line = makeLine(ok ? Priority::info : Priority::warning, ok ? LogLineKind::jobEnded : LogLineKind::jobFailed,
                          std::string(kJob) + std::string(job) + pidText(pid) + std::string(ok ? kEnded : kFailed) +
                              how + std::string(kAfter) + LoggedDuration(end.duration));
  add(line, F::job, job);
  add(line, F::schedule, schedule);
  addNonZero(line, F::pid, pid);
  // Not addNonZero: a status of 0 has to be written, since readJobEnd refuses an end with neither
  // status nor signal. A negative status is left out.
  if (end.signal == 0 && end.exitStatus >= 0) add(line, F::exitStatus, std::to_string(end.exitStatus));
  addNonZero(line, F::signal, end.signal);
  // Raised to at least 1 microsecond, because addNonZero drops a zero and the entry would then
  // carry no duration.
  addNonZero(line, F::durationUsec, std::max<long long>(1, end.duration.count()));
  return line;
}

std::string LoggedLocalTime(const platform::LocalTimeFields& minute) {
  // The sign is written apart from the digits, which an offset under an hour needs: -1800 seconds
  // gives 30 minutes and "-0030", where a zero hour could not show the minus.
  const int offsetMinutes = std::abs(minute.utcOffset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %c%02d%02d", minute.year, minute.month, minute.dayOfMonth,
                minute.hour, minute.minute, minute.utcOffset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

// `failed` is part of `count`: 120 ends with 3 failures at a limit of 10 read "120 job ends past
// 10 a second not logged one by one: 117 ended, 3 failed". The split is in the words only; the
// field holds the total.
LogLine JobEndsUnloggedLine(std::string_view schedule, long long count, long long failed, int perSecond) {
  LogLine line =
      makeLine(failed > 0 ? Priority::warning : Priority::info, LogLineKind::jobEndsUnlogged,
               std::to_string(count) + std::string(kEndsPast) + std::to_string(perSecond) + std::string(kOneByOne) +
                   std::to_string(count - failed) + " ended, " + std::to_string(failed) + " failed");
  add(line, F::schedule, schedule);
  addNonZero(line, F::unloggedEnds, count);
  return line;
}

namespace {

/// "2 jobs added (a, b)": the count, and the names past the bound left out.
std::string changedText(const std::vector<std::string>& names, std::string_view what) {
  // The number counts all the names, also those that the bound keeps out of the list; ", ..."
  // marks that some are missing.
  std::string text = std::to_string(names.size()) + (names.size() == 1 ? " job " : " jobs ") + std::string(what);
  if (names.empty()) return text;
  text += " (";
  for (std::size_t i = 0; i < names.size() && i < kMaxChangedJobsListed; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > kMaxChangedJobsListed) text += ", ...";
  return text + ")";
}

/// The names as one field: one a line, at most kMaxChangedJobsListed.
std::string listField(const std::vector<std::string>& names) {
  // Unlike changedText, the field does not show that names were cut off; the full count stands in
  // the message.
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kMaxChangedJobsListed; ++i) text += (i ? "\n" : "") + names[i];
  return text;
}

}  // namespace

// An example is "schedule /a/s.plist changed: 1 job added (x), 0 jobs removed". A side without
// names has no field, which splitNames reads back as an empty list.
LogLine ScheduleChangedLine(std::string_view schedule, const std::vector<std::string>& added,
                            const std::vector<std::string>& removed) {
  LogLine line = makeLine(Priority::info, LogLineKind::scheduleChanged,
                          std::string(kSchedulePrefix) + std::string(schedule) + std::string(kChanged) +
                              changedText(added, "added") + ", " + changedText(removed, "removed"));
  add(line, F::schedule, schedule);
  add(line, F::jobsAdded, listField(added));
  add(line, F::jobsRemoved, listField(removed));
  return line;
}

std::string LoggedDuration(std::chrono::microseconds duration) {
  // Rounds to the nearest tenth of a second, a negative duration counting as zero: 1,250,000
  // microseconds plus 50,000 gives 13 tenths, "1.3 s".
  const long long tenths = (std::max<long long>(0, duration.count()) + 50'000) / 100'000;
  char text[64];
  // Tested after the rounding, so 59.96 s, which is 600 tenths, becomes "1 min 0 s" and not "60
  // s".
  if (tenths < 600) {
    if (tenths % 10 == 0)
      std::snprintf(text, sizeof text, "%lld s", tenths / 10);
    else
      std::snprintf(text, sizeof text, "%lld.%lld s", tenths / 10, tenths % 10);
    return text;
  }
  // Rounds again before the unit is chosen: 3599.6 s becomes 3600 and reads "1 h 0 min". From an
  // hour on, the seconds past the minute are dropped.
  const long long seconds = (tenths + 5) / 10;
  if (seconds < 3600)
    std::snprintf(text, sizeof text, "%lld min %lld s", seconds / 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%lld h %lld min", seconds / 3600, seconds / 60 % 60);
  return text;
}

// Takes exactly what LoggedLocalTime writes for a four-digit year, with nothing before or after
// it; any other text gives nullopt.
std::optional<platform::LocalTimeFields> ParseLoggedTime(std::string_view text) {
  // In this pattern 'd' stands for a digit and 's' for a sign; the other characters stand for
  // themselves. The offsets passed to `at` below are places in it and must change with it.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd sdddd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    const bool ok = kShape[i] == 'd'   ? (c >= '0' && c <= '9')
                    : kShape[i] == 's' ? (c == '+' || c == '-')
                                       : c == kShape[i];
    if (!ok) return std::nullopt;
  }
  // Needs no checks of its own: the loop above has proved these places to be digits, and four of
  // them cannot overflow an int.
  const auto at = [&](std::size_t from, std::size_t length) {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  platform::LocalTimeFields fields;
  fields.year = at(0, 4);
  fields.month = at(5, 2);
  fields.dayOfMonth = at(8, 2);
  fields.hour = at(11, 2);
  fields.minute = at(14, 2);
  const int offsetHours = at(18, 2), offsetMinutes = at(20, 2);
  // The calendar check refuses what the pattern lets through, such as month 13 or 29 February in a
  // year that has none.
  const std::chrono::year_month_day date{std::chrono::year{fields.year},
                                         std::chrono::month{static_cast<unsigned>(fields.month)},
                                         std::chrono::day{static_cast<unsigned>(fields.dayOfMonth)}};
  if (!date.ok() || fields.hour > 23 || fields.minute > 59 || offsetHours > 23 || offsetMinutes > 59)
    return std::nullopt;
  // The sign covers hours and minutes together: "-0330" gives -(10800 + 1800) = -12600 seconds.
  fields.utcOffset = (text[17] == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  return fields;
}

std::optional<ReadLine> ReadLogLine(const LoggedEntry& given) {
  // A copy, so that filling gaps from the message leaves the caller's entry as it was.
  LoggedEntry e = given;
  ReadLine line;
  const KindRow* row = nullptr;
  if (!e[F::messageId].empty()) {
    row = rowOfId(e[F::messageId]);
  } else {
    // A line without fields (syslog): the message says them. An older
    // agent's line with fields but no id is read by its message's shape
    // too, its fields kept where it has them.
    LoggedEntry fromMessage{.message = e.message};
    // The duration goes straight into `line`, as no field holds its words; the other parts land in
    // `fromMessage` and are merged below, where a field the entry already has wins.
    if (const std::optional<LogLineKind> kind = ReadMessage(fromMessage, line.duration)) row = rowOf(*kind);
    for (std::size_t i = 0; i < kLogLineFieldCount; ++i)
      if (e.fields[i].empty()) e.fields[i] = fromMessage.fields[i];
  }
  if (row == nullptr) return std::nullopt;
  line.kind = row->kind;
  // These shared parts must be set before the kind's reader runs: it checks job and pid in `line`,
  // and clears the job for kinds that have none.
  line.job = e[F::job];
  line.schedule = e[F::schedule];
  line.pid = Number(e[F::pid]).value_or(0);
  if (!row->read(e, line)) return std::nullopt;
  return line;
}
