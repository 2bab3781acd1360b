/*
 * Checks rendered tables character by character, blanks included, since padding is what the layout
 * is about. Rows go in through AddRow, the header constructor or tab-separated Write calls, and
 * the tests cover how these mix. Cell widths are also tested directly, with malformed UTF-8 among
 * the inputs.
 */
#include "pkg/table/table.h"

#include <gtest/gtest.h>

namespace zeltra::table {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string RenderRows(const Rows& rows) {
  Table t;
  for (const auto& r : rows) t.AddRow(r);
  return t.Render();
}

TEST(Table, AlignsRows) {
  struct Case {
    const char* name;
    Rows rows;
    std::string want;
  };
  // Widths follow from the widest cell plus two: in the second case "aaaa" makes column 0 six wide
  // for all three rows, while "bbbbbb" sizes column 1 for the third row alone.
  const Case cases[] = {
      {"header and rows", {{"ID", "STATUS", "NAME"}, {"1", "ok", "alpha"}, {"22", "—", "b"}},
       "ID  STATUS  NAME\n"
       "1   ok      alpha\n"
       "22  —       b\n"},
      {"block ends at a shorter row", {{"a", "b", "c"}, {"aaaa", "b"}, {"a", "bbbbbb", "c"}},
       "a     b  c\n"
       "aaaa  b\n"
       "a     bbbbbb  c\n"},
      {"one-cell line ends every block", {{"a", "b"}, {"title"}, {"long-key", "v"}},
       "a  b\n"
       "title\n"
       "long-key  v\n"},
      {"empty last cell keeps the padding before it", {{"a", "b", ""}, {"ccc", "d", "e"}},
       "a    b  \n"
       "ccc  d  e\n"},
      {"empty cells are padded", {{"", "x"}, {"yy", "z"}}, "    x\nyy  z\n"},
      {"characters not bytes", {{"—", "x"}, {"日本", "y"}, {"ab", "z"}}, "—   x\n日本  y\nab  z\n"},
      {"last column never padded", {{"a", "short"}, {"b", "much longer"}}, "a  short\nb  much longer\n"},
      {"no rows", {}, ""},
      {"empty row", {{"a", "b"}, {}, {"c", "d"}}, "a  b\n\nc  d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderRows(c.rows), c.want) << c.name;
}

TEST(Table, HeaderConstructor) {
  Table t({"KEY", "VALUE"});
  t.AddRow({"name", "web-1"});
  EXPECT_EQ(t.Render(), "KEY   VALUE\nname  web-1\n");
}

TEST(Table, WriteTabSeparatedText) {
  Table t;
  t.Write("TABLE\tREAD\tWRITTEN\n");
  // The line is split between two calls just before a tab, so the cell "12" has to survive from
  // one Write to the next.
  t.Write("agents\t12");
  t.Write("\t12\n");
  t.Write("  commands\tsource=3\ttarget=4\tMISMATCH\n");
  EXPECT_EQ(t.Render(),
            "TABLE       READ      WRITTEN\n"
            "agents      12        12\n"
            "  commands  source=3  target=4  MISMATCH\n");
  // Rendering does not consume the table.
  EXPECT_EQ(t.Render(), t.Render());
}

TEST(Table, UnfinishedLastLineHasNoNewline) {
  Table t;
  t.Write("a\tb\nc\td");
  EXPECT_EQ(t.Render(), "a  b\nc  d");
  // A row added afterwards completes the open line first.
  t.AddRow({"eee", "f"});
  // The new row joins the same block, so "eee" widens the first column from 3 to 5 for the earlier
  // lines too.
  EXPECT_EQ(t.Render(), "a    b\nc    d\neee  f\n");
}

TEST(Table, CellWidth) {
  EXPECT_EQ(CellWidth(""), 0u);
  EXPECT_EQ(CellWidth("abc"), 3u);
  EXPECT_EQ(CellWidth("—"), 1u);
  EXPECT_EQ(CellWidth("日本語"), 3u);
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(CellWidth("a\xff" "b"), 3u);
  EXPECT_EQ(CellWidth("\xe2\x80"), 2u);
}

}  // namespace
}  // namespace zeltra::table
