// The `assert` namespace of test files.
#include "pkg/module/testing/assert.h"

#include "modules/sdk/starlark/sdk.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::testing {

namespace {

using Args = sl::Args;

// The failure of an assertion, led by the caller's message when there is
// one.
Error Fail(const sl::Value& msg, std::string text) {
  // With msg "total" the text becomes "total: assert.eq: want 3, got 4"; an empty msg adds no
  // prefix.
  if (msg.IsString() && !msg.StringView().empty()) return Error::New(std::string(msg.StringView()) + ": " + text);
  return Error::New(std::move(text));
}

// An omitted msg leaves the caller's value at its default, None, so leaving it out and passing
// None are the same.
Error CheckMsg(std::string_view fn, const sl::Value& msg) {
  if (msg.IsNone()) return {};
  return sl::CheckArgType(fn, "msg", msg, "string");
}

using Body = std::function<zeltra::Result<sl::Value>(sl::Thread&, const Args&)>;

sl::Value Builtin(const std::string& name, Body body) {
  // Failure texts are complete as written ("msg: assert.eq: ...").
  return sl::NewBuiltin(name, std::move(body), {.name_errors = false});
}

// An assertion that holds gives the script None.
zeltra::Result<sl::Value> Holds() { return sl::Value(); }

// Each body unpacks its arguments, checks msg and only then decides, so a msg of the wrong type is
// an error even where the assertion would hold. A failed assertion is returned as an error, which
// ends the script call it was made in unless assert.fails catches it.
std::map<std::string, sl::Value> Methods() {
  std::map<std::string, sl::Value> m;
  m["eq"] = Builtin("assert.eq", [](sl::Thread&, const Args& args) -> zeltra::Result<sl::Value> {
    sl::Value want, got, msg;
    ZELTRA_TRY(sl::UnpackArgs("assert.eq", args, {"want", "got", "msg?"}, {&want, &got, &msg}));
    ZELTRA_TRY(CheckMsg("assert.eq", msg));
    // The comparison can fail by itself; that error is passed on as it is, without the caller's
    // msg.
    ZELTRA_ASSIGN_OR_RETURN(bool eq, sl::Equal(want, got));
    if (eq) return Holds();
    return Fail(msg, "assert.eq: want " + want.Repr() + ", got " + got.Repr());
  });
  m["ne"] = Builtin("assert.ne", [](sl::Thread&, const Args& args) -> zeltra::Result<sl::Value> {
    sl::Value a, b, msg;
    ZELTRA_TRY(sl::UnpackArgs("assert.ne", args, {"a", "b", "msg?"}, {&a, &b, &msg}));
    ZELTRA_TRY(CheckMsg("assert.ne", msg));
    ZELTRA_ASSIGN_OR_RETURN(bool eq, sl::Equal(a, b));
    if (!eq) return Holds();
    return Fail(msg, "assert.ne: both " + a.Repr());
  });
  m["true"] = Builtin("assert.true", [](sl::Thread&, const Args& args) -> zeltra::Result<sl::Value> {
    sl::Value v, msg;
    ZELTRA_TRY(sl::UnpackArgs("assert.true", args, {"v", "msg?"}, {&v, &msg}));
    ZELTRA_TRY(CheckMsg("assert.true", msg));
    // Tests truth, not equality with True: 1 or a non-empty list passes, while 0, "" and None
    // fail.
    if (v.Truth()) return Holds();
    return Fail(msg, "assert.true: " + v.Repr() + " is falsy");
  });
  m["false"] = Builtin("assert.false", [](sl::Thread&, const Args& args) -> zeltra::Result<sl::Value> {
    sl::Value v, msg;
    ZELTRA_TRY(sl::UnpackArgs("assert.false", args, {"v", "msg?"}, {&v, &msg}));
    ZELTRA_TRY(CheckMsg("assert.false", msg));
    if (!v.Truth()) return Holds();
    return Fail(msg, "assert.false: " + v.Repr() + " is truthy");
  });
  m["contains"] = Builtin("assert.contains", [](sl::Thread&, const Args& args) -> zeltra::Result<sl::Value> {
    sl::Value container, item, msg;
    ZELTRA_TRY(sl::UnpackArgs("assert.contains", args, {"container", "item", "msg?"}, {&container, &item, &msg}));
    ZELTRA_TRY(CheckMsg("assert.contains", msg));
    // Strings come first because Starlark does not iterate over them; here the item is searched
    // for as a substring. An empty item is found at position 0 and so counts as contained.
    if (container.IsString()) {
      if (!item.IsString()) return Fail(msg, "assert.contains: string container needs a string item");
      if (container.StringView().find(item.StringView()) != std::string_view::npos) return Holds();
      return Fail(msg, Sprintf("assert.contains: %q not in %q", item.StringView(), container.StringView()));
    }
    auto elems = sl::Iterate(container);
    if (!elems.ok()) return Fail(msg, "assert.contains: " + container.TypeName() + " is not iterable");
    // Stops at the first equal element. A comparison that fails before one is found ends the
    // search with its error.
    for (const sl::Value& e : *elems) {
      ZELTRA_ASSIGN_OR_RETURN(bool eq, sl::Equal(e, item));
      if (eq) return Holds();
    }
    return Fail(msg, "assert.contains: " + item.Repr() + " not found in " + container.Repr());
  });
  // Holds when the call returns an error, including a failed assertion inside fn; the error's text
  // is dropped. fn is called without arguments, so a call that needs some has to be wrapped, for
  // instance in a lambda.
  m["fails"] = Builtin("assert.fails", [](sl::Thread& th, const Args& args) -> zeltra::Result<sl::Value> {
    sl::Value fn, msg;
    ZELTRA_TRY(sl::UnpackArgs("assert.fails", args, {"fn", "msg?"}, {&fn, &msg}));
    ZELTRA_TRY(CheckMsg("assert.fails", msg));
    if (!fn.Callable()) return Fail(msg, "assert.fails: argument is not callable");
    // On the test's own thread: its steps count against the same limit.
    auto r = sl::Call(th, fn, {});
    if (!r.ok()) return Holds();
    return Fail(msg, "assert.fails: expected the call to fail, but it succeeded");
  });
  // Here msg follows the name instead of leading the text: "x" gives "assert.fail: x". Without
  // msg, or with an empty one, it is "assert.fail: explicit failure".
  m["fail"] = Builtin("assert.fail", [](sl::Thread&, const Args& args) -> zeltra::Result<sl::Value> {
    sl::Value msg;
    ZELTRA_TRY(sl::UnpackArgs("assert.fail", args, {"msg?"}, {&msg}));
    ZELTRA_TRY(CheckMsg("assert.fail", msg));
    std::string text = msg.IsString() ? std::string(msg.StringView()) : "";
    return Error::New("assert.fail: " + (text.empty() ? std::string("explicit failure") : text));
  });
  return m;
}

}  // namespace

// C++ initialises a function's static variable once even when threads race for it, and Freeze runs
// before the pointer is stored, so no thread sees an unfrozen value. The object is never deleted,
// which keeps the reference valid until the process ends.
const sl::Value& AssertNamespace() {
  // Made once and frozen, so that every test thread may use it.
  static const sl::Value* ns = [] {
    auto* v = new sl::Value(sl::Value(new modules::sdk::starlark::Namespace("assert", "<assert>", Methods())));
    v->Freeze();
    return v;
  }();
  return *ns;
}

}  // namespace zeltra::module::testing
