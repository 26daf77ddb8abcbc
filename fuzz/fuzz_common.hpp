#pragma once
// What every fuzz target shares: a property check that aborts (so libFuzzer keeps the input) and
// a quiet log.

#include <cstdio>
#include <cstdlib>

#include "core/base/log.hpp"

namespace vantorile::fuzz {

[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) violated(what);
}

}  // namespace vantorile::fuzz

// Readers log what they refuse; keep the fuzzer's output readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantorile::core::log::disable_stderr();
  return 0;
}
