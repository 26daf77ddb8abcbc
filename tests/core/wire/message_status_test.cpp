/*
 * Ties each message status to its stored text and back, so that texts already saved keep their
 * meaning. A table is checked row by row through the three lookup functions, then near misses are
 * refused.
 */
#include "core/wire/message_status.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vantorile::core {
namespace {

TEST(MessageStatusText, EachStatusHasItsStoredTextAndReadsBack) {
  struct Case {
    MessageStatus status;
    const char* text;
  };
  const Case cases[] = {
      {MessageStatus::Sending, "sending"},
      {MessageStatus::PendingAccept, "pending_accept"},
      {MessageStatus::Accepted, "accepted"},
      {MessageStatus::Transferring, "transferring"},
      {MessageStatus::Received, "received"},
      {MessageStatus::Completed, "completed"},
      {MessageStatus::Sent, "sent"},
      {MessageStatus::Delivered, "delivered"},
      {MessageStatus::Failed, "failed"},
      {MessageStatus::Cancelled, "cancelled"},
      {MessageStatus::CancelledByPeer, "cancelled_by_peer"},
      {MessageStatus::Interrupted, "interrupted"},
      {MessageStatus::PausedLocal, "paused_local"},
      {MessageStatus::PausedPeer, "paused_peer"},
      {MessageStatus::PausedNetworkUnstable, "paused_network_unstable"},
      {MessageStatus::Rejected, "rejected"},
      {MessageStatus::Expired, "expired"},
      {MessageStatus::Recalled, "recalled"},
  };
  // A status added to `kMessageStatuses` without a row here stops the test before the loop, so the
  // table cannot fall behind unnoticed.
  ASSERT_EQ(std::size(cases), kMessageStatuses.size());
  std::set<std::string> texts;
  for (const auto& c : cases) {
    EXPECT_EQ(message_status_text(c.status), c.text);
    EXPECT_EQ(message_status_from_text(c.text), c.status) << c.text;
    EXPECT_TRUE(status_is(c.text, c.status)) << c.text;
    texts.insert(c.text);
  }
  EXPECT_EQ(texts.size(), kMessageStatuses.size());  // no two statuses share a text
}

TEST(MessageStatusText, OnlyTheExactTextReads) {
  // Nothing is trimmed, folded to one case or completed: `paused` is refused although three
  // statuses begin with it, and the hyphenated form does not stand for underscores.
  for (const char* text : {"", "Completed", "COMPLETED", "completed ", " sent", "paused", "cancelled-by-peer"}) {
    EXPECT_EQ(message_status_from_text(text), std::nullopt) << '"' << text << '"';
  }
  // The direct comparison has to be as strict as the lookup.
  EXPECT_FALSE(status_is("Completed", MessageStatus::Completed));
}

}  // namespace
}  // namespace vantorile::core
