/*
 * Builds the dotted subject strings of one cluster and checks names and subjects against two
 * separate rules. New applies the token rule to the cluster name and stores the prefix once; the
 * builders then only append fixed text and the caller's argument to that prefix, so they report no
 * errors. Validate judges a finished subject, and the caller has to run it, since no builder does.
 */
#include "internal/nats/subjects.h"

#include "pkg/textfmt/textfmt.h"

namespace zeltra::nats {

Error ValidateToken(std::string_view token) {
  if (token.empty()) return Error::New("token must not be empty");
  // A dot would split the token in two, and '*' or '>' would act as a NATS wildcard. With
  // "eu.west" as cluster name, the prefix would read as cluster "eu" followed by a token "west".
  if (token.find_first_of(". *>") != std::string_view::npos) {
    return Errorf("token %q contains forbidden character", token);
  }
  if (token.find_first_of("\t\r\n") != std::string_view::npos) return Errorf("token %q contains whitespace", token);
  return {};
}

Result<SubjectBuilder> SubjectBuilder::New(std::string_view cluster) {
  // Handled before the token rule so that an empty name gets its own message.
  if (cluster.empty()) return Error::New("nats: cluster name must not be empty");
  if (Error err = ValidateToken(cluster)) return Errorf("nats: cluster name: %w", err);
  return SubjectBuilder(std::string(cluster), "zeltra." + std::string(cluster));
}

namespace {
// The parts bring their own dots, since no separator is inserted here. Parts left out are empty
// views and add nothing.
std::string Join(const std::string& prefix, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string s;
  s.reserve(prefix.size() + a.size() + b.size() + c.size());
  s.append(prefix).append(a).append(b).append(c);
  return s;
}
}  // namespace

std::string SubjectBuilder::AgentRegister() const { return Join(prefix_, ".agent.register"); }
std::string SubjectBuilder::AgentHeartbeat() const { return Join(prefix_, ".agent.heartbeat"); }
std::string SubjectBuilder::AgentCommand(std::string_view id) const { return Join(prefix_, ".agent.", id, ".command"); }
std::string SubjectBuilder::AgentResponse(std::string_view id) const {
  return Join(prefix_, ".agent.", id, ".response");
}
// The '*' matches exactly one token, so a subscription to this receives the AgentResponse subject
// of any ID that is a single token. Validate rejects it for publishing.
std::string SubjectBuilder::AgentResponsePattern() const { return Join(prefix_, ".agent.*.response"); }
std::string SubjectBuilder::AgentState(std::string_view id) const { return Join(prefix_, ".agent.", id, ".state"); }
std::string SubjectBuilder::ServerAnnounce() const { return Join(prefix_, ".server.announce"); }
std::string SubjectBuilder::ServerControl() const { return Join(prefix_, ".server.control"); }
std::string SubjectBuilder::BootstrapRegister(std::string_view id) const {
  return Join(prefix_, ".bootstrap.", id, ".register");
}
std::string SubjectBuilder::BootstrapResponse(std::string_view id) const {
  return Join(prefix_, ".bootstrap.", id, ".response");
}
std::string SubjectBuilder::BootstrapRegisterPattern() const { return Join(prefix_, ".bootstrap.*.register"); }
std::string SubjectBuilder::Discovery() const { return Join(prefix_, ".discovery"); }
std::string SubjectBuilder::FilesRequest(std::string_view op) const { return Join(prefix_, ".files.request.", op); }
std::string SubjectBuilder::FilesRequestPattern() const { return Join(prefix_, ".files.request.*"); }
std::string SubjectBuilder::FilesResponse(std::string_view id) const { return Join(prefix_, ".files.response.", id); }
std::string SubjectBuilder::FilesChunk(std::string_view id) const { return Join(prefix_, ".files.chunk.", id); }
std::string SubjectBuilder::FilesMetadata() const { return Join(prefix_, ".files.metadata"); }

Error SubjectBuilder::Validate(std::string_view subject) const {
  if (subject.empty()) return Error::New("nats: subject must not be empty");
  // The prefix must be followed by a dot or by the end of the subject; comparing the prefix alone
  // would let cluster "prod" accept "zeltra.production.x". A subject shorter than the prefix fails
  // the comparison, so the index is not read past its end.
  const bool prefixed = subject.substr(0, prefix_.size()) == prefix_ &&
                        (subject.size() == prefix_.size() || subject[prefix_.size()] == '.');
  if (!prefixed) return Errorf("nats: subject %q must start with %q", subject, prefix_ + ".");
  if (subject.find_first_of("*>") != std::string_view::npos) {
    return Errorf("nats: subject %q contains wildcard ('*' or '>'); illegal in publish", subject);
  }
  for (size_t i = 0; i < subject.size(); ++i) {
    // Seen as unsigned, the bytes of a multi-byte UTF-8 character are 128 or more and fail the
    // upper bound, while the space is 32 and fails the lower one.
    const auto b = static_cast<unsigned char>(subject[i]);
    if (b < 33 || b > 126) return Errorf("nats: subject %q contains non-printable byte at index %d", subject, i);
  }
  return {};
}

}  // namespace zeltra::nats
