// The schedule files that the benchmarks read: the same generator
// (bench/make_schedules.py) writes them for every benchmark and for
// bench/compare, so that all of them time the same bytes.
#pragma once

#include "platform/PropertyList.h"

#include <string>

namespace bench_support {

/// BenchScheduleFile - The path of the schedule of `jobs` jobs in `form`,
/// written on first use into a temporary folder that goes when the program
/// ends; "" when it could not be written.
const std::string& BenchScheduleFile(platform::plist::Format form, int jobs);

/// A fresh temporary folder, removed with everything in it when it goes.
class BenchFolder {
public:
  explicit BenchFolder(const char* prefix = "pendrel-bench");
  ~BenchFolder();
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  /// "" when the folder could not be made.
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

}  // namespace bench_support
