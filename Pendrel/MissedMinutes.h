// Minutes that no tick evaluated: which local minutes went by between two
// ticks without a tick of their own, why, and which jobs were due in them.
// Nothing is started for such minutes; the agent only says what it skipped.
//
// The minutes between two ticks are the local readings of every minute
// instant strictly between the two ticks' minutes (so an hour that the
// clock shows twice counts twice), together with the local minutes that a
// growing UTC offset jumped over (the spring-forward hour, a change of
// zone), which no instant shows. Only the last kMissedMinutesWindow minute
// instants before the current tick count, however long the gap.
#pragma once

#include "Pendrel/LogLines.h"
#include "Pendrel/TimeExpression.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Schedule;

/// The clocks as a tick read them when it began (platform/Clock.h), the
/// wall clock first.
struct TickClocks {
  platform::Instant wall;
  std::chrono::nanoseconds monotonic{0};  // stands still while the machine sleeps
  std::chrono::nanoseconds bootTime{0};   // runs on while it sleeps
  platform::LocalTimeFields local;        // of `wall`, as the tick matched them
  std::string boot;  // platform::bootIdentity(), which the two above count in; empty when unknown
  bool operator==(const TickClocks&) const = default;
};

/// Why minutes went by unevaluated. Between two ticks of one boot, whichever
/// accounts for most of the gap of the three, comparing the clocks' advances:
///   asleep        the boot-time clock ran ahead of the monotonic one (suspend);
///   clockForward  the wall clock ran ahead of the boot-time one (a clock set
///                 forward), plus any growth of the UTC offset (spring forward);
///   late          the monotonic clock advanced more than the minute a timer
///                 waits: the agent was stopped or starved.
/// MissReason and its codes live with the log lines (Pendrel/LogLines.h).

/// The most minute instants looked at, however long the gap: 7 days.
inline constexpr int kMissedMinutesWindow = 7 * 24 * 60;

/// One local hour's share of the unevaluated minutes.
struct UnevaluatedHour {
  platform::LocalTimeFields hour;  // its date, hour, weekday and UTC offset; minute and second unused
  std::uint64_t minutes = 0;       // bit m: minute m of this hour went unevaluated
};

struct UnevaluatedMinutes {
  /// In the order the clock went through them; empty when no minute was
  /// skipped.
  std::vector<UnevaluatedHour> hours;
  MissReason reason = MissReason::late;
};

/// MinutesBetweenTicks - The local minutes that went by unevaluated between
/// the tick read as `previous` and the one read as `current`, with local
/// fields from `localTimeOf` (the tick's own). Empty when the current minute
/// follows the previous one, is the same or lies before it.
///   previous 10:00:01, current 10:03:01, same offset => 10:01, 10:02
///   previous 01:59:01 +0100, current 03:00:01 +0200  => 02:00 to 02:59
UnevaluatedMinutes MinutesBetweenTicks(const TickClocks& previous, const TickClocks& current,
                                       const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf);

/// MinuteAlone - One minute, as a tick read it, to report for `reason`.
UnevaluatedMinutes MinuteAlone(const platform::LocalTimeFields& minute, MissReason reason);

/// MissedRunsOf - How often `time` was due in the unevaluated minutes, by
/// the tick's matcher, and when first and last; nullopt when never.
/// Notes: the minute field is matched alone for each of its 60 values, then
/// each hour once with the minute field as "*": a 7-day gap costs a job 228
/// matches, not 10,080.
std::optional<MissedSpan> MissedRunsOf(const TimeFieldTexts& time, const UnevaluatedMinutes& minutes);

/// LogMissedJobs - One JobMissedLine (Pendrel/LogLines.h) per job of
/// `schedule` due in `minutes`. A minute that the clock jumped over carries
/// the offset before the jump.
/// `scheduleText` is the schedule's path as the log shows it.
void LogMissedJobs(const Schedule& schedule, std::string_view scheduleText, const UnevaluatedMinutes& minutes);
