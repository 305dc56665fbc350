/*
 * Turns a HistoryRun into a Verdict, and the verdict into words, a short form or JSON. VerdictOf
 * folds the outcome and, for a started job, its end into one value; RowOf finds that value's fixed
 * spellings in kVerdictRows; OutcomeWords, OutcomeShort and OutcomeJson add details that the run
 * holds, such as status, signal, duration or reason. The functions keep no state between calls.
 */
#include "pendrel-schedule/Outcome.h"

#include "Pendrel/LogLines.h"
#include "pendrel-schedule/Civil.h"

#include <algorithm>
#include <cstdio>

namespace inspector {

// A new Outcome needs a case here and in VerdictOf; without one it comes out as unknown in both.
std::string_view OutcomeCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::started:
      return "started";
    case Outcome::notStarted:
      return "not-started";
    case Outcome::unreadable:
      return "unreadable";
    case Outcome::missed:
      return "missed";
    case Outcome::noAgent:
      return "no-agent";
    case Outcome::notInSchedule:
      return "not-in-schedule";
    case Outcome::beforeJournal:
      return "before-journal";
    case Outcome::unknown:
      break;
  }
  return "unknown";
}

Verdict VerdictOf(const HistoryRun& run) { return VerdictOf(run.outcome, run.end); }

Verdict VerdictOf(Outcome outcome, const std::optional<StartEnd>& end) {
  switch (outcome) {
    case Outcome::started:
      // The end counts for a started minute alone. A start without one is taken as still running,
      // while endUnknown needs an end record that does not tell how the job ended.
      if (!end) return Verdict::running;
      switch (end->end) {
        case End::succeeded:
          return Verdict::succeeded;
        case End::failed:
          return Verdict::failed;
        case End::killed:
          return Verdict::killed;
        case End::running:
          return Verdict::running;
        case End::unknown:
          return Verdict::endUnknown;
      }
      return Verdict::endUnknown;
    case Outcome::notStarted:
      return Verdict::notStarted;
    case Outcome::unreadable:
      return Verdict::unreadable;
    case Outcome::missed:
      return Verdict::missed;
    case Outcome::noAgent:
      return Verdict::noAgent;
    case Outcome::notInSchedule:
      return Verdict::notInSchedule;
    case Outcome::beforeJournal:
      return Verdict::beforeJournal;
    case Outcome::unknown:
      break;
  }
  return Verdict::unknown;
}

// The verdict is the index, so the rows of kVerdictRows must stand in the enum's order, and a new
// verdict needs a row at its own place.
const VerdictRow& RowOf(Verdict verdict) { return kVerdictRows[static_cast<std::size_t>(verdict)]; }

std::string FormatDuration(std::chrono::microseconds duration) {
  const long long usec = std::max<long long>(0, duration.count());
  if (usec >= 1'000'000) return LoggedDuration(duration);
  // Under a second the end line's tenths say "0 s"; the views say how many milliseconds.
  char text[32];
  // Adding 500 rounds to the nearest millisecond: 2600 microseconds give 3100 / 1000 = 3 ms. Less
  // than 500 gives "0 ms", as does a negative duration, which was raised to 0.
  std::snprintf(text, sizeof text, "%lld ms", (usec + 500) / 1000);
  return text;
}

std::string FormatDurationShort(std::chrono::microseconds duration) {
  const long long usec = std::max<long long>(0, duration.count());
  // Seconds are rounded before the unit is chosen, so 59.6 s counts as 60 and reads "1m", not
  // "60s". Minutes and hours are then cut off, not rounded: 200 / 60 = 3. The milliseconds branch
  // tests the unrounded value, so 0.7 s stays "700ms".
  const long long seconds = (usec + 500'000) / 1'000'000;
  char text[48];
  if (usec < 1'000'000)
    std::snprintf(text, sizeof text, "%lldms", (usec + 500) / 1000);
  else if (seconds < 60)
    std::snprintf(text, sizeof text, "%llds", seconds);
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%lldm", seconds / 60);
  else
    std::snprintf(text, sizeof text, "%lldh", seconds / 3600);
  return text;
}

namespace {

std::string statusText(const StartEnd& end) {
  return end.exitStatus ? std::to_string(*end.exitStatus) : std::string("?");
}

}  // namespace

std::string OutcomeWords(const HistoryRun& run) {
  const Verdict verdict = VerdictOf(run);
  const std::string words(RowOf(verdict).words);
  // Empty when the run has no end or the end has no duration; the phrase then goes without it.
  const std::string after = run.end && run.end->duration ? " after " + FormatDuration(*run.end->duration) : "";
  switch (verdict) {
    case Verdict::succeeded:
      return words + after;
    // VerdictOf gives failed and killed just for a run with an end, so run.end holds a value in
    // these two cases.
    case Verdict::failed:
      return words + ": exit status " + statusText(*run.end) + after;
    case Verdict::killed:
      return words + " by " + SignalName(run.end->signal) + after;
    case Verdict::running:
      return words;
    case Verdict::endUnknown:
      return words + ": the agent that started it ended first";
    case Verdict::notStarted:
    case Verdict::unreadable:
      return words + ": " + run.reason;
    case Verdict::missed:
      return words + ": " + std::string(MissReasonWords(run.reason));
    case Verdict::noAgent:
      return words + ": no agent ran then";
    case Verdict::notInSchedule:
      return words + ": the schedule did not hold it then";
    case Verdict::beforeJournal:
      return words + ": the journal begins later";
    case Verdict::unknown:
      break;
  }
  return words + ": the journal could not be read";
}

std::string OutcomeShort(const HistoryRun& run) {
  const Verdict verdict = VerdictOf(run);
  const std::string words(RowOf(verdict).words);
  switch (verdict) {
    case Verdict::succeeded:
      return run.end && run.end->duration ? words + " " + FormatDurationShort(*run.end->duration) : words;
    case Verdict::failed:
      return words + " " + statusText(*run.end);
    case Verdict::killed:
      return words + " " + SignalName(run.end->signal);
    // The agent's reason code as it stands; OutcomeWords puts it through MissReasonWords.
    case Verdict::missed:
      return words + " " + run.reason;
    default:
      return words;
  }
}

std::string IsoLocal(const DueTime& due) { return detail::FormatIsoLocal(due.local, due.utcOffset); }

// The offset is looked up for this very instant, since it changes with daylight saving time; a
// DueTime brings its own.
std::string IsoLocal(platform::Instant instant) {
  return detail::FormatIsoLocal(platform::localTimeFields(instant), UtcOffsetAt(instant));
}

Json OutcomeJson(const HistoryRun& run) {
  Json out = {{"first", IsoLocal(run.first)},
              {"last", IsoLocal(run.last)},
              {"count", run.count},
              {"outcome", RowOf(VerdictOf(run)).code},
              {"due", run.due}};
  // Keys that do not apply are left out, not written as null. pid depends on the outcome, so it is
  // there for a start however it ended.
  if (run.outcome == Outcome::started) out["pid"] = run.pid;
  if (run.end && run.end->exitStatus) out["exitStatus"] = *run.end->exitStatus;
  if (run.end && run.end->signal != 0) {
    out["signal"] = run.end->signal;
    out["signalName"] = SignalName(run.end->signal);
  }
  if (run.end && run.end->duration) out["durationUsec"] = run.end->duration->count();
  if (!run.reason.empty()) out["reason"] = run.reason;
  if (run.loggedAt) out["loggedAt"] = IsoLocal(*run.loggedAt);
  return out;
}

}  // namespace inspector
