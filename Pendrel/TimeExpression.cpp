#include "Pendrel/TimeExpression.h"

#include <algorithm>
#include <limits>

namespace {

using Int = std::int64_t;
using UInt = std::uint64_t;

constexpr Int kIntMax = std::numeric_limits<Int>::max();

// Every element, whatever its form, comes down to one arithmetic listing:
// first, first + step, ... up to last. The number form is a listing of one
// value (step 0, first == last).
using Listing = TimeElement;

// The C locale's white space; the user's locale must not change how a
// schedule written elsewhere reads.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a sign and a magnitude no larger than one past INT64_MAX
// (which only a minus sign may carry).
Int signedValue(bool negative, UInt magnitude) {
  if (!negative) return static_cast<Int>(magnitude);
  return magnitude > static_cast<UInt>(kIntMax) ? std::numeric_limits<Int>::min() : -static_cast<Int>(magnitude);
}

// The largest magnitude that a sign allows: one more below zero than above.
UInt magnitudeCap(bool negative) { return static_cast<UInt>(kIntMax) + (negative ? 1 : 0); }

// Reads like integerValue: white space, an optional sign, then digits;
// saturates instead of overflowing.
Int readNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const UInt cap = magnitudeCap(negative);
  UInt magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const UInt digit = static_cast<UInt>(text[i] - '0');
    magnitude = magnitude > (cap - digit) / 10 ? cap : magnitude * 10 + digit;
  }
  return signedValue(negative, magnitude);
}

// The first piece of a split at `separator`: the text up to its first
// occurrence, or the whole text.
std::string_view pieceBefore(std::string_view text, char separator) { return text.substr(0, text.find(separator)); }

// The second piece of a split at `separator`, which `text` must contain.
std::string_view secondPiece(std::string_view text, char separator) {
  return pieceBefore(text.substr(text.find(separator) + 1), separator);
}

Listing readRangeElement(std::string_view element) {
  Listing listing{.form = TimeElementForm::Range, .first = readNumber(pieceBefore(element, '-')), .last = 0, .step = 1};
  std::string_view end = secondPiece(element, '-');
  if (end.find('/') != std::string_view::npos) {
    listing.step = readNumber(secondPiece(end, '/'));
    end = pieceBefore(end, '/');
  }
  listing.last = readNumber(end);
  return listing;
}

// One pass instead of two searches: the tick reads every element of every
// job each minute.
TimeElementForm formOf(std::string_view element) {
  TimeElementForm form = TimeElementForm::Number;
  char previous = '\0';
  for (char c : element) {
    if (c == '-') return TimeElementForm::Range;
    if (c == '/' && previous == '*') form = TimeElementForm::Step;
    previous = c;
  }
  return form;
}

// Appends the values of a listing; never computes a value past the last one.
void appendListing(const Listing& listing, std::vector<std::string>& values) {
  const Int count = TimeElementCount(listing);
  Int candidate = listing.first;
  for (Int k = 0; k < count; ++k) {
    values.push_back(std::to_string(candidate));
    if (k + 1 < count) candidate += listing.step;
  }
}

// The same listing as appendListing, asked for one value: `value` must be
// first + k * step for some k below the element's limit, and not past the
// last value.
bool listingHolds(const Listing& listing, Int value) {
  if (value < listing.first || value > listing.last) return false;
  if (listing.step <= 0) return value == listing.first;
  const UInt offset = static_cast<UInt>(value) - static_cast<UInt>(listing.first);
  const UInt step = static_cast<UInt>(listing.step);
  return offset % step == 0 && offset / step < static_cast<UInt>(kTimeElementLimit);
}

// The number whose decimal text `text` is, if it is one: lists hold decimal
// texts only, so "05", "+5", "-0" or "" can equal none of their members, nor
// can a numeral past the 64-bit range.
std::optional<Int> readDecimalText(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || negative))) return std::nullopt;
  const UInt cap = magnitudeCap(negative);
  UInt magnitude = 0;
  for (char c : digits) {
    const UInt digit = static_cast<UInt>(c - '0');
    if (!isDigit(c) || magnitude > (cap - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  return signedValue(negative, magnitude);
}

// Calls `visit` on each element of a field text; stops early on true.
template <typename Visit>
bool anyElement(std::string_view fieldText, Visit visit) {
  for (;;) {
    const size_t comma = fieldText.find(',');
    if (visit(fieldText.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    fieldText.remove_prefix(comma + 1);
  }
}

bool fieldHolds(TimeFieldText fieldText, int fieldIndex, std::string_view current) {
  if (!fieldText) return false;
  if (*fieldText == "*") return true;
  const std::optional<Int> value = readDecimalText(current);
  return value && TimeFieldLists(fieldText, fieldIndex, *value);
}

}  // namespace

std::vector<std::string_view> SplitTimeField(std::string_view fieldText) {
  std::vector<std::string_view> elements;
  anyElement(fieldText, [&](std::string_view element) {
    elements.push_back(element);
    return false;
  });
  return elements;
}

TimeElement ReadTimeElement(std::string_view element, int fieldIndex) {
  const TimeElementForm form = formOf(element);
  if (form == TimeElementForm::Range) return readRangeElement(element);
  if (form == TimeElementForm::Step) {
    if (fieldIndex < 0 || fieldIndex > 4) return Listing{.form = form};
    const TimeFieldRange& span = kTimeFieldRanges[fieldIndex];
    return Listing{.form = form, .first = span.first, .last = span.last, .step = readNumber(secondPiece(element, '/'))};
  }
  const Int value = readNumber(element);
  return Listing{.form = form, .first = value, .last = value, .step = 0};
}

TimeFieldTexts SplitTimeExpression(std::optional<std::string_view> time) {
  TimeFieldTexts fields;
  if (!time) return fields;
  // Fields are a few characters each: a plain scan beats a library call
  // per field, and the tick splits every job's expression.
  const char* p = time->data();
  const char* const end = p + time->size();
  for (TimeFieldText& field : fields) {
    const char* blank = std::find(p, end, ' ');
    field = std::string_view(p, static_cast<size_t>(blank - p));
    if (blank == end) break;
    p = blank + 1;
  }
  return fields;
}

Int TimeElementCount(const TimeElement& element) {
  if (element.first > element.last) return 0;
  if (element.step <= 0) return 1;
  const UInt span = static_cast<UInt>(element.last) - static_cast<UInt>(element.first);
  const UInt steps = span / static_cast<UInt>(element.step);
  return steps >= static_cast<UInt>(kTimeElementLimit) ? kTimeElementLimit : static_cast<Int>(steps) + 1;
}

std::vector<std::string> ExpandTimeField(TimeFieldText fieldText, int fieldIndex) {
  std::vector<std::string> values;
  if (!fieldText) return values;
  anyElement(*fieldText, [&](std::string_view element) {
    appendListing(ReadTimeElement(element, fieldIndex), values);
    return false;
  });
  return values;
}

bool TimeFieldLists(TimeFieldText fieldText, int fieldIndex, std::int64_t value) {
  return fieldText && anyElement(*fieldText, [&](std::string_view element) {
           return listingHolds(ReadTimeElement(element, fieldIndex), value);
         });
}

bool TimeExpressionMatches(const TimeFieldTexts& fields, const CurrentTimeFields& current) {
  // Hour and minute first: they fail on most ticks.
  constexpr int kOrder[] = {1, 0, 4, 2, 3};
  for (int index : kOrder)
    if (!fieldHolds(fields[index], index, current[index])) return false;
  return true;
}
