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

/// codePointAt - The code point of the well-formed character of `length`
/// bytes at `at` (as utf8SequenceLength found it).
char32_t codePointAt(std::string_view text, std::size_t at, std::size_t length);

/// isHidingCharacter - Whether `c` is a bidirectional control or a zero-width
/// character, which a terminal shows as nothing yet which can reorder or hide
/// the text around it: U+200B to U+200F, U+202A to U+202E, U+2066 to U+2069
/// and U+FEFF.
bool isHidingCharacter(char32_t c);

/// escapeControls - `text` for a terminal: every control character and every
/// byte that is not part of well-formed UTF-8 written as "\xNN", every hiding
/// character as "\uNNNN"; the rest, backslashes included, unchanged.
///   "a" ESC "[2Jb" => "a\x1b[2Jb";  "caf\xc3\xa9" => unchanged;  "\xff" => "\xff" (four characters)
///   "abc" U+202E "fdp.exe" => "abc\u202efdp.exe"
std::string escapeControls(std::string_view text);

/// escapeUnambiguously - escapeControls, and a backslash written as "\\", so
/// that no two texts escape alike: the four characters "\x1b" and an ESC
/// differ.
///   "a\b" => "a\\b";  "\x1b" (four characters) => "\\x1b";  ESC => "\x1b"
std::string escapeUnambiguously(std::string_view text);

}  // namespace platform
