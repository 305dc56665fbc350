// The reader of a message alone: a line that came through syslog carries
// no id and no field, and its message, in the words that the builders
// write, says what they would. A name or a reason may hold any of the
// words, so each shape is read from the end that a name cannot reach.
#include "Pendrel/LogLineMessages.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace loglines {

namespace {

using F = LogLineField;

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
  return !name.empty() && Number(pid).has_value();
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
    if (splitNamePid(running, clock, runningPid)) e[F::runningPid] = runningPid;
    rest = rest.substr(0, at);
  }
  if (!splitNamePid(rest, name, pid)) return std::nullopt;
  e[F::job] = name;
  e[F::pid] = pid;
  return LogLineKind::jobStarted;
}

/// "missed job NAME: due N time(s) from FIRST to LAST while no tick ran (REASON)",
/// read from the end: a name may hold the words.
std::optional<LogLineKind> readMissed(LoggedEntry& e) {
  const std::string_view m = e.message;
  const std::size_t reason = m.rfind(kNoTick);
  if (reason == std::string_view::npos) return std::nullopt;
  e[F::reason] = m.substr(reason + kNoTick.size(), m.size() - 1 - reason - kNoTick.size());
  std::string_view rest = m.substr(0, reason);
  const std::size_t to = rest.rfind(" to "), from = rest.rfind(" from ");
  if (to == std::string_view::npos || from == std::string_view::npos || from > to) return std::nullopt;
  e[F::missedLast] = rest.substr(to + 4);
  e[F::missedFirst] = rest.substr(from + 6, to - from - 6);
  rest = rest.substr(0, from);
  rest.remove_suffix(rest.ends_with(" times") ? 6 : rest.ends_with(" time") ? 5 : 0);
  const std::size_t count = rest.rfind(kDue);
  if (count == std::string_view::npos || count < kMissed.size()) return std::nullopt;
  e[F::missed] = rest.substr(count + kDue.size());
  e[F::job] = rest.substr(kMissed.size(), count - kMissed.size());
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
  e[F::job] = name;
  e[F::pid] = pid;
  std::string_view how = m.substr(at + 1 + (ok ? kEnded.size() : kFailed.size()));
  const std::size_t after = how.rfind(kAfter);
  if (after == std::string_view::npos) return std::nullopt;
  duration = durationOfText(how.substr(after + kAfter.size()));
  const std::string_view status = how.substr(0, after);
  if (status.starts_with(kExit)) {
    e[F::exitStatus] = status.substr(kExit.size());
  } else if (status.starts_with(kKilled)) {
    const std::string_view signal = status.substr(kKilled.size());
    e[F::signal] = signal.substr(0, signal.find(' '));
  } else {
    return std::nullopt;
  }
  return ok ? LogLineKind::jobEnded : LogLineKind::jobFailed;
}

}  // namespace

std::optional<LogLineKind> ReadMessage(LoggedEntry& e, std::optional<std::chrono::microseconds>& duration) {
  const std::string_view m = e.message;
  if (m.starts_with(kAgentStarted)) {
    const std::size_t at = m.find(kForSchedule);
    if (at != std::string_view::npos && m.substr(at + kForSchedule.size()) != kNoHome)
      e[F::schedule] = m.substr(at + kForSchedule.size());
    return LogLineKind::agentStarted;
  }
  if (const auto guarded = between(m, kOtherRuns, kWaits)) {
    std::string_view g = *guarded;
    if (g.ends_with(")") && g.rfind(kPid) != std::string_view::npos) g = g.substr(0, g.rfind(kPid));
    e[F::schedule] = guardedSchedule(g);
    return LogLineKind::agentWaits;
  }
  if (m.starts_with(kOtherEnded)) {
    e[F::schedule] = guardedSchedule(m.substr(kOtherEnded.size()));
    return LogLineKind::agentTookOver;
  }
  if (m.starts_with(kNoLock)) return LogLineKind::noLock;
  if (m.starts_with(kStarted)) return readStart(e);
  if (m.starts_with(kLaunching) && m.ends_with(")") && m.rfind(kOfJob) != std::string_view::npos) {
    const std::size_t at = m.rfind(kOfJob) + kOfJob.size();
    e[F::job] = m.substr(at, m.size() - 1 - at);
    return LogLineKind::launchFailed;
  }
  if (const auto job = between(m, kInJob, kNoCommand)) {
    e[F::job] = *job;
    return LogLineKind::noCommand;
  }
  if (m.starts_with(kReading)) {
    // The path up to the first ": ", which the reason may hold too.
    const std::size_t end = m.find(": ", kReading.size());
    if (end != std::string_view::npos) e[F::schedule] = m.substr(kReading.size(), end - kReading.size());
    return LogLineKind::scheduleUnreadable;
  }
  if (m.starts_with(kMissed) && m.ends_with(")")) return readMissed(e);
  if (const std::size_t past = m.find(kEndsPast);
      past != std::string_view::npos && m.find(kOneByOne) != std::string_view::npos && Number(m.substr(0, past))) {
    e[F::unloggedEnds] = m.substr(0, past);
    return LogLineKind::jobEndsUnlogged;
  }
  if (m.starts_with(kJob)) return readEnd(e, duration);
  if (m.starts_with(kSchedulePrefix) && m.rfind(kChanged) != std::string_view::npos) {
    // The path up to the last " changed: "; the names stay unknown.
    e[F::schedule] = m.substr(kSchedulePrefix.size(), m.rfind(kChanged) - kSchedulePrefix.size());
    return LogLineKind::scheduleChanged;
  }
  return std::nullopt;
}

}  // namespace loglines
