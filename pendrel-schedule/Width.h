// How many terminal columns text takes, by the C library's wcwidth under a
// UTF-8 locale (C.UTF-8, whatever LC_CTYPE this process has), and text cut
// to a number of columns. The text is escaped already (no controls).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace inspector {

/// DisplayWidth - Columns `text` (UTF-8) takes: a wide character two, a
/// combining one none, a byte that is no UTF-8 one.
///   "abc" => 3;  "日本語" => 6;  "e\u0301" => 1
std::size_t DisplayWidth(std::string_view text);

/// FitWidth - `text` in at most `width` columns: its start and "..." (with
/// Cut::keepEnd "..." and its end) when it is wider; a wide character that
/// would straddle the edge is left out.
enum class Cut { keepStart, keepEnd };
std::string FitWidth(std::string_view text, std::size_t width, Cut cut = Cut::keepStart);

/// WrapWidth - One line of `text` as lines of at most `width` columns,
/// broken at spaces, each after the first led by `indent` spaces; a word
/// wider than the room stays whole on a line of its own (a path is never
/// cut). An `indent` of more than half the width is 4 instead. Width 0: the
/// line as it is. No line break at the end.
std::string WrapWidth(std::string_view text, std::size_t width, std::size_t indent);

/// PadWidth - `text` followed by spaces up to `width` columns.
std::string PadWidth(std::string_view text, std::size_t width);

}  // namespace inspector
