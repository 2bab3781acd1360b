#include "pkg/yaml/stream.h"

#include "pkg/yaml/decode_state.h"
#include "pkg/yaml/events.h"

namespace zeltra::yaml {

struct StreamReader::Impl {
  Impl(std::string_view text, const ParseOptions& options) : reader(text, options) {}

  Item Stop() {
    stopped = true;
    start = nullptr;
    return Item::Stopped;
  }

  detail::EventReader reader;
  // Shared by every value read, so that a text recurring across them is
  // made once.
  detail::TextCache texts;
  // The collection start Next found last, until the reader moves on.
  const yaml_event_t* start = nullptr;
  bool stopped = false;
  int line = 0;
  int column = 0;
  std::string_view text;
};

StreamReader::StreamReader(std::string_view text, const ParseOptions& options)
    : impl_(std::make_unique<Impl>(text, options)) {}

StreamReader::~StreamReader() = default;

StreamReader::Item StreamReader::Next() {
  Impl& m = *impl_;
  if (m.stopped) return Item::Stopped;
  m.start = nullptr;
  m.text = {};
  const yaml_event_t* e = m.reader.Next();
  if (!e) return m.reader.error() ? m.Stop() : Item::DocumentEnd;
  switch (e->type) {
    case YAML_SCALAR_EVENT:
      m.line = detail::Line(e->start_mark);
      m.column = detail::Column(e->start_mark);
      m.text = std::string_view(reinterpret_cast<const char*>(e->data.scalar.value), e->data.scalar.length);
      return Item::Scalar;
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      m.line = detail::Line(e->start_mark);
      m.column = detail::Column(e->start_mark);
      m.start = e;
      return e->type == YAML_SEQUENCE_START_EVENT ? Item::SequenceStart : Item::MappingStart;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: return Item::CollectionEnd;
    default:
      // An alias: what it names may lie anywhere in the document.
      return m.Stop();
  }
}

int StreamReader::line() const { return impl_->line; }
int StreamReader::column() const { return impl_->column; }
std::string_view StreamReader::text() const { return impl_->text; }

bool StreamReader::ReadValue(value::Value* out) {
  Impl& m = *impl_;
  if (m.stopped || !m.start) return m.Stop(), false;
  const yaml_event_t* first = m.start;
  m.start = nullptr;
  value::Value v;
  {
    // The value is made in one go: its boxes and map nodes in bulk.
    value::BulkAllocation bulk;
    if (!detail::DecodeDirectFrom(m.reader, *first, m.texts, &v)) return m.Stop(), false;
  }
  *out = std::move(v);
  return true;
}

bool StreamReader::ReadNode(Node* out) {
  Impl& m = *impl_;
  if (m.stopped || !m.start) return m.Stop(), false;
  const yaml_event_t* first = m.start;
  m.start = nullptr;
  if (!detail::BuildSubtree(m.reader, *first, out)) return m.Stop(), false;
  return true;
}

bool StreamReader::Finish() {
  Impl& m = *impl_;
  if (m.stopped) return false;
  m.start = nullptr;
  while (m.reader.Next()) {
  }
  if (m.reader.error()) return m.Stop(), false;
  return true;
}

}  // namespace zeltra::yaml
