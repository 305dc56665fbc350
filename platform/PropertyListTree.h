// The tree that a property list is read into: two flat stores, its nodes
// and its texts, which a Tree owns; Value, Array and Dictionary are views
// into it, cheap to copy and valid while the tree lives (it may be moved
// meanwhile). Trees are made by the reader (PropertyList.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::plist {

/// A date, as seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double secondsSinceReference = 0;
  bool operator==(const Date&) const = default;
};

/// What a value is.
enum class Kind : std::uint8_t { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

namespace detail {

/// One value of a tree, 16 bytes. A text or data lies in the tree's bytes;
/// a container's children lie next to each other in the node store, a
/// dictionary's as key, value, key, value, sorted by key. Trivial: nodes are
/// copied and dropped as plain bytes.
struct Node {
  Kind kind;
  /// Bytes of a text or data; children of an array; entries of a dictionary.
  std::uint32_t size;
  /// The integer, the bits of a real or date, 0 or 1 for a boolean; where a
  /// text or data starts in the bytes; where the children start in the node
  /// store.
  std::uint64_t bits;
};
static_assert(std::is_trivial_v<Node> && sizeof(Node) == 16);

/// What a tree owns: its nodes and the bytes of its texts and data. It stays
/// where it is when its tree moves, and so do the views into it.
struct Store {
  std::vector<Node> nodes;
  std::string bytes;
};

}  // namespace detail

class Array;
class Dictionary;

/// Value - One value of a tree: a string, integer, real, boolean, date,
/// data, array or dictionary. A view, cheap to copy, valid while its Tree
/// lives (the tree may be moved meanwhile).
class Value {
public:
  Kind kind() const { return node_->kind; }

  /// Typed access: nullopt when the value is of another type. Texts are
  /// UTF-8 and views into the tree. A container comes as a view that is
  /// false when the value is of another type, so that it can be looped over
  /// straight from the call: for (Value item : value.array()).
  std::optional<std::string_view> string() const;
  std::optional<std::int64_t> integer() const;
  std::optional<double> real() const;
  std::optional<bool> boolean() const;
  std::optional<Date> date() const;
  std::optional<std::span<const std::uint8_t>> data() const;
  Array array() const;
  Dictionary dictionary() const;

private:
  friend class Array;
  friend class Dictionary;
  friend class Tree;
  Value(const detail::Store* store, const detail::Node* node) : store_(store), node_(node) {}
  std::string_view bytes() const { return {store_->bytes.data() + node_->bits, node_->size}; }

  const detail::Store* store_;
  const detail::Node* node_;
};

/// Array - The values of an array, in file order (a view, like Value); false
/// and empty when made by default, or from a value that is no array.
class Array {
public:
  class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    Iterator() = default;
    Value operator*() const { return Value(store_, node_); }
    Iterator& operator++() {
      ++node_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++node_;
      return before;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }

  private:
    friend class Array;
    Iterator(const detail::Store* store, const detail::Node* node) : store_(store), node_(node) {}
    const detail::Store* store_ = nullptr;
    const detail::Node* node_ = nullptr;
  };

  Array() = default;
  explicit operator bool() const { return store_ != nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// The value at `index` < size().
  Value operator[](std::size_t index) const { return Value(store_, first_ + index); }
  Iterator begin() const { return Iterator(store_, first_); }
  Iterator end() const { return Iterator(store_, first_ + size_); }

private:
  friend class Value;
  Array(const detail::Store* store, const detail::Node* first, std::size_t size)
      : store_(store), first_(first), size_(size) {}

  const detail::Store* store_ = nullptr;
  const detail::Node* first_ = nullptr;
  std::size_t size_ = 0;
};

/// Dictionary - Unique string keys, each with a value, kept sorted by key:
/// iteration is in key order and lookup is a binary search (a view, like
/// Value); false and empty when made by default, or from a value that is no
/// dictionary.
class Dictionary {
public:
  struct Entry {
    std::string_view key;
    Value value;
  };

  class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    Iterator() = default;
    Entry operator*() const { return Entry{Value(store_, node_).bytes(), Value(store_, node_ + 1)}; }
    Iterator& operator++() {
      node_ += 2;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      node_ += 2;
      return before;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }

  private:
    friend class Dictionary;
    Iterator(const detail::Store* store, const detail::Node* node) : store_(store), node_(node) {}
    const detail::Store* store_ = nullptr;
    const detail::Node* node_ = nullptr;
  };

  Dictionary() = default;
  explicit operator bool() const { return store_ != nullptr; }

  /// find - The value under `key`, or nullopt.
  std::optional<Value> find(std::string_view key) const;

  /// The number of (unique) keys.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Iteration in key order.
  Iterator begin() const { return Iterator(store_, first_); }
  Iterator end() const { return Iterator(store_, first_ + 2 * size_); }

private:
  friend class Value;
  Dictionary(const detail::Store* store, const detail::Node* first, std::size_t size)
      : store_(store), first_(first), size_(size) {}
  std::string_view keyAt(std::size_t index) const { return Value(store_, first_ + 2 * index).bytes(); }

  const detail::Store* store_ = nullptr;
  const detail::Node* first_ = nullptr;
  std::size_t size_ = 0;
};

inline std::optional<std::string_view> Value::string() const {
  if (node_->kind != Kind::String) return std::nullopt;
  return bytes();
}

inline Array Value::array() const {
  if (node_->kind != Kind::Array) return Array();
  return Array(store_, store_->nodes.data() + node_->bits, node_->size);
}

inline Dictionary Value::dictionary() const {
  if (node_->kind != Kind::Dictionary) return Dictionary();
  return Dictionary(store_, store_->nodes.data() + node_->bits, node_->size);
}

inline std::optional<std::int64_t> Value::integer() const {
  if (node_->kind != Kind::Integer) return std::nullopt;
  return static_cast<std::int64_t>(node_->bits);
}

inline std::optional<double> Value::real() const {
  if (node_->kind != Kind::Real) return std::nullopt;
  return std::bit_cast<double>(node_->bits);
}

inline std::optional<bool> Value::boolean() const {
  if (node_->kind != Kind::Boolean) return std::nullopt;
  return node_->bits != 0;
}

inline std::optional<Date> Value::date() const {
  if (node_->kind != Kind::Date) return std::nullopt;
  return Date{std::bit_cast<double>(node_->bits)};
}

inline std::optional<std::span<const std::uint8_t>> Value::data() const {
  if (node_->kind != Kind::Data) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes().data()), node_->size);
}

/// Tree - A whole property list: its values in two flat stores, so that
/// building it costs no allocation per value and dropping it a few frees.
/// Moving a tree keeps every view of it valid; it is not copied.
class Tree {
public:
  /// The empty dictionary.
  Tree();
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  /// The top value: the last node stored.
  Value root() const { return Value(store_.get(), &store_->nodes.back()); }

private:
  friend class TreeBuilder;
  explicit Tree(std::unique_ptr<detail::Store> store) : store_(std::move(store)) {}
  std::unique_ptr<detail::Store> store_;
};

}  // namespace platform::plist
