#include "pkg/s3client/xml.h"

#include <expat.h>

#include <memory>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::s3client {
namespace {

constexpr size_t kMaxDepth = 32;

struct Builder {
  XML_Parser parser = nullptr;
  Element root;
  bool have_root = false;
  // The open elements, root first.
  std::vector<Element*> open;
  std::string refused;
};

void Stop(Builder& b, std::string why) {
  if (b.refused.empty()) b.refused = std::move(why);
  XML_StopParser(b.parser, XML_FALSE);
}

void OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& b = *static_cast<Builder*>(data);
  if (b.open.size() >= kMaxDepth) return Stop(b, "elements nested too deeply");
  if (b.open.empty()) {
    b.root.Name = name;
    b.have_root = true;
    b.open.push_back(&b.root);
    return;
  }
  Element* parent = b.open.back();
  parent->Children.push_back(Element{name, "", {}});
  b.open.push_back(&parent->Children.back());
}

void OnEnd(void* data, const XML_Char*) {
  auto& b = *static_cast<Builder*>(data);
  if (!b.open.empty()) b.open.pop_back();
}

void OnText(void* data, const XML_Char* s, int len) {
  auto& b = *static_cast<Builder*>(data);
  if (!b.open.empty()) b.open.back()->Text.append(s, static_cast<size_t>(len));
}

void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Stop(*static_cast<Builder*>(data), "document type declarations are not accepted");
}

}  // namespace

const Element* Element::Child(std::string_view name) const {
  for (const Element& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::string Element::ChildText(std::string_view name) const {
  const Element* c = Child(name);
  return c ? c->Text : "";
}

std::vector<const Element*> Element::All(std::string_view name) const {
  std::vector<const Element*> out;
  for (const Element& c : Children) {
    if (c.Name == name) out.push_back(&c);
  }
  return out;
}

Result<Element> ParseXML(std::string_view doc) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                                  XML_ParserFree);
  if (!parser) return Error::New("xml: cannot create a parser");
  Builder b;
  b.parser = parser.get();
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(b.parser, OnText);
  XML_SetStartDoctypeDeclHandler(b.parser, OnDoctype);
  // `open` points at the last child of each open level. New children are
  // appended only to the deepest open element, so a vector that grows
  // moves none of the elements still open.
  XML_Status st = XML_Parse(b.parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  if (!b.refused.empty()) {
    return Errorf("xml: line %d: %s", static_cast<int64_t>(XML_GetCurrentLineNumber(b.parser)), b.refused);
  }
  if (st != XML_STATUS_OK) {
    return Errorf("xml: line %d: %s", static_cast<int64_t>(XML_GetCurrentLineNumber(b.parser)),
                  XML_ErrorString(XML_GetErrorCode(b.parser)));
  }
  if (!b.have_root) return Error::New("xml: no root element");
  return std::move(b.root);
}

std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zeltra::s3client
