// The agent's command line. The agent takes no arguments of its own: it is
// started by the session with none, and anything given is passed over. Only
// "--help" and "--version" (and "-h", "-V") are answered, so that a person who tries them
// learns what the program is without starting the jobs due this minute.
#pragma once

#include <cstdio>
#include <optional>

/// AnswerInformationOption - When an argument is "--help" or "--version"
/// (or "-h", "-V")
/// (the first such one counts), prints the help or the version to `out` and
/// returns the exit status: 0, or 1 when the text could not be written.
/// nullopt for any other command line: the agent then runs.
///   {"Pendrel", "--version"}   => prints "Pendrel 0.1.0 (...)", 0
///   {"Pendrel", "-psn_0_42"}   => nullopt
std::optional<int> AnswerInformationOption(int argc, char** argv, std::FILE* out);
