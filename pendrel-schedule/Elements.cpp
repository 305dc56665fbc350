/*
 * Pairs the grammar's reading of one element with the parts of its text that no number came from.
 * ReadTimeElement decides the form; the same text is then split again by that form, and noteUnread
 * walks the pieces that should hold a number. The noted parts are views into the caller's text,
 * which has to outlive the reading.
 */
#include "pendrel-schedule/Elements.h"

#include <utility>

namespace inspector {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Notes in `ignored` what a number reading of `text` leaves unread, as the
/// grammar reads numbers (blanks, a sign, digits); no digit leaves it all.
void noteUnread(std::string_view text, std::vector<std::string_view>& ignored) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  // Without a digit the whole text counts as unread, blanks and sign included; "9am" leaves "am",
  // and an empty text notes nothing.
  const std::string_view rest = i == digits ? text : text.substr(i);
  if (!rest.empty()) ignored.push_back(rest);
}

/// Splits `text` at the first `separator`; `found` tells whether there was one.
std::pair<std::string_view, std::string_view> splitAt(std::string_view text, char separator, bool& found) {
  const std::size_t at = text.find(separator);
  found = at != std::string_view::npos;
  if (!found) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

ElementReading ReadElementForWarnings(std::string_view element, int fieldIndex) {
  ElementReading reading{.element = ReadTimeElement(element, fieldIndex), .stepGiven = false, .ignored = {}};
  std::vector<std::string_view>& ignored = reading.ignored;
  bool found = false;
  // The pieces as the grammar splits each form (see TimeExpression.h).
  switch (reading.element.form) {
    case TimeElementForm::Range: {
      const auto [start, afterDash] = splitAt(element, '-', found);
      noteUnread(start, ignored);
      const auto [end, pastEnd] = splitAt(afterDash, '-', found);
      // Kept aside because the splits at '/' below overwrite `found`.
      const bool morePieces = found;
      if (end.find('/') != std::string_view::npos) {
        const auto [last, stepPart] = splitAt(end, '/', found);
        const auto [stepText, pastStep] = splitAt(stepPart, '/', found);
        noteUnread(last, ignored);
        noteUnread(stepText, ignored);
        reading.stepGiven = true;
        // Starts at the separator, so it is noted too: "1-10/3/4" leaves "/4".
        if (found) ignored.push_back(stepPart.substr(stepText.size()));
      } else {
        noteUnread(end, ignored);
      }
      // For "1-2-3" afterDash is "2-3" and end is "2", which leaves "-3".
      if (morePieces) ignored.push_back(afterDash.substr(end.size()));
      break;
    }
    case TimeElementForm::Step: {
      const auto [before, afterSlash] = splitAt(element, '/', found);
      // A lone "*" belongs to the form. Of a longer text that ends in '*' only what precedes the
      // star is noted; an empty text here would be noted as an empty piece, which
      // warnAboutElements drops.
      if (before != "*") ignored.push_back(before.ends_with('*') ? before.substr(0, before.size() - 1) : before);
      const auto [stepText, pastStep] = splitAt(afterSlash, '/', found);
      noteUnread(stepText, ignored);
      if (found) ignored.push_back(afterSlash.substr(stepText.size()));
      break;
    }
    case TimeElementForm::Number:
      noteUnread(element, ignored);
      break;
  }
  return reading;
}

}  // namespace inspector
