#pragma once
// Sending one chat text (optionally quoting an earlier message) on a live session. The session's
// lock is held from the wire write until the local copy and the conversation are stored, so two
// texts of one session are stored in the order they went out.

#include <cstddef>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// UTF-8 bytes, not characters.
inline constexpr std::size_t kMaxTextBytes = 20'000;

// The payload on the wire and in the store: {"quote"?, "text"}.
nlohmann::json text_payload(const std::string& text, const std::optional<nlohmann::json>& quote);

// The new message's id. A null quote is no quote.
asio::awaitable<core::Result<std::string>> send_text(AppServicePtr service, std::string session_id, std::string text,
                                                     std::optional<nlohmann::json> quote = std::nullopt);

}  // namespace vantorile::service
