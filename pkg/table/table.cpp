/*
 * Collects rows as cells of text and lays them out in padded columns on request. Rows arrive whole
 * through AddRow or piecemeal through Write, which keeps an open line between calls. Render
 * measures the stored cells and hands views of them to a Formatter, which recurses one column
 * deeper per block and writes lines in their original order.
 */
#include "pkg/table/table.h"

#include <utility>

#include "pkg/utf8/utf8.h"

namespace zeltra::table {
namespace {

struct Cell {
  std::string_view text;
  size_t width;
};

class Formatter {
 public:
  Formatter(const std::vector<std::vector<Cell>>& lines, const std::vector<bool>& terminated)
      : lines_(lines), terminated_(terminated) {}

  std::string Run() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lays out lines [line0, line1) given the widths of the enclosing columns:
  // each maximal run of lines having a cell in the next column becomes a
  // block whose width for that column is fixed before recursing.
  void Format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) continue;
      WriteLines(line0, i);
      line0 = i;
      size_t width = 0;
      for (; i < line1; ++i) {
        if (column + 1 >= lines_[i].size()) break;
        width = std::max(width, lines_[i][column].width + kPadding);
      }
      widths_.push_back(width);
      Format(line0, i);
      widths_.pop_back();
      // Line i ended the run, so it is known to have no cell in this column and the loop may step
      // past it. Starting line0 there leaves it to be written by the next WriteLines.
      line0 = i;
      if (i == line1) break;
    }
    WriteLines(line0, line1);
  }

  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        // A line is written at the depth where widths_ covers all its cells but the last, which
        // therefore gets no padding. The comparison keeps the unsigned subtraction from wrapping.
        if (j < widths_.size() && widths_[j] > line[j].width) out_.append(widths_[j] - line[j].width, ' ');
      }
      if (terminated_[i]) out_.push_back('\n');
    }
  }

  static constexpr size_t kPadding = 2;
  const std::vector<std::vector<Cell>>& lines_;
  const std::vector<bool>& terminated_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

size_t CellWidth(std::string_view s) { return utf8::RuneCount(s); }

Table::Table(std::vector<std::string> header) { AddRow(std::move(header)); }

void Table::AddRow(std::vector<std::string> cells) {
  // Completes the open line before the new row is stored, which keeps the rows in order: an open
  // "c\td" becomes the row {c, d}.
  if (has_pending_) Write("\n");
  lines_.push_back(Line{std::move(cells), true});
}

void Table::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      pending_.push_back(std::move(partial_));
      // A moved-from string has unspecified content, so it must be cleared before the next cell is
      // collected.
      partial_.clear();
      has_pending_ = true;
    } else if (c == '\n') {
      pending_.push_back(std::move(partial_));
      partial_.clear();
      lines_.push_back(Line{std::move(pending_), true});
      pending_.clear();
      has_pending_ = false;
    } else {
      partial_.push_back(c);
      has_pending_ = true;
    }
  }
}

std::string Table::Render() const {
  std::vector<std::vector<Cell>> lines;
  std::vector<bool> terminated;
  lines.reserve(lines_.size() + 1);
  // The cells hold views into the table's own strings, and `last` adds the open cell without
  // touching pending_, so rendering leaves the table unchanged.
  auto add = [&](const std::vector<std::string>& cells, const std::string* last, bool term) {
    std::vector<Cell> line;
    line.reserve(cells.size() + 1);
    for (const auto& c : cells) line.push_back(Cell{c, CellWidth(c)});
    if (last) line.push_back(Cell{*last, CellWidth(*last)});
    lines.push_back(std::move(line));
    terminated.push_back(term);
  };
  for (const auto& l : lines_) add(l.cells, nullptr, l.terminated);
  if (has_pending_) add(pending_, &partial_, false);
  return Formatter(lines, terminated).Run();
}

}  // namespace zeltra::table
