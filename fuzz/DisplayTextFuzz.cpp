// Schedule bytes on their way to a person, a log or a script: for any input,
// escapeControls, QuoteForDisplay and outsideText give text with no control,
// bidi or zero-width character and only well-formed UTF-8; the log's escaping
// reads back to the input, so that no two names log alike; and JsonString
// gives one JSON string, itself well-formed UTF-8, that decodes to the input
// whenever the input was UTF-8.
#include "pendrel-schedule/Text.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "display text: %s\n", what);
  std::abort();
}

/// No C0 control, DEL or C1 control (U+0080 to U+009F), no bidi control or
/// zero-width character, and UTF-8 throughout.
void checkTerminalSafe(std::string_view text) {
  if (!platform::isValidUtf8(text)) fail("terminal text is not UTF-8");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) fail("a control reaches the terminal");
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      fail("a C1 control reaches the terminal");
    // U+200B-U+200F, U+202A-U+202E (E2 80 xx); U+2066-U+2069 (E2 81 xx); U+FEFF (EF BB BF).
    const std::string_view next = text.substr(i, 3);
    if (next.size() == 3 && c == 0xE2) {
      const auto b1 = static_cast<unsigned char>(next[1]), b2 = static_cast<unsigned char>(next[2]);
      if ((b1 == 0x80 && ((b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE))) ||
          (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9))
        fail("a bidi control or zero-width character reaches the terminal");
    }
    if (next == "\xef\xbb\xbf") fail("a zero-width no-break space reaches the terminal");
  }
}

/// Decodes a JSON string literal as a strict decoder would; aborts on
/// anything such a decoder refuses.
std::string decodeJson(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') fail("not one JSON string");
  const std::string_view body = literal.substr(1, literal.size() - 2);
  if (!platform::isValidUtf8(body)) fail("JSON is not UTF-8");
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20) fail("raw control in JSON");
    if (c == '"') fail("unescaped quote in JSON");
    if (c != '\\') {
      out += body[i];
      continue;
    }
    if (++i >= body.size()) fail("dangling backslash");
    if (body[i] == '"' || body[i] == '\\' || body[i] == '/') {
      out += body[i];
      continue;
    }
    // The short forms of JSON's escapes, as a JSON library writes them.
    constexpr std::string_view kShortForms = "b\bf\fn\nr\rt\t";
    bool shortForm = false;
    for (std::size_t k = 0; k < kShortForms.size(); k += 2)
      if (body[i] == kShortForms[k]) {
        out += kShortForms[k + 1];
        shortForm = true;
      }
    if (shortForm) continue;
    if (body[i] != 'u' || i + 4 >= body.size()) fail("unknown escape");
    unsigned long code = std::strtoul(std::string(body.substr(i + 1, 4)).c_str(), nullptr, 16);
    // Past the first plane, a pair: a high surrogate's escape, then a low one's.
    if (code >= 0xDC00 && code <= 0xDFFF) fail("a low surrogate alone");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (body.substr(i + 5, 2) != "\\u" || i + 10 >= body.size()) fail("a high surrogate alone");
      const unsigned long low = std::strtoul(std::string(body.substr(i + 7, 4)).c_str(), nullptr, 16);
      if (low < 0xDC00 || low > 0xDFFF) fail("a high surrogate without its low one");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    std::string encoded;
    if (code < 0x80) {
      encoded += static_cast<char>(code);
    } else if (code < 0x800) {
      encoded += static_cast<char>(0xC0 | (code >> 6));
      encoded += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      encoded += static_cast<char>(0xE0 | (code >> 12));
      encoded += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      encoded += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      encoded += static_cast<char>(0xF0 | (code >> 18));
      encoded += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      encoded += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      encoded += static_cast<char>(0x80 | (code & 0x3F));
    }
    out += encoded;
    i += 4;
  }
  return out;
}

/// Reads escapeUnambiguously's output back; aborts on what it never writes.
std::string unescapeLog(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
    if (kind == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
    if (digits == 0 || i + 2 + digits > text.size()) fail("unknown escape in the log's form");
    const unsigned long code = std::strtoul(std::string(text.substr(i + 2, digits)).c_str(), nullptr, 16);
    if (kind == 'x') {
      out += static_cast<char>(code);
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    i += 1 + digits;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTerminalSafe(platform::escapeControls(input));
  checkTerminalSafe(inspector::QuoteForDisplay(input));
  const std::string logged = platform::escapeUnambiguously(input);
  checkTerminalSafe(logged);
  if (unescapeLog(logged) != input) fail("the log's form does not read back");
  checkTerminalSafe(platform::outsideText(input));
  const std::string json = inspector::JsonString(input);
  checkTerminalSafe(json);
  const std::string decoded = decodeJson(json);
  if (platform::isValidUtf8(input) && decoded != input) fail("valid UTF-8 does not read back");
  return 0;
}
