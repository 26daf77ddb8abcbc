#pragma once
// Stopping transfer contexts without the service: the one "cancel fired" record every stop
// logs, and the tear-down of a folder's children, which the receive path and the cancels share.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/blocking_pool.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::service {

// The "cancel fired" record: "cancel fired (caller=<caller>)" with diag_tag CANCEL_FIRED, the
// reason, the task id and, when given, the session id.
void log_cancel_fired(std::string_view caller, std::string_view reason, std::string_view task_id,
                      std::string_view session_id = {});

// Deletes the partial file of an incoming file and its resume manifest. Blocking: deleting a
// partial file frees it, which for a big file takes the disk a while.
void remove_partial_and_manifest(const IncomingFileKind& file);

// Deletes a received folder's tree (nothing for an empty path) on `files`.
asio::awaitable<void> remove_received_tree(std::filesystem::path root, core::BlockingPool& files);

// Stops the present ones of the given folder children with the kind (paused ones too), deletes
// their partial files and manifests on `files`, and removes those very contexts from the table.
asio::awaitable<void> tear_down_folder_children(std::vector<std::string> child_task_ids,
                                                std::shared_ptr<TransferCtxTable> table, TerminalKind kind,
                                                core::BlockingPool& files);

}  // namespace vantorile::service
