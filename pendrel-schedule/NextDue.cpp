// Due times and clock changes, found on real instants as the tick meets them.
#include "pendrel-schedule/NextDue.h"

#include "Pendrel/TickTimeFields.h"
#include "pendrel-schedule/Civil.h"

#include <optional>

namespace inspector {

using namespace std::chrono;

namespace {

/// The values a field can hold, as bits (every field's range fits in 0-63),
/// asked of the matcher value by value: a field of many huge elements lists
/// millions of values, and a mask that missed one would skip a due minute.
using FieldMask = std::uint64_t;
constexpr FieldMask kAll = ~FieldMask{0};

FieldMask maskOf(const TimeFieldText& text, int fieldIndex) {
  if (text && *text == "*") return kAll;
  FieldMask mask = 0;
  for (std::int64_t value = 0; value < 64; ++value)
    if (TimeFieldLists(text, fieldIndex, value)) mask |= FieldMask{1} << value;
  return mask;
}

bool holds(FieldMask mask, int value) { return value >= 0 && value < 64 && (mask >> value & 1) != 0; }

/// The smallest value above `value` that the mask holds, below `end`.
std::optional<int> nextHeld(FieldMask mask, int value, int end) {
  for (int v = value + 1; v < end; ++v)
    if (holds(mask, v)) return v;
  return std::nullopt;
}

/// Local minutes from `local` to the next local minute that may hold; 0 when
/// this one may. Counted on the wall clock: a clock change in between is the
/// caller's to handle.
int minutesToSkip(const std::array<FieldMask, 5>& masks, const platform::LocalTimeFields& local) {
  const int toMidnight = (24 - local.hour) * 60 - local.minute;
  if (!holds(masks[3], local.month) || !holds(masks[2], local.dayOfMonth) || !holds(masks[4], local.weekday - 1))
    return toMidnight;
  auto toHour = [&](std::optional<int> hour) { return hour ? (*hour - local.hour) * 60 - local.minute : toMidnight; };
  if (!holds(masks[1], local.hour)) return toHour(nextHeld(masks[1], local.hour, 24));
  if (!holds(masks[0], local.minute)) {
    if (std::optional<int> minute = nextHeld(masks[0], local.minute, 60)) return *minute - local.minute;
    return toHour(nextHeld(masks[1], local.hour, 24));
  }
  return 0;
}

/// An instant with its local fields, so that each minute is looked up once.
struct Probe {
  platform::Instant instant;
  platform::LocalTimeFields local;
  minutes offset;
};

Probe probe(platform::Instant instant) {
  const platform::LocalTimeFields local = platform::localTimeFields(instant);
  const auto offset = round<minutes>(detail::CivilSeconds(local) - floor<seconds>(instant));
  return {instant, local, offset};
}

/// The first whole minute after `before` whose offset differs from its own;
/// `after` must have another offset. Clocks change on whole minutes.
Probe firstWithNewOffset(Probe before, Probe after) {
  while (after.instant - before.instant > minutes(1)) {
    const auto half = floor<minutes>((after.instant - before.instant) / 2);
    Probe middle = probe(before.instant + half);
    (middle.offset == before.offset ? before : after) = middle;
  }
  return after;
}

}  // namespace

minutes UtcOffsetAt(platform::Instant instant) { return probe(instant).offset; }

DueTime DueTimeAt(platform::Instant instant) {
  const Probe here = probe(instant);
  return {here.instant, here.local, here.offset};
}

std::vector<DueTime> NextDueTimes(const TimeFieldTexts& fields, platform::Instant from, platform::Instant until,
                                  int count) {
  std::vector<DueTime> due;
  std::array<FieldMask, 5> masks;
  for (int i = 0; i < 5; ++i) masks[i] = maskOf(fields[i], i);
  for (FieldMask mask : masks)
    if (mask == 0) return due;  // a field that lists no value it can hold

  Probe here = probe(ceil<minutes>(from));
  while (here.instant < until && static_cast<int>(due.size()) < count) {
    const int skip = minutesToSkip(masks, here.local);
    if (skip == 0) {
      if (TimeExpressionMatches(fields, TickTimeFields(here.local).view()))
        due.push_back({here.instant, here.local, here.offset});
      here = probe(here.instant + minutes(1));
      continue;
    }
    // The skip is counted on the wall clock; across a clock change the
    // wall-clock minutes between are not those, so go to the change itself
    // and count again from there.
    Probe there = probe(here.instant + minutes(skip));
    if (skip > 1 && there.offset != here.offset) there = firstWithNewOffset(here, there);
    here = there;
  }
  return due;
}

std::vector<ClockChange> ClockChanges(platform::Instant from, platform::Instant until) {
  std::vector<ClockChange> changes;
  Probe here = probe(floor<minutes>(from));
  while (here.instant < until) {
    Probe there = probe(here.instant + hours(24));
    if (there.offset != here.offset) {
      there = firstWithNewOffset(here, there);
      if (there.instant < until) changes.push_back({there.instant, here.offset, there.offset});
    }
    here = there;
  }
  return changes;
}

}  // namespace inspector
