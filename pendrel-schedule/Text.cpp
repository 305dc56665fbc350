/*
 * Turns values into text for output: counted nouns, one-line JSON and shell words. QuoteForDisplay
 * tries the bare form first, then chooses between $'...' and plain single quotes. Only the $'...'
 * form goes through walk, which cuts the text into pieces and hands each to one of two callbacks.
 * No state is kept between calls.
 */
#include "pendrel-schedule/Text.h"

#include "platform/Text.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace inspector {

namespace {

std::string hexByte(unsigned c, const char* format) {
  char text[8];
  std::snprintf(text, sizeof text, format, c);
  return text;
}

/// Walks `text` one character (or one stray byte) at a time: `plain` for
/// printable characters, `escape` for the rest (controls, hiding characters,
/// stray bytes), with whether the piece is a character.
template <typename Plain, typename Escape>
void walk(std::string_view text, Plain plain, Escape escape) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = platform::utf8SequenceLength(text, i);
    if (length == 0) {
      escape(text.substr(i, 1), false);
      // Skips one byte only, so a well-formed character right after a stray byte is still
      // recognised.
      ++i;
    } else if (platform::isControlCharacter(text, i, length) ||
               platform::isHidingCharacter(platform::codePointAt(text, i, length))) {
      escape(text.substr(i, length), true);
      i += length;
    } else {
      plain(text.substr(i, length));
      i += length;
    }
  }
}

}  // namespace

std::string Counted(std::int64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string DumpJson(const Json& document) {
  // ensure_ascii escapes DEL and everything past it too.
  return document.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string JsonString(std::string_view text) { return DumpJson(Json(std::string(text))); }

std::string QuoteForDisplay(std::string_view argument) {
  // Without the empty check, "" would pass as plain and vanish from the command line.
  const bool plain = !argument.empty() && argument.find_first_not_of(
                                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-+=/.,:@%") == std::string_view::npos;
  if (plain) return std::string(argument);
  if (platform::escapeControls(argument) != argument) {
    std::string quoted = "$'";
    walk(
        argument,
        [&](std::string_view piece) {
          if (piece == "'" || piece == "\\") quoted += '\\';
          quoted += piece;
        },
        [&](std::string_view piece, bool) {
          // The cast keeps bytes from 0x80 up from sign-extending where char is signed: 0xff gives
          // \xff.
          for (char c : piece) quoted += hexByte(static_cast<unsigned char>(c), "\\x%02x");
        });
    return quoted + "'";
  }
  std::string quoted = "'";
  // A quote cannot be escaped inside single quotes, so each one closes the string, adds \' and
  // reopens it.
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace inspector
