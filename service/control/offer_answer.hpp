#pragma once
// The receiving device's answer to a file or folder offer. A decline only tells the peer. An
// acceptance may have to wait in the admission queue; otherwise it checks the target folder and
// the free space of the volume the file goes to, lays out a folder's tree with its transfer
// context or records the single file's acceptance (session and target folder), and only then
// tells the peer `file_accept`. Should that message not go out, what the acceptance prepared is
// undone.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/accepted_offers.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// Headroom every accepted file must leave on its volume.
inline constexpr std::uint64_t kAcceptDiskMargin = 10ull * 1024 * 1024;

// The system action that carries the answer (send_system_action in the product).
using AnswerSender = std::function<asio::awaitable<core::VoidResult>(std::string session_id, core::SystemAction action,
                                                                     std::string task_id)>;

asio::awaitable<core::VoidResult> respond_to_file(AppServicePtr service, std::string session_id, std::string task_id,
                                                  bool accept, std::optional<std::filesystem::path> target_dir,
                                                  AnswerSender send_answer = {});

// Free bytes of the volume holding `folder` (the service's query; the largest value when unknown).
std::uint64_t free_bytes_at(const AppService& service, const std::filesystem::path& folder);

}  // namespace vantorile::service
