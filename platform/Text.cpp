/*
 * Both escape functions share one loop, which asks utf8SequenceLength for the next character's
 * length and hands that length to the classifiers and the decoder. Those check neither bounds nor
 * form, so the length they get must be a nonzero one found for the same text and offset.
 * Validation walks the text the same way but stops at the first malformed byte.
 */
#include "platform/Text.h"

#include <algorithm>

namespace platform {

// `at` must be below text.size(): the lead byte is read before any length check.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;  // a continuation byte, C0/C1 (overlong) or F5 and up
  }
  // The size test comes first, so byte(1) is read only when it exists. E0 80 80 fails here, its
  // second byte being below A0.
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool isControlCharacter(std::string_view text, std::size_t at, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead < 0x20 || lead == 0x7F;
  // U+0080 to U+009F are C2 80 to C2 9F.
  return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

char32_t codePointAt(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  // Indexed by length, the mask strips the lead's marker bits. C3 A9 gives 03, then 03 << 6 | 29 =
  // E9.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = byte(0) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) c = c << 6 | (byte(i) & 0x3F);
  return c;
}

bool isHidingCharacter(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

namespace {

std::string escape(std::string_view text, bool backslash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto appendHex = [](std::string& out, char32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[value >> shift & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0 || isControlCharacter(text, i, length)) {
      // A malformed byte has length 0 yet is written once; a C1 control writes both bytes, so C2
      // 9B becomes \xc2\x9b.
      for (std::size_t k = 0; k < std::max<std::size_t>(length, 1); ++k) {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(text[i + k]), 2);
      }
    } else if (length == 3 && isHidingCharacter(codePointAt(text, i, length))) {
      out += "\\u";
      // Four digits hold every hiding character, the highest being U+FEFF.
      appendHex(out, codePointAt(text, i, length), 4);
    } else if (backslash && text[i] == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(i, length));
    }
    // Length 0 still advances by one, or the loop would never end; ED A0 80 thus becomes three
    // escapes.
    i += std::max<std::size_t>(length, 1);
  }
  return out;
}

}  // namespace

std::string escapeControls(std::string_view text) { return escape(text, false); }

std::string escapeUnambiguously(std::string_view text) { return escape(text, true); }

}  // namespace platform
