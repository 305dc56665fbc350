// The XML form, read with expat. Expat reports elements as events; the tree
// is built on an explicit stack of open containers, so nesting costs heap,
// never call depth. Expat handles the encodings (byte-order marks, declared
// encodings) and hands us UTF-8; it also refuses malformed UTF-8.
//
// The document type is tolerated but never acted upon: any entity
// declaration and any reference to an entity we do not know stops the
// parse, so neither external entities nor entity expansion bombs get in.

#include "platform/PropertyListReaders.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

namespace platform::plist::detail {
namespace {

enum class Element { Plist, Dict, Array, Key, String, Integer, Real, True, False, Date, Data, Unknown };

Element classify(const char* name) {
  switch (name[0]) {
    case 'a':
      return std::strcmp(name, "array") == 0 ? Element::Array : Element::Unknown;
    case 'd':
      if (std::strcmp(name, "dict") == 0) return Element::Dict;
      if (std::strcmp(name, "date") == 0) return Element::Date;
      return std::strcmp(name, "data") == 0 ? Element::Data : Element::Unknown;
    case 'f':
      return std::strcmp(name, "false") == 0 ? Element::False : Element::Unknown;
    case 'i':
      return std::strcmp(name, "integer") == 0 ? Element::Integer : Element::Unknown;
    case 'k':
      return std::strcmp(name, "key") == 0 ? Element::Key : Element::Unknown;
    case 'p':
      return std::strcmp(name, "plist") == 0 ? Element::Plist : Element::Unknown;
    case 'r':
      return std::strcmp(name, "real") == 0 ? Element::Real : Element::Unknown;
    case 's':
      return std::strcmp(name, "string") == 0 ? Element::String : Element::Unknown;
    case 't':
      return std::strcmp(name, "true") == 0 ? Element::True : Element::Unknown;
    default:
      return Element::Unknown;
  }
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

/// "42", "-7", "0x1F", "-0x10" => the integer; out of the int64 range => nullopt.
std::optional<std::int64_t> integerFromText(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negating in unsigned arithmetic keeps INT64_MIN free of overflow.
  return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

/// "1.5", "-2e3", "inf", "+infinity", "nan" => the number.
std::optional<double> realFromText(std::string_view text) {
  std::string_view s = trimmed(text);
  // from_chars takes a minus sign but no plus sign.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

/// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned daysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

/// "2026-01-02T03:04:05Z" => seconds since 2001-01-01 UTC. Trailing parts
/// may be left out ("2026-01Z"), as some writers do; they count as the start.
std::optional<Date> dateFromText(std::string_view text) {
  std::string_view s = trimmed(text);
  if (s.empty() || s.back() != 'Z') return std::nullopt;
  s.remove_suffix(1);
  // Year, then each of "-MM", "-DD", "THH", ":MM", ":SS" while text is left.
  static constexpr char kSeparator[] = {0, '-', '-', 'T', ':', ':'};
  unsigned field[6] = {0, 1, 1, 0, 0, 0};
  std::size_t pos = 0, i = 0;
  for (; i < 6 && pos < s.size(); ++i) {
    if (i > 0 && s[pos++] != kSeparator[i]) return std::nullopt;
    std::size_t width = i == 0 ? 4 : 2;
    if (s.size() - pos < width) return std::nullopt;
    unsigned v = 0;
    for (char c : s.substr(pos, width)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    field[i] = v;
    pos += width;
  }
  if (i == 0 || pos != s.size()) return std::nullopt;
  auto [year, month, day, hour, minute, second] = field;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Date{static_cast<double>(seconds) - kDateEpochOffset};
}

/// Base64 with white space anywhere => the bytes. Padding may be left out;
/// nothing but padding and white space may follow it.
std::optional<Data> base64FromText(std::string_view text) {
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  Data out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  unsigned count = 0, padding = 0;
  for (char c : text) {
    if (isXmlSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count % 4 == 0) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
    }
  }
  // Two or three symbols left over carry one or two more bytes; one carries none.
  unsigned rest = count % 4;
  if (rest == 1 || (padding > 0 && (rest < 2 || rest + padding != 4))) return std::nullopt;
  if (rest >= 2) out.push_back(static_cast<std::uint8_t>(bits >> (rest == 2 ? 4 : 10)));
  if (rest == 3) out.push_back(static_cast<std::uint8_t>(bits >> 2));
  return out;
}

bool isContainer(Element e) { return e == Element::Plist || e == Element::Dict || e == Element::Array; }

bool allWhitespace(std::string_view s) { return trimmed(s).empty(); }

/// An open container, and what it has had so far.
struct Frame {
  Element kind;
  bool hasKey = false;    // <dict>: a key waits for its value
  bool hasValue = false;  // <plist>: its one value came
};

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

/// Turns expat's element events into property-list events. Structure is
/// checked as each element opens, so the handler only ever sees a well-formed
/// sequence: a value in a dictionary follows its key, a <plist> holds one.
class XmlReader {
public:
  explicit XmlReader(Handler& handler) : handler_(handler) {}

  Result<void> read(std::string_view bytes);

private:
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**);
  static void XMLCALL onEnd(void* self, const XML_Char*);
  static void XMLCALL onText(void* self, const XML_Char* s, int len);
  static void XMLCALL onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*);
  static void XMLCALL onSkippedEntity(void* self, const XML_Char*, int);

  void start(Element e);
  void end();
  const char* openValue();
  const char* emitScalar();
  void check(bool ok, const char* why);
  void fail(const char* why) { check(false, why); }
  std::string where() const;

  Handler& handler_;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;  // open <dict> and <array>, not <plist>
  Element scalar_ = Element::Unknown;
  bool inScalar_ = false;
  bool hasRoot_ = false;
  std::string text_;
  bool failed_ = false;
  std::string why_;
};

/// "XML line 3, column 7" for where expat stands.
std::string XmlReader::where() const {
  return "XML line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser_) + 1);
}

/// Stops the parse at the first fault, of the file or of the handler (whose
/// `why` is null: it keeps its own reason).
void XmlReader::check(bool ok, const char* why) {
  if (ok || failed_) return;
  XML_StopParser(parser_, XML_FALSE);
  failed_ = true;
  if (why != nullptr) why_ = where() + ": " + why;
}

/// A value begins: it must have a place in the open container. The reason
/// when it has none.
const char* XmlReader::openValue() {
  if (frames_.empty()) {
    hasRoot_ = true;
    return nullptr;
  }
  Frame& top = frames_.back();
  switch (top.kind) {
    case Element::Dict:
      if (!top.hasKey) return "a value in a dictionary without its key";
      top.hasKey = false;
      return nullptr;
    case Element::Plist:
      if (top.hasValue) return "a second value in <plist>";
      top.hasValue = true;
      return nullptr;
    default:
      return nullptr;
  }
}

void XmlReader::start(Element e) {
  if (failed_) return;
  if (inScalar_) return fail("an element inside a scalar");
  if (e == Element::Unknown) return fail("unknown element");
  if (e == Element::Key) {
    // A key opens an entry of a dictionary that has no key waiting.
    if (frames_.empty() || frames_.back().kind != Element::Dict) return fail("<key> outside a dictionary");
    if (frames_.back().hasKey) return fail("two keys in a row");
  } else if (e == Element::Plist) {
    if (!frames_.empty() || hasRoot_) return fail("<plist> inside another value");
  } else if (const char* why = openValue()) {
    return fail(why);
  }
  if (!isContainer(e)) {
    scalar_ = e;
    inScalar_ = true;
    text_.clear();
    return;
  }
  if (e != Element::Plist) {
    if (++depth_ > kMaxDepth) return fail("nested deeper than 512");
    check(e == Element::Dict ? handler_.beginDictionary() : handler_.beginArray(), nullptr);
    if (failed_) return;
  }
  frames_.push_back(Frame{e});
}

void XmlReader::end() {
  if (failed_) return;
  if (inScalar_) {
    inScalar_ = false;
    if (scalar_ == Element::Key) {
      frames_.back().hasKey = true;
      return check(handler_.key(text_), nullptr);
    }
    if (const char* why = emitScalar()) fail(why);
    return;
  }
  Frame frame = frames_.back();
  frames_.pop_back();
  if (frame.kind == Element::Plist) {
    hasRoot_ = frame.hasValue;
    return check(hasRoot_, "<plist> without a value");
  }
  --depth_;
  if (frame.hasKey) return fail("a key without its value");
  check(handler_.endContainer(), nullptr);
}

/// Hands the scalar just closed to the handler; the reason when its text is
/// malformed, "" when the handler refused it.
const char* XmlReader::emitScalar() {
  const auto handed = [this](bool ok) -> const char* {
    if (!ok) check(false, nullptr);
    return nullptr;
  };
  switch (scalar_) {
    case Element::String:
      return handed(handler_.string(text_));
    case Element::Integer: {
      std::optional<std::int64_t> v = integerFromText(text_);
      return v ? handed(handler_.integer(*v)) : "not an integer in the 64-bit range";
    }
    case Element::Real: {
      std::optional<double> v = realFromText(text_);
      return v ? handed(handler_.real(*v)) : "not a real number";
    }
    case Element::Date: {
      std::optional<Date> v = dateFromText(text_);
      return v ? handed(handler_.date(*v)) : "not a date";
    }
    case Element::Data: {
      std::optional<Data> v = base64FromText(text_);
      return v ? handed(handler_.data(*v)) : "not base64 data";
    }
    case Element::True:
    case Element::False:
      return allWhitespace(text_) ? handed(handler_.boolean(scalar_ == Element::True)) : "text inside a boolean";
    default:
      return "unknown element";
  }
}

void XMLCALL XmlReader::onStart(void* self, const XML_Char* name, const XML_Char**) {
  static_cast<XmlReader*>(self)->start(classify(name));
}

void XMLCALL XmlReader::onEnd(void* self, const XML_Char*) {
  // Expat has already checked that the end tag matches the open element.
  static_cast<XmlReader*>(self)->end();
}

void XMLCALL XmlReader::onText(void* self, const XML_Char* s, int len) {
  auto* r = static_cast<XmlReader*>(self);
  if (r->failed_) return;
  std::string_view text(s, static_cast<std::size_t>(len));
  if (r->inScalar_) {
    r->text_.append(text);
  } else {
    r->check(allWhitespace(text), "text between elements");
  }
}

void XMLCALL XmlReader::onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<XmlReader*>(self)->fail("entity declarations are not read");
}

void XMLCALL XmlReader::onSkippedEntity(void* self, const XML_Char*, int) {
  static_cast<XmlReader*>(self)->fail("undefined entity");
}

int XMLCALL refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

Result<void> XmlReader::read(std::string_view bytes) {
  // A null encoding lets expat pick one from the byte-order mark or the
  // declaration; whatever it reads, it reports in UTF-8.
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
  if (!parser) return Error{"XML: no memory for the parser"};
  parser_ = parser.get();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, onStart, onEnd);
  XML_SetCharacterDataHandler(parser_, onText);
  XML_SetEntityDeclHandler(parser_, onEntityDecl);
  XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
  XML_SetExternalEntityRefHandler(parser_, refuseExternalEntity);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

  // The whole file in one call: expat parses it where it lies and copies
  // only an unfinished tail, which the final call never leaves.
  const XML_Status status = XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  if (failed_) return Error{why_};
  if (status != XML_STATUS_OK) return Error{where() + ": " + XML_ErrorString(XML_GetErrorCode(parser_))};
  if (!hasRoot_) return Error{"XML: no value"};
  return {};
}

}  // namespace

Result<void> readXml(std::string_view bytes, Handler& handler) {
  if (bytes.size() > kMaxFileSize) return Error{"larger than " + std::to_string(kMaxFileSize) + " bytes"};
  return XmlReader(handler).read(bytes);
}

}  // namespace platform::plist::detail
