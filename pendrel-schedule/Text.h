// Texts from a schedule on their way out: to a terminal, which must not take
// any of it as a control sequence, and into JSON, which must always parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace inspector {

/// Utf8SequenceAt - The length of the well-formed UTF-8 sequence that starts
/// at `at` (1 for ASCII); 0 when the bytes there are not one (a stray
/// continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);

/// ForTerminal - `text` with every byte a terminal may act on written as
/// "\xNN": C0 controls (newline and tab included), DEL, the C1 controls
/// U+0080 to U+009F, and bytes that are not UTF-8. The rest, backslashes
/// included, is unchanged.
///   "a\x1b[31mb" => "a\x1b[31mb" (with a backslash, "x", "1", "b" for ESC)
///   "caf\xc3\xa9" => unchanged;  "\xff" => "\xff" (four characters)
std::string ForTerminal(std::string_view text);

/// JsonString - A JSON string literal of `text`: quotes, backslashes and
/// controls (DEL and C1 included) escaped, and every byte that is not part
/// of well-formed UTF-8 replaced with U+FFFD, so that the output parses with
/// any strict decoder whatever the schedule holds.
std::string JsonString(std::string_view text);

/// QuoteForDisplay - An argument as a POSIX shell would need it to read it
/// back as one word; only for display, nothing is ever run through a shell.
/// An argument holding controls or bytes that are not UTF-8 takes the $'...'
/// form with "\xNN" escapes, so that it never reaches the terminal raw.
///   "--backup" => --backup;  "a b" => 'a b';  "it's" => 'it'\''s';  "" => ''
///   "a\nb" => $'a\x0ab'
std::string QuoteForDisplay(std::string_view argument);

}  // namespace inspector
