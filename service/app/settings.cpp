#include "service/app/settings.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/base/utf8.hpp"
#include "core/db/database.hpp"
#include "service/app/app_service.hpp"
#include "service/app/profile.hpp"

namespace vantorile::service {

namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  constexpr T max = std::numeric_limits<T>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// The stored, valid value of a numeric key, or none (absent, unreadable or invalid).
template <class T>
std::optional<T> read_numeric(const core::Database& store, std::string_view key) {
  auto stored = store.get_setting(key);
  if (!stored || !stored->has_value()) return std::nullopt;
  return parse_unsigned<T>(**stored);
}

template <class T>
T read_clamped(const core::Database& store, std::string_view key, T fallback, T low, T high) {
  const auto v = read_numeric<T>(store, key);
  if (!v) return fallback;
  return std::clamp(*v, low, high);
}

}  // namespace

std::optional<std::uint32_t> parse_u32_setting(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64_setting(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

TransferTuning load_transfer_tuning(const core::Database& store) {
  TransferTuning t;
  t.pool_base_workers = read_clamped<std::uint32_t>(store, settings_key::kPoolBaseWorkers, 4, 1, 8);
  // A count so large that its bytes do not fit stays the largest threshold rather than wrapping
  // round to a small one (which would make every file "big").
  const std::uint64_t mb = read_numeric<std::uint64_t>(store, settings_key::kBigFileThresholdMb).value_or(50);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  t.big_file_threshold_bytes = mb > max / kMiB ? max : mb * kMiB;
  t.big_file_workers = read_clamped<std::uint32_t>(store, settings_key::kBigFileWorkers, 8, 1, 8);
  t.max_concurrent_files = read_clamped<std::uint32_t>(store, settings_key::kMaxConcurrentFiles, 5, 1, 16);
  return t;
}

std::uint64_t parallel_workers_setting(const core::Database& store) {
  return read_clamped<std::uint64_t>(store, settings_key::kParallelWorkers, 3, 1, 8);
}

std::uint32_t chunk_size_setting(const core::Database& store) {
  const auto v = read_numeric<std::uint32_t>(store, settings_key::kChunkSizeMb);
  if (!v) return static_cast<std::uint32_t>(2 * kMiB);
  if (*v == 0) return static_cast<std::uint32_t>(kMiB);
  return static_cast<std::uint32_t>(std::min<std::uint32_t>(*v, 16) * kMiB);
}

std::uint32_t max_concurrent_tasks_setting(const core::Database& store) {
  return read_clamped<std::uint32_t>(store, settings_key::kMaxConcurrentTasks, 3, 1, 16);
}

bool is_profile_key(std::string_view key) {
  return key == settings_key::kNickname || key == settings_key::kAvatar || key == settings_key::kAvatarType ||
         key == settings_key::kAvatarValue || key == settings_key::kAvatarThumbnail;
}

// ---- AppService ----

core::Result<std::optional<std::string>> AppService::get_setting(std::string_view key) const {
  return store_->get_setting(key);
}

core::VoidResult AppService::set_setting(std::string_view key, std::string_view value) {
  if (auto r = store_->set_setting(key, value); !r) return r;
  if (is_profile_key(key)) return apply_profile_setting(*this, key, value);
  return {};
}

TransferTuning AppService::load_transfer_tuning() const { return service::load_transfer_tuning(*store_); }
std::uint64_t AppService::parallel_workers_setting() const { return service::parallel_workers_setting(*store_); }
std::uint32_t AppService::chunk_size_setting() const { return service::chunk_size_setting(*store_); }
std::uint32_t AppService::max_concurrent_tasks_setting() const {
  return service::max_concurrent_tasks_setting(*store_);
}

std::string AppService::get_receive_dir() const {
  return core::lossy_utf8(storage_paths_->receive_dir_path().native());
}

core::VoidResult AppService::set_receive_dir(std::string_view folder) {
  // A relative folder would follow whatever the process's current folder happens to be; a folder
  // that cannot take files is refused now rather than when the first file arrives.
  const std::filesystem::path dir(std::string{folder});
  if (auto ok = core::check_receive_folder(dir); !ok) return ok;
  // Stored before it is used: a failed store leaves the old folder in use and on disk alike.
  if (auto r = store_->set_setting(settings_key::kReceiveDir, folder); !r) return r;
  storage_paths_->replace_receive_dir_path(dir);
  return {};
}

}  // namespace vantorile::service
