#include "Pendrel/LogLines.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Priority = platform::LogPriority;

struct KindRow {
  LogLineKind kind;
  std::string_view id;
};

// Given out once; a changed text keeps its id, a line of another meaning
// gets a new one.
constexpr KindRow kKinds[] = {
    {LogLineKind::agentStarted, "c741443a46a3483c96be55d34acf92d8"},
    {LogLineKind::agentWaits, "b61029de276246e2bd29109b20ed3af1"},
    {LogLineKind::agentTookOver, "68a8d57b78d44570ac3e1b8f890947dc"},
    {LogLineKind::noLock, "5c606618f2804e8eb39b5ef88a3a7dfc"},
    {LogLineKind::jobStarted, "6dc117eaa29f490d995209bcb034cae9"},
    {LogLineKind::launchFailed, "49fc82c2c51142be88844f360874b107"},
    {LogLineKind::noCommand, "196ddb060f874ef7a8312f320a3386c6"},
    {LogLineKind::scheduleUnreadable, "35be2a2f066f4152b1971538f2a17298"},
    {LogLineKind::jobMissed, "88edead21145429f86d7cc8ba07615da"},
    {LogLineKind::jobEnded, "798bf1db305b43bda8ae5fdce04dc085"},
    {LogLineKind::jobFailed, "952cb7bb283b44d28af3f0b2b2964d86"},
    {LogLineKind::jobEndsUnlogged, "8cd66a1bc2d045f7ab1f76da451550e0"},
    {LogLineKind::scheduleChanged, "3f0d5c7e9b2a4e61a8d4c2b7e5f19a03"},
};

LogLine makeLine(Priority priority, LogLineKind kind, std::string message) {
  LogLine line{priority, std::move(message), {}, {}, 0, 0, {}, {}, {}};
  line.messageId = std::string(LogLineId(kind));
  return line;
}

std::string pidText(pid_t pid) { return " (pid " + std::to_string(pid) + ")"; }

// Words of the messages, shared by their builders and readers.
constexpr std::string_view kAgentStarted = "agent started (version ", kForSchedule = ") for schedule ",
                           kNoHome = "(none: no home folder)";
constexpr std::string_view kOtherRuns = "another agent runs for ", kWaits = "; this one waits for it to end";
constexpr std::string_view kOtherEnded = "the other agent has ended; this one runs for ";
constexpr std::string_view kNoLock = "error: no lock for ";
constexpr std::string_view kStarted = "started job ", kPid = " (pid ", kRunFrom = "; its run from ",
                           kStillRunning = " is still running";
constexpr std::string_view kLaunching = "error when launching ", kOfJob = " (job ";
constexpr std::string_view kInJob = "error in job ", kNoCommand = ": no command";
constexpr std::string_view kReading = "error reading schedule ";
constexpr std::string_view kMissed = "missed job ", kDue = ": due ", kNoTick = " while no tick ran (";
constexpr std::string_view kJob = "job ", kEnded = " ended: ", kFailed = " failed: ", kExit = "exit status ",
                           kKilled = "killed by signal ", kAfter = " after ";
constexpr std::string_view kEndsPast = " job ends past ", kOneByOne = " a second not logged one by one: ";
constexpr std::string_view kSchedulePrefix = "schedule ", kChanged = " changed: ";

// Reading --------------------------------------------------------------------

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// `text` without `prefix` and `suffix`, or nullopt when it lacks either.
std::optional<std::string_view> between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
    return std::nullopt;
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

/// "schedule PATH" => PATH; anything else (an identifier) => "".
std::string_view guardedSchedule(std::string_view guarded) {
  return guarded.starts_with("schedule ") ? guarded.substr(9) : std::string_view{};
}

/// "NAME (pid N)" => NAME and N, the pid read from the end (a name may hold " (pid ").
bool splitNamePid(std::string_view text, std::string_view& name, std::string_view& pid) {
  if (!text.ends_with(")")) return false;
  const std::size_t at = text.rfind(kPid);
  if (at == std::string_view::npos) return false;
  pid = text.substr(at + kPid.size(), text.size() - 1 - at - kPid.size());
  name = text.substr(0, at);
  return !name.empty() && number(pid).has_value();
}

std::optional<std::chrono::microseconds> durationOfText(std::string_view text) {
  double seconds = 0;
  bool any = false;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string value(text.substr(0, space));
    text.remove_prefix(space + 1);
    const std::size_t unitEnd = text.find(' ');
    const std::string_view unit = text.substr(0, unitEnd);
    text.remove_prefix(unitEnd == std::string_view::npos ? text.size() : unitEnd + 1);
    char* end = nullptr;
    const double amount = std::strtod(value.c_str(), &end);
    if (end != value.c_str() + value.size()) return std::nullopt;
    if (unit == "h")
      seconds += amount * 3600;
    else if (unit == "min")
      seconds += amount * 60;
    else if (unit == "s")
      seconds += amount;
    else
      return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return std::chrono::microseconds(std::llround(seconds * 1e6));
}

/// "started job NAME (pid N)[; its run from HH:MM (pid M) is still running]"
std::optional<LogLineKind> readStart(LoggedEntry& e) {
  std::string_view rest = e.message.substr(kStarted.size()), name, pid;
  if (rest.ends_with(kStillRunning) && rest.rfind(kRunFrom) != std::string_view::npos) {
    const std::size_t at = rest.rfind(kRunFrom);
    std::string_view running = rest.substr(at + kRunFrom.size());
    running.remove_suffix(kStillRunning.size());
    std::string_view clock, runningPid;
    if (splitNamePid(running, clock, runningPid)) e.runningPid = runningPid;
    rest = rest.substr(0, at);
  }
  if (!splitNamePid(rest, name, pid)) return std::nullopt;
  e.job = name;
  e.pid = pid;
  return LogLineKind::jobStarted;
}

/// "missed job NAME: due N time(s) from FIRST to LAST while no tick ran (REASON)",
/// read from the end: a name may hold the words.
std::optional<LogLineKind> readMissed(LoggedEntry& e) {
  const std::string_view m = e.message;
  const std::size_t reason = m.rfind(kNoTick);
  if (reason == std::string_view::npos) return std::nullopt;
  e.reason = m.substr(reason + kNoTick.size(), m.size() - 1 - reason - kNoTick.size());
  std::string_view rest = m.substr(0, reason);
  const std::size_t to = rest.rfind(" to "), from = rest.rfind(" from ");
  if (to == std::string_view::npos || from == std::string_view::npos || from > to) return std::nullopt;
  e.missedLast = rest.substr(to + 4);
  e.missedFirst = rest.substr(from + 6, to - from - 6);
  rest = rest.substr(0, from);
  rest.remove_suffix(rest.ends_with(" times") ? 6 : rest.ends_with(" time") ? 5 : 0);
  const std::size_t count = rest.rfind(kDue);
  if (count == std::string_view::npos || count < kMissed.size()) return std::nullopt;
  e.missed = rest.substr(count + kDue.size());
  e.job = rest.substr(kMissed.size(), count - kMissed.size());
  return LogLineKind::jobMissed;
}

/// "job NAME (pid N) ended: exit status S after D", "... failed: exit status
/// S after D", "... failed: killed by signal N (SIGNAME) after D".
std::optional<LogLineKind> readEnd(LoggedEntry& e, std::optional<std::chrono::microseconds>& duration) {
  const std::string_view m = e.message;
  std::string_view name, pid;
  // From the end: a name may hold the words.
  const std::size_t ended = m.rfind(")" + std::string(kEnded)), failed = m.rfind(")" + std::string(kFailed));
  const bool ok = ended != std::string_view::npos && (failed == std::string_view::npos || ended > failed);
  const std::size_t at = ok ? ended : failed;
  if (at == std::string_view::npos || at < kJob.size()) return std::nullopt;
  if (!splitNamePid(m.substr(kJob.size(), at + 1 - kJob.size()), name, pid)) return std::nullopt;
  e.job = name;
  e.pid = pid;
  std::string_view how = m.substr(at + 1 + (ok ? kEnded.size() : kFailed.size()));
  const std::size_t after = how.rfind(kAfter);
  if (after == std::string_view::npos) return std::nullopt;
  duration = durationOfText(how.substr(after + kAfter.size()));
  const std::string_view status = how.substr(0, after);
  if (status.starts_with(kExit)) {
    e.exitStatus = status.substr(kExit.size());
  } else if (status.starts_with(kKilled)) {
    const std::string_view signal = status.substr(kKilled.size());
    e.signal = signal.substr(0, signal.find(' '));
  } else {
    return std::nullopt;
  }
  return ok ? LogLineKind::jobEnded : LogLineKind::jobFailed;
}

/// The fields that a message alone carries (a syslog line): the same entry
/// with the fields filled in from the message, as the builders put them.
/// `kind` from the message's shape; nullopt when it has none of them.
std::optional<LogLineKind> readMessage(LoggedEntry& e, std::optional<std::chrono::microseconds>& duration) {
  const std::string_view m = e.message;
  if (m.starts_with(kAgentStarted)) {
    const std::size_t at = m.find(kForSchedule);
    if (at != std::string_view::npos && m.substr(at + kForSchedule.size()) != kNoHome)
      e.schedule = m.substr(at + kForSchedule.size());
    return LogLineKind::agentStarted;
  }
  if (const auto guarded = between(m, kOtherRuns, kWaits)) {
    std::string_view g = *guarded;
    if (g.ends_with(")") && g.rfind(kPid) != std::string_view::npos) g = g.substr(0, g.rfind(kPid));
    e.schedule = guardedSchedule(g);
    return LogLineKind::agentWaits;
  }
  if (m.starts_with(kOtherEnded)) {
    e.schedule = guardedSchedule(m.substr(kOtherEnded.size()));
    return LogLineKind::agentTookOver;
  }
  if (m.starts_with(kNoLock)) return LogLineKind::noLock;
  if (m.starts_with(kStarted)) return readStart(e);
  if (m.starts_with(kLaunching) && m.ends_with(")") && m.rfind(kOfJob) != std::string_view::npos) {
    const std::size_t at = m.rfind(kOfJob) + kOfJob.size();
    e.job = m.substr(at, m.size() - 1 - at);
    return LogLineKind::launchFailed;
  }
  if (const auto job = between(m, kInJob, kNoCommand)) {
    e.job = *job;
    return LogLineKind::noCommand;
  }
  if (m.starts_with(kReading)) {
    // The path up to the first ": ", which the reason may hold too.
    const std::size_t end = m.find(": ", kReading.size());
    if (end != std::string_view::npos) e.schedule = m.substr(kReading.size(), end - kReading.size());
    return LogLineKind::scheduleUnreadable;
  }
  if (m.starts_with(kMissed) && m.ends_with(")")) return readMissed(e);
  if (const std::size_t past = m.find(kEndsPast);
      past != std::string_view::npos && m.find(kOneByOne) != std::string_view::npos && number(m.substr(0, past))) {
    e.unloggedEnds = m.substr(0, past);
    return LogLineKind::jobEndsUnlogged;
  }
  if (m.starts_with(kJob)) return readEnd(e, duration);
  if (m.starts_with(kSchedulePrefix) && m.rfind(kChanged) != std::string_view::npos) {
    // The path up to the last " changed: "; the names stay unknown.
    e.schedule = m.substr(kSchedulePrefix.size(), m.rfind(kChanged) - kSchedulePrefix.size());
    return LogLineKind::scheduleChanged;
  }
  return std::nullopt;
}

std::optional<LogLineKind> kindOfId(std::string_view id) {
  for (const KindRow& row : kKinds)
    if (row.id == id) return row.kind;
  return std::nullopt;
}

/// The part of an error's message that says why, without the words that
/// name the job.
std::string failureReason(LogLineKind kind, std::string_view message, std::string_view job) {
  if (kind == LogLineKind::noCommand) return "no command";
  std::string_view reason = message.substr(std::string_view("error ").size());
  const std::string ofJob = std::string(kOfJob) + std::string(job) + ")";
  if (reason.ends_with(ofJob)) reason.remove_suffix(ofJob.size());
  return std::string(reason);
}

}  // namespace

std::string_view LogLineId(LogLineKind kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return row.id;
  return {};
}

std::string_view MissReasonCode(MissReason reason) {
  for (const MissReasonRow& row : kMissReasons)
    if (row.reason == reason) return row.code;
  return "late";
}

std::string_view MissReasonWords(std::string_view code) {
  for (const MissReasonRow& row : kMissReasons)
    if (row.code == code) return row.words;
  return code;
}

void WriteLogLine(const LogLine& line) { platform::log(line.priority, line.message, line.fields()); }

LogLine AgentStartedLine(std::string_view version, std::optional<std::string_view> schedule) {
  LogLine line = makeLine(Priority::info, LogLineKind::agentStarted,
                          std::string(kAgentStarted) + std::string(version) + std::string(kForSchedule) +
                              std::string(schedule ? *schedule : kNoHome));
  line.schedule = schedule.value_or("");
  return line;
}

LogLine AgentWaitsLine(std::string_view guarded, std::string_view schedule, std::optional<pid_t> holder) {
  LogLine line =
      makeLine(Priority::info, LogLineKind::agentWaits,
               std::string(kOtherRuns) + std::string(guarded) + (holder ? pidText(*holder) : "") + std::string(kWaits));
  line.schedule = schedule;
  return line;
}

LogLine AgentTookOverLine(std::string_view guarded, std::string_view schedule) {
  LogLine line = makeLine(Priority::info, LogLineKind::agentTookOver, std::string(kOtherEnded) + std::string(guarded));
  line.schedule = schedule;
  return line;
}

LogLine NoLockLine(std::string_view guarded, std::string_view schedule, std::string_view reason, WithoutLock then) {
  LogLine line = makeLine(
      Priority::error, LogLineKind::noLock,
      std::string(kNoLock) + std::string(guarded) + ": " + std::string(reason) +
          (then == WithoutLock::startsNoJob ? "; no job starts until there is one"
                                            : "; the file system has no locks, so this agent runs without one"));
  line.schedule = schedule;
  return line;
}

LogLine JobStartedLine(std::string_view job, std::string_view schedule, pid_t pid,
                       const std::optional<RunningRun>& running) {
  std::string message = std::string(kStarted) + std::string(job) + pidText(pid);
  if (running) {
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", running->startedAt.hour % 100, running->startedAt.minute % 100);
    message += std::string(kRunFrom) + clock + pidText(running->pid) + std::string(kStillRunning);
  }
  LogLine line = makeLine(Priority::info, LogLineKind::jobStarted, std::move(message));
  line.job = job;
  line.schedule = schedule;
  line.pid = pid;
  if (running) line.runningPid = running->pid;
  return line;
}

LogLine LaunchFailedLine(std::string_view job, std::string_view schedule, std::string_view path,
                         std::string_view reason) {
  LogLine line = makeLine(Priority::error, LogLineKind::launchFailed,
                          std::string(kLaunching) + std::string(path) + ": " + std::string(reason) +
                              std::string(kOfJob) + std::string(job) + ")");
  line.job = job;
  line.schedule = schedule;
  return line;
}

LogLine NoCommandLine(std::string_view job, std::string_view schedule) {
  LogLine line = makeLine(Priority::error, LogLineKind::noCommand,
                          std::string(kInJob) + std::string(job) + std::string(kNoCommand));
  line.job = job;
  line.schedule = schedule;
  return line;
}

LogLine ScheduleUnreadableLine(std::string_view schedule, std::string_view reason) {
  LogLine line = makeLine(Priority::error, LogLineKind::scheduleUnreadable,
                          std::string(kReading) + std::string(schedule) + ": " + std::string(reason));
  line.schedule = schedule;
  return line;
}

LogLine JobMissedLine(std::string_view job, std::string_view schedule, const MissedSpan& span, MissReason reason) {
  const std::string first = LoggedLocalTime(span.first), last = LoggedLocalTime(span.last);
  const std::string_view code = MissReasonCode(reason);
  LogLine line = makeLine(Priority::warning, LogLineKind::jobMissed,
                          std::string(kMissed) + std::string(job) + std::string(kDue) + std::to_string(span.count) +
                              (span.count == 1 ? " time from " : " times from ") + first + " to " + last +
                              std::string(kNoTick) + std::string(code) + ")");
  line.job = job;
  line.schedule = schedule;
  line.missed = span.count;
  line.missedFirst = first;
  line.missedLast = last;
  line.reason = code;
  return line;
}

LogLine JobEndLine(std::string_view job, std::string_view schedule, pid_t pid, const JobEnd& end) {
  const bool ok = end.exitStatus == 0 && end.signal == 0;
  std::string how;
  if (end.signal != 0) {
#if defined(__GLIBC__)
    const char* abbreviation = ::sigabbrev_np(end.signal);
#else
    const char* abbreviation = nullptr;
#endif
    how = std::string(kKilled) + std::to_string(end.signal) +
          (abbreviation ? " (SIG" + std::string(abbreviation) + ")" : std::string());
  } else {
    how = std::string(kExit) + std::to_string(end.exitStatus);
  }
  LogLine line = makeLine(ok ? Priority::info : Priority::warning, ok ? LogLineKind::jobEnded : LogLineKind::jobFailed,
                          std::string(kJob) + std::string(job) + pidText(pid) + std::string(ok ? kEnded : kFailed) +
                              how + std::string(kAfter) + LoggedDuration(end.duration));
  line.job = job;
  line.schedule = schedule;
  line.pid = pid;
  line.exitStatus = end.signal != 0 ? -1 : end.exitStatus;
  line.signal = end.signal;
  line.durationUsec = std::max<long long>(1, end.duration.count());
  return line;
}

std::string LoggedLocalTime(const platform::LocalTimeFields& minute) {
  const int offsetMinutes = std::abs(minute.utcOffset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %c%02d%02d", minute.year, minute.month, minute.dayOfMonth,
                minute.hour, minute.minute, minute.utcOffset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

LogLine JobEndsUnloggedLine(std::string_view schedule, long long count, long long failed, int perSecond) {
  LogLine line =
      makeLine(failed > 0 ? Priority::warning : Priority::info, LogLineKind::jobEndsUnlogged,
               std::to_string(count) + std::string(kEndsPast) + std::to_string(perSecond) + std::string(kOneByOne) +
                   std::to_string(count - failed) + " ended, " + std::to_string(failed) + " failed");
  line.schedule = schedule;
  line.unloggedEnds = count;
  return line;
}

namespace {

/// "2 jobs added (a, b)": the count, and the names past the bound left out.
std::string changedText(const std::vector<std::string>& names, std::string_view what) {
  std::string text = std::to_string(names.size()) + (names.size() == 1 ? " job " : " jobs ") + std::string(what);
  if (names.empty()) return text;
  text += " (";
  for (std::size_t i = 0; i < names.size() && i < kMaxChangedJobsListed; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > kMaxChangedJobsListed) text += ", ...";
  return text + ")";
}

/// The names as one field: one a line, at most kMaxChangedJobsListed.
std::string listField(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kMaxChangedJobsListed; ++i) text += (i ? "\n" : "") + names[i];
  return text;
}

std::vector<std::string> splitField(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    names.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return names;
}

}  // namespace

LogLine ScheduleChangedLine(std::string_view schedule, const std::vector<std::string>& added,
                            const std::vector<std::string>& removed) {
  LogLine line = makeLine(Priority::info, LogLineKind::scheduleChanged,
                          std::string(kSchedulePrefix) + std::string(schedule) + std::string(kChanged) +
                              changedText(added, "added") + ", " + changedText(removed, "removed"));
  line.schedule = schedule;
  line.jobsAdded = listField(added);
  line.jobsRemoved = listField(removed);
  return line;
}

std::string LoggedDuration(std::chrono::microseconds duration) {
  const long long tenths = (std::max<long long>(0, duration.count()) + 50'000) / 100'000;
  char text[64];
  if (tenths < 600) {
    if (tenths % 10 == 0)
      std::snprintf(text, sizeof text, "%lld s", tenths / 10);
    else
      std::snprintf(text, sizeof text, "%lld.%lld s", tenths / 10, tenths % 10);
    return text;
  }
  const long long seconds = (tenths + 5) / 10;
  if (seconds < 3600)
    std::snprintf(text, sizeof text, "%lld min %lld s", seconds / 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%lld h %lld min", seconds / 3600, seconds / 60 % 60);
  return text;
}

std::optional<platform::LocalTimeFields> ParseLoggedTime(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd sdddd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    const bool ok = kShape[i] == 'd'   ? (c >= '0' && c <= '9')
                    : kShape[i] == 's' ? (c == '+' || c == '-')
                                       : c == kShape[i];
    if (!ok) return std::nullopt;
  }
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
  const std::chrono::year_month_day date{std::chrono::year{fields.year},
                                         std::chrono::month{static_cast<unsigned>(fields.month)},
                                         std::chrono::day{static_cast<unsigned>(fields.dayOfMonth)}};
  if (!date.ok() || fields.hour > 23 || fields.minute > 59 || offsetHours > 23 || offsetMinutes > 59)
    return std::nullopt;
  fields.utcOffset = (text[17] == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  return fields;
}

std::optional<ReadLine> ReadLogLine(const LoggedEntry& given) {
  LoggedEntry e = given;
  std::optional<LogLineKind> kind;
  std::optional<std::chrono::microseconds> duration;
  if (!e.messageId.empty()) {
    kind = kindOfId(e.messageId);
  } else {
    // A line without fields (syslog): the message says them. An older
    // agent's line with fields but no id is read by its message's shape
    // too, its fields kept where it has them.
    LoggedEntry fromMessage{.message = e.message};
    kind = readMessage(fromMessage, duration);
    // Each field the entry lacks, from the message.
    for (auto member :
         {&LoggedEntry::job, &LoggedEntry::pid, &LoggedEntry::schedule, &LoggedEntry::missed, &LoggedEntry::missedFirst,
          &LoggedEntry::missedLast, &LoggedEntry::reason, &LoggedEntry::exitStatus, &LoggedEntry::signal,
          &LoggedEntry::runningPid, &LoggedEntry::unloggedEnds})
      if ((e.*member).empty()) e.*member = fromMessage.*member;
  }
  if (!kind) return std::nullopt;
  ReadLine line;
  line.kind = *kind;
  line.job = e.job;
  line.schedule = e.schedule;
  line.pid = number(e.pid).value_or(0);
  switch (*kind) {
    case LogLineKind::agentStarted:
    case LogLineKind::agentWaits:
    case LogLineKind::agentTookOver:
    case LogLineKind::noLock:
      line.job.clear();
      return line;
    case LogLineKind::jobEndsUnlogged: {
      // The count from its field, else from the words that begin the message.
      std::string_view count = e.unloggedEnds;
      if (count.empty()) count = e.message.substr(0, e.message.find(kEndsPast));
      line.unloggedEnds = number(count).value_or(0);
      line.job.clear();
      if (line.unloggedEnds <= 0) return std::nullopt;
      return line;
    }
    case LogLineKind::scheduleChanged:
      // Its names come from its fields alone: through syslog a name that
      // holds ", " could not be told apart.
      line.jobsAdded = splitField(e.jobsAdded);
      line.jobsRemoved = splitField(e.jobsRemoved);
      line.job.clear();
      return line;
    case LogLineKind::scheduleUnreadable: {
      std::string_view reason = e.message.substr(std::min(e.message.size(), kReading.size()));
      if (!e.schedule.empty() && reason.starts_with(e.schedule) && reason.substr(e.schedule.size()).starts_with(": "))
        reason = reason.substr(e.schedule.size() + 2);
      line.reason = reason;
      line.job.clear();
      return line;
    }
    default:
      break;
  }
  if (line.job.empty()) return std::nullopt;
  switch (*kind) {
    case LogLineKind::jobStarted:
      if (line.pid == 0) return std::nullopt;
      line.runningPid = number(e.runningPid).value_or(0);
      return line;
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
      line.reason = failureReason(*kind, e.message, line.job);
      return line;
    case LogLineKind::jobMissed: {
      const auto first = ParseLoggedTime(e.missedFirst), last = ParseLoggedTime(e.missedLast);
      if (!first || !last) return std::nullopt;
      line.missedFirst = *first;
      line.missedLast = *last;
      line.missedCount = number(e.missed).value_or(1);
      line.reason = e.reason.empty() ? std::string_view("unknown") : e.reason;
      return line;
    }
    default:
      break;
  }
  // jobEnded, jobFailed
  if (line.pid == 0) return std::nullopt;
  if (const auto status = number(e.exitStatus)) line.exitStatus = static_cast<int>(*status);
  line.signal = static_cast<int>(number(e.signal).value_or(0));
  if (!line.exitStatus && line.signal == 0) return std::nullopt;
  if (const auto usec = number(e.durationUsec)) duration = std::chrono::microseconds(*usec);
  line.duration = duration;
  return line;
}
