// The field parsers on texts of module replies and command arguments.
#include "monitor/cellular/csv-parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace csv = zt::utils::csvParser;
namespace comma = zt::qnv::CommaParser;

// Every field as text until GetNext fails, "!" marking a malformed one.
std::vector<std::string> fields(csv::Parser& p) {
  std::vector<std::string> out;
  // The cap of 20 ends the loop even if the cursor stops moving; the longest list expected in
  // these tests has three fields.
  for (int i = 0; i < 20; ++i) {
    std::string f;
    int got = p.Get(f);
    if (got == csv::no_field) break;
    // A strict failure can leave the part read before it in f, such as "ab", so the marker
    // replaces it. The cursor is then at its end, and the next Get breaks the loop.
    out.push_back(got == csv::malformed ? "!" : f);
    p.Increment();
  }
  return out;
}

// One row of the table: the text, the rule for characters after a closing quote, and the list that
// the helper above must collect.
struct split_case {
  char const* text;
  bool strict;
  std::vector<std::string> fields;
};

class Split : public testing::TestWithParam<split_case> {};

TEST_P(Split, FieldsOfTheText) {
  std::string text = GetParam().text;
  // The parser refers to text without copying it, which holds because text is a local that
  // outlives p.
  csv::Parser p(text, 0, false, ',', GetParam().strict);
  EXPECT_EQ(fields(p), GetParam().fields) << text;
}

// In " a , b ,c" blanks around unquoted fields are dropped, while a text of blanks alone still
// gives one empty field. The same quoted input appears under both rules: lenient joins "ab" and
// "cd", strict gives up on the whole remainder, so the 1 is not seen.
INSTANTIATE_TEST_SUITE_P(
    Texts, Split,
    testing::Values(split_case{" a , b ,c", true, {"a", "b", "c"}},
                    split_case{"\"a,b\",c", true, {"a,b", "c"}},
                    split_case{"1,,2", true, {"1", "", "2"}},
                    // A delimiter at the very end adds no empty field.
                    split_case{"1,2,", true, {"1", "2"}},
                    split_case{"\"say \"\"hi\"\"\",x", true, {"say \"hi\"", "x"}},
                    split_case{"\"open to the end", true, {"open to the end"}},
                    split_case{"\"ab\"cd,1", false, {"abcd", "1"}},
                    // Strict: text after the closing quote spoils the rest.
                    split_case{"\"ab\"cd,1", true, {"!"}},
                    split_case{"\"ab\"  ,1", true, {"ab", "1"}},
                    split_case{"   ", true, {""}},
                    split_case{"a;b", true, {"a;b"}}),
    [](auto const& info) { return "case" + std::to_string(info.index); });

TEST(CsvParser, OtherDelimiterAndCopiedBuffer) {
  char buffer[] = "x;\"y;z\";w";
  // The length leaves out the terminating null, which would otherwise become part of the last
  // field.
  csv::Parser p(buffer, sizeof buffer - 1, ';');
  buffer[0] = 'Q';  // the parser holds its own copy
  EXPECT_EQ(fields(p), (std::vector<std::string>{"x", "y;z", "w"}));
}

TEST(CsvParser, StartOffsetAndBeyondTheEnd) {
  std::string text = "+CSQ: 20,99";
  // Offset 6 is the "2" after the reply's name and blank, so the name does not take part in the
  // first field.
  csv::Parser p(text, 6, false, ',');
  EXPECT_EQ(fields(p), (std::vector<std::string>{"20", "99"}));
  // A start of 40 in a text of 11 characters leaves no field at all. Get still clears its output,
  // and the consumed count is the full length instead of 40.
  csv::Parser beyond(text, 40, true, ',');
  std::string f = "left";
  EXPECT_EQ(beyond.Get(f), csv::no_field);
  EXPECT_EQ(f, "");
  EXPECT_FALSE(csv::GetNext(beyond, f));
  EXPECT_EQ(beyond.CharactersConsumed(), text.size());
}

// The count is the start of the next field: 3 after "12,", 7 after "abc,", and the text's length
// once the last field has been passed.
TEST(CsvParser, CharactersConsumedFollowsTheCursor) {
  std::string text = "12,abc,7";
  csv::Parser p(text, 0, true, ',');
  EXPECT_EQ(p.CharactersConsumed(), 0u);
  int v = 0;
  EXPECT_TRUE(csv::GetNext(p, v));
  EXPECT_EQ(p.CharactersConsumed(), 3u);
  EXPECT_TRUE(csv::SkipNext(p));
  EXPECT_EQ(p.CharactersConsumed(), 7u);
  EXPECT_TRUE(csv::GetNext(p, v));
  EXPECT_EQ(p.CharactersConsumed(), text.size());
}

// Blank fields are where the two readers differ: GetNext fails on them, while the optional form
// succeeds and leaves the variable alone.
struct int_case {
  char const* field;
  bool next;       // GetNext
  bool available;  // GetNextIfAvailable
  int value;       // written, or the untouched 555
};

class Integer : public testing::TestWithParam<int_case> {};

TEST_P(Integer, ReadAsTheRuleSays) {
  std::string text = GetParam().field;
  {
    // Each reader gets its own parser, since a read moves the cursor on even when it fails.
    comma::Parser p(text, 0, false);
    int v = 555;
    EXPECT_EQ(comma::GetNext(p, v), GetParam().next) << text;
    // The value is compared only after a successful read.
    if (GetParam().next) {
      EXPECT_EQ(v, GetParam().value) << text;
    }
  }
  {
    comma::Parser p(text, 0, false);
    int v = 555;
    EXPECT_EQ(comma::GetNextOptional(p, v), GetParam().available) << text;
    // For a blank field the expected 555 shows that success came without a write.
    if (GetParam().available) {
      EXPECT_EQ(v, GetParam().value) << text;
    }
  }
}

// The signed zeros matter because a conversion result of 0 alone cannot tell "+0" from "+x".
// "12ab" is accepted for its leading digits.
INSTANTIATE_TEST_SUITE_P(Fields, Integer,
                         testing::Values(int_case{"42", true, true, 42}, int_case{" 0", true, true, 0},
                                         int_case{" +0", true, true, 0}, int_case{"  -0", true, true, 0},
                                         int_case{"-7", true, true, -7}, int_case{"12ab", true, true, 12},
                                         int_case{"abc", false, false, 555}, int_case{"+x", false, false, 555},
                                         int_case{"", false, true, 555}, int_case{"  ", false, true, 555}),
                         [](auto const& info) { return "case" + std::to_string(info.index); });

TEST(CsvParser, TwoNumbersAndATrailingDelimiter) {
  // The string is a temporary that is gone after this statement, so the parser has to copy it.
  comma::Parser p(std::string("3,4,"), 0, true);
  int a = 0, b = 0, c = 9;
  EXPECT_TRUE(comma::GetNext(p, a));
  EXPECT_TRUE(comma::GetNext(p, b));
  // The comma after 4 ends the text and opens no third field, so the optional read succeeds and c
  // keeps its 9.
  EXPECT_TRUE(comma::GetNextOptional(p, c));
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 4);
  EXPECT_EQ(c, 9);
  std::string s;
  EXPECT_FALSE(comma::GetNext(p, s));
  EXPECT_FALSE(comma::SkipNext(p));
}

TEST(CsvParser, BooleansFloatsAndOptionalText) {
  std::string text = "1,0,x,2.5,abc,,\"q\"";
  csv::Parser p(text, 0, false, ',', false);
  // Each variable starts with the opposite of what a wrong or absent write would leave, so u
  // staying true shows that "x" wrote nothing.
  bool t = false, f = true, u = true;
  EXPECT_TRUE(csv::GetNext(p, t));
  EXPECT_TRUE(csv::GetNext(p, f));
  EXPECT_FALSE(csv::GetNextIfAvailable(p, u));
  float x = 0, y = 7;
  EXPECT_TRUE(csv::GetNext(p, x));
  EXPECT_FALSE(csv::GetNextIfAvailable(p, y));
  std::string s = "old";
  // The field between the two commas exists but is empty, so the old text is replaced.
  EXPECT_TRUE(csv::GetNextIfAvailable(p, s));
  EXPECT_EQ(s, "");
  EXPECT_TRUE(csv::GetNext(p, s));
  EXPECT_EQ(s, "q");
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_TRUE(u);
  EXPECT_FLOAT_EQ(x, 2.5f);
  EXPECT_FLOAT_EQ(y, 7);
  // Past the end: missing counts as available and changes nothing.
  s = "old";
  EXPECT_TRUE(csv::GetNextIfAvailable(p, s));
  // Text is the exception to keeping the old value: the string is cleared before the end is
  // noticed, whereas y and u stay as they were.
  EXPECT_EQ(s, "");
  EXPECT_TRUE(csv::GetNextIfAvailable(p, y));
  EXPECT_TRUE(csv::GetNextIfAvailable(p, u));
  EXPECT_FLOAT_EQ(y, 7);
}

TEST(CsvParser, SkipCountsAMalformedField) {
  std::string text = "\"a\"b,c";
  csv::Parser p(text, 0, false, ',', true);
  // A malformed field counts as skipped, but the strict rule also drops everything after it, so
  // the second skip fails although ",c" follows.
  EXPECT_TRUE(csv::SkipNext(p));
  EXPECT_FALSE(csv::SkipNext(p));
}

}  // namespace
