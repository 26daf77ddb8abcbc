/*
 * Pins the observable behaviour of the core error type: its texts, its debug form, the wrapped
 * low-level errors, and the decisions taken from it. Table-driven tests build errors through the
 * CoreError factories and compare kind and wording. The later tests feed IoError and CoreError
 * values to the classifiers that tell a closed peer from other failures and a retriable chunk
 * error from a final one. The last test covers the check that a source file still has its recorded
 * size and time.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

namespace vantorile::core {
namespace {

struct DisplayCase {
  CoreError error;
  std::string display;
  CoreErrorKind kind;
};

// One row per kind, and the rows must stay in enum order. A database error's code, 5 in its row,
// does not show in the display text.
TEST(CoreError, DisplayTextsOfEveryKind) {
  const std::vector<DisplayCase> cases = {
      {CoreError::discovery_timeout(), "Discovery timeout", CoreErrorKind::DiscoveryTimeout},
      {CoreError::device_unreachable("no route"), "Device unreachable: no route", CoreErrorKind::DeviceUnreachable},
      {CoreError::port_unavailable(42425), "Port unavailable: 42425", CoreErrorKind::PortUnavailable},
      {CoreError::tls_handshake_failed("bad"), "TLS handshake failed: bad", CoreErrorKind::TlsHandshakeFailed},
      {CoreError::pairing_rejected(), "Pairing rejected", CoreErrorKind::PairingRejected},
      {CoreError::task_not_found("t1"), "Task not found: t1", CoreErrorKind::TaskNotFound},
      {CoreError::chunk_verify_failed("t1", 7), "Chunk verification failed: task=t1, chunk=7",
       CoreErrorKind::ChunkVerifyFailed},
      {CoreError::recv_watchdog_interrupted("t1", 8), "Recv watchdog interrupted: task=t1, chunk=8",
       CoreErrorKind::RecvWatchdogInterrupted},
      {CoreError::file_write_failed("disk"), "File write failed: disk", CoreErrorKind::FileWriteFailed},
      {CoreError::database("locked", 5), "Database error: locked", CoreErrorKind::Database},
      {CoreError::io(IoErrorKind::InvalidData, "frame too large"), "IO error: frame too large", CoreErrorKind::Io},
      {CoreError::json("missing field `id`"), "JSON error: missing field `id`", CoreErrorKind::Json},
      {CoreError::session_not_ready(), "Session not ready", CoreErrorKind::SessionNotReady},
      {CoreError::invalid_state_transition("Active", "Pending"), "Invalid state transition: Active -> Pending",
       CoreErrorKind::InvalidStateTransition},
      {CoreError::cancelled(), "Operation cancelled", CoreErrorKind::Cancelled},
      {CoreError::pause_timeout(), "Transfer paused beyond timeout window (24h)", CoreErrorKind::PauseTimeout},
      {CoreError::network_unstable_timeout("t1"), "Network unstable timeout for task t1",
       CoreErrorKind::NetworkUnstableTimeout},
      {CoreError::text_too_long(), "Text message too long", CoreErrorKind::TextTooLong},
      {CoreError::insufficient_disk_space(1048576, 4096), "Insufficient disk space: need 1048576 bytes, have 4096",
       CoreErrorKind::InsufficientDiskSpace},
      {CoreError::too_many_concurrent_tasks(3, 3), "Too many concurrent transfer tasks: current=3, limit=3",
       CoreErrorKind::TooManyConcurrentTasks},
      {CoreError::frame_io_timeout("t1", "ChunkAckDrain"), "Frame I/O timeout on task=t1 kind=ChunkAckDrain",
       CoreErrorKind::FrameIoTimeout},
      {CoreError::chunk_ack_timeout("t1", 9), "Chunk ACK timeout on task=t1 chunk=9", CoreErrorKind::ChunkAckTimeout},
      {CoreError::source_file_changed("/a/b", "size 1 != expected 2"),
       "Source file changed during transfer: /a/b (size 1 != expected 2)", CoreErrorKind::SourceFileChanged},
      {CoreError::folder_manifest_not_ready("t1"), "Folder manifest not ready for task t1",
       CoreErrorKind::FolderManifestNotReady},
      {CoreError::pool_ping_timeout(), "Pool slot ping timed out", CoreErrorKind::PoolPingTimeout},
      {CoreError::pool_ping_protocol("nonce"), "Pool slot ping protocol error: nonce", CoreErrorKind::PoolPingProtocol},
      {CoreError::protocol("bad tag"), "Protocol error: bad tag", CoreErrorKind::Protocol},
  };
  // With the size equal to the kind count and row i holding kind i, no kind can be missing or
  // doubled; a new kind fails here until it gets its row in the right place.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(kCoreErrorKindCount));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
    EXPECT_EQ(cases[i].error.display(), cases[i].display);
    EXPECT_EQ(core_error_display(cases[i].error), fmt::format("{}", cases[i].error));
  }
}

TEST(CoreError, DebugFormsAndCause) {
  EXPECT_EQ(CoreError::cancelled().debug(), "Cancelled");
  // Quotes inside the text come out escaped, with a backslash before each one, inside the outer
  // pair of quotes.
  EXPECT_EQ(CoreError::protocol("a \"q\"").debug(), "Protocol(\"a \\\"q\\\"\")");
  EXPECT_EQ(CoreError::port_unavailable(1).debug(), "PortUnavailable(1)");
  EXPECT_EQ(CoreError::insufficient_disk_space(1, 2).debug(), "InsufficientDiskSpace { needed: 1, available: 2 }");
  EXPECT_EQ(CoreError::frame_io_timeout("t", "EndFile").debug(),
            "FrameIoTimeout { task_id: \"t\", frame_kind: \"EndFile\" }");
  // The kinds that wrap an I/O, JSON or database error report a cause; a protocol error reports
  // none.
  EXPECT_TRUE(CoreError::io(IoErrorKind::Other, "x").has_cause());
  EXPECT_TRUE(CoreError::json("x").has_cause());
  EXPECT_TRUE(CoreError::database("x").has_cause());
  EXPECT_FALSE(CoreError::protocol("x").has_cause());
}

TEST(CoreError, ConversionsKeepTheWrappedValue) {
  // The IoError converts implicitly, and its own kind stays readable through io_error() beside the
  // outer Io kind.
  CoreError e = IoError{IoErrorKind::TimedOut, "slow"};
  ASSERT_EQ(e.kind(), CoreErrorKind::Io);
  EXPECT_EQ(e.io_error()->kind, IoErrorKind::TimedOut);
  // fail() takes the bare DatabaseError, and the Result<int> carries it as a CoreError with code 5
  // intact.
  Result<int> r = fail(DatabaseError{5, "busy"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().database_error()->code, 5);
}

TEST(PeerClosed, KindsAndTexts) {
  struct Case {
    IoError error;
    bool peer_closed;
  };
  // The first five rows carry the text x, so their kind alone has to decide. The Other rows depend
  // on the message, matched without regard to letter case, as Broken Pipe and PEER CLOSED show.
  const std::vector<Case> cases = {
      {{IoErrorKind::ConnectionReset, "x"}, true},
      {{IoErrorKind::ConnectionAborted, "x"}, true},
      {{IoErrorKind::NotConnected, "x"}, true},
      {{IoErrorKind::BrokenPipe, "x"}, true},
      {{IoErrorKind::UnexpectedEof, "x"}, true},
      {{IoErrorKind::Other, "Connection Reset by peer"}, true},
      {{IoErrorKind::Other, "tls: received close_notify"}, true},
      {{IoErrorKind::Other, "PEER CLOSED"}, true},
      {{IoErrorKind::Other, "connection closed by remote"}, true},
      {{IoErrorKind::Other, "Broken Pipe"}, true},
      {{IoErrorKind::TimedOut, "timed out"}, false},
      {{IoErrorKind::ConnectionRefused, "refused"}, false},
      {{IoErrorKind::HostUnreachable, "no route"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_peer_closed_error(c.error), c.peer_closed) << c.error.message;
    EXPECT_EQ(is_peer_closed_core_error(CoreError(c.error)), c.peer_closed);
  }
  // The wording counts for I/O errors; the same phrase in a protocol error does not mark the peer
  // as closed.
  EXPECT_FALSE(is_peer_closed_core_error(CoreError::protocol("broken pipe")));
  EXPECT_TRUE(is_peer_closed_error(IoError::from_errno(ECONNRESET)));
  EXPECT_TRUE(is_peer_closed_error(IoError::from_errno(EPIPE)));
}

TEST(RetriableChunkError, Policy) {
  EXPECT_TRUE(is_retriable_chunk_error(CoreError::frame_io_timeout("t", "ChunkMeta")));
  EXPECT_TRUE(is_retriable_chunk_error(CoreError::chunk_ack_timeout("t", 1)));
  EXPECT_TRUE(is_retriable_chunk_error(CoreError::io(IoErrorKind::TimedOut, "timed out")));
  // Being an I/O error is not enough: a reset connection is not retriable, while a timed-out
  // operation is.
  EXPECT_FALSE(is_retriable_chunk_error(CoreError::io(IoErrorKind::Other, "Connection Reset by peer")));
  // A timeout alone does not decide either, since the pool ping timeout is among the final ones.
  for (const auto& e : {CoreError::chunk_verify_failed("t", 1), CoreError::recv_watchdog_interrupted("t", 1),
                        CoreError::file_write_failed("x"), CoreError::protocol("x"), CoreError::pool_ping_timeout(),
                        CoreError::pool_ping_protocol("x"), CoreError::cancelled()}) {
    EXPECT_FALSE(is_retriable_chunk_error(e)) << e.display();
  }
}

TEST(SourceChangeReason, SizeBeforeTimeAndUnrecordedTime) {
  // The arguments are the recorded time and size, then the current time, size and path; success
  // means unchanged. A recorded time of 0 stands for no record, so 999 is not compared with it.
  EXPECT_TRUE(source_change_reason({0, 10}, 999, 10, "/f"));
  EXPECT_TRUE(source_change_reason({5, 10}, 5, 10, "/f"));
  // Both differ here, time 6 against 5 and size 11 against 10, and the size is the one reported.
  auto size = source_change_reason({5, 10}, 6, 11, "/f");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().reason(), "size 11 != expected 10");
  EXPECT_EQ(size.error().file_path(), "/f");
  auto time = source_change_reason({5, 10}, 6, 10, "/f");
  ASSERT_FALSE(time);
  EXPECT_EQ(time.error().display(), "Source file changed during transfer: /f (mtime 6 != expected 5)");
}

}  // namespace
}  // namespace vantorile::core
