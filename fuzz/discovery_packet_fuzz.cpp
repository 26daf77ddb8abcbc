// Fuzzes the UDP announcement reader: whatever decodes writes back to text that decodes to the
// same packet; the datagram built from it stays within the size limit unless its avatar-less form
// alone is larger; a profile change on it decodes again.

#include <cstdint>
#include <string_view>

#include "core/discovery/announce_packet.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace vantorile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = core::decode_announce_packet(in);
  if (!p) return 0;
  auto text = core::serialize_announce_packet(*p);
  if (!text) return 0;  // text that is not UTF-8 is refused by the writer
  auto again = core::decode_announce_packet(*text);
  fuzz::check(again && *again == *p, "announce round trip");
  auto datagram = core::build_announce_packet(*p);
  fuzz::check(datagram.has_value(), "announce datagram");
  if (datagram->size() > core::kMaxAnnounceBytes) {
    auto bare = core::decode_announce_packet(*datagram);
    fuzz::check(bare && !bare->avatar, "oversized datagram keeps its avatar");
  }
  // The new nickname becomes the name; only a packet too large even without its avatar has
  // both cut short (to a prefix) so that it still fits.
  auto changed = core::reannounced_payload(*text, std::string("nick"), std::nullopt);
  if (changed) {
    auto read = core::decode_announce_packet(*changed);
    const std::string_view nick = "nick";
    fuzz::check(read && read->nickname && nick.starts_with(read->name) && nick.starts_with(*read->nickname),
                "reannounced payload");
    if (read->name != nick) {
      fuzz::check(changed->size() <= core::kMaxAnnounceBytes || read->name.empty(), "shortened reannounced payload");
    }
  }
  (void)core::device_info_from_announce(*p, "127.0.0.2");
  return 0;
}
