/*
 * Answers a help or version option with text built from the build's version string and the
 * identity of the current product. AnswerInformationOption scans the arguments, has HelpText or
 * VersionText compose the whole answer, and writes it to the caller's stream. A command line
 * without such an option prints nothing. Both texts fall back to placeholder words when the server
 * type has no entry in the identity table.
 */
#include "Pendrel/CommandLine.h"

#include "Pendrel/Identity.h"

#include <string>
#include <string_view>

#ifndef PENDREL_VERSION
#error "PENDREL_VERSION must be set by the build"
#endif

namespace {

std::string VersionText() {
  const ServerType type = GetServerTypeForCurrentApp();
  const std::optional<std::string> id = AppIDByServerType(type);
  return std::string("Pendrel ") + PENDREL_VERSION + " (" + AppNameByServerType(type).value_or("no product") + ", " +
         (id ? *id + ".Pendrel" : "no identifier") + ")\n";
}

std::string HelpText() {
  const std::string product = AppNameByServerType(GetServerTypeForCurrentApp()).value_or("no product");
  return "Usage: Pendrel [-h | --help | -V | --version]\n"
         "\n"
         "The background agent of " +
         product +
         ": once a minute it reads\n"
         "schedule.plist in the product data folder and starts the main\n"
         "application for each job due that minute, without waiting for it.\n"
         "One agent runs per schedule: a second one starts nothing and takes\n"
         "over at its next tick once the first has ended. Started at login by\n"
         "the systemd user unit pendrel.service or an autostart entry; its\n"
         "lines: journalctl --user -t Pendrel. Any argument other than those\n"
         "below is passed over.\n"
         "\n"
         "  -h, --help     print this help and exit\n"
         "  -V, --version  print the version and exit\n"
         "\n"
         "See Pendrel(1) and pendrel-schedule(1).\n";
}

}  // namespace

std::optional<int> AnswerInformationOption(int argc, char** argv, std::FILE* out) {
  // Index 0 is the program's name. Returning from inside the loop lets the first match win: "x -V
  // --help" prints the version.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool help = argument == "--help" || argument == "-h";
    if (!help && argument != "--version" && argument != "-V") continue;
    const std::string text = help ? HelpText() : VersionText();
    const bool written = std::fputs(text.c_str(), out) >= 0;
    // fputs may only fill the stream's buffer, so a full disk can first show at the flush; that is
    // why the flush counts towards the status too.
    return std::fflush(out) == 0 && written && !std::ferror(out) ? 0 : 1;
  }
  return std::nullopt;
}
