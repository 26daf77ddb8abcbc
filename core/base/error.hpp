#pragma once
// The one error type of the core. Every fallible core operation returns Result<T>.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

namespace vantorile::core {

// Kinds of an operating-system or stream I/O error, independent of the errno numbering.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  HostUnreachable,
  NetworkUnreachable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  StorageFull,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  // The operating system's error number (errno) when the error came from the OS; absent for
  // errors the program or a library made from a kind alone.
  std::optional<int> os_error = std::nullopt;

  static IoError from_code(const std::error_code& code);
  static IoError from_errno(int err);
  // An error code with the operation that failed in front of its message.
  static IoError from_code(const std::error_code& code, std::string_view context);
  static IoError eof() { return {IoErrorKind::UnexpectedEof, "early eof"}; }
  static IoError timed_out(std::string message = "timed out") { return {IoErrorKind::TimedOut, std::move(message)}; }
};

IoErrorKind io_error_kind_from_errno(int err);

// The store's error: an SQLite result code (0 when the error did not come from SQLite).
struct DatabaseError {
  int code = 0;
  std::string message;
};

// An error of the JSON reader or writer.
struct JsonError {
  std::string message;
};

enum class CoreErrorKind : std::uint8_t {
  DiscoveryTimeout,
  DeviceUnreachable,
  PortUnavailable,
  TlsHandshakeFailed,
  PairingRejected,
  TaskNotFound,
  ChunkVerifyFailed,
  RecvWatchdogInterrupted,
  FileWriteFailed,
  Database,
  Io,
  Json,
  SessionNotReady,
  InvalidStateTransition,
  Cancelled,
  PauseTimeout,
  NetworkUnstableTimeout,
  TextTooLong,
  InsufficientDiskSpace,
  TooManyConcurrentTasks,
  FrameIoTimeout,
  ChunkAckTimeout,
  SourceFileChanged,
  FolderManifestNotReady,
  PoolPingTimeout,
  PoolPingProtocol,
  Protocol,
};

inline constexpr int kCoreErrorKindCount = 27;

std::string_view core_error_kind_name(CoreErrorKind kind);

class CoreError {
 public:
  // Conversions from the wrapped error types, so failed store, I/O and JSON work passes upward directly.
  CoreError(IoError e);        // NOLINT(google-explicit-constructor)
  CoreError(DatabaseError e);  // NOLINT(google-explicit-constructor)
  CoreError(JsonError e);      // NOLINT(google-explicit-constructor)

  static CoreError discovery_timeout();
  static CoreError device_unreachable(std::string reason);
  static CoreError port_unavailable(std::uint16_t port);
  static CoreError tls_handshake_failed(std::string reason);
  static CoreError pairing_rejected();
  static CoreError task_not_found(std::string task_id);
  static CoreError chunk_verify_failed(std::string task_id, std::uint64_t chunk_index);
  static CoreError recv_watchdog_interrupted(std::string task_id, std::uint64_t chunk_index);
  static CoreError file_write_failed(std::string reason);
  static CoreError database(std::string message, int code = 0);
  static CoreError io(IoErrorKind kind, std::string message);
  static CoreError io(const std::error_code& code);
  static CoreError json(std::string message);
  static CoreError session_not_ready();
  static CoreError invalid_state_transition(std::string from, std::string to);
  static CoreError cancelled();
  static CoreError pause_timeout();
  static CoreError network_unstable_timeout(std::string task_id);
  static CoreError text_too_long();
  static CoreError insufficient_disk_space(std::uint64_t needed, std::uint64_t available);
  static CoreError too_many_concurrent_tasks(std::uint32_t current, std::uint32_t limit);
  // frame_kind is one of the fixed frame names ("BeginFile", "ChunkMeta" ...), held by reference.
  static CoreError frame_io_timeout(std::string task_id, const char* frame_kind);
  static CoreError chunk_ack_timeout(std::string task_id, std::uint64_t chunk_index);
  static CoreError source_file_changed(std::string file_path, std::string reason);
  static CoreError folder_manifest_not_ready(std::string task_id);
  static CoreError pool_ping_timeout();
  static CoreError pool_ping_protocol(std::string reason);
  static CoreError protocol(std::string reason);

  CoreErrorKind kind() const { return kind_; }
  bool is(CoreErrorKind k) const { return kind_ == k; }

  // The one text field of the single-text kinds (DeviceUnreachable, TaskNotFound, Protocol ...).
  const std::string& text() const { return a_; }
  const std::string& task_id() const { return a_; }
  const std::string& from() const { return a_; }
  const std::string& to() const { return b_; }
  const std::string& file_path() const { return a_; }
  const std::string& reason() const { return b_; }
  std::uint64_t chunk_index() const { return x_; }
  std::uint64_t needed() const { return x_; }
  std::uint64_t available() const { return y_; }
  std::uint32_t current() const { return static_cast<std::uint32_t>(x_); }
  std::uint32_t limit() const { return static_cast<std::uint32_t>(y_); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(x_); }
  const char* frame_kind() const { return frame_kind_; }

  // The wrapped error (the cause) of Io, Database and Json; null for every other kind.
  const IoError* io_error() const { return std::get_if<IoError>(&cause_); }
  const DatabaseError* database_error() const { return std::get_if<DatabaseError>(&cause_); }
  const JsonError* json_error() const { return std::get_if<JsonError>(&cause_); }
  bool has_cause() const { return !std::holds_alternative<std::monostate>(cause_); }
  // The cause's own message, empty when there is none.
  std::string cause_message() const;

  std::string display() const;
  std::string debug() const;

 private:
  explicit CoreError(CoreErrorKind kind) : kind_(kind) {}

  CoreErrorKind kind_;
  std::string a_;
  std::string b_;
  std::uint64_t x_ = 0;
  std::uint64_t y_ = 0;
  const char* frame_kind_ = "";
  std::variant<std::monostate, IoError, DatabaseError, JsonError> cause_;
};

template <typename T>
using Result = std::expected<T, CoreError>;
using VoidResult = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

inline std::string core_error_display(const CoreError& e) { return e.display(); }

bool is_peer_closed_error(const IoError& e);
bool is_peer_closed_core_error(const CoreError& e);
bool is_retriable_chunk_error(const CoreError& e);

// The size and modification time recorded for a source file when its transfer was set up.
struct SourceStamp {
  std::uint64_t mtime_ms = 0;  // 0 means not recorded
  std::uint64_t size = 0;
};

[[nodiscard]] VoidResult source_change_reason(const SourceStamp& recorded, std::uint64_t actual_mtime_ms,
                                              std::uint64_t actual_size, std::string_view file_path);

}  // namespace vantorile::core

template <>
struct fmt::formatter<vantorile::core::CoreError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vantorile::core::CoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<vantorile::core::IoError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vantorile::core::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
