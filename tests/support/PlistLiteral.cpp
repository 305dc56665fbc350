/*
 * Turns literals into trees and trees into text, so that a test can compare an expected property
 * list with a parsed one as two strings. A literal is walked recursively as a stream of handler
 * events, the tree builder collects these, and the resulting tree is rendered by a second
 * recursion.
 */
#include "tests/support/PlistLiteral.h"

#include <cstdio>
#include <span>

namespace testing_support::literal {

namespace plist = platform::plist;

namespace {

// Each container's begin call is matched by one endContainer() after its children, and a key comes
// directly before its value. An empty array is therefore just beginArray(), endContainer().
void feed(const Value& value, plist::Handler& handler) {
  struct Feeder {
    plist::Handler& handler;
    void operator()(const std::string& s) const { handler.string(s); }
    void operator()(std::int64_t i) const { handler.integer(i); }
    void operator()(double d) const { handler.real(d); }
    void operator()(bool b) const { handler.boolean(b); }
    void operator()(plist::Date d) const { handler.date(d); }
    void operator()(const Data& d) const { handler.data(std::span<const std::uint8_t>(d)); }
    void operator()(const Array& a) const {
      handler.beginArray();
      for (const Value& item : a) feed(item, handler);
      handler.endContainer();
    }
    void operator()(const Dictionary& d) const {
      handler.beginDictionary();
      for (const Entry& entry : d.entries) {
        handler.key(entry.key);
        feed(entry.value, handler);
      }
      handler.endContainer();
    }
  };
  std::visit(Feeder{handler}, value.storage);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

plist::Tree Build(const Value& value) {
  plist::TreeBuilder builder;
  feed(value, builder);
  // Dereferenced unchecked: this relies on feed() having delivered exactly one complete root
  // value.
  return std::move(*builder.take());
}

std::string Describe(plist::Value value) {
  // Large enough for each use below: %.17g yields at most 24 characters for a finite double, and
  // "date()" adds six.
  char number[64];
  switch (value.kind()) {
    case plist::Kind::String:
      return quoted(*value.string());
    case plist::Kind::Integer:
      return std::to_string(*value.integer());
    case plist::Kind::Real:
      // 17 significant digits keep different finite doubles apart, and the suffix keeps a real 1
      // ("1r") from equalling an integer 1 ("1").
      std::snprintf(number, sizeof number, "%.17gr", *value.real());
      return number;
    case plist::Kind::Boolean:
      return *value.boolean() ? "true" : "false";
    case plist::Kind::Date:
      std::snprintf(number, sizeof number, "date(%.17g)", value.date()->secondsSinceReference);
      return number;
    case plist::Kind::Data: {
      std::string out = "<";
      const std::span<const std::uint8_t> bytes = *value.data();
      for (std::uint8_t byte : bytes) {
        // Padded to two digits, so bytes 1 and 35 give "0123", not "123".
        std::snprintf(number, sizeof number, "%02x", byte);
        out += number;
      }
      return out + ">";
    }
    case plist::Kind::Array: {
      std::string out = "(";
      const char* separator = "";
      for (plist::Value item : value.array()) {
        out += separator + Describe(item);
        separator = ", ";
      }
      return out + ")";
    }
    case plist::Kind::Dictionary: {
      std::string out = "{";
      for (const auto& [key, item] : value.dictionary()) out += quoted(key) + " = " + Describe(item) + "; ";
      return out + "}";
    }
  }
  return "?";
}

// The temporary tree lives until the full expression ends, so it outlasts the rendering of its
// root.
std::string Describe(const Value& value) { return Describe(Build(value).root()); }

}  // namespace testing_support::literal
