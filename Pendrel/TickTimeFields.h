// The current time fields of one instant as the tick forms them for the time
// expression module: the one place where local time becomes field texts.
#pragma once

#include "Pendrel/TimeExpression.h"
#include "platform/Clock.h"

#include <array>
#include <string>

/// The five current time fields of one instant: minute, hour, day of month,
/// month and day of week 0 to 6 counted from the locale's first day, as
/// decimal texts without leading zeros.
///   10:05 on 16 December, weekday 4 => {"5", "10", "16", "12", "3"}
class TickTimeFields {
public:
  explicit TickTimeFields(const platform::LocalTimeFields& local)
      : texts_{std::to_string(local.minute), std::to_string(local.hour), std::to_string(local.dayOfMonth),
               std::to_string(local.month), std::to_string(local.weekday - 1)} {}

  /// Views into this object, for TimeExpressionMatches.
  CurrentTimeFields view() const { return {texts_[0], texts_[1], texts_[2], texts_[3], texts_[4]}; }

private:
  std::array<std::string, 5> texts_;
};
