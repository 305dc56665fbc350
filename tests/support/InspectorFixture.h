// What the inspector's tests share: a fixed instant, UTC and the C time
// locale, a temporary home, and the program run on argv with its output kept.
#pragma once

#include "pendrel-schedule/Run.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestLocales.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Wednesday 16 December 2026, 10:00:30 UTC.
inline const platform::Instant kWednesday = UtcInstant(2026, 12, 16, 10, 0, 30);

class InspectorTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    UseCTimeLocale();
  }
  TempHome home;
};

class InspectorProgramTest : public InspectorTest {
protected:
  int run(std::vector<std::string> arguments) {
    out.str("");
    err.str("");
    return inspector::RunInspector(arguments, out, err, kWednesday);
  }
  std::string writeFile(const std::string& content) {
    const std::string path = dir.path() + "/schedule.plist";
    std::ofstream(path) << content;
    return path;
  }
  TempFolder dir;
  std::ostringstream out, err;
};

}  // namespace testing_support
