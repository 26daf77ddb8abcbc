#pragma once
// The resume manifest kept beside a partially received file: its geometry and one state byte per
// chunk, so an interrupted transfer goes on with the chunks still missing.
//
// File layout: a 512-byte header (little-endian), then one state byte per chunk at 512 + index.
// All failures are FileWriteFailed. One ResumeManifest is shared by every slot worker of a file
// without a lock: each operation reads or writes at an explicit offset (pread/pwrite) and each
// worker only touches its own run of chunks. The calls block; run them on the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace vantorile::core {

inline constexpr std::size_t kManifestHeaderLen = 512;
inline constexpr std::array<std::uint8_t, 4> kManifestMagic = {'V', 'N', 'T', 'M'};
inline constexpr std::uint16_t kManifestVersion = 1;

inline constexpr std::uint8_t kChunkPending = 0;
inline constexpr std::uint8_t kChunkInFlight = 1;
inline constexpr std::uint8_t kChunkDone = 2;
// What get_chunk_state reports for a stored byte above kChunkDone.
inline constexpr std::uint8_t kChunkUnknown = 255;

struct ManifestHeader {
  std::uint16_t version = kManifestVersion;
  std::uint16_t header_len = kManifestHeaderLen;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::uint32_t num_workers = 0;
  std::uint32_t chunks_per_worker = 0;
  std::uint64_t created_at = 0;  // Unix seconds
  std::array<std::uint8_t, 32> reserved{};
  std::string file_name;
  std::string task_id;

  bool operator==(const ManifestHeader&) const = default;
};

// ceil(file_size / chunk_size), and 1 for an empty file. chunk_size must not be 0.
std::uint64_t manifest_chunk_count(std::uint64_t file_size, std::uint64_t chunk_size);

// Bytes of chunk `index` of a file: chunk_size, or the rest of the file for the last chunk
// (0 past the end). chunk_size must not be 0.
std::uint64_t manifest_chunk_length(std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t index);

// The consecutive run of chunks that worker `worker_id` of `num_workers` carries: the first
// (chunk_count mod num_workers) workers take one chunk more. Refuses num_workers 0 and a worker
// id not below num_workers.
struct WorkerChunkRun {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  bool operator==(const WorkerChunkRun&) const = default;
};
[[nodiscard]] Result<WorkerChunkRun> worker_chunk_run(std::uint64_t chunk_count, std::uint32_t num_workers,
                                                      std::uint32_t worker_id);

// Decodes a header (magic checked, nothing else): "manifest header too short",
// "manifest magic mismatch".
[[nodiscard]] Result<ManifestHeader> parse_manifest_header(std::span<const std::uint8_t> bytes);

// The 512 header bytes of a header record (file name and task id cut to 256 and 64 bytes).
std::array<std::uint8_t, kManifestHeaderLen> build_manifest_header(const ManifestHeader& header);

[[nodiscard]] Result<ManifestHeader> read_resume_manifest_header(const std::filesystem::path& path);

class ResumeManifest {
 public:
  ResumeManifest(ResumeManifest&& other) noexcept;
  ResumeManifest& operator=(ResumeManifest&& other) noexcept;
  ResumeManifest(const ResumeManifest&) = delete;
  ResumeManifest& operator=(const ResumeManifest&) = delete;
  ~ResumeManifest();  // closes the file

  const ManifestHeader& header() const { return header_; }
  std::uint64_t file_size() const { return header_.file_size; }
  std::uint64_t chunk_size() const { return header_.chunk_size; }
  std::uint64_t chunk_count() const { return header_.chunk_count; }
  std::uint32_t num_workers() const { return header_.num_workers; }
  const std::string& task_id() const { return header_.task_id; }
  const std::string& file_name() const { return header_.file_name; }
  int fd() const { return fd_; }

 private:
  ResumeManifest(ManifestHeader header, int fd) : header_(std::move(header)), fd_(fd) {}
  friend Result<ResumeManifest> create_resume_manifest(const std::filesystem::path&, std::string_view, std::string_view,
                                                       std::uint64_t, std::uint64_t, std::uint32_t);
  friend Result<ResumeManifest> open_resume_manifest(const std::filesystem::path&);
  friend Result<ManifestHeader> read_resume_manifest_header(const std::filesystem::path&);

  ManifestHeader header_;
  int fd_ = -1;
};

// Creates (or truncates) the manifest with every chunk pending; creates missing parent folders.
// Nothing is flushed. Refuses chunk_size 0 and num_workers 0.
[[nodiscard]] Result<ResumeManifest> create_resume_manifest(const std::filesystem::path& path, std::string_view task_id,
                                                            std::string_view file_name, std::uint64_t file_size,
                                                            std::uint64_t chunk_size, std::uint32_t num_workers);

// Opens an existing manifest, checks its header and turns every in-flight chunk back to pending
// (rewriting the state area, unflushed, when one changed). Refuses a header whose chunk size is 0
// or whose chunk count does not match its sizes.
[[nodiscard]] Result<ResumeManifest> open_resume_manifest(const std::filesystem::path& path);

// The header of a manifest, read without opening it for writing: finding the manifest of a task
// among others must not touch the chunk states of transfers that are running. Checks the header
// as open_resume_manifest does.
[[nodiscard]] Result<ManifestHeader> read_resume_manifest_header(const std::filesystem::path& path);

// Deletes the file; a path that does not exist (or cannot be looked up) is a success.
[[nodiscard]] VoidResult remove_resume_manifest(const std::filesystem::path& path);

// Positioned I/O that loops until the whole range is done ("pread eof", "pwrite zero",
// "pread: {}", "pwrite: {}").
[[nodiscard]] VoidResult manifest_read_at(const ResumeManifest& m, std::uint64_t offset, std::span<std::uint8_t> out);
[[nodiscard]] VoidResult manifest_write_at(const ResumeManifest& m, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes);

// State of one chunk; a stored value above 2 reads as 255. Refuses an index past the chunk count.
[[nodiscard]] Result<std::uint8_t> get_chunk_state(const ResumeManifest& m, std::uint64_t chunk_index);
// Writes one state byte (0, 1 or 2), unflushed. Refuses an index past the chunk count and any
// other state value, so nothing is ever written outside the state area.
[[nodiscard]] VoidResult set_chunk_state(const ResumeManifest& m, std::uint64_t chunk_index, std::uint8_t state);
// fdatasync of the manifest ("manifest sync_data: {}").
[[nodiscard]] VoidResult sync_resume_manifest(const ResumeManifest& m);

[[nodiscard]] Result<std::vector<std::uint8_t>> read_chunk_states(const ResumeManifest& m);
[[nodiscard]] Result<std::uint64_t> manifest_chunks_done(const ResumeManifest& m);
[[nodiscard]] Result<std::uint64_t> manifest_bytes_done(const ResumeManifest& m);
[[nodiscard]] Result<bool> manifest_is_complete(const ResumeManifest& m);

// The chunks of that worker's run that are not done, ascending (see worker_chunk_run).
[[nodiscard]] Result<std::vector<std::uint64_t>> pending_chunks_for_worker(const ResumeManifest& m,
                                                                           std::uint32_t num_workers,
                                                                           std::uint32_t worker_id);

}  // namespace vantorile::core
