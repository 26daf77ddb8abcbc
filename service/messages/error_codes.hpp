#pragma once
// Error codes: the upper-case texts that name why a transfer failed, was cancelled or was
// interrupted. They are stored in a message's `error_reason`, sent to the peer in `file_error`
// and compared by the retry rules, always as exact byte strings ("rejected" is not "REJECTED").

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorile::core {
class CoreError;
struct IoError;
}  // namespace vantorile::core

namespace vantorile::service {

namespace codes {
// Produced by error_code_and_message / write_error_code / io_error_code.
inline constexpr std::string_view kDeviceUnreachable = "DEVICE_UNREACHABLE";
inline constexpr std::string_view kTlsHandshakeFailed = "TLS_HANDSHAKE_FAILED";
inline constexpr std::string_view kChunkVerifyFailed = "CHUNK_VERIFY_FAILED";
inline constexpr std::string_view kRecvWatchdogInterrupted = "RECV_WATCHDOG_INTERRUPTED";
inline constexpr std::string_view kSessionNotReady = "SESSION_NOT_READY";
inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kNetworkUnstableTimeout = "NETWORK_UNSTABLE_TIMEOUT";
inline constexpr std::string_view kInsufficientDiskSpace = "INSUFFICIENT_DISK_SPACE";
inline constexpr std::string_view kFrameIoTimeout = "FRAME_IO_TIMEOUT";
inline constexpr std::string_view kChunkAckTimeout = "CHUNK_ACK_TIMEOUT";
inline constexpr std::string_view kSourceFileChanged = "SOURCE_FILE_CHANGED";
inline constexpr std::string_view kManifestNotReady = "MANIFEST_NOT_READY";
inline constexpr std::string_view kPoolPingTimeout = "POOL_PING_TIMEOUT";
inline constexpr std::string_view kPoolPingProtocol = "POOL_PING_PROTOCOL";
inline constexpr std::string_view kInsufficientFd = "INSUFFICIENT_FD";
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kReadOnlyFs = "READ_ONLY_FS";
// Every other kind and I/O error; also the code of a peer's `file_error` that names none.
inline constexpr std::string_view kFileWriteFailed = "FILE_WRITE_FAILED";

// Written directly by the transfer layers; the writer picks the status and message.
inline constexpr std::string_view kManifestSendFailed = "MANIFEST_SEND_FAILED";
inline constexpr std::string_view kStallTimeout = "STALL_TIMEOUT";
inline constexpr std::string_view kSessionDropped = "SESSION_DROPPED";
inline constexpr std::string_view kUserCancelled = "USER_CANCELLED";
inline constexpr std::string_view kRemoteCancelled = "REMOTE_CANCELLED";
inline constexpr std::string_view kFolderChildFailed = "FOLDER_CHILD_FAILED";
inline constexpr std::string_view kSenderFailed = "SENDER_FAILED";
inline constexpr std::string_view kPeerRestarted = "PEER_RESTARTED";
inline constexpr std::string_view kPeerDeclaredTerminal = "PEER_DECLARED_TERMINAL";
inline constexpr std::string_view kOfferCancelled = "OFFER_CANCELLED";
// Never produced here; they may arrive in a peer's `file_error`.
inline constexpr std::string_view kRejected = "REJECTED";
inline constexpr std::string_view kPeerCancelled = "PEER_CANCELLED";
}  // namespace codes

// The user message that goes with MANIFEST_SEND_FAILED (status "failed").
inline constexpr std::string_view kManifestSendFailedMessage = "文件夹清单发送失败";

struct ErrorCodeMessage {
  std::string code;
  std::string message;

  bool operator==(const ErrorCodeMessage&) const = default;
};

// A core error as the code and user message stored with a failed message's status.
ErrorCodeMessage error_code_and_message(const core::CoreError& e);

// The narrower mapping for a failed local write (a received chunk, a folder child's send).
std::string_view write_error_code(const core::CoreError& e);

// An I/O error by its OS error number when it has one, else by its kind.
std::string_view io_error_code(const core::IoError& e);

// Whether a failed folder child with this code may be sent again; unknown codes are retryable.
bool is_retryable_code(std::string_view code);

// READ_ONLY_FS, PERMISSION_DENIED, INSUFFICIENT_DISK_SPACE: these end a transfer at once instead
// of being retried or counted against a slot. INSUFFICIENT_FD (EMFILE, ENFILE) is transient: the
// transfer is interrupted with its partial file and manifest kept for a resume.
bool is_local_fatal_io_code(std::string_view code);

}  // namespace vantorile::service
