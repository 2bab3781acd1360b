// The seed file: what node zeltra-bootstrap brings up (deployment mode,
// cluster name, role, store, NATS set-up, TLS strategy and blueprints).
// Only read, never written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::selfmgmt {

// "development" or "production".
using SeedMode = std::string;
// "seed" or "join".
using SeedNodeRole = std::string;
// "sqlite" or "postgres".
using SeedStorageDriver = std::string;
// "embedded" or "external".
using SeedNATSMode = std::string;
// "self-signed", "csr" or "disabled".
using SeedTLSStrategy = std::string;

// "^[a-z0-9][a-z0-9-]{0,62}$", matched against the whole name.
inline constexpr std::string_view kClusterNamePattern = "^[a-z0-9][a-z0-9-]{0,62}$";

struct SeedStorage {
  SeedStorageDriver Driver;
  // A connection string; may hold credentials, so it is never logged.
  std::string DSN;

  Error validate() const;
};

struct SeedNATS {
  SeedNATSMode Mode;
  std::vector<std::string> Endpoints;

  Error validate() const;
};

struct SeedConfig {
  SeedMode Mode;
  std::string ClusterName;
  SeedNodeRole NodeRole;
  SeedStorage Storage;
  SeedNATS NATS;
  SeedTLSStrategy TLSStrategy;
  std::vector<std::string> Dorozarazs;  // key "blueprints"

  // The first problem in a fixed field order, or none.
  Error Validate() const;
};

// "selfmgmt: seed file not found".
extern const Error ErrSeedNotFound;

// Opens, strictly decodes (first document only) and validates a seed file.
Result<SeedConfig> LoadSeed(std::string_view path);

}  // namespace zeltra::selfmgmt
