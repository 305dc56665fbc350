// How the grammar reads one element of a field text, for the warnings that
// explain it. The one place the inspector takes element readings from.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace inspector {

enum class ElementForm { Range, Step, Number };

/// One element as the time expression module reads it: the listing
/// first, first + step, ... up to last (step 0: first alone), and the parts
/// of the text that the reading passes over.
struct ElementReading {
  ElementForm form = ElementForm::Number;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t step = 0;
  /// A range whose text gives a step ("1-10/3").
  bool stepGiven = false;
  /// Text that no number is read from: what follows a number's digits
  /// ("am" of "9am", ".5" of "1.5"), a piece without digits ("MON"), and
  /// pieces past those the form reads ("-3" of "1-2-3").
  std::vector<std::string_view> ignored;
};

/// The span of a field: minute 0-59, hour 0-23, day of month 1-31, month
/// 1-12, day of week 0-6.
struct FieldSpan {
  std::int64_t low, high;
};
FieldSpan TimeFieldSpan(int fieldIndex);

/// TimeFieldElements - A field text split at every ",", empty elements kept.
std::vector<std::string_view> TimeFieldElements(std::string_view fieldText);

/// ReadTimeElement - How `element` of field `fieldIndex` reads.
///   "9am" => Number 9, ignored {"am"};  "mon-fri" => Range 0-0 step 1,
///   ignored {"mon", "fri"};  "*/15" => Step 0-59 step 15
ElementReading ReadTimeElement(std::string_view element, int fieldIndex);

}  // namespace inspector
