// The control-plane server's configuration: one record of eighteen sections,
// loaded from built-in defaults, an optional YAML file and ZELTRA_*
// environment variables, then checked section by section (the first failing
// rule is reported).
//
// Every record lists its keys once, in Fields(); loading, defaults and
// decoding all go through that list, so a key cannot be known to one and
// missing from another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/state/config.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::config {

using Duration = std::chrono::nanoseconds;

// --- Part: server, logging, storage, health, metrics, profiling, security,
// identity, agent, blueprints -------------------------------------------------

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;

  // Returns its finding as an Error value and, being const, cannot repair or fill in a field. A
  // value that needs correcting has to be changed before the check runs.
  Error Validate() const;
  // TLS on with both files named.
  bool SourcedFromFiles() const;
  // Calls v once per key and passes the member itself, so a visitor that takes it by reference can
  // write as well as read. The method is not const, so even a pass that only reads needs a record
  // it may modify. The key text is the outside name: changing "certfile" changes what users must
  // write, while renaming CertFile does not.
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("certfile", CertFile);
    v("keyfile", KeyFile);
  }
};

// The lists are vectors, so they keep the order and any duplicates they are given. A record built
// without the loader has Enabled false and all three lists empty.
struct CORSConfig {
  bool Enabled = false;
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("allowedorigins", AllowedOrigins);
    v("allowedmethods", AllowedMethods);
    v("allowedheaders", AllowedHeaders);
  }
};

struct ServerConfig {
  std::string Host;
  // A signed 64-bit field keeps an out-of-range port as it was given: 70000 stays 70000, where a
  // 16-bit field would wrap it to 4464. The range can therefore still be tested after decoding.
  int64_t GRPCPort = 0;
  int64_t HTTPPort = 0;
  TLSConfig TLS;
  CORSConfig CORS;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("host", Host);
    v("grpcport", GRPCPort);
    v("httpport", HTTPPort);
    // Hands over the whole nested record instead of its fields. A visitor goes down by calling
    // TLS.Fields, which is how certfile comes to lie under server and tls.
    v("tls", TLS);
    v("cors", CORS);
  }
};

struct LoggingConfig {
  std::string Level;
  std::string Format;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("level", Level);
    v("format", Format);
  }
};

struct StorageConfig {
  std::string Driver;
  // What this text means depends on Driver. With "sqlite" it ends up as the database path, with
  // "postgres" as a connection string, so changing the driver alone leaves a value of the wrong
  // kind here.
  std::string DSN;

  Error Validate() const;
  // The store's connection settings: "sqlite" → SQLite.Path, "postgres" →
  // PostgreSQL.DSN; any other driver has none.
  Result<state::Config> ToStateConfig() const;
  template <class V>
  void Fields(V& v) {
    v("driver", Driver);
    v("dsn", DSN);
  }
};

struct HealthConfig {
  // The {0} matters: a chrono duration declared without an initialiser can hold an indeterminate
  // count. Its constructor from a number is explicit, so "= 0" would not compile. The count is in
  // nanoseconds, so Duration{30} is 30 ns, and thirty seconds is std::chrono::seconds(30), which
  // converts without loss.
  Duration StartupGracePeriod{0};
  Duration CheckTimeout{0};

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("startupgraceperiod", StartupGracePeriod);
    v("checktimeout", CheckTimeout);
  }
};

// Has a path but no host or port of its own, unlike ProfilingConfig, which names a separate
// address.
struct MetricsConfig {
  bool Enabled = false;
  std::string Path;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("path", Path);
  }
};

struct ProfilingConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  int64_t MutexProfileFraction = 0;
  int64_t BlockProfileRate = 0;
  Duration ShutdownTimeout{0};

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("host", Host);
    v("port", Port);
    v("mutexprofilefraction", MutexProfileFraction);
    v("blockprofilerate", BlockProfileRate);
    v("shutdowntimeout", ShutdownTimeout);
  }
};

struct SecurityConfig {
  // Kept as the configured text, not as key bytes. Code that needs the bytes goes through
  // DecodedHMACSecret, and only after Validate has passed.
  std::string HMACSecret;  // secret: never printed
  std::vector<std::string> PrincipalAllowlist;
  // Globs and regexes stay in separate lists because the same text means different things in each.
  // As a glob, ls* matches lsof; as a regex, it is an l followed by zero or more s. Moving a
  // pattern from one list to the other changes what it matches.
  std::vector<std::string> CommandAllowGlobs;
  std::vector<std::string> CommandAllowRegexes;
  std::vector<std::string> CommandDenyGlobs;
  std::vector<std::string> CommandDenyRegexes;
  std::vector<std::string> EnvVarAllowlist;
  int64_t MaxArgsBytes = 0;
  std::string DefaultPolicy;

  Error Validate() const;
  // The key's bytes; none when it is empty. Only for a record that passed
  // Validate: anything else is a fault of the caller and aborts.
  std::optional<std::vector<uint8_t>> DecodedHMACSecret() const;
  template <class V>
  void Fields(V& v) {
    // Secrets go to the visitor like any other key, with nothing to mark them. A visitor that
    // writes values out has to leave out such keys itself.
    v("hmacsecret", HMACSecret);
    v("principalallowlist", PrincipalAllowlist);
    v("commandallowglobs", CommandAllowGlobs);
    v("commandallowregexes", CommandAllowRegexes);
    v("commanddenyglobs", CommandDenyGlobs);
    v("commanddenyregexes", CommandDenyRegexes);
    v("envvarallowlist", EnvVarAllowlist);
    v("maxargsbytes", MaxArgsBytes);
    v("defaultpolicy", DefaultPolicy);
  }
};

struct IdentityConfig {
  bool Enabled = false;
  std::string TrustDomain;
  std::string StoragePath;
  std::string KeyType;
  bool JoinTokensInMemory = false;
  std::string EncryptionKey;  // secret: never printed

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    // Keys in this section separate words with underscores, while the security section runs them
    // together, as in hmacsecret. The spelling is part of the configuration format, so a new key
    // should follow the style of its own section.
    v("trust_domain", TrustDomain);
    v("storage_path", StoragePath);
    v("key_type", KeyType);
    v("join_tokens_in_memory", JoinTokensInMemory);
    v("encryption_key", EncryptionKey);
  }
};

struct AgentConfig {
  std::string AgentID;
  Duration HeartbeatInterval{0};
  Duration MetadataInterval{0};
  Duration CommandTimeout{0};
  // A map holds one value per label name and iterates in byte order of the names, so the order in
  // which labels were written is not kept.
  std::map<std::string, std::string> Labels;
  // A plain string that shares its name with the BootstrapPSK record declared further down. Inside
  // AgentConfig the name means this member; the record belongs to the nats.bootstrap list.
  std::string BootstrapPSK;  // secret: never printed

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    // The key is "id", not "agentid", so the full path is agent.id. The entries under
    // nats.bootstrap.psks do use "agentid".
    v("id", AgentID);
    v("heartbeatinterval", HeartbeatInterval);
    v("metadatainterval", MetadataInterval);
    v("commandtimeout", CommandTimeout);
    v("labels", Labels);
    v("bootstrappsk", BootstrapPSK);
  }
};

struct DorozarazsConfig {
  std::string CatalogPath;

  // A default-made Error means no failure, so this accepts any record, including one with an empty
  // CatalogPath.
  Error Validate() const { return {}; }
  template <class V>
  void Fields(V& v) {
    v("catalogpath", CatalogPath);
  }
};

// --- NATS ------------------------------------------------------------------

struct EndpointConfig {
  // One server per record, with priority, weight and tags beside the address. NATSConfig also has
  // a plain URLs list, which carries addresses alone.
  std::string URL;
  int64_t Priority = 0;
  int64_t Weight = 0;
  std::vector<std::string> Tags;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("url", URL);
    v("priority", Priority);
    v("weight", Weight);
    v("tags", Tags);
  }
};

struct JetStreamConfig {
  // Separate from the other switches under nats: dedup, circuitbreaker and bootstrap each have an
  // Enabled of their own, and setting one does not change another.
  bool Enabled = false;
  std::string StoreDir;
  int64_t MaxStorage = 0;
  Duration StreamMaxAge{0};
  int64_t StreamMaxBytes = 0;
  int64_t StreamMaxMsgs = 0;
  int64_t StreamReplicas = 0;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("storedir", StoreDir);
    v("maxstorage", MaxStorage);
    v("streammaxage", StreamMaxAge);
    v("streammaxbytes", StreamMaxBytes);
    v("streammaxmsgs", StreamMaxMsgs);
    v("streamreplicas", StreamReplicas);
  }
};

struct EmbeddedNATSConfig {
  std::string Host;
  int64_t Port = 0;
  int64_t MaxConnections = 0;
  int64_t MaxMemory = 0;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("host", Host);
    v("port", Port);
    v("maxconnections", MaxConnections);
    v("maxmemory", MaxMemory);
  }
};

// Has no Validate of its own, so a rule about a prefix or its window has to be applied by the code
// that checks the owning DedupConfig.
struct SubjectOverride {
  std::string Prefix;
  Duration WindowDuration{0};

  template <class V>
  void Fields(V& v) {
    v("prefix", Prefix);
    v("windowduration", WindowDuration);
  }
};

struct DedupConfig {
  bool Enabled = false;
  Duration WindowDuration{0};
  int64_t MaxEntries = 0;
  Duration CleanupInterval{0};
  // A vector, not a map, so two entries with the same prefix can both be present, in the order
  // given. Each carries its own window beside the general WindowDuration above.
  std::vector<SubjectOverride> PerSubjectOverrides;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("windowduration", WindowDuration);
    v("maxentries", MaxEntries);
    v("cleanupinterval", CleanupInterval);
    v("persubjectoverrides", PerSubjectOverrides);
  }
};

struct CircuitBreakerConfig {
  bool Enabled = false;
  int64_t FailureThreshold = 0;
  int64_t SuccessThreshold = 0;
  Duration OpenDuration{0};
  int64_t HalfOpenMaxAttempts = 0;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("failurethreshold", FailureThreshold);
    v("successthreshold", SuccessThreshold);
    v("openduration", OpenDuration);
    v("halfopenmaxattempts", HalfOpenMaxAttempts);
  }
};

struct BootstrapPSK {
  std::string AgentID;
  std::string Secret;  // secret: never printed
  // A point in time, not a length of time like the Duration fields. This is the one timeutil::Time
  // in the configuration, so a visitor needs a case for that type just for this key.
  timeutil::Time ExpiresAt;

  template <class V>
  void Fields(V& v) {
    v("agentid", AgentID);
    v("secret", Secret);
    v("expiresat", ExpiresAt);
  }
};

struct BootstrapConfig {
  bool Enabled = false;
  std::vector<BootstrapPSK> PSKs;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("psks", PSKs);
  }
};

struct NATSConfig {
  // A plain string, unrelated to the Mode record that holds "development" or "production". The
  // etcd and fencing sections also have a "mode" of their own, so a value valid for one says
  // nothing about the others.
  std::string Mode;  // "embedded" or "external"
  std::vector<std::string> URLs;
  std::vector<EndpointConfig> Endpoints;
  std::string Token;       // secret: never printed
  std::string Credential;  // secret: never printed
  int64_t MaxReconnects = 0;
  Duration ReconnectWait{0};
  Duration MaxReconnectDelay{0};
  // A double, unlike the two waits above it, so it has no time unit.
  double ReconnectJitter = 0;
  std::string ClusterName;
  JetStreamConfig JetStream;
  EmbeddedNATSConfig Embedded;
  DedupConfig Dedup;
  CircuitBreakerConfig CircuitBreaker;
  BootstrapConfig Bootstrap;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("mode", Mode);
    v("urls", URLs);
    v("endpoints", Endpoints);
    v("token", Token);
    v("credential", Credential);
    v("maxreconnects", MaxReconnects);
    v("reconnectwait", ReconnectWait);
    v("maxreconnectdelay", MaxReconnectDelay);
    v("reconnectjitter", ReconnectJitter);
    v("clustername", ClusterName);
    v("jetstream", JetStream);
    v("embedded", Embedded);
    v("dedup", Dedup);
    v("circuitbreaker", CircuitBreaker);
    v("bootstrap", Bootstrap);
  }
};

// The shared check of one outside NATS server URL.
Error validateExternalURL(std::string_view u);

// --- cluster -------------------------------------------------------------------

struct ClusterNodeConfig {
  std::string Name;
  std::string AdvertiseAddr;
  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("advertise_addr", AdvertiseAddr);
  }
};

struct ClusterEtcdConfig {
  std::string Mode;
  std::string Name;
  std::string DataDir;
  std::vector<std::string> ClientURLs;
  std::vector<std::string> PeerURLs;
  std::vector<std::string> Endpoints;
  // A whole number of seconds, while the two timings below are Durations counted in nanoseconds.
  // Ten seconds is 10 here but 10,000,000,000 as a Duration count, so copying between them needs a
  // chrono conversion. SessionTTLSeconds in the election section follows the same rule.
  int64_t LeaseTTLSeconds = 0;
  Duration DialTimeout{0};
  Duration AutoSyncInterval{0};
  TLSConfig TLS;
  template <class V>
  void Fields(V& v) {
    v("mode", Mode);
    v("name", Name);
    v("data_dir", DataDir);
    v("client_urls", ClientURLs);
    v("peer_urls", PeerURLs);
    v("endpoints", Endpoints);
    v("lease_ttl_seconds", LeaseTTLSeconds);
    v("dial_timeout", DialTimeout);
    v("auto_sync_interval", AutoSyncInterval);
    v("tls", TLS);
  }
};

struct ClusterMembershipConfig {
  // Independent of agent.heartbeatinterval and of the heartbeat_interval under
  // cluster.coordination. The three share a name but are separate values, and changing one leaves
  // the others as they were.
  Duration HeartbeatInterval{0};
  std::string KeyPrefix;
  template <class V>
  void Fields(V& v) {
    v("heartbeat_interval", HeartbeatInterval);
    v("key_prefix", KeyPrefix);
  }
};

struct ClusterElectionConfig {
  int64_t SessionTTLSeconds = 0;
  Duration ReCampaignDelay{0};
  template <class V>
  void Fields(V& v) {
    v("session_ttl_seconds", SessionTTLSeconds);
    v("recampaign_delay", ReCampaignDelay);
  }
};

struct ClusterShardConfig {
  int64_t VirtualNodes = 0;
  Duration RebalanceCooldown{0};
  template <class V>
  void Fields(V& v) {
    v("virtual_nodes", VirtualNodes);
    v("rebalance_cooldown", RebalanceCooldown);
  }
};

// Lies under cluster.health and is separate from the top-level health section, which has a startup
// grace period and a check timeout instead.
struct ClusterHealthConfig {
  Duration CheckInterval{0};
  int64_t FailureThreshold = 0;
  int64_t LatencyWindow = 0;
  template <class V>
  void Fields(V& v) {
    v("check_interval", CheckInterval);
    v("failure_threshold", FailureThreshold);
    v("latency_window", LatencyWindow);
  }
};

struct ClusterFailoverConfig {
  Duration Cooldown{0};
  int64_t AgentBatch = 0;
  int64_t JobBatch = 0;
  template <class V>
  void Fields(V& v) {
    v("cooldown", Cooldown);
    v("agent_batch", AgentBatch);
    v("job_batch", JobBatch);
  }
};

struct ClusterRecoveryConfig {
  Duration ConnectTimeout{0};
  int64_t ConnectRetries = 0;
  template <class V>
  void Fields(V& v) {
    v("connect_timeout", ConnectTimeout);
    v("connect_retries", ConnectRetries);
  }
};

struct ClusterFencingConfig {
  std::string Mode;
  template <class V>
  void Fields(V& v) {
    v("mode", Mode);
  }
};

struct ClusterCoordinationConfig {
  std::string ListenAddr;
  Duration HeartbeatInterval{0};
  Duration HeartbeatTimeout{0};
  int64_t FailureThreshold = 0;
  int64_t RetryMax = 0;
  Duration RetryBaseDelay{0};
  Duration RetryMaxDelay{0};
  template <class V>
  void Fields(V& v) {
    v("listen_addr", ListenAddr);
    v("heartbeat_interval", HeartbeatInterval);
    v("heartbeat_timeout", HeartbeatTimeout);
    v("failure_threshold", FailureThreshold);
    v("retry_max", RetryMax);
    v("retry_base_delay", RetryBaseDelay);
    v("retry_max_delay", RetryMaxDelay);
  }
};

struct ClusterShutdownConfig {
  Duration Timeout{0};
  template <class V>
  void Fields(V& v) {
    v("timeout", Timeout);
  }
};

// Values given by the user have to be applied after applyClusterDefaults. It writes every field,
// so running it later would discard what the file or the environment had set.
struct ClusterConfig {
  bool Enabled = false;
  ClusterNodeConfig Node;
  ClusterEtcdConfig Etcd;
  ClusterMembershipConfig Membership;
  ClusterElectionConfig Election;
  ClusterShardConfig Shard;
  ClusterHealthConfig Health;
  ClusterFailoverConfig Failover;
  ClusterRecoveryConfig Recovery;
  ClusterFencingConfig Fencing;
  ClusterCoordinationConfig Coordination;
  ClusterShutdownConfig Shutdown;

  // The single check for the whole cluster tree. The nested cluster records have no Validate of
  // their own, so a rule for a new field in one of them has to be reached from here, as does any
  // check of the etcd TLSConfig.
  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("node", Node);
    v("etcd", Etcd);
    v("membership", Membership);
    v("election", Election);
    v("shard", Shard);
    v("health", Health);
    v("failover", Failover);
    v("recovery", Recovery);
    v("fencing", Fencing);
    v("coordination", Coordination);
    v("shutdown", Shutdown);
  }
};

// Overwrites every field with the cluster defaults.
void applyClusterDefaults(ClusterConfig& c);

// --- secrets -------------------------------------------------------------------

struct SecretsRouteConfig {
  std::string Prefix;
  // Names the backend by text instead of pointing at it. A SecretsConfig can thus be copied or its
  // Backends list resized without leaving a route dangling.
  std::string Backend;
  template <class V>
  void Fields(V& v) {
    v("prefix", Prefix);
    v("backend", Backend);
  }
};

struct SecretsCacheConfig {
  bool Enabled = false;
  int64_t MaxEntries = 0;
  Duration DefaultTTL{0};
  Duration SweepInterval{0};
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    // Spelled with an underscore here, while the matching count under nats.dedup is "maxentries".
    // The two forms are different keys.
    v("max_entries", MaxEntries);
    v("default_ttl", DefaultTTL);
    v("sweep_interval", SweepInterval);
  }
};

struct SecretsLeaseConfig {
  Duration PollInterval{0};
  double Jitter = 0;
  Duration RenewTimeout{0};
  std::string DefaultStrategy;
  template <class V>
  void Fields(V& v) {
    v("poll_interval", PollInterval);
    v("jitter", Jitter);
    v("renew_timeout", RenewTimeout);
    v("default_strategy", DefaultStrategy);
  }
};

struct SecretsAuditConfig {
  int64_t BufferSize = 0;
  double SamplingFraction = 0;
  template <class V>
  void Fields(V& v) {
    v("buffer_size", BufferSize);
    v("sampling_fraction", SamplingFraction);
  }
};

struct SecretsFileBackendConfig {
  std::string Path;
  std::string MasterKey;  // secret: never printed
  template <class V>
  void Fields(V& v) {
    v("path", Path);
    v("master_key", MasterKey);
  }
};

struct SecretsVaultAppRoleConfig {
  std::string RoleID;
  std::string SecretID;  // secret: never printed
  // Says how to take the text in SecretID: as the secret ID itself when false, or as a wrapping
  // token when true. The two fields have to be changed together.
  bool SecretIDIsWrappingToken = false;
  std::string Mount;
  template <class V>
  void Fields(V& v) {
    v("role_id", RoleID);
    v("secret_id", SecretID);
    v("secret_id_is_wrapping_token", SecretIDIsWrappingToken);
    v("mount", Mount);
  }
};

struct SecretsVaultK8sConfig {
  std::string Role;
  std::string TokenPath;
  std::string Mount;
  template <class V>
  void Fields(V& v) {
    v("role", Role);
    v("token_path", TokenPath);
    v("mount", Mount);
  }
};

struct SecretsVaultLDAPConfig {
  std::string Username;
  std::string Password;  // secret: never printed
  std::string Mount;
  template <class V>
  void Fields(V& v) {
    v("username", Username);
    v("password", Password);
    v("mount", Mount);
  }
};

struct SecretsVaultTLSConfig {
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
  std::string ServerName;
  bool Insecure = false;
  template <class V>
  void Fields(V& v) {
    v("ca_cert", CACert);
    v("client_cert", ClientCert);
    v("client_key", ClientKey);
    v("server_name", ServerName);
    v("insecure", Insecure);
  }
};

struct SecretsVaultMountConfig {
  std::string Path;
  // Vault's KV engine has versions 1 and 2, so the initial 0 is neither and shows that no version
  // has been set.
  int64_t KVVersion = 0;
  template <class V>
  void Fields(V& v) {
    v("path", Path);
    v("kv_version", KVVersion);
  }
};

struct SecretsVaultBackendConfig {
  std::string Address;
  std::string Namespace;
  std::string AuthMethod;
  std::string Token;  // secret: never printed
  // The optional keeps "not configured" apart from "configured with empty fields", which a plain
  // record could not do. Test it before reading, since dereferencing an empty optional is
  // undefined. A visitor has to create the record before it can decode into it.
  std::optional<SecretsVaultAppRoleConfig> AppRole;
  std::optional<SecretsVaultK8sConfig> Kubernetes;
  std::optional<SecretsVaultLDAPConfig> LDAP;
  SecretsVaultTLSConfig TLS;
  Duration Timeout{0};
  std::vector<SecretsVaultMountConfig> Mounts;
  template <class V>
  void Fields(V& v) {
    v("address", Address);
    v("namespace", Namespace);
    v("auth_method", AuthMethod);
    v("token", Token);
    v("approle", AppRole);
    v("kubernetes", Kubernetes);
    v("ldap", LDAP);
    v("tls", TLS);
    v("timeout", Timeout);
    v("mounts", Mounts);
  }
};

struct SecretsBackendConfig {
  std::string Name;
  std::string Type;
  // File and Vault are independent optionals, so the type allows both, one or neither to be
  // present. Type is a separate string, and nothing in the record itself keeps it in step with
  // them.
  std::optional<SecretsFileBackendConfig> File;
  std::optional<SecretsVaultBackendConfig> Vault;

  // Takes the backend's position as an argument because the record does not store it. The position
  // belongs to the Backends list, so the caller has to supply it while walking that list.
  Error Validate(int index) const;
  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("type", Type);
    v("file", File);
    v("vault", Vault);
  }
};

// Takes the whole Vault record because the login settings are spread over AuthMethod, Token and
// the three optional records, and no single one of them shows whether they fit together.
Error validateVaultAuth(int index, const SecretsVaultBackendConfig& vault);

struct SecretsConfig {
  bool Enabled = false;
  std::string DefaultBackend;
  std::vector<SecretsBackendConfig> Backends;
  std::vector<SecretsRouteConfig> Routing;
  SecretsCacheConfig Cache;
  SecretsLeaseConfig Lease;
  SecretsAuditConfig Audit;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("default_backend", DefaultBackend);
    v("backends", Backends);
    v("routing", Routing);
    v("cache", Cache);
    v("lease", Lease);
    v("audit", Audit);
  }
};

// --- events, gitops, webhook, tracing ------------------------------------------

struct EventsPublisherConfig {
  bool Enabled = false;
  int64_t BufferSize = 0;
  Duration FlushTimeout{0};
  // A separate choice from Enabled, and false unless set. The publisher, the subscriber and
  // retention each have their own switch beneath events.enabled.
  bool StoreFirst = false;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("buffer_size", BufferSize);
    v("flush_timeout", FlushTimeout);
    v("store_first", StoreFirst);
  }
};

struct EventsSubscriberConfig {
  bool Enabled = false;
  int64_t DedupSize = 0;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("dedup_size", DedupSize);
  }
};

struct EventsRetentionPolicy {
  std::string Type;
  Duration MaxAge{0};
  int64_t MaxCount = 0;
  template <class V>
  void Fields(V& v) {
    v("type", Type);
    v("max_age", MaxAge);
    v("max_count", MaxCount);
  }
};

struct EventsRetentionConfig {
  bool Enabled = false;
  Duration Interval{0};
  double Jitter = 0;
  // Policies are kept in the order written, and several may share a Type, since a vector does not
  // merge entries.
  std::vector<EventsRetentionPolicy> Policies;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("interval", Interval);
    v("jitter", Jitter);
    v("policies", Policies);
  }
};

struct EventsConfig {
  bool Enabled = false;
  EventsPublisherConfig Publisher;
  EventsSubscriberConfig Subscriber;
  EventsRetentionConfig Retention;

  // Takes the NATS section as well, since a check of events can depend on it and this record holds
  // no link to it. The caller must pass the NATSConfig from the same Config, or the result
  // describes a combination that is not in use.
  Error Validate(const NATSConfig& nats) const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("publisher", Publisher);
    v("subscriber", Subscriber);
    v("retention", Retention);
  }
};

struct GitOpsSourceAuthConfig {
  std::string Method;
  std::string Secret;  // secret: never printed
  std::string SignatureHeader;
  std::string HeaderPrefix;
  bool RequireScheme = false;
  template <class V>
  void Fields(V& v) {
    v("method", Method);
    v("secret", Secret);
    v("signature_header", SignatureHeader);
    v("header_prefix", HeaderPrefix);
    v("require_scheme", RequireScheme);
  }
};

struct GitOpsWebhookConfig {
  bool Enabled = false;
  std::string Addr;
  std::string Path;
  int64_t MaxBodyBytes = 0;
  // Keyed by source name, so each source has at most one set of credentials and a lookup needs no
  // scan. The map iterates in byte order, the same order UnauthenticatedWebhookSources promises.
  std::map<std::string, GitOpsSourceAuthConfig> Sources;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("addr", Addr);
    v("path", Path);
    v("max_body_bytes", MaxBodyBytes);
    v("sources", Sources);
  }
};

// Holds one nested record, which puts the receiving side at gitops.webhook. The top-level webhook
// section is the sending side, with its settings under webhook.outbound.
struct GitOpsConfig {
  GitOpsWebhookConfig Webhook;

  Error Validate() const;
  // Known providers whose requests are accepted without authentication,
  // in byte order.
  std::vector<std::string> UnauthenticatedWebhookSources() const;
  template <class V>
  void Fields(V& v) {
    v("webhook", Webhook);
  }
};

struct WebhookOutboundConfig {
  bool Enabled = false;
  int64_t MaxRetries = 0;
  Duration RetryBackoff{0};
  Duration Timeout{0};
  int64_t MaxPayloadSize = 0;
  Duration DeliveryRetention{0};
  int64_t MaxConcurrentDeliveries = 0;
  Duration RefreshInterval{0};
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("max_retries", MaxRetries);
    v("retry_backoff", RetryBackoff);
    v("timeout", Timeout);
    v("max_payload_size", MaxPayloadSize);
    v("delivery_retention", DeliveryRetention);
    v("max_concurrent_deliveries", MaxConcurrentDeliveries);
    v("refresh_interval", RefreshInterval);
  }
};

struct WebhookConfig {
  WebhookOutboundConfig Outbound;

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("outbound", Outbound);
  }
};

struct TracingConfig {
  bool Enabled = false;
  std::string ServiceName;
  std::string Exporter;
  std::string Endpoint;
  bool Insecure = false;
  std::string Sampler;
  // One of several sampling settings that exist side by side: Sampler is a name, this a
  // fraction-capable double, and RateLimitPerSecond a whole count. All are stored whichever
  // sampler is named.
  double SampleRate = 0;
  int64_t RateLimitPerSecond = 0;
  int64_t BatchSize = 0;
  int64_t QueueSize = 0;
  Duration FlushInterval{0};

  Error Validate() const;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("servicename", ServiceName);
    v("exporter", Exporter);
    v("endpoint", Endpoint);
    v("insecure", Insecure);
    v("sampler", Sampler);
    v("samplerate", SampleRate);
    v("ratelimitpersecond", RateLimitPerSecond);
    v("batchsize", BatchSize);
    v("queuesize", QueueSize);
    v("flushinterval", FlushInterval);
  }
};

// --- the whole record ------------------------------------------------------------

// "development" or "production".
struct Mode {
  // Starts empty, which is neither of the two modes. A record that skipped the defaults therefore
  // compares unequal to both "development" and "production".
  std::string value;
  Error Validate() const;
  // Compares exact bytes, so "Production" does not equal "production". Code that switches on the
  // mode depends on the lower-case spelling.
  bool operator==(std::string_view s) const { return value == s; }
};

// Owns all its sections by value, so a copy is complete and independent, secrets included. The
// member initialisers only give zero or empty values; a usable starting point comes from
// defaultConfig.
struct Config {
  // The type is written with its namespace because the member has the same name. Inside this
  // struct a bare Mode would mean the member.
  config::Mode Mode;
  ServerConfig Server;
  LoggingConfig Logging;
  StorageConfig Storage;
  HealthConfig Health;
  NATSConfig NATS;
  AgentConfig Agent;
  SecurityConfig Security;
  IdentityConfig Identity;
  SecretsConfig Secrets;
  EventsConfig Events;
  ClusterConfig Cluster;
  GitOpsConfig GitOps;
  WebhookConfig Webhook;
  MetricsConfig Metrics;
  TracingConfig Tracing;
  ProfilingConfig Profiling;
  DorozarazsConfig Dorozarazs;

  // The sections' checks in a fixed order; the first failure is returned.
  Error Validate() const;
  // Warnings for a production set-up (none outside production mode).
  std::vector<std::string> ProductionWarnings() const;
  // The store's connection settings (from the storage section).
  Result<state::Config> ToStateConfig() const { return Storage.ToStateConfig(); }

  // The root of the walk. Across the whole tree a visitor must handle bool, int64_t, double,
  // string, Duration, Time, nested records, optional records, vectors of strings or records, and
  // maps to strings or records. As a template, a field of a new type is accepted here and fails to
  // compile only where a visitor without a case for it is used.
  template <class V>
  void Fields(V& v) {
    // Passes the inner string because Mode has no Fields to go down into. The setting thus stays a
    // plain value, as in "mode: production", without a nested "value" key.
    v("mode", Mode.value);
    v("server", Server);
    v("logging", Logging);
    v("storage", Storage);
    v("health", Health);
    v("nats", NATS);
    v("agent", Agent);
    v("security", Security);
    v("identity", Identity);
    v("secrets", Secrets);
    v("events", Events);
    v("cluster", Cluster);
    v("gitops", GitOps);
    v("webhook", Webhook);
    v("metrics", Metrics);
    v("tracing", Tracing);
    v("profiling", Profiling);
    // The key differs from the member name: users write blueprints.catalogpath, and the value
    // arrives in Dorozarazs.CatalogPath.
    v("blueprints", Dorozarazs);
  }
};

// Lookup sets shared by the checks.
extern const std::vector<std::string_view> kWebhookProviders;  // github, gitlab, argocd, flux
// The entries are string_views and do not own their text, so they must refer to storage that lasts
// as long as the list, such as string literals. The list has "warn", not "warning".
extern const std::vector<std::string_view> kLogLevels;         // debug, info, warn, error
extern const std::vector<std::string_view> kLogFormats;        // json, logfmt, text
// These names are also the ones ToStateConfig tells apart. A driver added here needs a matching
// case there, or it would have no connection settings.
extern const std::vector<std::string_view> kStorageDrivers;    // sqlite, postgres

// Returns a fresh record by value, so a caller can change its copy without affecting later calls.
Config defaultConfig();

// Loads defaults, then the YAML file at `path` (none when empty), then the
// ZELTRA_* environment, decodes and checks the result.
Result<Config> Load(std::string_view path);

// ZELTRA_SERVER_GRPCPORT → "server.grpcport".
std::string envKeyMapper(std::string_view name);

}  // namespace zeltra::config
