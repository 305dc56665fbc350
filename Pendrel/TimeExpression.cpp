#include "Pendrel/TimeExpression.h"

#include <algorithm>
#include <limits>

namespace {

using Int = std::int64_t;
using UInt = std::uint64_t;

constexpr Int kIntMax = std::numeric_limits<Int>::max();

// The step form's first value and bound, by field index.
struct StepSpan {
    Int first;
    Int bound;
};
constexpr StepSpan kStepSpans[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

// Every element, whatever its form, comes down to one arithmetic listing:
// first, first + step, ... up to last, at most kTimeElementLimit values. The
// number form is a listing of one value (step 0, first == last).
struct Listing {
    Int first = 0;
    Int last = -1;
    Int step = 0;
};

// The C locale's white space; the user's locale must not change how a
// schedule written elsewhere reads.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a sign and a magnitude no larger than one past INT64_MAX
// (which only a minus sign may carry).
Int signedValue(bool negative, UInt magnitude)
{
    if (!negative)
        return static_cast<Int>(magnitude);
    return magnitude > static_cast<UInt>(kIntMax) ? std::numeric_limits<Int>::min() : -static_cast<Int>(magnitude);
}

// The largest magnitude that a sign allows: one more below zero than above.
UInt magnitudeCap(bool negative) { return static_cast<UInt>(kIntMax) + (negative ? 1 : 0); }

// Reads like integerValue: white space, an optional sign, then digits;
// saturates instead of overflowing.
Int readNumber(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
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
std::string_view pieceBefore(std::string_view text, char separator)
{
    return text.substr(0, text.find(separator));
}

// The second piece of a split at `separator`, which `text` must contain.
std::string_view secondPiece(std::string_view text, char separator)
{
    return pieceBefore(text.substr(text.find(separator) + 1), separator);
}

Listing readRangeElement(std::string_view element)
{
    Listing listing{.first = readNumber(pieceBefore(element, '-')), .last = 0, .step = 1};
    std::string_view end = secondPiece(element, '-');
    if (end.find('/') != std::string_view::npos) {
        listing.step = readNumber(secondPiece(end, '/'));
        end = pieceBefore(end, '/');
    }
    listing.last = readNumber(end);
    return listing;
}

enum class ElementForm { Range, Step, Number };

// One pass instead of two searches: the tick reads every element of every
// job each minute.
ElementForm formOf(std::string_view element)
{
    ElementForm form = ElementForm::Number;
    char previous = '\0';
    for (char c : element) {
        if (c == '-')
            return ElementForm::Range;
        if (c == '/' && previous == '*')
            form = ElementForm::Step;
        previous = c;
    }
    return form;
}

Listing readElement(std::string_view element, int fieldIndex)
{
    const ElementForm form = formOf(element);
    if (form == ElementForm::Range)
        return readRangeElement(element);
    if (form == ElementForm::Step) {
        if (fieldIndex < 0 || fieldIndex > 4)
            return Listing{};
        const StepSpan& span = kStepSpans[fieldIndex];
        return Listing{.first = span.first, .last = span.bound, .step = readNumber(secondPiece(element, '/'))};
    }
    const Int value = readNumber(element);
    return Listing{.first = value, .last = value, .step = 0};
}

// Whether the candidate after `candidate` (the `count`th listed value) is
// still listed; never computes a value past the last one.
bool hasNext(const Listing& listing, Int candidate, Int count)
{
    if (listing.step <= 0 || count >= kTimeElementLimit)
        return false;
    return static_cast<UInt>(listing.last) - static_cast<UInt>(candidate) >= static_cast<UInt>(listing.step);
}

void appendListing(const Listing& listing, std::vector<std::string>& values)
{
    if (listing.first > listing.last)
        return;
    Int candidate = listing.first;
    for (Int count = 1;; ++count) {
        values.push_back(std::to_string(candidate));
        if (!hasNext(listing, candidate, count))
            return;
        candidate += listing.step;
    }
}

// The same listing as appendListing, asked for one value: `value` must be
// first + k * step for some k below the limit, and not past the last value.
bool listingHolds(const Listing& listing, Int value)
{
    if (value < listing.first || value > listing.last)
        return false;
    if (listing.step <= 0)
        return value == listing.first;
    const UInt offset = static_cast<UInt>(value) - static_cast<UInt>(listing.first);
    const UInt step = static_cast<UInt>(listing.step);
    return offset % step == 0 && offset / step < static_cast<UInt>(kTimeElementLimit);
}

// The number whose decimal text `text` is, if it is one: lists hold decimal
// texts only, so "05", "+5", "-0" or "" can equal none of their members, nor
// can a numeral past the 64-bit range.
std::optional<Int> readDecimalText(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || negative)))
        return std::nullopt;
    const UInt cap = magnitudeCap(negative);
    UInt magnitude = 0;
    for (char c : digits) {
        const UInt digit = static_cast<UInt>(c - '0');
        if (!isDigit(c) || magnitude > (cap - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return signedValue(negative, magnitude);
}

// Calls `visit` on each element of a field text; stops early on true.
template <typename Visit>
bool anyElement(std::string_view fieldText, Visit visit)
{
    for (;;) {
        const size_t comma = fieldText.find(',');
        if (visit(fieldText.substr(0, comma)))
            return true;
        if (comma == std::string_view::npos)
            return false;
        fieldText.remove_prefix(comma + 1);
    }
}

bool fieldHolds(TimeFieldText fieldText, int fieldIndex, std::string_view current)
{
    if (!fieldText)
        return false;
    if (*fieldText == "*")
        return true;
    const std::optional<Int> value = readDecimalText(current);
    if (!value)
        return false;
    return anyElement(*fieldText, [&](std::string_view element) {
        return listingHolds(readElement(element, fieldIndex), *value);
    });
}

} // namespace

TimeFieldTexts SplitTimeExpression(std::optional<std::string_view> time)
{
    TimeFieldTexts fields;
    if (!time)
        return fields;
    // Fields are a few characters each: a plain scan beats a library call
    // per field, and the tick splits every job's expression.
    const char* p = time->data();
    const char* const end = p + time->size();
    for (TimeFieldText& field : fields) {
        const char* blank = std::find(p, end, ' ');
        field = std::string_view(p, static_cast<size_t>(blank - p));
        if (blank == end)
            break;
        p = blank + 1;
    }
    return fields;
}

std::vector<std::string> ExpandTimeField(TimeFieldText fieldText, int fieldIndex)
{
    std::vector<std::string> values;
    if (!fieldText)
        return values;
    anyElement(*fieldText, [&](std::string_view element) {
        appendListing(readElement(element, fieldIndex), values);
        return false;
    });
    return values;
}

bool TimeExpressionMatches(const TimeFieldTexts& fields, const CurrentTimeFields& current)
{
    // Hour and minute first: they fail on most ticks.
    constexpr int kOrder[] = {1, 0, 4, 2, 3};
    for (int index : kOrder)
        if (!fieldHolds(fields[index], index, current[index]))
            return false;
    return true;
}
