// Text from outside the program (schedule contents, file names, reasons
// that carry them) on its way to a person: UTF-8 checks and the escaping
// that keeps a terminal or a log reader from taking any of it as a control
// sequence.
//
// Callers may rely on: nothing here allocates beyond its result, looks at a
// locale or fails; every function is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

/// utf8SequenceLength - The length of the well-formed UTF-8 character that
/// starts at `at` (1 for ASCII); 0 when the bytes there are none: a stray
/// continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short.
///   ("a", 0) => 1;  ("\xc3\xa9", 0) => 2;  ("\xed\xa0\x80", 0) => 0
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

/// isValidUtf8 - True when the whole of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

/// isControlCharacter - Whether the character of `length` bytes at `at` is
/// one that a terminal acts on: C0 (line breaks and tab included), DEL, or
/// C1 (U+0080 to U+009F).
bool isControlCharacter(std::string_view text, std::size_t at, std::size_t length);

/// escapeControls - `text` with every control character and every byte that
/// is not part of well-formed UTF-8 written as "\xNN"; the rest, backslashes
/// included, unchanged.
///   "a" ESC "[2Jb" => "a\x1b[2Jb";  "caf\xc3\xa9" => unchanged;  "\xff" => "\xff" (four characters)
std::string escapeControls(std::string_view text);

}  // namespace platform
