// The `nftables` resource module: one rule in an existing nftables chain,
// identified by its printed text together with family, table and chain.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::nftables {

std::unique_ptr<statemgmt::Module> New();
// `nft` is the tool's absolute path ("" when missing); a null runner runs
// the real program.
std::unique_ptr<kit::BuiltinModule> NewWith(std::string nft, process::Runner* runner = nullptr);

// A rule as `nft --handle list chain` prints it.
struct RuleHandle {
  std::string text;
  int64_t handle = 0;
};
// The rules of the listed chain, in printed order, without the base
// chain's hook line.
std::vector<RuleHandle> ParseChainRules(std::string_view listing);

}  // namespace zeltra::statemgmt::stdlib::nftables
