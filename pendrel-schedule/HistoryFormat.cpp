// The history for people and for scripts.
#include "pendrel-schedule/HistoryFormat.h"

#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Text.h"
#include "pendrel-schedule/Width.h"
#include "platform/Text.h"

#include <algorithm>

namespace inspector {

namespace {

using detail::FormatLongLocal;

std::string shortLocal(platform::Instant instant) { return FormatLongLocal(platform::localTimeFields(instant)); }

/// "Thu 2026-12-17 02:00", or a run: "... .. Fri 2026-12-18 02:00", the
/// second date left out within a day.
std::string when(const HistoryRun& run) {
  std::string text = FormatLongLocal(run.first.local);
  if (run.count == 1) return text;
  // Year, month and day are all compared, as a day of the month recurs: a run from 02:00 to 05:00
  // on one day reads "Thu 2026-12-17 02:00 .. 05:00".
  const bool sameDay = run.first.local.year == run.last.local.year && run.first.local.month == run.last.local.month &&
                       run.first.local.dayOfMonth == run.last.local.dayOfMonth;
  return text + " .. " +
         (sameDay ? detail::FormatClock(run.last.local.hour, run.last.local.minute) : FormatLongLocal(run.last.local));
}

std::string outcomeText(const HistoryRun& run) {
  std::string text = OutcomeWords(run);
  // A longer run covers several starts but keeps one pid, hence "last pid".
  if (run.outcome == Outcome::started) text += (run.count == 1 ? " (pid " : " (last pid ") + std::to_string(run.pid) + ")";
  // For these two outcomes the line that explains the minute may be written at quite another time,
  // so that time is given too.
  if (run.loggedAt && (run.outcome == Outcome::unreadable || run.outcome == Outcome::missed))
    text += " (logged " + shortLocal(*run.loggedAt) + ")";
  if (!run.due) text += ", at a minute not due as the schedule reads now";
  return text;
}

/// "7 due: 4 succeeded, 1 failed, 1 missed, 1 before journal": each due
/// minute counted once, under its verdict.
std::string totalsText(const JobHistory& job) {
  // Such a job can still have runs listed below, since starts at minutes that are not due do not
  // count here.
  if (job.due == 0) return "not due in this time";
  std::string text = std::to_string(job.due) + " due:";
  const char* separator = " ";
  // One index serves both arrays, so the words come in the order of kVerdictRows; verdicts without
  // minutes are skipped here, while jobJson writes their zeros.
  for (std::size_t i = 0; i < kVerdicts; ++i) {
    if (job.totals[i] == 0) continue;
    text += separator + std::to_string(job.totals[i]) + " " + std::string(kVerdictRows[i].words);
    separator = ", ";
  }
  return text;
}

void jobText(std::ostream& out, const JobHistory& job, std::size_t columns) {
  out << '\n'
      << WrapWidth(platform::escapeControls(job.name) + " (" +
                       (job.time ? "\"" + platform::escapeControls(*job.time) + "\"" : "no time") +
                       "): " + totalsText(job),
                   columns, 2)
      << '\n';
  // Runs are oldest first, so the newest are kept: of 25 runs, `first` points at the sixth and 5
  // earlier ones are reported.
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
    // Pads the time on its right and the count on its left: at widths 29 and 2, a 20-character
    // time and the count 1 are parted by 29 - 20 + 2 + 2 - 1 = 12 spaces. Both widths were
    // measured over these same runs, so the unsigned sum cannot wrap.
    const std::string lead = "  " + at + std::string(whenWidth - at.size() + 2 + countWidth - count.size(), ' ') +
                             count + "  ";
    // Past the width, the words go on under their own column.
    out << WrapWidth(lead + platform::escapeControls(outcomeText(*run)), columns, lead.size()) << '\n';
  }
}

// Name and time go in without escapeControls, unlike in the text; a job without a time keeps the
// key, with an empty value.
Json jobJson(const JobHistory& job) {
  Json totals = Json::object();
  for (std::size_t i = 0; i < kVerdicts; ++i) totals[std::string(kVerdictRows[i].key)] = job.totals[i];
  Json runs = Json::array();
  for (const HistoryRun& run : job.runs) runs.push_back(OutcomeJson(run));
  return {{"name", job.name},
          {"time", job.time ? Json(*job.time) : Json()},
          {"dueMinutes", job.due},
          {"totals", std::move(totals)},
          {"runs", std::move(runs)}};
}

}  // namespace

void FormatHistory(std::ostream& out, const HistoryReport& report, std::size_t columns) {
  out << WrapWidth("due minutes from " + shortLocal(report.since) + " to " + shortLocal(report.until) +
                       ", outcomes from the journal",
                   columns, 2)
      << '\n';
  // A failed read is tested first, since it may leave journalBegins empty too and would then pass
  // for a journal without entries.
  if (!report.journalRead)
    out << WrapWidth("the journal cannot be read: no outcome is known", columns, 2) << '\n';
  else if (!report.journalBegins)
    out << "the journal holds no entry\n";
  else
    out << "the journal begins " << shortLocal(*report.journalBegins) << "\n";
  for (const JobHistory& job : report.jobs) jobText(out, job, columns);
}

void FormatHistoryJson(std::ostream& out, const HistoryReport& report) {
  Json jobs = Json::array();
  for (const JobHistory& job : report.jobs) jobs.push_back(jobJson(job));
  // `begins` can be empty for an unread journal as well as for one without entries; `read` tells
  // the two apart.
  const Json document = {
      {"version", kJsonVersion},
      {"view", "history"},
      {"file", report.file},
      {"warnings", Json::array()},
      {"since", IsoLocal(report.since)},
      {"until", IsoLocal(report.until)},
      {"journal",
       {{"read", report.journalRead},
        {"begins", report.journalBegins ? Json(IsoLocal(*report.journalBegins)) : Json()}}},
      {"jobs", std::move(jobs)}};
  out << DumpJson(document) << '\n';
}

}  // namespace inspector
