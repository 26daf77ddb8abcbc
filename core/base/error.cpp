/*
 * Builds, names, prints and classifies the core's errors. Error codes pass through from_code,
 * which sorts them into an IoErrorKind; the CoreError constructors then wrap an I/O, database or
 * JSON cause, while the named factories fill a few general-purpose slots (a_, b_, x_, y_,
 * frame_kind_) whose meaning depends on the kind. display() and debug() read those slots back by
 * the same convention, so a factory and both printers have to change together. The predicates near
 * the end judge an error by its kind and, for closed connections, by its message text as well.
 */
#include "core/base/error.hpp"

#include <cerrno>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace vantorile::core {

// Returns views of string literals, so the result stays valid however long the caller keeps it.
// debug() prints these names. The switch has no default, which lets the compiler warn when a new
// enumerator is left out.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::HostUnreachable:
      return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only when kind holds a value that matches no enumerator, for instance after a cast
  // from an integer.
  return "Other";
}

// Several errno values may share one kind, and unlisted ones become Other. InvalidData, WriteZero
// and UnexpectedEof never come from here, as no case yields them; UnexpectedEof is set by
// from_code instead.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    // A full disk and an exhausted quota both mean that no more data can be stored, so callers see
    // one kind.
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

// Wrapping the number in the generic category sends it through the errno branch of from_code, so
// the message, kind and os_error are built in one place. On Linux, ENOENT (2) gives NotFound, a
// message ending in "(os error 2)" and os_error 2.
IoError IoError::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

// Stream endings are tested first, then errno-valued codes, then whatever is left. Only the errno
// branch fills os_error; in the other results it stays empty.
IoError IoError::from_code(const std::error_code& code) {
  // A code's number has meaning only within its category, so both are compared: the value of eof
  // alone could equal an unrelated errno.
  if (code.category() == asio::error::get_misc_category() && code.value() == asio::error::eof) {
    return {IoErrorKind::UnexpectedEof, "early eof"};
  }
  // The TCP stream ended without the TLS closing alert. It gets the same kind as a plain end of
  // file, so is_peer_closed_error treats both alike, and only the message tells them apart.
  if (code == asio::ssl::error::stream_truncated) {
    return {IoErrorKind::UnexpectedEof, "peer closed connection without sending TLS close_notify"};
  }
  // Asio reports socket errors in a system category of its own: errno values all the same.
  if (code.category() == std::generic_category() || code.category() == std::system_category() ||
      code.category() == asio::error::get_system_category()) {
    // The number is kept twice: in the text for readers and in os_error for code that needs the
    // exact errno after several values have been folded into one kind.
    return {io_error_kind_from_errno(code.value()), fmt::format("{} (os error {})", code.message(), code.value()),
            code.value()};
  }
  // Comparing with std::errc tests for an equivalent condition rather than an identical code, so a
  // timeout from another category is recognised if that category maps it to timed_out.
  if (code == std::errc::timed_out) return {IoErrorKind::TimedOut, code.message()};
  return {IoErrorKind::Other, code.message()};
}

// Only the message changes; kind and os_error survive, so classification by kind works as before.
// With the context "open", the text "No such file or directory (os error 2)" becomes "open: No
// such file or directory (os error 2)".
IoError IoError::from_code(const std::error_code& code, std::string_view context) {
  IoError e = from_code(code);
  e.message = fmt::format("{}: {}", context, e.message);
  return e;
}

std::string_view core_error_kind_name(CoreErrorKind kind) {
  // Indexed by the enumerator's numeric value, so the order must match CoreErrorKind exactly:
  // FrameIoTimeout is 20 and must stay the 21st entry. A new kind needs its name at the same
  // position and a higher kCoreErrorKindCount. Too many names fail to compile, but too few leave
  // empty views at the end without an error.
  static constexpr std::string_view names[kCoreErrorKindCount] = {"DiscoveryTimeout",
                                                                  "DeviceUnreachable",
                                                                  "PortUnavailable",
                                                                  "TlsHandshakeFailed",
                                                                  "PairingRejected",
                                                                  "TaskNotFound",
                                                                  "ChunkVerifyFailed",
                                                                  "RecvWatchdogInterrupted",
                                                                  "FileWriteFailed",
                                                                  "Database",
                                                                  "Io",
                                                                  "Json",
                                                                  "SessionNotReady",
                                                                  "InvalidStateTransition",
                                                                  "Cancelled",
                                                                  "PauseTimeout",
                                                                  "NetworkUnstableTimeout",
                                                                  "TextTooLong",
                                                                  "InsufficientDiskSpace",
                                                                  "TooManyConcurrentTasks",
                                                                  "FrameIoTimeout",
                                                                  "ChunkAckTimeout",
                                                                  "SourceFileChanged",
                                                                  "FolderManifestNotReady",
                                                                  "PoolPingTimeout",
                                                                  "PoolPingProtocol",
                                                                  "Protocol"};
  auto i = static_cast<std::size_t>(kind);
  // The bound check keeps a value outside the enumeration from reading past the table.
  return i < kCoreErrorKindCount ? names[i] : "Unknown";
}

// These three constructors set kind_ and cause_ together, so Io, Database and Json each come with
// the matching alternative in the variant. debug() and is_retriable_chunk_error dereference the
// cause without a null check and depend on this. Don't build these kinds through the private
// constructor that takes only a kind, since it leaves the cause empty.
CoreError::CoreError(IoError e) : kind_(CoreErrorKind::Io), cause_(std::move(e)) {}
CoreError::CoreError(DatabaseError e) : kind_(CoreErrorKind::Database), cause_(std::move(e)) {}
CoreError::CoreError(JsonError e) : kind_(CoreErrorKind::Json), cause_(std::move(e)) {}

// The macros here generate the factories that differ only in name and kind, and each is undefined
// after use. This one serves kinds without details; the next stores one text in a_, and the third
// a task id in a_ with a chunk index in x_.
#define VANTORILE_SIMPLE(fn, K) \
  CoreError CoreError::fn() { return CoreError(CoreErrorKind::K); }
// The first argument must match a static member declared in the class, and the second an
// enumerator of CoreErrorKind.
VANTORILE_SIMPLE(discovery_timeout, DiscoveryTimeout)
VANTORILE_SIMPLE(pairing_rejected, PairingRejected)
VANTORILE_SIMPLE(session_not_ready, SessionNotReady)
VANTORILE_SIMPLE(cancelled, Cancelled)
VANTORILE_SIMPLE(pause_timeout, PauseTimeout)
VANTORILE_SIMPLE(text_too_long, TextTooLong)
VANTORILE_SIMPLE(pool_ping_timeout, PoolPingTimeout)
#undef VANTORILE_SIMPLE

#define VANTORILE_ONE_TEXT(fn, K)          \
  CoreError CoreError::fn(std::string t) { \
    CoreError e(CoreErrorKind::K);         \
    e.a_ = std::move(t);                   \
    return e;                              \
  }
VANTORILE_ONE_TEXT(device_unreachable, DeviceUnreachable)
VANTORILE_ONE_TEXT(tls_handshake_failed, TlsHandshakeFailed)
VANTORILE_ONE_TEXT(task_not_found, TaskNotFound)
VANTORILE_ONE_TEXT(file_write_failed, FileWriteFailed)
VANTORILE_ONE_TEXT(network_unstable_timeout, NetworkUnstableTimeout)
VANTORILE_ONE_TEXT(folder_manifest_not_ready, FolderManifestNotReady)
VANTORILE_ONE_TEXT(pool_ping_protocol, PoolPingProtocol)
VANTORILE_ONE_TEXT(protocol, Protocol)
#undef VANTORILE_ONE_TEXT

#define VANTORILE_TASK_CHUNK(fn, K)                                 \
  CoreError CoreError::fn(std::string task_id, std::uint64_t idx) { \
    CoreError e(CoreErrorKind::K);                                  \
    e.a_ = std::move(task_id);                                      \
    e.x_ = idx;                                                     \
    return e;                                                       \
  }
VANTORILE_TASK_CHUNK(chunk_verify_failed, ChunkVerifyFailed)
VANTORILE_TASK_CHUNK(recv_watchdog_interrupted, RecvWatchdogInterrupted)
VANTORILE_TASK_CHUNK(chunk_ack_timeout, ChunkAckTimeout)
#undef VANTORILE_TASK_CHUNK

CoreError CoreError::port_unavailable(std::uint16_t port) {
  CoreError e(CoreErrorKind::PortUnavailable);
  // Widened to 64 bits in the shared number slot; port() narrows it again without loss because the
  // value started as 16 bits.
  e.x_ = port;
  return e;
}

// The parameters run message first, code second, the reverse of the fields in DatabaseError, so
// the braces below swap them. Callers that omit the code get 0.
CoreError CoreError::database(std::string message, int code) {
  return CoreError(DatabaseError{code, std::move(message)});
}
// Builds the cause from a kind alone, so os_error stays empty. The overload taking an error_code
// goes through from_code and can keep the number.
CoreError CoreError::io(IoErrorKind kind, std::string message) { return CoreError(IoError{kind, std::move(message)}); }
CoreError CoreError::io(const std::error_code& code) { return CoreError(IoError::from_code(code)); }
CoreError CoreError::json(std::string message) { return CoreError(JsonError{std::move(message)}); }

CoreError CoreError::invalid_state_transition(std::string from, std::string to) {
  CoreError e(CoreErrorKind::InvalidStateTransition);
  // a_ holds the old state and b_ the new one, matching from() and to() as well as the arrow in
  // display().
  e.a_ = std::move(from);
  e.b_ = std::move(to);
  return e;
}

CoreError CoreError::insufficient_disk_space(std::uint64_t needed, std::uint64_t available) {
  CoreError e(CoreErrorKind::InsufficientDiskSpace);
  // x_ is the amount needed and y_ the amount available, both in bytes. The two have the same
  // type, so the compiler won't notice if they are swapped.
  e.x_ = needed;
  e.y_ = available;
  return e;
}

CoreError CoreError::too_many_concurrent_tasks(std::uint32_t current, std::uint32_t limit) {
  CoreError e(CoreErrorKind::TooManyConcurrentTasks);
  // Both counts start as 32-bit values, so the narrowing casts in current() and limit() give them
  // back unchanged.
  e.x_ = current;
  e.y_ = limit;
  return e;
}

CoreError CoreError::frame_io_timeout(std::string task_id, const char* frame_kind) {
  CoreError e(CoreErrorKind::FrameIoTimeout);
  e.a_ = std::move(task_id);
  // Only the pointer is stored, so the text must outlive the error and every copy of it; a string
  // literal does. Null becomes an empty string because the formatter and debug_quoted both need a
  // real C string.
  e.frame_kind_ = frame_kind ? frame_kind : "";
  return e;
}

CoreError CoreError::source_file_changed(std::string file_path, std::string reason) {
  CoreError e(CoreErrorKind::SourceFileChanged);
  // The path shares a_ with task ids and other texts, and b_ takes the reason, such as the one
  // built by source_change_reason.
  e.a_ = std::move(file_path);
  e.b_ = std::move(reason);
  return e;
}

// The variant holds at most one cause, so no more than one of these lookups succeeds and their
// order doesn't matter. The result is a copy that can outlive the error.
std::string CoreError::cause_message() const {
  if (auto* io = io_error()) return io->message;
  if (auto* db = database_error()) return db->message;
  if (auto* js = json_error()) return js->message;
  return {};
}

// Text for people, also used by the fmt formatter of CoreError. Each kind reads just the slots its
// factory filled; a slot that was never set would print as empty or 0.
std::string CoreError::display() const {
  using K = CoreErrorKind;
  switch (kind_) {
    case K::DiscoveryTimeout:
      return "Discovery timeout";
    case K::DeviceUnreachable:
      return fmt::format("Device unreachable: {}", a_);
    case K::PortUnavailable:
      return fmt::format("Port unavailable: {}", x_);
    case K::TlsHandshakeFailed:
      return fmt::format("TLS handshake failed: {}", a_);
    case K::PairingRejected:
      return "Pairing rejected";
    case K::TaskNotFound:
      return fmt::format("Task not found: {}", a_);
    case K::ChunkVerifyFailed:
      return fmt::format("Chunk verification failed: task={}, chunk={}", a_, x_);
    case K::RecvWatchdogInterrupted:
      return fmt::format("Recv watchdog interrupted: task={}, chunk={}", a_, x_);
    case K::FileWriteFailed:
      return fmt::format("File write failed: {}", a_);
    case K::Database:
      // Only the message is shown here; the numeric database code appears in debug().
      return fmt::format("Database error: {}", cause_message());
    case K::Io:
      return fmt::format("IO error: {}", cause_message());
    case K::Json:
      return fmt::format("JSON error: {}", cause_message());
    case K::SessionNotReady:
      return "Session not ready";
    case K::InvalidStateTransition:
      return fmt::format("Invalid state transition: {} -> {}", a_, b_);
    case K::Cancelled:
      return "Operation cancelled";
    case K::PauseTimeout:
      // The duration is fixed text, not computed from a setting, so it must be edited by hand if
      // the pause window changes.
      return "Transfer paused beyond timeout window (24h)";
    case K::NetworkUnstableTimeout:
      return fmt::format("Network unstable timeout for task {}", a_);
    case K::TextTooLong:
      return "Text message too long";
    case K::InsufficientDiskSpace:
      return fmt::format("Insufficient disk space: need {} bytes, have {}", x_, y_);
    case K::TooManyConcurrentTasks:
      return fmt::format("Too many concurrent transfer tasks: current={}, limit={}", x_, y_);
    case K::FrameIoTimeout:
      return fmt::format("Frame I/O timeout on task={} kind={}", a_, frame_kind_);
    case K::ChunkAckTimeout:
      return fmt::format("Chunk ACK timeout on task={} chunk={}", a_, x_);
    case K::SourceFileChanged:
      return fmt::format("Source file changed during transfer: {} ({})", a_, b_);
    case K::FolderManifestNotReady:
      return fmt::format("Folder manifest not ready for task {}", a_);
    case K::PoolPingTimeout:
      return "Pool slot ping timed out";
    case K::PoolPingProtocol:
      return fmt::format("Pool slot ping protocol error: {}", a_);
    case K::Protocol:
      return fmt::format("Protocol error: {}", a_);
  }
  // Covers a kind_ value outside the enumeration. With no default above, the compiler can still
  // warn about a kind that has no text.
  return "Unknown error";
}

namespace {
// Quotes and escapes a string so that it stays on one line and its end is unambiguous: a"b
// followed by a newline comes out as "a\"b\n", with the backslashes written out.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Plain char may be signed, which would make UTF-8 bytes from 0x80 up negative and so less
        // than 0x20. The cast sends them to the branch that copies them unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace

// Structured text for logs: the kind's name, then its fields, with strings quoted by debug_quoted.
// An unavailable port 8080 prints as PortUnavailable(8080), and a failed chunk 3 of task t1 as
// ChunkVerifyFailed { task_id: "t1", chunk_index: 3 }.
std::string CoreError::debug() const {
  using K = CoreErrorKind;
  const auto name = core_error_kind_name(kind_);
  switch (kind_) {
    case K::DiscoveryTimeout:
    case K::PairingRejected:
    case K::SessionNotReady:
    case K::Cancelled:
    case K::PauseTimeout:
    case K::TextTooLong:
    case K::PoolPingTimeout:
      return std::string(name);
    case K::DeviceUnreachable:
    case K::TlsHandshakeFailed:
    case K::TaskNotFound:
    case K::FileWriteFailed:
    case K::FolderManifestNotReady:
    case K::PoolPingProtocol:
    case K::Protocol:
      return fmt::format("{}({})", name, debug_quoted(a_));
    case K::PortUnavailable:
      return fmt::format("{}({})", name, x_);
    case K::Database: {
      // Not null here, because the Database kind is only set by the constructor that also stores
      // the DatabaseError.
      auto* db = database_error();
      return fmt::format("Database(DatabaseError {{ code: {}, message: {} }})", db->code, debug_quoted(db->message));
    }
    case K::Io: {
      // The same pairing of kind and cause holds for Io. os_error is not printed as a field,
      // though messages built from errno values already contain it.
      auto* io = io_error();
      return fmt::format("Io(IoError {{ kind: {}, message: {} }})", io_error_kind_name(io->kind),
                         debug_quoted(io->message));
    }
    case K::Json:
      return fmt::format("Json(JsonError {{ message: {} }})", debug_quoted(json_error()->message));
    case K::ChunkVerifyFailed:
    case K::RecvWatchdogInterrupted:
    case K::ChunkAckTimeout:
      return fmt::format("{} {{ task_id: {}, chunk_index: {} }}", name, debug_quoted(a_), x_);
    case K::InvalidStateTransition:
      return fmt::format("{} {{ from: {}, to: {} }}", name, debug_quoted(a_), debug_quoted(b_));
    case K::NetworkUnstableTimeout:
      return fmt::format("{} {{ task_id: {} }}", name, debug_quoted(a_));
    case K::InsufficientDiskSpace:
      return fmt::format("{} {{ needed: {}, available: {} }}", name, x_, y_);
    case K::TooManyConcurrentTasks:
      return fmt::format("{} {{ current: {}, limit: {} }}", name, x_, y_);
    case K::FrameIoTimeout:
      return fmt::format("{} {{ task_id: {}, frame_kind: {} }}", name, debug_quoted(a_), debug_quoted(frame_kind_));
    case K::SourceFileChanged:
      return fmt::format("{} {{ file_path: {}, reason: {} }}", name, debug_quoted(a_), debug_quoted(b_));
  }
  return std::string(name);
}

// The kind decides first; the message is searched only for kinds that don't settle the question.
// ConnectionRefused is not in the list, since there no connection existed that could be closed.
bool is_peer_closed_error(const IoError& e) {
  switch (e.kind) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof:
      return true;
    default:
      break;
  }
  // Works on a lowercased copy, so "Connection reset by peer" with kind Other still matches
  // "connection reset". Only ASCII letters are changed, which keeps the result independent of the
  // locale.
  std::string lower = e.message;
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Each phrase must be written in lower case, or it can never match the lowered message.
  for (std::string_view needle :
       {"close_notify", "peer closed", "connection closed", "connection reset", "broken pipe"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Only the Io kind counts. A TlsHandshakeFailed or Protocol error whose text mentions a closed
// connection returns false, because its text is never searched.
bool is_peer_closed_core_error(const CoreError& e) {
  const IoError* io = e.io_error();
  return e.kind() == CoreErrorKind::Io && io != nullptr && is_peer_closed_error(*io);
}

// True for a frame or acknowledgement timeout, and for I/O errors that don't show a closed peer:
// Io with TimedOut normally qualifies, Io with BrokenPipe does not. Kinds not listed are not
// retriable, so a new one has to be added here to be retried.
bool is_retriable_chunk_error(const CoreError& e) {
  switch (e.kind()) {
    case CoreErrorKind::FrameIoTimeout:
    case CoreErrorKind::ChunkAckTimeout:
      return true;
    case CoreErrorKind::Io:
      // The dereference needs no null check because an Io error is always constructed with its
      // IoError.
      return !is_peer_closed_error(*e.io_error());
    default:
      return false;
  }
}

// Success means no difference was found. Size is tested before time, so if both differ only the
// size is reported: recorded 100 and actual 120 give "size 120 != expected 100".
VoidResult source_change_reason(const SourceStamp& recorded, std::uint64_t actual_mtime_ms, std::uint64_t actual_size,
                                std::string_view file_path) {
  if (actual_size != recorded.size) {
    return fail(CoreError::source_file_changed(std::string(file_path),
                                               fmt::format("size {} != expected {}", actual_size, recorded.size)));
  }
  // A recorded time of 0 means none was stored, so only the size can reveal a change. Otherwise
  // any difference counts, including a file that now has an older time.
  if (recorded.mtime_ms != 0 && actual_mtime_ms != recorded.mtime_ms) {
    return fail(CoreError::source_file_changed(
        std::string(file_path), fmt::format("mtime {} != expected {}", actual_mtime_ms, recorded.mtime_ms)));
  }
  return {};
}

}  // namespace vantorile::core
