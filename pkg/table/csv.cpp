/*
 * Converts between CSV text and records of string fields. For writing, each field is checked for
 * whether it needs quotes and then appended to one output string. For reading, a Reader walks the
 * text and delivers one record per call until the input ends, while ReadCSV checks the number of
 * fields and gives up at the first error, returning no records then. The Reader only views the
 * text, but the fields it delivers are copies. SplitCSVField runs the same reader over a single
 * value.
 */
#include "pkg/table/csv.h"

#include <string>

#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::table {
namespace {

// White space as Unicode defines it, for the first character of a field.
bool StartsWithSpace(std::string_view s) {
  // Reads the first byte unchecked, so s must not be empty; NeedsQuotes returns early for an empty
  // field.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0 == ' ' || (b0 >= '\t' && b0 <= '\r');
  char32_t r = utf8::DecodeRune(s).rune;
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool NeedsQuotes(std::string_view f, char comma) {
  if (f.empty()) return false;
  // A field of exactly these two characters is quoted even when the checks below would not ask for
  // it.
  if (f == "\\.") return true;
  for (char c : f) {
    if (c == comma || c == '"' || c == '\r' || c == '\n') return true;
  }
  return StartsWithSpace(f);
}

// start_line is where the record began and line is where parsing failed; they differ when a quoted
// field spans lines. Lines and columns count from 1, and columns count bytes. The text in what is
// not owned.
struct ParseFailure {
  int start_line;
  int line;
  int column;
  const char* what;
};

Error MakeError(const ParseFailure& f) {
  std::string msg;
  if (f.start_line != f.line) {
    msg = "record on line " + std::to_string(f.start_line) + "; parse error on line " + std::to_string(f.line) +
          ", column " + std::to_string(f.column) + ": " + f.what;
  } else {
    msg = "parse error on line " + std::to_string(f.line) + ", column " + std::to_string(f.column) + ": " + f.what;
  }
  return Error::New(std::move(msg));
}

constexpr const char* kBareQuote = "bare \" in non-quoted-field";
constexpr const char* kQuote = "extraneous or missing \" in quoted-field";

class Reader {
 public:
  Reader(std::string_view text, char comma) : text_(text), comma_(comma) {}

  // Next line including its '\n' ("\r\n" normalised); empty at the end.
  // A final line without '\n' loses a trailing '\r'.
  std::string ReadLine() {
    if (pos_ >= text_.size()) return {};
    size_t nl = text_.find('\n', pos_);
    std::string line;
    if (nl == std::string_view::npos) {
      line.assign(text_.substr(pos_));
      pos_ = text_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      line.assign(text_.substr(pos_, nl + 1 - pos_));
      pos_ = nl + 1;
      // Drops the one '\r' directly before the line feed: "a\r\n" becomes "a\n".
      if (line.size() >= 2 && line[line.size() - 2] == '\r') {
        line.erase(line.size() - 2, 1);
      }
    }
    ++num_line_;
    return line;
  }

  // Length of the line ending, 0 or 1. A line is blank when this equals its size.
  static size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

  // Reads one record; false at the end of the input.
  Result<bool> Read(Record* rec, int* start_line) {
    std::string line;
    for (;;) {
      if (pos_ >= text_.size()) return false;
      line = ReadLine();
      if (line.size() == LengthNL(line)) continue;  // blank line
      break;
    }
    rec->clear();
    // Taken after blank lines are skipped, so errors name the line on which the record really
    // starts.
    int rec_line = num_line_;
    *start_line = rec_line;
    int pos_line = num_line_;
    int col = 1;
    std::string_view rest = line;
    std::string holder;  // keeps continuation lines of a quoted field alive
    for (;;) {
      if (rest.empty() || rest[0] != '"') {
        size_t i = rest.find(comma_);
        std::string_view field = i == std::string_view::npos ? rest.substr(0, rest.size() - LengthNL(rest))
                                                             : rest.substr(0, i);
        // A quote may open a field but not appear later in an unquoted one: a"b at the start of a
        // line is reported at column 1 + 1 = 2.
        if (size_t q = field.find('"'); q != std::string_view::npos) {
          return MakeError({rec_line, num_line_, col + static_cast<int>(q), kBareQuote});
        }
        rec->emplace_back(field);
        if (i == std::string_view::npos) return true;
        // A separator at the end of a line leaves just the line ending in rest, and the next round
        // turns that into an empty last field: "a," gives "a" and "".
        rest.remove_prefix(i + 1);
        col += static_cast<int>(i) + 1;
        continue;
      }
      // Quoted field, possibly spanning lines.
      rest.remove_prefix(1);
      col += 1;
      std::string field;
      for (;;) {
        size_t q = rest.find('"');
        if (q != std::string_view::npos) {
          field.append(rest.substr(0, q));
          rest.remove_prefix(q + 1);
          col += static_cast<int>(q) + 1;
          // A quote inside a quoted field has four readings: doubled it is a literal quote, before
          // a separator it ends the field, at the end of the line it ends the record, and before
          // anything else it is an error.
          if (!rest.empty() && rest[0] == '"') {
            field.push_back('"');
            rest.remove_prefix(1);
            col += 1;
          } else if (!rest.empty() && rest[0] == comma_) {
            rest.remove_prefix(1);
            col += 1;
            rec->push_back(std::move(field));
            break;
          } else if (LengthNL(rest) == rest.size()) {
            rec->push_back(std::move(field));
            return true;
          } else {
            // col already stands behind the quote, so col - 1 points at it: for "a"b that is
            // column 3.
            return MakeError({rec_line, num_line_, col - 1, kQuote});
          }
        } else if (!rest.empty()) {
          // No quote is left on this line, so all of it, line feed included, belongs to the field.
          // It must be copied before holder is overwritten, because rest may be a view into
          // holder.
          field.append(rest);
          col += static_cast<int>(rest.size());
          holder = ReadLine();
          rest = holder;
          if (!rest.empty()) {
            ++pos_line;
            col = 1;
          }
        } else {
          // The input ended inside an open quote. The position reported is the one just behind the
          // last text read.
          return MakeError({rec_line, pos_line, col, kQuote});
        }
      }
    }
  }

 private:
  std::string_view text_;
  char comma_;
  size_t pos_ = 0;
  int num_line_ = 0;
};

}  // namespace

void AppendCSVRecord(std::string& out, const Record& record, const CSVWriteOptions& options) {
  for (size_t n = 0; n < record.size(); ++n) {
    if (n > 0) out.push_back(options.comma);
    const std::string& f = record[n];
    if (!NeedsQuotes(f, options.comma)) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      switch (c) {
        case '"': out.append("\"\""); break;
        case '\r':
          // With CRLF output the '\r' is left out here and the '\n' case writes both, so "\r\n" in
          // a field does not become "\r\r\n".
          if (!options.use_crlf) out.push_back('\r');
          break;
        case '\n':
          out.append(options.use_crlf ? "\r\n" : "\n");
          break;
        default: out.push_back(c);
      }
    }
    out.push_back('"');
  }
  // The last record gets a line ending too, so records can be appended one after another.
  out.append(options.use_crlf ? "\r\n" : "\n");
}

std::string WriteCSV(const std::vector<Record>& records, const CSVWriteOptions& options) {
  std::string out;
  for (const auto& r : records) AppendCSVRecord(out, r, options);
  return out;
}

Result<std::vector<Record>> ReadCSV(std::string_view text, const CSVReadOptions& options) {
  Reader reader(text, options.comma);
  std::vector<Record> out;
  // A positive count is required of all records, 0 takes the count from the first record, and a
  // negative one turns the check off.
  int want = options.fields_per_record;
  for (;;) {
    Record rec;
    int line = 0;
    auto more = reader.Read(&rec, &line);
    if (!more.ok()) return more.error();
    if (!*more) return out;
    if (want > 0 && static_cast<int>(rec.size()) != want) {
      return Error::New("record on line " + std::to_string(line) + ": wrong number of fields");
    }
    // A record from Read has at least one field, so want is no longer 0 after the first one.
    if (want == 0) want = static_cast<int>(rec.size());
    out.push_back(std::move(rec));
  }
}

Result<std::vector<std::string>> SplitCSVField(std::string_view value) {
  // Handled apart because an empty text holds no record and would fail the check for exactly one
  // below.
  if (value.empty()) return std::vector<std::string>{};
  auto recs = ReadCSV(value, CSVReadOptions{',', -1});
  if (!recs.ok()) return recs.error();
  // A line break within quotes stays in its field, and one at the very end is harmless: "a,b\n" is
  // still one record. A value of nothing but line breaks has no record and fails here as well.
  if (recs->size() != 1) {
    return Error::New(textfmt::Sprintf("line break outside quotes in %q", value));
  }
  return std::move((*recs)[0]);
}

}  // namespace zeltra::table
