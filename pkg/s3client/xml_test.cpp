#include "pkg/s3client/xml.h"

#include <gtest/gtest.h>

namespace zeltra::s3client {
namespace {

TEST(XML, TreeOfAListingAnswer) {
  auto doc = ParseXML(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bucket</Name><IsTruncated>true</IsTruncated>
  <Contents><Key>a&amp;b.tar</Key><Size>10</Size></Contents>
  <Contents><Key>c.tar</Key><Size>20</Size></Contents>
  <NextContinuationToken>tok</NextContinuationToken>
</ListBucketResult>)");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->Name, "ListBucketResult");
  EXPECT_EQ(doc->ChildText("IsTruncated"), "true");
  EXPECT_EQ(doc->ChildText("NextContinuationToken"), "tok");
  EXPECT_EQ(doc->ChildText("Missing"), "");
  auto contents = doc->All("Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]->ChildText("Key"), "a&b.tar");
  EXPECT_EQ(contents[1]->ChildText("Size"), "20");
}

TEST(XML, RefusesWhatIsNotAPlainDocument) {
  struct Case {
    std::string name, doc, want;
  };
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  const Case cases[] = {
      {"unclosed", "<Error><Code>x</Error>", "xml: line 1: mismatched tag"},
      {"empty", "", "xml: line 1: no element found"},
      {"doctype", "<!DOCTYPE x [<!ENTITY e \"boom\">]><x>&e;</x>",
       "xml: line 1: document type declarations are not accepted"},
      {"too_deep", deep, "xml: line 1: elements nested too deeply"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto doc = ParseXML(tc.doc);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Message(), tc.want);
  }
}

TEST(XML, EscapeRoundTrips) {
  const std::string text = R"("etag" <a> & 'b')";
  EXPECT_EQ(EscapeXML(text), "&quot;etag&quot; &lt;a&gt; &amp; &apos;b&apos;");
  auto doc = ParseXML("<x>" + EscapeXML(text) + "</x>");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Text, text);
}

}  // namespace
}  // namespace zeltra::s3client
