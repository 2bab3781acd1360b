// Interpreter internals shared by the evaluator and the built-ins.
#pragma once

#include <string>
#include <vector>

#include "pkg/starlark/starlark.h"
#include "pkg/starlark/syntax.h"

namespace zeltra::starlark {

void Resolve(File& f, const StringDict& predeclared, const FileOptions& opts);

// Evaluation failures travel as this exception inside the interpreter only;
// the API functions turn it into an Error.
struct EvalException {
  std::string msg;
  std::vector<CallFrame> stack;
  bool has_stack = false;
  Error cause;  // a host error behind the failure, kept for errors::Is
};

[[noreturn]] void Throw(std::string msg);
[[noreturn]] void ThrowWithCause(std::string msg, Error cause);

// A module's compiled file and its global slots; functions keep it alive.
struct Module {
  std::unique_ptr<File> file;
  std::vector<Value> globals;
  StringDict predeclared;
  FileOptions options;
};

struct FunctionObj : Object {
  FunctionObj() : Object(ObjType::kFunction) {}
  FuncDef* def = nullptr;
  std::shared_ptr<Module> module;
  std::vector<Value> defaults;  // per named parameter (unset when required)
  std::vector<Value> freevars;  // cells
};

struct Frame {
  Frame* parent = nullptr;
  FunctionObj* fn = nullptr;
  FuncDef* def = nullptr;
  Module* mod = nullptr;
  Value* locals = nullptr;
  const Node* pos = nullptr;
  Value ret;
};

// Thread of the current evaluation (for error stacks and limits).
extern thread_local Thread* tl_thread;

// ---- operations ----
uint64_t HashValue(const Value& v);
bool EqualValues(const Value& a, const Value& b, int depth = 0);
// Three-way comparison for ordered types; throws for unordered ones.
int CompareValues(const Value& a, const Value& b, Tok op, int depth = 0);
bool Compare(Tok op, const Value& a, const Value& b);
Value BinaryOp(Tok op, const Value& a, const Value& b);
Value UnaryOp(Tok op, const Value& a);
bool TruthOf(const Value& v);
void ReprTo(std::string& out, const Value& v, int depth = 0);
void StrTo(std::string& out, const Value& v);
std::string ReprOf(const Value& v);
std::string StrOf(const Value& v);
void FreezeValue(const Value& v);
bool IsCallable(const Value& v);
int64_t LenOf(const Value& v);  // -1 when v has no length
Value GetIndex(const Value& x, const Value& i);
void SetIndex(const Value& x, const Value& i, const Value& v);
Value GetSlice(const Value& x, const Value& lo, const Value& hi, const Value& step);
Value GetAttr(Thread& th, const Value& x, const Value& name);
void SetAttr(const Value& x, const std::string& name, const Value& v);
bool Contains(const Value& container, const Value& item);
std::vector<Value> ToVector(const Value& v, const char* what = nullptr);
void CheckMemory(uint64_t bytes);
std::string FormatFloat(double d, char conv = 'g', int prec = -1);
std::string QuoteString(std::string_view s);
std::string StringFormat(const std::string& fmt, const Value& args);  // the % operator
void CheckHashable(const Value& v);
Value DictGet(const Value& dict, const Value& key, bool* found);
void DictPut(DictObj* d, const Value& key, const Value& value);

// Mutation guards.
void CheckMutable(const Value& v, const char* verb);

// Calling.
Value CallValue(Thread& th, const Value& fn, const Value* pos, size_t npos,
                const std::pair<Value, Value>* kw, size_t nkw);
// Method lookup: null when the type has no such method.
NativeFn FindMethod(const Value& recv, std::string_view name);
// Methods take positional arguments only, except the few that document names.
void CheckMethodKeywords(NativeFn fn, const Args& a, const char* name);
std::vector<std::string> MethodNames(const Value& recv);
std::string Nearest(std::string_view want, const std::vector<std::string>& names);

// Integer helpers.
int64_t AsInt64(const Value& v, const char* what);
bool AsIndex(const Value& v, int64_t* out);

inline Value MakeBuiltin(std::string name, NativeFn fn, Value recv = Value()) {
  auto* b = new BuiltinObj();
  b->name = std::move(name);
  b->native = fn;
  b->recv = std::move(recv);
  return Value(b);
}

}  // namespace zeltra::starlark
