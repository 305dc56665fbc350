// Time expressions: five field texts (minute, hour, day of month, month, day
// of week), expanded into value lists and matched against the current time
// fields. Pure: no clock, no files, no state.
//
// (The full grammar, the mended rules for endless listings and the
// input => output rows belong in this comment.)
#pragma once

#include <array>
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

/// SplitTimeExpression - Pieces 0 to 4 of `time` split at every " ";
/// further pieces are ignored, missing ones are absent. An absent `time`
/// gives five absent field texts.
///   "30 */6 * * 1-5" => {"30", "*/6", "*", "*", "1-5"}
///   "1  2 3 4"       => {"1", "", "2", "3", "4"}
///   "5 4"            => {"5", "4", nullopt, nullopt, nullopt}
TimeFieldTexts SplitTimeExpression(std::optional<std::string_view> time);

/// ExpandTimeField - The value list (decimal texts) that `fieldText` names
/// for field index `fieldIndex` (0 to 4).
std::vector<std::string> ExpandTimeField(TimeFieldText fieldText, int fieldIndex);

/// TimeExpressionMatches - True when every field is exactly "*" or lists the
/// current time field of its index. Decides membership arithmetically and
/// allocates nothing; gives exactly the answers that membership in
/// ExpandTimeField's lists gives.
bool TimeExpressionMatches(const TimeFieldTexts& fields, const CurrentTimeFields& current);
