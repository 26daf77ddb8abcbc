/*
 * Maps errors to code strings and sorts those codes for the retry rules. error_code_and_message
 * handles every error kind and adds a user message, while write_error_code tells only a few kinds
 * apart. Both leave I/O errors to io_error_code, so a disk reported full by the system gets the
 * same code on either path. The two predicates at the end work on the code text alone, so they can
 * also judge a code that came from a peer.
 */
#include "service/messages/error_codes.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vantorile::service {

using core::CoreError;
using core::CoreErrorKind;

std::string_view io_error_code(const core::IoError& e) {
  if (e.os_error.has_value()) {
    // Decided by the number alone: the kind of an OS error is derived from it anyway.
    switch (*e.os_error) {
      case EMFILE:
      case ENFILE:
        return codes::kInsufficientFd;
      case EACCES:
      case EPERM:
        return codes::kPermissionDenied;
      case EROFS:
        return codes::kReadOnlyFs;
      case ENOSPC:
      case EDQUOT:
        return codes::kInsufficientDiskSpace;
      default:
        return codes::kFileWriteFailed;
    }
  }
  // Reached only without an OS number; a full disk is then the one kind with a code of its own.
  return e.kind == core::IoErrorKind::StorageFull ? codes::kInsufficientDiskSpace : codes::kFileWriteFailed;
}

namespace {

std::string_view io_code_of(const CoreError& e) {
  // io_error() may give null; the general write code then stands in.
  const core::IoError* io = e.io_error();
  return io != nullptr ? io_error_code(*io) : codes::kFileWriteFailed;
}

ErrorCodeMessage make(std::string_view code, std::string message) { return {std::string(code), std::move(message)}; }

}  // namespace

// Most kinds that carry a detail get a message built around it, such as "Chunk 7 校验失败" for chunk
// 7; others use the error's own display text.
ErrorCodeMessage error_code_and_message(const CoreError& e) {
  using K = CoreErrorKind;
  switch (e.kind()) {
    case K::DeviceUnreachable:
      return make(codes::kDeviceUnreachable, fmt::format("设备不可达：{}", e.text()));
    case K::TlsHandshakeFailed:
      return make(codes::kTlsHandshakeFailed, fmt::format("TLS 握手失败：{}", e.text()));
    case K::ChunkVerifyFailed:
      return make(codes::kChunkVerifyFailed, fmt::format("Chunk {} 校验失败", e.chunk_index()));
    case K::RecvWatchdogInterrupted:
      return make(codes::kRecvWatchdogInterrupted, fmt::format("接收端看门狗超时（chunk {}）", e.chunk_index()));
    case K::SessionNotReady:
      return make(codes::kSessionNotReady, e.display());
    case K::Cancelled:
      return make(codes::kCancelled, e.display());
    case K::NetworkUnstableTimeout:
      return make(codes::kNetworkUnstableTimeout, fmt::format("网络不稳定超时（task {}）", e.task_id()));
    case K::InsufficientDiskSpace:
      return make(codes::kInsufficientDiskSpace,
                  fmt::format("磁盘空间不足，需要 {} 字节，可用 {} 字节", e.needed(), e.available()));
    case K::FrameIoTimeout:
      return make(codes::kFrameIoTimeout, fmt::format("等待 {} 响应超时", e.frame_kind()));
    case K::ChunkAckTimeout:
      return make(codes::kChunkAckTimeout, fmt::format("Chunk {} ack 超时", e.chunk_index()));
    // The reason alone; the path stays out of the user message.
    case K::SourceFileChanged:
      return make(codes::kSourceFileChanged, fmt::format("源文件已被修改：{}", e.reason()));
    case K::FolderManifestNotReady:
      return make(codes::kManifestNotReady, e.display());
    case K::PoolPingTimeout:
      return make(codes::kPoolPingTimeout, e.display());
    case K::PoolPingProtocol:
      return make(codes::kPoolPingProtocol, fmt::format("Pool ping 协议错误：{}", e.text()));
    case K::Io:
      // The code depends on the cause: ENOSPC gives INSUFFICIENT_DISK_SPACE and EROFS gives
      // READ_ONLY_FS, each with the display text as message.
      return make(io_code_of(e), e.display());
    // Listed by name instead of under a default, so a compiler that warns about unhandled enum
    // values points at a newly added kind.
    case K::DiscoveryTimeout:
    case K::PortUnavailable:
    case K::PairingRejected:
    case K::TaskNotFound:
    case K::FileWriteFailed:
    case K::Database:
    case K::Json:
    case K::InvalidStateTransition:
    case K::PauseTimeout:
    case K::TextTooLong:
    case K::TooManyConcurrentTasks:
    case K::Protocol:
      break;
  }
  return make(codes::kFileWriteFailed, e.display());
}

std::string_view write_error_code(const CoreError& e) {
  switch (e.kind()) {
    case CoreErrorKind::SourceFileChanged:
      return codes::kSourceFileChanged;
    case CoreErrorKind::RecvWatchdogInterrupted:
      return codes::kRecvWatchdogInterrupted;
    case CoreErrorKind::Io:
      return io_code_of(e);
    // A kind such as ChunkVerifyFailed, which has its own code in the full mapping, becomes
    // FILE_WRITE_FAILED here.
    default:
      return codes::kFileWriteFailed;
  }
}

bool is_local_fatal_io_code(std::string_view code) {
  // Running out of descriptors passes once connections close: not fatal, the file is resumable.
  return code == codes::kReadOnlyFs || code == codes::kPermissionDenied || code == codes::kInsufficientDiskSpace;
}

bool is_retryable_code(std::string_view code) {
  if (is_local_fatal_io_code(code)) return false;
  // What is not listed may be retried, INSUFFICIENT_FD and STALL_TIMEOUT among them. A new code
  // that must stop retries has to be added here or to the local fatal ones.
  return !(code == codes::kSourceFileChanged || code == codes::kRejected || code == codes::kPeerCancelled ||
           code == codes::kNetworkUnstableTimeout || code == codes::kRecvWatchdogInterrupted);
}

}  // namespace vantorile::service
