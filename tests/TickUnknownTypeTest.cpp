// A build whose server type is 0 stops ticking for good at its first tick.
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace testing_support;

TEST(TickUnknownType, LogsOnceAndArmsNoTimer) {
  TempHome home;
  FakeSystem system;
  system.nows = {UtcInstant(2026, 12, 16, 10, 0, 30)};
  std::vector<std::string> lines;
  platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });

  ASSERT_EQ(GetServerTypeForCurrentApp(), 0);
  PDAppDelegate delegate(system);
  delegate.applicationDidFinishLaunching();

  EXPECT_THAT(lines, ::testing::ElementsAre("error: unknown app type"));
  EXPECT_TRUE(system.armedIntervals.empty());
  EXPECT_TRUE(system.launches.empty());
  // No schedule is read, so no folder is looked up or made.
  EXPECT_FALSE(std::filesystem::exists(home.dataHome()));
}
