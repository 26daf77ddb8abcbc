#pragma once
// The connection type of a pool slot and the dialler that opens one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/net/tls_stream.hpp"
#include "core/session/worker_pool.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::service::engine {

using SlotStream = core::TlsStream;

// The step in which a slot writes a chunk's body and reads it.
inline constexpr std::size_t kPieceSize = 65536;

// Dials one pool slot of a session to the peer: a first dial (reconnect_for none) or the
// replacement of the slot with that index. The service hands in the session layer's dialler
// (pool_slot_dialer); tests hand in their own.
using SlotDialer = std::function<asio::awaitable<core::Result<core::SlotConnection>>(
    std::string session_id, core::DeviceInfo peer, std::uint8_t slot_index, std::optional<std::uint8_t> reconnect_for)>;

}  // namespace vantorile::service::engine
