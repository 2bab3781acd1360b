/*
 * Converts file metadata, requests and chunks to and from JSON text. Decoding first parses the
 * text and requires an object, then reads the fields one by one and stops at the first error. The
 * field readers leave their output untouched when a key is missing or null, so the struct's
 * initial value stands, and keys nobody asks for are ignored. Encoding uses the JSON writer,
 * except for chunks, whose text is put together directly because of their size.
 */
#include "internal/files/codec.h"

#include "pkg/base64/base64.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/value.h"

namespace zeltra::files {

namespace {

Error wrongType(std::string_view key, std::string_view want, const value::Value& got) {
  return Errorf("json: field %q: want %s, got %s", key, want, json::KindName(got));
}

// Folds a missing key and a JSON null into one nullptr, so every reader that uses it treats them
// alike.
const value::Value* present(const value::Value& obj, std::string_view key) {
  const value::Value* v = obj.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Error bytesField(const value::Value& obj, std::string_view key, std::optional<std::string>& out) {
  const value::Value* v = present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(key, "base64 text", *v);
  // Decoding goes into a local first, so a failure leaves out unset. An empty string gives a
  // present but empty value, unlike null, which leaves it absent.
  std::string bytes;
  if (Error err = base64::DecodeTo(v->as_string_view(), bytes)) return Errorf("json: field %q: %w", key, err);
  out = std::move(bytes);
  return {};
}

Error timeField(const value::Value& obj, std::string_view key, timeutil::Time& out) {
  const value::Value* v = present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(key, "an RFC 3339 time", *v);
  auto t = timeutil::ParseRFC3339(v->as_string());
  if (!t.ok()) return Errorf("json: field %q: %w", key, t.error());
  out = *t;
  return {};
}

// A null tag keeps its key with an empty value. Tags read before a bad one stay in out, which does
// no harm because MetadataFromValue then drops the whole struct.
Error tagsField(const value::Value& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const value::Value* v = present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_map()) return wrongType(key, "an object", *v);
  for (const auto& [k, e] : v->as_map()) {
    if (e.is_null()) {
      out[k] = "";
    } else if (e.is_string()) {
      out[k] = e.as_string();
    } else {
      return Errorf("json: field %q: tag %q: want string, got %s", key, k, json::KindName(e));
    }
  }
  return {};
}

Result<value::Value> parseObject(std::string_view text, std::string_view what) {
  auto v = json::Decode(text);
  if (!v.ok()) return v.error();
  if (Error err = codec::Object(*v, what)) return err;
  // Moves the tree out of the Result, which is about to be destroyed, to avoid a copy.
  return std::move(*v);
}

}  // namespace

namespace codec {

Error String(const value::Value& obj, std::string_view key, std::string& out) {
  const value::Value* v = present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(key, "string", *v);
  out = v->as_string();
  return {};
}

Error Int(const value::Value& obj, std::string_view key, int64_t& out) {
  const value::Value* v = present(obj, key);
  if (v == nullptr) return {};
  // A number held as another kind is refused, not rounded.
  if (!v->is_int()) return wrongType(key, "an integer", *v);
  out = v->as_int();
  return {};
}

Error Object(const value::Value& v, std::string_view what) {
  if (!v.is_map()) return Errorf("json: %s: want an object, got %s", what, json::KindName(v));
  return {};
}

}  // namespace codec

// Writes one complete object, so it can follow a Key call, as in EncodeRequest. Content type and
// tags are left out when empty, and the other fields are written even when empty or zero. Tags
// come out in key order because they are kept in a map.
void WriteMetadata(json::Writer& w, const FileMetadata& m) {
  w.BeginObject();
  w.Key("path").String(m.Path);
  w.Key("size").Int(m.Size);
  w.Key("hash").String(m.Hash);
  if (!m.ContentType.empty()) w.Key("content_type").String(m.ContentType);
  w.Key("created_at").String(m.CreatedAt.FormatRFC3339Nano());
  w.Key("version").Int(m.Version);
  if (!m.Tags.empty()) {
    w.Key("tags").BeginObject();
    for (const auto& [k, v] : m.Tags) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
}

Result<FileMetadata> MetadataFromValue(const value::Value& v) {
  ZELTRA_TRY(codec::Object(v, "metadata"));
  FileMetadata m;
  ZELTRA_TRY(codec::String(v, "path", m.Path));
  ZELTRA_TRY(codec::Int(v, "size", m.Size));
  ZELTRA_TRY(codec::String(v, "hash", m.Hash));
  ZELTRA_TRY(codec::String(v, "content_type", m.ContentType));
  ZELTRA_TRY(timeField(v, "created_at", m.CreatedAt));
  ZELTRA_TRY(codec::Int(v, "version", m.Version));
  ZELTRA_TRY(tagsField(v, "tags", m.Tags));
  return m;
}

std::string EncodeRequest(const FileRequest& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("operation").String(r.Operation);
  if (!r.Path.empty()) w.Key("path").String(r.Path);
  if (r.Metadata) {
    w.Key("metadata");
    WriteMetadata(w, *r.Metadata);
  }
  // Tests for presence, not for length: an empty body is sent as "" and stays distinct from no
  // body.
  if (r.Body) w.Key("body").String(base64::Encode(*r.Body));
  if (r.FromChunk != 0) w.Key("from_chunk").Int(r.FromChunk);
  w.EndObject();
  return w.Finish();
}

Result<FileRequest> DecodeRequest(std::string_view text) {
  ZELTRA_ASSIGN_OR_RETURN(value::Value v, parseObject(text, "request"));
  FileRequest r;
  ZELTRA_TRY(codec::String(v, "operation", r.Operation));
  ZELTRA_TRY(codec::String(v, "path", r.Path));
  if (const value::Value* m = present(v, "metadata")) {
    auto md = MetadataFromValue(*m);
    // Names the outer field, since the inner error mentions just the key within the metadata.
    if (!md.ok()) return Errorf("json: field \"metadata\": %w", md.error());
    r.Metadata = std::move(*md);
  }
  ZELTRA_TRY(bytesField(v, "body", r.Body));
  ZELTRA_TRY(codec::Int(v, "from_chunk", r.FromChunk));
  return r;
}

std::string EncodeChunk(const ChunkView& c) {
  std::string out;
  EncodeChunkTo(c, out);
  return out;
}

// Replaces whatever out held. A caller sending many chunks can pass the same string again and
// reuse its capacity.
void EncodeChunkTo(const ChunkView& c, std::string& out) {
  // Written by hand around the data: base64 text needs no escaping, so it
  // goes straight into the message instead of through a megabyte-sized
  // temporary and the writer's character scan.
  out.clear();
  // Base64 turns each started group of 3 bytes into 4 characters, so 10 bytes need 16, and 10 / 3
  // * 4 + 4 is 16. For 9 bytes it gives 16 where 12 would do. The 96 is for keys, punctuation and
  // numbers. This is an estimate: escaped characters may need more, and the string then grows.
  out.reserve(c.ID.size() + c.FileID.size() + c.Hash.size() + (c.Data ? c.Data->size() / 3 * 4 + 4 : 4) + 96);
  out += "{\"id\":";
  out += json::Quote(c.ID);
  out += ",\"file_id\":";
  out += json::Quote(c.FileID);
  out += ",\"index\":";
  out += std::to_string(c.Index);
  out += ",\"total\":";
  out += std::to_string(c.Total);
  out += ",\"data\":";
  // Absent data becomes null and empty data becomes "", the same distinction that bytesField
  // restores on decoding.
  if (c.Data) {
    out += '"';
    base64::EncodeAppend(out, *c.Data);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"hash\":";
  out += json::Quote(c.Hash);
  out += '}';
}

std::string EncodeChunk(const FileChunk& c) {
  // The view borrows the chunk's strings and has to last just for this call, as the result is a
  // separate string.
  return EncodeChunk(ChunkView{.ID = c.ID,
                               .FileID = c.FileID,
                               .Index = c.Index,
                               .Total = c.Total,
                               .Data = c.Data ? std::optional<std::string_view>(*c.Data) : std::nullopt,
                               .Hash = c.Hash});
}

Result<FileChunk> DecodeChunk(std::string_view text) {
  ZELTRA_ASSIGN_OR_RETURN(value::Value v, parseObject(text, "chunk"));
  FileChunk c;
  ZELTRA_TRY(codec::String(v, "id", c.ID));
  ZELTRA_TRY(codec::String(v, "file_id", c.FileID));
  ZELTRA_TRY(codec::Int(v, "index", c.Index));
  ZELTRA_TRY(codec::Int(v, "total", c.Total));
  ZELTRA_TRY(bytesField(v, "data", c.Data));
  ZELTRA_TRY(codec::String(v, "hash", c.Hash));
  return c;
}

}  // namespace zeltra::files
