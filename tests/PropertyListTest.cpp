/*
 * Checks what the readers of XML, binary and old text property lists have in common: the same tree
 * from each, the last of equal keys kept, lookup by key, and the limits on depth, size and number
 * of values. Helpers build the input in memory, while one schedule is read from data files in
 * three forms. The refusal tests compare whole messages, so the wording and the positions in them
 * are part of what is tested. Input that sits exactly on a limit is paired with input just past
 * it.
 */
#include "platform/PropertyList.h"

#include "tests/support/BinaryPlist.h"
#include "tests/support/PlistLiteral.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
using testing_support::literal::Array;
using testing_support::literal::Describe;
using testing_support::literal::dict;
using testing_support::literal::Dictionary;
using testing_support::literal::Value;
using namespace testing_support;
using namespace std::string_literals;

namespace {

// The build supplies the source folder, so these paths do not hang on where the tests are started.
std::string dataFile(const std::string& name) { return std::string(PENDREL_SOURCE_DIR) + "/tests/data/plist/" + name; }

// Replaces what the file held. Binary mode and the explicit length write the bytes exactly as
// given, zero bytes included.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// One string in an array: the smallest well-formed file with a container.
std::string smallBinary() { return BinaryPlist{{arrayOf({1}), ascii("a")}}.bytes(); }

// Gives the binary builder the same signature as nestedXml and nestedText, so that the three can
// stand in one table of function pointers.
std::string nestedBinary(std::size_t depth) { return NestedArraysBinary(depth); }

// The space is reserved at once because some callers ask for 100,000 repeats, which for "<array>"
// makes 700,000 bytes.
std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `depth` counts the arrays. The <plist> around them is no container and does not use up a level,
// so kMaxDepth arrays inside it must still read.
std::string nestedXml(std::size_t depth) {
  return "<plist>" + repeated("<array>", depth) + repeated("</array>", depth) + "</plist>";
}

// A depth of 2 gives "(())", and the innermost array is empty.
std::string nestedText(std::size_t depth) { return repeated("(", depth) + repeated(")", depth); }

// Turns each string into a literal value, for the command lists below.
Array strings(std::vector<std::string> items) { return Array(items.begin(), items.end()); }

// tests/data/plist/schedule.{xml,bplist,txt} all hold this tree.
Dictionary expectedSchedule() {
  // Must be changed together with the three data files. It takes in the cases where the forms
  // differ in how they write a text: an empty string and an empty array, a key with accents, a
  // character past U+FFFF, and a value with quotes, a line break and a tab.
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
    // Checked apart from the read below, so that a wrong guess at the form shows as such and not
    // as a parse error.
    EXPECT_EQ(plist::detectFormat(testing_support::ReadWholeFile(dataFile(c.file))), c.format);
    platform::Result<plist::Tree> schedule = plist::readDictionaryFile(dataFile(c.file));
    ASSERT_TRUE(schedule);
    EXPECT_EQ(Describe(schedule->root()), Describe(expectedSchedule()));
  }
}

TEST(PropertyListTest, DictionaryKeepsTheLastOfEqualKeysAndFindsByKey) {
  // Built from a literal and not parsed, so this tests the tree's own sorting and merging. The key
  // "b" comes three times, with other keys in between, so the equal keys do not arrive side by
  // side.
  const plist::Tree tree =
      testing_support::literal::Build(dict({{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"b", "5"}}));
  const plist::Dictionary d = tree.root().dictionary();
  // Five entries go in and three stay: of "1", "3" and "5" under "b", the last one wins.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(*d.find("b")->string(), "5");
  EXPECT_EQ(*d.find("a")->string(), "2");
  EXPECT_FALSE(d.find("d"));
  EXPECT_FALSE(d.find(""));
  // Walking the dictionary follows the order of the keys, not the order of entry: "b" was added
  // first, yet "a" comes first.
  EXPECT_EQ((*d.begin()).key, "a");
}

TEST(PropertyListTest, DuplicatedKeysKeepTheLastValueInEveryForm) {
  // Each row holds a=1, b=2, a=3. In the binary one both uses of "a" refer to the same key object,
  // so equal keys must be merged there also when they are one object.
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
    platform::Result<plist::Tree> v = plist::parse(c.bytes);
    // The dictionary is part of the condition, so a root of another kind stops the row here.
    ASSERT_TRUE(v && v->root().dictionary());
    EXPECT_EQ(Describe(v->root()), Describe(dict({{"a", "3"}, {"b", "2"}})));
  }
}

/// The keys "k00", "k01", ... "k<n-1>", in that order.
std::vector<std::string> numberedKeys(int n) {
  std::vector<std::string> keys;
  // The leading zero makes the order of the strings match that of the numbers: "k9" would sort
  // after "k10", but "k09" sorts before it. This holds up to 100 keys.
  for (int i = 0; i < n; ++i) keys.push_back((i < 10 ? "k0" : "k") + std::to_string(i));
  return keys;
}

// A dictionary is searched by halving: a fault there misses a key at one end
// only, or only at some sizes.
TEST(PropertyListTest, FindHitsTheFirstAndLastKeyAndMissesPastEitherEndAtEverySize) {
  const struct {
    const char* why;
    std::vector<std::string> keys;  // sorted, each once
    // Some misses are near ones: "k" and "k0" are beginnings of the first key "k00" and sort just
    // below it, while "k40" is the next key after "k39". The empty string sorts below every other
    // key.
    std::string before, after;      // a key below the first, above the last
  } cases[] = {
      {"1 key", numberedKeys(1), "k", "k01"},
      {"4 keys", numberedKeys(4), "j99", "k04"},
      {"5 keys", numberedKeys(5), "", "k05"},
      {"40 keys", numberedKeys(40), "k0", "k40"},
      // Capitals sort first: "oci" comes last, and a job's environment with it.
      {"a schedule's root", {"Jobs", "Version", "author", "comment", "oci"}, "A", "ocj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Written backwards, so that the reader sorts them.
    std::string text = "{";
    // The value is quoted because it holds a space, as in k01 = "v k01";. It repeats its key, so a
    // lookup that lands on a neighbour is seen from the text it returns.
    for (auto key = c.keys.rbegin(); key != c.keys.rend(); ++key) text += " " + *key + " = \"v " + *key + "\";";
    platform::Result<plist::Tree> read = plist::parse(text + " }");
    ASSERT_TRUE(read);
    const plist::Dictionary d = read->root().dictionary();
    // With this count right, the loop below can go by the expected keys and look at both ends.
    ASSERT_EQ(d.size(), c.keys.size());
    // With a single key, both ends are the same and it is looked up twice.
    for (const std::string& key : {c.keys.front(), c.keys.back()}) {
      const std::optional<plist::Value> found = d.find(key);
      ASSERT_TRUE(found) << key;
      EXPECT_EQ(found->string(), "v " + key);
    }
    EXPECT_FALSE(d.find(c.before));
    EXPECT_FALSE(d.find(c.after));
  }
}

// Its texts must outlive moves of the tree.
TEST(PropertyListTest, ALongDictionaryOutOfOrderIsSortedKeepsTheLastAndSurvivesMoves) {
  std::string text = "{";
  // No leading zeros here, so the order of the strings is not that of the numbers: "k10" comes
  // before "k2". The entries arrive from k39 down to k0, which is not sorted order either.
  for (int i = 39; i >= 0; --i) text += " k" + std::to_string(i) + " = v" + std::to_string(i) + ";";
  // Both keys are there already, which makes 42 entries and must leave 40. The value of k31 has an
  // escape, so its text cannot be a plain slice of the input: the decoded form has to be kept by
  // the tree.
  text += " k7 = last; k31 = \"tab\\there\"; }";
  platform::Result<plist::Tree> read = plist::parse(text);
  ASSERT_TRUE(read);
  std::vector<plist::Tree> moved;
  moved.push_back(std::move(*read));
  for (int i = 0; i < 8; ++i) moved.push_back(plist::Tree());  // the vector moves its trees as it grows
  // Taken from the moved tree after the vector has stopped growing, so the checks below read texts
  // that have been through the moves.
  const plist::Dictionary d = moved.front().root().dictionary();
  ASSERT_EQ(d.size(), 40u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : d) keys.emplace_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(*d.find("k7")->string(), "last");
  EXPECT_EQ(*d.find("k31")->string(), "tab\there");
  EXPECT_EQ(*d.find("k0")->string(), "v0");
  EXPECT_EQ(*d.find("k39")->string(), "v39");
  // This miss falls inside the range, not past its end: as a string, "k40" sorts between "k4" and
  // "k5". "k" falls below the first key, "k0".
  EXPECT_FALSE(d.find("k40"));
  EXPECT_FALSE(d.find("k"));
}

/// A binary file whose top array refers `count` times to object 1, `shared`,
/// padded to `fileSize` bytes by an object that nothing refers to (at least
/// as long as the file needs).
std::string sharedBinary(std::uint64_t count, const std::string& shared, std::size_t fileSize = 0) {
  // One byte is enough for the references, as each of them is 1. Offsets get four bytes because
  // the files here grow past 65,535 bytes. The empty third object is the padding.
  BinaryPlist b{{arrayOf(std::vector<std::uint64_t>(count, 1)), shared, ""}, 1, 4};
  // Measured while the padding is still empty. The offset width is fixed, so each byte of padding
  // then adds exactly one byte to the file.
  const std::size_t unpadded = b.bytes().size();
  // The larger of the two sizes is taken first, so the unsigned subtraction cannot wrap: with the
  // default fileSize of 0 the padding stays empty. The zero bytes would be refused as a null
  // object if something referred to them.
  b.objects.back().assign(std::max(fileSize, unpadded) - unpadded, '\0');
  return b.bytes();
}

// A shared binary object counts at every place it occurs; so does each limit.
TEST(PropertyListTest, TreesStopAtOneValuePerFourBytesAndTwiceTheFileInTextWithAFloor) {
  // The empty string adds values without adding text, and the kilobyte adds text with few values,
  // so each row meets one limit alone.
  const std::string noText = ascii(""), kilobyte = ascii(std::string(1024, 'x'));
  // The array counts as a value itself: 65,535 references make 65,536 values, which is still
  // allowed. From 400,000 bytes the limit is 100,000, and one byte less rounds it down to 99,999.
  // For text, 16 times 65,536 is exactly 1,048,576, while 17 times 61,681 is one byte more. 2,048
  // kilobytes are 2,097,152 bytes, twice a file of 1,048,576; a file one byte shorter allows
  // 2,097,150.
  const struct {
    const char* why;
    std::string bytes;
    std::string reason;  // "" when the tree is made
  } cases[] = {
      {"65,536 values from a small file", sharedBinary(65535, noText), ""},
      {"65,537 values from a small file", sharedBinary(65536, noText),
       "more than 65536 keys and values (one per 4 bytes of the file, at least 65536)"},
      {"100,000 values from 400,000 bytes", sharedBinary(99999, noText, 400000), ""},
      {"100,000 values from 399,999 bytes", sharedBinary(99999, noText, 399999),
       "more than 99999 keys and values (one per 4 bytes of the file, at least 65536)"},
      {"1 MB of text from a small file", sharedBinary(16, ascii(std::string(65536, 'x'))), ""},
      {"1 MB and 1 byte of text from a small file", sharedBinary(17, ascii(std::string(61681, 'x'))),
       "more than 1048576 bytes of text and data (twice the file, at least 1 MB)"},
      {"2 MB of text from 1 MB", sharedBinary(2048, kilobyte, 1u << 20), ""},
      {"2 MB of text from 1 MB less a byte", sharedBinary(2048, kilobyte, (1u << 20) - 1),
       "more than 2097150 bytes of text and data (twice the file, at least 1 MB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Result<plist::Tree> read = plist::parse(c.bytes);
    // An unexpected refusal shows its message here, and an unexpected success shows as an empty
    // string.
    EXPECT_EQ(read ? "" : read.error().message, c.reason);
  }
}

TEST(PropertyListTest, ReadDictionaryFileRefusesWhatIsNoDictionaryFile) {
  TempFolder dir;
  const std::string notPlist = dir.path() + "/garbage", array = dir.path() + "/array.plist",
                    folder = dir.path() + "/folder", tooBig = dir.path() + "/big.plist", fifo = dir.path() + "/fifo";
  // The parser takes "this" as a key and then wants "=", but meets "is"; the reason expected below
  // comes from there.
  writeFile(notPlist, "{ this is = not; a plist");
  // A valid property list, so it is the kind of root that must be refused here and not the syntax.
  writeFile(array, "<plist><array><string>a</string></array></plist>");
  std::filesystem::create_directory(folder);
  // Sparse: the size alone must refuse it, before a byte is read.
  writeFile(tooBig, "{}");
  // One byte past the limit of 67,108,864. The file begins with "{}", an empty dictionary, so its
  // first bytes alone give no cause to refuse it.
  std::filesystem::resize_file(tooBig, plist::kMaxFileSize + 1);
  // Opening a FIFO to read normally waits for a writer, and none ever comes here. The reader has
  // to find out what kind of file it is without getting stuck.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    const char* why;
    std::string path;
    // The texts for the missing file and for the folder are the system's own error strings; the
    // others are the reader's.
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
    platform::Result<plist::Tree> read = plist::readDictionaryFile(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.reason);
  }
  ::alarm(0);
}

TEST(PropertyListTest, DetectFormatLooksAtTheFirstBytes) {
  const struct {
    const char* why;
    // The UTF-16 rows give their length, since a literal with zero bytes would otherwise be cut at
    // the first one. White space and a byte order mark are passed over before the first character
    // is judged. A comment is not: text that begins with "//" is old text, even if <plist> follows
    // in the comment. Whatever matches neither XML nor "bplist00" counts as old text, empty input
    // included.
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
    // Builds a file with the given number of arrays inside one another.
    std::string (*nested)(std::size_t);
  } cases[] = {{"Xml", nestedXml}, {"Text", nestedText}, {"Binary", nestedBinary}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The limit itself is allowed: 512 containers read, and 513 are refused.
    EXPECT_TRUE(plist::parse(c.nested(plist::kMaxDepth)));
    platform::Result<plist::Tree> deeper = plist::parse(c.nested(plist::kMaxDepth + 1));
    ASSERT_FALSE(deeper);
    // Only the end is compared, because the start differs by form: XML gives a line and column,
    // old text a line, and binary just its name.
    EXPECT_THAT(deeper.error().message, testing::EndsWith("nested deeper than 512"));
  }
}

// A strings file's dictionary has no braces, but it nests like one.
TEST(PropertyListTest, StringsFileDictionaryCountsTowardsMaxDepth) {
  // 511 arrays and the dictionary that the file itself forms make 512. With 512 arrays the total
  // is 513, one too many.
  EXPECT_TRUE(plist::parse("a = " + nestedText(plist::kMaxDepth - 1)));
  platform::Result<plist::Tree> deeper = plist::parse("a = " + nestedText(plist::kMaxDepth));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message, "text line 1: nested deeper than 512");
}

TEST(PropertyListTest, MalformedInputIsRefused) {
  // The row that cuts this file in half expects an exact line and column, so a change to the
  // length or layout of schedule.xml changes that message.
  const std::string schedule = testing_support::ReadWholeFile(dataFile("schedule.xml"));
  // The patches rely on its layout: 8 bytes of header, two objects of 2 bytes each, an offset
  // table with one byte for each object, then the trailer. A count of 3 therefore needs a table
  // one byte longer than there is room for, a top object of 2 is past the indexes 0 and 1, and a
  // table at 4 lies in the header.
  const std::string small = smallBinary();
  // The rows below corrupt these; untouched, they must read.
  ASSERT_TRUE(plist::parse(small));
  // With a single object the offset table is one byte, at position 10, right after the header and
  // the object. The rows that replace that byte point the object into the header (2) or at the
  // table itself (0x0A).
  ASSERT_TRUE(plist::parse(BinaryPlist{{ascii("a")}}.bytes()));
  ASSERT_TRUE(plist::parse(schedule));
  const struct {
    const char* why;
    // Each input is meant to have one fault that is met first. The truncated binary file loses its
    // last byte; as the trailer is found from the end, its fields shift by one, and the offset
    // width is what fails. The rows with huge counts, such as 0x7FFFFFFFFFFFFFFF references of 8
    // bytes, check that the size is not multiplied out into an overflow.
    std::string bytes;
    // XML columns count from 1. A bad value is reported where its end tag begins, since it is
    // judged once its text is complete: in <integer>12a</integer> that is column 13. Nesting is
    // reported at the first array too many: 7 bytes of <plist> and 512 times 7 bytes of <array>
    // put it at column 3592. Entity declarations are refused where they are declared, before a
    // reference to them is reached.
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
         // The references go up to 200 and fit in one byte, but the objects take about 600 bytes,
         // so the offsets need two. The arrays nest 200 deep, within the depth limit, which leaves
         // the limit on values to stop the read.
         for (std::uint64_t i = 0; i < 200; ++i) b.objects.push_back(arrayOf({i + 1, i + 1}));
         // Object 200, to which both references of the last array lead. Without it they would be
         // out of range, and the row would fail for another reason.
         b.objects.push_back(ascii("leaf"));
         return b.bytes();
       }(),
       "more than 65536 keys and values (one per 4 bytes of the file, at least 65536)"},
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
      {"BinaryNonAsciiLastInAShortString",
       BinaryPlist{{arrayOf({1, 2}),
                    "\x53"
                    "ab\xE9",
                    ascii("c")}}
           .bytes(),
       "binary: non-ASCII byte in an ASCII string"},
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
    platform::Result<plist::Tree> v = plist::parse(c.bytes);
    // Stops the row when the input is accepted, as there is then no error to look at below.
    ASSERT_FALSE(v);
    // The whole message is compared, so a row cannot pass by being refused for some other fault or
    // at another place.
    EXPECT_EQ(v.error().message, c.reason);
  }
}

}  // namespace
