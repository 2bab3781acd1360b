// Reading a large document in document order without its node tree. The
// caller walks the outer collections node by node, and takes each inner
// collection whole: decoded straight into a value, or as the node subtree
// Parse would make of it, where it needs the nodes themselves.
//
//   yaml::StreamReader r(text);
//   if (r.Next() != yaml::StreamReader::Item::MappingStart) return TreePath();
//   while (r.Next() == yaml::StreamReader::Item::Scalar) {
//     std::string key(r.text());
//     if (r.Next() != yaml::StreamReader::Item::MappingStart) return TreePath();
//     value::Value v;
//     if (!r.ReadValue(&v)) return TreePath();
//     …
//   }
//   if (!r.Finish()) return TreePath();
//
// The reader only reads what it can read exactly as Parse and ToValue
// would. At anything else it stops: a syntax error, an alias outside the
// collection being decoded, a value ToValue would refuse or report
// problems of. The caller then reads the text the usual way (Parse, then
// ToValue), which gives the same result or the exact error; those are the
// rare documents. Memory holds the values read and the parser's buffers,
// never a node per item of a large collection.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml {

class StreamReader {
 public:
  explicit StreamReader(std::string_view text, const ParseOptions& options = {});
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  enum class Item {
    Scalar,
    SequenceStart,
    MappingStart,
    // The end of the collection being walked.
    CollectionEnd,
    // The first document is over (or the text holds none).
    DocumentEnd,
    // The reader has stopped; it stays stopped.
    Stopped,
  };

  // The next node of the document (a scalar or a collection's start) or
  // the end of the collection being walked. An alias stops the reader.
  Item Next();
  // Of the scalar or collection start Next found last: its 1-based
  // position, and a scalar's text as written (Node::value), valid until
  // the reader moves on.
  int line() const;
  int column() const;
  std::string_view text() const;

  // The collection whose start Next found last, read to its end: decoded
  // as ToValue decodes it, or as the node Parse makes of it. False when
  // the reader stopped instead.
  bool ReadValue(value::Value* out);
  bool ReadNode(Node* out);

  // Reads what is left of the document; false when the reader stopped,
  // for example at a syntax error after the nodes the caller read.
  bool Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::yaml
