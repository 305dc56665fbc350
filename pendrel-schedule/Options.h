// The inspector's command line: its options, read once, and its usage text.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace inspector {

inline constexpr const char* kProgram = "pendrel-schedule";

/// The text of --help.
extern const char* const kUsage;

struct Options {
  std::optional<std::string> file;
  std::optional<std::string> explain;
  bool json = false;
  bool help = false;
  bool version = false;
  bool strict = false;
  bool overview = false;
  bool verbose = false;
  bool week = false;
  // Local times as given: they are read once the zone is known, which may
  // be the systemd user manager's.
  std::optional<std::string> at;
  std::optional<std::string> from;
  std::optional<std::string> bundle;
  std::optional<std::string> journalDirectory;
  bool history = false;
  bool historyGiven = false;
  bool follow = false;
  bool notify = false;
  std::optional<std::string> job;
  std::optional<std::string> since;
  int count = 5;
};

/// ParseOptions - The options of `arguments` (the program's name left out),
/// or what is wrong with them, as one line for the usage error. Options that
/// exclude each other are refused here; a JOB after the options is kept.
std::variant<Options, std::string> ParseOptions(const std::vector<std::string>& arguments);

}  // namespace inspector
