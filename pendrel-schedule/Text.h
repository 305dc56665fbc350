// Texts from a schedule on their way out: into JSON, which must always parse,
// and into a command line shown for reading. Text for the terminal itself goes
// through platform::escapeControls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace inspector {

/// Counted - The number and the noun that agrees with it; the plural adds
/// an "s".
///   (1, "field text") => "1 field text";  (0, "job") => "0 jobs"
std::string Counted(std::int64_t count, std::string_view noun);

/// JsonString - A JSON string literal of `text`: quotes, backslashes,
/// controls (DEL and C1 included) and hiding characters (bidi controls,
/// zero-width characters; as \uNNNN, so that the JSON shown on a terminal
/// cannot reorder it) escaped, and every byte that is not part of
/// well-formed UTF-8 replaced with U+FFFD, so that the output parses with
/// any strict decoder whatever the schedule holds.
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
