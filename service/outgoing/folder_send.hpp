#pragma once
// Offering a folder on a live session. Walking a folder can take long, so this only prepares:
// the outgoing message ("sending", zero totals), the conversation's preview and a Pending
// placeholder context that a cancel can already reach; the walk, the offer and the manifest are
// left to send_folder_offer, spawned on its own. The answer comes before the walk starts.

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"
#include "service/outgoing/file_offer.hpp"

namespace vantorile::service {

asio::awaitable<core::Result<SendResult>> send_folder(AppServicePtr service, std::string session_id,
                                                      std::string folder_path);

// The stored payload before the walk: zero totals, manifest not ready.
nlohmann::json initial_folder_payload(const std::string& folder_name, const std::string& source_path,
                                      const std::string& task_id);

}  // namespace vantorile::service
