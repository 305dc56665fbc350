#include "Pendrel/CommandLine.h"

#include "Pendrel/PDAppDelegate.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#ifndef PENDREL_VERSION
#error "PENDREL_VERSION must be set by the build"
#endif

namespace {

constexpr std::string_view kEvaluatedMinute = "--evaluated-minute=";

std::string VersionText() {
  const ServerType type = GetServerTypeForCurrentApp();
  const std::optional<std::string> id = AppIDByServerType(type);
  return std::string("Pendrel ") + PENDREL_VERSION + " (" + AppNameByServerType(type).value_or("no product") + ", " +
         (id ? *id + ".Pendrel" : "no identifier") + ")\n";
}

std::string HelpText() {
  const std::string product = AppNameByServerType(GetServerTypeForCurrentApp()).value_or("no product");
  return "Usage: Pendrel [--help | --version]\n"
         "\n"
         "The background agent of " +
         product +
         ": once a minute it reads\n"
         "schedule.plist in the product data folder and starts the main\n"
         "application for each job due that minute. One agent runs per user\n"
         "and product; a second one leaves at once. Started at login by the\n"
         "systemd user unit pendrel.service; any argument other than the two\n"
         "below is passed over.\n"
         "\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n"
         "\n"
         "See Pendrel(1) and pendrel-schedule(1).\n";
}

}  // namespace

std::optional<int> AnswerInformationOption(int argc, char** argv, std::FILE* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument != "--help" && argument != "--version") continue;
    const std::string text = argument == "--help" ? HelpText() : VersionText();
    const bool written = std::fputs(text.c_str(), out) >= 0;
    return std::fflush(out) == 0 && written && !std::ferror(out) ? 0 : 1;
  }
  return std::nullopt;
}

std::optional<std::int64_t> MinuteAfter(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = text.substr(prefix.size());
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> EvaluatedMinuteOption(const std::vector<std::string>& arguments) {
  std::optional<std::int64_t> minute;
  for (const std::string& argument : arguments)
    if (argument.starts_with(kEvaluatedMinute)) minute = MinuteAfter(argument, kEvaluatedMinute);
  return minute;
}

std::vector<std::string> WithEvaluatedMinute(std::vector<std::string> arguments, std::int64_t minute) {
  std::erase_if(arguments, [](const std::string& argument) { return argument.starts_with(kEvaluatedMinute); });
  arguments.push_back(std::string(kEvaluatedMinute) + std::to_string(minute));
  return arguments;
}
