/*
 * Measures UTF-8 text in terminal columns, and cuts, wraps or pads it by that measure. Text is
 * first split into pieces, each with its byte length and its columns, because cutting needs bytes
 * while fitting needs columns. DisplayWidth sums the pieces, FitWidth walks them from one end, and
 * WrapWidth and PadWidth build on DisplayWidth.
 */
#include "pendrel-schedule/Width.h"

#include "platform/Text.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <vector>

namespace inspector {

namespace {

/// The UTF-8 locale that wcwidth is asked under; nullptr when the system
/// has none, and then every character counts one column.
locale_t utf8Locale() {
  // Made once, at the first call, and kept for the life of the process, so callers must not free
  // it.
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (const locale_t made = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return made;
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

/// Each character's (or stray byte's) byte length and columns, in order.
struct Piece {
  std::size_t bytes;
  std::size_t columns;
};

std::vector<Piece> pieces(std::string_view text) {
  std::vector<Piece> out;
  const locale_t locale = utf8Locale();
  // wcwidth answers by the calling thread's locale, so that is switched for the loop and put back
  // before returning; other threads are not touched.
  const locale_t previous = locale ? ::uselocale(locale) : static_cast<locale_t>(nullptr);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = platform::utf8SequenceLength(text, i);
    if (length == 0) {
      // Stepping over a single byte lets decoding pick up again at the next valid sequence.
      out.push_back({1, 1});
      ++i;
      continue;
    }
    const int columns = locale ? ::wcwidth(static_cast<wchar_t>(platform::codePointAt(text, i, length))) : 1;
    // wcwidth gives -1 for a character it calls unprintable; unchecked, the cast would make that a
    // huge width.
    out.push_back({length, columns < 0 ? 1u : static_cast<std::size_t>(columns)});
    i += length;
  }
  if (locale) ::uselocale(previous);
  return out;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t columns = 0;
  for (const Piece& piece : pieces(text)) columns += piece.columns;
  return columns;
}

std::string FitWidth(std::string_view text, std::size_t width, Cut cut) {
  const std::vector<Piece> all = pieces(text);
  std::size_t total = 0;
  for (const Piece& piece : all) total += piece.columns;
  if (total <= width) return std::string(text);
  if (width < 3) return std::string(width, '.');
  // Three columns go to the dots. "日本語" (6 columns) at width 5 leaves room for 2 and gives "日...";
  // at width 4 the room is 1, no character fits, and "..." remains.
  const std::size_t room = width - 3;
  std::size_t used = 0, bytes = 0;
  if (cut == Cut::keepStart) {
    for (const Piece& piece : all) {
      if (used + piece.columns > room) break;
      used += piece.columns;
      bytes += piece.bytes;
    }
    return std::string(text.substr(0, bytes)) + "...";
  }
  for (auto piece = all.rbegin(); piece != all.rend(); ++piece) {
    if (used + piece->columns > room) break;
    used += piece->columns;
    bytes += piece->bytes;
  }
  return "..." + std::string(text.substr(text.size() - bytes));
}

std::string WrapWidth(std::string_view text, std::size_t width, std::size_t indent) {
  if (width == 0 || DisplayWidth(text) <= width) return std::string(text);
  // Under a lead of half the width or more the words would stand in a
  // narrow column: they go on a little indented instead.
  if (indent * 2 > width) indent = std::min<std::size_t>(4, width / 4);
  std::string out, line;
  std::size_t used = 0;
  while (!text.empty()) {
    // A word with the spaces before it.
    const std::size_t start = text.find_first_not_of(' ');
    const std::size_t end = start == std::string_view::npos ? text.size() : text.find(' ', start);
    const std::string_view piece = text.substr(0, end);
    text.remove_prefix(piece.size());
    const std::size_t columns = DisplayWidth(piece);
    // The test on `used` keeps a first word that is too wide from being preceded by an empty line.
    if (used > 0 && used + columns > width) {
      out += line + "\n";
      // The spaces before the word give way to the indent. With width 5 and indent 2, "aa bb cc"
      // fills "aa bb" to 5 columns; " cc" would make 8, so the next line is "  cc" with 4 used.
      line = std::string(indent, ' ') + std::string(piece.substr(std::min(start, piece.size())));
      used = DisplayWidth(line);
      continue;
    }
    line += piece;
    used += columns;
  }
  return out + line;
}

std::string PadWidth(std::string_view text, std::size_t width) {
  const std::size_t columns = DisplayWidth(text);
  // The comparison comes first because the unsigned difference would wrap around for text wider
  // than `width`, which is returned whole.
  return std::string(text) + std::string(columns < width ? width - columns : 0, ' ');
}

}  // namespace inspector
