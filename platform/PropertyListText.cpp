// The old text form:
//   { key = value; ... }   a dictionary; the ";" after the last entry may be left out
//   ( a, b, )              an array, with an optional trailing comma
//   <0fbd 7777>            data, as hex digits with white space anywhere
//   "..." or '...'         a quoted string with C-like escapes
//   abc_$+/:.-123          an unquoted string
// with // and /* */ comments. Every scalar is a string in this form. A file
// holding nothing (or only comments) is an empty dictionary, and a file of
// bare "key = value;" pairs (a strings file) is a dictionary too.
//
// The whole file must be UTF-8, comments included; it is checked once up
// front, so the scanner below can pass runs of bytes on without looking at
// them. The reader hands each value to the handler as soon as it has read
// it and builds nothing: an unquoted string, or a quoted one without
// escapes, goes out as a view into the input; only a string with escapes is
// assembled, in one scratch string that every such string reuses, and data
// in one scratch vector likewise. It descends recursively, one call level
// per container, and stops at kMaxDepth containers, so the call depth stays
// small and fixed.
//
// Whether a file is a strings file shows only after its first string: the
// reader looks past it for "=" before handing it out, as the one value of
// the file or as the first key of the dictionary that the file is.

#include "platform/PropertyListReaders.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <string>

namespace platform::plist::detail {
namespace {

/// The bytes that an unquoted string may hold.
constexpr auto kUnquoted = [] {
  std::array<bool, 256> t{};
  for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c : {'_', '$', '+', '/', ':', '.', '-'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isUnquotedChar(char c) { return kUnquoted[static_cast<unsigned char>(c)]; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Reads one file, handing its values to the handler as they are read.
/// Every member returns false at a fault or when the handler stops the read.
class TextReader {
public:
  TextReader(std::string_view text, Handler& handler)
      : handler_(handler), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<void> read();

private:
  bool skipSpace();
  bool atEnd() const { return p_ == end_; }
  bool value(std::size_t depth);
  bool entries(std::size_t depth, bool braced);
  bool entryValue(std::size_t depth, bool braced);
  bool array(std::size_t depth);
  bool data();
  bool string(std::string_view& out);
  bool quoted(std::string_view& out);
  bool escape();
  bool hex4(std::uint32_t& unit);
  bool fail(const char* why);

  Handler& handler_;
  const char* begin_;
  const char* p_;
  const char* end_;
  // Strings with escapes and data are assembled here. A view of scratch_ is
  // handed out before the next string is read, so one buffer serves all and
  // its capacity is kept from string to string.
  std::string scratch_;
  Data bytes_;
  std::string why_;  // empty when the handler stopped the read
};

/// Notes the first fault with its line ("text line 3: ..."); always false.
bool TextReader::fail(const char* why) {
  if (why_.empty()) why_ = "text line " + std::to_string(1 + std::count(begin_, p_, '\n')) + ": " + why;
  return false;
}

/// Skips white space and comments; false on an unterminated block comment.
bool TextReader::skipSpace() {
  while (p_ != end_) {
    if (isSpace(*p_)) {
      ++p_;
    } else if (*p_ == '/' && end_ - p_ >= 2 && p_[1] == '/') {
      while (p_ != end_ && *p_ != '\n') ++p_;
    } else if (*p_ == '/' && end_ - p_ >= 2 && p_[1] == '*') {
      std::string_view rest(p_ + 2, static_cast<std::size_t>(end_ - p_ - 2));
      std::size_t close = rest.find("*/");
      if (close == std::string_view::npos) return fail("unterminated comment");
      p_ += 2 + close + 2;
    } else {
      break;
    }
  }
  return true;
}

bool TextReader::value(std::size_t depth) {
  if (atEnd()) return fail("unexpected end");
  char c = *p_;
  if (c == '{' || c == '(') {
    if (depth >= kMaxDepth) return fail("nested deeper than 512");
    ++p_;
    if (c == '(') return handler_.beginArray() && array(depth + 1);
    return handler_.beginDictionary() && entries(depth + 1, true);
  }
  if (c == '<') return data();
  std::string_view text;
  return string(text) && handler_.string(text);
}

/// `key = value;` pairs up to "}" (braced) or to the end of the input, then
/// the end of the dictionary.
bool TextReader::entries(std::size_t depth, bool braced) {
  for (;;) {
    if (!skipSpace()) return false;
    if (braced ? !atEnd() && *p_ == '}' : atEnd()) {
      if (braced) ++p_;
      return handler_.endContainer();
    }
    std::string_view key;
    if (!string(key) || !skipSpace()) return false;
    if (atEnd() || *p_ != '=') return fail("expected \"=\"");
    ++p_;
    if (!handler_.key(key) || !entryValue(depth, braced)) return false;
  }
}

/// The value of an entry, its "=" read, and the ";" after it.
bool TextReader::entryValue(std::size_t depth, bool braced) {
  if (!skipSpace() || !value(depth) || !skipSpace()) return false;
  if (!atEnd() && *p_ == ';') {
    ++p_;
    return true;
  }
  // Entries need a ";" between them; only the last one may go without.
  return (braced ? !atEnd() && *p_ == '}' : atEnd()) || fail("expected \";\"");
}

bool TextReader::array(std::size_t depth) {
  for (;;) {
    if (!skipSpace()) return false;
    if (atEnd()) return fail("unterminated array");
    if (*p_ == ')') {
      ++p_;
      return handler_.endContainer();
    }
    if (!value(depth) || !skipSpace()) return false;
    if (atEnd()) return fail("unterminated array");
    if (*p_ == ',') {
      ++p_;
    } else if (*p_ != ')') {
      return fail("expected \",\" or \")\"");
    }
  }
}

bool TextReader::data() {
  ++p_;  // '<'
  bytes_.clear();
  int high = -1;
  for (; p_ != end_; ++p_) {
    if (*p_ == '>') {
      ++p_;
      // An odd count of digits leaves half a byte.
      return high < 0 ? handler_.data(bytes_) : fail("odd number of hex digits");
    }
    if (isSpace(*p_)) continue;
    int v = hexValue(*p_);
    if (v < 0) return fail("not a hex digit in data");
    if (high < 0) {
      high = v;
    } else {
      bytes_.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return fail("unterminated data");
}

/// A quoted or unquoted string; `out` views the input or scratch_.
bool TextReader::string(std::string_view& out) {
  if (atEnd()) return fail("unexpected end");
  if (*p_ == '"' || *p_ == '\'') return quoted(out);
  const char* start = p_;
  while (p_ != end_ && isUnquotedChar(*p_)) ++p_;
  if (p_ == start) return fail("expected a string");
  out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool TextReader::quoted(std::string_view& out) {
  char quote = *p_++;
  const char* run = p_;
  bool assembled = false;  // scratch_ holds the text before run
  while (p_ != end_) {
    if (*p_ == quote) {
      std::string_view tail(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      if (!assembled) {
        out = tail;
        return true;
      }
      scratch_.append(tail);
      out = scratch_;
      return true;
    }
    if (*p_ == '\\') {
      if (!assembled) scratch_.clear();
      assembled = true;
      scratch_.append(run, p_);
      ++p_;
      if (!escape()) return false;
      run = p_;
      continue;
    }
    ++p_;
  }
  return fail("unterminated string");
}

bool TextReader::hex4(std::uint32_t& unit) {
  if (end_ - p_ < 4) return fail("short \\U escape");
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hexValue(*p_++);
    if (v < 0) return fail("not a hex digit in a \\U escape");
    unit = unit << 4 | static_cast<std::uint32_t>(v);
  }
  return true;
}

/// One escape, the backslash already consumed, appended to scratch_.
bool TextReader::escape() {
  std::string& out = scratch_;
  if (atEnd()) return fail("unterminated string");
  char c = *p_;
  switch (c) {
    case 'a':
      out += '\a';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'v':
      out += '\v';
      break;
    case 'U':
    case 'u': {
      ++p_;
      std::uint32_t unit;
      if (!hex4(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("unpaired UTF-16 surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low;
        if (end_ - p_ < 2 || p_[0] != '\\' || (p_[1] != 'U' && p_[1] != 'u')) return fail("unpaired UTF-16 surrogate");
        p_ += 2;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired UTF-16 surrogate");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      appendUtf8(out, unit);
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        unsigned v = 0;
        for (int i = 0; i < 3 && p_ != end_ && *p_ >= '0' && *p_ <= '7'; ++i)
          v = v * 8 + static_cast<unsigned>(*p_++ - '0');
        // Octal escapes past 0x7F named characters of an old 8-bit set that
        // this reader does not carry; a guess would corrupt the text.
        if (v >= 0x80) return fail("octal escape past 0177");
        out += static_cast<char>(v);
        return true;
      }
      // Any other escaped character (\\, \", \' included) stands for itself.
      // Of a multi-byte character this takes the first byte; the rest follow
      // in the next run.
      out += c;
      break;
  }
  ++p_;
  return true;
}

Result<void> TextReader::read() {
  const auto done = [this](bool ok) -> Result<void> {
    if (ok) return {};
    return Error{why_};
  };
  if (!skipSpace()) return done(false);
  if (atEnd()) return done(handler_.beginDictionary() && handler_.endContainer());
  char c = *p_;
  if (c == '{' || c == '(' || c == '<')
    return done(value(0) && skipSpace() && (atEnd() || fail("text after the value")));
  // A string: the file's one value, or the first key of a strings file.
  std::string_view first;
  if (!string(first) || !skipSpace()) return done(false);
  if (atEnd()) return done(handler_.string(first));
  if (*p_ != '=') return done(fail("expected \"=\""));
  ++p_;
  // The dictionary of a strings file has no braces but is a container all
  // the same: it counts towards kMaxDepth as "{ ... }" would.
  return done(handler_.beginDictionary() && handler_.key(first) && entryValue(1, false) && entries(1, false));
}

}  // namespace

Result<void> readText(std::string_view bytes, Handler& handler) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!isValidUtf8(bytes)) return Error{"text: not UTF-8"};
  return TextReader(bytes, handler).read();
}

}  // namespace platform::plist::detail
