/*
 * Builds the reports on a whole schedule or on one time expression: the values each field matches,
 * the next due times, and warnings where a text reads otherwise than it looks. InspectSchedule and
 * InspectExpression both lead to inspectTime, which first fills job.fields through describeField;
 * the warning functions then read those fields and append to job.warnings, so their order of calls
 * is the order of the warnings. What an element means and when a job is due is asked of the shared
 * grammar functions, not worked out again here. Clock changes are looked up once per report and
 * passed to each job.
 */
#include "pendrel-schedule/Explain.h"

#include "Pendrel/Identity.h"
#include "Pendrel/Schedule.h"
#include "Pendrel/TickTimeFields.h"
#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Elements.h"
#include "pendrel-schedule/Text.h"

#include <algorithm>

namespace inspector {

using namespace std::chrono;
using detail::FormatValueList;

namespace {

// Keeps empty pieces: n separators give n + 1 pieces, and an empty text gives one empty piece.
// warnAboutShape counts on this to see doubled spaces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// unique drops only equal neighbours, so the sort has to come first. The ascending order also
// serves FormatValueList and the binary search for 7 in warnAboutElements.
void sortUnique(std::vector<std::int64_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

/// How many values `element` lists above `threshold`.
std::int64_t countAbove(const TimeElement& element, std::int64_t threshold) {
  const std::int64_t count = TimeElementCount(element);
  // Nothing listed, or the whole listing lies above the threshold.
  if (count == 0 || threshold < element.first) return count;
  // A step of 0 lists the first value alone, and that one is not above the threshold here.
  if (element.step <= 0) return 0;
  // The threshold is not below `first` at this point, so the unsigned difference is exact, even
  // where a signed one could overflow.
  const auto upTo = static_cast<std::uint64_t>(threshold) - static_cast<std::uint64_t>(element.first);
  // Values at or below the threshold, the first included. For "50-100/10" and a threshold of 75
  // this is 25 / 10 + 1 = 3 (50, 60, 70), which leaves 3 of the 6 above it.
  const auto listedUpTo = upTo / static_cast<std::uint64_t>(element.step) + 1;
  return listedUpTo >= static_cast<std::uint64_t>(count) ? 0 : count - static_cast<std::int64_t>(listedUpTo);
}

/// Keeps the kShownNeverMatching smallest values listed outside the field's
/// range and counts the rest as listed: a field of many huge elements lists
/// millions of values, and holding them all costs hundreds of megabytes to
/// say what the first hundred say.
void noteNeverMatching(FieldReport& field, std::string_view text, int index) {
  const TimeFieldRange range = kTimeFieldRanges[index];
  std::vector<std::int64_t>& shown = field.neverMatching;
  // Kept for the second pass: the threshold to count from is known only once each element has been
  // read.
  std::vector<TimeElement> elements;
  for (std::string_view piece : SplitTimeField(text)) {
    const TimeElement element = ReadTimeElement(piece, index);
    elements.push_back(element);
    // A listing ascends: its first kShownNeverMatching values outside the
    // range are all it can add to the smallest.
    const std::int64_t count = TimeElementCount(element);
    std::int64_t value = element.first;
    std::size_t taken = 0;
    // Values inside the range are stepped over without being taken, so the walk ends after at most
    // a range's worth of them plus kShownNeverMatching others, however long the listing is.
    for (std::int64_t k = 0; k < count && taken < kShownNeverMatching; ++k) {
      if (value < range.first || value > range.last) {
        shown.push_back(value);
        ++taken;
      }
      // Steps only when another value follows, so that a listing ending near the largest 64-bit
      // number does not overflow past its last value.
      if (k + 1 < count) value += element.step;
    }
    // Cuts the list back now and then, which bounds it at five times kShownNeverMatching. A value
    // cut here has that many smaller ones before it, so it could not be among those shown in the
    // end.
    if (shown.size() > 4 * kShownNeverMatching) {
      sortUnique(shown);
      shown.resize(std::min(shown.size(), kShownNeverMatching));
    }
  }
  sortUnique(shown);
  if (shown.empty()) return;
  // The min matters: resize alone would fill a shorter list up with zeros.
  shown.resize(std::min(shown.size(), kShownNeverMatching));
  // Every listed value outside the range is either shown or above the last
  // one shown; no number reads below 0, so a last one shown below the range
  // is the only value outside that its elements list.
  const std::int64_t threshold = std::max(shown.back(), range.last);
  // Counts listings, not distinct values: a number above the threshold that two elements list
  // counts twice. In a field of 0 to 23, "20-30" shows 24 to 30, the threshold is 30 and nothing
  // is added.
  for (const TimeElement& element : elements) field.neverMatchingMore += countAbove(element, threshold);
}

// Three outcomes: a missing field has no text, "*" has `every` set and no values, and any other
// text has its matching values listed. Empty `values` therefore mean "matches nothing" only where
// there is a text and `every` is false.
FieldReport describeField(const TimeFieldText& text, int index) {
  FieldReport field;
  if (text) field.text = std::string(*text);
  field.every = text && *text == "*";
  if (field.every || !text) return field;
  // Asked value by value, as the tick asks: a field's range is at most 60
  // values, however many its elements list.
  const TimeFieldRange range = kTimeFieldRanges[index];
  for (std::int64_t value = range.first; value <= range.last; ++value)
    if (TimeFieldLists(text, index, value)) field.values.push_back(value);
  noteNeverMatching(field, *text, index);
  return field;
}

std::string quotedField(std::string_view text) { return "\"" + std::string(text) + "\""; }

void warnAboutField(JobReport& job, int index) {
  const FieldReport& field = job.fields[index];
  if (!field.text || field.every) return;
  const std::string name(kFieldNames[index]);
  for (std::string_view element : SplitTimeField(*field.text))
    if (const TimeElement read = ReadTimeElement(element, index);
        read.form != TimeElementForm::Number && read.step == 0)
      job.warnings.push_back(
          {"step-zero", name + " " + quotedField(element) + " has a step of 0: it lists its first value only"});
  if (!field.neverMatching.empty()) {
    const TimeFieldRange range = kTimeFieldRanges[index];
    const std::string more =
        field.neverMatchingMore > 0 ? " and " + std::to_string(field.neverMatchingMore) + " more listed" : "";
    job.warnings.push_back({"out-of-range", name + " lists " + FormatValueList(field.neverMatching) + more +
                                                ", which can never match (" + std::to_string(range.first) + " to " +
                                                std::to_string(range.last) + ")"});
  }
  const std::string& text = *field.text;
  for (std::size_t at = text.find('*'); at != std::string::npos; at = text.find('*', at + 1))
    if (at + 1 >= text.size() || text[at + 1] != '/') {
      job.warnings.push_back({"star-in-list", name + " " + quotedField(text) +
                                                  " is not the wildcard: only a field of exactly \"*\" is; here \"*\" "
                                                  "reads as 0"});
      break;
    }
}

/// "a"; "a" and "b"; "a", "b" and "c"
std::string quotedList(const std::vector<std::string_view>& texts) {
  std::string out;
  // The first text is tested before the last, so a single text gets no "and" in front.
  for (std::size_t i = 0; i < texts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == texts.size() ? " and " : ", ") + quotedField(texts[i]);
  return out;
}

// Plain ASCII ranges, so the answer does not depend on the locale. It decides whether the hint
// about names of days and months is added.
bool hasLetter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

/// What an element reads as, in the grammar's own notation.
std::string describeReading(const ElementReading& elementReading, int index) {
  const TimeElement& reading = elementReading.element;
  switch (reading.form) {
    case TimeElementForm::Range:
      // The step is shown only when the text gave one; otherwise "1-5" would be described as
      // "1-5/1".
      return std::to_string(reading.first) + "-" + std::to_string(reading.last) +
             (elementReading.stepGiven ? "/" + std::to_string(reading.step) : "");
    case TimeElementForm::Step:
      return "*/" + std::to_string(reading.step);
    case TimeElementForm::Number:
      break;
  }
  std::string text = std::to_string(reading.first);
  // Field 4 is the day of week, where the same number names different days in different locales,
  // so the name is added. With Monday first, "MON", which reads as 0, becomes "0 (Mon here)". Past
  // 6 there is no day to name.
  if (index == 4 && reading.first >= 0 && reading.first <= 6)
    text += std::string(" (") +
            detail::WeekdayName(
                detail::CWeekdayOfTickValue(static_cast<int>(reading.first), platform::localeFirstWeekday())) +
            " here)";
  return text;
}

/// What cron reads otherwise among elements of digits, "*", "-" and "/": a
/// step on a single value, a range without its first value, a step past
/// the values it could step over.
void warnAboutCronHabits(JobReport& job, int index, std::string_view element, const ElementReading& elementReading) {
  if (element.find_first_not_of("0123456789*-/") != std::string_view::npos) return;  // not-a-number says it
  const std::string name(kFieldNames[index]);
  const TimeFieldRange span = kTimeFieldRanges[index];
  const TimeElement& reading = elementReading.element;
  // The grammar reads a value before a slash as the value alone. For minutes, "5/15" reads as 5,
  // and the message offers cron's meaning, "5-59/15", which the grammar here does understand as a
  // range with a step.
  if (reading.form == TimeElementForm::Number && element.find('/') != std::string_view::npos) {
    const std::string first = std::to_string(reading.first);
    const std::string step(element.substr(element.find('/') + 1));
    job.warnings.push_back({"step-on-value", name + " " + quotedField(element) + " reads as " + first +
                                                 " alone: here a step follows \"*\" or a range; cron reads it as " +
                                                 first + "-" + std::to_string(span.last) + "/" + step +
                                                 ", which is written so here"});
    return;
  }
  // The text already starts with the dash, so putting the field's lowest value in front completes
  // it: in a field that starts at 1, "-5" becomes "1-5".
  if (reading.form == TimeElementForm::Range && element.starts_with('-')) {
    job.warnings.push_back({"open-range", name + " " + quotedField(element) +
                                              " is a range without its first value, which reads as 0: cron refuses "
                                              "it; write \"" + std::to_string(span.first) + std::string(element) + "\""});
    return;
  }
  if ((reading.form == TimeElementForm::Step || elementReading.stepGiven) && reading.step > 0) {
    // A step after "*" runs over the field's whole range, a step after a range over that range's
    // own ends.
    const std::int64_t from = reading.form == TimeElementForm::Step ? span.first : reading.first;
    const std::int64_t to = reading.form == TimeElementForm::Step ? span.last : reading.last;
    if (from <= to && reading.step > to - from)
      job.warnings.push_back({"step-past-range", name + " " + quotedField(element) + " has a step of " +
                                                     std::to_string(reading.step) + ", past " + std::to_string(from) +
                                                     " to " + std::to_string(to) + ": it lists " +
                                                     std::to_string(from) + " alone"});
  }
}

/// Warnings about single elements: what is not a number, and ranges that
/// run backwards.
void warnAboutElements(JobReport& job, int index) {
  const FieldReport& field = job.fields[index];
  if (!field.text || field.every) return;
  const std::string name(kFieldNames[index]);
  const TimeFieldRange span = kTimeFieldRanges[index];
  for (std::string_view element : SplitTimeField(*field.text)) {
    const ElementReading elementReading = ReadElementForWarnings(element, index);
    const TimeElement& reading = elementReading.element;
    // A character other than digits, "*", "-" and "/" means that the text is more than the
    // grammar's notation. This does not end the checks: "9am-5pm" reads as 9-5 and gets the
    // warning about a reversed range below as well.
    if (element.find_first_not_of("0123456789*-/") != std::string_view::npos) {
      std::vector<std::string_view> ignored;
      // An empty piece would show as a bare pair of quotes. The verb in the message follows the
      // number of pieces left.
      for (std::string_view piece : elementReading.ignored)
        if (!piece.empty()) ignored.push_back(piece);
      job.warnings.push_back(
          {"not-a-number", name + " " + quotedField(element) + " is not a number: " +
                               (ignored.empty() ? std::string("part of it") : quotedList(ignored)) +
                               (ignored.size() > 1 ? " are" : " is") + " ignored, so it reads as " +
                               describeReading(elementReading, index) +
                               (hasLetter(element) ? "; names of days and months do not exist here" : "")});
    }
    warnAboutCronHabits(job, index, element, elementReading);
    if (reading.form == TimeElementForm::Range && reading.first > reading.last) {
      std::string message = name + " " + quotedField(element) + " lists nothing: a range runs upward only and does not wrap";
      // The two-part replacement is offered only if both parts hold a value of the field: for
      // hours, "22-6" becomes "22-23,0-6". With a start past the field's end, the first part would
      // run backwards itself.
      if (reading.first <= span.last && reading.last >= span.first)
        message += "; for " + std::to_string(reading.first) + " through " + std::to_string(reading.last) + " write \"" +
                   std::to_string(reading.first) + "-" + std::to_string(span.last) + "," + std::to_string(span.first) +
                   "-" + std::to_string(reading.last) + "\"";
      job.warnings.push_back({"reversed-range", message});
    }
  }
  // Needs neverMatching sorted, as noteNeverMatching leaves it. The days run 0 to 6 and no number
  // reads below 0, so 7 is the smallest value that can be in the list, and the cut to the shown
  // ones cannot drop it.
  if (index == 4 && std::binary_search(field.neverMatching.begin(), field.neverMatching.end(), 7)) {
    // Sunday's number is its distance from the first weekday: with Monday first (1) it is (7 - 1)
    // % 7 = 6, with Sunday first (0) it is 0.
    const int first = platform::localeFirstWeekday();
    job.warnings.push_back(
        {"sunday-is-not-7", "day of week 7 is not Sunday here: days run 0 to 6 from the locale's first weekday (0 is " +
                                std::string(detail::WeekdayName(first)) + "), so Sunday is " +
                                std::to_string((7 - first) % 7) + " and 7 never matches"});
  }
}

/// The cron macros and what they stand for; the agent knows none of them.
std::optional<std::string> macroMeaning(std::string_view time) {
  // "@weekly" means Sunday, whose number depends on the locale: with Monday first the replacement
  // reads "0 0 * * 6".
  const std::string sunday = std::to_string((7 - platform::localeFirstWeekday()) % 7);
  const struct {
    std::string_view macro;
    std::string meaning;
  } macros[] = {{"@yearly", "0 0 1 1 *"},         {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
                {"@weekly", "0 0 * * " + sunday}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
                {"@hourly", "0 * * * *"}};
  // Only the first word counts; without a space, find gives npos and substr takes the whole text.
  const std::string_view word = time.substr(0, time.find(' '));
  for (const auto& m : macros)
    if (word == m.macro) return m.meaning;
  return std::nullopt;
}

void warnAboutMacro(JobReport& job, std::string_view time) {
  if (!time.starts_with('@')) return;
  const std::string word(time.substr(0, time.find(' ')));
  // A known macro gets its five fields spelled out; an unknown word after "@" gets the general
  // advice only.
  if (const std::optional<std::string> meaning = macroMeaning(time))
    job.warnings.push_back({"macro", quotedField(word) + " is a cron macro, and there are none here: write \"" + *meaning +
                                         "\" for what cron means by it"});
  else
    job.warnings.push_back({"macro", quotedField(word) + " looks like a cron macro, and there are none here (nor a start at "
                                                    "login or boot): write the five fields"});
}

void warnAboutShape(JobReport& job, std::string_view time) {
  // Only a space separates here, and empty pieces count. "0  9 * * *" has six pieces, so it is
  // warned about twice: for the extra field and for the empty one.
  const std::size_t pieces = split(time, ' ').size();
  if (pieces < 5)
    job.warnings.push_back({"missing-fields", "only " + Counted(static_cast<std::int64_t>(pieces), "field text") +
                                                  ": the missing fields never hold, so the job is never due"});
  if (pieces > 5)
    job.warnings.push_back({"extra-fields", "more than five field texts: everything after the fifth is ignored"});
  if (time.find("  ") != std::string_view::npos || time.starts_with(' '))
    job.warnings.push_back({"empty-field",
                            "two spaces in a row (or a leading space) make an empty field text, which "
                            "holds only at 0, and shift the fields after it one place along"});
}

void warnAboutDays(JobReport& job) {
  const FieldReport& day = job.fields[2];
  const FieldReport& weekday = job.fields[4];
  if (day.text && !day.every && weekday.text && !weekday.every)
    job.warnings.push_back({"day-and-weekday",
                            "day of month and day of week are both restricted: the job is due only on "
                            "days that satisfy both"});
  // Given for each restricted day of week, even when its numbers are all in range, because the
  // meaning of those numbers moves with the locale.
  if (weekday.text && !weekday.every) {
    const int first = platform::localeFirstWeekday();
    job.warnings.push_back({"locale-weekday", std::string("day of week counts from the locale's first weekday: 0 is ") +
                                                  detail::WeekdayName(first) +
                                                  " here (LC_TIME); under a locale whose week starts on another day "
                                                  "the same numbers name other days"});
  }
}

/// The local minutes in [start, start + length) on which the job is due.
std::vector<platform::LocalTimeFields> dueWallClockMinutes(const TimeFieldTexts& fields, sys_seconds start,
                                                           minutes length, int firstWeekday) {
  std::vector<platform::LocalTimeFields> due;
  for (minutes k{0}; k < length; ++k) {
    const platform::LocalTimeFields local = detail::LocalFieldsOfCivil(start + k, firstWeekday);
    // The TickTimeFields object lives until the end of this full expression, so its view can be
    // used within the call but must not be kept beyond it.
    if (TimeExpressionMatches(fields, TickTimeFields(local).view())) due.push_back(local);
  }
  return due;
}

void warnAboutClockChanges(JobReport& job, const TimeFieldTexts& fields, const std::vector<ClockChange>& changes) {
  const int first = platform::localeFirstWeekday();
  for (const ClockChange& change : changes) {
    const bool forward = change.after > change.before;
    const sys_seconds at = floor<seconds>(change.at);
    // Adding an offset to the instant gives the wall clock. Forward, the skipped stretch starts at
    // the old reading: at 01:00 UTC from +1h to +2h, 02:00 to 03:00 is skipped. Backward, the
    // repeated stretch starts at the new reading: at 01:00 UTC from +2h to +1h, the clock shows
    // 02:00 to 03:00 twice.
    const sys_seconds start = at + (forward ? change.before : change.after);
    const minutes length = forward ? change.after - change.before : change.before - change.after;
    const std::vector<platform::LocalTimeFields> due = dueWallClockMinutes(fields, start, length, first);
    // A change that touches no due minute is not worth a warning. This also passes over a stretch
    // of length zero, before the end is computed from it.
    if (due.empty()) continue;
    const platform::LocalTimeFields from = detail::LocalFieldsOfCivil(start, first);
    // One minute less, because the end is shown as the last minute concerned: "02:00-02:59".
    const platform::LocalTimeFields to = detail::LocalFieldsOfCivil(start + length - minutes(1), first);
    std::string times;
    // At most three times are spelled out. A job due each minute of a skipped hour reads "02:00,
    // 02:01, 02:02 and 57 more".
    for (std::size_t i = 0; i < due.size() && i < 3; ++i)
      times += (i ? ", " : "") + detail::FormatClock(due[i].hour, due[i].minute);
    if (due.size() > 3) times += " and " + std::to_string(due.size() - 3) + " more";
    const std::string stretch =
        detail::FormatClock(from.hour, from.minute) + "-" + detail::FormatClock(to.hour, to.minute);
    if (forward)
      job.warnings.push_back({"clock-skips", "on " + detail::FormatDate(from) + " the clock skips " + stretch +
                                                 ": the job does not start at " + times});
    else
      job.warnings.push_back({"clock-repeats", "on " + detail::FormatDate(from) + " the clock repeats " + stretch +
                                                   ": the job starts twice at " + times});
  }
}

// The fields have to be described before the warnings, which read job.fields. A missing time still
// gets its five field reports, then returns early as never due, with no due times looked for.
JobReport inspectTime(std::optional<std::string_view> time, const InspectOptions& options,
                      const std::vector<ClockChange>& changes) {
  JobReport job;
  if (time) job.time = std::string(*time);
  const TimeFieldTexts fields = SplitTimeExpression(time);
  for (int i = 0; i < 5; ++i) job.fields[i] = describeField(fields[i], i);
  if (!time) {
    job.neverDue = true;
    job.warnings.push_back({"no-time", "no \"time\" (or one that is not a string): the job is never due"});
    return job;
  }
  warnAboutMacro(job, *time);
  warnAboutShape(job, *time);
  for (int i = 0; i < 5; ++i) warnAboutField(job, i);
  // A macro's word is no number either, but the macro warning says it all.
  for (int i = time->starts_with('@') ? 1 : 0; i < 5; ++i) warnAboutElements(job, i);
  warnAboutDays(job);
  // At least one due time is looked for, so that a job is never called never
  // due only because no due times were asked for.
  job.next = NextDueTimes(fields, options.from, options.from + kNeverDueHorizon, std::max(options.count, 1));
  // Read before the list is cut to the asked-for count; after the cut an empty list could also
  // mean a count of 0.
  job.neverDue = job.next.empty();
  // A negative count is raised to 0 first, since as a size_t it would turn into a huge number.
  job.next.resize(std::min<std::size_t>(job.next.size(), static_cast<std::size_t>(std::max(options.count, 0))));
  // Clock changes matter only to a job that is due at some time; the field warnings above are kept
  // either way.
  if (job.neverDue)
    job.warnings.push_back({"never-due", "never due: no minute of the next 28 years matches"});
  else
    warnAboutClockChanges(job, fields, changes);
  return job;
}

std::vector<ClockChange> changesAhead(const InspectOptions& options) {
  return ClockChanges(options.from, options.from + kClockChangeHorizon);
}

void inspectEnvironment(ScheduleReport& report, const Schedule& schedule) {
  // An entry of the wrong kind gets a warning, an absent one none; in both cases the report's
  // environment mode stays as it was.
  if (!schedule.environment) {
    if (schedule.environmentIgnored)
      report.warnings.push_back(
          {"ignored-environment", "\"oci\" is not a dictionary: jobs inherit the agent's environment"});
    return;
  }
  report.environment = EnvironmentMode::Replaced;
  // Only the names go into the report, not the values.
  for (const auto& [name, value] : *schedule.environment) report.environmentNames.push_back(name);
  // The binary search below needs this order, and the report lists the names in it.
  std::sort(report.environmentNames.begin(), report.environmentNames.end());
  std::string missing;
  for (const char* name : {"PATH", "HOME"})
    if (!std::binary_search(report.environmentNames.begin(), report.environmentNames.end(), std::string(name)))
      missing += missing.empty() ? name : std::string(", ") + name;
  if (!missing.empty())
    report.warnings.push_back({"environment-incomplete", "\"oci\" replaces the whole environment and sets no " +
                                                             missing + ": jobs start without it"});
}

}  // namespace

// For a time that belongs to no schedule: the report's name and command stay unset, and the clock
// changes are looked up for this one call.
JobReport InspectExpression(std::optional<std::string_view> time, const InspectOptions& options) {
  return inspectTime(time, options, changesAhead(options));
}

ScheduleReport InspectSchedule(const Schedule& schedule, std::string path, const InspectOptions& options) {
  ScheduleReport report;
  report.path = std::move(path);
  // A program that has no name by its server type is reported with an empty one.
  report.program = AppNameByServerType(GetServerTypeForCurrentApp()).value_or("");
  inspectEnvironment(report, schedule);
  if (schedule.jobs.empty())
    report.warnings.push_back({"no-jobs", "no jobs: \"Jobs\" is missing, empty or not a dictionary"});

  // The changes depend on the options alone, so one lookup serves all jobs.
  const std::vector<ClockChange> changes = changesAhead(options);
  for (const ScheduledJob& scheduled : schedule.jobs) {
    JobReport job = inspectTime(scheduled.time, options, changes);
    // Set before the command is looked at, because the warnings below quote it. The copy keeps the
    // report independent of the schedule's own text.
    job.name = std::string(scheduled.name);
    // Three cases: a usable command is copied as its arguments; an entry that is there but
    // unusable and an entry that is missing get different warnings, although the agent logs the
    // same line for both. The warning comes after those about the time, which inspectTime has
    // already added.
    if (scheduled.command) {
      job.command = CommandArguments(*scheduled.command);
    } else if (scheduled.hasCommandEntry) {
      job.warnings.push_back({"invalid-command",
                              "\"command\" is not an array of strings: when due, nothing starts and "
                              "the agent logs \"error in job " +
                                  job.name + ": no command\""});
    } else {
      job.warnings.push_back(
          {"no-command", "no \"command\": when due, nothing starts and the agent logs \"error in job " + job.name +
                             ": no command\""});
    }
    report.jobs.push_back(std::move(job));
  }
  return report;
}

}  // namespace inspector
