/*
 * Checks the configuration rules by their exact text. The table rows each start from a new
 * defaultConfig(), apply one change, call Validate and compare the message, so they pin wording,
 * path prefixes and the order of the rules as well as which values pass. Changing a default can
 * therefore break rows that rely on it without naming it. The plain tests at the end cover what
 * happens around validation: production warnings, the mapping to a state store config, decoding of
 * the HMAC secret and the choice of TLS source. No test shares state with another.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace zeltra::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using timeutil::Time;

// One table row. The name becomes part of the test's name, so it must be made of letters, digits
// or underscores and be unique within its suite; TLSOneFile can appear under both Sections and
// Cluster because the suite prefix differs.
struct Case {
  const char* name;
  // Receives the test's own Config by reference and edits it in place, so a row states just its
  // difference from the defaults.
  std::function<void(Config&)> change;
  std::string error;  // Config::Validate's text, "" for success
};

// Needs no members: the row arrives through GetParam() and the Config is local to the test body.
class ValidateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateTest, FirstFailingRule) {
  Config c = defaultConfig();
  // The change must run before Validate, and the rest of the config must be valid for the row's
  // own rule to be the one that answers. The "Defaults" row guards this: if it fails, look there
  // first, since other rows will probably fail with the same message.
  GetParam().change(c);
  Error e = c.Validate();
  // Error is true on failure, so success is mapped to "" to match the table. The comparison is on
  // the whole text, not a substring, so rewording a message means editing its row.
  EXPECT_EQ(e ? e.Message() : "", GetParam().error);
}

// Replaces the numeric index that GoogleTest would append, giving names like
// Sections/ValidateTest.FirstFailingRule/ServerHost, which can be picked with a filter and do not
// shift when rows are inserted.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Start of the given year, for key expiry dates where just "set" against "zero" matters.
Time At(int year) { return Time::Date(year, 1, 1); }

// Builds a backend that passes validation as it stands (JitterEdge relies on that), so a row using
// it can break one thing and know which rule will answer. The name is a parameter because
// duplicate names are an error.
SecretsBackendConfig FileBackend(std::string name) {
  SecretsBackendConfig b;
  b.Name = std::move(name);
  b.Type = "encrypted_file";
  b.File = SecretsFileBackendConfig{"/var/lib/secrets.enc", "env:MASTER"};
  return b;
}

// Fills in the address and auth method but no credentials. A row that expects success has to add
// them, as TokenIgnoresOtherBlocks does with Token.
SecretsBackendConfig VaultBackend(std::string name, std::string method) {
  SecretsBackendConfig b;
  b.Name = std::move(name);
  b.Type = "vault";
  // The block has to hold a value before the -> on the following lines may be used.
  b.Vault = SecretsVaultBackendConfig{};
  b.Vault->Address = "https://vault:8200";
  b.Vault->AuthMethod = std::move(method);
  return b;
}

// Sections other than NATS and cluster, plus a few order checks between sections. Enumerated words
// are matched by case: "Production", "INFO", "Json" and "Deny" all fail, though an empty default
// policy passes. Port rows sit just outside [1,65535], at 0 and 65536. Durations are printed in
// normalised units, so -1500ms reads -1.5s and -1min reads -1m0s. For hex, "abc" fails on its
// length and "00zz" on its first bad character, at offset 2.
INSTANTIATE_TEST_SUITE_P(
    Sections, ValidateTest,
    ::testing::Values(
        Case{"Defaults", [](Config&) {}, ""},
        Case{"ModeStaging", [](Config& c) { c.Mode.value = "staging"; },
             "mode: \"staging\" (must be development or production)"},
        Case{"ModeCase", [](Config& c) { c.Mode.value = "Production"; },
             "mode: \"Production\" (must be development or production)"},
        // server
        Case{"ServerHost", [](Config& c) { c.Server.Host = ""; }, "server: host: must not be empty"},
        Case{"ServerGRPCPort", [](Config& c) { c.Server.GRPCPort = 0; }, "server: grpcport: 0 out of range [1,65535]"},
        Case{"ServerHTTPPort", [](Config& c) { c.Server.HTTPPort = 65536; },
             "server: httpport: 65536 out of range [1,65535]"},
        Case{"TLSOneFile", [](Config& c) { c.Server.TLS.CertFile = "c.pem"; },
             "server: tls: certfile/keyfile: both must be set OR both empty (identity-provider mode)"},
        Case{"TLSOffAnyFiles",
             [](Config& c) {
               // With TLS off, a key without a certificate is accepted; TLSOneFile shows that half
               // a pair fails while TLS is on, which is the default.
               c.Server.TLS.Enabled = false;
               c.Server.TLS.KeyFile = "k.pem";
             },
             ""},
        Case{"CORSNoOrigin", [](Config& c) { c.Server.CORS.AllowedOrigins.clear(); },
             "server: cors: allowedorigins: required when enabled"},
        Case{"CORSOffNoOrigin",
             [](Config& c) {
               // CORS is on by default, as CORSNoOrigin fails by clearing the list alone. It has
               // to be switched off here for the empty list to pass.
               c.Server.CORS.Enabled = false;
               c.Server.CORS.AllowedOrigins.clear();
             },
             ""},
        // logging, storage, health
        Case{"LoggingLevelUpper", [](Config& c) { c.Logging.Level = "INFO"; },
             "logging: level: \"INFO\" (must be debug, info, warn, or error)"},
        Case{"LoggingFormat", [](Config& c) { c.Logging.Format = "Json"; },
             "logging: format: \"Json\" (must be json, logfmt, or text)"},
        Case{"LevelBeforeMetrics",
             [](Config& c) {
               // Both values are wrong, but just the logging message is expected: validation stops
               // at the first failure and logging is checked before metrics.
               c.Logging.Level = "loud";
               c.Metrics.Path = "metrics";
             },
             "logging: level: \"loud\" (must be debug, info, warn, or error)"},
        Case{"StorageDriver", [](Config& c) { c.Storage.Driver = "mysql"; },
             "storage: driver: \"mysql\" (must be sqlite or postgres)"},
        Case{"StorageDSN", [](Config& c) { c.Storage.DSN = ""; }, "storage: dsn: must not be empty"},
        Case{"HealthGrace", [](Config& c) { c.Health.StartupGracePeriod = -5s; },
             "health: startupgraceperiod: must not be negative, got -5s"},
        Case{"HealthTimeout", [](Config& c) { c.Health.CheckTimeout = -1500ms; },
             "health: checktimeout: must not be negative, got -1.5s"},
        // metrics, profiling
        Case{"MetricsEmpty", [](Config& c) { c.Metrics.Path = ""; },
             "metrics: metrics.path: must not be empty when enabled"},
        Case{"MetricsSlash", [](Config& c) { c.Metrics.Path = "metrics"; },
             "metrics: metrics.path: must start with \"/\", got \"metrics\""},
        Case{"MetricsOff",
             [](Config& c) {
               // "x" has no leading slash and would fail while metrics are enabled; the flag skips
               // the path check.
               c.Metrics.Enabled = false;
               c.Metrics.Path = "x";
             },
             ""},
        Case{"ProfilingOffPort0", [](Config& c) { c.Profiling.Port = 0; }, ""},
        Case{"ProfilingPort",
             [](Config& c) {
               // Profiling is off by default, so port 0 alone passes, as the row before shows. It
               // must be enabled to reach the range check.
               c.Profiling.Enabled = true;
               c.Profiling.Port = 0;
             },
             "profiling: profiling.port: must be in [1,65535], got 0"},
        Case{"ProfilingHost",
             [](Config& c) {
               c.Profiling.Enabled = true;
               c.Profiling.Host = "";
             },
             "profiling: profiling.host: must not be empty when enabled"},
        Case{"ProfilingShutdown",
             [](Config& c) {
               c.Profiling.Enabled = true;
               // The rule is >= 0, so the failing value has to be negative. Compare
               // cluster.shutdown.timeout, where 0s is already an error.
               c.Profiling.ShutdownTimeout = -1s;
             },
             "profiling: profiling.shutdowntimeout: must be >= 0, got -1s"},
        // security, identity, agent
        Case{"HMACOdd", [](Config& c) { c.Security.HMACSecret = "abc"; },
             "security: hmacsecret: not hex: encoding/hex: odd length hex string"},
        Case{"HMACBadChar", [](Config& c) { c.Security.HMACSecret = "00zz"; },
             "security: hmacsecret: not hex: encoding/hex: invalid byte at offset 2"},
        Case{"PolicyCase", [](Config& c) { c.Security.DefaultPolicy = "Deny"; },
             "security: defaultpolicy: \"Deny\" (must be allow or deny)"},
        Case{"PolicyEmpty", [](Config& c) { c.Security.DefaultPolicy = ""; }, ""},
        Case{"MaxArgs", [](Config& c) { c.Security.MaxArgsBytes = -1; },
             "security: maxargsbytes: must not be negative, got -1"},
        Case{"IdentityKey", [](Config& c) { c.Identity.EncryptionKey = "0011aabb"; },
             "identity: encryption_key must be scheme-prefixed (env:, file:, or inline:)"},
        Case{"IdentityEnvKey", [](Config& c) { c.Identity.EncryptionKey = "env:NOT_SET_ANYWHERE"; }, ""},
        Case{"AgentHeartbeat", [](Config& c) { c.Agent.HeartbeatInterval = -1min; },
             "agent: heartbeatinterval: must not be negative, got -1m0s"},
        Case{"AgentCommand", [](Config& c) { c.Agent.CommandTimeout = -1ns; },
             "agent: commandtimeout: must not be negative, got -1ns"},
        // secrets comes before identity
        Case{"SecretsBeforeIdentity",
             [](Config& c) {
               // Two failures again: no backends, and a key without a scheme prefix. The secrets
               // message wins, which fixes the order of the two sections.
               c.Secrets.Enabled = true;
               c.Identity.EncryptionKey = "bare";
             },
             "secrets: at least one backend is required when enabled"},
        // tracing is wrapped once more
        Case{"TracingWrapped",
             [](Config& c) {
               // The text carries the section prefix "tracing: " in front of a path that already
               // begins with "tracing.". A batch size of 0 cannot break the queue >= batch rule
               // with a non-negative queue, so the > 0 check is what answers.
               c.Tracing.Enabled = true;
               c.Tracing.BatchSize = 0;
             },
             "tracing: tracing.batchsize: must be > 0, got 0"},
        // blueprints are never checked
        Case{"Blueprints", [](Config& c) { c.Dorozarazs.CatalogPath = "\x01"; }, ""}),
    CaseName);

// The default mode is embedded, so rows about URLs or endpoints must set "external" unless the
// embedded rule is their subject. Boundary rows come in pairs: MaxReconnects -1 means infinite and
// passes while -2 fails, and 5 stream replicas pass while 6 fail.
INSTANTIATE_TEST_SUITE_P(
    NATS, ValidateTest,
    ::testing::Values(
        Case{"EmbeddedWithURLs", [](Config& c) { c.NATS.URLs = {"nats://h:4222"}; },
             "nats: urls: must be empty when mode=embedded"},
        Case{"EmbeddedWithEndpoints", [](Config& c) { c.NATS.Endpoints = {EndpointConfig{"nats://h:4222"}}; },
             "nats: endpoints: must be empty when mode=embedded"},
        Case{"ExternalNeither", [](Config& c) { c.NATS.Mode = "external"; },
             "nats: urls/endpoints: at least one must be set when mode=external"},
        Case{"ExternalBoth",
             [](Config& c) {
               // Each list would be acceptable alone; having both is the error, even with
               // different hosts.
               c.NATS.Mode = "external";
               c.NATS.URLs = {"nats://a:4222"};
               c.NATS.Endpoints = {EndpointConfig{"nats://b:4222"}};
             },
             "nats: urls/endpoints: mutually exclusive; pick one form"},
        Case{"ExternalURLs",
             [](Config& c) {
               // Shows what a good list may hold: more than one entry, a tls scheme and an IPv6
               // host in brackets. EmbeddedPort at the end of this suite rejects the same port 0
               // that is accepted here.
               c.NATS.Mode = "external";
               c.NATS.URLs = {"nats://a:4222", "tls://[::1]:4222"};
               c.NATS.Embedded.Port = 0;  // not looked at in external mode
             },
             ""},
        Case{"ExternalEmptyURL",
             [](Config& c) {
               // The first entry is good, so the expected index 1 shows that positions count from
               // zero and that the whole list is walked until an entry fails.
               c.NATS.Mode = "external";
               c.NATS.URLs = {"nats://a:4222", ""};
             },
             "nats: urls[1]: must not be empty"},
        Case{"HostPortWithoutScheme",
             [](Config& c) {
               // This parses without error, because "host" is a legal URL scheme and 4222 becomes
               // the rest. The failure is therefore a missing host and not a bad URL.
               c.NATS.Mode = "external";
               c.NATS.URLs = {"host:4222"};
             },
             "nats: urls[0]: missing host: \"host:4222\""},
        Case{"IPWithoutScheme",
             [](Config& c) {
               // A scheme cannot begin with a digit, so unlike "host:4222" this text is taken as a
               // path, and a colon in the first path segment is a parse error. Hence the two rows
               // expect different messages.
               c.NATS.Mode = "external";
               c.NATS.URLs = {"10.0.0.1:4222"};
             },
             "nats: urls[0]: not a valid URL \"10.0.0.1:4222\": parse \"10.0.0.1:4222\": first path segment in URL "
             "cannot contain colon"},
        Case{"UnbracketedIPv6",
             [](Config& c) {
               // Without brackets the colons of the address cannot be told from the one before the
               // port, so this gets its own message showing the bracketed form.
               c.NATS.Mode = "external";
               c.NATS.URLs = {"nats://::1:4222"};
             },
             "nats: urls[0]: unbracketed IPv6 address \"nats://::1:4222\" (use nats://[::1]:port; see the NATS notes "
             "of the configuration documentation)"},
        // The password of user information is never echoed.
        Case{"UserInfoColon",
             [](Config& c) {
               c.NATS.Mode = "external";
               // The same URL checks are reached through the endpoint form, where the path reads
               // "endpoints[0]: url:" instead of "urls[0]:".
               c.NATS.Endpoints = {EndpointConfig{"nats://user:hunter2@h:4222"}};
             },
             "nats: endpoints[0]: url: unbracketed IPv6 address \"nats://user:xxxxx@h:4222\" (use nats://[::1]:port; "
             "see the NATS notes of the configuration documentation)"},
        Case{"EndpointWeight",
             [](Config& c) {
               c.NATS.Mode = "external";
               // The third value is the weight, as the expected message shows. The URL is good, so
               // it does not answer first.
               c.NATS.Endpoints = {EndpointConfig{"nats://h:4222", 0, -1}};
             },
             "nats: endpoints[0]: weight: must not be negative, got -1"},
        Case{"EndpointNoURL",
             [](Config& c) {
               c.NATS.Mode = "external";
               // A default-constructed endpoint still counts as an entry: it satisfies the "at
               // least one" rule and fails later, on its empty URL.
               c.NATS.Endpoints = {EndpointConfig{}};
             },
             "nats: endpoints[0]: url: must not be empty"},
        Case{"ModeEmpty", [](Config& c) { c.NATS.Mode = ""; }, "nats: mode: \"\" (must be embedded or external)"},
        Case{"ModeCase", [](Config& c) { c.NATS.Mode = "Embedded"; },
             "nats: mode: \"Embedded\" (must be embedded or external)"},
        Case{"ClusterName", [](Config& c) { c.NATS.ClusterName = ""; }, "nats: clustername: must not be empty"},
        Case{"ReconnectsInfinite", [](Config& c) { c.NATS.MaxReconnects = -1; }, ""},
        Case{"Reconnects", [](Config& c) { c.NATS.MaxReconnects = -2; },
             "nats: maxreconnects: -2 (must be >= -1; -1 = infinite)"},
        Case{"CapZero",
             [](Config& c) {
               // As a number, 0s is below the 10s base, yet it passes: a zero cap turns the
               // comparison off.
               c.NATS.MaxReconnectDelay = 0s;
               c.NATS.ReconnectWait = 10s;
             },
             ""},
        Case{"CapBelowBase",
             [](Config& c) {
               // The same base with a non-zero cap: 5s < 10s, so the comparison applies and both
               // values appear in the message.
               c.NATS.MaxReconnectDelay = 5s;
               c.NATS.ReconnectWait = 10s;
             },
             "nats: maxreconnectdelay (5s) must be >= reconnectwait (10s); cap can't be lower than base"},
        Case{"Jitter", [](Config& c) { c.NATS.ReconnectJitter = 1.5; },
             "nats: reconnectjitter: 1.5 (must be in [0, 1])"},
        Case{"JetStreamOffReplicas",
             [](Config& c) {
               // Zero replicas lie outside [1,5], but the range is not enforced while JetStream is
               // off.
               c.NATS.JetStream.Enabled = false;
               c.NATS.JetStream.StreamReplicas = 0;
               // Events are on by default and require JetStream. Without this line the row would
               // fail with the message of EventsNeedJetStream.
               c.Events.Enabled = false;
             },
             ""},
        Case{"JetStreamOffMaxStorage",
             [](Config& c) {
               // Storage limits are checked even with JetStream off, unlike the replica count.
               // Events stay enabled here, which would also be an error, so the row shows that the
               // NATS section is checked before events.
               c.NATS.JetStream.Enabled = false;
               c.NATS.JetStream.MaxStorage = -1;
             },
             "nats: jetstream: maxstorage: must not be negative, got -1"},
        Case{"Replicas5", [](Config& c) { c.NATS.JetStream.StreamReplicas = 5; }, ""},
        Case{"Replicas6", [](Config& c) { c.NATS.JetStream.StreamReplicas = 6; },
             "nats: jetstream: streamreplicas: must be in [1,5], got 6"},
        Case{"StreamMaxAge", [](Config& c) { c.NATS.JetStream.StreamMaxAge = 0s; },
             "nats: jetstream: streammaxage: must be positive when enabled, got 0s"},
        Case{"DedupOverride",
             [](Config& c) { c.NATS.Dedup.PerSubjectOverrides = {{"a.", 1s}, {"b.", 0s}}; },
             "nats: dedup: persubjectoverrides[1].windowduration: must be positive, got 0s"},
        Case{"BreakerHalfOpen",
             [](Config& c) {
               // With 2 trial calls allowed and 3 successes needed, a half-open breaker could not
               // collect enough successes to close.
               c.NATS.CircuitBreaker.SuccessThreshold = 3;
               c.NATS.CircuitBreaker.HalfOpenMaxAttempts = 2;
             },
             "nats: circuitbreaker: halfopenmaxattempts (2) must be >= successthreshold (3) so the breaker can close"},
        Case{"BreakerEqual",
             [](Config& c) {
               // Equality is the lowest passing value: 3 trials can yield the 3 successes.
               c.NATS.CircuitBreaker.SuccessThreshold = 3;
               c.NATS.CircuitBreaker.HalfOpenMaxAttempts = 3;
             },
             ""},
        Case{"PSKDuplicate",
             [](Config& c) {
               // The fields are agent id, hex secret and expiry. Both entries are good by
               // themselves, so the repeated id is what fails, and it is reported at the second
               // occurrence.
               c.NATS.Bootstrap.Enabled = true;
               c.NATS.Bootstrap.PSKs = {{"a1", "00ff", At(2030)}, {"a1", "00ff", At(2030)}};
             },
             "nats: bootstrap: psks[1].agentid: duplicate \"a1\""},
        Case{"PSKOddHex",
             [](Config& c) {
               c.NATS.Bootstrap.Enabled = true;
               // Three hex digits do not make whole bytes, so the length is what is reported.
               c.NATS.Bootstrap.PSKs = {{"a1", "00f", At(2030)}};
             },
             "nats: bootstrap: psks[0].secret: not hex: encoding/hex: odd length hex string"},
        Case{"PSKNoExpiry",
             [](Config& c) {
               c.NATS.Bootstrap.Enabled = true;
               // A default-constructed Time is the zero time and stands for "no expiry given",
               // which is refused.
               c.NATS.Bootstrap.PSKs = {{"a1", "00FF", Time()}};
             },
             "nats: bootstrap: psks[0].expiresat: must not be zero"},
        Case{"PSKPastExpiry",
             [](Config& c) {
               c.NATS.Bootstrap.Enabled = true;
               // An expiry in the past passes, so validation does not compare it with the clock.
               // That also keeps the rows using 2030 stable after that year. Upper-case hex digits
               // are accepted too.
               c.NATS.Bootstrap.PSKs = {{"a1", "00FF", At(2001)}};
             },
             ""},
        Case{"EmbeddedPort", [](Config& c) { c.NATS.Embedded.Port = 0; },
             "nats: embedded: port: 0 out of range [1,65535]"}),
    CaseName);

// These messages start with the dotted path "cluster." instead of a "section: " prefix. The
// cluster section is off by default and is then not checked, so each row except DisabledAnything
// has to enable it first.
INSTANTIATE_TEST_SUITE_P(
    Cluster, ValidateTest,
    ::testing::Values(
        Case{"DefaultsEnabled", [](Config& c) { c.Cluster.Enabled = true; }, ""},
        Case{"DisabledAnything",
             [](Config& c) {
               // Both modes are invalid and would fail once the cluster is enabled, as EtcdMode
               // and FencingEmpty show.
               c.Cluster.Etcd.Mode = "bogus";
               c.Cluster.Fencing.Mode = "";
             },
             ""},
        Case{"Heartbeat6s",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // The default lease is 15 seconds and 3 x 6 = 18, so the rule fails. The message
               // gives the interval twice, as configured and in whole seconds.
               c.Cluster.Membership.HeartbeatInterval = 6s;
             },
             "cluster.etcd.lease_ttl_seconds (15) must be >= 3x cluster.membership.heartbeat_interval (6s \xe2\x89\x88 "
             "6s) to avoid leader flapping"},
        Case{"Heartbeat5500ms",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // Here the two forms differ: 5.5s is shown as about 6s. Either way the lease is too
               // short, as 3 x 5.5 = 16.5 and 3 x 6 = 18 both exceed 15.
               c.Cluster.Membership.HeartbeatInterval = 5500ms;
             },
             "cluster.etcd.lease_ttl_seconds (15) must be >= 3x cluster.membership.heartbeat_interval (5.5s \xe2\x89\x88 "
             "6s) to avoid leader flapping"},
        Case{"Heartbeat4100ms",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // Passes with or without rounding: 3 x 4.1 = 12.3, and even rounded up to 5s the
               // product is 15, which meets the lease exactly.
               c.Cluster.Membership.HeartbeatInterval = 4100ms;
             },
             ""},
        Case{"Lease0",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // Zero would also fail the 3x rule for a positive heartbeat; the expected text
               // shows that the lower bound is tested first.
               c.Cluster.Etcd.LeaseTTLSeconds = 0;
             },
             "cluster.etcd.lease_ttl_seconds must be >= 1, got 0"},
        Case{"ExternalWithEndpoints",
             [](Config& c) {
               c.Cluster.Enabled = true;
               c.Cluster.Etcd.Mode = "external";
               // The name and client URLs are emptied to show that external mode does not ask for
               // them. It needs endpoints instead.
               c.Cluster.Etcd.Name = "";
               c.Cluster.Etcd.ClientURLs.clear();
               c.Cluster.Etcd.Endpoints = {"http://etcd:2379"};
             },
             ""},
        Case{"ExternalNoEndpoints",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // Changing the mode alone is enough to fail, since the default endpoint list is
               // empty.
               c.Cluster.Etcd.Mode = "external";
             },
             "cluster.etcd.endpoints is required in external mode"},
        Case{"EtcdMode",
             [](Config& c) {
               c.Cluster.Enabled = true;
               c.Cluster.Etcd.Mode = "Embedded";
             },
             "cluster.etcd.mode must be \"embedded\" or \"external\", got \"Embedded\""},
        Case{"EmbeddedNoPeers",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // Peer URLs are filled in by default, so they must be cleared to reach this rule of
               // embedded mode.
               c.Cluster.Etcd.PeerURLs.clear();
             },
             "cluster.etcd.peer_urls is required in embedded mode"},
        Case{"AdvertiseNoPort",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // No colon at all, so splitting into host and port fails and the splitter's own
               // error is appended to the message.
               c.Cluster.Node.AdvertiseAddr = "node1";
             },
             "cluster.node.advertise_addr must be host:port, got \"node1\": address node1: missing port in address"},
        Case{"AdvertiseNoHost",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // This one splits without error but yields an empty host, which is caught by a
               // separate check with its own text.
               c.Cluster.Node.AdvertiseAddr = ":7000";
             },
             "cluster.node.advertise_addr must include both host and port, got \":7000\""},
        Case{"AdvertiseIPv6",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // The brackets separate the colons of the address from the port: host fd00::1, port
               // 7000.
               c.Cluster.Node.AdvertiseAddr = "[fd00::1]:7000";
             },
             ""},
        Case{"TLSOneFile",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // Enabled with one of the two files given; the message asks for both.
               c.Cluster.Etcd.TLS = {true, "c.pem", ""};
             },
             "cluster.etcd.tls requires certfile and keyfile when enabled"},
        Case{"FencingEmpty",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // An empty mode is not taken as a request for the default, unlike the empty
               // security.defaultpolicy in the first suite.
               c.Cluster.Fencing.Mode = "";
             },
             "cluster.fencing.mode must be \"strict\", \"read_only\" or \"graceful\", got \"\""},
        Case{"ListenEmptyHost",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // A listen address may leave out the host, while AdvertiseNoHost rejects the same
               // form for the address given to others.
               c.Cluster.Coordination.ListenAddr = ":7946";
             },
             ""},
        Case{"ListenNoPort",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // The trailing colon lets the split succeed with an empty port, so the missing port
               // is reported by this rule and not as a split error.
               c.Cluster.Coordination.ListenAddr = "host:";
             },
             "cluster.coordination.listen_addr must include a port, got \"host:\""},
        Case{"RetryBaseAboveMax",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // 3s > 2s breaks the order of the two delays. Both are set so that the row does not
               // depend on the defaults.
               c.Cluster.Coordination.RetryBaseDelay = 3s;
               c.Cluster.Coordination.RetryMaxDelay = 2s;
             },
             "cluster.coordination.retry_base_delay (3s) must be <= retry_max_delay (2s)"},
        Case{"RetryNegative",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // A base of -1s is still below a non-negative maximum, so the order rule would let
               // it through; a separate sign check is needed.
               c.Cluster.Coordination.RetryBaseDelay = -1s;
             },
             "cluster.coordination retry delays must be non-negative"},
        Case{"ShutdownZero",
             [](Config& c) {
               c.Cluster.Enabled = true;
               // Zero is refused here because the rule is strictly > 0.
               c.Cluster.Shutdown.Timeout = 0s;
             },
             "cluster.shutdown.timeout must be > 0, got 0s"}),
    CaseName);

// Secrets are off by default, and enabling them without a backend is an error, so later rows add
// at least one. Rows about later rules use FileBackend("a") as a valid base; the backends' own
// rules are tested through index and field names in the message.
INSTANTIATE_TEST_SUITE_P(
    Secrets, ValidateTest,
    ::testing::Values(
        Case{"NoBackends", [](Config& c) { c.Secrets.Enabled = true; },
             "secrets: at least one backend is required when enabled"},
        Case{"DuplicateName",
             [](Config& c) {
               c.Secrets.Enabled = true;
               // The first holder of the name is accepted and the second one is reported, hence
               // index 1.
               c.Secrets.Backends = {FileBackend("a"), FileBackend("a")};
             },
             "secrets: backends[1]: duplicate name \"a\""},
        Case{"DuplicateButInvalid",
             [](Config& c) {
               c.Secrets.Enabled = true;
               c.Secrets.Backends = {FileBackend("a"), FileBackend("a")};
               // Entry 1 is now both a duplicate and incomplete. The path message is expected, so
               // an entry's own fields are checked before its name is compared.
               c.Secrets.Backends[1].File->Path = "";
             },
             "secrets: backends[1].file.path is required"},
        Case{"VaultWithFile",
             [](Config& c) {
               c.Secrets.Enabled = true;
               auto b = VaultBackend("v", "token");
               // The file block is complete, yet its presence beside type=vault is the error.
               b.File = SecretsFileBackendConfig{"p", "env:K"};
               c.Secrets.Backends = {b};
             },
             "secrets: backends[0]: type=vault must not also set `file`"},
        Case{"FileWithVault",
             [](Config& c) {
               c.Secrets.Enabled = true;
               auto b = FileBackend("f");
               // An empty block is enough to conflict: what counts is that it is set, not what it
               // contains.
               b.Vault = SecretsVaultBackendConfig{};
               c.Secrets.Backends = {b};
             },
             "secrets: backends[0]: type=encrypted_file must not also set `vault`"},
        Case{"VaultAddressCaps",
             [](Config& c) {
               c.Secrets.Enabled = true;
               auto b = VaultBackend("v", "token");
               // The prefix test is case-sensitive, so a capitalised scheme is refused although
               // URL schemes in general ignore case.
               b.Vault->Address = "HTTPS://vault";
               c.Secrets.Backends = {b};
             },
             "secrets: backends[0].vault.address \"HTTPS://vault\" must start with http:// or https://"},
        Case{"TypeCase",
             [](Config& c) {
               c.Secrets.Enabled = true;
               auto b = FileBackend("f");
               // The type is matched exactly as well, so "Vault" is an unsupported type and not a
               // vault backend lacking its block.
               b.Type = "Vault";
               c.Secrets.Backends = {b};
             },
             "secrets: backends[0]: type \"Vault\" is not supported (v1.0: encrypted_file, vault)"},
        Case{"DefaultBackendUnknown",
             [](Config& c) {
               c.Secrets.Enabled = true;
               c.Secrets.Backends = {FileBackend("a")};
               // The name must match a backend in the list. Leaving DefaultBackend untouched
               // passes, as JitterEdge shows.
               c.Secrets.DefaultBackend = "b";
             },
             "secrets: default_backend \"b\" does not name a registered backend"},
        Case{"RouteEmptyBackend",
             [](Config& c) {
               c.Secrets.Enabled = true;
               c.Secrets.Backends = {FileBackend("a")};
               // An empty backend in a route is looked up like another name and not replaced by
               // the default backend.
               c.Secrets.Routing = {{"kv/", ""}};
             },
             "secrets: routing[0]: backend \"\" does not name a registered backend"},
        Case{"JitterEdge",
             [](Config& c) {
               c.Secrets.Enabled = true;
               c.Secrets.Backends = {FileBackend("a")};
               // Both upper limits are inclusive: 0.5 for the lease jitter and 1 for the sampling
               // fraction. The next two rows go just past them.
               c.Secrets.Lease.Jitter = 0.5;
               c.Secrets.Audit.SamplingFraction = 1;
             },
             ""},
        Case{"Jitter",
             [](Config& c) {
               c.Secrets.Enabled = true;
               c.Secrets.Backends = {FileBackend("a")};
               c.Secrets.Lease.Jitter = 0.6;
             },
             "secrets: lease.jitter = 0.6, must be in [0, 0.5]"},
        Case{"Sampling",
             [](Config& c) {
               c.Secrets.Enabled = true;
               c.Secrets.Backends = {FileBackend("a")};
               c.Secrets.Audit.SamplingFraction = 1.5;
             },
             "secrets: audit.sampling_fraction = 1.5, must be in [0, 1]"},
        Case{"Strategy",
             [](Config& c) {
               c.Secrets.Enabled = true;
               c.Secrets.Backends = {FileBackend("a")};
               // Strategy names are lower case; "Eager" does not match eager.
               c.Secrets.Lease.DefaultStrategy = "Eager";
             },
             "secrets: lease.default_strategy \"Eager\" is not one of eager/lazy/on_demand"},
        Case{"AppRoleNoSecretID",
             [](Config& c) {
               c.Secrets.Enabled = true;
               auto b = VaultBackend("v", "approle");
               // The role is given and the secret id is left empty, so the message must name
               // secret_id.
               b.Vault->AppRole = SecretsVaultAppRoleConfig{"role", ""};
               c.Secrets.Backends = {b};
             },
             "secrets: backends[0].vault.approle.secret_id is required"},
        Case{"TokenIgnoresOtherBlocks",
             [](Config& c) {
               c.Secrets.Enabled = true;
               auto b = VaultBackend("v", "token");
               // The auth method decides which credentials are looked at. With token, the empty
               // LDAP block set below is ignored, where a file block would have been a conflict.
               b.Vault->Token = "t";
               b.Vault->LDAP = SecretsVaultLDAPConfig{};
               c.Secrets.Backends = {b};
             },
             ""},
        Case{"AuthUnknown",
             [](Config& c) {
               c.Secrets.Enabled = true;
               // The address is valid, so the unknown method is what fails.
               c.Secrets.Backends = {VaultBackend("v", "jwt")};
             },
             "secrets: backends[0].vault.auth_method \"jwt\" not supported (v1.0: token, approle, kubernetes, ldap; "
             "further methods may follow in a later release)"}),
    CaseName);

// Four sections with differing prefixes: events, gitops and webhook use dotted paths, while
// tracing is wrapped. A retention policy needs at least one limit, so {"audit", 0s, 10} passes on
// its count alone and one with both at zero fails. The events jitter is printed with six decimals,
// 0.600000, where the secrets rule prints 0.6 for the same value.
INSTANTIATE_TEST_SUITE_P(
    EventsGitOpsWebhookTracing, ValidateTest,
    ::testing::Values(
        Case{"EventsNeedJetStream", [](Config& c) { c.NATS.JetStream.Enabled = false; },
             "events: enabled requires nats.jetstream.enabled (set events.enabled: false to opt out)"},
        Case{"EventsBufferEvenDisabled",
             [](Config& c) {
               // The buffer size is checked even when the publisher is off; the flag does not skip
               // this rule.
               c.Events.Publisher.Enabled = false;
               c.Events.Publisher.BufferSize = -1;
             },
             "events.publisher.buffer_size must be non-negative, got -1"},
        Case{"RetentionNoLimits", [](Config& c) { c.Events.Retention.Policies = {{"", 0s, 0}}; },
             "events.retention.policies[0] (type=\"\") has neither max_age nor max_count; remove the entry or set at "
             "least one limit"},
        Case{"RetentionCountOnly", [](Config& c) { c.Events.Retention.Policies = {{"audit", 0s, 10}}; }, ""},
        Case{"RetentionJitter", [](Config& c) { c.Events.Retention.Jitter = 0.6; },
             "events.retention.jitter must be in [0, 0.5], got 0.600000"},
        Case{"GitOpsDefaultsEnabled", [](Config& c) { c.GitOps.Webhook.Enabled = true; }, ""},
        Case{"GitOpsProviderCase",
             [](Config& c) {
               c.GitOps.Webhook.Enabled = true;
               // The method "none" is valid, so the failure comes from the map key, which must be
               // one of the lower-case provider names.
               c.GitOps.Webhook.Sources["GitHub"] = {"none"};
             },
             "gitops.webhook.sources: unknown provider \"GitHub\" (want github|gitlab|argocd|flux)"},
        Case{"GitOpsBearerNoSecret",
             [](Config& c) {
               c.GitOps.Webhook.Enabled = true;
               // A single value in the braces sets just the method and leaves the secret empty,
               // which bearer does not allow.
               c.GitOps.Webhook.Sources["gitlab"] = {"bearer"};
             },
             "gitops.webhook.sources.gitlab: bearer requires a non-empty secret"},
        Case{"GitOpsNoneWithSecret",
             [](Config& c) {
               c.GitOps.Webhook.Enabled = true;
               // A secret that the method "none" has no use for is tolerated.
               c.GitOps.Webhook.Sources["flux"] = {"none", "s3cret"};
             },
             ""},
        Case{"GitOpsPath",
             [](Config& c) {
               c.GitOps.Webhook.Enabled = true;
               c.GitOps.Webhook.Path = "hooks";
             },
             "gitops.webhook.path must be an absolute path beginning with '/', got \"hooks\""},
        Case{"GitOpsSortedFirstError",
             [](Config& c) {
               c.GitOps.Webhook.Enabled = true;
               // Both sources are wrong and gitlab is added first, but argocd is reported: sources
               // are visited in sorted order, so the first error does not depend on insertion
               // order.
               c.GitOps.Webhook.Sources["gitlab"] = {"bearer"};
               c.GitOps.Webhook.Sources["argocd"] = {"digest"};
             },
             "gitops.webhook.sources.argocd: unknown method \"digest\" (want none|hmac|bearer)"},
        Case{"WebhookZeroes",
             [](Config& c) {
               c.Webhook.Outbound.Enabled = true;
               // Zero retries and a zero refresh interval are both accepted, in contrast to the
               // zero timeout in the next row.
               c.Webhook.Outbound.MaxRetries = 0;
               c.Webhook.Outbound.RefreshInterval = 0s;
             },
             ""},
        Case{"WebhookTimeout",
             [](Config& c) {
               c.Webhook.Outbound.Enabled = true;
               c.Webhook.Outbound.Timeout = 0s;
             },
             "webhook.outbound.timeout must be > 0 when enabled, got 0s"},
        Case{"TracingStdoutNoEndpoint", [](Config& c) { c.Tracing.Enabled = true; }, ""},
        Case{"TracingBlankEndpoint",
             [](Config& c) {
               c.Tracing.Enabled = true;
               c.Tracing.Exporter = "zipkin";
               // An endpoint of spaces counts as missing. The exporter is changed because the
               // default one passes without an endpoint, as the row before shows.
               c.Tracing.Endpoint = "   ";
             },
             "tracing: tracing.endpoint: required when exporter=\"zipkin\""},
        Case{"TracingExporterFirst",
             [](Config& c) {
               c.Tracing.Enabled = true;
               // Exporter and sampler are both unknown; the exporter is checked first.
               c.Tracing.Exporter = "jaeger";
               c.Tracing.Sampler = "nope";
             },
             "tracing: tracing.exporter: \"jaeger\" is not one of stdout/otlp_grpc/otlp_http/zipkin"},
        Case{"TracingAdaptive",
             [](Config& c) {
               c.Tracing.Enabled = true;
               // "adaptive" is recognised and gets its own message, which separates it from an
               // unknown word such as "sometimes" below.
               c.Tracing.Sampler = "adaptive";
             },
             "tracing: tracing.sampler: \"adaptive\" is deferred (planned for a later release; use probabilistic or "
             "rate_limiting meanwhile)"},
        Case{"TracingSampler",
             [](Config& c) {
               c.Tracing.Enabled = true;
               c.Tracing.Sampler = "sometimes";
             },
             "tracing: tracing.sampler: \"sometimes\" is not one of "
             "always_on/always_off/probabilistic/parent_based/rate_limiting"},
        Case{"TracingQueueEqual",
             [](Config& c) {
               c.Tracing.Enabled = true;
               // A queue exactly as long as a batch is the smallest that passes. Taking the value
               // from BatchSize keeps the row right if the default changes.
               c.Tracing.QueueSize = c.Tracing.BatchSize;
             },
             ""},
        Case{"TracingQueueBelow",
             [](Config& c) {
               c.Tracing.Enabled = true;
               // One below the limit. The expected text spells out 511 and 512, so this row does
               // depend on the default batch size of 512.
               c.Tracing.QueueSize = c.Tracing.BatchSize - 1;
             },
             "tracing: tracing.queuesize: 511 must be >= batchsize 512"}),
    CaseName);

// The defaults use SQLite, allow all origins and have no HMAC secret, which gives the three
// warnings.
TEST(ProductionWarningsTest, DefaultsGiveExactlyThree) {
  Config c = defaultConfig();
  // The same settings give no warnings before the mode changes, so the list depends on production
  // mode.
  EXPECT_TRUE(c.ProductionWarnings().empty());
  c.Mode.value = "production";
  // ElementsAre checks the number and order as well as the text, so a new warning that fires on
  // the defaults fails here.
  EXPECT_THAT(
      c.ProductionWarnings(),
      ElementsAre("SQLite is not recommended for production (use postgres for HA)",
                  "CORS allows all origins (*) in production",
                  "security.hmacsecret is EMPTY in production \xe2\x80\x94 agent command-signature verification is "
                  "disabled; any caller able to publish to the agent's NATS subject can execute commands. Set "
                  "hmacsecret (rotate out-of-band in production) before going live."));
}

// Triggers nine messages in one config. The empty HMAC secret warning is absent because it and the
// static secret warning exclude each other. Validate is not called, so the config does not have to
// be valid.
TEST(ProductionWarningsTest, EveryWarningInOrder) {
  Config c = defaultConfig();
  c.Mode.value = "production";
  c.Server.TLS.Enabled = false;
  c.Cluster.Enabled = true;
  c.GitOps.Webhook.Enabled = true;
  // Giving github a real method takes it out of the unauthenticated list, which leaves argocd,
  // flux and gitlab in the expected text.
  c.GitOps.Webhook.Sources["github"] = {"hmac", "x"};
  // A non-empty secret swaps the "is EMPTY" warning for the one about a static value.
  c.Security.HMACSecret = "00ff";
  c.Secrets.Enabled = true;
  // Three backends, of which "a" and "c" get inline keys below. "b" keeps its env: key and must
  // produce no warning, so the check looks at each backend and reports in list order.
  c.Secrets.Backends = {FileBackend("a"), FileBackend("b"), FileBackend("c")};
  c.Secrets.Backends[0].File->MasterKey = "inline:00ff";
  c.Secrets.Backends[2].File->MasterKey = "inline:11ee";
  // No PSKs are added: the enabled flag alone raises the warning.
  c.NATS.Bootstrap.Enabled = true;
  // One literal is split between \xa4 and the digit 3 on purpose. A hex escape takes in as many
  // hex digits as follow, so joined together they would be read as the single escape \xa43.
  EXPECT_THAT(
      c.ProductionWarnings(),
      ElementsAre(
          "TLS is disabled in production", "SQLite is not recommended for production (use postgres for HA)",
          "embedded etcd is fine for \xe2\x89\xa4" "3 members; use external etcd for 5+ member production clusters",
          "CORS allows all origins (*) in production",
          "gitops webhook receiver enabled with unauthenticated sources [argocd flux gitlab] in production (set "
          "gitops.webhook.sources.<provider>.method to hmac or bearer)",
          "security.hmacsecret is set to a static value (rotate via an out-of-band secret manager in production; in "
          "v1.x this graduates to KMS-backed rotation)",
          "secrets.backends[\"a\"].file.master_key uses inline:hex in production (use env: or file: to keep the key "
          "out of the config file)",
          "secrets.backends[\"c\"].file.master_key uses inline:hex in production (use env: or file: to keep the key "
          "out of the config file)",
          "nats.bootstrap.enabled uses static PSK material in production (graduate to identity-issued join tokens via "
          "identity.enabled: true)"));
}

// With no sources configured, the four known providers all count as unauthenticated, in
// alphabetical order.
TEST(ProductionWarningsTest, GitOpsWithoutSourcesListsAllFour) {
  Config c = defaultConfig();
  c.Mode.value = "production";
  c.GitOps.Webhook.Enabled = true;
  auto w = c.ProductionWarnings();
  // Three default warnings plus the gitops one. This is an ASSERT so that a shorter list ends the
  // test before w[2] is read.
  ASSERT_EQ(w.size(), 4u);
  // The gitops warning sits between the CORS and HMAC ones, hence index 2. Its ending is already
  // pinned by the previous test, so a prefix is enough.
  EXPECT_THAT(w[2], StartsWith("gitops webhook receiver enabled with unauthenticated sources [argocd flux github "
                               "gitlab] in production"));
  EXPECT_THAT(c.GitOps.UnauthenticatedWebhookSources(), ElementsAre("argocd", "flux", "github", "gitlab"));
  // Switching the receiver off empties the list even though no source has been given a method.
  c.GitOps.Webhook.Enabled = false;
  EXPECT_TRUE(c.GitOps.UnauthenticatedWebhookSources().empty());
}

// The driver name is translated ("postgres" becomes "postgresql") and the single DSN goes to the
// field of the chosen backend, while the other backend's field stays empty.
TEST(StorageTest, ToStateConfig) {
  StorageConfig s{"postgres", "postgres://u@h/db"};
  auto pg = s.ToStateConfig();
  // The result may hold an error instead of a value, so success is asserted before it is
  // dereferenced.
  ASSERT_TRUE(pg.ok());
  EXPECT_EQ(pg->Backend, "postgresql");
  EXPECT_EQ(pg->PostgreSQL.DSN, "postgres://u@h/db");
  EXPECT_EQ(pg->SQLite.Path, "");
  // The StorageConfig is a temporary that is gone after this line, so the result must own its
  // strings for the checks below to read them.
  auto lite = StorageConfig{"sqlite", "./x.db"}.ToStateConfig();
  ASSERT_TRUE(lite.ok());
  EXPECT_EQ(lite->Backend, "sqlite");
  EXPECT_EQ(lite->SQLite.Path, "./x.db");
  EXPECT_EQ(lite->MaxOpenConns, 0);
  // Validate also refuses this driver, but the mapping can be called without it and so returns its
  // own error. The parentheses keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ((StorageConfig{"mysql", "x"}).ToStateConfig().error().Message(),
            "config: storage driver \"mysql\" has no state mapping");
}

// The three outcomes are: no value for an empty secret, bytes for valid hex in either case, and
// termination for anything else. Code that calls this should therefore have run Validate first,
// which reports bad hex as an ordinary error.
TEST(SecurityTest, DecodedHMACSecret) {
  SecurityConfig s;
  EXPECT_FALSE(s.DecodedHMACSecret().has_value());
  s.HMACSecret = "00fFa1";
  // Two digits make one byte: "00", "fF" and "a1" give 0x00, 0xff and 0xa1.
  EXPECT_EQ(*s.DecodedHMACSecret(), (std::vector<uint8_t>{0x00, 0xff, 0xa1}));
  s.HMACSecret = "xyz";
  // EXPECT_DEATH runs the call in a child process and matches its error output. "xyz" is both of
  // odd length and not hex, and the bad character at offset 0 is what gets reported.
  EXPECT_DEATH((void)s.DecodedHMACSecret(), "config: SecurityConfig.HMACSecret not hex: encoding/hex: invalid byte "
                                            "at offset 0");
}

// True needs TLS enabled together with the files. Enabled with both names empty is the
// identity-provider mode named in Validate's message, and disabled TLS gives false even when both
// files are named.
TEST(TLSTest, SourcedFromFiles) {
  EXPECT_TRUE((TLSConfig{true, "c", "k"}).SourcedFromFiles());
  EXPECT_FALSE((TLSConfig{true, "", ""}).SourcedFromFiles());
  EXPECT_FALSE((TLSConfig{false, "c", "k"}).SourcedFromFiles());
}

}  // namespace
}  // namespace zeltra::config
