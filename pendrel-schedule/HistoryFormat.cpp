// The history for people and for scripts.
#include "pendrel-schedule/HistoryFormat.h"

#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Text.h"
#include "platform/Text.h"

#include <algorithm>

namespace inspector {

namespace {

using detail::FormatShortLocal;

std::string shortLocal(platform::Instant instant) { return FormatShortLocal(platform::localTimeFields(instant)); }

std::string isoLocal(const DueTime& due) { return detail::FormatIsoLocal(due.local, due.utcOffset); }

std::string isoLocal(platform::Instant instant) {
  return detail::FormatIsoLocal(platform::localTimeFields(instant), UtcOffsetAt(instant));
}

/// "Thu 2026-12-17 02:00", or a run: "... .. Fri 2026-12-18 02:00", the
/// second date left out within a day.
std::string when(const HistoryRun& run) {
  std::string text = FormatShortLocal(run.first.local);
  if (run.count == 1) return text;
  const bool sameDay = run.first.local.year == run.last.local.year && run.first.local.month == run.last.local.month &&
                       run.first.local.dayOfMonth == run.last.local.dayOfMonth;
  return text + " .. " +
         (sameDay ? detail::FormatClock(run.last.local.hour, run.last.local.minute) : FormatShortLocal(run.last.local));
}

std::string outcomeText(const HistoryRun& run) {
  std::string text;
  switch (run.outcome) {
    case Outcome::started:
      text = (run.count == 1 ? "started (pid " : "started (last pid ") + std::to_string(run.pid) + ")";
      if (run.end) text += ": " + EndWords(*run.end);
      break;
    case Outcome::failed:
      text = "failed: " + run.reason;
      break;
    case Outcome::unreadable:
      text = "not started: the schedule could not be read" +
             (run.loggedAt ? " (logged " + shortLocal(*run.loggedAt) + ")" : std::string()) + ": " + run.reason;
      break;
    case Outcome::missed:
      text = "missed: " + std::string(MissReasonWords(run.reason)) +
             (run.loggedAt ? " (logged " + shortLocal(*run.loggedAt) + ")" : std::string());
      break;
    case Outcome::noAgent:
      text = "not started: no agent line, no agent ran then";
      break;
    case Outcome::beforeJournal:
      text = "unknown: the journal does not reach back";
      break;
    case Outcome::unknown:
      text = "unknown: the journal could not be read";
      break;
  }
  if (!run.due) text += ", at a minute not due as the schedule reads now";
  return text;
}

/// "7 due: 4 succeeded, 1 failed, 1 missed, 1 before the journal": the
/// started minutes by how they ended, a start that failed counted with the
/// minutes that could not start.
std::string totalsText(const JobHistory& job) {
  if (job.due == 0) return "not due in this time";
  const auto total = [&](Outcome outcome) { return job.totals[static_cast<std::size_t>(outcome)]; };
  const auto ended = [&](End end) { return job.ends[static_cast<std::size_t>(end)]; };
  std::int64_t endsKnown = 0;
  for (const std::int64_t count : job.ends) endsKnown += count;
  const std::pair<std::int64_t, const char*> parts[] = {
      {ended(End::succeeded), "succeeded"},
      {ended(End::failed) + ended(End::killed) + total(Outcome::failed), "failed"},
      {ended(End::running), "running"},
      {ended(End::unknown), "end unknown"},
      {total(Outcome::started) - endsKnown, "started"},
      {total(Outcome::unreadable), "schedule unreadable"},
      {total(Outcome::missed), "missed"},
      {total(Outcome::noAgent), "no agent"},
      {total(Outcome::beforeJournal), "before the journal"},
      {total(Outcome::unknown), "unknown"},
  };
  std::string text = std::to_string(job.due) + " due:";
  const char* separator = " ";
  for (const auto& [count, words] : parts) {
    if (count == 0) continue;
    text += separator + std::to_string(count) + " " + words;
    separator = ", ";
  }
  return text;
}

void jobText(std::ostream& out, const JobHistory& job) {
  out << '\n'
      << platform::escapeControls(job.name) << " ("
      << (job.time ? "\"" + platform::escapeControls(*job.time) + "\"" : "no time") << "): " << totalsText(job) << '\n';
  const std::size_t shown = std::min(job.runs.size(), kShownRuns);
  const auto first = job.runs.end() - static_cast<std::ptrdiff_t>(shown);
  if (first != job.runs.begin()) out << "  ... " << job.runs.size() - shown << " earlier runs (--json lists them)\n";
  std::size_t whenWidth = 0, countWidth = 0;
  for (auto run = first; run != job.runs.end(); ++run) {
    whenWidth = std::max(whenWidth, when(*run).size());
    countWidth = std::max(countWidth, std::to_string(run->count).size());
  }
  for (auto run = first; run != job.runs.end(); ++run) {
    const std::string at = when(*run), count = std::to_string(run->count);
    out << "  " << at << std::string(whenWidth - at.size() + 2 + countWidth - count.size(), ' ') << count << "  "
        << platform::escapeControls(outcomeText(*run)) << '\n';
  }
}

std::string json(std::string_view text) { return JsonString(text); }

std::string runJson(const HistoryRun& run) {
  std::string out = "{\"first\":" + json(isoLocal(run.first)) + ",\"last\":" + json(isoLocal(run.last)) +
                    ",\"count\":" + std::to_string(run.count) + ",\"outcome\":" + json(OutcomeCode(run.outcome)) +
                    ",\"due\":" + (run.due ? "true" : "false");
  if (run.outcome == Outcome::started) out += ",\"pid\":" + std::to_string(run.pid);
  if (run.end) out += ",\"end\":" + EndJson(*run.end);
  if (!run.reason.empty()) out += ",\"reason\":" + json(run.reason);
  if (run.loggedAt) out += ",\"loggedAt\":" + json(isoLocal(*run.loggedAt));
  return out + "}";
}

std::string jobJson(const JobHistory& job) {
  std::string out = "{\"name\":" + json(job.name) + ",\"time\":" + (job.time ? json(*job.time) : "null") +
                    ",\"due\":" + std::to_string(job.due) + ",\"totals\":{";
  for (std::size_t i = 0; i < kOutcomes; ++i)
    out += (i ? "," : "") + json(OutcomeCode(static_cast<Outcome>(i))) + ":" + std::to_string(job.totals[i]);
  out += "},\"ends\":{";
  for (std::size_t i = 0; i < kEnds; ++i)
    out += (i ? "," : "") + json(EndCode(static_cast<End>(i))) + ":" + std::to_string(job.ends[i]);
  out += "},\"runs\":[";
  for (std::size_t i = 0; i < job.runs.size(); ++i) out += (i ? "," : "") + runJson(job.runs[i]);
  return out + "]}";
}

}  // namespace

std::string LastDueText(const HistoryRun& run, platform::Instant asOf) {
  const platform::LocalTimeFields today = platform::localTimeFields(asOf);
  const platform::LocalTimeFields& at = run.first.local;
  std::string minute = detail::FormatClock(at.hour, at.minute);
  if (at.year != today.year || at.month != today.month || at.dayOfMonth != today.dayOfMonth)
    minute = FormatShortLocal(at).substr(0, 4) + minute;
  switch (run.outcome) {
    case Outcome::failed:
      return "failed " + minute;
    case Outcome::unreadable:
      return "unreadable " + minute;
    case Outcome::missed:
      return "missed " + minute + " " + run.reason;
    case Outcome::noAgent:
      return "no agent " + minute;
    default:
      return "";
  }
}

void FormatHistory(std::ostream& out, const HistoryReport& report) {
  out << "due minutes from " << shortLocal(report.since) << " to " << shortLocal(report.until) << " (UTC"
      << detail::FormatOffset(UtcOffsetAt(report.until)) << "), outcomes from the journal\n";
  if (!report.journalRead)
    out << "the journal cannot be read: no outcome is known\n";
  else if (!report.journalBegins)
    out << "the journal holds no entry\n";
  else
    out << "the journal begins " << shortLocal(*report.journalBegins) << "\n";
  for (const JobHistory& job : report.jobs) jobText(out, job);
}

void FormatHistoryJson(std::ostream& out, const HistoryReport& report) {
  out << "{\"since\":" << json(isoLocal(report.since)) << ",\"until\":" << json(isoLocal(report.until))
      << ",\"journal\":{\"read\":" << (report.journalRead ? "true" : "false")
      << ",\"begins\":" << (report.journalBegins ? json(isoLocal(*report.journalBegins)) : "null") << "},\"jobs\":[";
  for (std::size_t i = 0; i < report.jobs.size(); ++i) out << (i ? "," : "") << jobJson(report.jobs[i]);
  out << "]}\n";
}

}  // namespace inspector
