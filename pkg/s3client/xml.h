// The small XML documents S3 answers with, as a tree of elements. Parsed
// with expat; a document type declaration is refused (the service sends
// none, and entity tricks need one), and so is nesting deeper than 32
// levels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::s3client {

struct Element {
  std::string Name;
  // The character data directly inside this element.
  std::string Text;
  std::vector<Element> Children;

  // The first child of that name, or null.
  const Element* Child(std::string_view name) const;
  // The text of the first child of that name; "" when there is none.
  std::string ChildText(std::string_view name) const;
  // Every child of that name, in document order.
  std::vector<const Element*> All(std::string_view name) const;
};

// The document's root element; "xml: line %d: %s" for a document that does
// not parse.
Result<Element> ParseXML(std::string_view doc);

// Text with &, <, >, " and ' escaped, for element content and attributes.
std::string EscapeXML(std::string_view s);

}  // namespace zeltra::s3client
