/*
 * Pins down how core errors and operating system errors turn into the code strings and messages of
 * the service, and how those codes are classed as retryable or locally fatal. The tests mostly
 * walk a table: a row holds an input with its expected answers, and a loop feeds the input to the
 * functions and compares. The expected codes are spelled out as text and not taken from the
 * constants, so a changed constant fails here. The tests share no state.
 */
#include "service/messages/error_codes.hpp"

#include <cerrno>
#include <set>
#include <system_error>

#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace vantorile::service {
namespace {

using core::CoreError;
using core::CoreErrorKind;
using core::IoError;
using core::IoErrorKind;

// Full-width punctuation of the user messages, spelled by code point so that an ASCII
// look-alike in the implementation cannot pass.
#define FW_COLON "\uFF1A"
#define FW_COMMA "\uFF0C"
#define FW_LPAREN "\uFF08"
#define FW_RPAREN "\uFF09"

// Pairs one error with the answers of two functions: error_code_and_message gives code and
// message, write_error_code gives write_code. The two codes can differ, as for device_unreachable,
// where the first is DEVICE_UNREACHABLE and the second FILE_WRITE_FAILED.
struct KindCase {
  CoreError error;
  std::string code;
  std::string message;
  // In this table the write code falls back to FILE_WRITE_FAILED except for the watchdog and
  // changed-source errors, which keep their own code. Even insufficient_disk_space falls back
  // here, while a full-disk IoError keeps INSUFFICIENT_DISK_SPACE, as the I/O table shows.
  std::string write_code;
};

TEST(ErrorCodes, EveryCoreErrorKindMapsToItsCodeAndMessage) {
  // The watchdog row uses 18446744073709551615, which is 2^64-1, the largest unsigned 64-bit
  // value. A signed or narrower conversion on the way into the message would print -1 or another
  // number and fail the row.
  const std::vector<KindCase> cases = {
      {CoreError::device_unreachable("no route to 10.0.0.7"), "DEVICE_UNREACHABLE",
       "设备不可达" FW_COLON "no route to 10.0.0.7", "FILE_WRITE_FAILED"},
      {CoreError::tls_handshake_failed("bad certificate"), "TLS_HANDSHAKE_FAILED",
       "TLS 握手失败" FW_COLON "bad certificate", "FILE_WRITE_FAILED"},
      {CoreError::chunk_verify_failed("t1", 7), "CHUNK_VERIFY_FAILED", "Chunk 7 校验失败", "FILE_WRITE_FAILED"},
      {CoreError::recv_watchdog_interrupted("t1", 18446744073709551615ULL), "RECV_WATCHDOG_INTERRUPTED",
       "接收端看门狗超时" FW_LPAREN "chunk 18446744073709551615" FW_RPAREN, "RECV_WATCHDOG_INTERRUPTED"},
      {CoreError::session_not_ready(), "SESSION_NOT_READY", "Session not ready", "FILE_WRITE_FAILED"},
      {CoreError::cancelled(), "CANCELLED", "Operation cancelled", "FILE_WRITE_FAILED"},
      {CoreError::network_unstable_timeout("task-9"), "NETWORK_UNSTABLE_TIMEOUT",
       "网络不稳定超时" FW_LPAREN "task task-9" FW_RPAREN, "FILE_WRITE_FAILED"},
      {CoreError::insufficient_disk_space(1048576, 0), "INSUFFICIENT_DISK_SPACE",
       "磁盘空间不足" FW_COMMA "需要 1048576 字节" FW_COMMA "可用 0 字节", "FILE_WRITE_FAILED"},
      {CoreError::frame_io_timeout("t1", "ChunkAckDrain"), "FRAME_IO_TIMEOUT", "等待 ChunkAckDrain 响应超时",
       "FILE_WRITE_FAILED"},
      {CoreError::chunk_ack_timeout("t1", 9), "CHUNK_ACK_TIMEOUT", "Chunk 9 ack 超时", "FILE_WRITE_FAILED"},
      // The reason follows the colon, never the path.
      {CoreError::source_file_changed("/home/u/big.iso", "size 10 != expected 20"), "SOURCE_FILE_CHANGED",
       "源文件已被修改" FW_COLON "size 10 != expected 20", "SOURCE_FILE_CHANGED"},
      {CoreError::folder_manifest_not_ready("t5"), "MANIFEST_NOT_READY", "Folder manifest not ready for task t5",
       "FILE_WRITE_FAILED"},
      {CoreError::pool_ping_timeout(), "POOL_PING_TIMEOUT", "Pool slot ping timed out", "FILE_WRITE_FAILED"},
      {CoreError::pool_ping_protocol("malformed POOL_PING payload: expected 8 bytes, got 3"), "POOL_PING_PROTOCOL",
       "Pool ping 协议错误" FW_COLON "malformed POOL_PING payload: expected 8 bytes, got 3", "FILE_WRITE_FAILED"},
      {CoreError::io(IoErrorKind::InvalidData, "frame too large"), "FILE_WRITE_FAILED", "IO error: frame too large",
       "FILE_WRITE_FAILED"},
      // Every other kind: FILE_WRITE_FAILED with the error's display text.
      {CoreError::discovery_timeout(), "FILE_WRITE_FAILED", "Discovery timeout", "FILE_WRITE_FAILED"},
      {CoreError::port_unavailable(42425), "FILE_WRITE_FAILED", "Port unavailable: 42425", "FILE_WRITE_FAILED"},
      {CoreError::pairing_rejected(), "FILE_WRITE_FAILED", "Pairing rejected", "FILE_WRITE_FAILED"},
      {CoreError::task_not_found("t2"), "FILE_WRITE_FAILED", "Task not found: t2", "FILE_WRITE_FAILED"},
      {CoreError::file_write_failed("meta too short"), "FILE_WRITE_FAILED", "File write failed: meta too short",
       "FILE_WRITE_FAILED"},
      {CoreError::database("database is locked", 5), "FILE_WRITE_FAILED", "Database error: database is locked",
       "FILE_WRITE_FAILED"},
      {CoreError::json("missing field `id`"), "FILE_WRITE_FAILED", "JSON error: missing field `id`",
       "FILE_WRITE_FAILED"},
      {CoreError::invalid_state_transition("Active", "Pending"), "FILE_WRITE_FAILED",
       "Invalid state transition: Active -> Pending", "FILE_WRITE_FAILED"},
      {CoreError::pause_timeout(), "FILE_WRITE_FAILED", "Transfer paused beyond timeout window (24h)",
       "FILE_WRITE_FAILED"},
      {CoreError::text_too_long(), "FILE_WRITE_FAILED", "Text message too long", "FILE_WRITE_FAILED"},
      {CoreError::too_many_concurrent_tasks(3, 3), "FILE_WRITE_FAILED",
       "Too many concurrent transfer tasks: current=3, limit=3", "FILE_WRITE_FAILED"},
      {CoreError::protocol("empty v2 frame (no tag byte)"), "FILE_WRITE_FAILED",
       "Protocol error: empty v2 frame (no tag byte)", "FILE_WRITE_FAILED"},
  };

  std::set<CoreErrorKind> kinds;
  for (const auto& c : cases) {
    // The expectations below sit on the same lines for all rows, so a failure report needs the
    // error's debug text to tell which row it came from.
    SCOPED_TRACE(c.error.debug());
    kinds.insert(c.error.kind());
    const ErrorCodeMessage got = error_code_and_message(c.error);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(write_error_code(c.error), c.write_code);
  }
  // Ties the table to the enum's count: a kind added with a raised count but no row here leaves
  // the set one short and fails the test, so a new kind needs a row with its code, message and
  // write code.
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(core::kCoreErrorKindCount));
}

TEST(ErrorCodes, MessagesFillEveryFrameKind) {
  for (const char* kind : {"ChunkMeta", "ChunkData", "ChunkAckDrain", "BeginFile", "WorkerAssignment", "EndFile"}) {
    EXPECT_EQ(error_code_and_message(CoreError::frame_io_timeout("t", kind)).message,
              std::string("等待 ") + kind + " 响应超时");
  }
}

// One expected code covers three lookups of the same I/O error: directly, as a write error, and
// through error_code_and_message after wrapping it in a CoreError.
struct IoCase {
  const char* label;
  IoError error;
  std::string code;
};

// The lookup tries the OS number first and falls back to the kind when there is none. Storage-full
// without a number gives INSUFFICIENT_DISK_SPACE, yet the same kind with EIO gives
// FILE_WRITE_FAILED. Likewise a permission fault built from EACCES gives PERMISSION_DENIED, while
// the bare PermissionDenied kind gives FILE_WRITE_FAILED.
TEST(ErrorCodes, IoErrorsMapByOsNumberThenByKind) {
  const std::vector<IoCase> cases = {
      {"EMFILE", IoError::from_errno(EMFILE), "INSUFFICIENT_FD"},
      {"ENFILE", IoError::from_errno(ENFILE), "INSUFFICIENT_FD"},
      {"EACCES", IoError::from_errno(EACCES), "PERMISSION_DENIED"},
      {"EPERM", IoError::from_errno(EPERM), "PERMISSION_DENIED"},
      {"EROFS", IoError::from_errno(EROFS), "READ_ONLY_FS"},
      {"ENOSPC", IoError::from_errno(ENOSPC), "INSUFFICIENT_DISK_SPACE"},
      {"EDQUOT", IoError::from_errno(EDQUOT), "INSUFFICIENT_DISK_SPACE"},
      {"EBUSY", IoError::from_errno(EBUSY), "FILE_WRITE_FAILED"},
      {"EIO", IoError::from_errno(EIO), "FILE_WRITE_FAILED"},
      {"ENOENT", IoError::from_errno(ENOENT), "FILE_WRITE_FAILED"},
      // Peer-closed errors are not local faults: the generic code.
      {"EPIPE", IoError::from_errno(EPIPE), "FILE_WRITE_FAILED"},
      {"ECONNRESET", IoError::from_errno(ECONNRESET), "FILE_WRITE_FAILED"},
      {"ECONNABORTED", IoError::from_errno(ECONNABORTED), "FILE_WRITE_FAILED"},
      {"ENOTCONN", IoError::from_errno(ENOTCONN), "FILE_WRITE_FAILED"},
      {"eof", IoError::eof(), "FILE_WRITE_FAILED"},
      {"system_category ENOSPC", IoError::from_code(std::error_code(ENOSPC, std::system_category()), "write chunk"),
       "INSUFFICIENT_DISK_SPACE"},
      {"errc read-only", IoError::from_code(std::make_error_code(std::errc::read_only_file_system)), "READ_ONLY_FS"},
      // Without an OS number only the storage-full kind is special.
      {"kind StorageFull", IoError{IoErrorKind::StorageFull, "volume quota reached"}, "INSUFFICIENT_DISK_SPACE"},
      {"kind PermissionDenied", IoError{IoErrorKind::PermissionDenied, "refused"}, "FILE_WRITE_FAILED"},
      {"kind Other", IoError{IoErrorKind::Other, "frame too large"}, "FILE_WRITE_FAILED"},
      // With an OS number the number alone decides, whatever the kind says.
      {"number over kind", IoError{IoErrorKind::StorageFull, "odd", EIO}, "FILE_WRITE_FAILED"},
      {"number over kind 2", IoError{IoErrorKind::Other, "odd", EROFS}, "READ_ONLY_FS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(io_error_code(c.error), c.code);
    // The IoError converts implicitly to a CoreError here. The wrapping must not lose the OS
    // number, or rows such as EMFILE would drop to FILE_WRITE_FAILED.
    const CoreError wrapped = c.error;
    EXPECT_EQ(write_error_code(wrapped), c.code);
    const ErrorCodeMessage both = error_code_and_message(wrapped);
    EXPECT_EQ(both.code, c.code);
    EXPECT_EQ(both.message, wrapped.display());
  }
}

// Two different errors share INSUFFICIENT_DISK_SPACE: the CoreError built with byte counts has a
// Chinese message naming them, while a full-disk I/O error keeps its display text.
TEST(ErrorCodes, FullDiskIoErrorKeepsTheDisplayTextAsMessage) {
  const CoreError e = IoError::from_errno(ENOSPC);
  const ErrorCodeMessage got = error_code_and_message(e);
  EXPECT_EQ(got.code, "INSUFFICIENT_DISK_SPACE");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with the prefix. The words between prefix and number are left unchecked, since
  // they may vary with the platform; 28 is the value of ENOSPC on Linux.
  EXPECT_EQ(got.message.rfind("IO error: ", 0), 0U) << got.message;
  EXPECT_NE(got.message.find("(os error 28)"), std::string::npos) << got.message;
}

// The two flags are separate questions, not opposites: SOURCE_FILE_CHANGED is neither retryable
// nor locally fatal. No row has both set.
struct ClassCase {
  std::string code;
  bool retryable;
  bool local_fatal;
};

// Retry is the default: an unknown code such as SOMETHING_NEW, and the empty one, count as
// retryable. Local fatal works the other way round and holds in this table for just READ_ONLY_FS,
// PERMISSION_DENIED and INSUFFICIENT_DISK_SPACE.
TEST(ErrorCodes, RetryableAndLocalFatalClasses) {
  // The last row passes the length 9 explicitly so that the string keeps its trailing zero byte.
  // Built from the literal alone it would stop at that byte, equal REJECTED and expect the
  // opposite of the REJECTED row.
  const std::vector<ClassCase> cases = {
      {"READ_ONLY_FS", false, true},
      {"INSUFFICIENT_FD", true, false},  // transient: descriptors come back
      {"PERMISSION_DENIED", false, true},
      {"INSUFFICIENT_DISK_SPACE", false, true},
      {"SOURCE_FILE_CHANGED", false, false},
      {"REJECTED", false, false},
      {"PEER_CANCELLED", false, false},
      {"NETWORK_UNSTABLE_TIMEOUT", false, false},
      {"RECV_WATCHDOG_INTERRUPTED", false, false},
      {"FILE_WRITE_FAILED", true, false},
      {"FRAME_IO_TIMEOUT", true, false},
      {"CHUNK_ACK_TIMEOUT", true, false},
      {"STALL_TIMEOUT", true, false},
      {"SESSION_DROPPED", true, false},
      {"DEVICE_UNREACHABLE", true, false},
      {"OFFER_CANCELLED", true, false},
      {"", true, false},
      {"SOMETHING_NEW", true, false},
      // Exact byte comparison: case and padding matter.
      {"rejected", true, false},
      {"read_only_fs", true, false},
      {"READ_ONLY_FS ", true, false},
      {"SOURCE_FILE_CHANGE", true, false},
      {std::string("REJECTED\0", 9), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code=\"" + c.code + "\"");
    EXPECT_EQ(is_retryable_code(c.code), c.retryable);
    EXPECT_EQ(is_local_fatal_io_code(c.code), c.local_fatal);
  }
}

TEST(ErrorCodes, CodeTextsAreExactAndDistinct) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {codes::kDeviceUnreachable, "DEVICE_UNREACHABLE"},
      {codes::kTlsHandshakeFailed, "TLS_HANDSHAKE_FAILED"},
      {codes::kChunkVerifyFailed, "CHUNK_VERIFY_FAILED"},
      {codes::kRecvWatchdogInterrupted, "RECV_WATCHDOG_INTERRUPTED"},
      {codes::kSessionNotReady, "SESSION_NOT_READY"},
      {codes::kCancelled, "CANCELLED"},
      {codes::kNetworkUnstableTimeout, "NETWORK_UNSTABLE_TIMEOUT"},
      {codes::kInsufficientDiskSpace, "INSUFFICIENT_DISK_SPACE"},
      {codes::kFrameIoTimeout, "FRAME_IO_TIMEOUT"},
      {codes::kChunkAckTimeout, "CHUNK_ACK_TIMEOUT"},
      {codes::kSourceFileChanged, "SOURCE_FILE_CHANGED"},
      {codes::kManifestNotReady, "MANIFEST_NOT_READY"},
      {codes::kPoolPingTimeout, "POOL_PING_TIMEOUT"},
      {codes::kPoolPingProtocol, "POOL_PING_PROTOCOL"},
      {codes::kInsufficientFd, "INSUFFICIENT_FD"},
      {codes::kPermissionDenied, "PERMISSION_DENIED"},
      {codes::kReadOnlyFs, "READ_ONLY_FS"},
      {codes::kFileWriteFailed, "FILE_WRITE_FAILED"},
      {codes::kManifestSendFailed, "MANIFEST_SEND_FAILED"},
      {codes::kStallTimeout, "STALL_TIMEOUT"},
      {codes::kSessionDropped, "SESSION_DROPPED"},
      {codes::kUserCancelled, "USER_CANCELLED"},
      {codes::kRemoteCancelled, "REMOTE_CANCELLED"},
      {codes::kFolderChildFailed, "FOLDER_CHILD_FAILED"},
      {codes::kSenderFailed, "SENDER_FAILED"},
      {codes::kPeerRestarted, "PEER_RESTARTED"},
      {codes::kPeerDeclaredTerminal, "PEER_DECLARED_TERMINAL"},
      {codes::kOfferCancelled, "OFFER_CANCELLED"},
      {codes::kRejected, "REJECTED"},
      {codes::kPeerCancelled, "PEER_CANCELLED"},
  };
  std::set<std::string_view> seen;
  for (const auto& [constant, text] : table) {
    EXPECT_EQ(constant, text);
    // insert reports false in second when the value is already in the set, so two constants with
    // the same text fail here, with the repeated code printed.
    EXPECT_TRUE(seen.insert(constant).second) << constant;
  }
  EXPECT_EQ(kManifestSendFailedMessage, "文件夹清单发送失败");
}

}  // namespace
}  // namespace vantorile::service
