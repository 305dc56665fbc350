// The agent's command line. The agent takes no arguments of its own: it is
// started by the session with none, and anything given is passed over. Only
// "--help" and "--version" are answered, so that a person who tries them
// learns what the program is without starting the jobs due this minute; and
// "--evaluated-minute=N" is what an agent that restarts itself in its
// upgraded executable hands on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// AnswerInformationOption - When an argument is "--help" or "--version"
/// (the first such one counts), prints the help or the version to `out` and
/// returns the exit status: 0, or 1 when the text could not be written.
/// nullopt for any other command line: the agent then runs.
///   {"Pendrel", "--version"}   => prints "Pendrel 0.1.0 (...)", 0
///   {"Pendrel", "-psn_0_42"}   => nullopt
std::optional<int> AnswerInformationOption(int argc, char** argv, std::FILE* out);

/// EvaluatedMinuteOption - The N of the last "--evaluated-minute=N" (minutes
/// since the epoch, the minute that the agent before a restart in the
/// upgraded executable evaluated); nullopt when there is none or N is no
/// whole number.
///   {"--evaluated-minute=29613680"}  => 29613680
///   {"--evaluated-minute=12x"}       => nullopt
std::optional<std::int64_t> EvaluatedMinuteOption(const std::vector<std::string>& arguments);

/// MinuteAfter - The whole number (minutes since the epoch) that follows
/// `prefix` in `text` up to its end; nullopt when `text` does not begin
/// with `prefix` or no such number follows. The agent hands a minute on in
/// its command line and in its lock file in this form.
///   "--evaluated-minute=29613680", "--evaluated-minute=" => 29613680
///   "evaluated 12x", "evaluated "                       => nullopt
std::optional<std::int64_t> MinuteAfter(std::string_view text, std::string_view prefix);

/// WithEvaluatedMinute - `arguments` without any "--evaluated-minute=", then
/// "--evaluated-minute=<minute>": the command line of the restarted agent,
/// which does not grow from one upgrade to the next.
std::vector<std::string> WithEvaluatedMinute(std::vector<std::string> arguments, std::int64_t minute);
