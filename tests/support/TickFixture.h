// The minute tick driven at chosen instants through a scripted system: the
// fixture that the tick's tests share.
#pragma once

#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestLocales.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

inline const std::string kMainExecutable = "/P/Contents/MacOS/Dorvane for PostgreSQL";

class TickTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    UseCTimeLocale();
  }

  /// Runs one tick that starts at `start` and ends at `end`, with a new
  /// delegate or `delegate`.
  void tick(platform::Instant start, platform::Instant end, PDAppDelegate* delegate = nullptr) {
    system.nows = {start, end};
    system.nowCalls = 0;
    if (delegate != nullptr) return delegate->loadSchedule();
    PDAppDelegate(system).loadSchedule();
  }
  void tickAt(platform::Instant at) { tick(at, at); }

  TempHome home;
  FakeSystem system;
  std::vector<std::string> lines;            // the error lines' messages
  std::vector<platform::LogRecord> records;  // every line, with priority and fields
  platform::LogCapture capture{[this](const platform::LogRecord& record) {
    records.push_back(record);
    if (record.priority == platform::LogPriority::error) lines.push_back(record.message);
  }};
};

// Wednesday 16 December 2026, 10:00:30 UTC.
inline const platform::Instant kWednesday = UtcInstant(2026, 12, 16, 10, 0, 30);

}  // namespace testing_support
