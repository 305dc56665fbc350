// Schedule bytes on their way to a person or a script: for any input,
// escapeControls and QuoteForDisplay give text with no control character and
// only well-formed UTF-8, and JsonString gives one JSON string, itself
// well-formed UTF-8, that decodes to the input whenever the input was UTF-8.
#include "pendrel-schedule/Text.h"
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

/// No C0 control, DEL or C1 control (U+0080 to U+009F), and UTF-8 throughout.
void checkTerminalSafe(std::string_view text) {
  if (!platform::isValidUtf8(text)) fail("terminal text is not UTF-8");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) fail("a control reaches the terminal");
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      fail("a C1 control reaches the terminal");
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
    if (body[i] == '"' || body[i] == '\\') {
      out += body[i];
      continue;
    }
    if (body[i] != 'u' || i + 4 >= body.size()) fail("unknown escape");
    const unsigned long code = std::strtoul(std::string(body.substr(i + 1, 4)).c_str(), nullptr, 16);
    if (code >= 0xD800 && code <= 0xDFFF) fail("a surrogate escape");
    std::string encoded;
    if (code < 0x80) {
      encoded += static_cast<char>(code);
    } else if (code < 0x800) {
      encoded += static_cast<char>(0xC0 | (code >> 6));
      encoded += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      encoded += static_cast<char>(0xE0 | (code >> 12));
      encoded += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      encoded += static_cast<char>(0x80 | (code & 0x3F));
    }
    out += encoded;
    i += 4;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTerminalSafe(platform::escapeControls(input));
  checkTerminalSafe(inspector::QuoteForDisplay(input));
  const std::string decoded = decodeJson(inspector::JsonString(input));
  if (platform::isValidUtf8(input) && decoded != input) fail("valid UTF-8 does not read back");
  return 0;
}
