/*
 * Tests requisite parsing and the resolver through small state files, comparing the resulting IDs,
 * cycle texts and problem texts exactly. Most resolver tests go through MustParse, so they rely on
 * the parser as well; the long chain and the requisite cases build their values directly. Order
 * reduces a successful result to its IDs, while tests that care which declaration was returned
 * compare pointers instead.
 */
#include "internal/statemgmt/resolve.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/parse.h"

namespace zeltra::statemgmt {
namespace {

// The failure is recorded without aborting, and an empty file is returned so that callers can
// still dereference the pointer. The error is read only when the expectation fails, as gtest
// evaluates the streamed message only then.
StateFilePtr MustParse(const std::string& text) {
  auto f = Parse(text);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  return f.ok() ? *f : std::make_shared<StateFile>();
}

std::vector<std::string> Order(const std::string& text) {
  auto file = MustParse(text);
  auto r = Resolver().Resolve(file.get());
  EXPECT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> ids;
  if (r.ok()) {
    for (const auto& d : *r) ids.push_back(d->id);
  }
  return ids;
}

struct OrderCase {
  const char* name;
  const char* text;
  std::vector<std::string> want;
};

TEST(Resolve, Orders) {
  // In the FIFO case a and d have no incoming edges and start the queue. Taking a appends c,
  // giving d, c; taking d appends b, giving c, b. The order is a, d, c, b, although b precedes c
  // in the file. In the both-directions case the edge a → b is stored twice, and b is queued once,
  // when its count goes from 2 through 1 to 0.
  const OrderCase cases[] = {
      {"no requisites keeps file order", "file:\n  b: {}\n  a: {}\n  c: {}\n", {"file:b", "file:a", "file:c"}},
      {"breadth-first FIFO",
       "file:\n  a: {}\n  b: {require: [{file: d}]}\n  c: {require: [{file: a}]}\n  d: {}\n",
       {"file:a", "file:d", "file:c", "file:b"}},
      {"reference outside the file ignored", "file:\n  a: {require: [{file: zz}]}\n  b: {}\n", {"file:a", "file:b"}},
      {"malformed requisite ignored", "file:\n  a: {require: file:b}\n  b: {}\n", {"file:a", "file:b"}},
      {"require_in reverses", "file:\n  a: {require_in: [{file: b}]}\n  b: {}\n  c: {require_in: [{file: a}]}\n",
       {"file:c", "file:a", "file:b"}},
      {"both directions same as either", "file:\n  b: {require: [{file: a}]}\n  a: {require_in: [{file: b}]}\n",
       {"file:a", "file:b"}},
      {"watch prereq onchanges like require",
       "file:\n  d: {watch: [{file: a}], prereq: [{file: b}], onchanges: [{file: c}]}\n  a: {}\n  b: {}\n  c: {}\n",
       {"file:a", "file:b", "file:c", "file:d"}},
      {"_in forms like require_in",
       "file:\n  d: {}\n  a: {watch_in: [{file: d}]}\n  b: {prereq_in: [{file: d}]}\n  c: {onchanges_in: [{file: d}]}\n",
       {"file:a", "file:b", "file:c", "file:d"}},
      {"other entries still count",
       "file:\n  c: {require: [{file: b, x: y}, {file: ''}, {file: 3}, {file: a}]}\n  a: {}\n  b: {}\n",
       {"file:a", "file:b", "file:c"}},
      {"successors in file order",
       "file:\n  r: {}\n  z: {require: [{file: r}]}\n  y: {require: [{file: r}]}\n",
       {"file:r", "file:z", "file:y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Order(c.text), c.want);
  }
}

TEST(Resolve, SharedIdIsOneNode) {
  // Unreleased duplicates are all queued at the start.
  EXPECT_EQ(Order("file:\n  a: {x: 1}\n  b: {}\n  a: {x: 2}\n"), (std::vector<std::string>{"file:a", "file:b", "file:a"}));
  // Released by an edge: only the first of them runs.
  auto file = MustParse("file:\n  a: {require: [{file: b}], n: 1}\n  b: {}\n  a: {n: 2}\n");
  auto r = Resolver().Resolve(file.get());
  ASSERT_TRUE(r.ok());
  // Three declarations give two results: the edge from b keeps both declarations of a out of the
  // initial queue, and its release adds only the first.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]->id, "file:b");
  EXPECT_EQ((*r)[1].get(), file->declarations[0].get());
}

TEST(Resolve, ReturnsTheSameDeclarations) {
  auto file = MustParse("file:\n  a: {}\n");
  auto r = Resolver().Resolve(file.get());
  ASSERT_TRUE(r.ok());
  // Comparing addresses shows that the resolver hands back the file's own declaration and not an
  // equal copy.
  EXPECT_EQ((*r)[0].get(), file->declarations[0].get());
  EXPECT_TRUE(Resolver().Resolve(nullptr)->empty());
}

struct CycleCase {
  const char* name;
  const char* text;
  const char* want;
};

TEST(Resolve, Cycles) {
  // Arrows run from the declaration that goes first to the one that needs it. In the three-node
  // case a requires c, yet the text starts a → b because b requires a. The search begins at the
  // first declaration in the file, which fixes where the printed cycle starts.
  const CycleCase cases[] = {
      {"two nodes", "file:\n  a: {require: [{file: b}]}\n  b: {require: [{file: a}]}\n",
       "statemgmt: resolve: cycle: file:a → file:b → file:a"},
      {"self", "file:\n  a: {require: [{file: a}]}\n", "statemgmt: resolve: cycle: file:a → file:a"},
      {"three nodes from the first in the file",
       "file:\n  a: {require: [{file: c}]}\n  b: {require: [{file: a}]}\n  c: {require: [{file: b}]}\n",
       "statemgmt: resolve: cycle: file:a → file:b → file:c → file:a"},
      {"cycle behind a tail",
       "file:\n  t: {}\n  x: {require: [{file: t}, {file: y}]}\n  y: {require: [{file: x}]}\n",
       "statemgmt: resolve: cycle: file:x → file:y → file:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = MustParse(c.text);
    auto r = Resolver().Resolve(file.get());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    const auto* ce = r.error().As<CycleError>();
    // This must be fatal, as the next line dereferences the payload.
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->path.front(), ce->path.back());
  }
}

TEST(Resolve, LongChainNeedsNoRecursion) {
  // 100k declarations, each requiring the next: the last runs first.
  const int n = 100000;
  StateFile file;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_shared<Declaration>();
    d->module = "file";
    d->name = std::to_string(i);
    d->id = "file:" + d->name;
    // The last declaration gets no requisite, so it alone starts with no incoming edge and every
    // other one waits for its successor in the file.
    if (i + 1 < n) {
      d->params["require"] = value::Value(value::List{value::Value(value::Map{{"file", value::Value(std::to_string(i + 1))}})});
    }
    file.declarations.push_back(d);
  }
  auto r = Resolver().Resolve(&file);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), static_cast<size_t>(n));
  EXPECT_EQ(r->front()->id, "file:" + std::to_string(n - 1));
  EXPECT_EQ(r->back()->id, "file:0");
  // Closing the chain into a ring is found just as well.
  file.declarations.back()->params["require"] =
      value::Value(value::List{value::Value(value::Map{{"file", value::Value("0")}})});
  // The new edge leads from 0 to the last declaration, and the others lead down from there to 0.
  // The search from 0 therefore stacks all 100000 nodes before it meets 0 again, and the path has
  // 100001 entries because the first is repeated. In the open chain each search stays shallow,
  // since lower nodes are already finished.
  auto cyc = Resolver().Resolve(&file);
  ASSERT_FALSE(cyc.ok());
  EXPECT_EQ(cyc.error().As<CycleError>()->path.size(), static_cast<size_t>(n + 1));
}

struct ReqCase {
  const char* name;
  value::Value v;
  std::vector<std::string> refs;
  std::vector<std::string> problems;
};

TEST(ParseRequisiteList, Problems) {
  using value::List;
  using value::Map;
  using value::Value;
  // The text case shows that a string already shaped like a reference is still rejected, because
  // only lists are accepted. In the mixed case entry 4 alone is well formed; the other five each
  // yield one problem under their own position.
  const ReqCase cases[] = {
      {"null", Value(), {}, {}},
      {"text", Value("package:nginx"), {}, {"expected a list of single-key maps, got string"}},
      {"map", Value(Map{{"a", Value("b")}}), {}, {"expected a list of single-key maps, got map[string]interface {}"}},
      {"mixed",
       Value(List{Value("x"), Value(Map{{"a", Value("1")}, {"b", Value("2")}}), Value(Map{{"pkg", Value(3)}}),
                  Value(Map{{"pkg", Value("")}}), Value(Map{{"package", Value("nginx")}}), Value(Map{})}),
       {"package:nginx"},
       {"entry 0: expected a single-key map, got string", "entry 1: expected exactly one key, got 2",
        "entry 2: value for key \"pkg\" must be a string, got int", "entry 3: module and name must be non-empty",
        "entry 5: expected exactly one key, got 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRequisiteList(&c.v);
    EXPECT_EQ(r.references, c.refs);
    EXPECT_EQ(r.problems, c.problems);
  }
  // A null pointer is a separate case from the null Value above, and it gives no problems either.
  EXPECT_TRUE(ParseRequisiteList(nullptr).problems.empty());
}

}  // namespace
}  // namespace zeltra::statemgmt
