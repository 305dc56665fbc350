// Property lists written out in tests. An expected tree is a literal, built
// through the same TreeBuilder that the readers feed, so a literal
// dictionary is sorted and keeps the last of repeated keys as a read one
// does. Trees compare as the text that Describe gives, which also makes a
// failure readable.
#pragma once

#include "platform/PropertyList.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace testing_support::literal {

class Value;
struct Entry;

using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;

/// Entries as written: in any order, keys possibly repeated.
struct Dictionary {
  Dictionary() = default;
  explicit Dictionary(std::vector<Entry> entries);
  // Defined once Entry is complete: clang asks for the destructor of
  // std::vector<Entry> where Value's variant names Dictionary.
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();
  std::vector<Entry> entries;
};

class Value {
public:
  using Storage = std::variant<std::string, std::int64_t, double, bool, platform::plist::Date, Data, Array, Dictionary>;

  Value() : storage(std::string()) {}
  /// Any of the alternatives: Value("text"), Value(std::int64_t{1}), Value(Array{}).
  template <typename T>
  requires std::is_constructible_v<Storage, T&&> Value(T&& v) : storage(std::forward<T>(v)) {}

  Storage storage;
};

struct Entry {
  std::string key;
  Value value;
};

inline Dictionary::Dictionary(std::vector<Entry> entries) : entries(std::move(entries)) {}
inline Dictionary::Dictionary(const Dictionary&) = default;
inline Dictionary::Dictionary(Dictionary&&) noexcept = default;
inline Dictionary& Dictionary::operator=(const Dictionary&) = default;
inline Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
inline Dictionary::~Dictionary() = default;

/// dict({{"key", value}, ...}): a dictionary literal, its entries as written.
inline Dictionary dict(std::vector<Entry> entries) { return Dictionary(std::move(entries)); }

/// Build - The tree of `value`, made through plist::TreeBuilder.
platform::plist::Tree Build(const Value& value);

/// Describe - A tree's value as one line of text: strings quoted (with \n,
/// \t, \" and \\ escaped), integers plain, reals with a trailing "r", dates
/// as "date(seconds)", data as "<hex>", arrays "(a, b)", dictionaries
/// "{k = v; }" in key order.
std::string Describe(platform::plist::Value value);
/// The same for a literal, as its tree describes it.
std::string Describe(const Value& value);

}  // namespace testing_support::literal
