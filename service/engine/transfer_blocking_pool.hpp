#pragma once
// The blocking pool that every file read, write, sync and rename of a transfer runs on.

#include "core/async/blocking_pool.hpp"

namespace vantorile::service::engine {

// Lives for the whole process; the file work of every transfer shares it.
core::BlockingPool& transfer_blocking_pool();

}  // namespace vantorile::service::engine
