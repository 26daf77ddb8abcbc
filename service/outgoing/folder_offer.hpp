#pragma once
// The background half of offering a folder: walk it, store its manifest and intent, put the real
// transfer context in place of the pre-walk placeholder, send the offer and then the manifest.
// The outcome reaches the user through the store and the service events only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/app_service.hpp"
#include "service/files/folder_walk.hpp"

namespace vantorile::service {

struct FolderOfferParams {
  std::filesystem::path folder_path;
  std::string display_name;
  std::string task_id;
  std::string message_id;
  std::string session_id;
  // The placeholder's token; absent when the placeholder had already left the table.
  std::optional<core::CancellationToken> placeholder_cancel;
};

// Spawned once per folder offer; nobody waits for it.
asio::awaitable<void> send_folder_offer(AppServicePtr service, FolderOfferParams params);

// The `folder_manifest` action, three attempts after waits of 0, 2 and 5 s; the error of the last
// attempt when none got through. `label` only names the offer in the log lines. Once `cancel`
// is cancelled no further attempt goes out.
asio::awaitable<core::VoidResult> send_folder_manifest_with_retry(
    AppServicePtr service, std::string session_id, std::string task_id, std::string label, core::SystemExtra extra,
    std::optional<core::CancellationToken> cancel = std::nullopt);

inline constexpr std::chrono::milliseconds kManifestRetryWaits[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

// The retry loop itself: one attempt after each wait, logging as the manifest sender does. A
// cancel ends a wait at once and no attempt follows it (the last error, or Cancelled).
using ManifestAttempt = std::function<asio::awaitable<core::VoidResult>()>;
asio::awaitable<core::VoidResult> retry_manifest_send(ManifestAttempt attempt,
                                                      std::span<const std::chrono::milliseconds> waits,
                                                      std::string label, std::string task_id,
                                                      std::optional<core::CancellationToken> cancel = std::nullopt);

// The payloads of the offer: the one stored with the message (manifest ready) and the one the
// peer gets (manifest not ready yet, with the empty-folder count).
nlohmann::json local_folder_offer_payload(const FolderOfferParams& p, const FolderWalk& walk);
nlohmann::json wire_folder_offer_payload(const FolderOfferParams& p, const FolderWalk& walk);

}  // namespace vantorile::service
