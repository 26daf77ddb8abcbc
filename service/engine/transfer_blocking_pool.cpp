#include "service/engine/transfer_blocking_pool.hpp"

namespace vantorile::service::engine {

core::BlockingPool& transfer_blocking_pool() {
  static core::BlockingPool pool(4);
  return pool;
}

}  // namespace vantorile::service::engine
