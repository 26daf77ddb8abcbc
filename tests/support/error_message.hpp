#pragma once
// The text a failed read reports: the JSON error's own message where there is one, so a test
// compares the words a peer would see.

#include <string>

#include "core/base/error.hpp"

namespace vantorile::test {

inline std::string message(const core::CoreError& e) { return e.json_error() ? e.json_error()->message : e.display(); }

}  // namespace vantorile::test
