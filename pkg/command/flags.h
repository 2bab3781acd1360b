// Command-line flags: typed values, flag sets and the parser that reads
// "--name value", "--name=value", "-n value", "-nvalue", "-abc" and "--".
//
// The error texts are part of every program's interface ("unknown flag:
// --x", "flag needs an argument: --x", "invalid argument \"x\" for \"--n\"
// flag: ..."), so they are kept exactly as the programs document them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::command {

// Returned by Parse when -h/--help is given but no help flag is defined, and
// by a command that wants its help printed instead of running.
extern const errors::Error ErrHelp;

// The value behind one flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores one occurrence of the flag.
  virtual errors::Error Set(std::string_view text) = 0;
  // The current value as the help text shows it.
  virtual std::string String() const = 0;
  // "string", "bool", "int", "int32", "int64", "uint", "uint64", "float64",
  // "duration", "count", "stringSlice", "stringArray", "stringToString".
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string name;
  std::string shorthand;  // one character or empty
  std::string usage;
  std::shared_ptr<FlagValue> value;
  std::string def_value;         // the value's text when it was defined
  std::string no_opt_def_value;  // value taken when given without one ("true" for bools)
  bool changed = false;          // given on the command line (or Set)
  bool hidden = false;
  bool required = false;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definers. The *Var forms store into the caller's variable, which must
  // outlive the flag set; the others return storage owned by the set.
  // A name already defined is left alone (the first definition wins).
  void StringVar(std::string* p, std::string_view name, std::string_view shorthand, std::string def,
                 std::string_view usage);
  void BoolVar(bool* p, std::string_view name, std::string_view shorthand, bool def, std::string_view usage);
  void IntVar(int* p, std::string_view name, std::string_view shorthand, int def, std::string_view usage);
  void Int32Var(int32_t* p, std::string_view name, std::string_view shorthand, int32_t def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def, std::string_view usage);
  void UintVar(unsigned* p, std::string_view name, std::string_view shorthand, unsigned def, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, std::string_view shorthand, uint64_t def,
                 std::string_view usage);
  void Float64Var(double* p, std::string_view name, std::string_view shorthand, double def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::string_view shorthand,
                   std::chrono::nanoseconds def, std::string_view usage);
  // Each occurrence adds one; "--name=3" sets 3; "-vvv" gives 3.
  void CountVar(int* p, std::string_view name, std::string_view shorthand, std::string_view usage);
  // Each occurrence is split as one CSV record and appended; the first
  // occurrence replaces the default.
  void StringSliceVar(std::vector<std::string>* p, std::string_view name, std::string_view shorthand,
                      std::vector<std::string> def, std::string_view usage);
  // Each occurrence is appended whole (no splitting).
  void StringArrayVar(std::vector<std::string>* p, std::string_view name, std::string_view shorthand,
                      std::vector<std::string> def, std::string_view usage);
  // "k=v,k2=v2" per occurrence; the first occurrence replaces the default.
  void StringToStringVar(std::map<std::string, std::string>* p, std::string_view name, std::string_view shorthand,
                         std::map<std::string, std::string> def, std::string_view usage);

  std::string* String(std::string_view name, std::string_view shorthand, std::string def, std::string_view usage);
  bool* Bool(std::string_view name, std::string_view shorthand, bool def, std::string_view usage);
  int* Int(std::string_view name, std::string_view shorthand, int def, std::string_view usage);
  int32_t* Int32(std::string_view name, std::string_view shorthand, int32_t def, std::string_view usage);
  int64_t* Int64(std::string_view name, std::string_view shorthand, int64_t def, std::string_view usage);
  unsigned* Uint(std::string_view name, std::string_view shorthand, unsigned def, std::string_view usage);
  uint64_t* Uint64(std::string_view name, std::string_view shorthand, uint64_t def, std::string_view usage);
  double* Float64(std::string_view name, std::string_view shorthand, double def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::string_view shorthand, std::chrono::nanoseconds def,
                                     std::string_view usage);
  int* Count(std::string_view name, std::string_view shorthand, std::string_view usage);
  std::vector<std::string>* StringSlice(std::string_view name, std::string_view shorthand,
                                        std::vector<std::string> def, std::string_view usage);
  std::vector<std::string>* StringArray(std::string_view name, std::string_view shorthand,
                                        std::vector<std::string> def, std::string_view usage);
  std::map<std::string, std::string>* StringToString(std::string_view name, std::string_view shorthand,
                                                     std::map<std::string, std::string> def,
                                                     std::string_view usage);

  // A flag of the caller's own type.
  void Var(std::shared_ptr<FlagValue> value, std::string_view name, std::string_view shorthand,
           std::string_view usage);

  // Shares an existing flag (used to inherit persistent flags). Skipped when
  // the name is taken; the shorthand is dropped when it is taken.
  void AddFlag(std::shared_ptr<Flag> flag);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  bool Has(std::string_view name) const { return Lookup(name) != nullptr; }
  // True when the flag was given; false for an unknown name.
  bool Changed(std::string_view name) const;
  // Sets the flag as if given on the command line.
  errors::Error Set(std::string_view name, std::string_view value);

  errors::Error MarkRequired(std::string_view name);
  errors::Error MarkHidden(std::string_view name);

  // Typed reads by name; fail for an unknown name or another type.
  Result<std::string> GetString(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<int> GetInt(std::string_view name) const;
  Result<int32_t> GetInt32(std::string_view name) const;
  Result<int64_t> GetInt64(std::string_view name) const;
  Result<unsigned> GetUint(std::string_view name) const;
  Result<uint64_t> GetUint64(std::string_view name) const;
  Result<double> GetFloat64(std::string_view name) const;
  Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  Result<int> GetCount(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  Result<std::vector<std::string>> GetStringArray(std::string_view name) const;
  Result<std::map<std::string, std::string>> GetStringToString(std::string_view name) const;

  // Flags sorted by name.
  std::vector<std::shared_ptr<Flag>> Sorted() const;
  // Flags in definition order.
  const std::vector<std::shared_ptr<Flag>>& All() const { return flags_; }
  bool HasAvailable() const;  // any flag that is not hidden

  // The help block: one aligned line per visible flag, sorted by name.
  std::string Usages() const;

  // Parses the command line. Positional arguments (also those after "--")
  // are collected in Args(). Flags and arguments may be interleaved.
  errors::Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // Number of positional arguments before "--", or -1 when there was none.
  int ArgsLenAtDash() const { return args_len_at_dash_; }

 private:
  template <class T, class V>
  T* Owned(std::unique_ptr<T> storage);
  void Define(std::shared_ptr<FlagValue> value, std::string_view name, std::string_view shorthand,
              std::string_view usage, std::string no_opt = "");
  errors::Error SetFlag(Flag& flag, std::string_view value);
  errors::Error ParseLong(const std::string& s, std::vector<std::string>& rest, size_t& i);
  errors::Error ParseShort(const std::string& s, std::vector<std::string>& rest, size_t& i);
  template <class T>
  Result<T> Get(std::string_view name, std::string_view type) const;

  std::vector<std::shared_ptr<Flag>> flags_;
  std::vector<std::shared_ptr<void>> storage_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
};

}  // namespace zeltra::command
