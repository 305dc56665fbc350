#include "pendrel-schedule/Text.h"

#include "platform/PropertyList.h"

#include <cstdio>

namespace inspector {

namespace {

/// Whether the character at `at`, `length` bytes long, is one that a
/// terminal acts on.
bool isControl(std::string_view text, std::size_t at, std::size_t length) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (length == 1) return c < 0x20 || c == 0x7F;
  // U+0080 to U+009F: C2 80 to C2 9F.
  return length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

std::string hexByte(unsigned char c, const char* format) {
  char text[8];
  std::snprintf(text, sizeof text, format, c);
  return text;
}

/// Walks `text` one character (or one stray byte) at a time: `plain` for
/// printable characters, `escape` for the rest, with the byte and its
/// code point when it has one.
template <typename Plain, typename Escape>
void walk(std::string_view text, Plain plain, Escape escape) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) {
      escape(text.substr(i, 1), false);
      ++i;
    } else if (isControl(text, i, length)) {
      escape(text.substr(i, length), true);
      i += length;
    } else {
      plain(text.substr(i, length));
      i += length;
    }
  }
}

}  // namespace

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  // The project's one validator decides; the lead byte only says which
  // length to ask it about.
  const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  return platform::plist::isValidUtf8(text.substr(at, length)) ? length : 0;
}

std::string ForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk(
      text, [&](std::string_view piece) { out += piece; },
      [&](std::string_view piece, bool) {
        for (char c : piece) out += hexByte(static_cast<unsigned char>(c), "\\x%02x");
      });
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  walk(
      text,
      [&](std::string_view piece) {
        if (piece == "\"" || piece == "\\") out += '\\';
        out += piece;
      },
      [&](std::string_view piece, bool isCharacter) {
        if (!isCharacter) {
          out += "\\ufffd";
          return;
        }
        // A control: one byte below 0x80, or C2 xx for U+0080 to U+009F.
        const auto code = static_cast<unsigned char>(piece.size() == 1 ? piece[0] : piece[1]);
        out += hexByte(code, "\\u%04x");
      });
  return out + "\"";
}

std::string QuoteForDisplay(std::string_view argument) {
  const bool plain = !argument.empty() && argument.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                     "0123456789_-+=/.,:@%") == std::string_view::npos;
  if (plain) return std::string(argument);
  if (ForTerminal(argument) != argument) {
    std::string quoted = "$'";
    walk(
        argument,
        [&](std::string_view piece) {
          if (piece == "'" || piece == "\\") quoted += '\\';
          quoted += piece;
        },
        [&](std::string_view piece, bool) {
          for (char c : piece) quoted += hexByte(static_cast<unsigned char>(c), "\\x%02x");
        });
    return quoted + "'";
  }
  std::string quoted = "'";
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace inspector
