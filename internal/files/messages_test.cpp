/*
 * Holds the validation rules to their exact messages and to the order in which they are applied.
 * Tables pair an input with the expected text, an empty text meaning that the input is accepted.
 * Several inputs break two rules at once, so moving a check changes the reported message and fails
 * the test. The last test covers the hash form, chunk counts and operation names that the
 * validators build on.
 */
#include "internal/files/messages.h"

#include <gtest/gtest.h>

namespace zeltra::files {
namespace {

// The SHA-256 of empty input. It also serves as a well-formed hash that does not belong to the
// data.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FilePath, RuleChecksInOrder) {
  struct Case {
    std::string path;
    std::string err;  // empty: accepted
  };
  // A lone "/" breaks both the start and the end rule, and the start rule answers. Segments are
  // quoted with escapes, so a tab appears in the message as a backslash and a t. A "." segment is
  // accepted wherever it stands.
  const Case cases[] = {
      {"configs/app.yaml", ""},
      {"./a", ""},
      {"a/./b", ""},
      {"a", ""},
      {"", "must not be empty"},
      {"/etc/x", "must not start with \"/\""},
      {"/", "must not start with \"/\""},
      {"a/", "must not end with \"/\""},
      {"a//b", "must not contain empty segments"},
      {"a/../b", "must not contain '..' segments"},
      {"..", "must not contain '..' segments"},
      {"a/b c", "must not contain whitespace in segment \"b c\""},
      {"a/b\tc", "must not contain whitespace in segment \"b\\tc\""},
      {"a\n/b", "must not contain whitespace in segment \"a\\n\""},
      {"logs/*", "must not contain NATS wildcards in segment \"*\""},
      {"logs/a>", "must not contain NATS wildcards in segment \"a>\""},
      // The first failing segment decides.
      {"a b/../*", "must not contain whitespace in segment \"a b\""},
      {"x*/a b", "must not contain NATS wildcards in segment \"x*\""},
  };
  for (const auto& c : cases) {
    Error err = ValidateFilePath(c.path);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.path;
    }
  }
}

TEST(FilePrefix, RuleAcceptsEmptyAndEmptySegments) {
  struct Case {
    std::string prefix;
    std::string err;
  };
  // Unlike the path rule, this one accepts "a//b" and a trailing slash. The slash is dropped
  // before the segments are checked, so "../" fails as ".." and "a b/" is quoted without its
  // slash.
  const Case cases[] = {
      {"", ""},
      {"configs/", ""},
      {"a//b", ""},
      {"a/b", ""},
      {"/configs", "must not start with \"/\""},
      {"x/../y", "must not contain '..' segments"},
      {"../", "must not contain '..' segments"},
      {"a b/", "must not contain whitespace in segment \"a b\""},
      {"a/>", "must not contain NATS wildcards in segment \">\""},
  };
  for (const auto& c : cases) {
    Error err = ValidateFilePrefix(c.prefix);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.prefix << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.prefix;
    }
  }
}

TEST(FileMetadata, ValidateChecksInOrder) {
  struct Case {
    FileMetadata m;
    std::string err;
  };
  // Pairs of faults fix the order: an empty path is reported before size -1, that size before a
  // bad hash, and a bad hash before version -1. Sixty-four capital letters have the right length
  // and fail on case alone.
  const Case cases[] = {
      {{.Path = "a/b", .Size = 3, .Hash = kEmptyHash, .Version = 1}, ""},
      {{.Path = "a/b"}, ""},  // an unknown hash may be empty
      {{.Path = "", .Size = -1}, "metadata.path: must not be empty"},
      {{.Path = "a", .Size = -1, .Hash = "x"}, "metadata.size: must not be negative, got -1"},
      {{.Path = "a", .Hash = "ABC", .Version = -1},
       "metadata.hash: must be lowercase hex SHA-256 (64 chars), got \"ABC\""},
      {{.Path = "a", .Hash = std::string(64, 'A')},
       "metadata.hash: must be lowercase hex SHA-256 (64 chars), got \"" + std::string(64, 'A') + "\""},
      {{.Path = "a", .Version = -2}, "metadata.version: must not be negative, got -2"},
  };
  for (const auto& c : cases) {
    Error err = c.m.Validate();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

TEST(FileRequest, ValidateChecksInOrder) {
  FileMetadata valid{.Path = "a/b"};
  struct Case {
    FileRequest r;
    std::string err;
  };
  // The operation is judged before from_chunk, and from_chunk before the path, as the cases with
  // -1 show. Setting Body to "" engages the optional, so a list is refused even with an empty
  // body. In the last case the metadata's own message follows "request." directly.
  const Case cases[] = {
      {{.Operation = "get", .Path = "a/b", .FromChunk = 2}, ""},
      {{.Operation = "put", .Path = "a/b", .Metadata = valid}, ""},
      {{.Operation = "list"}, ""},
      {{.Operation = "list", .Path = "configs/"}, ""},
      {{.Operation = "delete", .Path = "a"}, ""},
      {{.Operation = "GET", .Path = "a"}, "request.operation: invalid \"GET\" (want put|get|list|delete)"},
      {{.Operation = "", .FromChunk = -1}, "request.operation: invalid \"\" (want put|get|list|delete)"},
      {{.Operation = "get", .Path = "", .FromChunk = -1}, "request.from_chunk: must not be negative, got -1"},
      {{.Operation = "put", .Path = "a", .FromChunk = 1}, "request.from_chunk: only valid on get, got \"put\""},
      {{.Operation = "get", .Path = "/a"}, "request.path: must not start with \"/\""},
      {{.Operation = "delete", .Path = ""}, "request.path: must not be empty"},
      {{.Operation = "list", .Path = "/x"}, "request.path: must not start with \"/\""},
      // A list carries no metadata even when the record itself is valid.
      {{.Operation = "list", .Metadata = valid}, "request.metadata: must be nil for list operation"},
      {{.Operation = "list", .Body = ""}, "request.body: must be nil for list operation"},
      {{.Operation = "put", .Path = "a", .Metadata = FileMetadata{.Path = "a", .Size = -1}},
       "request.metadata.size: must not be negative, got -1"},
  };
  for (const auto& c : cases) {
    Error err = c.r.Validate();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.r.Operation << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

TEST(FileChunk, ValidateChecksInOrder) {
  const std::string full(ChunkSize, 'x');
  const std::string over(ChunkSize + 1, 'x');
  // Builds a chunk that is valid when data is present and within the limit, with the matching hash
  // filled in. Each case below then spoils chosen fields. With no data the hash stays empty.
  auto chunk = [](std::optional<std::string> data) {
    FileChunk c{.ID = "t1", .FileID = "a/b", .Index = 0, .Total = 3, .Data = std::move(data)};
    if (c.Data) c.Hash = HashOf(*c.Data);
    return c;
  };
  struct Case {
    FileChunk c;
    std::string err;
  };
  std::vector<Case> cases = {
      {chunk(full), ""},
      {chunk(std::string()), ""},  // empty data is data
      {[&] {
         // Total is spoiled as well, to show that the identifier is checked first; the next case
         // does the same for the file's path.
         auto c = chunk(std::string("x"));
         c.ID = "";
         c.Total = 0;
         return c;
       }(),
       "chunk.id: must not be empty"},
      {[&] {
         auto c = chunk(std::string("x"));
         c.FileID = "/a";
         c.Total = 0;
         return c;
       }(),
       "chunk.file_id: must not start with \"/\""},
      {[&] {
         auto c = chunk(std::string("x"));
         c.Total = 0;
         return c;
       }(),
       "chunk.total: must be > 0, got 0"},
      {[&] {
         auto c = chunk(std::string("x"));
         // Equal to Total, the first index past the half-open range.
         c.Index = 3;
         return c;
       }(),
       "chunk.index: 3 out of range [0,3)"},
      {[&] {
         auto c = chunk(std::string("x"));
         c.Index = -1;
         return c;
       }(),
       "chunk.index: -1 out of range [0,3)"},
      {[&] {
         auto c = chunk(std::nullopt);
         // The hash is malformed too, yet the absent data must be reported first.
         c.Hash = "bad";
         return c;
       }(),
       "chunk.data: must not be nil"},
      {chunk(over), "chunk.data: 1048577 bytes exceeds ChunkSize 1048576"},
      {[&] {
         auto c = chunk(std::string("x"));
         c.Hash = "XYZ";
         return c;
       }(),
       "chunk.hash: must be lowercase hex SHA-256 (64 chars), got \"XYZ\""},
      {[&] {
         auto c = chunk(std::string("x"));
         // Well formed but taken from other data, so it passes the form check and fails only the
         // comparison.
         c.Hash = kEmptyHash;
         return c;
       }(),
       "chunk.hash: does not match SHA-256(data)"},
  };
  for (const auto& c : cases) {
    Error err = c.c.Validate();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
    // A hash computed elsewhere gives the same answer.
    Error pre = c.c.ValidateWithDataHash(c.c.Data ? HashOf(*c.c.Data) : "");
    // Compared for accepted chunks too, so both entry points must agree on every case in the
    // table.
    EXPECT_EQ(pre.Message(), err.Message());
  }
}

TEST(Hashes, FormAndChunkCount) {
  EXPECT_EQ(HashOf(""), kEmptyHash);
  EXPECT_EQ(HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(WellFormedHash(kEmptyHash));
  EXPECT_FALSE(WellFormedHash(kEmptyHash.substr(1)));
  // The prefix has 7 characters and replaces 7 digits, which keeps the length at 64, so only the
  // character check can refuse it.
  EXPECT_FALSE(WellFormedHash("sha256:" + kEmptyHash.substr(7)));
  // The sizes sit on both sides of a chunk boundary. Two and a half chunks are 2621440 bytes:
  // 2621439 / 1048576 is 2, plus 1 makes 3. An exact multiple adds no empty chunk at the end.
  const std::pair<int64_t, int64_t> counts[] = {
      {0, 1}, {1, 1}, {ChunkSize, 1}, {ChunkSize + 1, 2}, {5 * ChunkSize / 2, 3}, {64 * ChunkSize, 64}};
  for (auto [size, n] : counts) EXPECT_EQ(ChunkCount(size), n) << size;
  for (const char* op : {"put", "get", "list", "delete"}) EXPECT_TRUE(ValidOperation(op));
  // Matching is case-sensitive, so "Put" is refused like an unknown word.
  for (const char* op : {"", "Put", "stat"}) EXPECT_FALSE(ValidOperation(op));
}

}  // namespace
}  // namespace zeltra::files
