#include "pkg/multipart/multipart.h"

#include <gtest/gtest.h>

namespace zeltra::multipart {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

std::string FilePart(const std::string& name, const std::string& file, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

TEST(Multipart, PartsWithTheirNamesFilesAndBytes) {
  // Binary content that holds CRLFs and near-delimiters stays whole.
  const std::string zip = std::string("PK\x03\x04\0\r\n--XyZa\r\n--XY\r\n", 21) + "\r\n--XyZ-";
  std::string body = "preamble to ignore\r\n" + FilePart("manifest", "manifest.yaml", "name: acme/web\n") +
                     FilePart("module", "module.zip", zip) +
                     "--XyZ  \t\r\ncontent-disposition: FORM-DATA; NAME=note\r\n\r\nplain value\r\n" +
                     "--XyZ\r\nContent-Disposition: form-data; name=\"q\"; filename=\"a \\\"b\\\".sig\"\r\n\r\n\r\n" +
                     "--XyZ--\r\nepilogue";
  auto form = ParseFormData(kType, body);
  ASSERT_TRUE(form.ok()) << form.error().Message();
  ASSERT_EQ(form->Parts.size(), 4u);
  EXPECT_EQ(form->Parts[0].Name, "manifest");
  EXPECT_EQ(form->Parts[0].FileName, "manifest.yaml");
  EXPECT_EQ(form->Parts[0].ContentType, "application/octet-stream");
  EXPECT_EQ(form->Parts[0].Data, "name: acme/web\n");
  EXPECT_EQ(form->Parts[1].Data, zip);
  EXPECT_EQ(form->Parts[2].Name, "note");
  EXPECT_FALSE(form->Parts[2].HasFileName);
  EXPECT_EQ(form->Parts[2].Data, "plain value");
  EXPECT_EQ(form->Parts[3].FileName, "a \"b\".sig");
  EXPECT_EQ(form->Parts[3].Data, "");

  ASSERT_NE(form->File("module"), nullptr);
  EXPECT_EQ(form->File("module")->Data, zip);
  EXPECT_EQ(form->File("note"), nullptr);  // a value, not a file
  EXPECT_EQ(form->File("signature"), nullptr);
}

TEST(Multipart, FirstFileOfANameWins) {
  auto form = ParseFormData(kType, FilePart("m", "1", "first") + FilePart("m", "2", "second") + "--XyZ--");
  ASSERT_TRUE(form.ok()) << form.error().Message();
  EXPECT_EQ(form->File("m")->Data, "first");
}

TEST(Multipart, ContentTypes) {
  struct Case {
    std::string type;
    std::string boundary;  // "" when refused
    std::string error;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c", ""},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x1", "x1", ""},
      {"application/json", "",
       "multipart: malformed body: content type \"application/json\" is not multipart/form-data"},
      {"multipart/mixed; boundary=x", "",
       "multipart: malformed body: content type \"multipart/mixed; boundary=x\" is not multipart/form-data"},
      {"multipart/form-data", "", "multipart: malformed body: no boundary"},
      {"multipart/form-data; boundary=", "", "multipart: malformed body: boundary of 0 bytes (1 to 70 allowed)"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "",
       "multipart: malformed body: boundary of 71 bytes (1 to 70 allowed)"},
      {"multipart/form-data; boundary=\"open", "",
       "multipart: malformed body: unterminated quoted parameter \"boundary\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto b = FormDataBoundary(c.type);
    if (c.error.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().Message();
      EXPECT_EQ(*b, c.boundary);
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_TRUE(b.error().Is(ErrMalformed));
      EXPECT_EQ(b.error().Message(), c.error);
    }
  }
}

TEST(Multipart, MalformedBodies) {
  std::string many;
  for (size_t i = 0; i <= kMaxParts; ++i) many += FilePart("p", "f", "x");
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // after "multipart: malformed body: "
  };
  const Case cases[] = {
      {"empty", "", "no opening delimiter"},
      {"no delimiter", "just some bytes", "no opening delimiter"},
      {"boundary prefix only", "--XyZabc\r\n\r\nx\r\n", "no opening delimiter"},
      {"unclosed", FilePart("m", "f", "data"), "no closing delimiter"},
      {"cut in the content", "--XyZ\r\n\r\ndata", "no closing delimiter"},
      {"cut in the headers", "--XyZ\r\nContent-Disposition: form-data", "part headers not terminated"},
      {"header without colon", "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--", "part header line without a name"},
      {"header too long", "--XyZ\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\nx\r\n--XyZ--",
       "part header line too long"},
      {"too many parts", many + "--XyZ--", "more than 1000 parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto form = ParseFormData(kType, c.body);
    ASSERT_FALSE(form.ok());
    EXPECT_TRUE(form.error().Is(ErrMalformed));
    EXPECT_EQ(form.error().Message(), "multipart: malformed body: " + c.error);
  }
  // Exactly the limit is fine, and so is a form without parts.
  std::string limit;
  for (size_t i = 0; i < kMaxParts; ++i) limit += FilePart("p", "f", "x");
  auto full = ParseFormData(kType, limit + "--XyZ--");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->Parts.size(), kMaxParts);
  for (const char* body : {"--XyZ--\r\n", "--XyZabc\r\n\r\nx\r\n--XyZ--"}) {
    auto none = ParseFormData(kType, body);
    ASSERT_TRUE(none.ok()) << body;
    EXPECT_TRUE(none->Parts.empty()) << body;
  }
}

}  // namespace
}  // namespace zeltra::multipart
