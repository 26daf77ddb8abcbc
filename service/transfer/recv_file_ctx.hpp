#pragma once
// The shared receive context of one file that arrives through pool slots: every slot that
// carries a part of the file holds the same one (through its transfer context).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/files/resume_manifest.hpp"
#include "service/transfer/progress.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

// The open resume manifest of a file being received, with the number of chunks (and bytes)
// done, kept beside it so progress is published without reading the file on an I/O thread.
struct RecvManifestHandle {
  explicit RecvManifestHandle(core::ResumeManifest m, std::uint64_t chunks_done = 0, std::uint64_t bytes_done = 0)
      : manifest(std::move(m)), done_chunks(chunks_done), done_bytes(bytes_done) {}
  core::ResumeManifest manifest;
  std::atomic<std::uint64_t> done_chunks;
  std::atomic<std::uint64_t> done_bytes;
};

// The sending end of a received file's progress watch.
struct RecvProgressSender {
  explicit RecvProgressSender(ProgressTx t) : tx(std::move(t)) {}
  ProgressTx tx;
};

struct RecvFileCtx {
  std::string task_id;
  std::string message_id;
  std::string session_id;
  std::string display_name;
  std::string final_name;
  std::filesystem::path partial_path;  // the ".downloading" file
  std::filesystem::path final_path;
  std::filesystem::path manifest_path;  // partial_path + ".manifest"
  std::optional<std::string> parent_task_id;
  std::shared_ptr<RecvManifestHandle> manifest;
  CancelToken cancel;
  std::shared_ptr<RecvProgressSender> progress_tx;
  SharedCounter bytes_received;
  SharedCounter last_progress_ms;
  std::shared_ptr<std::atomic<bool>> watchdog_fired;
  std::shared_ptr<SlotDeaths> slot_deaths;  // one list per task
  CancelToken ended;                        // the file is terminal or its context is gone
};

// The chunks and bytes done of an open manifest (0 where the states cannot be read); blocking.
std::shared_ptr<RecvManifestHandle> make_manifest_handle(core::ResumeManifest m);

}  // namespace vantorile::service
