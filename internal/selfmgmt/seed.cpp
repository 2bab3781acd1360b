/*
 * Reads a seed file into a SeedConfig and rejects it unless it is complete and consistent.
 * LoadSeed reads the text, decodes it with strict mappings and then calls SeedConfig::Validate,
 * which hands the storage and NATS parts to their own checks. Checks stop at the first problem.
 * Callers add the name of the enclosing key in front, so a message reads as a path, such as
 * "storage: dsn: must not be empty".
 */
#include "internal/selfmgmt/seed.h"

#include <cerrno>
#include <cstring>

#include "pkg/fsutil/fsutil.h"
#include "pkg/regex/regex.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/decode.h"

namespace zeltra::selfmgmt {

const Error ErrSeedNotFound = Error::New("selfmgmt: seed file not found");

namespace {

// Compiled on first use, not when the program starts: every run of the
// program would pay for it, also one that reads no seed file. The tests of
// the seed's validation compile it, so a bad pattern still fails the build.
const regex::Regex& ClusterNameRE() {
  static const regex::Regex re = regex::Regex::MustCompile(kClusterNamePattern);
  return re;
}

}  // namespace

Error SeedStorage::validate() const {
  if (Driver.empty()) return Error::New("driver: must be set (sqlite or postgres)");
  if (Driver != "sqlite" && Driver != "postgres") return Errorf("driver: %q (must be sqlite or postgres)", Driver);
  // The message leaves out the DSN, unlike those for the driver, which quote the value.
  if (DSN.empty()) return Error::New("dsn: must not be empty");
  return {};
}

Error SeedNATS::validate() const {
  if (Mode.empty()) return Error::New("mode: must be set (embedded or external)");
  if (Mode == "embedded") {
    // Endpoints are refused rather than ignored here, so a file that lists them must also say
    // "external".
    if (!Endpoints.empty())
      return Errorf("endpoints: must be empty when mode is embedded, got %d", static_cast<int64_t>(Endpoints.size()));
    return {};
  }
  if (Mode == "external") {
    if (Endpoints.empty()) return Error::New("endpoints: must list at least one URL when mode is external");
    // Stops at the first empty entry and names its zero-based index: a good URL followed by an
    // empty one gives "endpoints[1]".
    for (size_t i = 0; i < Endpoints.size(); ++i) {
      if (Endpoints[i].empty()) return Errorf("endpoints[%d]: must not be empty", static_cast<int64_t>(i));
    }
    return {};
  }
  return Errorf("mode: %q (must be embedded or external)", Mode);
}

Error SeedConfig::Validate() const {
  if (Mode.empty()) return Error::New("mode: must be set (development or production)");
  if (Mode != "development" && Mode != "production") return Errorf("mode: %q (must be development or production)", Mode);
  if (ClusterName.empty()) return Error::New("cluster_name: must not be empty");
  // The whole name has to match, so a trailing newline is refused as well. The pattern allows one
  // leading letter or digit plus up to 62 more characters, 63 in all.
  if (!ClusterNameRE().FullMatch(ClusterName))
    return Errorf("cluster_name: %q (must match %s)", ClusterName, kClusterNamePattern);
  if (NodeRole.empty()) return Error::New("node_role: must be set (seed or join)");
  if (NodeRole != "seed" && NodeRole != "join") return Errorf("node_role: %q (must be seed or join)", NodeRole);
  if (Error e = Storage.validate()) return Errorf("storage: %w", e);
  if (Error e = NATS.validate()) return Errorf("nats: %w", e);
  if (TLSStrategy.empty()) return Error::New("tls_strategy: must be set (self-signed, csr, or disabled)");
  if (TLSStrategy == "disabled") {
    // Depends on Mode, which has been checked above, so here it is either "development" or
    // "production".
    if (Mode == "production") return Errorf("tls_strategy: %q is not permitted in production mode", TLSStrategy);
  } else if (TLSStrategy != "self-signed" && TLSStrategy != "csr") {
    return Errorf("tls_strategy: %q (must be self-signed, csr, or disabled)", TLSStrategy);
  }
  for (size_t i = 0; i < Dorozarazs.size(); ++i) {
    if (Dorozarazs[i].empty()) return Errorf("blueprints[%d]: must not be empty", static_cast<int64_t>(i));
  }
  return {};
}

Result<SeedConfig> LoadSeed(std::string_view path) {
  // An owned string serves both the read and the error messages below.
  std::string p(path);
  auto text = yaml::ReadFile(p);
  if (!text.ok()) {
    // Failures to open the file are told apart from later ones by the PathError's op. Other
    // errors, such as the one for a directory, fall through to the decode message.
    const fsutil::PathError* pe = text.error().As<fsutil::PathError>();
    if (pe && pe->op == "open") {
      // Wraps the sentinel alone, so callers can test for a missing file with Is; the read error
      // is not among the causes.
      if (pe->err == ENOENT) return Errorf("%w: %s", ErrSeedNotFound, p);
      // Shows just the errno text, since the path is already in the message, and passes the read
      // error along as a cause.
      return Errorf("selfmgmt: open seed %q: %w", p, Error::WithCauses(fsutil::ErrnoText(pe->err), {text.error()}));
    }
    return Errorf("selfmgmt: decode seed %q: %w", p, text.error());
  }
  SeedConfig seed;
  // The type names given here and to the nested mappings appear in the messages about unknown
  // keys, as in "field colour not found in type selfmgmt.SeedConfig".
  Error err = yaml::Unmarshal(*text, "selfmgmt.SeedConfig", [&seed](yaml::StrictMapping& m) {
    m.Field("mode", &seed.Mode)
        .Field("cluster_name", &seed.ClusterName)
        .Field("node_role", &seed.NodeRole)
        .Field("storage",
               [&seed](yaml::Decoder& d, const yaml::Node& n) {
                 yaml::StrictMapping s(d, n, "selfmgmt.SeedStorage");
                 s.Field("driver", &seed.Storage.Driver).Field("dsn", &seed.Storage.DSN);
               })
        .Field("nats",
               [&seed](yaml::Decoder& d, const yaml::Node& n) {
                 yaml::StrictMapping s(d, n, "selfmgmt.SeedNATS");
                 s.Field("mode", &seed.NATS.Mode).Field("endpoints", &seed.NATS.Endpoints);
               })
        .Field("tls_strategy", &seed.TLSStrategy)
        .Field("blueprints", &seed.Dorozarazs);
  });
  if (err) return Errorf("selfmgmt: decode seed %q: %w", p, err);
  // Runs after decoding, so an unknown key is reported before a missing or bad value. The seed is
  // returned only if both steps pass.
  if (Error v = seed.Validate()) return Errorf("selfmgmt: validate seed %q: %w", p, v);
  return seed;
}

}  // namespace zeltra::selfmgmt
