// The JSON forms of the file-service messages. Keys are written in the
// order of the records' fields; empty optional fields are left out as the
// protocol says; bytes travel as padded standard base64; times as RFC 3339
// with nanoseconds, the zero time as "0001-01-01T00:00:00Z".
//
// Decoding takes what any JSON encoder of the peers writes: unknown keys
// are ignored, null leaves a field at its zero value (so "data": null is
// absent data, unlike ""), integers must be written as integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/files/messages.h"
#include "pkg/errors/errors.h"

namespace zeltra::json {
class Writer;
}
namespace zeltra::value {
class Value;
}

namespace zeltra::files {

std::string EncodeRequest(const FileRequest& r);
std::string EncodeChunk(const FileChunk& c);

// A chunk whose data is a view of the caller's buffer (a part of the file
// being sent), encoded without copying the data first.
struct ChunkView {
  std::string_view ID;
  std::string_view FileID;
  int64_t Index = 0;
  int64_t Total = 0;
  std::optional<std::string_view> Data;
  std::string_view Hash;
};
std::string EncodeChunk(const ChunkView& c);
// The same into `out` (replaced), reusing its storage.
void EncodeChunkTo(const ChunkView& c, std::string& out);
void WriteMetadata(json::Writer& w, const FileMetadata& m);

// Errors name the field: `json: field "total": want an integer, got
// string`, or carry the parser's syntax error.
Result<FileRequest> DecodeRequest(std::string_view text);
Result<FileChunk> DecodeChunk(std::string_view text);
Result<FileMetadata> MetadataFromValue(const value::Value& v);

// Field readers for the records built on these messages (the service's
// response): each leaves `out` alone when the key is absent or null.
namespace codec {
Error String(const value::Value& obj, std::string_view key, std::string& out);
Error Int(const value::Value& obj, std::string_view key, int64_t& out);
// A JSON object, or an error naming `what`.
Error Object(const value::Value& v, std::string_view what);
}  // namespace codec

}  // namespace zeltra::files
