#include "platform/PropertyList.h"

#include "tests/support/BinaryPlist.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace plist = platform::plist;
using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace testing_support;
using namespace std::string_literals;

namespace {

std::string dataFile(const std::string& name) { return std::string(PENDREL_SOURCE_DIR) + "/tests/data/plist/" + name; }

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// One string in an array: the smallest well-formed file with a container.
std::string smallBinary() { return BinaryPlist{{arrayOf({1}), ascii("a")}}.bytes(); }

std::string nestedBinary(std::size_t depth) { return NestedArraysBinary(depth); }

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nestedXml(std::size_t depth) {
  return "<plist>" + repeated("<array>", depth) + repeated("</array>", depth) + "</plist>";
}

std::string nestedText(std::size_t depth) { return repeated("(", depth) + repeated(")", depth); }

Dictionary dict(std::vector<Dictionary::Entry> entries) { return Dictionary(std::move(entries)); }

Array strings(std::vector<std::string> items) { return Array(items.begin(), items.end()); }

// tests/data/plist/schedule.{xml,bplist,txt} all hold this tree.
Dictionary expectedSchedule() {
  return dict({
      {"Jobs", dict({
                   {"backup", dict({{"time", "0 3 * * *"}, {"command", strings({"--run", "backup", "--quiet"})}})},
                   {"report \u00e9t\u00e9", dict({{"time", "*/15 8-18 * * 1-5"},
                                                  {"command", strings({"--report", "weekly \u2713", "\U0001F600"})}})},
                   {"empty", dict({{"time", ""}, {"command", Array()}})},
               })},
      {"oci", dict({{"PATH", "/usr/bin:/bin"},
                    {"LANG", "en_US.UTF-8"},
                    {"NOTE", "a \"quoted\" line\nand a tab\there"},
                    {"EMPTY", ""}})},
  });
}

TEST(PropertyListTest, EveryFormReadsTheSameSchedule) {
  const struct {
    const char* file;
    plist::Format format;
  } cases[] = {
      {"schedule.xml", plist::Format::Xml},
      {"schedule.bplist", plist::Format::Binary},
      {"schedule.txt", plist::Format::OldText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(plist::detectFormat(testing_support::ReadWholeFile(dataFile(c.file))), c.format);
    platform::Result<Dictionary> schedule = plist::readDictionaryFile(dataFile(c.file));
    ASSERT_TRUE(schedule);
    EXPECT_EQ(*schedule, expectedSchedule());
  }
}

TEST(PropertyListTest, DictionaryKeepsTheLastOfEqualKeysAndFindsByKey) {
  Dictionary d = dict({{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"b", "5"}});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(*d.find("b")->string(), "5");
  EXPECT_EQ(*d.find("a")->string(), "2");
  EXPECT_EQ(d.find("d"), nullptr);
  EXPECT_EQ(d.find(""), nullptr);
  EXPECT_EQ(d.begin()->first, "a");
}

TEST(PropertyListTest, DuplicatedKeysKeepTheLastValueInEveryForm) {
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"Xml",
       "<plist><dict><key>a</key><string>1</string><key>b</key><string>2</string>"
       "<key>a</key><string>3</string></dict></plist>"},
      {"Text", "{ a = 1; b = 2; a = 3; }"},
      {"Binary",
       BinaryPlist{{dictOf({1, 2, 1}, {3, 4, 5}), ascii("a"), ascii("b"), ascii("1"), ascii("2"), ascii("3")}}.bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<Value> v = plist::parse(c.bytes);
    ASSERT_TRUE(v && v->dictionary());
    EXPECT_EQ(*v->dictionary(), dict({{"a", "3"}, {"b", "2"}}));
  }
}

TEST(PropertyListTest, ReadDictionaryFileRefusesWhatIsNoDictionaryFile) {
  TempFolder dir;
  const std::string notPlist = dir.path() + "/garbage", array = dir.path() + "/array.plist",
                    folder = dir.path() + "/folder", tooBig = dir.path() + "/big.plist", fifo = dir.path() + "/fifo";
  writeFile(notPlist, "{ this is = not; a plist");
  writeFile(array, "<plist><array><string>a</string></array></plist>");
  std::filesystem::create_directory(folder);
  // Sparse: the size alone must refuse it, before a byte is read.
  writeFile(tooBig, "{}");
  std::filesystem::resize_file(tooBig, plist::kMaxFileSize + 1);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    const char* why;
    std::string path;
    std::string reason;
  } cases[] = {
      {"Missing", dir.path() + "/missing.plist", "No such file or directory"},
      {"NotAPropertyList", notPlist, "text line 1: expected \"=\""},
      {"RootIsAnArray", array, "the root is not a dictionary"},
      {"Folder", folder, "Is a directory"},
      {"LargerThanTheLimit", tooBig, "larger than 67108864 bytes"},
      {"Fifo", fifo, "not a regular file"},
  };
  ::alarm(30);  // a reader blocked on the FIFO must fail the test, not stall it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<Dictionary> read = plist::readDictionaryFile(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.reason);
  }
  ::alarm(0);
}

TEST(PropertyListTest, DetectFormatLooksAtTheFirstBytes) {
  const struct {
    const char* why;
    std::string bytes;
    plist::Format format;
  } cases[] = {
      {"BinaryMagic", "bplist00", plist::Format::Binary},
      {"OtherBinaryVersionIsNotBinary", "bplist15", plist::Format::OldText},
      {"XmlDeclaration", "<?xml version=\"1.0\"?>", plist::Format::Xml},
      {"XmlAfterSpace", " \n\t<plist>", plist::Format::Xml},
      {"XmlAfterUtf8Bom", "\xEF\xBB\xBF<plist>", plist::Format::Xml},
      {"XmlUtf16LeBom", std::string("\xFF\xFE<\0p\0", 6), plist::Format::Xml},
      {"XmlUtf16BeBom", std::string("\xFE\xFF\0<\0p", 6), plist::Format::Xml},
      {"XmlUtf16BeWithoutBom", std::string("\0<\0?", 4), plist::Format::Xml},
      {"Text", "{ a = b; }", plist::Format::OldText},
      {"TextAfterComment", "// <plist>\n{}", plist::Format::OldText},
      {"Empty", "", plist::Format::OldText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(plist::detectFormat(c.bytes), c.format);
  }
}

TEST(PropertyListTest, NestingStopsAtExactlyMaxDepthContainersInEveryForm) {
  const struct {
    const char* why;
    std::string (*nested)(std::size_t);
  } cases[] = {{"Xml", nestedXml}, {"Text", nestedText}, {"Binary", nestedBinary}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(plist::parse(c.nested(plist::kMaxDepth)));
    platform::Result<Value> deeper = plist::parse(c.nested(plist::kMaxDepth + 1));
    ASSERT_FALSE(deeper);
    EXPECT_THAT(deeper.error().message, testing::EndsWith("nested deeper than 512"));
  }
}

// A strings file's dictionary has no braces, but it nests like one.
TEST(PropertyListTest, StringsFileDictionaryCountsTowardsMaxDepth) {
  EXPECT_TRUE(plist::parse("a = " + nestedText(plist::kMaxDepth - 1)));
  platform::Result<Value> deeper = plist::parse("a = " + nestedText(plist::kMaxDepth));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message, "text line 1: nested deeper than 512");
}

TEST(PropertyListTest, MalformedInputIsRefused) {
  const std::string schedule = testing_support::ReadWholeFile(dataFile("schedule.xml"));
  const std::string small = smallBinary();
  // The rows below corrupt these; untouched, they must read.
  ASSERT_TRUE(plist::parse(small));
  ASSERT_TRUE(plist::parse(BinaryPlist{{ascii("a")}}.bytes()));
  ASSERT_TRUE(plist::parse(schedule));
  const struct {
    const char* why;
    std::string bytes;
    std::string reason;
  } cases[] = {
      // XML
      {"XmlUnclosed", "<plist><dict>", "XML line 1, column 14: no element found"},
      {"XmlTruncated", schedule.substr(0, schedule.size() / 2), "XML line 23, column 12: unclosed token"},
      {"XmlWrongNesting", "<plist><dict></array></plist>", "XML line 1, column 16: mismatched tag"},
      {"XmlNested100000", nestedXml(100000), "XML line 1, column 3592: nested deeper than 512"},
      {"XmlUnknownElement", "<plist><set/></plist>", "XML line 1, column 8: unknown element"},
      {"XmlEmptyPlist", "<plist></plist>", "XML line 1, column 8: <plist> without a value"},
      {"XmlTwoValuesInPlist", "<plist><string/><string/></plist>", "XML line 1, column 17: a second value in <plist>"},
      {"XmlPlistInsideArray", "<array><plist/></array>", "XML line 1, column 8: <plist> inside another value"},
      {"XmlKeyWithoutValue", "<dict><key>a</key></dict>", "XML line 1, column 19: a key without its value"},
      {"XmlValueWithoutKey", "<dict><string>a</string></dict>",
       "XML line 1, column 7: a value in a dictionary without its key"},
      {"XmlTwoKeysInARow", "<dict><key>a</key><key>b</key><string/></dict>",
       "XML line 1, column 19: two keys in a row"},
      {"XmlKeyOutsideDict", "<array><key>a</key></array>", "XML line 1, column 8: <key> outside a dictionary"},
      {"XmlElementInsideString", "<string><dict/></string>", "XML line 1, column 9: an element inside a scalar"},
      {"XmlTextBetweenElements", "<array>x<string/></array>", "XML line 1, column 8: text between elements"},
      {"XmlTextInsideTrue", "<true>yes</true>", "XML line 1, column 10: text inside a boolean"},
      {"XmlIntegerNotANumber", "<integer>12a</integer>", "XML line 1, column 13: not an integer in the 64-bit range"},
      {"XmlIntegerEmpty", "<integer/>", "XML line 1, column 11: not an integer in the 64-bit range"},
      {"XmlIntegerPastInt64Max", "<integer>9223372036854775808</integer>",
       "XML line 1, column 29: not an integer in the 64-bit range"},
      {"XmlIntegerPastInt64Min", "<integer>-9223372036854775809</integer>",
       "XML line 1, column 30: not an integer in the 64-bit range"},
      {"XmlHexPastInt64", "<integer>0x8000000000000000</integer>",
       "XML line 1, column 28: not an integer in the 64-bit range"},
      {"XmlRealNotANumber", "<real>1.5x</real>", "XML line 1, column 11: not a real number"},
      {"XmlDateMonth13", "<date>2026-13-01T00:00:00Z</date>", "XML line 1, column 27: not a date"},
      {"XmlDateFebruary30", "<date>2026-02-30T00:00:00Z</date>", "XML line 1, column 27: not a date"},
      {"XmlDateWithoutZ", "<date>2026-01-02T03:04:05</date>", "XML line 1, column 26: not a date"},
      {"XmlDateShortField", "<date>2026-1-02T03:04:05Z</date>", "XML line 1, column 26: not a date"},
      {"XmlDataBadSymbol", "<data>QU@D</data>", "XML line 1, column 11: not base64 data"},
      {"XmlDataOneSymbolLeft", "<data>QUJDR</data>", "XML line 1, column 12: not base64 data"},
      {"XmlDataAfterPadding", "<data>QQ==QQ==</data>", "XML line 1, column 15: not base64 data"},
      {"XmlEntityDeclaration",
       "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<plist><string>&b;</string></plist>",
       "XML line 1, column 29: entity declarations are not read"},
      {"XmlExternalEntity",
       "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<plist><string>&x;</string></plist>",
       "XML line 1, column 56: entity declarations are not read"},
      {"XmlUndeclaredEntityWithExternalDtd",
       "<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" \"http://example.invalid/p.dtd\">"
       "<plist><string>&x;</string></plist>",
       "XML line 1, column 96: undefined entity"},
      {"XmlInvalidUtf8", "<plist><string>\xC3\x28</string></plist>",
       "XML line 1, column 16: not well-formed (invalid token)"},
      {"XmlUtf16OddLength", std::string("\xFF\xFE<\0a\0/\0>", 9), "XML line 1, column 2: unclosed token"},
      // Binary
      {"BinaryTruncated", small.substr(0, small.size() - 1), "binary: offset width not 1 to 8"},
      {"BinaryHeaderOnly", "bplist00", "binary: shorter than a header and a trailer"},
      {"BinaryOffsetTablePastEnd", patched(small, kTableAt, bigEndian(small.size(), 8)),
       "binary: offset table past the end of the file"},
      {"BinaryOffsetTableInHeader", patched(small, kTableAt, bigEndian(4, 8)),
       "binary: offset table inside the header"},
      {"BinaryOffsetTableRunsIntoTrailer", patched(small, kCountAt, bigEndian(3, 8)),
       "binary: offset table runs into the trailer"},
      {"BinaryObjectCountHuge", patched(small, kCountAt, bigEndian(~0ull, 8)),
       "binary: offset table runs into the trailer"},
      {"BinaryObjectCountZero", patched(small, kCountAt, bigEndian(0, 8)), "binary: no objects"},
      {"BinaryTopObjectOutOfRange", patched(small, kTopAt, bigEndian(2, 8)), "binary: top object out of range"},
      {"BinaryOffsetWidthZero", patched(small, kOffsetWidthAt, std::string(1, '\0')),
       "binary: offset width not 1 to 8"},
      {"BinaryOffsetWidthNine", patched(small, kOffsetWidthAt, "\x09"), "binary: offset width not 1 to 8"},
      {"BinaryRefWidthZero", patched(small, kRefWidthAt, std::string(1, '\0')), "binary: reference width not 1 to 8"},
      {"BinaryRefWidthNine", patched(small, kRefWidthAt, "\x09"), "binary: reference width not 1 to 8"},
      {"BinaryObjectOffsetInHeader", BinaryPlist{{ascii("a")}}.bytes().replace(10, 1, "\x02"),
       "binary: object offset outside the object area"},
      {"BinaryObjectOffsetInOffsetTable", BinaryPlist{{ascii("a")}}.bytes().replace(10, 1, "\x0A"),
       "binary: object offset outside the object area"},
      {"BinaryRefOutOfRange", BinaryPlist{{arrayOf({2}), ascii("a")}}.bytes(), "binary: object reference out of range"},
      {"BinaryCycle", BinaryPlist{{arrayOf({0})}}.bytes(), "binary: an object contains itself"},
      {"BinaryIndirectCycle", BinaryPlist{{dictOf({1}, {2}), ascii("k"), arrayOf({0})}}.bytes(),
       "binary: an object contains itself"},
      {"BinaryNested100000", nestedBinary(100000), "binary: nested deeper than 512"},
      {"BinaryExponentialDag",
       [] {
         // Object i is [i+1, i+1]: 2^200 leaves from 201 objects.
         BinaryPlist b{{}, 1, 2};
         for (std::uint64_t i = 0; i < 200; ++i) b.objects.push_back(arrayOf({i + 1, i + 1}));
         b.objects.push_back(ascii("leaf"));
         return b.bytes();
       }(),
       "would take more than 1 MB of memory (16 times the file, at least 1 MB, at most 256 MB)"},
      {"BinaryStringPastObjects", BinaryPlist{{marker(0x5, 10) + "abc"}}.bytes(), "binary: string past the objects"},
      {"BinaryLengthOverflows", BinaryPlist{{marker(0x6, 0x7FFFFFFFFFFFFFFFull)}}.bytes(),
       "binary: string past the objects"},
      {"BinaryLengthNegative", BinaryPlist{{marker(0x4, ~0ull)}}.bytes(), "binary: negative length"},
      {"BinaryLengthNotAnInteger", BinaryPlist{{"\x5F\x23" + bigEndian(0, 8)}}.bytes(),
       "binary: length not an integer"},
      {"BinaryArrayCountOverflows", BinaryPlist{{marker(0xA, 0x7FFFFFFFFFFFFFFFull)}, 8}.bytes(),
       "binary: container past the objects"},
      {"BinaryDictKeyNotString", BinaryPlist{{dictOf({1}, {1}), "\x10\x05"}}.bytes(),
       "binary: dictionary key not a string"},
      {"BinaryNull", BinaryPlist{{std::string(1, '\0')}}.bytes(), "binary: null or fill object"},
      {"BinaryFill", BinaryPlist{{"\x0F"}}.bytes(), "binary: null or fill object"},
      {"BinaryUid", BinaryPlist{{"\x80\x01"}}.bytes(), "binary: object type not read (UID, set or reserved)"},
      {"BinarySet", BinaryPlist{{"\xC1\x01", ascii("a")}}.bytes(),
       "binary: object type not read (UID, set or reserved)"},
      {"BinaryIntegerWidth32", BinaryPlist{{"\x15" + std::string(32, '\0')}}.bytes(),
       "binary: integer not of 1, 2, 4, 8 or 16 bytes"},
      {"BinaryInteger16HighHalfSet", BinaryPlist{{"\x14" + bigEndian(1, 8) + bigEndian(0, 8)}}.bytes(),
       "binary: integer past the 64-bit range"},
      {"BinaryInteger16PastInt64", BinaryPlist{{"\x14" + bigEndian(0, 8) + bigEndian(1ull << 63, 8)}}.bytes(),
       "binary: integer past the 64-bit range"},
      {"BinaryInteger16BelowInt64Min", BinaryPlist{{"\x14" + bigEndian(~0ull, 8) + bigEndian(INT64_MAX, 8)}}.bytes(),
       "binary: integer past the 64-bit range"},
      {"BinaryInteger16HighHalfNotASignExtension",
       BinaryPlist{{"\x14" + bigEndian(0xFFFFFFFFFFFFFFFEull, 8) + bigEndian(~0ull, 8)}}.bytes(),
       "binary: integer past the 64-bit range"},
      {"BinaryRealWidth2", BinaryPlist{{"\x21\x00\x00"s}}.bytes(), "binary: real not of 4 or 8 bytes"},
      {"BinaryNonAsciiInAsciiString", BinaryPlist{{"\x51\xE9"}}.bytes(), "binary: non-ASCII byte in an ASCII string"},
      {"BinaryUnpairedHighSurrogate", BinaryPlist{{"\x61\xD8\x3D"}}.bytes(), "binary: unpaired UTF-16 surrogate"},
      {"BinaryHighSurrogateThenLetter", BinaryPlist{{"\x62\xD8\x3D\x00\x41"s}}.bytes(),
       "binary: unpaired UTF-16 surrogate"},
      {"BinaryLoneLowSurrogate", BinaryPlist{{"\x61\xDE\x00"s}}.bytes(), "binary: unpaired UTF-16 surrogate"},
      // Old text form
      {"TextUnterminatedString", "{ a = \"b; }", "text line 1: unterminated string"},
      {"TextUnterminatedComment", "{ } /* open", "text line 1: unterminated comment"},
      {"TextUnterminatedDict", "{ a = b;", "text line 1: unexpected end"},
      {"TextUnterminatedArray", "( a, b", "text line 1: unterminated array"},
      {"TextUnterminatedData", "{ d = <0fbd", "text line 1: unterminated data"},
      {"TextNested100000", nestedText(100000), "text line 1: nested deeper than 512"},
      {"TextMissingEquals", "{ a b; }", "text line 1: expected \"=\""},
      {"TextMissingValue", "{ a = ; }", "text line 1: expected a string"},
      {"TextMissingSemicolonBetweenEntries", "{ a = b c = d; }", "text line 1: expected \";\""},
      {"TextKeyNotAString", "{ (a) = b; }", "text line 1: expected a string"},
      {"TextDoubleComma", "( a,, b )", "text line 1: expected a string"},
      {"TextMissingComma", "( a b )", "text line 1: expected \",\" or \")\""},
      {"TextOddHexDigits", "{ d = <abc>; }", "text line 1: odd number of hex digits"},
      {"TextBadHexDigit", "{ d = <zz>; }", "text line 1: not a hex digit in data"},
      {"TextStrayCharacter", "{ a = b#; }", "text line 1: expected \";\""},
      {"TextTrailingGarbage", "{ } x", "text line 1: text after the value"},
      {"TextShortUnicodeEscape", "\"\\U12\"", "text line 1: short \\U escape"},
      {"TextUnpairedHighSurrogate", "\"\\UD83D\"", "text line 1: unpaired UTF-16 surrogate"},
      {"TextHighSurrogateThenLetter", "\"\\UD83D\\U0041\"", "text line 1: unpaired UTF-16 surrogate"},
      {"TextLoneLowSurrogate", "\"\\UDE00\"", "text line 1: unpaired UTF-16 surrogate"},
      {"TextOctalPastAscii", "\"\\351\"", "text line 1: octal escape past 0177"},
      {"TextBackslashAtEnd", "\"\\", "text line 1: unterminated string"},
      {"TextStringsFileWithoutEquals", "a = b; c;", "text line 1: expected \"=\""},
      {"TextInvalidUtf8", "{ a = \"\xC3\x28\"; }", "text: not UTF-8"},
      {"TextOverlongUtf8", "{ a = \"\xC0\xAF\"; }", "text: not UTF-8"},
      {"TextEncodedSurrogate", "{ a = \"\xED\xA0\x80\"; }", "text: not UTF-8"},
      {"TextPastU10FFFF", "{ a = \"\xF4\x90\x80\x80\"; }", "text: not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<Value> v = plist::parse(c.bytes);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.reason);
  }
}

TEST(PropertyListTest, XmlReadsEveryElementType) {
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
      {"DataWithWhitespace", "<data>\n\tQUJD\n\tRA==\n</data>", plist::Data{'A', 'B', 'C', 'D'}},
      {"DataWithoutPadding", "<data>QUJDRA</data>", plist::Data{'A', 'B', 'C', 'D'}},
      {"DataEmpty", "<data></data>", plist::Data{}},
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
    platform::Result<Value> v = plist::parse(c.xml);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.expected);
  }
}

TEST(PropertyListTest, BinaryReadsEveryObjectType) {
  const struct {
    const char* why;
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
      {"Data", {{"\x43\x00\xFF\x10"s}}, plist::Data{0x00, 0xFF, 0x10}},
      {"LongAscii", {{ascii(std::string(300, 'x'))}}, std::string(300, 'x')},
      {"Utf16", {{"\x63\x00\xE9\xD8\x3D\xDE\x00"s}}, "\u00e9\U0001F600"},
      {"EmptyString", {{"\x50"}}, ""},
      {"SharedObjectsAreADag", {{arrayOf({1, 1, 2}), ascii("a"), arrayOf({1})}}, Array{"a", "a", Array{"a"}}},
      {"WideReferencesAndOffsets",
       {{dictOf({1}, {2}).replace(1, 2, refs({1, 2}, 8)), ascii("k"), ascii("v")}, 8, 8},
       dict({{"k", "v"}})},
      {"TopObjectNotFirst", {{ascii("unused"), arrayOf({0})}, 1, 1, 1}, Array{"unused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<Value> v = plist::parse(c.file.bytes());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.expected);
  }
}

/// Writes every event down as a short word ("{", "k:name", "s:text", "}"),
/// and refuses its `stopAt`-th call (never when 0).
class Recorder final : public plist::Handler {
public:
  explicit Recorder(std::size_t stopAt = 0) : stopAt_(stopAt) {}

  std::vector<std::string> events;

  bool beginArray() override { return note("["); }
  bool beginDictionary() override { return note("{"); }
  bool endContainer() override { return note("}"); }
  bool key(std::string_view key) override { return note("k:" + std::string(key)); }
  bool string(std::string_view text) override { return note("s:" + std::string(text)); }
  bool integer(std::int64_t value) override { return note("i:" + std::to_string(value)); }
  bool real(double value) override { return note("r:" + std::to_string(value)); }
  bool boolean(bool value) override { return note(value ? "true" : "false"); }
  bool date(plist::Date value) override { return note("t:" + std::to_string(value.secondsSinceReference)); }
  bool data(std::span<const std::uint8_t> bytes) override {
    std::string hex = "d:";
    for (std::uint8_t b : bytes) (hex += "0123456789abcdef"[b >> 4]) += "0123456789abcdef"[b & 0xF];
    return note(hex);
  }

private:
  bool note(std::string event) {
    events.push_back(std::move(event));
    return events.size() != stopAt_;
  }
  std::size_t stopAt_;
};

// The tree sorts and merges keys and copies texts, so these are seen only
// in the events: file order, repeated keys, and texts that the reader
// decodes into one buffer that it reuses.
TEST(PropertyListTest, BinaryEventsFollowTheFile) {
  const std::string utf16Key = "\x61\x00\xE9"s, utf16Long = "\x64\x27\x13\x00\x20\xD8\x3D\xDE\x00"s;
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
TEST(PropertyListTest, ReadEndsAtTheEventItsHandlerRefusesInEveryForm) {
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
    ASSERT_TRUE(plist::read(c.bytes, all));
    for (std::size_t stop = 1; stop <= all.events.size(); ++stop) {
      SCOPED_TRACE(all.events[stop - 1]);
      Recorder stopping(stop);
      platform::Result<void> read = plist::read(c.bytes, stopping);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "stopped");
      EXPECT_EQ(stopping.events.size(), stop);
    }
  }
}

TEST(PropertyListTest, TextReadsEveryForm) {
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
      {"Data", "{ d = < 0fbd 77\n77 >; }", dict({{"d", plist::Data{0x0F, 0xBD, 0x77, 0x77}}})},
      {"EmptyData", "{ d = <>; }", dict({{"d", plist::Data{}}})},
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
    platform::Result<Value> v = plist::parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.expected);
  }
}

// Only the events show what the tree hides: a strings file must open one
// dictionary (a stray first string would be overwritten in the tree), keys
// come as written, and an escaped key is handed out before its value is
// decoded into the same buffer.
TEST(PropertyListTest, TextEventsFollowTheFile) {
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
