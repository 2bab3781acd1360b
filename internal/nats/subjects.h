// The NATS subject scheme of one cluster. Every subject the suite, its
// agents and its servers exchange messages on begins with "zeltra." and
// the cluster's name, so that several clusters can share one NATS
// deployment.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::nats {

// Builds the subjects of one cluster; does not change once made.
class SubjectBuilder {
 public:
  // Errors: "nats: cluster name must not be empty"; "nats: cluster name: %w"
  // around the token rule's failure (a dot, space, "*" or ">": "token %q
  // contains forbidden character"; a tab, CR or LF: "token %q contains
  // whitespace").
  static Result<SubjectBuilder> New(std::string_view cluster);

  const std::string& Cluster() const { return cluster_; }
  // "zeltra." followed by the cluster name.
  const std::string& Prefix() const { return prefix_; }

  // Arguments are inserted as they are, unchecked.
  std::string AgentRegister() const;
  std::string AgentHeartbeat() const;
  std::string AgentCommand(std::string_view agent_id) const;
  std::string AgentResponse(std::string_view agent_id) const;
  std::string AgentResponsePattern() const;
  std::string AgentState(std::string_view agent_id) const;
  std::string ServerAnnounce() const;
  std::string ServerControl() const;
  std::string BootstrapRegister(std::string_view node_id) const;
  std::string BootstrapResponse(std::string_view node_id) const;
  std::string BootstrapRegisterPattern() const;
  std::string Discovery() const;
  std::string FilesRequest(std::string_view operation) const;
  std::string FilesRequestPattern() const;
  std::string FilesResponse(std::string_view request_id) const;
  std::string FilesChunk(std::string_view transfer_id) const;
  std::string FilesMetadata() const;

  // Whether `subject` may be published within this cluster. Errors, in the
  // order checked: "nats: subject must not be empty"; "nats: subject %q
  // must start with %q" (the prefix and "."); "nats: subject %q contains
  // wildcard ('*' or '>'); illegal in publish"; "nats: subject %q contains
  // non-printable byte at index %d" (bytes outside 33..126, the space
  // included). Empty tokens ("a..b") are not detected.
  Error Validate(std::string_view subject) const;

 private:
  SubjectBuilder(std::string cluster, std::string prefix) : cluster_(std::move(cluster)), prefix_(std::move(prefix)) {}
  std::string cluster_;
  std::string prefix_;
};

// The rule for one token of a subject: "token must not be empty", "token
// %q contains forbidden character" (".", " ", "*", ">"), "token %q
// contains whitespace" (tab, CR, LF). Any other byte is accepted.
Error ValidateToken(std::string_view token);

}  // namespace zeltra::nats
