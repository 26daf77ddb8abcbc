#pragma once
// Making sure a device has a row before the user's remark or flags are written to it.

#include <string_view>

#include <asio/awaitable.hpp>

namespace vantorile::service {

class AppService;

// A device the store does not know yet is copied from the discovery table. Never fails: store
// failures are logged, and a device in neither place leaves the store unchanged (the caller's
// update then changes no row).
asio::awaitable<void> ensure_device_row(AppService& service, std::string_view device_id);

}  // namespace vantorile::service
