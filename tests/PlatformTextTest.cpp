/*
 * Runs three text functions over tables of byte strings: one judges whether bytes are well-formed
 * UTF-8, two make text fit to print. Each row sets a trace, so that a failure names its row. The
 * two escaping functions share one table, since they must agree on text without a backslash; a
 * last check covers the backslashes, where they part.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every form of bad UTF-8 a hostile schedule can hold, beside the good
// forms at each length's edges.
TEST(TextTest, Utf8IsWellFormedOnlyWithoutOverlongsSurrogatesOrPastTheLastCodePoint) {
  // The edges stand in pairs: ED 9F BF is U+D7FF and passes, while ED A0 80 would be U+D800 and
  // fails; F4 8F BF BF is U+10FFFF, and F4 90 80 80 is one past it. The overlong rows spell
  // U+002F, a slash, in two, three and four bytes.
  const struct {
    const char* why;
    std::string text;
    bool valid;
  } cases[] = {
      {"ASCII", "plain text, eight or more bytes", true},
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes, last before the surrogates", "\xed\x9f\xbf", true},
      {"four bytes, the last code point", "\xf4\x8f\xbf\xbf", true},
      {"a surrogate", "\xed\xa0\x80", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a stray continuation byte", "a\x80", false},
      {"cut short", "abcdefgh\xe2\x82", false},
      {"F5 and up", "\xf5\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::isValidUtf8(c.text), c.valid);
  }
}

TEST(TextTest, EscapeControlsLeavesNothingATerminalActsOnOrHides) {
  // The CSI row splits its literal because a hex escape takes in every hex digit that follows, so
  // that "\x9b31m" would not mean the byte 9B and then "31m".
  const struct {
    const char* why;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"a title and a cleared screen", "x\x1b]0;TITLE\x07\x1b[2J", "x\\x1b]0;TITLE\\x07\\x1b[2J"},
      {"line break, tab and DEL", "a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},
      {"a C1 control (CSI)",
       "a\xc2\x9b"
       "31m",
       "a\\xc2\\x9b31m"},
      {"bytes that are no UTF-8", "\xff\xed\xa0\x80", "\\xff\\xed\\xa0\\x80"},
      {"printable UTF-8 and backslashes stay", "caf\xc3\xa9 \\x41 \xc2\xa0", "caf\xc3\xa9 \\x41 \xc2\xa0"},
      // Shown raw, these reorder or hide what follows them on the line.
      {"bidi embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"bidi isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"zero-width characters and marks", "\u200b\u200c\u200d\u200e\u200f\ufeff",
       "\\u200b\\u200c\\u200d\\u200e\\u200f\\ufeff"},
      {"their neighbours stay", "\u200a\u2010\u2029\u202f\u2065\u206a\ufefe",
       "\u200a\u2010\u2029\u202f\u2065\u206a\ufefe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::escapeControls(c.text), c.escaped);
    // The log's form differs in backslashes alone.
    if (c.text.find('\\') == std::string::npos) {
      EXPECT_EQ(platform::escapeUnambiguously(c.text), c.escaped);
    }
  }
  // The typed text \x1b comes out as \\x1b and the real ESC byte as \x1b, so a reader can tell
  // them apart. escapeControls leaves backslashes as they are, and there both would look the same.
  EXPECT_EQ(platform::escapeUnambiguously("\\x1b \x1b \\"), "\\\\x1b \\x1b \\\\");
}

}  // namespace
