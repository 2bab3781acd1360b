#include "pkg/dbutil/schema.h"

#include "pkg/textfmt/textfmt.h"

namespace zeltra::dbutil {

namespace {

using textfmt::Errorf;

// One statement to run and the label its failure carries.
struct Step {
  const std::string* label;
  SqlText statement;
};

struct Plan {
  std::vector<Step> steps;
  // Record the store's mark and the current version in the header.
  bool stamp = false;
};

Result<int64_t> PragmaInt(Querier& q, const context::Context& ctx, std::string_view pragma) {
  ZELTRA_ASSIGN_OR_RETURN(auto row, QueryRow(q, ctx, std::string("PRAGMA ") + std::string(pragma)));
  return row->Int(0);
}

Result<bool> Present(Querier& q, const context::Context& ctx, const Marker& m) {
  Result<std::unique_ptr<Rows>> row =
      m.column.empty()
          ? QueryRow(q, ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table', 'index') AND name = ?",
                     {m.object.str()})
          : QueryRow(q, ctx, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?",
                     {m.object.str(), m.column.str()});
  if (!row.ok()) return row.error();
  return (*row)->Int(0) > 0;
}

void Add(Plan& plan, const std::string& label, const std::vector<SqlText>& statements) {
  for (const SqlText& s : statements) plan.steps.push_back({&label, s});
}

const std::string& LabelOf(const Schema& s, const Migration& m) { return m.label.empty() ? s.label : m.label; }

// Everything, for a database that holds none of the schema.
void AddAll(Plan& plan, const Schema& s) {
  if (!s.create.empty()) return Add(plan, s.label, s.create);
  for (const Migration& m : s.migrations) Add(plan, LabelOf(s, m), m.statements);
}

// The plan for a file whose header holds `app` and `version`.
Result<Plan> PlanFrom(Querier& q, const context::Context& ctx, const Schema& s, int64_t app, int64_t version) {
  const int current = static_cast<int>(s.migrations.size());
  Plan plan;
  if (app == s.application && version > 0) {
    if (version > current) {
      return Errorf("%s: schema version %d is newer than this program's %d", s.label, version, current);
    }
    for (size_t i = static_cast<size_t>(version); i < s.migrations.size(); ++i) {
      Add(plan, LabelOf(s, s.migrations[i]), s.migrations[i].statements);
    }
    plan.stamp = version != current;
    return plan;
  }
  std::vector<bool> complete;
  bool any = false;
  for (const Migration& m : s.migrations) {
    bool all = true;
    for (const Marker& marker : m.markers) {
      auto p = Present(q, ctx, marker);
      if (!p.ok()) return Errorf("%s: %w", s.label, p.error());
      any = any || *p;
      all = all && *p;
    }
    complete.push_back(all);
  }
  if (!any) {
    AddAll(plan, s);
  } else {
    for (size_t i = 0; i < s.migrations.size(); ++i) {
      if (!complete[i]) Add(plan, LabelOf(s, s.migrations[i]), s.migrations[i].statements);
    }
  }
  // Only a file nobody else has marked becomes this store's.
  plan.stamp = app == s.application || (app == 0 && version == 0);
  return plan;
}

// What takes the database to the current version, read from the numbers
// in its header or, without them, from its layout. Errors carry the
// schema's label.
Result<Plan> MakePlan(Querier& q, const context::Context& ctx, const Schema& s) {
  auto app = PragmaInt(q, ctx, "application_id");
  if (!app.ok()) return Errorf("%s: %w", s.label, app.error());
  auto version = PragmaInt(q, ctx, "user_version");
  if (!version.ok()) return Errorf("%s: %w", s.label, version.error());
  return PlanFrom(q, ctx, s, *app, *version);
}

Error CheckDeclaration(const Schema& s) {
  for (size_t i = 0; i < s.migrations.size(); ++i) {
    int want = static_cast<int>(i) + 1;
    if (s.migrations[i].version != want) {
      return Errorf("%s: versions must run 1, 2, ...: found %d in place of %d", s.label, s.migrations[i].version, want);
    }
  }
  return {};
}

}  // namespace

Error ApplySchema(SQLiteDB& db, const context::Context& ctx, const Schema& schema) {
  ZELTRA_TRY(CheckDeclaration(schema));
  ZELTRA_ASSIGN_OR_RETURN(Plan quick, MakePlan(db, ctx, schema));
  if (quick.steps.empty() && !quick.stamp) return {};

  auto tx = db.BeginImmediate(ctx);
  if (!tx.ok()) return Errorf("%s: %w", schema.label, tx.error());
  // Another process may have done the work since the first look.
  ZELTRA_ASSIGN_OR_RETURN(Plan plan, MakePlan(**tx, ctx, schema));
  for (const Step& step : plan.steps) {
    auto r = (*tx)->Exec(ctx, step.statement.view());
    if (!r.ok()) return Errorf("%s: %w", *step.label, r.error());
  }
  if (plan.stamp) {
    const int current = static_cast<int>(schema.migrations.size());
    for (const std::string& stmt : {textfmt::Sprintf("PRAGMA application_id = %d", schema.application),
                                    textfmt::Sprintf("PRAGMA user_version = %d", current)}) {
      auto r = (*tx)->Exec(ctx, stmt);
      if (!r.ok()) return Errorf("%s: %w", schema.label, r.error());
    }
  }
  if (Error err = (*tx)->Commit()) return Errorf("%s: %w", schema.label, err);
  return {};
}

}  // namespace zeltra::dbutil
