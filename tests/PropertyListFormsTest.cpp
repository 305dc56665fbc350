// Each reader's own forms: every element and object type of XML, binary and
// the old text form, and the events each hands to a handler.
#include "platform/PropertyList.h"

#include "tests/support/BinaryPlist.h"
#include "tests/support/PlistLiteral.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace plist = platform::plist;
using testing_support::literal::Array;
using testing_support::literal::Data;
using testing_support::literal::Describe;
using testing_support::literal::dict;
using testing_support::literal::Dictionary;
using testing_support::literal::Value;
using namespace testing_support;
using namespace std::string_literals;

namespace {

// Starts from PENDREL_SOURCE_DIR, which the build must define as a string, so that the test data
// is found whatever the current folder is.
std::string dataFile(const std::string& name) { return std::string(PENDREL_SOURCE_DIR) + "/tests/data/plist/" + name; }

TEST(PropertyListFormsTest, XmlReadsEveryElementType) {
  // Values stand both bare and inside <plist>, and both must read. Dates count seconds from
  // 2001-01-01 UTC: 2026-01-02 is 9132 days later (25 years of 365 days, 6 leap days and 1 day),
  // which gives 789004800, and 03:04:05 adds 11045 to make 789015845. The UTF-16 rows need the s
  // suffix, as a plain literal would end at its first zero byte. D8 3D DE 00 is the surrogate pair
  // for U+1F600.
  const struct {
    const char* why;
    std::string xml;
    Value expected;
  } cases[] = {
      {"EmptyDict", "<dict/>", Dictionary()},
      {"EmptyArray", "<array></array>", Array()},
      {"EmptyString", "<string/>", ""},
      {"StringKeepsSpaces", "<string> a  b </string>", " a  b "},
      {"StringEntities", "<string>&lt;&amp;&gt;&quot;&apos;&#x41;&#233;</string>", "<&>\"'A\u00e9"},
      {"StringCdata", "<string><![CDATA[<dict/>]]></string>", "<dict/>"},
      {"Integer", "<integer> 42 </integer>", std::int64_t{42}},
      {"IntegerNegative", "<integer>-7</integer>", std::int64_t{-7}},
      {"IntegerHex", "<integer>0x1F</integer>", std::int64_t{31}},
      {"IntegerNegativeHex", "<integer>-0x10</integer>", std::int64_t{-16}},
      {"IntegerMax", "<integer>9223372036854775807</integer>", INT64_MAX},
      {"IntegerMin", "<integer>-9223372036854775808</integer>", INT64_MIN},
      {"Real", "<real>-2.5e3</real>", -2500.0},
      {"RealPlusInfinity", "<real>+infinity</real>", HUGE_VAL},
      {"True", "<true/>", true},
      {"False", "<false></false>", false},
      {"Date", "<date>2026-01-02T03:04:05Z</date>", plist::Date{789015845}},
      {"DateReference", "<date>2001-01-01T00:00:00Z</date>", plist::Date{0}},
      {"DateBeforeReference", "<date>2000-12-31T23:59:59Z</date>", plist::Date{-1}},
      {"DateYearOnly", "<date>2002Z</date>", plist::Date{365 * 86400}},
      {"DataWithWhitespace", "<data>\n\tQUJD\n\tRA==\n</data>", Data{'A', 'B', 'C', 'D'}},
      {"DataWithoutPadding", "<data>QUJDRA</data>", Data{'A', 'B', 'C', 'D'}},
      {"DataEmpty", "<data></data>", Data{}},
      {"CommentsAndInstructions", "<plist><!-- c --><?pi x?><array/></plist>", Array()},
      {"PlistDoctype",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" "
       "\"http://example.invalid/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><true/></plist>",
       true},
      {"Utf8Bom", "\xEF\xBB\xBF<plist><string>\xC3\xA9</string></plist>", "\u00e9"},
      {"Utf16LeBom", "\xFF\xFE<\0s\0t\0r\0i\0n\0g\0>\0\xE9\0<\0/\0s\0t\0r\0i\0n\0g\0>\0"s, "\u00e9"},
      {"Utf16BeBom", "\xFE\xFF\0<\0s\0t\0r\0i\0n\0g\0>\xD8\x3D\xDE\x00\0<\0/\0s\0t\0r\0i\0n\0g\0>"s, "\U0001F600"},
      {"DeclaredLatin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><string>\xE9t\xE9</string>", "\u00e9t\u00e9"},
      {"DeclaredUsAscii", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><string>abc</string>", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<plist::Tree> v = plist::parse(c.xml);
    ASSERT_TRUE(v);
    // The tree and the literal are of different types, so both are turned into a description and
    // those are compared.
    EXPECT_EQ(Describe(v->root()), Describe(c.expected));
  }
}

TEST(PropertyListFormsTest, BinaryReadsEveryObjectType) {
  // The low half of a number's marker is a power of two: 0x10 has 1 byte, 0x12 has 4, 0x14 has 16.
  // Integers of 1, 2 and 4 bytes read as unsigned, so FF is 255, while those of 8 and 16 bytes are
  // signed. In UTF-16 strings the low half counts units, not characters: 0x63 covers U+00E9 and
  // the two surrogates of U+1F600. The date's double is 1.8125 times 2^29, or 973078528.
  const struct {
    const char* why;
    // The objects come first, then the width of references, the width of offsets and the index of
    // the top object. The wide row swaps the two one-byte references behind the dictionary's
    // marker for eight-byte ones, to match the width of 8 that it declares.
    BinaryPlist file;
    Value expected;
  } cases[] = {
      {"False", {{"\x08"}}, false},
      {"True", {{"\x09"}}, true},
      {"Int1ByteIsUnsigned", {{"\x10\xFF"}}, std::int64_t{255}},
      {"Int2Bytes", {{"\x11\x01\x00"s}}, std::int64_t{256}},
      {"Int4Bytes", {{"\x12\xFF\xFF\xFF\xFF"}}, std::int64_t{0xFFFFFFFF}},
      {"Int8BytesIsSigned", {{"\x13" + bigEndian(~0ull, 8)}}, std::int64_t{-1}},
      {"Int16BytesHighHalfZero", {{"\x14" + bigEndian(0, 8) + bigEndian(INT64_MAX, 8)}}, INT64_MAX},
      {"Int16BytesNegativeSignExtended",
       {{"\x14" + bigEndian(~0ull, 8) + bigEndian(static_cast<std::uint64_t>(-5), 8)}},
       std::int64_t{-5}},
      {"Int16BytesInt64Min", {{"\x14" + bigEndian(~0ull, 8) + bigEndian(1ull << 63, 8)}}, INT64_MIN},
      {"Real4Bytes", {{"\x22\x3F\xC0\x00\x00"s}}, 1.5},
      {"Real8Bytes", {{"\x23\xC0\x04\x00\x00\x00\x00\x00\x00"s}}, -2.5},
      {"Date", {{"\x33\x41\xCD\x00\x00\x00\x00\x00\x00"s}}, plist::Date{973078528}},
      {"Data", {{"\x43\x00\xFF\x10"s}}, Data{0x00, 0xFF, 0x10}},
      {"LongAscii", {{ascii(std::string(300, 'x'))}}, std::string(300, 'x')},
      {"Utf16", {{"\x63\x00\xE9\xD8\x3D\xDE\x00"s}}, "\u00e9\U0001F600"},
      {"EmptyString", {{"\x50"}}, ""},
      // A short string is tested a word at a time; the bytes past its end
      // (here the data's) must not count.
      {"AsciiBeforeHighBytes", {{arrayOf({1, 2}), ascii("ab"), "\x42\xFF\xFF"s}}, Array{"ab", Data{0xFF, 0xFF}}},
      {"SharedObjectsAreADag", {{arrayOf({1, 1, 2}), ascii("a"), arrayOf({1})}}, Array{"a", "a", Array{"a"}}},
      {"WideReferencesAndOffsets",
       {{dictOf({1}, {2}).replace(1, 2, refs({1, 2}, 8)), ascii("k"), ascii("v")}, 8, 8},
       dict({{"k", "v"}})},
      {"TopObjectNotFirst", {{ascii("unused"), arrayOf({0})}, 1, 1, 1}, Array{"unused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<plist::Tree> v = plist::parse(c.file.bytes());
    ASSERT_TRUE(v);
    EXPECT_EQ(Describe(v->root()), Describe(c.expected));
  }
}

/// Writes every event down as a short word ("{", "k:name", "s:text", "}"),
/// and refuses its `stopAt`-th call (never when 0).
class Recorder final : public plist::Handler {
public:
  // The default of 0 matches no call, because `note` compares after adding its event, when the
  // count is at least 1.
  explicit Recorder(std::size_t stopAt = 0) : stopAt_(stopAt) {}

  std::vector<std::string> events;

  bool beginArray() override { return note("["); }
  bool beginDictionary() override { return note("{"); }
  // One call ends arrays and dictionaries alike, so an array is written as "[" and then "}" in the
  // expected lists.
  bool endContainer() override { return note("}"); }
  // The text is copied into the event. The view may point into a buffer that the reader fills
  // again for the next string.
  bool key(std::string_view key) override { return note("k:" + std::string(key)); }
  bool string(std::string_view text) override { return note("s:" + std::string(text)); }
  bool integer(std::int64_t value) override { return note("i:" + std::to_string(value)); }
  // std::to_string prints six decimals, so 1.5 is expected as "r:1.500000"; dates below come out
  // in the same way.
  bool real(double value) override { return note("r:" + std::to_string(value)); }
  bool boolean(bool value) override { return note(value ? "true" : "false"); }
  bool date(plist::Date value) override { return note("t:" + std::to_string(value.secondsSinceReference)); }
  bool data(std::span<const std::uint8_t> bytes) override {
    std::string hex = "d:";
    // Two digits for each byte, the high half first: 0x0F gives "0f". The inner += returns `hex`,
    // so the second digit goes on the same string.
    for (std::uint8_t b : bytes) (hex += "0123456789abcdef"[b >> 4]) += "0123456789abcdef"[b & 0xF];
    return note(hex);
  }

private:
  bool note(std::string event) {
    events.push_back(std::move(event));
    // The event is kept before it is refused, so a recorder with stopAt 3 ends with three events.
    // Only that one call returns false: a reader that carried on would be given true again and
    // would push the count past stopAt, which the test for early stops detects.
    return events.size() != stopAt_;
  }
  std::size_t stopAt_;
};

// The tree sorts and merges keys and copies texts, so these are seen only
// in the events: file order, repeated keys, and texts that the reader
// decodes into one buffer that it reuses.
TEST(PropertyListFormsTest, BinaryEventsFollowTheFile) {
  // Two strings of different lengths that must be decoded from UTF-16. The key has one unit; the
  // value has four, the last two being the surrogate pair for U+1F600. A key and value mixed up in
  // a shared buffer would show in the events.
  const std::string utf16Key = "\x61\x00\xE9"s, utf16Long = "\x64\x27\x13\x00\x20\xD8\x3D\xDE\x00"s;
  // References are indexes into the object list, with the top object at 0. In the first row
  // dictOf({1, 2, 1}, {3, 4, 5}) pairs key 1 with value 3, key 2 with 4 and key 1 again with 5,
  // and each pair must come out, the repeated key included. A shared object is handed out in full
  // wherever it is referred to.
  const struct {
    const char* why;
    BinaryPlist file;
    std::vector<std::string> events;
  } cases[] = {
      {"KeysInFileOrderWithRepeats",
       {{dictOf({1, 2, 1}, {3, 4, 5}), ascii("b"), ascii("a"), ascii("1"), ascii("2"), ascii("3")}},
       {"{", "k:b", "s:1", "k:a", "s:2", "k:b", "s:3", "}"}},
      {"Utf16KeysAndValuesInTurn",
       {{dictOf({1, 3}, {2, 4}), utf16Key, utf16Long, "\x61\x00\xFC"s, arrayOf({2, 1})}},
       {"{", "k:\u00e9", "s:\u2713 \U0001F600", "k:\u00fc", "[", "s:\u2713 \U0001F600", "s:\u00e9", "}", "}"}},
      {"SharedObjectAtEachPlace",
       {{arrayOf({1, 4, 1}), dictOf({2}, {3}), ascii("k"), ascii("v"), "\x10\x07"}},
       {"[", "{", "k:k", "s:v", "}", "i:7", "{", "k:k", "s:v", "}", "}"}},
      {"ScalarsInPlace",
       {{arrayOf({1, 2, 3, 4, 5}), "\x42\x00\xFF"s, "\x13" + bigEndian(~0ull, 8), "\x22\x3F\xC0\x00\x00"s, "\x08",
         "\x33" + bigEndian(0, 8)}},
       {"[", "d:00ff", "i:-1", "r:1.500000", "false", "t:0.000000", "}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Recorder recorder;
    EXPECT_TRUE(plist::read(c.file.bytes(), recorder));
    EXPECT_EQ(recorder.events, c.events);
  }
}

// A handler may stop at any event: the read ends there, reports false, and
// hands out nothing more. The schedules hold every kind of container, key
// and string that each reader hands out.
TEST(PropertyListFormsTest, ReadEndsAtTheEventItsHandlerRefusesInEveryForm) {
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"Xml", testing_support::ReadWholeFile(dataFile("schedule.xml"))},
      {"Binary", testing_support::ReadWholeFile(dataFile("schedule.bplist"))},
      {"Text", testing_support::ReadWholeFile(dataFile("schedule.txt"))},
      // The top of a strings file and data are handed out on paths of their own.
      {"TextStringsFileWithData", "a = ( \"x\\ty\", <0fbd>, { k = v; } ); b = c;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Recorder all;
    // A first run without a stop gives the full list of events. Its length sets how many stops are
    // tried below.
    ASSERT_TRUE(plist::read(c.bytes, all));
    // Counts from 1, as 0 would mean no stop, and includes the last event: refusing the final end
    // of a container must fail the read too, although nothing is left to hand out.
    for (std::size_t stop = 1; stop <= all.events.size(); ++stop) {
      SCOPED_TRACE(all.events[stop - 1]);
      Recorder stopping(stop);
      platform::Result<void> read = plist::read(c.bytes, stopping);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "stopped");
      // Fewer events would mean that the read ended early, more that it went on after the refusal.
      EXPECT_EQ(stopping.events.size(), stop);
    }
  }
}

TEST(PropertyListFormsTest, TextReadsEveryForm) {
  const struct {
    const char* why;
    std::string text;
    Value expected;
  } cases[] = {
      {"Empty", "", Dictionary()},
      {"OnlyComments", " // one\n/* two */\n", Dictionary()},
      {"Utf8Bom", "\xEF\xBB\xBF{ a = b; }", dict({{"a", "b"}})},
      {"LastSemicolonLeftOut", "{ a = b; c = d }", dict({{"a", "b"}, {"c", "d"}})},
      {"StringsFile", "a = b; \"c d\" = 'e'", dict({{"a", "b"}, {"c d", "e"}})},
      {"ArrayTrailingComma", "( a, b, )", Array{"a", "b"}},
      {"EmptyArray", "( )", Array()},
      {"EveryScalarIsAString", "( 42, 1.5, true )", Array{"42", "1.5", "true"}},
      {"UnquotedCharacters", "Az09_$+/:.-", "Az09_$+/:.-"},
      {"PlusInUnquotedStrings", "{ a = b+c; tz = Etc/GMT+2; }", dict({{"a", "b+c"}, {"tz", "Etc/GMT+2"}})},
      {"CommentsBetweenTokens", "{ a /* c */ = // c\n b ; }", dict({{"a", "b"}})},
      {"SlashInUnquotedString", "{ p = /usr/bin; }", dict({{"p", "/usr/bin"}})},
      {"Data", "{ d = < 0fbd 77\n77 >; }", dict({{"d", Data{0x0F, 0xBD, 0x77, 0x77}}})},
      {"EmptyData", "{ d = <>; }", dict({{"d", Data{}}})},
      {"Escapes", R"("\\ \" \' \n \t \r \b \f \v \a")", "\\ \" ' \n \t \r \b \f \v \a"},
      {"UnknownEscapeIsTheCharacter", R"("\q\é")", "q\u00e9"},
      {"EscapedQuoteInSingleQuotes", R"('it\'s')", "it's"},
      {"Octal", R"("\101\0612\7")", "A12\a"},
      {"Unicode", R"("\U00e9\u2713\UD83D\UDE00")", "\u00e9\u2713\U0001F600"},
      {"RawUtf8", "\"\u00e9t\u00e9 \U0001F600\"", "\u00e9t\u00e9 \U0001F600"},
      {"Nested", "{ a = ( { b = c; }, ( ) ); }", dict({{"a", Array{dict({{"b", "c"}}), Array()}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<plist::Tree> v = plist::parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(Describe(v->root()), Describe(c.expected));
  }
}

// Only the events show what the tree hides: a strings file must open one
// dictionary (a stray first string would be overwritten in the tree), keys
// come as written, and an escaped key is handed out before its value is
// decoded into the same buffer.
TEST(PropertyListFormsTest, TextEventsFollowTheFile) {
  // A first string alone is a value, but with "=" behind it, it is the first key of a dictionary
  // without braces. The reader therefore has to look past that string before it hands out
  // anything: "{" must come before "k:b", and 'a<tab>b' alone must give no "{". The row with an
  // escaped first key checks that its decoded text is still right after that look ahead.
  const struct {
    const char* why;
    std::string text;
    std::vector<std::string> events;
  } cases[] = {
      {"EmptyFileIsOneEmptyDictionary", " // nothing\n", {"{", "}"}},
      {"LoneStringIsNoDictionary", "'a\tb'", {"s:a\tb"}},
      {"StringsFileIsOneDictionaryWithKeysAsWritten",
       "b = 1; \"a\" = x; b = 2",
       {"{", "k:b", "s:1", "k:a", "s:x", "k:b", "s:2", "}"}},
      {"EscapedKeyThenEscapedValue", "{ \"k\\n\" = \"v\\t\"; }", {"{", "k:k\n", "s:v\t", "}"}},
      {"StringsFileWithEscapedFirstKey", "'\\U00e9' = <0fbd>;", {"{", "k:\u00e9", "d:0fbd", "}"}},
      {"Nested", "( <>, { a = ( ); } )", {"[", "d:", "{", "k:a", "[", "}", "}", "}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Recorder recorder;
    EXPECT_TRUE(plist::read(c.text, recorder));
    EXPECT_EQ(recorder.events, c.events);
  }
}

}  // namespace
