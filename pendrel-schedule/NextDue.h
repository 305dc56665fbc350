// Due times and clock changes, found on real instants as the tick meets
// them: one real instant per minute, its local fields taken with
// platform::localTimeFields and matched with TimeExpressionMatches.
#pragma once

#include "Pendrel/TimeExpression.h"
#include "platform/Clock.h"

#include <chrono>
#include <vector>

namespace inspector {

/// A due time: the instant and its local fields as the tick would see them.
struct DueTime {
  platform::Instant instant;
  platform::LocalTimeFields local;
  /// Local time minus UTC at that instant.
  std::chrono::minutes utcOffset{0};
};

/// NextDueTimes - Up to `count` due minutes of `fields`, from the first whole
/// minute at or after `from`, before `until`, in the order the tick meets them.
/// A minute that the local clock repeats is due again on its second pass.
///   {"30","*/6","*","*","*"}, 2026-12-16 10:00:30 UTC, TZ=UTC, count 2
///     => 12:30, 18:30
std::vector<DueTime> NextDueTimes(const TimeFieldTexts& fields, platform::Instant from, platform::Instant until,
                                  int count);

/// UtcOffsetAt - Local wall-clock time minus UTC at `instant`.
std::chrono::minutes UtcOffsetAt(platform::Instant instant);

/// DueTimeAt - `instant` with its local fields and offset, as the tick
/// would see it.
DueTime DueTimeAt(platform::Instant instant);

/// A change of the local clock's offset from UTC.
struct ClockChange {
  /// The first instant with the new offset.
  platform::Instant at;
  std::chrono::minutes before{0};
  std::chrono::minutes after{0};
};

/// ClockChanges - The offset changes in [from, until), to the minute.
std::vector<ClockChange> ClockChanges(platform::Instant from, platform::Instant until);

}  // namespace inspector
