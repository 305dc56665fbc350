/*
 * Checks how five-field schedule expressions are split, read, expanded and matched.
 * SplitTimeExpression turns an expression into five optional field texts. From there one road
 * lists a field's values as strings through ExpandTimeField, and the other answers whether a
 * current value is listed, through TimeFieldLists for one field and TimeExpressionMatches for all
 * five. Tables of hand-written results pin each road, including the limit of 10,000 values per
 * element. The last test then holds the two roads against each other on generated texts, so a
 * change to one that the other does not follow shows up there.
 */
#include "Pendrel/TimeExpression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using ::testing::ElementsAreArray;

// The values are the positions of the fields in an expression and convert implicitly to the int
// index that the other tests pass, so their order must stay that of the five fields.
enum Field { Minute = 0, Hour = 1, DayOfMonth = 2, Month = 3, DayOfWeek = 4 };

// Both ends are included, and from > to gives an empty list. Consecutive(0, 9999) is therefore
// exactly the 10,000 values an element may list.
std::vector<std::string> Consecutive(long from, long to) {
  std::vector<std::string> values;
  for (long v = from; v <= to; ++v) values.push_back(std::to_string(v));
  return values;
}

// The end is listed only when a step lands on it: Stepped(1, 31, 2) ends with 31, while a step of
// 4 would end with 29. The step must be positive, since with 0 the loop would not end.
std::vector<std::string> Stepped(long from, long to, long step) {
  std::vector<std::string> values;
  for (long v = from; v <= to; v += step) values.push_back(std::to_string(v));
  return values;
}

TEST(TimeExpressionTest, ExpandsFieldTexts) {
  const struct {
    const char* why;
    Field field;
    std::string text;
    std::vector<std::string> values;
  } cases[] = {
      {"range with step", Minute, "1-10/3", {"1", "4", "7", "10"}},
      {"range step ending short of last", Minute, "0-59/20", {"0", "20", "40"}},
      {"range of one", Minute, "10-10", {"10"}},
      {"minute step", Minute, "*/15", {"0", "15", "30", "45"}},
      {"hour step is bounded by 23", Hour, "*/15", {"0", "15"}},
      {"hour step", Hour, "*/6", {"0", "6", "12", "18"}},
      {"day of month starts at 1", DayOfMonth, "*/15", {"1", "16", "31"}},
      {"odd days", DayOfMonth, "*/2", Stepped(1, 31, 2)},
      {"month starts at 1", Month, "*/5", {"1", "6", "11"}},
      {"month step past bound", Month, "*/13", {"1"}},
      {"day of week step", DayOfWeek, "*/2", {"0", "2", "4", "6"}},
      {"minute step past bound", Minute, "*/100", {"0"}},
      {"range is not bounded by the field", Minute, "50-70", Consecutive(50, 70)},
      {"reversed range", Hour, "22-2", {}},
      {"list", Minute, "5,30", {"5", "30"}},
      {"range and number", Minute, "1-3,7", {"1", "2", "3", "7"}},
      {"duplicates stay", Minute, "1,1,1", {"1", "1", "1"}},
      {"leading zero is not octal", Minute, "08", {"8"}},
      {"leading zeros", Minute, "007", {"7"}},
      {"empty start reads 0", Minute, "-5", Consecutive(0, 5)},
      {"empty end reads 0", Minute, "5-", {}},
      {"lone hyphen", Minute, "-", {"0"}},
      {"third range piece ignored", Minute, "1-2-3", {"1", "2"}},
      {"third step piece ignored", Minute, "1-10/3/5", {"1", "4", "7", "10"}},
      {"slash in start text makes no step", Minute, "1/2-4", Consecutive(1, 4)},
      {"end text reads 0 before slash", Minute, "1-*/5", {}},
      {"range test comes first", Minute, "*/5-10", Consecutive(0, 10)},
      {"number stops at slash", Minute, "5/2", {"5"}},
      {"no digit reads 0", Minute, "/5", {"0"}},
      {"text before step ignored", Minute, "5*/20", {"0", "20", "40"}},
      {"letters read 0", Minute, "abc", {"0"}},
      {"wildcard lists 0", Minute, "*", {"0"}},
      {"empty text lists 0", Minute, "", {"0"}},
      {"trailing comma adds 0", Minute, "5,", {"5", "0"}},
      {"lone comma", Minute, ",", {"0", "0"}},
      {"wildcard in a list", Minute, "*,5", {"0", "5"}},
      {"leading white space", Minute, "\t7", {"7"}},
      {"plus sign", Minute, "+5", {"5"}},
      {"wildcard with a line break is a number", DayOfWeek, "*\n", {"0"}},
      {"blank in range end reads 0", Minute, "1- -5", {}},
      // Listings that would never end, or could not be held, end at the limit.
      {"step form with step 0", Minute, "*/0", {"0"}},
      {"step form without step", Hour, "*/", {"0"}},
      {"step form with letters for step", DayOfMonth, "*/x", {"1"}},
      {"range with step 0", Minute, "5-10/0", {"5"}},
      {"reversed range with step 0", Minute, "10-5/0", {}},
      {"range cut at the limit", Minute, "0-9999999999", Consecutive(0, 9999)},
      {"stepped range cut at the limit", Minute, "3-99999999/2", Stepped(3, 3 + 2 * 9999, 2)},
      {"range to the top", Minute, "0-99999999999999999999", Consecutive(0, 9999)},
      // The limit holds for each element: a field lists what its elements
      // list, one after another.
      {"a value after a cut element counts", Minute, "0-9999,5",
       [] {
         // 0 to 9999 already fills the limit, so a limit on the whole field would lose the last 5.
         // The result is 10,001 strings with "5" in it twice, since duplicates stay.
         std::vector<std::string> values = Consecutive(0, 9999);
         values.push_back("5");
         return values;
       }()},
      {"an element of exactly the limit, then a value", Minute, "6-10005,5",
       [] {
         // 6 to 10005 is again exactly 10,000 values but does not contain 5, so here the 5 can
         // only come from the second element.
         std::vector<std::string> values = Consecutive(6, 10005);
         values.push_back("5");
         return values;
       }()},
      {"each huge element lists up to the limit", Minute, "9000-9998,0-99999,10000",
       [] {
         // The parts are 999 values, then 10,000 from the cut element, then one: 11,000 strings.
         // The values 9000 to 9998 appear in both of the first two parts and must not be merged.
         std::vector<std::string> values = Consecutive(9000, 9998);
         const std::vector<std::string> rest = Consecutive(0, 9999);
         values.insert(values.end(), rest.begin(), rest.end());
         values.push_back("10000");
         return values;
       }()},
      // Numerals past the 64-bit range saturate, and no candidate passes the top.
      {"huge numeral saturates", Minute, "99999999999999999999", {"9223372036854775807"}},
      {"range ending at the top",
       Minute,
       "9223372036854775805-99999999999999999999",
       {"9223372036854775805", "9223372036854775806", "9223372036854775807"}},
      {"huge step lands on the top",
       Minute,
       "0-99999999999999999999/99999999999999999999",
       {"0", "9223372036854775807"}},
      {"huge step would pass the top", Minute, "1-99999999999999999999/99999999999999999999", {"1"}},
      {"huge step in step form", Minute, "*/99999999999999999999", {"0"}},
      {"step past the top from near it",
       Minute,
       "9223372036854775800-9223372036854775807/5",
       {"9223372036854775800", "9223372036854775805"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The matcher compares length, order and text, so sorting the values or dropping a duplicate
    // fails: "5," must give 5 before 0.
    EXPECT_THAT(ExpandTimeField(std::string_view(c.text), c.field), ElementsAreArray(c.values));
  }
}

// Looks at the step before the listing: what one element is read as, and how many values it stands
// for. The limit touches only the count. "3-99999999/2" keeps its last value of 99999999 as read,
// yet counts 10,000.
TEST(TimeExpressionTest, ElementsReadAsTheGrammarSays) {
  const struct {
    const char* why;
    // A plain int rather than a Field, because one row passes 5, which is no field. Its span is 0
    // to -1, so it counts no values.
    int field;
    const char* element;
    // In the order form, first, last, step. A number has its value as both first and last and a
    // step of 0; a range without a step has step 1.
    TimeElement expected;
    std::int64_t count;
  } cases[] = {
      {"range with step", 0, "1-10/3", {TimeElementForm::Range, 1, 10, 3}, 4},
      {"range without step", 0, "5-7", {TimeElementForm::Range, 5, 7, 1}, 3},
      {"step form takes the field's span", 1, "*/6", {TimeElementForm::Step, 0, 23, 6}, 4},
      {"step form of day of month", 2, "*/0", {TimeElementForm::Step, 1, 31, 0}, 1},
      {"step form outside the fields lists nothing", 5, "*/2", {TimeElementForm::Step, 0, -1, 0}, 0},
      {"number", 0, "+42", {TimeElementForm::Number, 42, 42, 0}, 1},
      {"wildcard reads 0", 0, "*", {TimeElementForm::Number, 0, 0, 0}, 1},
      {"reversed range", 0, "10-5", {TimeElementForm::Range, 10, 5, 1}, 0},
      {"range of exactly the limit", 0, "6-10005", {TimeElementForm::Range, 6, 10005, 1}, 10000},
      {"range one past the limit", 0, "6-10006", {TimeElementForm::Range, 6, 10006, 1}, 10000},
      {"stepped range past the limit", 0, "3-99999999/2", {TimeElementForm::Range, 3, 99999999, 2}, 10000},
      {"range to the top", 0, "0-99999999999999999999", {TimeElementForm::Range, 0, 9223372036854775807, 1}, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const TimeElement read = ReadTimeElement(c.element, c.field);
    // The members are compared one at a time so that a failure names the part that was misread.
    EXPECT_EQ(read.form, c.expected.form);
    EXPECT_EQ(read.first, c.expected.first);
    EXPECT_EQ(read.last, c.expected.last);
    EXPECT_EQ(read.step, c.expected.step);
    EXPECT_EQ(TimeElementCount(read), c.count);
  }
  // The empty piece after the last comma must be kept: it is an element of its own that reads 0,
  // which is why "5," lists both 5 and 0.
  EXPECT_THAT(SplitTimeField("1,5-7,"), testing::ElementsAre("1", "5-7", ""));
}

// Absent is not the same as empty: an empty text lists 0, an absent one lists nothing. An
// expression with too few fields therefore never matches.
TEST(TimeExpressionTest, AbsentFieldListsNothing) {
  for (int field = 0; field < 5; ++field) EXPECT_TRUE(ExpandTimeField(std::nullopt, field).empty());
}

TEST(TimeExpressionTest, SplitsExpressions) {
  const struct {
    const char* why;
    // No value stands for a job without a time and leaves all five fields absent. An empty
    // expression differs: its first field is present and empty.
    std::optional<std::string_view> time;
    // Each single space ends a field, and tabs and line breaks stay inside one. "1 2 3 4 "
    // therefore has an empty fifth field, which reads 0, where "1 2 3 4" would have an absent one.
    TimeFieldTexts fields;
  } cases[] = {
      {"five fields", "30 */6 * * 1-5", {"30", "*/6", "*", "*", "1-5"}},
      {"two blanks make an empty field", "1  2 3 4", {"1", "", "2", "3", "4"}},
      {"more than five ignored", "1 2 3 4 5 6 7", {"1", "2", "3", "4", "5"}},
      {"fewer are absent", "5 4", {"5", "4", std::nullopt, std::nullopt, std::nullopt}},
      {"empty expression", "", {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"only blanks split", "1\t2 3\n4 5", {"1\t2", "3\n4", "5", std::nullopt, std::nullopt}},
      {"trailing blank", "1 2 3 4 5 ", {"1", "2", "3", "4", "5"}},
      {"trailing blank after four", "1 2 3 4 ", {"1", "2", "3", "4", ""}},
      {"no time", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SplitTimeExpression(c.time), c.fields);
  }
}

// 500 elements of `element`, then `last` when it is given.
std::string ManyElements(const std::string& element, const std::string& last = "") {
  std::string text = element;
  // Counts from 1 because the text already holds the first element.
  for (int i = 1; i < 500; ++i) text += "," + element;
  // An empty `last` means none was given, so this helper cannot be used to add an empty element at
  // the end.
  return last.empty() ? text : text + "," + last;
}

// All five fields must hold at once. That includes both day fields: "0 0 15 * 1" is not due on a
// 15th whose weekday is 2, whereas cron takes either day field as enough when both are restricted.
TEST(TimeExpressionTest, MatchesWholeExpressions) {
  // Expanded, this minute field would be 500 times 10,000 values, five million strings. Both texts
  // are named variables because the table keeps only views of them, which must not outlive the
  // strings.
  const std::string manyHuge = ManyElements("0-99999") + " * * * *";
  // Each huge element starts at 100 and is cut at 10099, so minute 5 can only come from the last
  // element and minute 6 from none.
  const std::string manyHugeThenFive = ManyElements("100-99999", "5") + " * * * *";
  // Current fields: minute, hour, day of month, month, day of week.
  const struct {
    const char* why;
    std::optional<std::string_view> time;
    // Current values are texts and must equal a listed value character for character: "05" does
    // not match a field of "5", although a field of "05" lists "5". A field that is exactly "*"
    // skips the comparison and accepts even "x" or an empty text. In "*,5" the star is just an
    // element that reads 0.
    CurrentTimeFields current;
    bool due;
  } cases[] = {
      {"weekday every six hours at 12:30 on day 3", "30 */6 * * 1-5", {"30", "12", "4", "7", "3"}, true},
      {"weekday every six hours at 13:30", "30 */6 * * 1-5", {"30", "13", "4", "7", "3"}, false},
      {"weekday every six hours on day 6", "30 */6 * * 1-5", {"30", "12", "4", "7", "6"}, false},
      {"weekday every six hours at 0:30 on day 1", "30 */6 * * 1-5", {"30", "0", "31", "12", "1"}, true},
      {"15th on day 1", "0 0 15 * 1", {"0", "0", "15", "3", "1"}, true},
      {"15th on another day", "0 0 15 * 1", {"0", "0", "15", "3", "2"}, false},
      {"day 1 on another date", "0 0 15 * 1", {"0", "0", "16", "3", "1"}, false},
      {"15th on day 1 past midnight", "0 0 15 * 1", {"1", "0", "15", "3", "1"}, false},
      {"leading zero in field", "05 * * * *", {"5", "9", "1", "1", "0"}, true},
      {"current field with leading zero", "5 * * * *", {"05", "9", "1", "1", "0"}, false},
      {"current field with plus", "5 * * * *", {"+5", "9", "1", "1", "0"}, false},
      {"empty current field", "0 * * * *", {"", "9", "1", "1", "0"}, false},
      {"wildcard holds for any current text", "* * * * *", {"05", "", "x", "+1", " "}, true},
      {"wildcard in a list is 0 at minute 0", "*,5 * * * *", {"0", "9", "1", "1", "0"}, true},
      {"wildcard in a list is 0 and 5 only", "*,5 * * * *", {"7", "9", "1", "1", "0"}, false},
      {"wildcard in a list at 5", "*,5 * * * *", {"5", "9", "1", "1", "0"}, true},
      {"wildcard and line break on day 0", "* * * * *\n", {"7", "9", "1", "1", "0"}, true},
      {"wildcard and line break on day 3", "* * * * *\n", {"7", "9", "1", "1", "3"}, false},
      {"trailing comma holds at 0", "5, * * * *", {"0", "9", "1", "1", "0"}, true},
      {"reversed range never holds", "* 22-2 * * *", {"0", "23", "1", "1", "0"}, false},
      {"range past the field", "50-70 * * * *", {"59", "9", "1", "1", "0"}, true},
      {"job without time", std::nullopt, {"0", "0", "1", "1", "0"}, false},
      {"fewer than five fields", "* * * *", {"0", "0", "1", "1", "0"}, false},
      {"empty expression", "", {"0", "0", "1", "1", "0"}, false},
      {"two blanks shift fields", "*  * * *", {"0", "0", "1", "1", "0"}, true},
      {"two blanks shift fields, wrong minute", "*  * * *", {"0", "1", "1", "1", "0"}, false},
      {"cut listing still holds at its end", "0-9999999999 * * * *", {"9999", "9", "1", "1", "0"}, true},
      {"cut listing ends at the limit", "0-9999999999 * * * *", {"10000", "9", "1", "1", "0"}, false},
      {"saturated numeral", "99999999999999999999 * * * *", {"9223372036854775807", "9", "1", "1", "0"}, true},
      {"numeral past the range is not listed",
       "99999999999999999999 * * * *",
       {"99999999999999999999", "9", "1", "1", "0"},
       false},
      {"a value after an element of exactly the limit", "6-10005,5 * * * *", {"5", "9", "1", "1", "0"}, true},
      {"an element of exactly the limit at its end", "6-10005,5 * * * *", {"10005", "9", "1", "1", "0"}, true},
      {"an element one past the limit at its end", "6-10006 * * * *", {"10006", "9", "1", "1", "0"}, false},
      {"a weekday after a cut element on Wednesday", "* * * * 7-10006,3", {"0", "9", "1", "1", "3"}, true},
      {"a weekday after a cut element on Thursday", "* * * * 7-10006,3", {"0", "9", "1", "1", "4"}, false},
      {"500 huge elements at minute 59", manyHuge, {"59", "9", "1", "1", "0"}, true},
      {"500 huge elements past each one's limit", manyHuge, {"10000", "9", "1", "1", "0"}, false},
      {"a value after 500 huge elements", manyHugeThenFive, {"5", "9", "1", "1", "0"}, true},
      {"500 huge elements that list no minute", manyHugeThenFive, {"6", "9", "1", "1", "0"}, false},
      {"step of 0 lists first", "*/0 * * * *", {"0", "9", "1", "1", "0"}, true},
      {"step of 0 lists only first", "*/0 * * * *", {"1", "9", "1", "1", "0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(TimeExpressionMatches(SplitTimeExpression(c.time), c.current), c.due);
  }
}

// Here the value is a number and the field stands alone. A lone "*" lists only 0, as in the
// expansion; that it holds for any current value is a rule of TimeExpressionMatches, not of
// TimeFieldLists.
TEST(TimeExpressionTest, FieldListsAValueAsTheExpansionDoes) {
  const std::string manyHugeThenFive = ManyElements("100-99999", "5");
  const struct {
    const char* why;
    TimeFieldText text;
    Field field;
    std::int64_t value;
    bool listed;
  } cases[] = {
      {"a value after an element of exactly the limit", "6-10005,5", Minute, 5, true},
      {"the last value of an element of exactly the limit", "6-10005", Minute, 10005, true},
      {"one past an element's limit", "6-10006", Minute, 10006, false},
      {"a weekday after a cut element", "7-10006,3", DayOfWeek, 3, true},
      {"a value after 500 huge elements", manyHugeThenFive, Minute, 5, true},
      {"no huge element lists it", manyHugeThenFive, Minute, 6, false},
      {"the wildcard lists 0", "*", Minute, 0, true},
      {"the wildcard lists only 0", "*", Minute, 5, false},
      {"an absent field lists nothing", std::nullopt, Minute, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(TimeFieldLists(c.text, c.field, c.value), c.listed);
  }
}

// Field texts built to hit the corners of the grammar: the three forms,
// commas and empty pieces, signs, white space, leading zeros, odd characters
// and numerals past the 64-bit range.
class FieldTextGenerator {
public:
  explicit FieldTextGenerator(unsigned seed) : random_(seed) {}

  // Joins one to four elements. An element may itself be empty, so leading, trailing and doubled
  // commas come up as well.
  std::string next() {
    std::string text;
    const int elements = pick(1, 4);
    for (int i = 0; i < elements; ++i) {
      if (i > 0) text += ',';
      text += element();
    }
    return text;
  }

private:
  // Both ends can be drawn, hence the "size - 1" wherever an array is indexed with it.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string number() {
    // The repeated empty strings are weights: 4 of 11 draws add no prefix and, below, 4 of 10 add
    // no suffix, so plain numerals stay common among the odd ones.
    static const char* const prefixes[] = {"", "", "", "", "0", "00", "+", " ", "\t", "\n", "+0"};
    static const char* const suffixes[] = {"", "", "", "", "x", "*", "/", " ", "+", "\r"};
    std::string text = prefixes[pick(0, std::size(prefixes) - 1)];
    // Numerals past the limit are rare: a range up to one expands to
    // 10,000 values, and the expansion is the slow side of the check.
    const int kind = pick(0, 39);
    if (kind < 4) return text + suffixes[pick(0, std::size(suffixes) - 1)];  // no digits at all
    // Of the 40 equally likely kinds, one gives a numeral at or past the 64-bit top, one falls on
    // either side of the 10,000 limit, four go up to 300 and thirty stay within 75, which still
    // passes the highest value of any field.
    if (kind == 4)
      text += pick(0, 1) ? "99999999999999999999" : "9223372036854775807";
    else if (kind == 5)
      text += std::to_string(pick(9990, 10010));
    else if (kind < 10)
      text += std::to_string(pick(0, 300));
    else
      text += std::to_string(pick(0, 75));
    return text + suffixes[pick(0, std::size(suffixes) - 1)];
  }

  // Two draws in six give a range, two a step form, one a number and one an odd text.
  std::string element() {
    static const char* const odd[] = {"*", "", "-", "/", "*/", "**/", "a", "é", "*\n"};
    switch (pick(0, 5)) {
      case 0:
      case 1: {
        // The two ends are drawn independently, so reversed ranges turn up without a case of their
        // own.
        std::string range = number() + "-" + number();
        if (pick(0, 1)) range += "/" + number();
        // One range in five gets a further piece. After "1-2" a hyphen makes a third range piece;
        // a slash makes a step, or a third step piece if there already was a step.
        if (pick(0, 4) == 0) range += (pick(0, 1) ? "-" : "/") + number();
        return range;
      }
      case 2:
      case 3:
        return (pick(0, 3) == 0 ? number() : "") + "*/" + number() + (pick(0, 4) == 0 ? "/" + number() : "");
      case 4:
        return number();
      default:
        return odd[pick(0, std::size(odd) - 1)] + (pick(0, 1) ? number() : "");
    }
  }

  std::mt19937 random_;
};

// The arithmetic match must agree with membership in the expansion for every
// field, every value that field can take (and a little past it), and texts
// that only look like numbers.
TEST(TimeExpressionTest, MatchAgreesWithExpansion) {
  // "05", "+5" and " 5" equal 5 as numbers but are in no listing, so a match that parsed the
  // current text would fail here. 9999 to 10001 lie around the limit. Of the last two only the
  // 64-bit top can be listed, since larger numerals saturate to it.
  static const char* const odd[] = {
      "05", "", "+5", "-0", " 5", "5 ", "-1", "9999", "10000", "10001", "9223372036854775807", "99999999999999999999"};
  // The highest value of each field, in field order. With the 12 added below, minutes run to 71
  // and weekdays to 18, so ranges that go past their field are compared too.
  const int highest[] = {59, 23, 31, 12, 6};
  // The fixed seed repeats the same texts on each run of one build. Another standard library or
  // compiler may produce others, as neither the distribution's algorithm nor the order in which
  // the operands of + are evaluated is prescribed.
  FieldTextGenerator generator(20240611);
  int compared = 0;
  for (int field = 0; field < 5; ++field) {
    std::vector<std::string> currents = Consecutive(0, highest[field] + 12);
    currents.insert(currents.end(), std::begin(odd), std::end(odd));
    // Needs the current texts to be distinct. Of two equal ones only the later index would be
    // kept, and the earlier would wrongly count as not listed.
    std::unordered_map<std::string, size_t> currentIndex;
    for (size_t i = 0; i < currents.size(); ++i) currentIndex[currents[i]] = i;
    // Elements at the limit and values after them, then generated texts.
    const std::vector<std::string> chosen = {"6-10005,5",         "6-10006,5",     "7-10006,3",
                                             "0-99999,0-99999,7", "*/0,0-99999,3", "9990-99999999/1,59"};
    for (size_t n = 0; n < chosen.size() + 3000; ++n) {
      // The generator advances only once the chosen texts are used up, and it carries on from
      // field to field, so each field gets 3,000 draws of its own.
      const std::string text = n < chosen.size() ? chosen[n] : generator.next();
      // One pass over the listing marks the current texts it holds.
      std::vector<bool> listed(currents.size(), text == "*");
      // The expansion of "*" lists only 0 while the match accepts anything for it, so for that one
      // text all entries start out marked.
      for (const std::string& value : ExpandTimeField(std::string_view(text), field))
        if (auto found = currentIndex.find(value); found != currentIndex.end()) listed[found->second] = true;
      // The other four fields are wildcards, so the outcome depends on the field under test alone.
      TimeFieldTexts fields{"*", "*", "*", "*", "*"};
      fields[field] = text;
      for (size_t i = 0; i < currents.size(); ++i) {
        CurrentTimeFields current{"0", "0", "1", "1", "0"};
        current[field] = currents[i];
        if (TimeExpressionMatches(fields, current) != listed[i])
          ADD_FAILURE() << "field " << field << " text \"" << text << "\" current \"" << currents[i] << "\"";
        ++compared;
      }
    }
  }
  // Guards against loops that compare next to nothing and pass. The five fields have 84, 48, 56,
  // 37 and 31 current texts, 256 in all, and with 3,006 field texts each that makes 769,536
  // comparisons.
  EXPECT_GT(compared, 100000);
}

}  // namespace
