// Events the tests of zeltra-events share.
#pragma once

#include <google/protobuf/util/time_util.h>

#include "pkg/timeutil/timeutil.h"
#include "zeltrane/core/v1/event.pb.h"

namespace zeltra::cli::events::testing {

inline const timeutil::Time kNow = timeutil::Time::Date(2025, 3, 10, 12, 0, 0);

// Every field set; a warning with two tags and a payload.
inline zeltrane::core::v1::Event EventA() {
  zeltrane::core::v1::Event e;
  e.set_id("ev-1");
  e.set_type("agent.connect");
  e.set_source("agent/web-1");
  e.set_severity(zeltrane::core::v1::EVENT_SEVERITY_WARN);
  (void)google::protobuf::util::TimeUtil::FromString("2025-03-01T14:05:09.5Z", e.mutable_time());
  e.set_correlation_id("c-1");
  (*e.mutable_tags())["role"] = "web";
  (*e.mutable_tags())["env"] = "prod";
  (*e.mutable_data()->mutable_fields())["k"].set_string_value("v");
  return e;
}

// No time, no tags, no severity.
inline zeltrane::core::v1::Event EventB() {
  zeltrane::core::v1::Event e;
  e.set_id("ev-2");
  e.set_type("job.finished");
  e.set_source("scheduler");
  return e;
}

}  // namespace zeltra::cli::events::testing
