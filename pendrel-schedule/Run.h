// The whole program: options, finding and reading the schedule, the report.
#pragma once

#include "pendrel-schedule/Locale.h"
#include "platform/Clock.h"

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace inspector {

/// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNeverDue = 1;
inline constexpr int kExitUnreadable = 2;
inline constexpr int kExitWarnings = 3;
inline constexpr int kExitUsage = 64;

/// Where the program reads and writes besides files.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  /// Whether `out` goes to a terminal.
  bool outIsTerminal = false;
  /// How wide `out` is (OutputColumns).
  int columns = 80;
  /// The systemd user manager's environment (QueryManagerEnvironment);
  /// nullopt without a manager.
  std::function<std::optional<std::string>()> managerEnvironment = QueryManagerEnvironment;
};

/// OutputColumns - How wide output to `fd` may be: the terminal's width when
/// `fd` is a terminal that tells it, else COLUMNS when that is a positive
/// number, else 80.
int OutputColumns(int fd);

/// RunInspector - The whole program: options, reading, report. Writes the
/// report to `console.out` and problems to `console.err`; returns the exit
/// status. The options are those of getopt_long, described by --help.
int RunInspector(const std::vector<std::string>& arguments, const Console& console, platform::Instant now);

/// The same with no standard input, output that is no terminal, and no
/// systemd user manager asked.
int RunInspector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 platform::Instant now);

}  // namespace inspector
