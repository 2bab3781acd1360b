#include "pkg/natsconn/conn.h"

namespace zeltra::natsconn {

const std::string* Message::Header(std::string_view key) const {
  if (headers == nullptr) return nullptr;
  for (const auto& [k, v] : *headers) {
    if (k == key) return &v;
  }
  return nullptr;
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
