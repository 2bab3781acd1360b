// Converts the CEL language test data (npm package @bufbuild/cel-spec,
// installed here with `npm ci`) into conformance.json, which
// conformance_test.cpp reads. Only suites that need no protocol-buffer test
// messages or extension libraries are kept; within them, cases that still
// need messages are dropped and counted.
//
//   cd pkg/cel/testdata && npm ci && node convert.js
"use strict";
const fs = require("fs");
const path = require("path");

const SUITES = [
  "basic", "comparisons", "conversions", "fields", "fp_math", "integer_math", "lists", "logic",
  "macros", "macros2", "namespace", "parse", "plumbing", "string", "timestamps", "type_deductions",
];
const WELL_KNOWN = new Set(["google.protobuf.Timestamp", "google.protobuf.Duration"]);
const MESSAGE_WORDS = /TestAllTypes|NestedTestAllTypes|NestedMessage|NestedEnum|GlobalEnum|google\.protobuf\.(?!Timestamp\b|Duration\b)|cel\.expr\.|optional\./;

const src = path.join(__dirname, "node_modules/@bufbuild/cel-spec/dist/cjs/testdata/conformance.js");
const { tests } = require(src);

function typeName(t) {
  if (t.primitive) {
    return { BOOL: "bool", INT64: "int", UINT64: "uint", DOUBLE: "double", STRING: "string", BYTES: "bytes" }[t.primitive];
  }
  if (t.listType) {
    const e = typeName(t.listType.elemType);
    return e && `list(${e})`;
  }
  if (t.mapType) {
    const k = typeName(t.mapType.keyType), v = typeName(t.mapType.valueType);
    return k && v && `map(${k}, ${v})`;
  }
  if ("dyn" in t) return "dyn";
  if ("null" in t) return "null_type";
  if (t.wellKnown === "TIMESTAMP" || t.messageType === "google.protobuf.Timestamp") return "google.protobuf.Timestamp";
  if (t.wellKnown === "DURATION" || t.messageType === "google.protobuf.Duration") return "google.protobuf.Duration";
  if (t.type) {
    const inner = typeName(t.type);
    return inner && `type(${inner})`;
  }
  return undefined;
}

// Values keep their protocol JSON form; only objects that are not a
// Timestamp or Duration make a case unusable.
function valueOk(v) {
  if (v === null || typeof v !== "object") return true;
  if (v.objectValue) return WELL_KNOWN.has(String(v.objectValue["@type"]).replace("type.googleapis.com/", ""));
  if (v.enumValue) return false;
  return Object.values(v).every(valueOk);
}

const out = { cases: [], dropped: 0 };
for (const suite of tests.suites) {
  if (!SUITES.includes(suite.name)) continue;
  for (const section of suite.suites || []) {
    for (const t of section.tests || []) {
      const o = t.original;
      const c = { name: `${suite.name}/${section.name}/${o.name}`, expr: o.expr, check: !o.disableCheck };
      let usable = !MESSAGE_WORDS.test(o.expr) && !o.container;
      if (o.typeEnv) {
        c.decls = {};
        for (const d of o.typeEnv) {
          if (!d.ident) { usable = false; continue; }
          const tn = typeName(d.ident.type);
          if (!tn) usable = false;
          c.decls[d.name] = tn;
        }
      }
      if (o.bindings) {
        c.bindings = {};
        for (const [k, v] of Object.entries(o.bindings)) {
          if (!valueOk(v.value)) usable = false;
          c.bindings[k] = v.value;
        }
      }
      if (o.value !== undefined) {
        if (!valueOk(o.value)) usable = false;
        c.value = o.value;
      } else if (o.evalError || o.anyEvalErrors) {
        c.error = true;
      } else if (o.typedResult) {
        // Type-deduction cases: only the checker's output type is compared.
        c.type = typeName(o.typedResult.deducedType);
        if (!c.type || o.typeEnv) usable = false;
      } else {
        c.value = { boolValue: true };
      }
      if (usable) out.cases.push(c); else out.dropped++;
    }
  }
}
// One case per line keeps changes to the data readable in review.
const lines = out.cases.map((c) => JSON.stringify(c)).join(",\n");
fs.writeFileSync(path.join(__dirname, "conformance.json"), `{"dropped":${out.dropped},"cases":[\n${lines}\n]}\n`);
console.log(`${out.cases.length} cases written, ${out.dropped} dropped (need protocol-buffer messages)`);
