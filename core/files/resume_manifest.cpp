/*
 * Keeps the progress of a partly received file on disk: a fixed header with the transfer's
 * geometry, followed by one state byte per chunk. Creating or opening a manifest yields an object
 * that owns the descriptor, and the free functions reach the state bytes through it with
 * positioned reads and writes. A header from disk is accepted only when its chunk count agrees
 * with its sizes, because index checks and buffer sizes rest on that count. Workers derive their
 * share of chunks by arithmetic alone, so they need no shared table. State changes are not forced
 * to disk until sync_resume_manifest runs.
 */
#include "core/files/resume_manifest.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/byte_order.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::core {

namespace {

// The text fields follow the reserved bytes without a gap: 48 + 32 = 80, 80 + 256 = 336, and the
// task id ends at 336 + 64 = 400. The rest of the 512 bytes stays zero. Parser and builder share
// these offsets, so moving one makes manifests already on disk read wrongly.
constexpr std::size_t kFileNameOffset = 80;
constexpr std::size_t kFileNameLen = 256;
constexpr std::size_t kTaskIdOffset = 336;
constexpr std::size_t kTaskIdLen = 64;
constexpr std::size_t kReservedOffset = 48;

std::string os_message(int err) { return IoError::from_errno(err).message; }

CoreError failed(std::string text) { return CoreError::file_write_failed(std::move(text)); }

// A text that fills its field completely has no terminating zero, so the scan must stop at len as
// well.
std::string zero_padded_text(const std::uint8_t* at, std::size_t len) {
  std::size_t end = 0;
  while (end < len && at[end] != 0) ++end;
  return lossy_utf8({reinterpret_cast<const char*>(at), end});
}

// Relies on a target that is already zeroed, since a shorter text gets no terminator here. The cut
// counts bytes, so it can split a multi-byte UTF-8 character; reading back goes through
// lossy_utf8.
void put_cut_text(std::uint8_t* at, std::size_t len, std::string_view text) {
  std::memcpy(at, text.data(), std::min(len, text.size()));
}

// The header must describe the state area the way create writes it; anything else would map
// chunk indices onto the wrong bytes (or divide by zero).
VoidResult check_geometry(const ManifestHeader& h) {
  // Has to come first, because manifest_chunk_count divides by chunk_size.
  if (h.chunk_size == 0) return fail(failed("manifest geometry invalid: chunk_size is 0"));
  const std::uint64_t expected = manifest_chunk_count(h.file_size, h.chunk_size);
  if (h.chunk_count != expected) {
    return fail(failed(fmt::format("manifest geometry invalid: chunk_count {} for file_size {} and chunk_size {}",
                                   h.chunk_count, h.file_size, h.chunk_size)));
  }
  return {};
}

// Valid indices run from 0 to chunk_count - 1, so an index equal to the count is refused too: with
// 3 chunks, index 3 would address the byte after the state area.
VoidResult check_index(const ResumeManifest& m, std::uint64_t chunk_index) {
  if (chunk_index >= m.chunk_count()) {
    return fail(failed(fmt::format("chunk index {} out of range (chunk_count {})", chunk_index, m.chunk_count())));
  }
  return {};
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into an enormous
  // time; it is stored as 0 instead.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Largest state area a file offset can address.
constexpr std::uint64_t kMaxChunkCount =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - kManifestHeaderLen;

}  // namespace

// Dividing first and adding one for a remainder avoids the overflow that rounding up by adding
// chunk_size - 1 could cause. With chunks of 4 bytes, 10 bytes give 2 + 1 = 3 chunks and 8 bytes
// give 2. An empty file still gets one chunk, so there is a state byte to mark done.
std::uint64_t manifest_chunk_count(std::uint64_t file_size, std::uint64_t chunk_size) {
  const std::uint64_t count = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  return count == 0 ? 1 : count;
}

std::uint64_t manifest_chunk_length(std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t index) {
  // index * chunk_size may overflow for indices far past the end; those chunks are empty.
  if (index > file_size / chunk_size) return 0;
  // The index is now at most file_size / chunk_size, so the product cannot exceed file_size and
  // the subtraction below cannot wrap. For 10 bytes in chunks of 4, index 2 starts at 8 and holds
  // 2 bytes; for 8 bytes, index 2 starts at 8 and holds 0.
  const std::uint64_t offset = index * chunk_size;
  return std::min(chunk_size, file_size - offset);
}

Result<WorkerChunkRun> worker_chunk_run(std::uint64_t chunk_count, std::uint32_t num_workers, std::uint32_t worker_id) {
  if (num_workers == 0) return fail(failed("num_workers must be at least 1"));
  if (worker_id >= num_workers) {
    return fail(failed(fmt::format("worker_id {} out of range for {} workers", worker_id, num_workers)));
  }
  // Ten chunks for 4 workers give base 2 and extra 2: workers 0 and 1 take 3 chunks from 0 and 3,
  // workers 2 and 3 take 2 chunks from 6 and 8. With more workers than chunks base is 0, and the
  // later workers get an empty run starting at chunk_count.
  const std::uint64_t base = chunk_count / num_workers;
  const std::uint64_t extra = chunk_count % num_workers;
  if (worker_id < extra) return WorkerChunkRun{worker_id * (base + 1), base + 1};
  return WorkerChunkRun{extra * (base + 1) + (worker_id - extra) * base, base};
}

Result<ManifestHeader> parse_manifest_header(std::span<const std::uint8_t> bytes) {
  // This length check covers the fixed offsets read below, which all lie within the first 400
  // bytes.
  if (bytes.size() < kManifestHeaderLen) return fail(failed("manifest header too short"));
  if (!std::equal(kManifestMagic.begin(), kManifestMagic.end(), bytes.begin())) {
    return fail(failed("manifest magic mismatch"));
  }
  const std::uint8_t* p = bytes.data();
  ManifestHeader h;
  h.version = get_le<std::uint16_t>(p + 4);
  h.header_len = get_le<std::uint16_t>(p + 6);
  h.file_size = get_le<std::uint64_t>(p + 8);
  h.chunk_size = get_le<std::uint64_t>(p + 16);
  h.chunk_count = get_le<std::uint64_t>(p + 24);
  h.num_workers = get_le<std::uint32_t>(p + 32);
  h.chunks_per_worker = get_le<std::uint32_t>(p + 36);
  h.created_at = get_le<std::uint64_t>(p + 40);
  std::memcpy(h.reserved.data(), p + kReservedOffset, h.reserved.size());
  h.file_name = zero_padded_text(p + kFileNameOffset, kFileNameLen);
  h.task_id = zero_padded_text(p + kTaskIdOffset, kTaskIdLen);
  return h;
}

std::array<std::uint8_t, kManifestHeaderLen> build_manifest_header(const ManifestHeader& h) {
  // Zero-filling matters: it terminates the short texts and gives the unused tail of the header a
  // defined content.
  std::array<std::uint8_t, kManifestHeaderLen> out{};
  std::uint8_t* p = out.data();
  std::memcpy(p, kManifestMagic.data(), kManifestMagic.size());
  put_le(p + 4, h.version);
  put_le(p + 6, h.header_len);
  put_le(p + 8, h.file_size);
  put_le(p + 16, h.chunk_size);
  put_le(p + 24, h.chunk_count);
  put_le(p + 32, h.num_workers);
  put_le(p + 36, h.chunks_per_worker);
  put_le(p + 40, h.created_at);
  std::memcpy(p + kReservedOffset, h.reserved.data(), h.reserved.size());
  put_cut_text(p + kFileNameOffset, kFileNameLen, h.file_name);
  put_cut_text(p + kTaskIdOffset, kTaskIdLen, h.task_id);
  return out;
}

// The source is left with -1, so just one of the two objects closes the descriptor.
ResumeManifest::ResumeManifest(ResumeManifest&& other) noexcept
    : header_(std::move(other.header_)), fd_(std::exchange(other.fd_, -1)) {}

ResumeManifest& ResumeManifest::operator=(ResumeManifest&& other) noexcept {
  // Without this test a self-move would close the descriptor and then go on holding its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    header_ = std::move(other.header_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ResumeManifest::~ResumeManifest() {
  if (fd_ >= 0) ::close(fd_);
}

VoidResult manifest_read_at(const ResumeManifest& m, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // A read may return fewer bytes than asked, so each round continues at offset + done. On failure
  // the front part of out may already be filled.
  while (done < out.size()) {
    const ssize_t n = ::pread(m.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failed(fmt::format("pread: {}", os_message(errno))));
    }
    // The file ended before the range was full. The two functions that read a header compare this
    // exact text to word their own message, so it must change in all three places together.
    if (n == 0) return fail(failed("pread eof"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

VoidResult manifest_write_at(const ResumeManifest& m, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  // Not atomic: when a later round fails, the bytes of earlier rounds stay written.
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(m.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failed(fmt::format("pwrite: {}", os_message(errno))));
    }
    if (n == 0) return fail(failed("pwrite zero"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<ResumeManifest> create_resume_manifest(const std::filesystem::path& path, std::string_view task_id,
                                              std::string_view file_name, std::uint64_t file_size,
                                              std::uint64_t chunk_size, std::uint32_t num_workers) {
  // Both come from a peer's request in the end; refuse them here rather than divide by zero.
  if (chunk_size == 0) return fail(failed("create manifest: chunk_size must be at least 1"));
  if (num_workers == 0) return fail(failed("create manifest: num_workers must be at least 1"));

  // A bare file name has no parent, and there is no folder to create for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(failed(fmt::format("mkdir: {}", IoError::from_code(ec).message)));
  }

  ManifestHeader h;
  h.file_size = file_size;
  h.chunk_size = chunk_size;
  h.chunk_count = manifest_chunk_count(file_size, chunk_size);
  h.num_workers = num_workers;
  h.chunks_per_worker = static_cast<std::uint32_t>(h.chunk_count / num_workers);
  h.created_at = unix_seconds_now();
  // What the file will hold once read back: the final path component, both texts cut.
  const std::string name = std::filesystem::path(file_name).filename().string();
  // The texts go into a copy, and the header kept in memory is parsed back from these bytes. A
  // name or id too long for its field therefore reads the same now as after a later open.
  const auto header_bytes = [&] {
    ManifestHeader raw = h;
    raw.file_name = name;
    raw.task_id = std::string(task_id);
    return build_manifest_header(raw);
  }();

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(failed(fmt::format("create manifest: {}", os_message(errno))));
  // Parsing cannot fail here: the array has the full header length and build_manifest_header put
  // the magic in it.
  auto parsed = parse_manifest_header(header_bytes);
  // From here on m owns the descriptor, so each error return below closes it.
  ResumeManifest m(std::move(*parsed), fd);

  if (auto w = manifest_write_at(m, 0, header_bytes); !w) {
    return fail(failed(fmt::format("write header: {}", w.error().text())));
  }
  // Must be tested before the header length is added. A count of 2^64 - 1 plus 512 would wrap to
  // 511, and ftruncate would then cut into the header just written.
  if (h.chunk_count > kMaxChunkCount) {
    return fail(failed(fmt::format("set_len: {}", os_message(EFBIG))));
  }
  // Extending a file this way fills it with zero bytes, and zero is kChunkPending, so no state has
  // to be written. Three chunks make a file of 515 bytes.
  if (::ftruncate(fd, static_cast<off_t>(kManifestHeaderLen + h.chunk_count)) != 0) {
    return fail(failed(fmt::format("set_len: {}", os_message(errno))));
  }
  return m;
}

Result<ResumeManifest> open_resume_manifest(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(failed(fmt::format("open manifest: {}", os_message(errno))));
  // Starts with an empty header only to own the descriptor; the real one is moved in once its
  // geometry has passed.
  ResumeManifest m(ManifestHeader{}, fd);

  std::array<std::uint8_t, kManifestHeaderLen> raw{};
  if (auto r = manifest_read_at(m, 0, raw); !r) {
    const std::string& why = r.error().text();
    return fail(failed(fmt::format("read header: {}", why == "pread eof" ? "failed to fill whole buffer" : why)));
  }
  auto header = parse_manifest_header(raw);
  if (!header) return fail(header.error());
  if (auto g = check_geometry(*header); !g) return fail(g.error());
  m.header_ = std::move(*header);

  // Look at the length before sizing a buffer from a count read off the disk.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(failed(fmt::format("pread: {}", os_message(errno))));
  const std::uint64_t file_len = static_cast<std::uint64_t>(st.st_size);
  // The first comparison keeps the subtraction from wrapping. A file of 600 bytes has room for 88
  // states, so a header claiming 100 chunks is refused before the buffer is allocated.
  if (file_len < kManifestHeaderLen || file_len - kManifestHeaderLen < m.chunk_count()) {
    return fail(failed("pread eof"));
  }

  std::vector<std::uint8_t> states(m.chunk_count());
  if (auto r = manifest_read_at(m, kManifestHeaderLen, states); !r) return fail(r.error());
  bool changed = false;
  // A chunk marked in flight was not finished when its transfer stopped, so it has to be fetched
  // again. Done chunks keep their mark. For the same reason a manifest must not be opened this way
  // while its transfer is running, as the marks of active workers would be reset.
  for (auto& s : states) {
    if (s == kChunkInFlight) {
      s = kChunkPending;
      changed = true;
    }
  }
  if (changed) {
    if (auto w = manifest_write_at(m, kManifestHeaderLen, states); !w) return fail(w.error());
  }
  return m;
}

// Looks at the header alone: unlike open_resume_manifest it does not check that the file is long
// enough to hold the state bytes.
Result<ManifestHeader> read_resume_manifest_header(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(failed(fmt::format("open manifest: {}", os_message(errno))));
  ResumeManifest m(ManifestHeader{}, fd);  // closes the file
  std::array<std::uint8_t, kManifestHeaderLen> raw{};
  if (auto r = manifest_read_at(m, 0, raw); !r) {
    const std::string& why = r.error().text();
    return fail(failed(fmt::format("read header: {}", why == "pread eof" ? "failed to fill whole buffer" : why)));
  }
  auto header = parse_manifest_header(raw);
  if (!header) return fail(header.error());
  if (auto g = check_geometry(*header); !g) return fail(g.error());
  return header;
}

VoidResult remove_resume_manifest(const std::filesystem::path& path) {
  // lstat and unlink both act on the path itself, so a symbolic link is removed and its target is
  // left alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) {
    // The file may vanish between the two calls, and then the wanted result is already there.
    if (errno == ENOENT) return {};
    return fail(failed(fmt::format("delete: {}", os_message(errno))));
  }
  return {};
}

Result<std::uint8_t> get_chunk_state(const ResumeManifest& m, std::uint64_t chunk_index) {
  if (auto c = check_index(m, chunk_index); !c) return fail(c.error());
  std::uint8_t state = 0;
  if (auto r = manifest_read_at(m, kManifestHeaderLen + chunk_index, {&state, 1}); !r) return fail(r.error());
  return state > kChunkDone ? kChunkUnknown : state;
}

VoidResult set_chunk_state(const ResumeManifest& m, std::uint64_t chunk_index, std::uint8_t state) {
  if (auto c = check_index(m, chunk_index); !c) return c;
  if (state > kChunkDone) return fail(failed(fmt::format("invalid chunk state {}", state)));
  // The state of chunk 7 lies at byte 512 + 7 = 519. A single byte at a place of its own lets
  // workers update different chunks without reading or rewriting their neighbours.
  return manifest_write_at(m, kManifestHeaderLen + chunk_index, {&state, 1});
}

VoidResult sync_resume_manifest(const ResumeManifest& m) {
  while (::fdatasync(m.fd()) != 0) {
    if (errno == EINTR) continue;
    return fail(failed(fmt::format("manifest sync_data: {}", os_message(errno))));
  }
  return {};
}

// Reads the whole state area into memory, one byte per chunk. Workers may change states during the
// read, so the totals built on it describe a transfer in progress only approximately.
Result<std::vector<std::uint8_t>> read_chunk_states(const ResumeManifest& m) {
  std::vector<std::uint8_t> states(m.chunk_count());
  if (auto r = manifest_read_at(m, kManifestHeaderLen, states); !r) return fail(r.error());
  return states;
}

Result<std::uint64_t> manifest_chunks_done(const ResumeManifest& m) {
  auto states = read_chunk_states(m);
  if (!states) return fail(states.error());
  std::uint64_t done = 0;
  for (auto s : *states) done += s == kChunkDone ? 1 : 0;
  return done;
}

Result<std::uint64_t> manifest_bytes_done(const ResumeManifest& m) {
  auto states = read_chunk_states(m);
  if (!states) return fail(states.error());
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < states->size(); ++i) {
    // The last chunk may be short, so multiplying the done count by chunk_size would overstate
    // progress. For 10 bytes in chunks of 4 with chunks 0 and 2 done, the sum is 4 + 2 = 6.
    if ((*states)[i] == kChunkDone) bytes += manifest_chunk_length(m.file_size(), m.chunk_size(), i);
  }
  return bytes;
}

Result<bool> manifest_is_complete(const ResumeManifest& m) {
  auto states = read_chunk_states(m);
  if (!states) return fail(states.error());
  // The list is not empty, since a valid geometry has at least one chunk. An empty file is
  // therefore complete only after its single chunk was marked done.
  for (auto s : *states) {
    if (s != kChunkDone) return false;
  }
  return true;
}

Result<std::vector<std::uint64_t>> pending_chunks_for_worker(const ResumeManifest& m, std::uint32_t num_workers,
                                                             std::uint32_t worker_id) {
  // The split uses the num_workers argument, not the number stored in the header. Workers running
  // together must pass the same value, or their runs overlap or leave gaps.
  auto run = worker_chunk_run(m.chunk_count(), num_workers, worker_id);
  if (!run) return fail(run.error());
  std::vector<std::uint64_t> pending;
  if (run->count == 0) return pending;
  std::vector<std::uint8_t> states(run->count);
  if (auto r = manifest_read_at(m, kManifestHeaderLen + run->start, states); !r) return fail(r.error());
  // Positions in states are relative to the run, hence run->start + j. If the run starts at 3 and
  // its bytes are 2, 0, 2, the result is chunk 4. In-flight and unknown states count as not done.
  for (std::uint64_t j = 0; j < states.size(); ++j) {
    if (states[j] != kChunkDone) pending.push_back(run->start + j);
  }
  return pending;
}

}  // namespace vantorile::core
