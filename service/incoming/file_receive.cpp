#include "service/incoming/file_receive.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/files/receive_folder.hpp"
#include "core/files/resume_manifest.hpp"
#include "core/json/json_value.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/accepted_offers.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/engine_log.hpp"
#include "service/engine/progress_counters.hpp"
#include "service/engine/slot_receive.hpp"
#include "service/files/receive_paths.hpp"
#include "service/incoming/folder_child_lookup.hpp"
#include "service/incoming/folder_prepare_ahead.hpp"
#include "service/incoming/receive_watchdogs.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/ctx_teardown.hpp"

namespace vantorile::service {

using core::CoreError;
using core::Result;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<RecvFileCtx> target_from(const TransferCtx& ctx) { return recv_file_ctx_from_transfer(ctx); }

struct Planned {
  std::string display_name;
  std::string final_name;
  std::string message_id;
  std::string session_id;
  std::optional<std::string> parent_task_id;
  std::uint64_t size = 0;
  fs::path partial_path;
  fs::path final_path;
  fs::path manifest_path;
  // A folder child's, read once for its folder; a single file reads the settings.
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::uint64_t> workers;
  std::shared_ptr<TransferCtx> folder_ctx;  // a folder child's: its folder's context, as the plan found it
};

// The incoming single-file offer of the task in the session, or none.
Result<std::optional<Planned>> find_single_offer(const core::Database& store, const std::string& session_id,
                                                 const std::string& task_id) {
  auto found = store.find_incoming_file_by_task_id(session_id, task_id);
  if (!found) return core::fail(found.error());
  const std::optional<Planned> none;
  if (!*found) return none;
  {
    const core::MessageRecord& m = **found;
    const core::OfferPayload offer = core::read_stored_offer_payload(m.payload);
    if (offer.task_id != task_id || offer.is_folder || !offer.file_name) return none;
    const std::string name = *offer.file_name;
    if (auto ok = core::validate_relative_path(name); !ok) {
      engine::api_log()->warn("Rejecting single-file offer with unsafe file_name={}: {}", name, ok.error().display());
      return none;
    }
    // A name with folders in it would place the file below the target folder; only a plain
    // name is taken for a single file.
    if (!is_plain_file_name(name)) {
      engine::api_log()->warn("Rejecting single-file offer with unsafe file_name={}: {}", name,
                              "not a plain file name");
      return none;
    }
    const auto size = offer.file_size;
    if (!size) return none;
    Planned p;
    p.display_name = name;
    p.final_name = name;
    p.message_id = m.id;
    p.session_id = m.session_id;
    p.size = *size;
    return std::optional<Planned>(std::move(p));
  }
}

// A partial file in dir whose manifest names the task: its paths. (A manifest of this task that
// describes another size or chunk layout is started afresh in place; any other task's partial is
// left to whoever made it.)
std::optional<Planned> find_resumable(const fs::path& dir, const std::string& task_id, Planned p) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view suffix = ".downloading.manifest";
    if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
    // The header only: the other manifests here may belong to transfers running right now.
    auto h = core::read_resume_manifest_header(it->path());
    if (!h || h->task_id != task_id) continue;
    const std::string partial = name.substr(0, name.size() - std::string_view(".manifest").size());
    // A long name's partial file is cut: the header holds the whole name.
    p.final_name = !h->file_name.empty() && core::partial_file_name(h->file_name) == partial
                       ? h->file_name
                       : partial.substr(0, partial.size() - std::string_view(".downloading").size());
    p.partial_path = dir / partial;
    p.final_path = dir / p.final_name;
    p.manifest_path = it->path();
    return p;
  }
  return std::nullopt;
}

// Opens the manifest at the path when it describes this very transfer (task, size and chunk
// layout), else starts afresh: a new manifest and an emptied partial file, so a changed offer
// does not fail every later attempt and no stale bytes stay in the file.
Result<core::ResumeManifest> open_or_create_manifest(const Planned& p, const std::string& task_id,
                                                     std::uint64_t chunk_size, std::uint32_t workers) {
  std::error_code ec;
  if (fs::exists(p.manifest_path, ec)) {
    if (auto m = core::open_resume_manifest(p.manifest_path)) {
      if (m->task_id() == task_id && m->file_size() == p.size && m->chunk_size() == chunk_size &&
          m->chunk_count() == core::manifest_chunk_count(p.size, chunk_size)) {
        return m;
      }
      engine::api_log()->warn(
          "Resume manifest {} does not match the offer (task={} size={} chunk={}; manifest task={} size={} chunk={}); "
          "starting the file afresh",
          p.manifest_path.string(), task_id, p.size, chunk_size, m->task_id(), m->file_size(), m->chunk_size());
    }
    if (fs::exists(p.partial_path, ec)) fs::resize_file(p.partial_path, 0, ec);
  }
  return core::create_resume_manifest(p.manifest_path, task_id, p.final_name, p.size, chunk_size, workers);
}

// A folder child's entry in its folder's manifest, the folder's task and session, and the
// folder's context. Blocking.
struct FolderChildFound {
  std::string parent_id;
  std::shared_ptr<TransferCtx> folder_ctx;
  ManifestChild child;
  std::string session_id;
  std::uint32_t chunk_size = 0;
  std::uint64_t workers = 0;
};

Result<FolderChildFound> find_folder_child(const AppService& service, const core::Database& store,
                                           const std::string& task_id) {
  FolderChildFound out;
  if (auto cached = cached_folder_parent(task_id)) {
    out.parent_id = std::move(*cached);
  } else {
    auto parent = store.get_folder_parent_task_id(task_id);
    if (!parent) return core::fail(parent.error());
    if (!*parent) return core::fail(CoreError::task_not_found(task_id));
    out.parent_id = std::move(**parent);
  }
  out.folder_ctx = service.transfer_ctxs()->get(out.parent_id);
  auto found = find_folder_manifest_child(store, out.parent_id, task_id, out.folder_ctx);
  if (!found) return core::fail(found.error());
  if (!*found) {
    return core::fail(CoreError::task_not_found(fmt::format("child {} not in manifest of {}", task_id, out.parent_id)));
  }
  out.child = **found;
  auto shared = find_folder_shared(store, out.parent_id, out.folder_ctx);
  if (!shared) return core::fail(shared.error());
  out.session_id = std::move(shared->session_id);
  out.chunk_size = shared->chunk_size;
  out.workers = shared->workers;
  return out;
}

// The folder was accepted from this device on the session its manifest came on: only that
// device's slots bring its children.
bool folder_runs_with(const TransferCtx& folder_ctx, const IncomingFolderKind& folder,
                      const std::string& peer_device_id, const std::string& session_id) {
  return !peer_device_id.empty() && folder.peer_device_id == peer_device_id && session_id == folder_ctx.session_id;
}

// A folder child's plan: its entry, its accepted folder and where it goes. Blocking.
Result<Planned> plan_folder_child(const AppService& service, const core::Database& store, const std::string& task_id,
                                  const std::string& peer_device_id) {
  auto found = find_folder_child(service, store, task_id);
  if (!found) return core::fail(found.error());
  const std::string& parent_id = found->parent_id;
  const auto& pctx = found->folder_ctx;
  if (!pctx) return core::fail(CoreError::task_not_found(fmt::format("folder parent {} not accepted", parent_id)));
  if (load_state(*pctx).is_terminal()) {
    return core::fail(
        CoreError::task_not_found(fmt::format("folder parent {} already terminal — late worker rejected", parent_id)));
  }
  const IncomingFolderKind* folder = pctx->incoming_folder();
  if (folder == nullptr)
    return core::fail(CoreError::task_not_found(fmt::format("ctx for {} is not RecvFolder", parent_id)));
  if (!folder_runs_with(*pctx, *folder, peer_device_id, found->session_id)) {
    return core::fail(
        CoreError::task_not_found(fmt::format("folder {} was not accepted from device {}", parent_id, peer_device_id)));
  }
  const std::string& rel = found->child.relative_path;
  if (auto ok = core::validate_relative_path(rel); !ok) {
    engine::api_log()->warn("Rejecting folder child with unsafe relative_path={}: {}", rel, ok.error().display());
    return core::fail(ok.error());
  }
  Planned plan;
  plan.final_path = folder->root_path / fs::path(rel);
  plan.final_name = plan.final_path.filename().string();
  plan.partial_path = core::partial_file_path(plan.final_path);
  plan.manifest_path = fs::path(plan.partial_path.string() + ".manifest");
  plan.display_name = rel;
  plan.size = found->child.size;
  plan.message_id = pctx->message_id;
  plan.session_id = found->session_id;
  plan.parent_task_id = parent_id;
  plan.chunk_size = found->chunk_size;
  plan.workers = found->workers;
  plan.folder_ctx = pctx;
  return plan;
}

// The planned file's folder and resume manifest, with its chunking from the settings. Blocking.
Result<std::shared_ptr<RecvManifestHandle>> open_planned_manifest(const AppService& service, const Planned& plan,
                                                                  const std::string& task_id,
                                                                  std::optional<std::uint32_t> workers_hint) {
  std::error_code ec;
  if (plan.parent_task_id) {
    fs::create_directories(plan.partial_path.parent_path(), ec);
    if (ec)
      return core::fail(
          CoreError::file_write_failed(fmt::format("Failed to create folder child dir: {}", ec.message())));
  }
  if (fs::exists(plan.final_path, ec) && !fs::exists(plan.partial_path, ec)) {
    return core::fail(CoreError::task_not_found(fmt::format("task {} already finalized", task_id)));
  }
  const std::uint64_t chunk_size = plan.chunk_size ? *plan.chunk_size : service.chunk_size_setting();
  const std::uint64_t chunks = core::manifest_chunk_count(plan.size, chunk_size);
  std::uint64_t workers = workers_hint   ? *workers_hint
                          : plan.workers ? *plan.workers
                                         : service.parallel_workers_setting();
  workers = std::clamp<std::uint64_t>(workers, 1, std::max<std::uint64_t>(1, chunks));
  const auto w32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(workers, 255));
  auto m = open_or_create_manifest(plan, task_id, chunk_size, w32);
  if (!m) return core::fail(m.error());
  return make_manifest_handle(std::move(*m));
}

// One preparation at a time per task: slots of the same file arrive together, and two parallel
// preparations would each reserve a name and leave a second partial file and manifest behind.
struct PrepareLocks {
  std::mutex m;
  std::map<std::pair<const AppService*, std::string>, std::weak_ptr<core::AsyncMutex>> locks;
};

}  // namespace

// One preparation at a time per task: slots of the same file arrive together, and two parallel
// preparations would each reserve a name and leave a second partial file and manifest behind.
std::shared_ptr<core::AsyncMutex> recv_prepare_lock(const AppService* service, const std::string& task_id) {
  auto locks = service->recv_prepare_locks().lock();
  for (auto it = locks->begin(); it != locks->end();) {
    it = it->second.expired() ? locks->erase(it) : std::next(it);
  }
  auto& weak = (*locks)[task_id];
  auto lock = weak.lock();
  if (!lock) {
    lock = std::make_shared<core::AsyncMutex>();
    weak = lock;
  }
  return lock;
}

namespace {

class ServiceRecvEnv : public engine::RecvSlotEnv {
 public:
  ServiceRecvEnv(AppServicePtr s, std::shared_ptr<core::WorkerPool> pool, core::SharedSlot slot,
                 std::string peer_device_id)
      : service_(std::move(s)),
        pool_(std::move(pool)),
        slot_(std::move(slot)),
        peer_device_id_(std::move(peer_device_id)),
        loop_cancel_(pool_->cancel.child_token()) {}
  // Makes this loop the slot's owner and stops the loop that owned it before. A re-attached
  // slot is live again even if the old loop's end got to it first.
  asio::awaitable<void> claim_slot(bool revive) {
    std::optional<core::CancellationToken> previous;
    {
      auto g = co_await slot_->lock();
      epoch_ = ++g->loop_epoch;
      if (revive) {
        g->state = core::SlotState::Idle;
        g->job.reset();
      }
      previous = std::exchange(g->loop_cancel, loop_cancel_);
    }
    if (previous) previous->cancel();
  }
  const core::CancellationToken& pool_cancel() const override { return loop_cancel_; }
  asio::awaitable<Result<std::shared_ptr<RecvFileCtx>>> prepare_file(const core::BeginFile& b,
                                                                     const ManifestOpened& opened) override {
    co_return co_await prepare_recv_file(service_, b.task_id, b.num_workers, peer_device_id_, opened);
  }
  asio::awaitable<void> finalize_if_complete(std::shared_ptr<RecvFileCtx> f) override {
    // A folder's child is finished beside the slot's next file: its rename and roll-up are no
    // business of the next child's, which would otherwise wait for them.
    if (f->parent_task_id) {
      core::spawn_logged(service_->executor(), finalize_recv_file_if_complete(service_, std::move(f)),
                         "finalize_recv_file_if_complete");
      co_return;
    }
    co_await finalize_recv_file_if_complete(service_, std::move(f));
  }
  asio::awaitable<void> abort_fatal_local(std::shared_ptr<RecvFileCtx> f, std::string code) override {
    co_await abort_recv_task_fatal_local(service_, std::move(f), std::move(code));
  }
  asio::awaitable<void> mark_interrupted(std::shared_ptr<RecvFileCtx> f, std::string code) override {
    co_await mark_recv_task_interrupted_with_code(service_, std::move(f), std::move(code));
  }
  void notify_admission() override { service_->admission()->notify.notify_one(); }
  asio::awaitable<bool> finished_here(const core::BeginFile& b) override {
    co_return co_await recv_task_finished(service_, pool_->session_id, b.task_id, b.file_size, peer_device_id_);
  }
  // A loop that no longer owns its slot changes nothing of it.
  asio::awaitable<void> slot_take_file(const core::BeginFile& b, core::CancellationToken token) override {
    auto g = co_await slot_->lock();
    if (g->loop_epoch != epoch_) co_return;
    g->state = core::SlotState::Busy;
    g->job = core::SlotJob{b.task_id, std::move(token), b.file_seq, b.worker_id, b.num_workers};
  }
  asio::awaitable<void> slot_file_ended() override {
    auto g = co_await slot_->lock();
    if (g->loop_epoch != epoch_) co_return;
    g->state = core::SlotState::Idle;
    g->job.reset();
  }
  asio::awaitable<void> slot_release_dying() override {
    auto g = co_await slot_->lock();
    if (g->loop_epoch != epoch_) co_return;
    if (g->state == core::SlotState::Idle || g->state == core::SlotState::Busy) {
      g->state = core::SlotState::Dead;
      g->writer.reset();
    }
  }
  asio::awaitable<void> slot_shutdown() override {
    auto g = co_await slot_->lock();
    if (g->loop_epoch != epoch_) co_return;
    g->state = core::SlotState::Dead;
    g->writer.reset();
  }

 private:
  AppServicePtr service_;
  std::shared_ptr<core::WorkerPool> pool_;
  core::SharedSlot slot_;
  std::string peer_device_id_;           // the device the slot's connection authenticated as
  core::CancellationToken loop_cancel_;  // this loop's stop: the pool's, or a later re-attach
  std::uint64_t epoch_ = 0;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Renames without ever replacing what is at `to` (file_exists then).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
  // A file system without the flag: a look first, then the plain rename.
  std::error_code ec;
  if (fs::exists(to, ec)) return std::make_error_code(std::errc::file_exists);
  fs::rename(from, to, ec);
  return ec;
}

// Makes the folder's entries durable; failures are ignored. Blocking.
void flush_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The folders its children were renamed into, each flushed once. Blocking.
void flush_folder_dirs(IncomingFolderKind& folder) {
  std::set<fs::path> dirs;
  {
    std::lock_guard lk(folder.unflushed_dirs_mutex);
    dirs.swap(folder.unflushed_dirs);
  }
  for (const auto& d : dirs) flush_dir(d);
}

}  // namespace

namespace {

// The device a live context's data comes from.
std::string_view ctx_peer_device(const TransferCtx& ctx) {
  if (const IncomingFileKind* f = ctx.incoming_file()) return f->peer_device_id;
  if (const IncomingFolderKind* f = ctx.incoming_folder()) return f->peer_device_id;
  return {};
}

}  // namespace

namespace {

using PreparedTarget = Result<std::shared_ptr<RecvFileCtx>>;

// The target of the task's live context, if any. A live context serves only the device its
// transfer runs with: another device's data is refused.
std::optional<PreparedTarget> live_target(const AppService& service, const std::string& task_id,
                                          const std::string& peer_device_id) {
  auto ctx = service.transfer_ctxs()->get(task_id);
  if (!ctx) return std::nullopt;
  if (ctx->incoming_file() != nullptr && (peer_device_id.empty() || ctx_peer_device(*ctx) != peer_device_id)) {
    engine::api_log()->warn("Refusing data for task {} from device {}: the transfer runs with another device", task_id,
                            peer_device_id);
    return PreparedTarget(core::fail(CoreError::task_not_found(task_id)));
  }
  if (auto t = target_from(*ctx)) return PreparedTarget(std::move(t));
  return std::nullopt;
}

// Data lands only for a single file this device accepted from this very device.
asio::awaitable<std::optional<AcceptedOffer>> accepted_from(AppService& service, const std::string& task_id,
                                                            const std::string& peer_device_id) {
  std::optional<AcceptedOffer> accepted;
  auto g = co_await service.accepted_offers()->lock();
  auto it = g->find(task_id);
  if (it != g->end() && !peer_device_id.empty() && it->second.peer_device_id == peer_device_id) accepted = it->second;
  co_return accepted;
}

// A single file's plan: its stored offer, then in its target folder the partial file to resume or
// a free name.
asio::awaitable<Result<Planned>> plan_single_file(const AppServicePtr& service, const std::string& task_id,
                                                  const std::string& peer_device_id, const AcceptedOffer& accepted) {
  auto& store = *service->store();
  const std::string offer_session = accepted.session_id;
  auto single = co_await service->run_blocking(
      [&store, &offer_session, &task_id] { return find_single_offer(store, offer_session, task_id); });
  if (!single) co_return core::fail(single.error());
  if (!*single) co_return core::fail(CoreError::task_not_found(task_id));
  Planned plan = std::move(**single);
  std::optional<fs::path> chosen = accepted.target_dir;
  // Accepted in an earlier run of the program: the folder it went to then was kept in the store.
  if (!chosen) {
    const AcceptedFolderMatch same_peer = [&peer_device_id](const core::AcceptedFolder& f) {
      return f.peer_device_id == peer_device_id;
    };
    chosen = co_await stored_target_dir(*service, task_id, same_peer);
  }
  const fs::path dir = chosen ? *chosen : fs::path(service->get_receive_dir());
  co_return co_await service->run_blocking([&]() -> Result<Planned> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (auto r = find_resumable(dir, task_id, plan)) return std::move(*r);
    auto reserved = unique_incoming_path(dir, plan.final_name);
    if (!reserved) return core::fail(reserved.error());
    Planned p = plan;
    p.partial_path = reserved->partial_path;
    p.final_name = reserved->name;
    p.final_path = dir / reserved->name;
    p.manifest_path = fs::path(reserved->partial_path.string() + ".manifest");
    return p;
  });
}

// A child made ahead: its plan and its open manifest, for the slot that takes it.
struct MadeChild final : ChildMadeAhead {
  MadeChild(Planned p, std::shared_ptr<RecvManifestHandle> m) : plan(std::move(p)), manifest(std::move(m)) {}
  Planned plan;
  std::shared_ptr<RecvManifestHandle> manifest;
};

// A coming child's manifest and empty partial file, made as its own preparation would make them
// (one chunk's worth at most: a larger child's layout waits for its sender), the open manifest
// kept in `made`. False once the folder has stopped; what this call made is then taken away
// again. Blocking.
bool make_folder_child_ahead(const AppService& service, const std::shared_ptr<TransferCtx>& folder_ctx,
                             const std::string& task_id, std::shared_ptr<ChildMadeAhead>& made) {
  if (folder_stopped(*folder_ctx)) return false;
  auto plan = plan_folder_child(service, *service.store(), task_id, folder_ctx->incoming_folder()->peer_device_id);
  if (!plan) return true;  // the child's own preparation says why
  const std::uint64_t chunk_size = plan->chunk_size ? *plan->chunk_size : service.chunk_size_setting();
  if (plan->size == 0 || plan->size > chunk_size) return true;
  std::error_code ec;
  const bool had_manifest = fs::exists(plan->manifest_path, ec);
  auto opened = open_planned_manifest(service, *plan, task_id, std::nullopt);
  if (!opened) return true;
  const int fd = ::open(plan->partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool made_partial = fd >= 0;
  const bool partial_there = made_partial || errno == EEXIST;
  if (made_partial) ::close(fd);
  if (!folder_stopped(*folder_ctx)) {
    // Kept without its folder's context: what is kept must not keep the folder alive.
    plan->folder_ctx.reset();
    if (partial_there) made = std::make_shared<MadeChild>(std::move(*plan), std::move(*opened));
    return true;
  }
  // Stopped meanwhile: its cancel may have cleared the folder before these were made.
  if (made_partial) fs::remove(plan->partial_path, ec);
  if (!had_manifest) (void)core::remove_resume_manifest(plan->manifest_path);
  return false;
}

// The folder's next children made ready beside the one just prepared.
void prepare_children_after(const AppServicePtr& service, const std::shared_ptr<TransferCtx>& folder_ctx,
                            const std::string& task_id) {
  prepare_folder_children_ahead(*service->blocking_pool(), folder_ctx, task_id,
                                [service, folder_ctx](const std::string& id, std::shared_ptr<ChildMadeAhead>& kept) {
                                  return make_folder_child_ahead(*service, folder_ctx, id, kept);
                                });
}

// The child as the work ahead made and kept it, while its folder still runs with this device and
// its files are still there; otherwise its preparation goes the usual way. No blocking work.
std::shared_ptr<MadeChild> take_made_child(const AppService& service, const std::string& task_id,
                                           const std::string& peer_device_id) {
  const auto parent = cached_folder_parent(task_id);
  if (!parent) return nullptr;
  const auto folder_ctx = service.transfer_ctxs()->get(*parent);
  auto made = std::static_pointer_cast<MadeChild>(take_child_made_ahead(folder_ctx, task_id));
  if (!made) return nullptr;
  // What the plan checked that can have changed since.
  if (folder_stopped(*folder_ctx) ||
      !folder_runs_with(*folder_ctx, *folder_ctx->incoming_folder(), peer_device_id, made->plan.session_id)) {
    return nullptr;
  }
  struct stat st {};
  if (::fstat(made->manifest->manifest.fd(), &st) != 0 || st.st_nlink == 0) return nullptr;
  made->plan.folder_ctx = folder_ctx;
  return made;
}

// The new context of the planned file in the table, unless another slot's came first, with its
// first progress and, once per installed context, its watchdogs.
PreparedTarget install_recv_ctx(const AppServicePtr& service, const std::string& task_id,
                                const std::string& peer_device_id, const Planned& plan,
                                const std::shared_ptr<RecvManifestHandle>& handle) {
  TransferProgressPayload first{task_id, handle->done_chunks.load(), handle->manifest.chunk_count(),
                                handle->done_bytes.load(), plan.size};
  auto progress = std::make_shared<RecvProgressSender>(engine::ProgressTx(first));
  if (!plan.parent_task_id) service->emit_event(ServiceEvent{service_event::TransferProgress{first}});

  IncomingFileParams params;
  params.task_id = task_id;
  params.message_id = plan.message_id;
  params.session_id = plan.session_id;
  params.parent_task_id = plan.parent_task_id;
  params.peer_device_id = peer_device_id;
  params.display_name = plan.display_name;
  params.final_name = plan.final_name;
  params.manifest = handle;
  params.manifest_bytes_done = handle->done_bytes.load();
  params.partial_path = plan.partial_path;
  params.final_path = plan.final_path;
  params.manifest_path = plan.manifest_path;
  params.progress_tx = progress;
  auto ctx = new_incoming_file(std::move(params));
  // Another slot may have prepared the same task meanwhile: its context wins.
  auto stored = service->transfer_ctxs()->insert_unless(ctx, [](const TransferCtx& existing) {
    return existing.incoming_file() != nullptr && !load_state(existing).is_terminal();
  });
  auto t = target_from(*stored);
  if (!t) return core::fail(CoreError::task_not_found(task_id));
  if (t->last_progress_ms && t->last_progress_ms->load() == 0) t->last_progress_ms->store(core::now_unix_ms());
  // The guard and the watcher come once per installed context, not per preparing slot.
  if (stored == ctx) spawn_recv_watchdogs(service, t);
  return t;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<RecvFileCtx>>> prepare_recv_file(
    AppServicePtr service, std::string task_id, std::optional<std::uint32_t> workers_hint, std::string peer_device_id,
    engine::RecvSlotEnv::ManifestOpened opened_hook) {
  if (auto t = live_target(*service, task_id, peer_device_id)) co_return std::move(*t);
  const auto lock = recv_prepare_lock(service.get(), task_id);
  auto prepare_guard = co_await lock->lock();
  // Another slot of the task may have prepared it while this one waited.
  if (auto t = live_target(*service, task_id, peer_device_id)) co_return std::move(*t);
  // A single file whose context has ended is being torn down (a cancel forgets its acceptance and
  // removes its files next): a late BeginFile must not make its manifest again.
  if (auto ended = service->transfer_ctxs()->get(task_id); ended && ended->incoming_file() != nullptr &&
                                                           !ended->incoming_file()->parent_task_id &&
                                                           load_state(*ended).is_terminal()) {
    co_return core::fail(CoreError::task_not_found(fmt::format("task {} has ended", task_id)));
  }
  const std::optional<AcceptedOffer> accepted = co_await accepted_from(*service, task_id, peer_device_id);
  Result<Planned> plan = core::fail(CoreError::task_not_found(task_id));
  Result<std::shared_ptr<RecvManifestHandle>> opened = core::fail(CoreError::task_not_found(task_id));
  if (accepted) {
    plan = co_await plan_single_file(service, task_id, peer_device_id, *accepted);
    if (!plan) co_return core::fail(plan.error());
    const Planned& p = *plan;
    opened = co_await service->run_blocking(
        [&service, &p, &task_id, &workers_hint] { return open_planned_manifest(*service, p, task_id, workers_hint); });
  } else if (auto made = take_made_child(*service, task_id, peer_device_id)) {
    // Made ahead: the manifest is open, only the slot's listing and its partial file's opening
    // are left (a few calls on files just written, in the page cache).
    const std::shared_ptr<TransferCtx> folder_ctx = made->plan.folder_ctx;
    if (opened_hook) opened_hook(made->manifest->manifest, made->plan.partial_path);
    plan = std::move(made->plan);
    opened = std::move(made->manifest);
    prepare_children_after(service, folder_ctx, task_id);
  } else {
    // One file of a folder accepted on this session: the store's answers, the checks and the
    // manifest in one trip to the pool; a folder of small files is mostly this trip.
    const core::Database& store = *service->store();
    std::shared_ptr<TransferCtx> folder_ctx;
    plan = co_await service->run_blocking([&]() -> Result<Planned> {
      auto p = plan_folder_child(*service, store, task_id, peer_device_id);
      if (!p) return p;
      folder_ctx = p->folder_ctx;
      claim_folder_child(folder_ctx, task_id);
      opened = open_planned_manifest(*service, *p, task_id, workers_hint);
      if (opened && opened_hook) opened_hook((*opened)->manifest, p->partial_path);
      return p;
    });
    if (!plan) co_return core::fail(plan.error());
    if (opened) prepare_children_after(service, folder_ctx, task_id);
  }
  if (!opened) co_return core::fail(opened.error());
  co_return install_recv_ctx(service, task_id, peer_device_id, *plan, *opened);
}

namespace {

// The child's outcome in its folder; a later word on the same child replaces its first. True
// when this is the child's first settlement.
bool record_child_result(IncomingFolderKind& folder, const std::string& child_task_id, bool succeeded,
                         std::uint64_t bytes) {
  std::lock_guard lk(folder.child_results_mutex);
  auto& entry = folder.child_results[child_task_id];
  const bool first_time = !entry.settled;
  if (entry.settled) {
    if (entry.succeeded) {
      folder.succeeded_files.fetch_sub(1);
      folder.bytes_succeeded.fetch_sub(entry.bytes_received);
    } else {
      folder.failed_files.fetch_sub(1);
    }
  }
  entry.settled = true;
  entry.succeeded = succeeded;
  entry.bytes_received = succeeded ? bytes : 0;
  if (succeeded) {
    folder.succeeded_files.fetch_add(1);
    folder.bytes_succeeded.fetch_add(bytes);
  } else {
    folder.failed_files.fetch_add(1);
  }
  return first_time;
}

FolderStats folder_stats_now(const IncomingFolderKind& folder, std::uint64_t now) {
  FolderStats stats;
  stats.succeeded_files = folder.succeeded_files.load();
  stats.failed_files = folder.failed_files.load();
  stats.succeeded_folders = folder.succeeded_folders.load();
  stats.failed_folders = folder.failed_folders.load();
  stats.bytes_succeeded = folder.bytes_succeeded.load();
  stats.started_at_ms = folder.started_at_ms;
  stats.finished_at_ms = now;
  return stats;
}

// The folder's last child settled: its folders flushed, its statistics and status stored, the
// window and the peer told, and a clean folder's context dropped.
asio::awaitable<void> close_recv_folder(const AppServicePtr& service, const std::shared_ptr<TransferCtx>& ctx,
                                        IncomingFolderKind* folder, const std::string& folder_task_id,
                                        std::uint32_t settled) {
  const std::uint64_t now = core::now_unix_ms();
  folder->finished_at_ms.store(now);
  const FolderStats stats = folder_stats_now(*folder, now);
  const bool clean = stats.failed_files == 0;
  co_await service->run_blocking([&service, &ctx, &stats, &folder, &clean] {
    flush_folder_dirs(*folder);
    persist_folder_stats(*service->store(), ctx->message_id, stats);
    finalize_incoming_message(*service->store(), service->event_tx(), ctx->message_id, ctx->session_id,
                              folder->folder_name, folder->root_path,
                              clean ? core::MessageStatus::Completed : core::MessageStatus::Interrupted,
                              clean ? std::nullopt : std::optional<std::string_view>(codes::kFolderChildFailed));
  });
  TransferProgressPayload done{folder_task_id, folder->total_bytes, folder->total_bytes, folder->total_bytes,
                               folder->total_bytes};
  service->emit_event(ServiceEvent{service_event::TransferProgress{done}});
  engine::api_log()->info(
      "Folder transfer {} complete: {} ({} of {}: children settled successfully or with preserved partials)",
      folder_task_id, folder->root_path.string(), settled, folder->total_files);
  (void)co_await service->session_manager()->send_system_action(ctx->session_id, core::SystemAction::FolderComplete,
                                                                folder_task_id);
  if (clean) {
    engine::api_log()->info(
        "Folder rollup completed cleanly; pruning ctx from transfers map (no resume path expected) "
        "diag_tag=FOLDER_CTX_PRUNED_ON_COMPLETED parent_tid={} succeeded_files={} failed_files={} total_children={}",
        folder_task_id, stats.succeeded_files, stats.failed_files, folder->total_files);
    service->transfer_ctxs()->remove_if_same(ctx);
  } else {
    engine::api_log()->info(
        "Folder rollup ended with failures; retaining ctx in transfers map so in-flight slot redials and `继续` retry "
        "can resume diag_tag=FOLDER_CTX_RETAINED_INTERRUPTED parent_tid={} final_status=interrupted succeeded_files={} "
        "failed_files={} total_children={}",
        folder_task_id, stats.succeeded_files, stats.failed_files, folder->total_files);
  }
}

}  // namespace

asio::awaitable<void> roll_up_recv_folder(AppServicePtr service, std::string folder_task_id, std::string child_task_id,
                                          bool succeeded, std::uint64_t bytes) {
  auto ctx = service->transfer_ctxs()->get(folder_task_id);
  if (!ctx) co_return;
  IncomingFolderKind* folder = ctx->incoming_folder();
  if (folder == nullptr) co_return;
  if (!record_child_result(*folder, child_task_id, succeeded, bytes)) co_return;
  const std::uint32_t settled = folder->settled_children.fetch_add(1) + 1;
  if (folder->total_files == 0) {
    engine::api_log()->error(
        "BUG: RecvFolder {} has total_children=0 but child {} is settling — manifest race slipped past Fix A (frontend "
        "manifest_ready gate) and Fix B (find_folder_offer guard). Refusing to finalize to avoid premature completion.",
        folder_task_id, child_task_id);
    co_return;
  }
  if (settled < folder->total_files) co_return;
  if (!enter_terminal(*ctx, TerminalKind::Completed)) co_return;
  co_await close_recv_folder(service, ctx, folder, folder_task_id, settled);
}

namespace {

// A received file, claimed for finishing: its own context (now terminal) and its folder's.
struct ClaimedFile {
  std::shared_ptr<TransferCtx> own;
  std::shared_ptr<TransferCtx> parent;
};

// Claims the file when every chunk is done and its folder, if any, is still live; empty when
// there is nothing to finish (or another caller claimed it).
asio::awaitable<std::optional<ClaimedFile>> claim_complete_file(const AppServicePtr& service,
                                                                const std::shared_ptr<RecvFileCtx>& file) {
  const core::ResumeManifest& m = file->manifest->manifest;
  auto complete = co_await service->run_blocking([&m] { return core::manifest_is_complete(m); });
  if (!complete || !*complete) co_return std::nullopt;
  ClaimedFile claimed;
  if (file->parent_task_id) {
    claimed.parent = service->transfer_ctxs()->get(*file->parent_task_id);
    if (!claimed.parent || load_state(*claimed.parent).is_terminal()) {
      engine::api_log()->info("finalize_recv_file_if_complete: parent {} already terminal; skipping child {} finalize",
                              *file->parent_task_id, file->task_id);
      co_return std::nullopt;
    }
  }
  claimed.own = service->transfer_ctxs()->get(file->task_id);
  if (!claimed.own || !enter_terminal(*claimed.own, TerminalKind::Completed)) co_return std::nullopt;
  co_return claimed;
}

// A rename refused across volumes: a copy, synced, then the partial file goes. The error's text
// when it fails. Blocking.
std::optional<std::string> copy_across_volumes(const RecvFileCtx& file, const fs::path& partial,
                                               const fs::path& final_path) {
  std::error_code ec;
  fs::copy_file(partial, final_path, fs::copy_options::none, ec);
  if (!ec) fs::remove(partial, ec);
  if (ec) {
    engine::api_log()->error("Pool recv {} cross-device copy fallback failed: {}", file.task_id, ec.message());
    return ec.message();
  }
  // The copy is new data: it is synced before the file counts as received.
  if (const int fd = ::open(final_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
  engine::api_log()->info("Pool recv {} cross-device fallback succeeded: {}", file.task_id, final_path.string());
  return std::nullopt;
}

// Gives the partial file its final name, or a free numbered one when that is taken (updating
// `final_path`), and drops its manifest; the error's text when it cannot. Blocking.
std::optional<std::string> give_final_name(const AppService& service, const RecvFileCtx& file,
                                           IncomingFolderKind* folder, fs::path& final_path) {
  // No flush of the data here: every chunk was synced before its acknowledgement, and one more
  // sync of a clean file still costs the disk a cache flush per file.
  const fs::path& partial = file.partial_path;
  const auto move_to = [&](const fs::path& to) {
    if (!service.config().rename_file) return rename_no_replace(partial, to);
    std::error_code taken;
    if (fs::exists(to, taken)) return std::make_error_code(std::errc::file_exists);
    return service.config().rename_file(partial, to);
  };
  std::error_code ec = move_to(final_path);
  // A file of that name appeared while this one was received (the user's own, or one a
  // resumed partial's name now collides with): it stays, and this one takes a free name.
  if (ec == std::errc::file_exists) {
    const fs::path dir = final_path.parent_path();
    const std::string wanted = final_path.filename().string();
    for (std::uint32_t n = 1; n <= kMaxNumberedName && ec == std::errc::file_exists; ++n) {
      const fs::path candidate = dir / numbered_file_name(wanted, n);
      std::error_code probe;
      if (fs::exists(fs::path(candidate.string() + ".downloading"), probe)) continue;
      ec = move_to(candidate);
      if (!ec || ec == std::errc::cross_device_link) final_path = candidate;
    }
    engine::api_log()->info("Pool recv {}: {} already exists; the file is saved as {}", file.task_id, wanted,
                            final_path.filename().string());
  }
  if (ec == std::errc::cross_device_link) {
    if (auto failed = copy_across_volumes(file, partial, final_path)) return failed;
  } else if (ec) {
    engine::api_log()->error("Pool recv finalize rename failed for {}: {}", file.task_id, ec.message());
    return ec.message();
  } else {
    engine::api_log()->info("Pool recv {} complete: {}", file.task_id, final_path.string());
  }
  if (folder != nullptr) {
    std::lock_guard lk(folder->unflushed_dirs_mutex);
    folder->unflushed_dirs.insert(final_path.parent_path());
  } else {
    flush_dir(final_path.parent_path());
  }
  // In the same trip: an unlink is file-system work, no business of an I/O thread.
  (void)core::remove_resume_manifest(file.manifest_path);
  return std::nullopt;
}

// The file under its final name: its folder's roll-up, or its message completed.
asio::awaitable<void> report_received(const AppServicePtr& service, const std::shared_ptr<RecvFileCtx>& file,
                                      const fs::path& final_path) {
  const core::ResumeManifest& m = file->manifest->manifest;
  if (file->parent_task_id) {
    co_await roll_up_recv_folder(service, *file->parent_task_id, file->task_id, true, m.file_size());
    co_return;
  }
  const std::string saved_name = final_path.filename().string();
  co_await service->run_blocking([&service, &file, &final_path, &saved_name] {
    if (!finalize_incoming_message(*service->store(), service->event_tx(), file->message_id, file->session_id,
                                   saved_name, final_path, core::MessageStatus::Completed, std::nullopt)) {
      update_status_and_emit(*service->store(), service->event_tx(), file->message_id, file->session_id,
                             core::MessageStatus::Completed);
    }
  });
  TransferProgressPayload done{file->task_id, m.chunk_count(), m.chunk_count(), m.file_size(), m.file_size()};
  service->emit_event(ServiceEvent{service_event::TransferProgress{done}});
}

// The file could not take its name: nothing of it stays, and its folder or its message and the
// peer learn of the failure.
asio::awaitable<void> report_unnamed(const AppServicePtr& service, const std::shared_ptr<RecvFileCtx>& file) {
  remove_quietly(file->partial_path);
  (void)core::remove_resume_manifest(file->manifest_path);
  if (file->parent_task_id) {
    co_await roll_up_recv_folder(service, *file->parent_task_id, file->task_id, false, 0);
    co_return;
  }
  co_await service->run_blocking([&service, &file] {
    update_status_with_error_and_emit(*service->store(), service->event_tx(), file->message_id, file->session_id,
                                      core::MessageStatus::Failed, codes::kFileWriteFailed, codes::kFileWriteFailed);
  });
  FileResponsePayload resp{file->task_id, file->session_id, false,
                           true,          std::nullopt,     std::string(codes::kFileWriteFailed)};
  service->emit_event(ServiceEvent{service_event::FileResponse{resp}});
  (void)co_await service->session_manager()->send_system_action(
      file->session_id, core::SystemAction::FileError, file->task_id, core::file_error_extra(codes::kFileWriteFailed));
}

}  // namespace

asio::awaitable<void> finalize_recv_file_if_complete(AppServicePtr service, std::shared_ptr<RecvFileCtx> file) {
  auto claimed = co_await claim_complete_file(service, file);
  if (!claimed) co_return;
  IncomingFolderKind* folder = claimed->parent ? claimed->parent->incoming_folder() : nullptr;
  // The file ends here either way: no later data is taken for it, and its folder goes.
  if (!file->parent_task_id) co_await forget_accepted_offer(*service, file->task_id);
  fs::path final_path = file->final_path;
  auto failed = co_await service->run_blocking(
      [&service, &file, folder, &final_path] { return give_final_name(*service, *file, folder, final_path); });
  if (!failed) {
    co_await report_received(service, file, final_path);
  } else {
    co_await report_unnamed(service, file);
  }
  service->transfer_ctxs()->remove_if_same(claimed->own);
  // A folder's child wakes nobody: the admission waits for the folder.
  if (!failed && file->parent_task_id) co_return;
  service->admission()->notify.notify_one();
}

asio::awaitable<void> finalize_resumed_recv_file(AppServicePtr service, std::shared_ptr<TransferCtx> ctx) {
  if (!ctx || ctx->incoming_file() == nullptr || !load_state(*ctx).is_active()) co_return;
  auto file = target_from(*ctx);
  if (!file || !file->manifest) co_return;
  co_await finalize_recv_file_if_complete(std::move(service), std::move(file));
}

asio::awaitable<void> abort_recv_task_fatal_local(AppServicePtr service, std::shared_ptr<RecvFileCtx> file,
                                                  std::string code) {
  remove_quietly(file->partial_path);
  (void)core::remove_resume_manifest(file->manifest_path);
  if (auto ctx = service->transfer_ctxs()->get(file->task_id)) {
    (void)enter_terminal(*ctx, TerminalKind::Failed);
    engine::api_log()->info(
        "cancel fired (caller=abort_recv_task_fatal_local self-failure) diag_tag=CANCEL_FIRED "
        "reason=recv_fatal_local_io "
        "task_id={}",
        file->task_id);
    ctx->cancel.cancel();
    service->transfer_ctxs()->remove_if_same(ctx);
  }
  const core::SystemExtra fields = core::file_error_extra(code);
  if (!file->parent_task_id) {
    co_await forget_accepted_offer(*service, file->task_id);
    co_await service->run_blocking([&service, &file, &code] {
      update_status_with_error_and_emit(*service->store(), service->event_tx(), file->message_id, file->session_id,
                                        core::MessageStatus::Failed, code, code);
    });
    (void)co_await service->session_manager()->send_system_action(file->session_id, core::SystemAction::FileError,
                                                                  file->task_id, fields);
    co_return;
  }
  auto parent = service->transfer_ctxs()->get(*file->parent_task_id);
  if (!parent || parent->incoming_folder() == nullptr) co_return;
  const IncomingFolderKind* folder = parent->incoming_folder();
  std::vector<std::string> siblings;
  for (const auto& child : folder->child_task_ids) {
    if (child != file->task_id) siblings.push_back(child);
  }
  co_await tear_down_folder_children(std::move(siblings), service->transfer_ctxs(), TerminalKind::Failed,
                                     *service->blocking_pool());
  co_await remove_received_tree(folder->root_path, *service->blocking_pool());
  (void)enter_terminal(*parent, TerminalKind::Failed);
  engine::api_log()->info(
      "cancel fired (caller=abort_recv_task_fatal_local folder-child fatal cascades to parent) diag_tag=CANCEL_FIRED "
      "reason=folder_parent_fatal_local_cascade task_id={}",
      parent->task_id);
  parent->cancel.cancel();
  co_await service->run_blocking([&service, &parent, &code] {
    update_status_with_error_and_emit(*service->store(), service->event_tx(), parent->message_id, parent->session_id,
                                      core::MessageStatus::Failed, code, code);
  });
  (void)co_await service->session_manager()->send_system_action(parent->session_id, core::SystemAction::FileError,
                                                                parent->task_id, fields);
  service->transfer_ctxs()->remove_if_same(parent);
}

namespace {

// This side's id of the peer device's live session (the first one still running), or empty.
asio::awaitable<std::string> live_session_of_device(core::SessionManager& manager, const std::string& device_id) {
  std::string found;
  auto map = co_await manager.session_map().read();
  for (const auto& [id, handle] : *map) {
    auto s = co_await handle->lock();
    if (s->peer.id != device_id) continue;
    if (!s->cancel_token.is_cancelled()) co_return id;
    if (found.empty()) found = id;
  }
  co_return found;
}

}  // namespace

asio::awaitable<bool> recv_task_finished(AppServicePtr service, std::string session_id, std::string task_id,
                                         std::uint64_t file_size, std::string peer_device_id) {
  // Being finished right now: its context stays in the table until its status is written.
  if (auto ctx = service->transfer_ctxs()->get(task_id); ctx && ctx->incoming_file() != nullptr) {
    co_return load_state(*ctx) == TransferState::terminal(TerminalKind::Completed) &&
        ctx_peer_device(*ctx) == peer_device_id;
  }
  const std::string completed(core::message_status_text(core::MessageStatus::Completed));
  // The incoming file message of `task` on the session is completed (and names that size).
  auto message_completed = [&](const std::string& task, std::optional<std::uint64_t> size) -> asio::awaitable<bool> {
    auto found = co_await service->run_blocking(
        [&service, &session_id, &task] { return service->store()->find_incoming_file_by_task_id(session_id, task); });
    if (!found || !*found || (*found)->status != completed) co_return false;
    if (!size) co_return true;
    co_return core::read_stored_offer_payload((*found)->payload).file_size == size;
  };
  auto parent = co_await service->run_blocking(
      [&service, &task_id] { return service->store()->get_folder_parent_task_id(task_id); });
  if (!parent) co_return false;
  if (!*parent) co_return co_await message_completed(task_id, file_size);
  if (auto pctx = service->transfer_ctxs()->get(**parent)) {
    IncomingFolderKind* folder = pctx->incoming_folder();
    if (folder == nullptr || folder->peer_device_id != peer_device_id) co_return false;
    std::lock_guard lk(folder->child_results_mutex);
    auto it = folder->child_results.find(task_id);
    co_return it != folder->child_results.end() && it->second.settled && it->second.succeeded;
  }
  // The folder is over: completed means every child arrived.
  co_return co_await message_completed(**parent, std::nullopt);
}

asio::awaitable<std::uint64_t> peer_restart_generation(AppService& service, const std::string& device_id) {
  auto states = co_await service.peer_conn_states()->read();
  auto it = states->find(device_id);
  co_return it == states->end() ? 0 : it->second.generation;
}

asio::awaitable<std::string> recv_pool_session_id(AppService& service, const std::string& session_id,
                                                  const std::string& peer_device_id) {
  if (co_await service.session_manager()->get_session(session_id)) co_return session_id;
  if (peer_device_id.empty()) co_return session_id;
  std::string own = co_await live_session_of_device(*service.session_manager(), peer_device_id);
  co_return own.empty() ? session_id : own;
}

asio::awaitable<void> install_recv_pool_slot(AppServicePtr service, std::string session_id, std::uint8_t slot_index,
                                             core::SlotConnection stream, std::string peer_device_id) {
  // The peer's restart generation, by the device the slot came from (a redial is checked against
  // it): the slot names the session by the peer's own id, which is no session of this side.
  if (peer_device_id.empty()) {
    if (auto session = co_await service->session_manager()->get_session(session_id)) {
      auto g = co_await session->lock();
      peer_device_id = g->peer.id;
    }
  }
  const std::uint64_t generation = co_await peer_restart_generation(*service, peer_device_id);
  // A slot the peer dialled names the session by the peer's own id; the pool is filed under this
  // side's id of it, which this side's pause, resume and teardown use.
  const std::string own_id = co_await recv_pool_session_id(*service, session_id, peer_device_id);
  // Read before the table's lock: the store is not called with a mutex held or on this thread.
  const TransferTuning tuning = co_await service->run_blocking([&service] { return service->load_transfer_tuning(); });
  std::shared_ptr<core::WorkerPool> pool;
  {
    auto& sm = *service->session_manager();
    auto lk = sm.recv_pools().lock();
    auto it = lk->find(own_id);
    if (it == lk->end()) {
      pool = core::make_worker_pool(own_id, tuning, generation);
      lk->emplace(own_id, pool);
      engine::api_log()->info("Created receiver-side WorkerPool for session {} generation={} with base={} cap={}",
                              own_id, generation, tuning.pool_base_workers, pool->cap());
    } else {
      pool = it->second;
    }
  }
  core::PoolSlot record;
  record.slot_index = slot_index;
  record.state = core::SlotState::Idle;
  record.writer = std::move(stream);
  record.connected_at_ms = core::now_unix_ms();
  record.generation = pool->generation;
  core::CancellationToken ended;
  record.loop_ended = ended;
  auto slot = co_await core::push_slot(*pool, std::move(record));
  core::SlotConnection taken;
  {
    auto g = co_await slot->lock();
    taken = std::move(g->writer);
  }
  if (!taken) {
    engine::api_log()->warn(
        "install_recv_pool_slot: slot writer absent (session={} slot={}) — this should be impossible after the "
        "add_slot race fix; investigate",
        session_id, slot_index);
    ended.cancel();
    co_return;
  }
  core::spawn_logged(service->executor(),
                     run_pool_recv_slot(std::move(taken), service, pool, slot, slot_index, session_id, false,
                                        std::move(peer_device_id), std::move(ended)),
                     "run_pool_recv_slot");
}

void drop_recv_pools(const AppService& service) {
  auto& sm = *service.session_manager();
  auto lk = sm.recv_pools().lock();
  for (auto& [id, pool] : *lk) pool->cancel.cancel();
  lk->clear();
}

bool drop_recv_pool(const AppService& service, const std::string& session_id) {
  auto& sm = *service.session_manager();
  auto lk = sm.recv_pools().lock();
  auto it = lk->find(session_id);
  if (it == lk->end()) return false;
  it->second->cancel.cancel();
  lk->erase(it);
  return true;
}

std::shared_ptr<core::WorkerPool> find_recv_pool(const AppService& service, const std::string& session_id) {
  auto& sm = *service.session_manager();
  auto lk = sm.recv_pools().lock();
  auto it = lk->find(session_id);
  return it == lk->end() ? nullptr : it->second;
}

asio::awaitable<void> run_pool_recv_slot(core::SlotConnection stream, AppServicePtr service,
                                         std::shared_ptr<core::WorkerPool> pool, core::SharedSlot slot,
                                         std::uint8_t slot_index, std::string session_id, bool reattached,
                                         std::string peer_device_id, core::CancellationToken ended) {
  ServiceRecvEnv env(service, pool, slot, std::move(peer_device_id));
  co_await env.claim_slot(reattached);
  auto r = co_await engine::pool_recv_slot_loop(*stream, session_id, slot_index, env);
  stream.reset();
  ended.cancel();
  if (!r) {
    if (reattached) {
      engine::api_log()->warn("reattach pool_recv_slot_loop ended with error on session={} slot={}: {}", session_id,
                              slot_index, r.error().display());
    } else {
      engine::api_log()->warn("pool_recv_slot_loop ended with error on session={} slot={}: {}", session_id, slot_index,
                              r.error().display());
    }
  }
}

}  // namespace vantorile::service
