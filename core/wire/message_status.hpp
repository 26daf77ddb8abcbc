/*
 * Defines the message statuses and converts between each one and its text at compile time or run
 * time. The switch is the one place where the texts are written; reading a text back walks the
 * status list and compares against that switch, so the two directions cannot disagree on spelling.
 * A new status therefore needs an enumerator, a list entry and a case.
 */
#pragma once
// A stored message's status. The text of each is fixed: the store keeps it, the window reads it
// and the status checks compare it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorile::core {

enum class MessageStatus : std::uint8_t {
  Sending,
  PendingAccept,
  Accepted,
  Transferring,
  Received,
  Completed,
  Sent,
  Delivered,
  Failed,
  Cancelled,
  CancelledByPeer,
  Interrupted,
  PausedLocal,
  PausedPeer,
  PausedNetworkUnstable,
  Rejected,
  Expired,
  Recalled,
};

// message_status_from_text finds only what is listed here. A status left out would still be
// written as text but could not be read back.
inline constexpr std::array kMessageStatuses = {
    MessageStatus::Sending,      MessageStatus::PendingAccept,   MessageStatus::Accepted,
    MessageStatus::Transferring, MessageStatus::Received,        MessageStatus::Completed,
    MessageStatus::Sent,         MessageStatus::Delivered,       MessageStatus::Failed,
    MessageStatus::Cancelled,    MessageStatus::CancelledByPeer, MessageStatus::Interrupted,
    MessageStatus::PausedLocal,  MessageStatus::PausedPeer,      MessageStatus::PausedNetworkUnstable,
    MessageStatus::Rejected,     MessageStatus::Expired,         MessageStatus::Recalled,
};

constexpr std::string_view message_status_text(MessageStatus status) {
  // There is no default label, so compilers that check enum switches can report a status without a
  // case.
  switch (status) {
    case MessageStatus::Sending:
      return "sending";
    case MessageStatus::PendingAccept:
      return "pending_accept";
    case MessageStatus::Accepted:
      return "accepted";
    case MessageStatus::Transferring:
      return "transferring";
    case MessageStatus::Received:
      return "received";
    case MessageStatus::Completed:
      return "completed";
    case MessageStatus::Sent:
      return "sent";
    case MessageStatus::Delivered:
      return "delivered";
    case MessageStatus::Failed:
      return "failed";
    case MessageStatus::Cancelled:
      return "cancelled";
    case MessageStatus::CancelledByPeer:
      return "cancelled_by_peer";
    case MessageStatus::Interrupted:
      return "interrupted";
    case MessageStatus::PausedLocal:
      return "paused_local";
    case MessageStatus::PausedPeer:
      return "paused_peer";
    case MessageStatus::PausedNetworkUnstable:
      return "paused_network_unstable";
    case MessageStatus::Rejected:
      return "rejected";
    case MessageStatus::Expired:
      return "expired";
    case MessageStatus::Recalled:
      return "recalled";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stray integer.
  return "failed";
}

// Byte-for-byte match of a stored text; nothing for any other text (capitals included).
constexpr std::optional<MessageStatus> message_status_from_text(std::string_view text) {
  // The texts differ from one another, so the first match is the only one: "paused_peer" stops at
  // the fourteenth entry, while "Paused_Peer" runs through the list and gives nothing.
  for (const auto status : kMessageStatuses) {
    if (message_status_text(status) == text) return status;
  }
  return std::nullopt;
}

// The text names `status` exactly.
constexpr bool status_is(std::string_view text, MessageStatus status) { return text == message_status_text(status); }

}  // namespace vantorile::core
