// Texts from a schedule on their way out: into JSON, which must always parse,
// and into a command line shown for reading. Text for the terminal itself goes
// through platform::escapeControls.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace inspector {

/// Counted - The number and the noun that agrees with it; the plural adds
/// an "s".
///   (1, "field text") => "1 field text";  (0, "job") => "0 jobs"
std::string Counted(std::int64_t count, std::string_view noun);

/// The JSON documents' values: keys keep the order they are set in.
using Json = nlohmann::ordered_json;

/// The version of the JSON documents that --json prints: raised when a key
/// changes its meaning or goes; a key added keeps it.
inline constexpr int kJsonVersion = 1;

/// DumpJson - `document` as one line of JSON, built by nlohmann-json: every
/// character past ASCII, every control (DEL included) and so every hiding
/// character (bidi controls, zero-width characters) as \uNNNN, so that the
/// JSON shown on a terminal can neither drive nor reorder it; every byte
/// that is not part of well-formed UTF-8 replaced with U+FFFD, so that the
/// output parses with any strict decoder whatever the schedule holds.
std::string DumpJson(const Json& document);

/// JsonString - DumpJson of one string.
std::string JsonString(std::string_view text);

/// QuoteForDisplay - An argument as a POSIX shell would need it to read it
/// back as one word; only for display, nothing is ever run through a shell.
/// An argument holding controls, hiding characters or bytes that are not
/// UTF-8 takes the $'...' form with "\xNN" escapes, so that it never reaches
/// the terminal raw.
///   "--backup" => --backup;  "a b" => 'a b';  "it's" => 'it'\''s';  "" => ''
///   "a\nb" => $'a\x0ab'
std::string QuoteForDisplay(std::string_view argument);

}  // namespace inspector
