/*
 * Builds the default configuration and checks a filled one before the server uses it.
 * defaultConfig gives every section a starting value, and Config::Validate then runs the sections'
 * own Validate methods in a fixed order and returns the first error, with the path of the setting
 * in its text. Many sections skip most or all of their checks while disabled, so leftover values
 * there do no harm. ProductionWarnings is separate: it lists settings that are legal but doubtful
 * in production and never refuses anything. The helpers at the top cover hex text, host:port pairs
 * and URLs.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "pkg/duration/duration.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::config {

using namespace std::chrono_literals;
using textfmt::Quote;

const std::vector<std::string_view> kWebhookProviders = {"github", "gitlab", "argocd", "flux"};
const std::vector<std::string_view> kLogLevels = {"debug", "info", "warn", "error"};
const std::vector<std::string_view> kLogFormats = {"json", "logfmt", "text"};
const std::vector<std::string_view> kStorageDrivers = {"sqlite", "postgres"};

namespace {

// The match is exact and case-sensitive, so "INFO" is not a known log level.
bool In(const std::vector<std::string_view>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string D(Duration d) { return duration::Format(d); }
std::string I(int64_t v) { return std::to_string(v); }
// %v of a real: its shortest decimal form.
std::string F(double v) { return textfmt::FormatFloat(v, 'g', -1); }

Error New(std::string msg) { return Error::New(std::move(msg)); }
// Keeps the cause attached while its text grows a prefix at each level. An empty store directory
// thus ends up as "nats: jetstream: storedir: must not be empty when enabled=true", one prefix
// from NATSConfig and one from Config.
Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::WithCauses(std::string(prefix) + cause.Message(), {cause});
}

// Decodes hexadecimal digits. The error says where the text is wrong, never
// what it holds: the texts checked here are keys.
Error CheckHex(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i])))
      return New("encoding/hex: invalid byte at offset " + std::to_string(i));
  }
  // Comes after the digit loop, so a bad character is reported ahead of a bad length: "abz" gives
  // offset 2, not an odd length.
  if (s.size() % 2 == 1) return New("encoding/hex: odd length hex string");
  return {};
}

// host:port splitting with the system's address error texts.
Error SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  auto fail = [&](const char* why) { return New("address " + std::string(hp) + ": " + why); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the closing bracket. In "[::1]:80" the bracket is at 4
    // and the colon at 5, so they match. In "[::1]:80:90" the last colon is at 8 while position 5
    // holds another one, hence too many colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    *host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hp.substr(0, i));
    // Everything before the last colon is the host, so "::1:80" leaves "::1" and is refused: an
    // IPv6 address needs brackets to be told apart from its port.
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
  }
  // j and k skip the one legitimate pair of brackets, so these two searches find only stray ones.
  // Without a leading bracket both are 0 and the whole text is searched.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  *port = std::string(hp.substr(i + 1));
  return {};
}

// A URL with the password of its user information masked, for messages.
std::string Redacted(std::string_view u) {
  size_t s = u.find("://");
  size_t start = s == std::string_view::npos ? 0 : s + 3;
  // The authority ends at the first slash, question mark or hash, so an '@' further on, in a path
  // or query, is not taken for the end of the user information.
  size_t end = u.find_first_of("/?#", start);
  std::string_view auth = u.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(u);
  return std::string(u.substr(0, start + colon + 1)) + "xxxxx" + std::string(u.substr(start + at));
}

// The host part of a URL as an RFC 3986 reader finds it; errors in the
// wording of the system's URL parser.
Result<std::string> URLHost(std::string_view u) {
  auto fail = [&](const std::string& why) { return New("parse " + Quote(Redacted(u)) + ": " + why); };
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = u.substr(0, u.find('#'));
  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    // "localhost:4222" ends here: "localhost" is read as the scheme and "4222" does not start with
    // a slash, so there is no host to return.
    if (!scheme.empty()) return std::string();  // opaque: no authority
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
    return std::string();
  }
  if (rest.substr(0, 2) != "//") return std::string();
  std::string_view auth = rest.substr(2);
  auth = auth.substr(0, auth.find('/'));
  // The last '@' splits off the user information, so an '@' inside a password does not cut the
  // host short.
  size_t at = auth.rfind('@');
  std::string_view host = at == std::string_view::npos ? auth : auth.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!port.empty()) {
      // After the bracket only a colon and digits may follow. A bare colon passes, because the
      // search from position 1 finds nothing, and the number has no upper bound here.
      if (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)
        return fail("invalid port " + Quote(port) + " after host");
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon);
      if (port.find_first_not_of("0123456789", 1) != std::string_view::npos)
        return fail("invalid port " + Quote(port) + " after host");
    }
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`')
        return fail(std::string("invalid character ") + Quote(std::string(1, c)) + " in host name");
    }
  }
  return std::string(host);
}

}  // namespace

// --- defaults -------------------------------------------------------------------

void applyClusterDefaults(ClusterConfig& c) {
  c = ClusterConfig{};
  c.Enabled = false;
  c.Etcd.Mode = "embedded";
  c.Etcd.Name = "zeltra-1";
  c.Etcd.DataDir = "./data/etcd";
  c.Etcd.ClientURLs = {"http://127.0.0.1:2379"};
  c.Etcd.PeerURLs = {"http://127.0.0.1:2380"};
  // 15 is the smallest lease that ClusterConfig::Validate accepts with the heartbeat of 5s set
  // below, as it asks for three times the heartbeat. Raising one means checking the other.
  c.Etcd.LeaseTTLSeconds = 15;
  c.Etcd.DialTimeout = 5s;
  c.Etcd.AutoSyncInterval = 5min;
  c.Etcd.TLS = TLSConfig{false, "", ""};
  // The brace lists here and in defaultConfig fill fields by position. Reordering fields of the
  // same type in the struct would still compile but would swap their values.
  c.Membership = {5s, "/zeltra/cluster"};
  c.Election = {3, 1s};
  c.Shard = {150, 5s};
  c.Health = {5s, 3, 100};
  c.Failover = {10s, 100, 50};
  c.Recovery = {5s, 3};
  c.Fencing = {"read_only"};
  c.Coordination = {"", 5s, 2s, 3, 4, 100ms, 2s};
  c.Shutdown = {30s};
}

Config defaultConfig() {
  Config c;
  c.Mode.value = "development";
  c.Server.Host = "0.0.0.0";
  c.Server.GRPCPort = 5397;
  c.Server.HTTPPort = 8080;
  // TLS is on with no certificate files. TLSConfig::Validate accepts this, since both paths empty
  // selects the identity-provider mode, and SourcedFromFiles is then false.
  c.Server.TLS = {true, "", ""};
  c.Server.CORS.Enabled = true;
  c.Server.CORS.AllowedOrigins = {"*"};
  c.Server.CORS.AllowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  c.Server.CORS.AllowedHeaders = {"Authorization", "Content-Type"};
  c.Logging = {"info", "json"};
  c.Storage = {"sqlite", "./data/zeltrane.db"};
  c.Health = {30s, 2s};
  c.Metrics = {true, "/metrics"};
  c.Profiling = {false, "127.0.0.1", 6060, 0, 0, 5s};
  c.Security.MaxArgsBytes = 65536;
  // Commands about policy aside, an empty value would also pass SecurityConfig::Validate, so
  // "deny" has to be set explicitly here to be the default.
  c.Security.DefaultPolicy = "deny";
  c.Identity.Enabled = true;
  c.Identity.TrustDomain = "zeltrane.internal";
  c.Identity.StoragePath = "./data/identity";
  c.Identity.KeyType = "ecdsa-p256";
  c.Agent.HeartbeatInterval = 30s;
  c.Agent.MetadataInterval = 60s;
  c.Agent.CommandTimeout = 5min;

  NATSConfig& n = c.NATS;
  n.Mode = "embedded";
  n.MaxReconnects = 60;
  n.ReconnectWait = 2s;
  n.MaxReconnectDelay = 30s;
  n.ReconnectJitter = 0.2;
  n.ClusterName = "default";
  // 10737418240 is 10 GiB and 168h is seven days. The LL suffix keeps the literals 64 bits wide on
  // platforms where int and long are narrower.
  n.JetStream = {true, "./data/jetstream", 10737418240LL, 168h, 10737418240LL, 1000000, 1};
  n.Embedded = {"127.0.0.1", 4222, 0, 0};
  n.Dedup = {true, 5min, 100000, 30s, {}};
  n.CircuitBreaker = {true, 5, 2, 30s, 3};
  n.Bootstrap = {false, {}};

  c.Events.Enabled = true;
  c.Events.Publisher = {true, 1000, 100ms, true};
  c.Events.Subscriber = {true, 1000};
  // The single policy has an empty type and sets both an age and a count limit.
  // EventsRetentionConfig::Validate would refuse it if both were zero.
  c.Events.Retention = {true, 1h, 0.1, {EventsRetentionPolicy{"", 168h, 1000000}}};
  applyClusterDefaults(c.Cluster);
  c.GitOps.Webhook = {false, ":8081", "/webhooks", 1048576, {}};
  c.Webhook.Outbound = {false, 3, 1s, 10s, 1048576, 168h, 32, 30s};
  c.Tracing = {false, "zeltra-server", "stdout", "", false, "probabilistic", 0.1, 100, 512, 2048, 5s};
  return c;
}

// --- server, logging, storage, health, metrics, profiling, security, identity, agent

bool TLSConfig::SourcedFromFiles() const { return Enabled && !CertFile.empty() && !KeyFile.empty(); }

Error TLSConfig::Validate() const {
  // The comparison is true when exactly one of the two paths is set. Both set means certificates
  // from files, both empty means identity-provider mode, and with TLS disabled the paths are not
  // looked at.
  if (Enabled && (CertFile.empty() != KeyFile.empty()))
    return New("certfile/keyfile: both must be set OR both empty (identity-provider mode)");
  return {};
}

Error CORSConfig::Validate() const {
  if (Enabled && AllowedOrigins.empty()) return New("allowedorigins: required when enabled");
  return {};
}

// The tests run top to bottom and the first failure is returned, so a record with several mistakes
// reveals them one run at a time.
Error ServerConfig::Validate() const {
  if (Host.empty()) return New("host: must not be empty");
  if (GRPCPort < 1 || GRPCPort > 65535) return New("grpcport: " + I(GRPCPort) + " out of range [1,65535]");
  if (HTTPPort < 1 || HTTPPort > 65535) return New("httpport: " + I(HTTPPort) + " out of range [1,65535]");
  if (Error e = TLS.Validate()) return Wrap("tls: ", e);
  if (Error e = CORS.Validate()) return Wrap("cors: ", e);
  return {};
}

Error LoggingConfig::Validate() const {
  if (!In(kLogLevels, Level)) return New("level: " + Quote(Level) + " (must be debug, info, warn, or error)");
  if (!In(kLogFormats, Format)) return New("format: " + Quote(Format) + " (must be json, logfmt, or text)");
  return {};
}

Error StorageConfig::Validate() const {
  if (!In(kStorageDrivers, Driver)) return New("driver: " + Quote(Driver) + " (must be sqlite or postgres)");
  if (DSN.empty()) return New("dsn: must not be empty");
  return {};
}

// DSN has two meanings: a file path for sqlite and a connection string for postgres. The backend
// name also changes, from "postgres" to "postgresql". The last branch is reached only when
// Validate was skipped or when a driver was added to kStorageDrivers but not here.
Result<state::Config> StorageConfig::ToStateConfig() const {
  state::Config out;
  if (Driver == "sqlite") {
    out.Backend = "sqlite";
    out.SQLite.Path = DSN;
  } else if (Driver == "postgres") {
    out.Backend = "postgresql";
    out.PostgreSQL.DSN = DSN;
  } else {
    return New("config: storage driver " + Quote(Driver) + " has no state mapping");
  }
  return out;
}

// Zero is accepted for both durations; only negative values are refused.
Error HealthConfig::Validate() const {
  if (StartupGracePeriod < 0s) return New("startupgraceperiod: must not be negative, got " + D(StartupGracePeriod));
  if (CheckTimeout < 0s) return New("checktimeout: must not be negative, got " + D(CheckTimeout));
  return {};
}

Error MetricsConfig::Validate() const {
  if (!Enabled) return {};
  if (Path.empty()) return New("metrics.path: must not be empty when enabled");
  // The empty path was turned away just above, so reading the first character is valid.
  if (Path[0] != '/') return New("metrics.path: must start with " + Quote("/") + ", got " + Quote(Path));
  return {};
}

Error ProfilingConfig::Validate() const {
  if (!Enabled) return {};
  if (Host.empty()) return New("profiling.host: must not be empty when enabled");
  if (Port < 1 || Port > 65535) return New("profiling.port: must be in [1,65535], got " + I(Port));
  if (MutexProfileFraction < 0)
    return New("profiling.mutexprofilefraction: must be >= 0, got " + I(MutexProfileFraction));
  if (BlockProfileRate < 0) return New("profiling.blockprofilerate: must be >= 0, got " + I(BlockProfileRate));
  if (ShutdownTimeout < 0s) return New("profiling.shutdowntimeout: must be >= 0, got " + D(ShutdownTimeout));
  return {};
}

// An empty secret is allowed and means that none is set. An empty DefaultPolicy passes too, while
// any other text must be "allow" or "deny".
Error SecurityConfig::Validate() const {
  if (!HMACSecret.empty()) {
    if (Error e = CheckHex(HMACSecret)) return Wrap("hmacsecret: not hex: ", e);
  }
  if (!DefaultPolicy.empty() && DefaultPolicy != "allow" && DefaultPolicy != "deny")
    return New("defaultpolicy: " + Quote(DefaultPolicy) + " (must be allow or deny)");
  if (MaxArgsBytes < 0) return New("maxargsbytes: must not be negative, got " + I(MaxArgsBytes));
  return {};
}

// Expects a record that has passed Validate. No secret gives nullopt, which callers must keep
// apart from a decoded key, while text that is not hex ends the process instead of returning a
// value. The message gives only the position of the fault.
std::optional<std::vector<uint8_t>> SecurityConfig::DecodedHMACSecret() const {
  if (HMACSecret.empty()) return std::nullopt;
  if (Error e = CheckHex(HMACSecret)) {
    std::cerr << "config: SecurityConfig.HMACSecret not hex: " << e.Message() << "\n";
    std::abort();
  }
  std::vector<uint8_t> out;
  // Takes two digits per byte, so "ff0a" becomes 255 and 10. CheckHex has already ensured an even
  // length and hex digits only, so stoi cannot throw here and the result fits a byte.
  for (size_t i = 0; i + 1 < HMACSecret.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(HMACSecret.substr(i, 2), nullptr, 16)));
  return out;
}

// Only the scheme prefix is tested; what follows it is neither resolved nor checked, so "env:"
// alone passes. The error leaves the value out because it may be the key itself.
Error IdentityConfig::Validate() const {
  if (EncryptionKey.empty()) return {};
  std::string_view k = EncryptionKey;
  if (k.rfind("env:", 0) == 0 || k.rfind("file:", 0) == 0 || k.rfind("inline:", 0) == 0) return {};
  return New("identity: encryption_key must be scheme-prefixed (env:, file:, or inline:)");
}

Error AgentConfig::Validate() const {
  if (HeartbeatInterval < 0s) return New("heartbeatinterval: must not be negative, got " + D(HeartbeatInterval));
  if (MetadataInterval < 0s) return New("metadatainterval: must not be negative, got " + D(MetadataInterval));
  if (CommandTimeout < 0s) return New("commandtimeout: must not be negative, got " + D(CommandTimeout));
  return {};
}

// --- NATS -----------------------------------------------------------------------------

Error validateExternalURL(std::string_view u) {
  std::string_view hp = u;
  size_t s = hp.find("://");
  if (s != std::string_view::npos) hp = hp.substr(s + 3);
  hp = hp.substr(0, hp.find_first_of("/?#"));
  if (!hp.empty() && hp[0] != '[' && std::count(hp.begin(), hp.end(), ':') > 1)
    return New("unbracketed IPv6 address " + Quote(Redacted(u)) +
               " (use nats://[::1]:port; see the NATS notes of the configuration documentation)");
  auto host = URLHost(u);
  if (!host.ok()) return Error::WithCauses("not a valid URL " + Quote(Redacted(u)) + ": " + host.error().Message(),
                                           {host.error()});
  if (host->empty()) return New("missing host: " + Quote(Redacted(u)));
  return {};
}

Error EndpointConfig::Validate() const {
  if (URL.empty()) return New("url: must not be empty");
  if (Error e = validateExternalURL(URL)) return Wrap("url: ", e);
  if (Weight < 0) return New("weight: must not be negative, got " + I(Weight));
  return {};
}

// MaxStorage is tested even when JetStream is disabled; the other limits count only when it is
// enabled.
Error JetStreamConfig::Validate() const {
  if (MaxStorage < 0) return New("maxstorage: must not be negative, got " + I(MaxStorage));
  if (!Enabled) return {};
  if (StoreDir.empty()) return New("storedir: must not be empty when enabled=true");
  if (StreamMaxAge <= 0s) return New("streammaxage: must be positive when enabled, got " + D(StreamMaxAge));
  if (StreamMaxBytes <= 0) return New("streammaxbytes: must be positive when enabled, got " + I(StreamMaxBytes));
  if (StreamMaxMsgs <= 0) return New("streammaxmsgs: must be positive when enabled, got " + I(StreamMaxMsgs));
  if (StreamReplicas < 1 || StreamReplicas > 5) return New("streamreplicas: must be in [1,5], got " + I(StreamReplicas));
  return {};
}

Error EmbeddedNATSConfig::Validate() const {
  if (Host.empty()) return New("host: must not be empty");
  if (Port < 1 || Port > 65535) return New("port: " + I(Port) + " out of range [1,65535]");
  // Zero passes for both limits, and zero is also what defaultConfig sets.
  if (MaxConnections < 0) return New("maxconnections: must not be negative, got " + I(MaxConnections));
  if (MaxMemory < 0) return New("maxmemory: must not be negative, got " + I(MaxMemory));
  return {};
}

Error DedupConfig::Validate() const {
  if (!Enabled) return {};
  if (WindowDuration <= 0s) return New("windowduration: must be positive when enabled, got " + D(WindowDuration));
  if (MaxEntries <= 0) return New("maxentries: must be positive when enabled, got " + I(MaxEntries));
  if (CleanupInterval <= 0s) return New("cleanupinterval: must be positive when enabled, got " + D(CleanupInterval));
  // Each override needs its own positive window, as zero does not fall back to the general one.
  // The index in the message counts from 0.
  for (size_t i = 0; i < PerSubjectOverrides.size(); ++i) {
    const auto& o = PerSubjectOverrides[i];
    if (o.Prefix.empty()) return New("persubjectoverrides[" + I(i) + "].prefix: must not be empty");
    if (o.WindowDuration <= 0s)
      return New("persubjectoverrides[" + I(i) + "].windowduration: must be positive, got " + D(o.WindowDuration));
  }
  return {};
}

Error CircuitBreakerConfig::Validate() const {
  if (!Enabled) return {};
  if (FailureThreshold <= 0)
    return New("failurethreshold: must be positive when enabled, got " + I(FailureThreshold));
  if (SuccessThreshold <= 0)
    return New("successthreshold: must be positive when enabled, got " + I(SuccessThreshold));
  if (OpenDuration <= 0s) return New("openduration: must be positive when enabled, got " + D(OpenDuration));
  if (HalfOpenMaxAttempts <= 0)
    return New("halfopenmaxattempts: must be positive when enabled, got " + I(HalfOpenMaxAttempts));
  // Compares two values that are each valid alone. With a success threshold of 3 and only 2
  // attempts in the half-open state, the needed successes could never be collected and the breaker
  // would stay open.
  if (HalfOpenMaxAttempts < SuccessThreshold)
    return New("halfopenmaxattempts (" + I(HalfOpenMaxAttempts) + ") must be >= successthreshold (" +
               I(SuccessThreshold) + ") so the breaker can close");
  return {};
}

// An enabled section with an empty list passes. Agent ids must be unique, which the set enforces:
// insert reports false for an id it already holds, so the second entry is the one named in the
// error.
Error BootstrapConfig::Validate() const {
  if (!Enabled) return {};
  std::set<std::string> seen;
  for (size_t i = 0; i < PSKs.size(); ++i) {
    const auto& p = PSKs[i];
    std::string at = "psks[" + I(i) + "]";
    if (p.AgentID.empty()) return New(at + ".agentid: must not be empty");
    if (!seen.insert(p.AgentID).second) return New(at + ".agentid: duplicate " + Quote(p.AgentID));
    if (p.Secret.empty()) return New(at + ".secret: must not be empty");
    if (Error e = CheckHex(p.Secret)) return Wrap(at + ".secret: not hex: ", e);
    // Only a missing time is refused. The value is not compared with the clock, so an entry that
    // has already expired passes this check.
    if (p.ExpiresAt.IsZero()) return New(at + ".expiresat: must not be zero");
  }
  return {};
}

// The mode decides which address fields may be set: embedded allows none, external needs exactly
// one of URLs and Endpoints. The reconnect, JetStream, dedup, breaker and bootstrap checks that
// follow apply to both modes.
Error NATSConfig::Validate() const {
  if (Mode == "embedded") {
    if (!URLs.empty()) return New("urls: must be empty when mode=embedded");
    if (!Endpoints.empty()) return New("endpoints: must be empty when mode=embedded");
  } else if (Mode == "external") {
    if (URLs.empty() && Endpoints.empty()) return New("urls/endpoints: at least one must be set when mode=external");
    if (!URLs.empty() && !Endpoints.empty()) return New("urls/endpoints: mutually exclusive; pick one form");
    for (size_t i = 0; i < URLs.size(); ++i) {
      if (URLs[i].empty()) return New("urls[" + I(i) + "]: must not be empty");
      if (Error e = validateExternalURL(URLs[i])) return Wrap("urls[" + I(i) + "]: ", e);
    }
    for (size_t i = 0; i < Endpoints.size(); ++i) {
      if (Error e = Endpoints[i].Validate()) return Wrap("endpoints[" + I(i) + "]: ", e);
    }
  } else {
    return New("mode: " + Quote(Mode) + " (must be embedded or external)");
  }
  if (ClusterName.empty()) return New("clustername: must not be empty");
  if (MaxReconnects < -1) return New("maxreconnects: " + I(MaxReconnects) + " (must be >= -1; -1 = infinite)");
  if (ReconnectWait < 0s) return New("reconnectwait: must not be negative, got " + D(ReconnectWait));
  if (MaxReconnectDelay < 0s) return New("maxreconnectdelay: must not be negative, got " + D(MaxReconnectDelay));
  // A maximum of 0 skips this comparison. Otherwise the cap must reach the base delay: 1s with a
  // wait of 2s is refused, while equal values pass.
  if (MaxReconnectDelay > 0s && MaxReconnectDelay < ReconnectWait)
    return New("maxreconnectdelay (" + D(MaxReconnectDelay) + ") must be >= reconnectwait (" + D(ReconnectWait) +
               "); cap can't be lower than base");
  if (ReconnectJitter < 0 || ReconnectJitter > 1)
    return New("reconnectjitter: " + F(ReconnectJitter) + " (must be in [0, 1])");
  if (Error e = JetStream.Validate()) return Wrap("jetstream: ", e);
  if (Error e = Dedup.Validate()) return Wrap("dedup: ", e);
  if (Error e = CircuitBreaker.Validate()) return Wrap("circuitbreaker: ", e);
  if (Error e = Bootstrap.Validate()) return Wrap("bootstrap: ", e);
  // The embedded server's settings are checked only when that server is used, so an external setup
  // may leave them incomplete.
  if (Mode == "embedded") {
    if (Error e = Embedded.Validate()) return Wrap("embedded: ", e);
  }
  return {};
}

// --- cluster ------------------------------------------------------------------------------

Error ClusterConfig::Validate() const {
  if (!Enabled) return {};
  const auto& e = Etcd;
  if (e.Mode == "embedded") {
    if (e.Name.empty()) return New("cluster.etcd.name is required in embedded mode");
    if (e.DataDir.empty()) return New("cluster.etcd.data_dir is required in embedded mode");
    if (e.ClientURLs.empty()) return New("cluster.etcd.client_urls is required in embedded mode");
    if (e.PeerURLs.empty()) return New("cluster.etcd.peer_urls is required in embedded mode");
  } else if (e.Mode == "external") {
    if (e.Endpoints.empty()) return New("cluster.etcd.endpoints is required in external mode");
  } else {
    return New("cluster.etcd.mode must be " + Quote("embedded") + " or " + Quote("external") + ", got " +
               Quote(e.Mode));
  }
  if (!Node.AdvertiseAddr.empty()) {
    std::string host, port;
    if (Error err = SplitHostPort(Node.AdvertiseAddr, &host, &port))
      return Error::WithCauses("cluster.node.advertise_addr must be host:port, got " + Quote(Node.AdvertiseAddr) +
                                   ": " + err.Message(),
                               {err});
    // SplitHostPort lets ":2380" through with an empty host. An advertised address is one that
    // others connect to, so both parts must be there; the listen address further down may leave
    // the host out.
    if (host.empty() || port.empty())
      return New("cluster.node.advertise_addr must include both host and port, got " + Quote(Node.AdvertiseAddr));
  }
  if (e.LeaseTTLSeconds < 1)
    return New("cluster.etcd.lease_ttl_seconds must be >= 1, got " + I(e.LeaseTTLSeconds));
  if (e.DialTimeout < 0s) return New("cluster.etcd.dial_timeout must be non-negative, got " + D(e.DialTimeout));
  if (e.AutoSyncInterval < 0s)
    return New("cluster.etcd.auto_sync_interval must be non-negative, got " + D(e.AutoSyncInterval));
  // Stricter than TLSConfig::Validate, which would accept both paths empty. Here enabled TLS needs
  // both files.
  if (e.TLS.Enabled && (e.TLS.CertFile.empty() || e.TLS.KeyFile.empty()))
    return New("cluster.etcd.tls requires certfile and keyfile when enabled");
  if (Membership.HeartbeatInterval <= 0s)
    return New("cluster.membership.heartbeat_interval must be > 0, got " + D(Membership.HeartbeatInterval));
  if (Membership.KeyPrefix.empty()) return New("cluster.membership.key_prefix is required");
  if (Election.SessionTTLSeconds < 1)
    return New("cluster.election.session_ttl_seconds must be >= 1, got " + I(Election.SessionTTLSeconds));
  if (Election.ReCampaignDelay < 0s)
    return New("cluster.election.recampaign_delay must be non-negative, got " + D(Election.ReCampaignDelay));
  if (Shard.VirtualNodes < 1) return New("cluster.shard.virtual_nodes must be >= 1, got " + I(Shard.VirtualNodes));
  if (Shard.RebalanceCooldown < 0s)
    return New("cluster.shard.rebalance_cooldown must be non-negative, got " + D(Shard.RebalanceCooldown));
  if (Health.CheckInterval <= 0s)
    return New("cluster.health.check_interval must be > 0, got " + D(Health.CheckInterval));
  if (Health.FailureThreshold < 1)
    return New("cluster.health.failure_threshold must be >= 1, got " + I(Health.FailureThreshold));
  if (Health.LatencyWindow < 1)
    return New("cluster.health.latency_window must be >= 1, got " + I(Health.LatencyWindow));
  if (Failover.Cooldown < 0s) return New("cluster.failover.cooldown must be non-negative, got " + D(Failover.Cooldown));
  if (Failover.AgentBatch < 1) return New("cluster.failover.agent_batch must be >= 1, got " + I(Failover.AgentBatch));
  if (Failover.JobBatch < 1) return New("cluster.failover.job_batch must be >= 1, got " + I(Failover.JobBatch));
  if (Recovery.ConnectTimeout <= 0s)
    return New("cluster.recovery.connect_timeout must be > 0, got " + D(Recovery.ConnectTimeout));
  if (Recovery.ConnectRetries < 1)
    return New("cluster.recovery.connect_retries must be >= 1, got " + I(Recovery.ConnectRetries));
  if (Fencing.Mode != "strict" && Fencing.Mode != "read_only" && Fencing.Mode != "graceful")
    return New("cluster.fencing.mode must be " + Quote("strict") + ", " + Quote("read_only") + " or " +
               Quote("graceful") + ", got " + Quote(Fencing.Mode));
  const auto& co = Coordination;
  if (!co.ListenAddr.empty()) {
    std::string host, port;
    if (Error err = SplitHostPort(co.ListenAddr, &host, &port))
      return Error::WithCauses(
          "cluster.coordination.listen_addr must be host:port, got " + Quote(co.ListenAddr) + ": " + err.Message(),
          {err});
    if (port.empty()) return New("cluster.coordination.listen_addr must include a port, got " + Quote(co.ListenAddr));
  }
  if (co.HeartbeatInterval <= 0s)
    return New("cluster.coordination.heartbeat_interval must be > 0, got " + D(co.HeartbeatInterval));
  if (co.HeartbeatTimeout <= 0s)
    return New("cluster.coordination.heartbeat_timeout must be > 0, got " + D(co.HeartbeatTimeout));
  if (co.FailureThreshold < 1)
    return New("cluster.coordination.failure_threshold must be >= 1, got " + I(co.FailureThreshold));
  if (co.RetryMax < 1) return New("cluster.coordination.retry_max must be >= 1, got " + I(co.RetryMax));
  if (co.RetryBaseDelay < 0s || co.RetryMaxDelay < 0s)
    return New("cluster.coordination retry delays must be non-negative");
  // Runs after both delays are known not to be negative. Equal values pass, which gives a constant
  // delay, and so does zero for both.
  if (co.RetryMaxDelay < co.RetryBaseDelay)
    return New("cluster.coordination.retry_base_delay (" + D(co.RetryBaseDelay) + ") must be <= retry_max_delay (" +
               D(co.RetryMaxDelay) + ")");
  if (Shutdown.Timeout <= 0s) return New("cluster.shutdown.timeout must be > 0, got " + D(Shutdown.Timeout));
  // Rounds the heartbeat up to whole seconds, counting in nanoseconds. 5s gives 5, while 1.5s
  // gives 2499999999 / 1000000000 = 2, so the lease must then be at least 6. Rounding down would
  // give 1 and allow a lease of 3 seconds, less than three heartbeats. The interval was found
  // positive above, so h is at least 1.
  int64_t h = (Membership.HeartbeatInterval.count() + 999999999) / 1000000000;
  if (e.LeaseTTLSeconds < 3 * h)
    return New("cluster.etcd.lease_ttl_seconds (" + I(e.LeaseTTLSeconds) +
               ") must be >= 3x cluster.membership.heartbeat_interval (" + D(Membership.HeartbeatInterval) +
               " \xe2\x89\x88 " + I(h) + "s) to avoid leader flapping");
  return {};
}

// --- secrets ----------------------------------------------------------------------------

Error validateVaultAuth(int index, const SecretsVaultBackendConfig& v) {
  std::string at = "secrets: backends[" + I(index) + "].vault.";
  const std::string& m = v.AuthMethod;
  if (m.empty()) return New(at + "auth_method is required (one of token, approle, kubernetes, ldap)");
  if (m == "token") {
    if (v.Token.empty()) return New(at + "token is required for auth_method=token");
  } else if (m == "approle") {
    // AppRole, like the Kubernetes and LDAP blocks, is optional, so its presence has to be tested
    // before its fields are read.
    if (!v.AppRole) return New(at + "approle is required for auth_method=approle");
    if (v.AppRole->RoleID.empty()) return New(at + "approle.role_id is required");
    if (v.AppRole->SecretID.empty()) return New(at + "approle.secret_id is required");
  } else if (m == "kubernetes") {
    if (!v.Kubernetes) return New(at + "kubernetes is required for auth_method=kubernetes");
    if (v.Kubernetes->Role.empty()) return New(at + "kubernetes.role is required");
  } else if (m == "ldap") {
    if (!v.LDAP) return New(at + "ldap is required for auth_method=ldap");
    if (v.LDAP->Username.empty()) return New(at + "ldap.username is required");
    if (v.LDAP->Password.empty()) return New(at + "ldap.password is required");
  } else {
    return New(at + "auth_method " + Quote(m) +
               " not supported (v1.0: token, approle, kubernetes, ldap; further methods may follow in a later "
               "release)");
  }
  return {};
}

// The index serves only to build the path in messages. Type selects which of the two blocks must
// be present, and the other must be absent, so a backend cannot be described in two ways at once.
Error SecretsBackendConfig::Validate(int index) const {
  std::string at = "secrets: backends[" + I(index) + "]";
  if (Name.empty()) return New(at + ": name is required");
  if (Type.empty()) return New(at + ": type is required (one of encrypted_file, vault)");
  if (Type == "vault") {
    if (!Vault) return New(at + ": type=vault requires `vault` block");
    if (File) return New(at + ": type=vault must not also set `file`");
    if (Vault->Address.empty()) return New(at + ".vault.address is required");
    if (Vault->Address.rfind("http://", 0) != 0 && Vault->Address.rfind("https://", 0) != 0)
      return New(at + ".vault.address " + Quote(Vault->Address) + " must start with http:// or https://");
    return validateVaultAuth(index, *Vault);
  }
  if (Type == "encrypted_file") {
    if (!File) return New(at + ": type=encrypted_file requires `file` block");
    if (Vault) return New(at + ": type=encrypted_file must not also set `vault`");
    if (File->Path.empty()) return New(at + ".file.path is required");
    if (File->MasterKey.empty()) return New(at + ".file.master_key is required");
    return {};
  }
  return New(at + ": type " + Quote(Type) + " is not supported (v1.0: encrypted_file, vault)");
}

Error SecretsConfig::Validate() const {
  if (!Enabled) return {};
  if (Backends.empty()) return New("secrets: at least one backend is required when enabled");
  // The names are gathered while the backends are checked, as the default backend and the routing
  // rules below are looked up in this set. The loop must therefore finish before those checks.
  std::set<std::string> names;
  for (size_t i = 0; i < Backends.size(); ++i) {
    // Runs before the insert, so an empty name is refused there and never enters the set. A
    // routing rule with an empty backend then fails as unregistered.
    ZELTRA_TRY(Backends[i].Validate(static_cast<int>(i)));
    if (!names.insert(Backends[i].Name).second)
      return New("secrets: backends[" + I(i) + "]: duplicate name " + Quote(Backends[i].Name));
  }
  // An empty DefaultBackend is accepted, so having no default is a valid setup.
  if (!DefaultBackend.empty() && !names.count(DefaultBackend))
    return New("secrets: default_backend " + Quote(DefaultBackend) + " does not name a registered backend");
  for (size_t i = 0; i < Routing.size(); ++i) {
    if (Routing[i].Prefix.empty()) return New("secrets: routing[" + I(i) + "]: prefix is required");
    if (!names.count(Routing[i].Backend))
      return New("secrets: routing[" + I(i) + "]: backend " + Quote(Routing[i].Backend) +
                 " does not name a registered backend");
  }
  if (Lease.Jitter < 0 || Lease.Jitter > 0.5)
    return New("secrets: lease.jitter = " + F(Lease.Jitter) + ", must be in [0, 0.5]");
  if (Audit.BufferSize < 0) return New("secrets: audit.buffer_size = " + I(Audit.BufferSize) + ", must be >= 0");
  if (Audit.SamplingFraction < 0 || Audit.SamplingFraction > 1)
    return New("secrets: audit.sampling_fraction = " + F(Audit.SamplingFraction) + ", must be in [0, 1]");
  // Leaving the strategy empty is allowed; a text that is set must be one of the three names.
  const std::string& s = Lease.DefaultStrategy;
  if (!s.empty() && s != "eager" && s != "lazy" && s != "on_demand")
    return New("secrets: lease.default_strategy " + Quote(s) + " is not one of eager/lazy/on_demand");
  return {};
}

// --- events, gitops, webhook, tracing -------------------------------------------------

Error EventsRetentionConfig::Validate() const {
  if (!Enabled) return {};
  if (Interval <= 0s) return New("events.retention.interval must be > 0 when enabled, got " + D(Interval));
  if (Jitter < 0 || Jitter > 0.5) {
    char buf[64];
    // "%f" always prints six decimals, so 0.75 appears as 0.750000, unlike the shortest form that
    // F gives elsewhere. The size argument keeps a very large value from running past the buffer.
    std::snprintf(buf, sizeof buf, "%f", Jitter);
    return New(std::string("events.retention.jitter must be in [0, 0.5], got ") + buf);
  }
  for (size_t i = 0; i < Policies.size(); ++i) {
    const auto& p = Policies[i];
    std::string at = "events.retention.policies[" + I(i) + "]";
    if (p.MaxAge < 0s) return New(at + ".max_age must be non-negative, got " + D(p.MaxAge));
    if (p.MaxCount < 0) return New(at + ".max_count must be non-negative, got " + I(p.MaxCount));
    // Zero means that a limit is not set. One of the two is enough, but an entry with neither
    // would restrict nothing, so it is refused. An empty list of policies passes.
    if (p.MaxAge == 0s && p.MaxCount == 0)
      return New(at + " (type=" + Quote(p.Type) +
                 ") has neither max_age nor max_count; remove the entry or set at least one limit");
  }
  return {};
}

// Takes the NATS section as an argument because enabled events depend on a setting outside their
// own section. Disabled events make no demand on JetStream.
Error EventsConfig::Validate(const NATSConfig& nats) const {
  if (!Enabled) return {};
  if (!nats.JetStream.Enabled)
    return New("events: enabled requires nats.jetstream.enabled (set events.enabled: false to opt out)");
  if (Publisher.BufferSize < 0)
    return New("events.publisher.buffer_size must be non-negative, got " + I(Publisher.BufferSize));
  if (Publisher.FlushTimeout < 0s)
    return New("events.publisher.flush_timeout must be non-negative, got " + D(Publisher.FlushTimeout));
  if (Subscriber.DedupSize < 0)
    return New("events.subscriber.dedup_size must be non-negative, got " + I(Subscriber.DedupSize));
  return Retention.Validate();
}

Error GitOpsConfig::Validate() const {
  const auto& w = Webhook;
  if (!w.Enabled) return {};
  if (w.Addr.empty())
    return New("gitops.webhook.addr must be set when gitops.webhook.enabled (set gitops.webhook.enabled: false to "
               "opt out)");
  if (w.Path.empty() || w.Path[0] != '/')
    return New("gitops.webhook.path must be an absolute path beginning with '/', got " + Quote(w.Path));
  if (w.MaxBodyBytes <= 0)
    return New("gitops.webhook.max_body_bytes must be > 0 when enabled, got " + I(w.MaxBodyBytes));
  // Sorted key order, so the reported entry is the same on every run.
  for (const auto& [provider, src] : w.Sources) {
    if (!In(kWebhookProviders, provider))
      return New("gitops.webhook.sources: unknown provider " + Quote(provider) + " (want github|gitlab|argocd|flux)");
    if (src.Method.empty()) return New("gitops.webhook.sources." + provider + ": method is required (none|hmac|bearer)");
    // With "none" the secret is not looked at, so one left over from an earlier method does no
    // harm.
    if (src.Method == "none") continue;
    if (src.Method == "hmac" || src.Method == "bearer") {
      if (src.Secret.empty())
        return New("gitops.webhook.sources." + provider + ": " + src.Method + " requires a non-empty secret");
      continue;
    }
    return New("gitops.webhook.sources." + provider + ": unknown method " + Quote(src.Method) +
               " (want none|hmac|bearer)");
  }
  return {};
}

// Lists providers that have no entry as well as those set to "none". With only github on hmac the
// result is argocd, flux, gitlab. It walks the known providers, not the map, and expects a record
// that Validate accepted, where an entry without a method cannot occur.
std::vector<std::string> GitOpsConfig::UnauthenticatedWebhookSources() const {
  std::vector<std::string> out;
  if (!Webhook.Enabled) return out;
  for (std::string_view p : kWebhookProviders) {
    auto it = Webhook.Sources.find(std::string(p));
    if (it == Webhook.Sources.end() || it->second.Method == "none") out.emplace_back(p);
  }
  // kWebhookProviders is not in alphabetical order, so the sort is what gives the list its fixed,
  // readable order.
  std::sort(out.begin(), out.end());
  return out;
}

// Zero is allowed for retries, backoff and refresh interval. Timeout, payload size, retention and
// concurrency must be above zero once deliveries are enabled.
Error WebhookConfig::Validate() const {
  const auto& o = Outbound;
  if (!o.Enabled) return {};
  if (o.MaxRetries < 0) return New("webhook.outbound.max_retries must be >= 0, got " + I(o.MaxRetries));
  if (o.RetryBackoff < 0s) return New("webhook.outbound.retry_backoff must be >= 0, got " + D(o.RetryBackoff));
  if (o.Timeout <= 0s) return New("webhook.outbound.timeout must be > 0 when enabled, got " + D(o.Timeout));
  if (o.MaxPayloadSize <= 0)
    return New("webhook.outbound.max_payload_size must be > 0 when enabled, got " + I(o.MaxPayloadSize));
  if (o.DeliveryRetention <= 0s)
    return New("webhook.outbound.delivery_retention must be > 0 when enabled, got " + D(o.DeliveryRetention));
  if (o.MaxConcurrentDeliveries <= 0)
    return New("webhook.outbound.max_concurrent_deliveries must be > 0 when enabled, got " +
               I(o.MaxConcurrentDeliveries));
  if (o.RefreshInterval < 0s)
    return New("webhook.outbound.refresh_interval must be >= 0, got " + D(o.RefreshInterval));
  return {};
}

Error TracingConfig::Validate() const {
  if (!Enabled) return {};
  static const std::vector<std::string_view> exporters = {"stdout", "otlp_grpc", "otlp_http", "zipkin"};
  static const std::vector<std::string_view> samplers = {"always_on", "always_off", "probabilistic", "parent_based",
                                                         "rate_limiting"};
  if (!In(exporters, Exporter))
    return New("tracing.exporter: " + Quote(Exporter) + " is not one of " + strutil::Join(exporters, "/"));
  if (Exporter != "stdout") {
    // The text is trimmed before the test, so an endpoint of blanks counts as missing. The stdout
    // exporter needs none.
    if (strutil::TrimSpace(Endpoint).empty()) return New("tracing.endpoint: required when exporter=" + Quote(Exporter));
  }
  // Must come before the general test, which would otherwise answer "adaptive" with the plain list
  // of names instead of the hint about what to use meanwhile.
  if (Sampler == "adaptive")
    return New("tracing.sampler: " + Quote(Sampler) +
               " is deferred (planned for a later release; use probabilistic or rate_limiting meanwhile)");
  if (!In(samplers, Sampler))
    return New("tracing.sampler: " + Quote(Sampler) + " is not one of " + strutil::Join(samplers, "/"));
  // The rate and the per-second limit are checked whichever sampler is chosen, so a bad value is
  // found even while it is not in use.
  if (SampleRate < 0 || SampleRate > 1) return New("tracing.samplerate: must be in [0,1], got " + F(SampleRate));
  if (RateLimitPerSecond < 0) return New("tracing.ratelimitpersecond: must be >= 0, got " + I(RateLimitPerSecond));
  if (BatchSize <= 0) return New("tracing.batchsize: must be > 0, got " + I(BatchSize));
  // The queue has to hold at least one full batch. As BatchSize is already known to be positive,
  // this also rules out a queue size of zero or less.
  if (QueueSize < BatchSize)
    return New("tracing.queuesize: " + I(QueueSize) + " must be >= batchsize " + I(BatchSize));
  if (FlushInterval <= 0s) return New("tracing.flushinterval: must be > 0, got " + D(FlushInterval));
  if (ServiceName.empty()) return New("tracing.servicename: must not be empty");
  return {};
}

// --- the whole record ----------------------------------------------------------------

Error Mode::Validate() const {
  if (value == "development" || value == "production") return {};
  return New("mode: " + Quote(value) + " (must be development or production)");
}

// Sections that write short paths get their name from Wrap; those under ZELTRA_TRY already start
// their messages with it, and a prefix would double it. The order decides which error is seen
// first. NATS comes before Events, so JetStream's own settings are known to be valid when Events
// relies on them.
Error Config::Validate() const {
  ZELTRA_TRY(Mode.Validate());
  if (Error e = Server.Validate()) return Wrap("server: ", e);
  if (Error e = Logging.Validate()) return Wrap("logging: ", e);
  if (Error e = Storage.Validate()) return Wrap("storage: ", e);
  if (Error e = Health.Validate()) return Wrap("health: ", e);
  if (Error e = NATS.Validate()) return Wrap("nats: ", e);
  if (Error e = Agent.Validate()) return Wrap("agent: ", e);
  if (Error e = Security.Validate()) return Wrap("security: ", e);
  ZELTRA_TRY(Secrets.Validate());
  ZELTRA_TRY(Identity.Validate());
  ZELTRA_TRY(Events.Validate(NATS));
  ZELTRA_TRY(Cluster.Validate());
  ZELTRA_TRY(GitOps.Validate());
  ZELTRA_TRY(Webhook.Validate());
  if (Error e = Metrics.Validate()) return Wrap("metrics: ", e);
  if (Error e = Tracing.Validate()) return Wrap("tracing: ", e);
  if (Error e = Profiling.Validate()) return Wrap("profiling: ", e);
  return {};
}

// Gives advice only, so the caller may start the server whatever comes back. Outside production
// the list is empty; in production it has at least one entry, because the HMAC check adds a
// message whether the secret is set or not.
std::vector<std::string> Config::ProductionWarnings() const {
  std::vector<std::string> w;
  if (Mode.value != "production") return w;
  if (!Server.TLS.Enabled) w.emplace_back("TLS is disabled in production");
  if (Storage.Driver == "sqlite") w.emplace_back("SQLite is not recommended for production (use postgres for HA)");
  // In the message below, the literal is split after \xa4 because a hex escape takes in all hex
  // digits that follow. Joined to "3 members", the 3 would become part of the escape.
  if (Cluster.Enabled && Cluster.Etcd.Mode == "embedded")
    w.emplace_back(
        "embedded etcd is fine for \xe2\x89\xa4" "3 members; use external etcd for 5+ member production clusters");
  if (Server.CORS.Enabled &&
      std::find(Server.CORS.AllowedOrigins.begin(), Server.CORS.AllowedOrigins.end(), "*") !=
          Server.CORS.AllowedOrigins.end())
    w.emplace_back("CORS allows all origins (*) in production");
  if (GitOps.Webhook.Enabled) {
    auto open = GitOps.UnauthenticatedWebhookSources();
    if (!open.empty()) {
      std::string list = "[";
      // Puts a space before each name except the first, giving for example "[argocd flux gitlab]".
      for (size_t i = 0; i < open.size(); ++i) list += (i ? " " : "") + open[i];
      list += "]";
      w.emplace_back("gitops webhook receiver enabled with unauthenticated sources " + list +
                     " in production (set gitops.webhook.sources.<provider>.method to hmac or bearer)");
    }
  }
  if (!Security.HMACSecret.empty()) {
    w.emplace_back(
        "security.hmacsecret is set to a static value (rotate via an out-of-band secret manager in production; in "
        "v1.x this graduates to KMS-backed rotation)");
  } else {
    w.emplace_back(
        "security.hmacsecret is EMPTY in production \xe2\x80\x94 agent command-signature verification is disabled; "
        "any caller able to publish to the agent's NATS subject can execute commands. Set hmacsecret (rotate "
        "out-of-band in production) before going live.");
  }
  if (Secrets.Enabled) {
    for (const auto& b : Secrets.Backends) {
      // The File block is tested before it is read, so this also works on a record that has not
      // been through Validate. Only the backend's name goes into the warning, not the key.
      if (b.Type == "encrypted_file" && b.File && b.File->MasterKey.rfind("inline:", 0) == 0)
        w.emplace_back("secrets.backends[" + Quote(b.Name) +
                       "].file.master_key uses inline:hex in production (use env: or file: to keep the key out of "
                       "the config file)");
    }
  }
  if (NATS.Bootstrap.Enabled)
    w.emplace_back(
        "nats.bootstrap.enabled uses static PSK material in production (graduate to identity-issued join tokens via "
        "identity.enabled: true)");
  return w;
}

}  // namespace zeltra::config
