/*
 * Pins the exact text that CSV writing produces, and the records and error messages that reading
 * gives back. Most checks run over a table of cases and print the input on failure. Writer and
 * reader are tested apart, then against each other in a round trip, and last comes the flag
 * splitter, which words a stray quote as the reader does. Messages are compared whole, so a change
 * in wording or column counting fails here.
 */
#include "pkg/table/csv.h"

#include <gtest/gtest.h>

namespace zeltra::table {
namespace {

TEST(CSV, WriteQuotesOnlyWhenNeeded) {
  struct Case {
    std::string field;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"b c", "b c"},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"trail ", "trail "},
      {"x,y", "\"x,y\""},
      {"q\"q", "\"q\"\"q\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rx", "\"cr\rx\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"{\"a\":1}", "\"{\"\"a\"\":1}\""},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteCSV({{c.field}}), c.want + "\n") << c.field;
  EXPECT_EQ(WriteCSV({{"a", "", "b"}, {"c"}}), "a,,b\nc\n");
  EXPECT_EQ(WriteCSV({}), "");
}

TEST(CSV, WriteCRLF) {
  CSVWriteOptions o;
  o.use_crlf = true;
  // Quoting is decided on the field as given: "x\ry" loses its carriage return on output, yet is
  // still quoted.
  EXPECT_EQ(WriteCSV({{"a\nb", "c"}, {"x\ry"}}, o), "\"a\r\nb\",c\r\n\"xy\"\r\n");
  o = {};
  o.comma = ';';
  EXPECT_EQ(WriteCSV({{"a;b", "c,d"}}, o), "\"a;b\";c,d\n");
}

TEST(CSV, Read) {
  struct Case {
    std::string in;
    std::vector<Record> want;
  };
  // A carriage return belongs to the line end only before "\n" or at the end of the input; inside
  // "x\ry" it is data. A line of just two quotes is a record with one empty field, whereas an
  // empty line gives no record.
  const Case cases[] = {
      {"a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"a,\"b\"\"c\",\"d\ne\"\r\nf,g,\"h\"\n", {{"a", "b\"c", "d\ne"}, {"f", "g", "h"}}},
      {"a\n\n\r\nb\n", {{"a"}, {"b"}}},
      {"a,b\r", {{"a", "b"}}},
      {"a,\n", {{"a", ""}}},
      {"\"\"\n", {{""}}},
      {" x , y\n", {{" x ", " y"}}},
      {"x\ry,z\n", {{"x\ry", "z"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = ReadCSV(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(CSV, ReadErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Columns count from 1, so the quote in `a,b"c` is at 4. An unclosed quote is reported one past
  // the last byte: `"abc` gives 5. If the error lies on a later line than the record's start, the
  // message names both lines.
  const Case cases[] = {
      {"a,b\"c\n", "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"\"abc", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"\"ab\"c\n", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"x\n\"a\nb\"c\n", "record on line 2; parse error on line 3, column 2: extraneous or missing \" in quoted-field"},
      {"\"a\nb", "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
      {"a,b\nc\n", "record on line 2: wrong number of fields"},
      {"a,b\n\"x\ny\",z,w\n", "record on line 2: wrong number of fields"},
  };
  for (const auto& c : cases) {
    auto r = ReadCSV(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
  CSVReadOptions any;
  any.fields_per_record = -1;
  auto ragged = ReadCSV("a,b\nc\n", any);
  ASSERT_TRUE(ragged.ok());
  EXPECT_EQ(ragged->size(), 2u);
  CSVReadOptions three;
  three.fields_per_record = 3;
  auto r = ReadCSV("a,b,c\nd,e\n", three);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "record on line 2: wrong number of fields");
}

TEST(CSV, RoundTrip) {
  std::vector<Record> recs = {
      {"plain", " lead", "x,y", "q\"q"},
      {"multi\nline", "\\.", "", "é—"},
      {"\r\n", "tab\t", "\"", ","},
  };
  auto back = ReadCSV(WriteCSV(recs));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // "\r\n" inside a quoted field reads back as "\n", as line ends do.
  recs[2][0] = "\n";
  EXPECT_EQ(*back, recs);
}

TEST(SplitCSVField, Values) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"A=1,\"B=2,3\"", {"A=1", "B=2,3"}},
      {"", {}},
      {"a", {"a"}},
      {"a,,b", {"a", "", "b"}},
      {" x", {" x"}},
      {"a=1,b=2\n", {"a=1", "b=2"}},
  };
  for (const auto& c : cases) {
    auto r = SplitCSVField(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // A line feed that ends the value is accepted above; one with text after it is an error, shown
  // escaped in the message.
  const std::pair<std::string, std::string> bad[] = {
      {"k=\"v\"", "parse error on line 1, column 3: bare \" in non-quoted-field"},
      {"a\nb", "line break outside quotes in \"a\\nb\""},
  };
  for (const auto& [in, want] : bad) {
    auto r = SplitCSVField(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), want);
  }
  auto quoted = SplitCSVField("\"a\nb\",c");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(*quoted, (std::vector<std::string>{"a\nb", "c"}));
}

}  // namespace
}  // namespace zeltra::table
