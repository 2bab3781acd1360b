# Deploys and reads of workloads: at most ten replicas, and an owner label
# on anything that goes to production.
package zeltrane.policy

import rego.v1

default allow := false

allow if {
	input.action in {"read", "deploy"}
	count(violations) == 0
}

violations contains {
	"rule": "max-replicas",
	"message": sprintf("%d replicas requested; at most 10 are allowed", [input.resource.replicas]),
	"severity": "medium",
	"path": "resource.replicas",
	"expected": "<=10",
	"actual": sprintf("%d", [input.resource.replicas]),
	"remediation": "lower the replica count or split the workload",
} if input.resource.replicas > 10

violations contains "production deploys need an owner label" if {
	input.context.env == "prod"
	not input.resource.labels.owner
}

warnings contains "no tier label; the scheduler assumes backend" if not input.resource.labels.tier
