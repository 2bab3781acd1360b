// Column-aligned text tables, as the command-line programs print them.
//
// Cells are left-aligned and padded with blanks so that each column is as
// wide as its widest cell plus two blanks; the last cell of a line is
// written as it is, unpadded. Widths count characters (UTF-8 code points),
// so "—" is one wide.
//
// The alignment follows the classic elastic-tabstop rules: a line's cells
// other than its last belong to columns, and a column's width is computed
// over a *block* of consecutive lines that all have a cell in that column.
// A line with fewer cells ends the block, so the lines after it are aligned
// on their own:
//
//   a\tb\tc          a     b  c
//   aaaa\tb          aaaa  b         (no cell in column 1: block ends)
//   a\tbbbbbb\tc     a     bbbbbb  c (column 1 sized on its own)
//
// Padding is written after every non-last cell, including an empty one and
// one followed by an empty last cell, so a row whose last cell is empty
// ends in blanks, exactly as the tab-separated form would print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zeltra::table {

class Table {
 public:
  Table() = default;
  // A table whose first row is `header` (callers pass it in capitals).
  explicit Table(std::vector<std::string> header);

  void AddRow(std::vector<std::string> cells);

  // Appends text in tab-separated form: cells end at '\t', lines at '\n'
  // (as written by a format such as "%s\t%d\n"). Text after the last '\n'
  // is kept as an unfinished line, continued by the next Write, and
  // printed without a line feed if nothing completes it.
  void Write(std::string_view text);

  // The aligned text.
  std::string Render() const;

 private:
  struct Line {
    std::vector<std::string> cells;
    bool terminated;
  };
  std::vector<Line> lines_;
  // Cells of the unfinished line from Write; `partial_` is its open cell.
  std::vector<std::string> pending_;
  std::string partial_;
  bool has_pending_ = false;
};

// Display width of a cell: UTF-8 code points, a stray byte counting one.
size_t CellWidth(std::string_view s);

}  // namespace zeltra::table
