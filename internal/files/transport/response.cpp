/*
 * Converts a FileResponse to its JSON text and back. Both directions hand file metadata to shared
 * helpers, and decoding stops at the first field that does not fit. An unset field and one left
 * out of the text mean the same, so defaults survive a round trip.
 */
#include "internal/files/transport/response.h"

#include "internal/files/codec.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/value.h"

namespace zeltra::files::transport {

std::string EncodeResponse(const FileResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("status").String(r.Status);
  if (!r.Error.empty()) w.Key("error").String(r.Error);
  if (r.Metadata) {
    w.Key("metadata");
    WriteMetadata(w, *r.Metadata);
  }
  if (r.Total != 0) w.Key("total").Int(r.Total);
  if (r.ChunkSize != 0) w.Key("chunk_size").Int(r.ChunkSize);
  // An empty list is written like an absent one, so decoding the text gives no list in either
  // case.
  if (r.List && !r.List->empty()) {
    w.Key("list").BeginArray();
    for (const auto& m : *r.List) WriteMetadata(w, m);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

// Fills a local response, so a failure returns only the error and no half-read answer.
Result<FileResponse> DecodeResponse(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc.ok()) return doc.error();
  const value::Value& v = *doc;
  ZELTRA_TRY(codec::Object(v, "response"));
  FileResponse r;
  ZELTRA_TRY(codec::String(v, "status", r.Status));
  ZELTRA_TRY(codec::String(v, "error", r.Error));
  if (const value::Value* m = v.find("metadata"); m != nullptr && !m->is_null()) {
    auto md = MetadataFromValue(*m);
    if (!md.ok()) return Errorf("json: field \"metadata\": %w", md.error());
    r.Metadata = std::move(*md);
  }
  ZELTRA_TRY(codec::Int(v, "total", r.Total));
  ZELTRA_TRY(codec::Int(v, "chunk_size", r.ChunkSize));
  if (const value::Value* l = v.find("list"); l != nullptr && !l->is_null()) {
    if (!l->is_list()) return Error::New("json: field \"list\": want an array");
    std::vector<FileMetadata> entries;
    for (size_t i = 0; i < l->as_list().size(); ++i) {
      auto md = MetadataFromValue(l->as_list()[i]);
      // The index counts from zero: a bad second entry is reported as field "list"[1].
      if (!md.ok()) return Errorf("json: field \"list\"[%d]: %w", i, md.error());
      entries.push_back(std::move(*md));
    }
    r.List = std::move(entries);
  }
  return r;
}

}  // namespace zeltra::files::transport
