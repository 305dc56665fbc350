#include "pendrel-schedule/Elements.h"

#include <limits>

namespace inspector {

namespace {

constexpr FieldSpan kSpans[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// A number read as the grammar reads it (blanks, a sign, digits;
/// saturating), with what it leaves unread noted in `ignored`.
std::int64_t readNumber(std::string_view text, std::vector<std::string_view>& ignored) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    magnitude = magnitude > (cap - digit) / 10 ? cap : magnitude * 10 + digit;
  }
  // No digit: nothing of the text is read, it reads 0.
  const std::string_view rest = i == digits ? text : text.substr(i);
  if (!rest.empty()) ignored.push_back(rest);
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::min()
             : -static_cast<std::int64_t>(magnitude);
}

/// Splits `text` at the first `separator`: before, and after (nullopt-like
/// empty with `found` false when there is none).
std::pair<std::string_view, std::string_view> splitAt(std::string_view text, char separator, bool& found) {
  const std::size_t at = text.find(separator);
  found = at != std::string_view::npos;
  if (!found) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

ElementForm formOf(std::string_view element) {
  if (element.find('-') != std::string_view::npos) return ElementForm::Range;
  if (element.find("*/") != std::string_view::npos) return ElementForm::Step;
  return ElementForm::Number;
}

}  // namespace

FieldSpan TimeFieldSpan(int fieldIndex) { return kSpans[fieldIndex]; }

std::vector<std::string_view> TimeFieldElements(std::string_view fieldText) {
  std::vector<std::string_view> elements;
  for (;;) {
    const std::size_t comma = fieldText.find(',');
    elements.push_back(fieldText.substr(0, comma));
    if (comma == std::string_view::npos) return elements;
    fieldText.remove_prefix(comma + 1);
  }
}

ElementReading ReadTimeElement(std::string_view element, int fieldIndex) {
  ElementReading reading;
  reading.form = formOf(element);
  bool found = false;
  switch (reading.form) {
    case ElementForm::Range: {
      const auto [start, afterDash] = splitAt(element, '-', found);
      reading.first = readNumber(start, reading.ignored);
      auto [end, pastEnd] = splitAt(afterDash, '-', found);
      const bool morePieces = found;
      reading.step = 1;
      if (end.find('/') != std::string_view::npos) {
        const auto [last, stepPart] = splitAt(end, '/', found);
        const auto [stepText, pastStep] = splitAt(stepPart, '/', found);
        reading.last = readNumber(last, reading.ignored);
        reading.step = readNumber(stepText, reading.ignored);
        reading.stepGiven = true;
        if (found) reading.ignored.push_back(stepPart.substr(stepText.size()));
      } else {
        reading.last = readNumber(end, reading.ignored);
      }
      if (morePieces) reading.ignored.push_back(afterDash.substr(end.size()));
      break;
    }
    case ElementForm::Step: {
      const auto [before, afterSlash] = splitAt(element, '/', found);
      if (before != "*") reading.ignored.push_back(before.ends_with('*') ? before.substr(0, before.size() - 1) : before);
      const auto [stepText, pastStep] = splitAt(afterSlash, '/', found);
      reading.first = kSpans[fieldIndex].low;
      reading.last = kSpans[fieldIndex].high;
      reading.step = readNumber(stepText, reading.ignored);
      if (found) reading.ignored.push_back(afterSlash.substr(stepText.size()));
      break;
    }
    case ElementForm::Number:
      reading.first = reading.last = readNumber(element, reading.ignored);
      break;
  }
  return reading;
}

}  // namespace inspector
