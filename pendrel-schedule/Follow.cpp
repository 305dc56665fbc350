/*
 * Turns the agent's journal entries for one schedule into events, and each event into a code, a
 * terminal line or a JSON document. A caller opens a follower, takes events from next() until it
 * gives nullopt, polls fd() for events() no longer than timeout(), then calls process() before
 * next() again. FollowRun is the step shared by code, text and JSON: each asks it first whether
 * the line has an outcome and goes by the line's kind otherwise. The formatting functions keep no
 * state; the read position lives in the follower's journal handle.
 */
#include "pendrel-schedule/Follow.h"

#include "pendrel-schedule/AgentLines.h"
#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/JobEnds.h"
#include "pendrel-schedule/NextDue.h"
#include "pendrel-schedule/Outcome.h"
#include "pendrel-schedule/Text.h"
#include "platform/Text.h"

#include <charconv>
#include <cstdio>

#include <poll.h>
#include <systemd/sd-journal.h>

namespace inspector {

namespace {

StartEnd endOf(const ReadLine& line) {
  StartEnd end;
  end.exitStatus = line.exitStatus;
  end.signal = line.signal;
  end.duration = line.duration;
  // A signal outranks the exit status: signal 9 with exit status 0 is killed, not succeeded.
  end.end = line.signal != 0 ? End::killed : line.exitStatus == 0 ? End::succeeded : End::failed;
  return end;
}

std::string pidText(std::int64_t pid) { return " (pid " + std::to_string(pid) + ")"; }

std::string longTime(platform::Instant at) { return detail::FormatLongLocal(platform::localTimeFields(at)); }

/// The due minute of a job's line: its run's start for an end.
DueTime dueOf(const FollowEvent& event) {
  // Floored because lines are written some time after the turn: an end at 03:12:40 after 12 min 39
  // s gives a start of 03:00:01, hence the due minute 03:00.
  return DueTimeAt(std::chrono::floor<std::chrono::minutes>(RunStart(event)));
}

// Decides both where a job's name is shown and what Concerns filters by. A job's kind left out
// here would lose its name and pass every job filter.
bool ofJob(LogLineKind kind) {
  switch (kind) {
    case LogLineKind::jobStarted:
    case LogLineKind::jobEnded:
    case LogLineKind::jobFailed:
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
    case LogLineKind::jobMissed:
      return true;
    default:
      return false;
  }
}

/// The words after the job's name, or the whole line for one of the schedule.
std::string words(const FollowEvent& event) {
  const ReadLine& line = event.line;
  if (const std::optional<HistoryRun> run = FollowRun(event)) {
    switch (line.kind) {
      case LogLineKind::jobStarted:
        // A start and an end both carry Outcome::started, so the start is worded here by the bare
        // code; its run has no end to tell of.
        return std::string(OutcomeCode(Outcome::started)) + pidText(line.pid) +
               (line.runningPid ? "; its earlier run" + pidText(line.runningPid) + " is still running" : "");
      case LogLineKind::jobEnded:
      case LogLineKind::jobFailed:
        return OutcomeWords(*run) + pidText(line.pid);
      case LogLineKind::jobMissed:
        return OutcomeWords(*run) + " (" + Counted(run->count, "due minute") + ", " + longTime(run->first.instant) +
               " to " + longTime(run->last.instant) + ")";
      case LogLineKind::scheduleUnreadable:
        return "schedule " + OutcomeWords(*run) + "; no job starts until it reads";
      default:
        return OutcomeWords(*run);
    }
  }
  // The agent's own lines in its own words, with the process that wrote them.
  return event.message + (IsAgentLine(line.kind) ? pidText(event.agentPid) : std::string());
}

int priorityOf(std::string_view text) {
  // The whole text must be a number: "4" gives 4, while "4x" or an empty field gives 6. The
  // literal is returned again below because from_chars has already stored 4 when it stops at the
  // "x".
  int priority = 6;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), priority);
  return error == std::errc() && end == text.data() + text.size() ? priority : 6;
}

// Gives 0 for text that is empty, out of range or not wholly a number, which readers take as no
// pid.
std::int64_t numberOf(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

std::optional<HistoryRun> FollowRun(const FollowEvent& event) {
  const ReadLine& line = event.line;
  HistoryRun run;
  // One due minute unless the line says otherwise; only a missed line replaces first, last and
  // count below.
  run.first = run.last = dueOf(event);
  run.count = 1;
  switch (line.kind) {
    case LogLineKind::jobStarted:
      run.outcome = Outcome::started;
      run.pid = line.pid;
      break;
    case LogLineKind::jobEnded:
    case LogLineKind::jobFailed:
      run.outcome = Outcome::started;
      run.pid = line.pid;
      run.end = endOf(line);
      break;
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
      run.outcome = Outcome::notStarted;
      run.reason = line.reason;
      break;
    case LogLineKind::jobMissed:
      run.outcome = Outcome::missed;
      // The gap is placed by the minutes the line names, since the line itself is written at
      // another time; that time is kept in loggedAt.
      run.first = DueTimeOfLoggedFields(line.missedFirst);
      run.last = DueTimeOfLoggedFields(line.missedLast);
      run.count = line.missedCount;
      run.reason = line.reason;
      run.loggedAt = event.at;
      break;
    case LogLineKind::scheduleUnreadable:
      run.outcome = Outcome::unreadable;
      run.reason = line.reason;
      run.loggedAt = event.at;
      break;
    default:
      return std::nullopt;
  }
  return run;
}

std::string_view FollowCode(const FollowEvent& event) {
  // Answered before a verdict is asked for, as a start's run has no end yet. Ends go on to the
  // next line with theirs set, so exit status 3 yields the code for failed.
  if (event.line.kind == LogLineKind::jobStarted) return OutcomeCode(Outcome::started);
  if (const std::optional<HistoryRun> run = FollowRun(event)) return RowOf(VerdictOf(*run)).code;
  switch (event.line.kind) {
    case LogLineKind::noLock:
      return "no-lock";
    case LogLineKind::agentStarted:
      return "agent-started";
    case LogLineKind::agentWaits:
      return "agent-waits";
    case LogLineKind::agentTookOver:
      return "agent-took-over";
    case LogLineKind::jobEndsUnlogged:
      return "ends-unlogged";
    case LogLineKind::scheduleChanged:
      return "schedule-changed";
    default:
      return "unknown";
  }
}

std::string FollowText(const FollowEvent& event) {
  const std::string job = ofJob(event.line.kind) ? event.line.job + ": " : std::string();
  // Escaping the joined line covers job name, reason and message at once, and whatever words() may
  // add later.
  return platform::escapeControls(longTime(event.at) + "  " + job + words(event));
}

std::string FollowJson(const FollowEvent& event, std::string_view schedule) {
  const ReadLine& line = event.line;
  Json document = {{"version", kJsonVersion},
                   {"view", "follow"},
                   {"file", schedule},
                   {"warnings", Json::array()},
                   {"time", IsoLocal(event.at)},
                   {"event", FollowCode(event)},
                   {"job", ofJob(line.kind) ? Json(line.job) : Json(nullptr)},
                   {"priority", event.priority},
                   {"agentPid", event.agentPid}};
  if (const std::optional<HistoryRun> run = FollowRun(event)) document["run"] = OutcomeJson(*run);
  switch (line.kind) {
    case LogLineKind::jobStarted:
      // A pid of 0 means none was given, so the key is left out rather than written as 0.
      if (line.runningPid) document["runningPid"] = line.runningPid;
      break;
    case LogLineKind::agentStarted:
      document["agentVersion"] = line.version;
      break;
    case LogLineKind::agentWaits:
      if (line.pid) document["holderPid"] = line.pid;
      break;
    case LogLineKind::jobEndsUnlogged:
      document["unloggedEnds"] = line.unloggedEnds;
      break;
    case LogLineKind::scheduleChanged:
      document["jobsAdded"] = line.jobsAdded;
      document["jobsRemoved"] = line.jobsRemoved;
      break;
    default:
      break;
  }
  document["message"] = event.message;
  return DumpJson(document);
}

bool Concerns(const ReadLine& line, std::string_view loggedJob) {
  return loggedJob.empty() || !ofJob(line.kind) || line.job == loggedJob;
}

platform::Instant RunStart(const FollowEvent& event) {
  const bool end = event.line.kind == LogLineKind::jobEnded || event.line.kind == LogLineKind::jobFailed;
  // Without a logged duration the start cannot be derived, so dueOf then yields the minute the end
  // was logged in.
  if (!end || !event.line.duration) return event.at;
  return event.at - std::chrono::duration_cast<platform::Instant::duration>(*event.line.duration);
}

// JournalFollower ------------------------------------------------------------

JournalFollower::JournalFollower(JournalHandle journal) : journal_(std::move(journal)) {}

std::optional<JournalFollower> JournalFollower::open(const std::optional<std::string>& directory,
                                                     std::string_view schedule,
                                                     std::optional<platform::Instant> since) {
  JournalHandle journal = OpenJournal(directory);
  if (!journal) return std::nullopt;
  // A journal match compares the field's whole value, so the schedule must be spelled exactly as
  // the agent logged it.
  if (!MatchAgentLines(journal.get(), {std::string(LogLineFieldName(LogLineField::schedule)) + "=" + std::string(schedule)}))
    return std::nullopt;
  // The descriptor first: sd-journal watches the files from then on, so
  // that no line written between the seek and the first wait is lost.
  const int fd = sd_journal_get_fd(journal.get());
  if (fd < 0) return std::nullopt;
  // From now on is from the journal's time of now: a seek to the tail and
  // a step back onto the newest entry, when no entry matches yet, at times
  // left the reader where no later entry ever showed.
  const auto usec =
      std::chrono::duration_cast<std::chrono::microseconds>(since.value_or(platform::now()).time_since_epoch()).count();
  // The seek takes an unsigned time, so an instant before 1970 is clamped to 0; cast as it is, it
  // would land far in the future. The seek only sets a position: the first sd_journal_next moves
  // onto an entry.
  if (sd_journal_seek_realtime_usec(journal.get(), usec < 0 ? 0 : static_cast<std::uint64_t>(usec)) < 0)
    return std::nullopt;
  JournalFollower follower(std::move(journal));
  // The descriptor belongs to the journal handle and is closed with it, so callers may poll it but
  // must not close it.
  follower.fd_ = fd;
  return follower;
}

int JournalFollower::events() const {
  const int events = sd_journal_get_events(journal_.get());
  // If sd-journal cannot say, waiting for input still lets the poll wake.
  return events < 0 ? POLLIN : events;
}

std::optional<std::chrono::milliseconds> JournalFollower::timeout() const {
  std::uint64_t until = 0;
  // All bits set is sd-journal's way of saying that no timeout is needed.
  if (sd_journal_get_timeout(journal_.get(), &until) < 0 || until == static_cast<std::uint64_t>(-1))
    return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // sd-journal gives an absolute CLOCK_MONOTONIC time in microseconds, so it must be compared with
  // that same clock and not the wall clock.
  const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  // Rounded up so that the poll does not wake early and spin: 1500 microseconds left give 2 ms. A
  // time already past gives 0, which also keeps the unsigned subtraction from wrapping.
  return std::chrono::milliseconds(until > nowUsec ? (until - nowUsec + 999) / 1000 : 0);
}

void JournalFollower::process() { sd_journal_process(journal_.get()); }

std::optional<FollowEvent> JournalFollower::next() {
  sd_journal* journal = journal_.get();
  // Both the end of the entries (0) and an error (negative) leave the loop and give nullopt.
  while (sd_journal_next(journal) > 0) {
    const LoggedEntry entry = CurrentEntry(journal);
    std::optional<ReadLine> line = ReadLogLine(entry);
    const std::optional<platform::Instant> at = EntryInstant(journal);
    // Goes on to the next entry instead of returning, because nullopt would tell the caller that
    // nothing more waits.
    if (!line || !at) continue;
    return FollowEvent{.at = *at,
                       .line = std::move(*line),
                       .priority = priorityOf(EntryField(journal, "PRIORITY")),
                       .agentPid = numberOf(EntryField(journal, "_PID")),
                       .message = std::string(entry.message)};
  }
  return std::nullopt;
}

}  // namespace inspector
