// Checks the arithmetic match against its definition: a field holds when it
// is exactly "*" or when ExpandTimeField lists the current time field.
//
// Input: five bytes that pick the current time fields, one byte whose low bit
// makes the time expression absent, then the time expression itself.
#include "Pendrel/TimeExpression.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Byte values below 80 pick that number; the rest pick texts that only look
// like numbers, or sit at the edge of the 64-bit range.
std::string currentText(std::uint8_t byte) {
  static const char* const odd[] = {"05",
                                    "",
                                    "+5",
                                    "-0",
                                    " 5",
                                    "5 ",
                                    "-1",
                                    "x",
                                    "9223372036854775807",
                                    "9223372036854775808",
                                    "99999999999999999999",
                                    "9999",
                                    "10000",
                                    "-9223372036854775808"};
  if (byte < 80) return std::to_string(byte);
  return odd[(byte - 80) % std::size(odd)];
}

bool holdsByExpansion(TimeFieldText text, int index, const std::string& current) {
  if (text && *text == "*") return true;
  const auto values = ExpandTimeField(text, index);
  return std::find(values.begin(), values.end(), current) != values.end();
}

[[noreturn]] void disagree(const char* what, int index, const std::string& current) {
  std::fprintf(stderr, "%s disagrees with the expansion (field %d, current \"%s\")\n", what, index, current.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Long inputs only multiply elements of up to 10,000 values each; they
  // slow the oracle down without reaching new code.
  if (size < 6 || size > 6 + 160) return 0;
  std::string currentTexts[5];
  CurrentTimeFields current;
  for (int i = 0; i < 5; ++i) {
    currentTexts[i] = currentText(data[i]);
    current[i] = currentTexts[i];
  }
  const std::string_view time(reinterpret_cast<const char*>(data + 6), size - 6);
  const TimeFieldTexts fields = SplitTimeExpression(data[5] & 1 ? std::nullopt : std::optional(time));

  bool allHold = true;
  for (int i = 0; i < 5; ++i) {
    const bool expected = holdsByExpansion(fields[i], i, currentTexts[i]);
    allHold = allHold && expected;
    TimeFieldTexts alone{"*", "*", "*", "*", "*"};
    alone[i] = fields[i];
    if (TimeExpressionMatches(alone, current) != expected) disagree("field match", i, currentTexts[i]);
  }
  if (TimeExpressionMatches(fields, current) != allHold) disagree("whole match", -1, "");
  return 0;
}
