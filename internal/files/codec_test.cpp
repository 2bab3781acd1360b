/*
 * Checks the JSON of file requests, chunks and metadata in both directions: encoders against exact
 * text, decoders against the fields, optional states and error messages they return. Each decoded
 * result passes an ASSERT before it is read, because the lines after it use its value or its
 * error. Decoding stays apart from validation: an incomplete chunk decodes, and Validate is what
 * refuses it.
 */
#include "internal/files/codec.h"

#include <gtest/gtest.h>

#include "pkg/json/json.h"

namespace zeltra::files {
namespace {

const std::string kHashX = HashOf("x");

// Each record must encode to the exact text and come back from it. Fields are compared singly
// because FileRequest has no equality operator, while FileMetadata has one.
TEST(Codec, EncodesRequestsWithTheirOptionalFieldsLeftOut) {
  FileMetadata md{.Path = "a/b",
                  .Size = 3,
                  .Hash = kHashX,
                  .ContentType = "text/plain",
                  .Version = 0,
                  .Tags = {{"b", ""}, {"a", "1"}}};
  struct Case {
    FileRequest r;
    std::string json;
  };
  // A from_chunk of 0 is left out, as are an empty content type and empty tags, but an empty hash,
  // size 0 and version 0 are written. Tags come out sorted, since std::map orders its keys. The
  // two bytes of "hi" need one padding character: "aGk=".
  const Case cases[] = {
      {{.Operation = "get", .Path = "a/b"}, R"({"operation":"get","path":"a/b"})"},
      {{.Operation = "get", .Path = "a/b", .FromChunk = 2}, R"({"operation":"get","path":"a/b","from_chunk":2})"},
      {{.Operation = "list"}, R"({"operation":"list"})"},
      {{.Operation = "delete", .Path = "x<y>&"}, R"({"operation":"delete","path":"x\u003cy\u003e\u0026"})"},
      {{.Operation = "put", .Path = "a/b", .Metadata = md},
       R"({"operation":"put","path":"a/b","metadata":{"path":"a/b","size":3,"hash":")" + kHashX +
           R"(","content_type":"text/plain","created_at":"0001-01-01T00:00:00Z","version":0,"tags":{"a":"1","b":""}}})"},
      {{.Operation = "put", .Path = "a", .Metadata = FileMetadata{.Path = "a"}, .Body = "hi"},
       R"({"operation":"put","path":"a","metadata":{"path":"a","size":0,"hash":"","created_at":"0001-01-01T00:00:00Z","version":0},"body":"aGk="})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRequest(c.r), c.json);
    auto back = DecodeRequest(c.json);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Operation, c.r.Operation);
    EXPECT_EQ(back->Path, c.r.Path);
    EXPECT_EQ(back->Metadata, c.r.Metadata);
    EXPECT_EQ(back->Body, c.r.Body);
    EXPECT_EQ(back->FromChunk, c.r.FromChunk);
  }
}

TEST(Codec, ChunkDataAbsentNullAndEmptyDiffer) {
  FileChunk c{.ID = "t1", .FileID = "a", .Index = 0, .Total = 1, .Data = std::string("x"), .Hash = kHashX};
  EXPECT_EQ(EncodeChunk(c),
            R"({"id":"t1","file_id":"a","index":0,"total":1,"data":"eA==","hash":")" + kHashX + R"("})");
  // An engaged but empty optional encodes as ""; the reset below encodes as null, with the key
  // still written.
  c.Data = std::string();
  EXPECT_EQ(EncodeChunk(c), R"({"id":"t1","file_id":"a","index":0,"total":1,"data":"","hash":")" + kHashX + R"("})");
  c.Data.reset();
  EXPECT_EQ(EncodeChunk(c), R"({"id":"t1","file_id":"a","index":0,"total":1,"data":null,"hash":")" + kHashX + R"("})");

  struct Case {
    std::string json;
    std::optional<std::string> data;
  };
  // These texts have no hash, file_id or total and still decode. A null and a missing key both
  // give absent data.
  const Case cases[] = {
      {R"({"id":"t","data":"eA=="})", std::string("x")},
      {R"({"id":"t","data":""})", std::string()},
      {R"({"id":"t","data":null})", std::nullopt},
      {R"({"id":"t"})", std::nullopt},
  };
  for (const auto& k : cases) {
    auto d = DecodeChunk(k.json);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->Data, k.data) << k.json;
  }
  // An absent data field is reported by validation, not by decoding.
  auto d = DecodeChunk(R"({"id":"t","file_id":"a","index":0,"total":1,"data":null,"hash":")" + kHashX + R"("})");
  ASSERT_TRUE(d.ok());
  // The other fields are valid, so missing data is the first rule to fail and the hash is not
  // compared.
  EXPECT_EQ(d->Validate().Message(), "chunk.data: must not be nil");
}

TEST(Codec, ChunkRoundTripsAFullMegabyte) {
  std::string data(ChunkSize, '\0');
  // The factor 131 is odd, so each aligned run of 256 bytes holds every byte value, and i >> 9
  // shifts the pattern every 512 bytes: byte 0 is 0, byte 512 is 1. The size leaves remainder 1
  // when divided by 3, so padding is exercised too.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  FileChunk c{.ID = "00000000-0000-4000-8000-000000000000",
              .FileID = "big/file.bin",
              .Index = 63,
              .Total = 64,
              .Data = data,
              .Hash = HashOf(data)};
  std::string text = EncodeChunk(c);
  auto back = DecodeChunk(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->ID, c.ID);
  EXPECT_EQ(back->FileID, c.FileID);
  EXPECT_EQ(back->Index, 63);
  EXPECT_EQ(back->Total, 64);
  EXPECT_TRUE(back->Data == data);
  EXPECT_FALSE(back->Validate());
  // A buffer that held a message is replaced, not appended to.
  FileChunk small{.ID = "t1", .FileID = "a", .Index = 0, .Total = 1, .Data = std::string("x"), .Hash = kHashX};
  // The buffer still holds the megabyte message, so leftovers would show. The view borrows from
  // small, which must outlive the call.
  EncodeChunkTo(ChunkView{.ID = small.ID,
                          .FileID = small.FileID,
                          .Index = small.Index,
                          .Total = small.Total,
                          .Data = std::string_view(*small.Data),
                          .Hash = small.Hash},
                text);
  EXPECT_EQ(text, EncodeChunk(small));
}

TEST(Codec, MetadataKeepsTheSendersOffsetAndNanoseconds) {
  auto d = DecodeRequest(
      R"({"operation":"put","metadata":{"path":"a","size":1,"created_at":"2024-05-01T10:00:00.123456789+02:00","version":4,"tags":{"k":"v","n":null},"extra":true}})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE(d->Metadata);
  EXPECT_EQ(d->Metadata->CreatedAt.FormatRFC3339Nano(), "2024-05-01T10:00:00.123456789+02:00");
  EXPECT_EQ(d->Metadata->Version, 4);
  EXPECT_EQ(d->Metadata->Tags, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
  // Writing the record back does not reproduce the input: the unknown key is gone, the missing
  // hash appears as "" and the null tag is now an empty string.
  json::Writer w;
  WriteMetadata(w, *d->Metadata);
  EXPECT_EQ(
      w.Finish(),
      R"({"path":"a","size":1,"hash":"","created_at":"2024-05-01T10:00:00.123456789+02:00","version":4,"tags":{"k":"v","n":""}})");
}

TEST(Codec, DecodeErrorsNameTheField) {
  struct Case {
    std::string json;
    std::string err;
  };
  // A null is accepted as a field's value but refused as the whole chunk. The number 1.5 is named
  // "number" because the fault is its fraction, not its JSON type. Truncated text gives the
  // parser's error without a field name.
  const Case chunks[] = {
      {R"({"total":"3"})", R"(json: field "total": want an integer, got string)"},
      {R"({"index":1.5})", R"(json: field "index": want an integer, got number)"},
      {R"({"id":7})", R"(json: field "id": want string, got number)"},
      {R"({"data":"***"})", R"(json: field "data": illegal base64 data at input byte 0)"},
      {R"({"data":[1]})", R"(json: field "data": want base64 text, got array)"},
      {R"([])", "json: chunk: want an object, got array"},
      {R"(null)", "json: chunk: want an object, got null"},
      {R"({"id":)", "unexpected end of JSON input"},
  };
  for (const auto& c : chunks) {
    auto d = DecodeChunk(c.json);
    ASSERT_FALSE(d.ok()) << c.json;
    EXPECT_EQ(d.error().Message(), c.err);
  }
  // Errors gather a prefix at each level, so a bad time inside metadata names both fields,
  // outermost first, and a bad tag adds its own key.
  const Case requests[] = {
      {R"({"metadata":{"created_at":"yesterday"}})",
       R"(json: field "metadata": json: field "created_at": parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"metadata":{"tags":{"a":1}}})",
       R"(json: field "metadata": json: field "tags": tag "a": want string, got number)"},
      {R"({"metadata":"x"})", R"(json: field "metadata": json: metadata: want an object, got string)"},
  };
  for (const auto& c : requests) {
    auto d = DecodeRequest(c.json);
    ASSERT_FALSE(d.ok()) << c.json;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace zeltra::files
