#include "pkg/natsconn/conn.h"

namespace zeltra::natsconn {

const std::string* Message::Header(std::string_view key) const {
  if (headers == nullptr) return nullptr;
  for (const auto& [k, v] : *headers) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string RedactURL(std::string_view url) {
  std::string out;
  while (true) {
    size_t comma = url.find(',');
    std::string_view one = url.substr(0, comma);
    size_t start = one.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = one.find_first_of("/?#", start);
    size_t at = one.rfind('@', end == std::string_view::npos ? one.size() : end);
    if (at != std::string_view::npos && at >= start) {
      std::string_view info = one.substr(start, at - start);
      size_t colon = info.find(':');
      out.append(one.substr(0, start));
      if (colon != std::string_view::npos) out.append(info.substr(0, colon + 1));
      out.append("***").append(one.substr(at));
    } else {
      out.append(one);
    }
    if (comma == std::string_view::npos) return out;
    out.push_back(',');
    url.remove_prefix(comma + 1);
  }
}

bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  while (true) {
    size_t pd = pattern.find('.');
    size_t sd = subject.find('.');
    std::string_view pt = pattern.substr(0, pd);
    std::string_view st = subject.substr(0, sd);
    if (pt == ">") return !subject.empty();
    if (pt != "*" && pt != st) return false;
    if (pd == std::string_view::npos || sd == std::string_view::npos) {
      return pd == std::string_view::npos && sd == std::string_view::npos;
    }
    pattern.remove_prefix(pd + 1);
    subject.remove_prefix(sd + 1);
  }
}

}  // namespace zeltra::natsconn
