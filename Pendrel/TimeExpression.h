// Time expressions: five field texts (minute, hour, day of month, month, day
// of week), expanded into value lists and matched against the current time
// fields. Pure: no clock, no files, no state. No text is rejected.
//
// A field text is split at every "," into elements (empty ones included).
// Each element takes the first form whose test holds:
//   range  - it holds a "-": start-end[/step]. Pieces past the second "-"
//            or the second "/" are ignored; a "/" in the start text makes
//            no step. The step is 1 unless the end text holds a "/".
//   step   - it holds "*/" and no "-": the step is read after the first "/",
//            and the span is the field's own: minute 0-59, hour 0-23, day of
//            month 1-31, month 1-12, day of week 0-6.
//   number - anything else, "*" included (it lists 0).
// Every number is read like a C strtoll in base 10 without its error
// reporting: leading white space, an optional sign, the digits up to the
// first non-digit; no digit reads 0, and a numeral past the 64-bit range
// saturates (99999999999999999999 reads 9223372036854775807). Since every
// "-" means the range form, only "+" ever reaches a reading.
//
// Endless or huge listings are cut so that every expansion ends, each
// element's listing can be held and nothing overflows:
//   - a step of 0 lists the first value once (the range form only when the
//     first value does not exceed the last);
//   - an element lists at most kTimeElementLimit (10,000) values, far above
//     any current time field, so 50-70 still lists 70 while 0-9999999999
//     ends after 9999;
//   - a field lists what its elements list, one after another, each within
//     its own limit: a value listed after a long element counts, so
//     "6-10005,5" lists 5 last, and 500 elements of 0-99999 list 5,000,000
//     values (TimeExpressionMatches decides membership without listing);
//   - a listing stops when the next candidate would pass the last value (or
//     the bound), so no candidate is ever computed past 9223372036854775807.
//
// A field holds when its text is exactly "*", or when its list holds the
// current time field as text. A current time field that is not a canonical
// decimal text ("05", "", "+5", " 5") therefore matches no listed value.
// An absent field text lists nothing and never holds, not even as "*".
//
//   minute "1-10/3"  => 1, 4, 7, 10         minute "*/15"   => 0, 15, 30, 45
//   month  "*/5"     => 1, 6, 11            minute "50-70"  => 50 ... 70
//   hour   "22-2"    => (nothing)           minute "1,1,1"  => 1, 1, 1
//   minute "-5"      => 0 ... 5             minute "5-"     => (nothing)
//   minute "1-2-3"   => 1, 2                minute "1/2-4"  => 1, 2, 3, 4
//   minute "*/5-10"  => 0 ... 10            minute "5*/20"  => 0, 20, 40
//   minute "abc"     => 0                   minute ""       => 0
//   minute "5,"      => 5, 0                minute "*/0"    => 0
//   minute "0-9999999999"   => 0 ... 9999
//   minute "0-99999,5"      => 0 ... 9999, 5
//   day of week "7-10006,3" => 7 ... 10006, 3
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// A field text as the time expression holds it. nullopt is an absent field
/// text (the job has no time expression, or it has fewer than five pieces):
/// it lists nothing and never holds. The empty text is a different thing.
using TimeFieldText = std::optional<std::string_view>;

/// The five field texts of one job, by field index: 0 minute, 1 hour, 2 day of
/// month, 3 month, 4 day of week.
using TimeFieldTexts = std::array<TimeFieldText, 5>;

/// The five current time fields, as decimal texts without leading zeros, in
/// the same order.
using CurrentTimeFields = std::array<std::string_view, 5>;

/// The most values that one element of a field text lists.
inline constexpr std::int64_t kTimeElementLimit = 10000;

/// The span of each field, by field index: the step form's first value and
/// bound, and the values that a current time field can take.
struct TimeFieldRange {
  std::int64_t first;
  std::int64_t last;
};
inline constexpr std::array<TimeFieldRange, 5> kTimeFieldRanges = {{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};

/// The form that an element takes (see above).
enum class TimeElementForm { Range, Step, Number };

/// One element as the grammar reads it: it lists first, first + step, ...
/// while not past last (nothing when first > last; first alone when step is
/// 0 or less), at most kTimeElementLimit values.
struct TimeElement {
  TimeElementForm form = TimeElementForm::Number;
  std::int64_t first = 0;
  std::int64_t last = -1;
  std::int64_t step = 0;
};

/// SplitTimeField - The elements of a field text, split at every ",".
///   "1,5-7,"  => {"1", "5-7", ""}
std::vector<std::string_view> SplitTimeField(std::string_view fieldText);

/// ReadTimeElement - One element of field index `fieldIndex` (0 to 4; the
/// step form of any other index lists nothing).
///   ("1-10/3", 0) => {Range, 1, 10, 3};  ("*/15", 0) => {Step, 0, 59, 15}
///   ("7", 1)      => {Number, 7, 7, 0}
TimeElement ReadTimeElement(std::string_view element, int fieldIndex);

/// SplitTimeExpression - Pieces 0 to 4 of `time` split at every " ";
/// further pieces are ignored, missing ones are absent. An absent `time`
/// gives five absent field texts.
///   "30 */6 * * 1-5" => {"30", "*/6", "*", "*", "1-5"}
///   "1  2 3 4"       => {"1", "", "2", "3", "4"}
///   "5 4"            => {"5", "4", nullopt, nullopt, nullopt}
TimeFieldTexts SplitTimeExpression(std::optional<std::string_view> time);

/// TimeElementCount - How many values `element` lists: first, first + step,
/// ... while not past last, at most kTimeElementLimit.
///   {Range, 1, 10, 3} => 4;  {Range, 0, 99999, 1} => 10000;  {Number, 7, 7, 0} => 1
std::int64_t TimeElementCount(const TimeElement& element);

/// ExpandTimeField - The value list (decimal texts) that `fieldText` names
/// for field index `fieldIndex` (0 to 4): each element's values in turn.
///   ("*/6", 1)   => {"0", "6", "12", "18"}
///   (nullopt, 0) => {}
/// Notes: a field index outside 0 to 4 has no step span, so its step-form
/// elements list nothing. A field of many huge elements lists up to 10,000
/// values for each: callers that only ask about some values use
/// TimeFieldLists.
std::vector<std::string> ExpandTimeField(TimeFieldText fieldText, int fieldIndex);

/// TimeFieldLists - Whether ExpandTimeField(fieldText, fieldIndex) lists
/// `value`, decided arithmetically without listing. "*" lists 0 only here:
/// the wildcard is TimeExpressionMatches's.
///   ("6-10005,5", 0, 5) => true;  ("0-99999", 0, 10000) => false
///   (nullopt, 0, 0)     => false
bool TimeFieldLists(TimeFieldText fieldText, int fieldIndex, std::int64_t value);

/// TimeExpressionMatches - True when every field is exactly "*" or lists the
/// current time field of its index. Decides membership arithmetically and
/// allocates nothing; gives exactly the answers that membership in
/// ExpandTimeField's lists gives.
///   {"30","*/6","*","*","1-5"}, {"30","12","4","7","3"} => true
///   {"30","*/6","*","*","1-5"}, {"30","13","4","7","3"} => false
/// Notes: fields are tried in the order hour, minute, day of week, day of
/// month, month, and the first that fails ends the test.
bool TimeExpressionMatches(const TimeFieldTexts& fields, const CurrentTimeFields& current);
