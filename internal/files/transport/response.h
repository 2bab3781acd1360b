// The file service's answer to a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/files/messages.h"
#include "pkg/errors/errors.h"

namespace zeltra::files::transport {

// The service's status word; only "ready" (a put's chunks may now be
// sent) means something to the client.
using ResponseStatus = std::string;
inline constexpr std::string_view kStatusReady = "ready";

struct FileResponse {
  ResponseStatus Status;
  // A non-empty text means the operation failed.
  std::string Error;
  std::optional<FileMetadata> Metadata;
  // Chunks the service will send (get) or expects (put).
  int64_t Total = 0;
  int64_t ChunkSize = 0;
  // The entries of a list; absent when the service sent none.
  std::optional<std::vector<FileMetadata>> List;
};

// Keys in field order; error, metadata, total, chunk_size and list left out
// when empty.
std::string EncodeResponse(const FileResponse& r);
// Errors as the message decoders' (internal/files/codec.h).
Result<FileResponse> DecodeResponse(std::string_view text);

}  // namespace zeltra::files::transport
