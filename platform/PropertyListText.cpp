// The old text form:
//   { key = value; ... }   a dictionary; the ";" after the last entry may be left out
//   ( a, b, )              an array, with an optional trailing comma
//   <0fbd 7777>            data, as hex digits with white space anywhere
//   "..." or '...'         a quoted string with C-like escapes
//   abc_$/:.-123           an unquoted string
// with // and /* */ comments. Every scalar is a string in this form. A file
// holding nothing (or only comments) is an empty dictionary, and a file of
// bare "key = value;" pairs (a strings file) is a dictionary too.
//
// The whole file must be UTF-8, comments included; it is checked once up
// front, so the scanner below can copy runs of bytes without looking at them.
// The reader descends recursively, one call level per container, and stops
// at kMaxDepth containers, so the call depth stays small and fixed.

#include "platform/PropertyListReaders.h"

namespace platform::plist::detail {
namespace {

bool isUnquotedChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '/' || c == ':' || c == '.' || c == '-';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class TextReader {
public:
  explicit TextReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> read();

private:
  bool skipSpace();
  bool atEnd() const { return p_ == end_; }
  bool value(std::size_t depth, Value& out);
  bool entries(std::size_t depth, bool braced);
  bool array(std::size_t depth);
  bool data(Data& out);
  bool string(std::string& out);
  bool quoted(std::string& out);
  bool escape(std::string& out);
  bool hex4(std::uint32_t& unit);

  const char* p_;
  const char* end_;
  // The children of the open containers, innermost last. Each container
  // takes its own off the end when it closes, in one exact allocation.
  std::vector<Value> values_;
  std::vector<Dictionary::Entry> entries_;
};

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
      if (close == std::string_view::npos) return false;
      p_ += 2 + close + 2;
    } else {
      break;
    }
  }
  return true;
}

bool TextReader::value(std::size_t depth, Value& out) {
  if (atEnd()) return false;
  char c = *p_;
  if (c == '{' || c == '(') {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (c == '(') {
      std::size_t start = values_.size();
      if (!array(depth + 1)) return false;
      out.storage().emplace<Array>(takeTail(values_, start));
      return true;
    }
    std::size_t start = entries_.size();
    if (!entries(depth + 1, true)) return false;
    out.storage().emplace<Dictionary>(takeTail(entries_, start));
    return true;
  }
  if (c == '<') return data(out.storage().emplace<Data>());
  return string(out.storage().emplace<std::string>());
}

/// `key = value;` pairs up to "}" (braced) or to the end of the input.
bool TextReader::entries(std::size_t depth, bool braced) {
  for (;;) {
    if (!skipSpace()) return false;
    if (braced && !atEnd() && *p_ == '}') {
      ++p_;
      return true;
    }
    if (!braced && atEnd()) return true;
    Dictionary::Entry entry;
    if (!string(entry.first) || !skipSpace() || atEnd() || *p_ != '=') return false;
    ++p_;
    if (!skipSpace() || !value(depth, entry.second) || !skipSpace()) return false;
    entries_.push_back(std::move(entry));
    if (!atEnd() && *p_ == ';') {
      ++p_;
    } else if (braced ? (atEnd() || *p_ != '}') : !atEnd()) {
      return false;  // entries need a ";" between them
    }
  }
}

bool TextReader::array(std::size_t depth) {
  for (;;) {
    if (!skipSpace() || atEnd()) return false;
    if (*p_ == ')') {
      ++p_;
      return true;
    }
    // Into a local first: the child's own children may grow values_.
    Value item;
    if (!value(depth, item) || !skipSpace() || atEnd()) return false;
    values_.push_back(std::move(item));
    if (*p_ == ',') {
      ++p_;
    } else if (*p_ != ')') {
      return false;
    }
  }
}

bool TextReader::data(Data& out) {
  ++p_;  // '<'
  int high = -1;
  for (; p_ != end_; ++p_) {
    if (*p_ == '>') {
      ++p_;
      return high < 0;  // an odd count of digits leaves half a byte
    }
    if (isSpace(*p_)) continue;
    int v = hexValue(*p_);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return false;
}

bool TextReader::string(std::string& out) {
  if (atEnd()) return false;
  if (*p_ == '"' || *p_ == '\'') return quoted(out);
  const char* start = p_;
  while (p_ != end_ && isUnquotedChar(*p_)) ++p_;
  if (p_ == start) return false;
  out.assign(start, p_);
  return true;
}

bool TextReader::quoted(std::string& out) {
  char quote = *p_++;
  const char* run = p_;
  while (p_ != end_) {
    if (*p_ == quote) {
      out.append(run, p_);
      ++p_;
      return true;
    }
    if (*p_ == '\\') {
      out.append(run, p_);
      ++p_;
      if (!escape(out)) return false;
      run = p_;
      continue;
    }
    ++p_;
  }
  return false;
}

bool TextReader::hex4(std::uint32_t& unit) {
  if (end_ - p_ < 4) return false;
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hexValue(*p_++);
    if (v < 0) return false;
    unit = unit << 4 | static_cast<std::uint32_t>(v);
  }
  return true;
}

/// One escape, the backslash already consumed.
bool TextReader::escape(std::string& out) {
  if (atEnd()) return false;
  char c = *p_;
  switch (c) {
  case 'a': out += '\a'; break;
  case 'b': out += '\b'; break;
  case 'f': out += '\f'; break;
  case 'n': out += '\n'; break;
  case 'r': out += '\r'; break;
  case 't': out += '\t'; break;
  case 'v': out += '\v'; break;
  case 'U':
  case 'u': {
    ++p_;
    std::uint32_t unit;
    if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || (p_[1] != 'U' && p_[1] != 'u')) return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return true;
  }
  default:
    if (c >= '0' && c <= '7') {
      unsigned v = 0;
      for (int i = 0; i < 3 && p_ != end_ && *p_ >= '0' && *p_ <= '7'; ++i) v = v * 8 + static_cast<unsigned>(*p_++ - '0');
      // Octal escapes past 0x7F named characters of an old 8-bit set that
      // this reader does not carry; a guess would corrupt the text.
      if (v >= 0x80) return false;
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

std::optional<Value> TextReader::read() {
  if (!skipSpace()) return std::nullopt;
  if (atEnd()) return Value(Dictionary());
  const char* start = p_;
  Value root;
  if (!value(0, root) || !skipSpace()) return std::nullopt;
  if (atEnd()) return root;
  // "key = value;" at the top: read it all again as a dictionary's entries.
  if (*p_ != '=' || !root.string()) return std::nullopt;
  p_ = start;
  if (!entries(0, false)) return std::nullopt;
  return Value(Dictionary(takeTail(entries_, 0)));
}

}  // namespace

namespace {
std::optional<Value> parseText(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!isValidUtf8(bytes)) return std::nullopt;
  return TextReader(bytes).read();
}

}  // namespace

bool readText(std::string_view bytes, Handler& handler) {
  std::optional<Value> root = parseText(bytes);
  return root && visit(*root, handler);
}

}  // namespace platform::plist::detail
