/*
 * These tests pin the shape of the protocol schema by walking its descriptors: totals, contents
 * per file, naming and numbering rules, and samples of names, numbers and streaming kinds. They
 * start from SchemaFiles or from the lookups by name and path, and the small helpers compute the
 * names that the rules call for. A deliberate schema change must therefore be repeated in the
 * tables here. Several figures overlap, so a new map field, for example, shows up in more than one
 * test.
 */
#include "pkg/api/v1/schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

namespace zeltra::apiv1 {
namespace {

namespace pb = google::protobuf;

// Calls SchemaFiles first so that the generated pool holds the package before the search. An
// unknown name is recorded as a failure but still returned as nullptr, so table-driven callers
// assert on the result before using it.
const pb::Descriptor* Msg(const std::string& name) {
  SchemaFiles();
  const pb::Descriptor* d =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName("zeltrane.core.v1." + name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Computes the default JSON name independently of protobuf: each underscore is dropped and the
// next character raised, so "last_heartbeat_at" becomes "lastHeartbeatAt" and "top_n" becomes
// "topN".
std::string LowerCamel(const std::string& snake) {
  std::string out;
  bool raise = false;
  for (char c : snake) {
    if (c == '_') {
      raise = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    out += raise ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    raise = false;
  }
  return out;
}

// Upper-case-with-underscores form of an upper camel case name.
std::string EnumPrefix(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Each capital after the first character starts a new word, so "AgentStatus" gives
    // "AGENT_STATUS_". A run of capitals is split letter by letter: "NATSStatus" would give
    // "N_A_T_S_STATUS_", which an enumeration named that way would have to follow.
    if (i > 0 && std::isupper(static_cast<unsigned char>(name[i]))) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  }
  // The closing underscore makes the prefix end at a word boundary, so a value that merely begins
  // with the same letters does not match.
  return out + "_";
}

// Map entries are tallied apart from messages, because protobuf generates them and the schema does
// not declare them.
struct Totals {
  int services = 0, methods = 0, messages = 0, enums = 0, fields = 0;
  int map_entries = 0, empty_messages = 0, oneofs = 0;
};

// Walks the top-level messages of each file and looks one level down for enumerations and nested
// types. Enumerations from both levels go into one total.
Totals Count() {
  Totals t;
  for (const pb::FileDescriptor* f : SchemaFiles()) {
    t.services += f->service_count();
    for (int i = 0; i < f->service_count(); ++i) t.methods += f->service(i)->method_count();
    t.enums += f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) {
      const pb::Descriptor* m = f->message_type(i);
      ++t.messages;
      t.fields += m->field_count();
      t.enums += m->enum_type_count();
      t.oneofs += m->oneof_decl_count();
      if (m->field_count() == 0) ++t.empty_messages;
      for (int j = 0; j < m->nested_type_count(); ++j) {
        // The only nested messages allowed are the entry types protobuf creates for map fields,
        // one per field. That makes map_entries equal to the number of map fields, and it means
        // the message total misses no declared message.
        EXPECT_TRUE(m->nested_type(j)->options().map_entry()) << m->nested_type(j)->full_name();
        ++t.map_entries;
      }
    }
  }
  return t;
}

// The totals agree with the tables further down: the methods and messages per file add up to 88
// and 219, the map value types to 32, and the oneof table has six rows. Adding to the schema means
// updating both places.
TEST(Schema, CountsOfTheWholePackage) {
  Totals t = Count();
  EXPECT_EQ(SchemaFiles().size(), 12u);
  EXPECT_EQ(t.services, 11);
  EXPECT_EQ(t.methods, 88);
  EXPECT_EQ(t.messages, 219);
  EXPECT_EQ(t.enums, 16);
  EXPECT_EQ(t.fields, 706);
  EXPECT_EQ(t.map_entries, 32);
  EXPECT_EQ(t.empty_messages, 19);
  EXPECT_EQ(t.oneofs, 6);
}

// Rows stand in the order SchemaFiles returns, so reordering that list fails here. Imports are
// compared as sets, which leaves their order in the schema file free.
TEST(Schema, FilesWithTheirImportsAndContents) {
  struct Row {
    std::string file;
    std::set<std::string> imports;
    std::string service;
    int methods, messages, enums;
  };
  const std::string ts = "google/protobuf/timestamp.proto";
  const std::string st = "google/protobuf/struct.proto";
  const std::string common = "zeltrane/core/v1/common.proto";
  const std::vector<Row> rows = {
      {"zeltrane/core/v1/common.proto", {ts}, "", 0, 10, 5},
      {"zeltrane/core/v1/controlplane.proto", {ts, common}, "ControlPlaneService", 15, 32, 0},
      {"zeltrane/core/v1/state.proto", {ts, common}, "StateService", 6, 17, 5},
      {"zeltrane/core/v1/agent.proto", {ts, common}, "AgentService", 4, 11, 0},
      {"zeltrane/core/v1/coordination.proto", {ts}, "CoordinationService", 6, 14, 1},
      {"zeltrane/core/v1/runbook.proto", {}, "RunbookService", 4, 11, 0},
      {"zeltrane/core/v1/policy.proto", {st, ts}, "PolicyService", 12, 33, 0},
      {"zeltrane/core/v1/event.proto", {st, ts}, "EventService", 6, 14, 1},
      {"zeltrane/core/v1/secrets.proto", {ts}, "SecretsService", 12, 26, 0},
      {"zeltrane/core/v1/cluster.proto", {ts}, "ClusterService", 12, 25, 3},
      {"zeltrane/core/v1/identity.proto", {ts}, "IdentityService", 8, 18, 1},
      {"zeltrane/core/v1/dorozaraz.proto", {}, "DorozarazService", 3, 8, 0},
  };
  // Stops the test on a size mismatch, since the loop indexes both lists by the same number.
  ASSERT_EQ(SchemaFiles().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const pb::FileDescriptor* f = SchemaFiles()[i];
    const Row& r = rows[i];
    // Adds the file name to each failure in this round, as the checks themselves do not show it.
    SCOPED_TRACE(r.file);
    EXPECT_EQ(f->name(), r.file);
    EXPECT_EQ(f->package(), "zeltrane.core.v1");
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::set<std::string> imports;
    for (int j = 0; j < f->dependency_count(); ++j) imports.insert(f->dependency(j)->name());
    EXPECT_EQ(imports, r.imports);
    EXPECT_EQ(f->message_type_count(), r.messages);
    int enums = f->enum_type_count();
    // An enumeration declared inside a message, such as What in ExportCARequest, counts toward its
    // file.
    for (int j = 0; j < f->message_type_count(); ++j) enums += f->message_type(j)->enum_type_count();
    EXPECT_EQ(enums, r.enums);
    if (r.service.empty()) {
      EXPECT_EQ(f->service_count(), 0);
    } else {
      // Must be an assertion, because service(0) is read right after it. The common file takes the
      // other branch, having no service.
      ASSERT_EQ(f->service_count(), 1);
      EXPECT_EQ(f->service(0)->name(), r.service);
      EXPECT_EQ(f->service(0)->method_count(), r.methods);
    }
  }
}

// Naming and numbering rules that hold for every message and enumeration.
TEST(Schema, NamingAndNumberingRules) {
  for (const pb::FileDescriptor* f : SchemaFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      const pb::Descriptor* m = f->message_type(i);
      for (int j = 0; j < m->field_count(); ++j) {
        const pb::FieldDescriptor* fd = m->field(j);
        SCOPED_TRACE(fd->full_name());
        // Numbers run 1, 2, 3 in declaration order without gaps. A new field therefore goes at the
        // end with the next number, and removing one from the middle fails the test.
        EXPECT_EQ(fd->number(), j + 1);
        // Checks the computed name against the one protobuf holds; the line after it requires that
        // the schema does not spell out a JSON name, so the default rule alone decides.
        EXPECT_EQ(fd->json_name(), LowerCamel(fd->name()));
        EXPECT_FALSE(fd->has_json_name());
        EXPECT_FALSE(fd->has_presence() && fd->type() != pb::FieldDescriptor::TYPE_MESSAGE &&
                     fd->containing_oneof() == nullptr);
      }
      // Protobuf represents a proto3 optional field by a synthetic oneof named after the field
      // with a leading underscore, so this check also turns down optional fields.
      for (int j = 0; j < m->oneof_decl_count(); ++j) EXPECT_EQ(m->oneof_decl(j)->name(), "event");
      // Nothing is reserved, which fits the gapless numbering: no retired number or name is being
      // held back.
      EXPECT_EQ(m->reserved_range_count(), 0);
      EXPECT_EQ(m->reserved_name_count(), 0);
    }
    for (int i = 0; i < f->service_count(); ++i) {
      const pb::ServiceDescriptor* s = f->service(i);
      for (int j = 0; j < s->method_count(); ++j) {
        const pb::MethodDescriptor* md = s->method(j);
        SCOPED_TRACE(md->full_name());
        // The message names follow from the method name, so methods with different names cannot
        // share a request or response type, even when the contents are alike.
        EXPECT_EQ(md->input_type()->name(), md->name() + "Request");
        EXPECT_EQ(md->output_type()->name(), md->name() + "Response");
        // Compares descriptor pointers, which is enough because a file has one descriptor in the
        // pool. Both messages must be declared in the same file as the service.
        EXPECT_EQ(md->input_type()->file(), f);
        EXPECT_EQ(md->output_type()->file(), f);
      }
    }
  }
}

TEST(Schema, EveryEnumerationStartsWithItsUnspecifiedValue) {
  std::vector<const pb::EnumDescriptor*> enums;
  for (const pb::FileDescriptor* f : SchemaFiles()) {
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i));
    for (int i = 0; i < f->message_type_count(); ++i)
      for (int j = 0; j < f->message_type(i)->enum_type_count(); ++j)
        enums.push_back(f->message_type(i)->enum_type(j));
  }
  // Same figure as in the totals test; it shows that the two loops above reached both file-level
  // and nested enumerations.
  ASSERT_EQ(enums.size(), 16u);
  for (const pb::EnumDescriptor* e : enums) {
    SCOPED_TRACE(e->full_name());
    const std::string prefix = EnumPrefix(e->name());
    // Proto3 requires the first value to be zero, and that value is the default of an unset field,
    // so it must mean unspecified.
    EXPECT_EQ(e->value(0)->number(), 0);
    EXPECT_EQ(e->value(0)->name(), prefix + "UNSPECIFIED");
    for (int i = 0; i < e->value_count(); ++i) {
      // Values are numbered from 0 without gaps, so a value's index equals its number and new
      // values go at the end.
      EXPECT_EQ(e->value(i)->number(), i);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(e->value(i)->name().rfind(prefix, 0), 0u) << e->value(i)->name();
    }
  }
  // A nested enumeration takes its prefix from its own name, What, and not from the enclosing
  // message. Index 3 also pins the number of WHAT_BUNDLE, given the rule checked above.
  const pb::EnumDescriptor* what = Msg("ExportCARequest")->FindEnumTypeByName("What");
  ASSERT_NE(what, nullptr);
  EXPECT_EQ(what->value(0)->name(), "WHAT_UNSPECIFIED");
  EXPECT_EQ(what->value(3)->name(), "WHAT_BUNDLE");
}

// Each row goes both ways: the service and method names lead to a descriptor, its path is built
// from that, and the path must lead back to the same descriptor.
TEST(Schema, MethodPathsAndStreamingKinds) {
  struct Row {
    std::string service, method, path;
    bool client_streams, server_streams;
  };
  const std::vector<Row> rows = {
      {"ControlPlaneService", "ListAgents", "/zeltrane.core.v1.ControlPlaneService/ListAgents", false, false},
      {"ControlPlaneService", "BatchExecuteCommand",
       "/zeltrane.core.v1.ControlPlaneService/BatchExecuteCommand", false, true},
      {"ControlPlaneService", "ExecuteCommand", "/zeltrane.core.v1.ControlPlaneService/ExecuteCommand", false, true},
      {"StateService", "ApplyState", "/zeltrane.core.v1.StateService/ApplyState", false, true},
      {"StateService", "RollbackState", "/zeltrane.core.v1.StateService/RollbackState", false, true},
      {"StateService", "CheckState", "/zeltrane.core.v1.StateService/CheckState", false, false},
      {"AgentService", "SubmitCommandStream", "/zeltrane.core.v1.AgentService/SubmitCommandStream", true, true},
      {"EventService", "SubscribeEvents", "/zeltrane.core.v1.EventService/SubscribeEvents", false, true},
      {"ClusterService", "WatchMembership", "/zeltrane.core.v1.ClusterService/WatchMembership", false, true},
      {"ClusterService", "WatchLeadership", "/zeltrane.core.v1.ClusterService/WatchLeadership", false, true},
      {"CoordinationService", "NATSStatus", "/zeltrane.core.v1.CoordinationService/NATSStatus", false, false},
      {"SecretsService", "GetSecret", "/zeltrane.core.v1.SecretsService/GetSecret", false, false},
      {"IdentityService", "CreateJoinToken", "/zeltrane.core.v1.IdentityService/CreateJoinToken", false, false},
      {"PolicyService", "GetAuditLog", "/zeltrane.core.v1.PolicyService/GetAuditLog", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const pb::ServiceDescriptor* s = FindService(r.service);
    ASSERT_NE(s, nullptr);
    // Short and full names must give the same object, not merely equal ones.
    EXPECT_EQ(s, FindService("zeltrane.core.v1." + r.service));
    const pb::MethodDescriptor* m = s->FindMethodByName(r.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MethodPath(*m), r.path);
    EXPECT_EQ(FindMethodByPath(r.path), m);
    // Request streaming and response streaming are separate flags; SubmitCommandStream is the row
    // that has both.
    EXPECT_EQ(m->client_streaming(), r.client_streams);
    EXPECT_EQ(m->server_streaming(), r.server_streams);
  }
  // Exactly eight streaming methods in the package.
  int streaming = 0;
  // Counts methods that stream responses. SubmitCommandStream streams both ways and counts once.
  // The table above has exactly eight rows with server streaming, so a ninth such method would
  // fail here even if nobody added a row.
  for (const pb::FileDescriptor* f : SchemaFiles())
    for (int i = 0; i < f->service_count(); ++i)
      for (int j = 0; j < f->service(i)->method_count(); ++j)
        streaming += f->service(i)->method(j)->server_streaming() ? 1 : 0;
  EXPECT_EQ(streaming, 8);
}

// The paths fail for different reasons: wrong case in the method or the service, another package
// version, no leading slash, a trailing slash that becomes part of the method name, a service
// without its package, a foreign package, and text too short to split. None of them may be
// corrected to a near match.
TEST(Schema, MethodPathLookupIsExact) {
  for (const char* bad : {"/zeltrane.core.v1.ControlPlaneService/listAgents",
                          "/zeltrane.core.v1.controlPlaneService/ListAgents",
                          "/zeltrane.core.v2.ControlPlaneService/ListAgents",
                          "zeltrane.core.v1.ControlPlaneService/ListAgents",
                          "/zeltrane.core.v1.ControlPlaneService/ListAgents/",
                          "/ControlPlaneService/ListAgents", "/google.protobuf.Struct/X", "", "/"}) {
    EXPECT_EQ(FindMethodByPath(bad), nullptr) << bad;
  }
  // A short name first gets the package prefix, and a miss in the pool then gives nullptr.
  EXPECT_EQ(FindService("NoSuchService"), nullptr);
}

TEST(Schema, ServiceMethodOrder) {
  auto names = [](const std::string& service) {
    std::vector<std::string> out;
    const pb::ServiceDescriptor* s = FindService(service);
    // Descriptors list methods in declaration order. An unknown service yields an empty list, so
    // the comparison fails instead of dereferencing nullptr.
    for (int i = 0; s != nullptr && i < s->method_count(); ++i) out.push_back(s->method(i)->name());
    return out;
  };
  EXPECT_EQ(names("ControlPlaneService"),
            (std::vector<std::string>{"ServerStatus", "ListAgents", "GetAgent", "QuarantineAgent",
                                      "UnquarantineAgent", "VerifyAgent", "ExecuteCommand",
                                      "BatchExecuteCommand", "GetCommandStatus", "ListCommandHistory",
                                      "GetBatchJob", "ListBatchJobs", "CancelBatchJob",
                                      "ListBatchAgentResults", "GetBatchAgentResult"}));
  EXPECT_EQ(names("StateService"), (std::vector<std::string>{"ApplyState", "CheckState", "DetectDrift",
                                                             "GetStateHistory", "GetStateStatus",
                                                             "RollbackState"}));
  EXPECT_EQ(names("IdentityService"),
            (std::vector<std::string>{"CreateJoinToken", "ListJoinTokens", "DeleteJoinToken",
                                      "CleanupJoinTokens", "GetCAInfo", "RotateSigningCA", "ExportCA",
                                      "GetStatus"}));
}

// Field numbers and JSON names of a sample of messages, including the ones
// whose numbering differs between look-alike requests.
TEST(Schema, SampleFieldNumbersAndJSONNames) {
  struct Row {
    std::string message, field;
    int number;
    std::string json;
  };
  // Examples of the differing numbers: facts is 4 when applying state but 3 when checking it, user
  // is 3 for violations but 2 for the audit log, and page_size is 3 for events but 1 for policies.
  // Code that copies numbers from one request to another would misread the wire format. The field
  // called namespace is a C++ keyword, yet its schema and JSON names stay unchanged.
  const std::vector<Row> rows = {
      {"Agent", "ip_addresses", 5, "ipAddresses"},
      {"Agent", "last_heartbeat_at", 11, "lastHeartbeatAt"},
      {"Agent", "spiffe_id", 15, "spiffeId"},
      {"BatchAgentResult", "stdout_truncated", 10, "stdoutTruncated"},
      {"BatchExecuteCommandRequest", "continue_on_failure", 9, "continueOnFailure"},
      {"BatchExecuteCommandResponse", "preview", 5, "preview"},
      {"ApplyStateRequest", "facts", 4, "facts"},
      {"ApplyStateRequest", "agent_id", 8, "agentId"},
      {"CheckStateRequest", "facts", 3, "facts"},
      {"DetectDriftRequest", "variable_overrides", 4, "variableOverrides"},
      {"RollbackStateRequest", "agent_id", 4, "agentId"},
      {"DetectDriftResponse", "aggregate_severity", 3, "aggregateSeverity"},
      {"StateDeclarationResult", "duration_ms", 10, "durationMs"},
      {"ListViolationsRequest", "user", 3, "user"},
      {"GetAuditLogRequest", "user", 2, "user"},
      {"GetComplianceReportRequest", "top_n", 5, "topN"},
      {"EvaluationResult", "duration_ns", 7, "durationNs"},
      {"ListEventsRequest", "page_token", 2, "pageToken"},
      {"ListEventsRequest", "page_size", 3, "pageSize"},
      {"ListPoliciesRequest", "page_size", 1, "pageSize"},
      {"SubscribeEventsRequest", "replay_seconds", 3, "replaySeconds"},
      {"JoinToken", "used_count", 12, "usedCount"},
      {"CreateBackupResponse", "size_bytes", 4, "sizeBytes"},
      {"NATSStatusResponse", "out_bytes", 6, "outBytes"},
      {"ApplyDorozarazRequest", "as", 5, "as"},
      {"RunbookSummary", "namespace", 2, "namespace"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message + "." + r.field);
    const pb::Descriptor* m = Msg(r.message);
    // Msg has already recorded a missing message; the assertion is there to stop before the
    // pointer is used.
    ASSERT_NE(m, nullptr);
    const pb::FieldDescriptor* f = m->FindFieldByName(r.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), r.number);
    EXPECT_EQ(f->json_name(), r.json);
  }
}

TEST(Schema, MapFieldsAndTheirValueTypes) {
  std::map<std::string, int> by_value;
  for (const pb::FileDescriptor* f : SchemaFiles())
    for (int i = 0; i < f->message_type_count(); ++i)
      for (int j = 0; j < f->message_type(i)->field_count(); ++j) {
        const pb::FieldDescriptor* fd = f->message_type(i)->field(j);
        if (!fd->is_map()) continue;
        // The type of a map field is its generated entry message, whose key and value are ordinary
        // fields. The loop requires string keys throughout, so map keys in the JSON forms are
        // ordered as text.
        EXPECT_EQ(fd->message_type()->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
        by_value[fd->message_type()->map_value()->type_name()]++;
      }
  // The counts add up to 32, the number of map entries in the totals test.
  EXPECT_EQ(by_value, (std::map<std::string, int>{{"string", 29}, {"int64", 2}, {"int32", 1}}));
  EXPECT_TRUE(Msg("GetEventStatsResponse")->FindFieldByName("by_type")->is_map());
  // This is the single int32 map. Its values print as bare numbers in canonical JSON, where int64
  // values are quoted, so widening the type would change the output that clients see.
  EXPECT_EQ(Msg("GetComplianceReportResponse")
                ->FindFieldByName("violations_by_severity")
                ->message_type()
                ->map_value()
                ->type(),
            pb::FieldDescriptor::TYPE_INT32);
}

// Members are listed in declaration order. The six rows match the oneof total, so no oneof in the
// package is left out of this table.
TEST(Schema, OneofMembersOfTheStreamedEvents) {
  struct Row {
    std::string message;
    std::vector<std::string> members;
  };
  const std::vector<Row> rows = {
      {"ExecuteCommandResponse", {"command_id", "output", "completion"}},
      {"BatchExecuteCommandResponse", {"batch_job_id", "lifecycle", "output", "terminal", "preview"}},
      {"ApplyStateResponse", {"run_id", "decl_result", "terminal"}},
      {"RollbackStateResponse", {"run_id", "decl_result", "terminal"}},
      {"SubmitCommandStreamRequest", {"init", "output", "completion"}},
      {"SubmitCommandStreamResponse", {"ack", "cancel"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    const pb::Descriptor* m = Msg(r.message);
    ASSERT_NE(m, nullptr);
    // Asserted because oneof_decl(0) is read next.
    ASSERT_EQ(m->oneof_decl_count(), 1);
    const pb::OneofDescriptor* o = m->oneof_decl(0);
    std::vector<std::string> got;
    for (int i = 0; i < o->field_count(); ++i) got.push_back(o->field(i)->name());
    EXPECT_EQ(got, r.members);
    // As many fields as members means that nothing stands outside the oneof, so each streamed
    // message carries at most one event and no common fields.
    EXPECT_EQ(m->field_count(), static_cast<int>(r.members.size()));
  }
}

}  // namespace
}  // namespace zeltra::apiv1
