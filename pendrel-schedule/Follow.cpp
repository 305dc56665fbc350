#include "pendrel-schedule/Follow.h"

#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/JobEnds.h"
#include "pendrel-schedule/NextDue.h"
#include "pendrel-schedule/Text.h"
#include "platform/Text.h"

#include <charconv>
#include <cstdio>

#include <poll.h>
#include <systemd/sd-journal.h>

namespace inspector {

namespace {

/// "Thu 2026-12-17 03:12:40"
std::string shownTime(platform::Instant at) {
  const platform::LocalTimeFields local = platform::localTimeFields(at);
  char seconds[8];
  std::snprintf(seconds, sizeof seconds, ":%02d", local.second);
  return detail::FormatShortLocal(local) + seconds;
}

std::string isoTime(platform::Instant at) { return detail::FormatIsoLocal(platform::localTimeFields(at), UtcOffsetAt(at)); }

StartEnd endOf(const ReadLine& line) {
  StartEnd end;
  end.exitStatus = line.exitStatus;
  end.signal = line.signal;
  end.duration = line.duration;
  end.end = line.signal != 0 ? End::killed : line.exitStatus == 0 ? End::succeeded : End::failed;
  return end;
}

std::string pidText(std::int64_t pid) { return " (pid " + std::to_string(pid) + ")"; }

/// The words after the job's name, or the whole line for one of the schedule.
std::string words(const FollowEvent& event) {
  const ReadLine& line = event.line;
  switch (line.kind) {
    case LogLineKind::jobStarted:
      return "started" + pidText(line.pid) +
             (line.runningPid ? "; its earlier run" + pidText(line.runningPid) + " is still running" : "");
    case LogLineKind::jobEnded:
    case LogLineKind::jobFailed:
      return EndWords(endOf(line)) + pidText(line.pid);
    case LogLineKind::launchFailed:
      return "not started: error " + line.reason;
    case LogLineKind::noCommand:
      return "not started: " + line.reason;
    case LogLineKind::jobMissed:
      return "missed " + Counted(line.missedCount, "time") + " from " + detail::FormatShortLocal(line.missedFirst) +
             " to " + detail::FormatShortLocal(line.missedLast) + ": " + std::string(MissReasonWords(line.reason));
    case LogLineKind::scheduleUnreadable:
      return "schedule unreadable: " + line.reason + "; no job starts until it reads";
    case LogLineKind::noLock:
    case LogLineKind::jobEndsUnlogged:
      return event.message;
    case LogLineKind::agentStarted:
      return "agent started (version " + line.version + ", pid " + std::to_string(event.agentPid) + ")";
    case LogLineKind::agentWaits:
      return "agent" + pidText(event.agentPid) + " waits for the one that runs" +
             (line.pid ? pidText(line.pid) : std::string());
    case LogLineKind::agentTookOver:
      return "agent" + pidText(event.agentPid) + " took over from the one that ended";
  }
  return event.message;
}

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

int priorityOf(std::string_view text) {
  int priority = 6;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), priority);
  return error == std::errc() && end == text.data() + text.size() ? priority : 6;
}

std::int64_t numberOf(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

std::string_view FollowCode(LogLineKind kind) {
  switch (kind) {
    case LogLineKind::jobStarted:
      return "started";
    case LogLineKind::jobEnded:
      return "succeeded";
    case LogLineKind::jobFailed:
      return "failed";
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
      return "not-started";
    case LogLineKind::jobMissed:
      return "missed";
    case LogLineKind::scheduleUnreadable:
      return "unreadable";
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
  }
  return "unknown";
}

std::string FollowText(const FollowEvent& event) {
  const std::string job = ofJob(event.line.kind) ? event.line.job + ": " : std::string();
  return platform::escapeControls(shownTime(event.at) + "  " + job + words(event));
}

std::string FollowJson(const FollowEvent& event) {
  const ReadLine& line = event.line;
  std::string json = "{\"version\":1,\"time\":" + JsonString(isoTime(event.at)) +
                     ",\"event\":" + JsonString(FollowCode(line.kind)) +
                     ",\"job\":" + (ofJob(line.kind) ? JsonString(line.job) : "null") +
                     ",\"priority\":" + std::to_string(event.priority) +
                     ",\"agentPid\":" + std::to_string(event.agentPid);
  const auto add = [&](const char* key, const std::string& value) { json += ",\"" + std::string(key) + "\":" + value; };
  switch (line.kind) {
    case LogLineKind::jobStarted:
      add("pid", std::to_string(line.pid));
      if (line.runningPid) add("runningPid", std::to_string(line.runningPid));
      break;
    case LogLineKind::jobEnded:
    case LogLineKind::jobFailed:
      add("pid", std::to_string(line.pid));
      add("end", EndJson(endOf(line)));
      break;
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
    case LogLineKind::scheduleUnreadable:
      add("reason", JsonString(line.reason));
      break;
    case LogLineKind::jobMissed:
      add("count", std::to_string(line.missedCount));
      add("first", JsonString(detail::FormatIsoLocal(line.missedFirst, std::chrono::minutes(line.missedFirst.utcOffset / 60))));
      add("last", JsonString(detail::FormatIsoLocal(line.missedLast, std::chrono::minutes(line.missedLast.utcOffset / 60))));
      add("reason", JsonString(line.reason));
      break;
    case LogLineKind::agentStarted:
      add("agentVersion", JsonString(line.version));
      break;
    case LogLineKind::agentWaits:
      if (line.pid) add("holderPid", std::to_string(line.pid));
      break;
    case LogLineKind::jobEndsUnlogged:
      add("count", std::to_string(line.unloggedEnds));
      break;
    default:
      break;
  }
  add("message", JsonString(event.message));
  return json + "}";
}

bool Concerns(const ReadLine& line, std::string_view loggedJob) {
  return loggedJob.empty() || !ofJob(line.kind) || line.job == loggedJob;
}

platform::Instant RunStart(const FollowEvent& event) {
  const bool end = event.line.kind == LogLineKind::jobEnded || event.line.kind == LogLineKind::jobFailed;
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
  if (sd_journal_seek_realtime_usec(journal.get(), usec < 0 ? 0 : static_cast<std::uint64_t>(usec)) < 0)
    return std::nullopt;
  JournalFollower follower(std::move(journal));
  follower.fd_ = fd;
  return follower;
}

int JournalFollower::events() const {
  const int events = sd_journal_get_events(journal_.get());
  return events < 0 ? POLLIN : events;
}

std::optional<std::chrono::milliseconds> JournalFollower::timeout() const {
  std::uint64_t until = 0;
  if (sd_journal_get_timeout(journal_.get(), &until) < 0 || until == static_cast<std::uint64_t>(-1))
    return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  return std::chrono::milliseconds(until > nowUsec ? (until - nowUsec + 999) / 1000 : 0);
}

void JournalFollower::process() { sd_journal_process(journal_.get()); }

std::optional<FollowEvent> JournalFollower::next() {
  sd_journal* journal = journal_.get();
  while (sd_journal_next(journal) > 0) {
    const LoggedEntry entry = CurrentEntry(journal);
    std::optional<ReadLine> line = ReadLogLine(entry);
    const std::optional<platform::Instant> at = EntryInstant(journal);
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
