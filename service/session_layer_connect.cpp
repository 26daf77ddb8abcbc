#include "service/session_layer.hpp"

#include "service/app_service.hpp"

// Waiting for the listener and the outbound connect of the session layer.

// g++ 12 pairs Asio's inlined coroutine-frame allocation with the class operator delete and warns
// although both come from Asio's own frame allocator (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantorile::service {

asio::awaitable<core::VoidResult> start_session_listener(AppService&) {
  co_return core::fail(core::CoreError::io(core::IoErrorKind::Unsupported, "listener not built yet"));
}

asio::awaitable<core::Result<std::string>> connect_session(AppService&, core::DeviceInfo) {
  co_return core::fail(core::CoreError::session_not_ready());
}

}  // namespace vantorile::service
