#include "service/control/offer_answer.hpp"

#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/db/database.hpp"
#include "core/files/receive_folder.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/engine_log.hpp"
#include "service/files/receive_paths.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/outgoing/admission_queue.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

struct FolderLayout {
  fs::path root;
  std::string name;
  std::uint32_t created = 0;
  std::uint32_t failed = 0;
};

core::Result<FolderLayout> lay_out_folder(const fs::path& base, const FolderOffer& offer) {
  auto name = unique_folder_path(base, offer.folder_name);
  if (!name)
    return core::fail(
        CoreError::file_write_failed(fmt::format("Failed to create folder dir: {}", name.error().display())));
  FolderLayout l;
  l.name = *name;
  l.root = base / *name;
  std::error_code ec;
  fs::create_directories(l.root, ec);
  if (ec) return core::fail(CoreError::file_write_failed(fmt::format("Failed to create folder dir: {}", ec.message())));
  for (const auto& entry : offer.empty_dirs) {
    const fs::path rel(entry);
    bool suspicious = rel.is_absolute() || rel.has_root_path();
    for (const auto& part : rel) suspicious = suspicious || part == "..";
    if (suspicious) {
      engine::api_log()->warn("Skipping suspicious empty_dir entry: {}", entry);
      ++l.failed;
      continue;
    }
    const fs::path dir = l.root / rel;
    fs::create_directories(dir, ec);
    if (ec) {
      engine::api_log()->warn("Failed to create empty dir {}: {}", dir.string(), ec.message());
      ++l.failed;
    } else {
      ++l.created;
    }
  }
  return l;
}

// The offer's failure, marked on this side and sent to the peer as its file_error code; gives
// the failure back.
asio::awaitable<CoreError> refuse_at_accept(AppService& service, const std::string& session_id,
                                            const std::string& task_id, const std::string& message_id, CoreError err) {
  const ErrorCodeMessage cm = error_code_and_message(err);
  engine::api_log()->warn("Refusing accepted offer task_id={}: {}", task_id, err.display());
  co_await service.run_blocking([&service, &message_id, &session_id, &cm] {
    update_status_with_error_and_emit(*service.store(), service.event_tx(), message_id, session_id,
                                      core::MessageStatus::Failed, cm.code, cm.message);
  });
  (void)co_await service.session_manager()->send_system_action(session_id, core::SystemAction::FileError, task_id,
                                                               core::file_error_extra(cm.code));
  co_return err;
}

}  // namespace

std::uint64_t free_bytes_at(const AppService& service, const fs::path& folder) {
  std::optional<std::uint64_t> free = service.config().free_space ? service.config().free_space(folder) : std::nullopt;
  return free.value_or(std::numeric_limits<std::uint64_t>::max());
}

namespace {

asio::awaitable<std::optional<CoreError>> offer_refusal(AppService& service, const OfferedFile& offered,
                                                        const std::optional<fs::path>& target_dir) {
  if (!offered.name.empty() && !is_plain_file_name(offered.name)) {
    co_return CoreError::file_write_failed(
        fmt::format("rejected file name: {} cannot be a file name here", core::quoted_path_text(offered.name)));
  }
  const fs::path dir = target_dir ? *target_dir : fs::path(service.get_receive_dir());
  auto usable = co_await service.run_blocking([&dir] { return core::check_receive_folder(dir); });
  if (!usable) co_return usable.error();
  const std::uint64_t free = co_await service.run_blocking([&service, &target_dir] {
    const std::uint64_t receive_free = service.storage_paths()->ensure_receive_dir();
    return target_dir ? free_bytes_at(service, *target_dir) : receive_free;
  });
  const std::uint64_t needed = offered.file_size > std::numeric_limits<std::uint64_t>::max() - kAcceptDiskMargin
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : offered.file_size + kAcceptDiskMargin;
  if (free < needed) co_return CoreError::insufficient_disk_space(needed, free);
  co_return std::nullopt;
}

// One answer to an offer on its way.
struct Answer {
  AppService& service;
  const std::string& session_id;
  const std::string& task_id;
  const std::optional<fs::path>& target_dir;
  const AnswerSender& send_answer;
  std::string peer_device_id;
};

asio::awaitable<core::Result<std::string>> peer_device_of(AppService& service, const std::string& session_id) {
  auto session = co_await service.session_manager()->get_session(session_id);
  if (!session) co_return core::fail(CoreError::session_not_ready());
  auto g = co_await session->lock();
  co_return g->peer.id;
}

// A chosen folder must be one, or be made.
core::VoidResult ensure_target_dir(const std::optional<fs::path>& target_dir) {
  if (!target_dir) return {};
  std::error_code ec;
  if (fs::exists(*target_dir, ec)) {
    if (!fs::is_directory(*target_dir, ec)) {
      return core::fail(
          CoreError::file_write_failed(fmt::format("save-as target {} is not a directory", target_dir->string())));
    }
  } else if (fs::create_directories(*target_dir, ec); ec) {
    return core::fail(CoreError::file_write_failed(
        fmt::format("save-as target {} not writable: {}", target_dir->string(), ec.message())));
  }
  return {};
}

// What would fail once the data comes is refused now, on both sides: a name this system cannot
// hold, a folder that takes no files, too little space on the volume the data really goes to
// (headroom counted in). Gives the folder offer when the offer is one.
asio::awaitable<core::Result<std::optional<FolderOffer>>> check_accepted_offer(Answer& a) {
  AppService& service = a.service;
  const std::string& session_id = a.session_id;
  const std::string& task_id = a.task_id;
  auto found = co_await service.run_blocking(
      [&service, &session_id, &task_id] { return find_file_message_by_task(service, session_id, task_id); });
  if (!found) co_return core::fail(found.error());
  if (*found) {
    const OfferedFile& offered = **found;
    if (auto refused = co_await offer_refusal(service, offered, a.target_dir)) {
      CoreError err = co_await refuse_at_accept(service, session_id, task_id, offered.message_id, std::move(*refused));
      co_return core::fail(std::move(err));
    }
  }
  auto folder = co_await service.run_blocking(
      [&service, &session_id, &task_id] { return resolve_folder_offer(service, session_id, task_id); });
  if (!folder && folder.error().is(core::CoreErrorKind::FileWriteFailed) && *found) {
    CoreError err = co_await refuse_at_accept(service, session_id, task_id, (*found)->message_id, folder.error());
    co_return core::fail(std::move(err));
  }
  co_return folder;
}

asio::awaitable<core::VoidResult> accept_folder(Answer& a, const FolderOffer& offer) {
  AppService& service = a.service;
  const fs::path base = a.target_dir ? *a.target_dir : fs::path(service.get_receive_dir());
  auto layout = co_await service.run_blocking([&base, &offer] { return lay_out_folder(base, offer); });
  if (!layout) co_return core::fail(layout.error());
  auto ctx = new_incoming(a.task_id, offer.message_id, a.session_id, layout->name, layout->root, offer.file_size,
                          offer.child_task_ids, static_cast<std::uint32_t>(offer.empty_dirs.size()));
  if (auto* f = ctx->incoming_folder()) {
    f->peer_device_id = a.peer_device_id;
    f->succeeded_folders.store(layout->created);
    f->failed_folders.store(layout->failed);
  }
  service.transfer_ctxs()->insert(ctx);
  auto sent = co_await a.send_answer(a.session_id, core::SystemAction::FileAccept, a.task_id);
  if (!sent) {
    // The peer does not know of the acceptance: nothing of it may stay behind.
    (void)enter_terminal(*ctx, TerminalKind::Failed);
    ctx->cancel.cancel();
    service.transfer_ctxs()->remove_if_same(ctx);
    const fs::path root = layout->root;
    co_await service.run_blocking([&root] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    notify_admission(service);
  }
  co_return sent;
}

// The file goes to the chosen folder, else to the receive folder of this moment: its partial
// file lives there, so it goes on there even when the setting changes later.
asio::awaitable<core::VoidResult> accept_file(Answer& a) {
  AppService& service = a.service;
  const std::string& session_id = a.session_id;
  const std::string& task_id = a.task_id;
  const fs::path file_dir = a.target_dir ? *a.target_dir : fs::path(service.get_receive_dir());
  co_await record_accepted_offer(service, session_id, a.peer_device_id, task_id, file_dir);
  auto sent = co_await a.send_answer(session_id, core::SystemAction::FileAccept, task_id);
  if (!sent) {
    auto g = co_await service.accepted_offers()->lock();
    if (auto it = g->find(task_id); it != g->end() && it->second.session_id == session_id) g->erase(it);
    co_return sent;
  }
  // Kept beyond this run: after a restart the task still counts as accepted here, and the file
  // goes on where its partial file is.
  const core::AcceptedFolder kept{session_id, a.peer_device_id, file_dir};
  auto stored = co_await service.run_blocking(
      [&service, &task_id, &kept] { return core::keep_accepted_folder(*service.store(), task_id, kept); });
  if (!stored) {
    engine::api_log()->warn("Keeping the acceptance of task {} failed: {}", task_id, stored.error().display());
  }
  co_return sent;
}

}  // namespace

asio::awaitable<core::VoidResult> respond_to_file(AppServicePtr service, std::string session_id, std::string task_id,
                                                  bool accept, std::optional<fs::path> target_dir,
                                                  AnswerSender send_answer) {
  if (!send_answer) {
    auto manager = service->session_manager();
    send_answer = [manager](std::string sid, core::SystemAction action, std::string task) {
      return manager->send_system_action(std::move(sid), action, std::move(task));
    };
  }
  auto peer = co_await peer_device_of(*service, session_id);
  if (!peer) co_return core::fail(peer.error());
  Answer a{*service, session_id, task_id, target_dir, send_answer, std::move(*peer)};
  if (!accept) {
    // A declined offer (also a retried one) ends its task: an acceptance kept from before goes.
    co_await forget_accepted_offer(*service, task_id, a.peer_device_id);
    co_return co_await send_answer(session_id, core::SystemAction::FileReject, task_id);
  }
  // Accepted again (a retry after an interruption) without naming a folder: the file goes on in
  // the folder it was accepted into the first time (chosen, or the receive folder then), where its
  // partial file is.
  if (!target_dir) target_dir = co_await kept_target_dir(*service, task_id, a.peer_device_id);
  if (co_await service->run_blocking([&service] { return admission_limit_reached(*service); })) {
    (void)co_await queue_for_admission(*service, QueuedAdmission::receiver(session_id, task_id, target_dir));
    co_return core::VoidResult{};
  }
  if (auto made = ensure_target_dir(target_dir); !made) co_return made;
  auto folder = co_await check_accepted_offer(a);
  if (!folder) co_return core::fail(folder.error());
  if (*folder) co_return co_await accept_folder(a, **folder);
  co_return co_await accept_file(a);
}

}  // namespace vantorile::service
