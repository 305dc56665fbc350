// What the warnings need to know of one element of a field text: the
// grammar's own reading (TimeExpression), and which parts of the text no
// number is read from.
#pragma once

#include "Pendrel/TimeExpression.h"

#include <string_view>
#include <vector>

namespace inspector {

struct ElementReading {
  /// The grammar's reading: form, first, last, step.
  TimeElement element;
  /// A range whose text gives a step ("1-10/3").
  bool stepGiven = false;
  /// Text that no number is read from: what follows a number's digits
  /// ("am" of "9am", ".5" of "1.5"), a piece without digits ("MON"), and
  /// pieces past those the form reads ("-3" of "1-2-3").
  std::vector<std::string_view> ignored;
};

/// ReadElementForWarnings - How `element` of field `fieldIndex` reads.
///   "9am" => Number 9, ignored {"am"};  "mon-fri" => Range 0-0 step 1,
///   ignored {"mon", "fri"};  "*/15" => Step 0-59 step 15
ElementReading ReadElementForWarnings(std::string_view element, int fieldIndex);

}  // namespace inspector
