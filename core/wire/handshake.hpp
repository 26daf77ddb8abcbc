#pragma once
// The first frame of every connection between two devices: a device introduction that opens a
// session, or a pool-slot introduction that adds a connection to an existing session. JSON objects
// tagged by `kind` ("device", "worker_v2").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/base/error.hpp"
#include "core/base/uuid.hpp"
#include "core/json/json_record.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {

// `kind` "device".
struct HandshakeDevice {
  DeviceInfo info;                        // the sender's own record; its ip is empty
  Uuid instance_id;                       // names the sender's current run; nil when the peer sent none
  std::optional<Uuid> last_known_remote;  // the instance id the sender last saw from the receiver

  friend bool operator==(const HandshakeDevice&, const HandshakeDevice&) = default;
};

// `kind` "worker_v2".
struct HandshakeWorkerV2 {
  std::string session_id;
  std::uint8_t slot_index = 0;
  std::string device_id;                           // the sender's own device id
  std::optional<std::uint8_t> reconnect_for_slot;  // set on a redial: the slot this connection replaces
  std::uint64_t sender_generation = 0;

  friend bool operator==(const HandshakeWorkerV2&, const HandshakeWorkerV2&) = default;
};

using HandshakeFrame = std::variant<HandshakeDevice, HandshakeWorkerV2>;

// Compact JSON, `kind` first, then every field in declaration order (absent optionals as null).
// Fails (kind Json) only for text that is not UTF-8, which no peer could read.
[[nodiscard]] Result<std::string> serialize_handshake_frame(const HandshakeFrame& frame);
// Strict reading of one frame body; failures are kind Json with the reader's message.
[[nodiscard]] Result<HandshakeFrame> deserialize_handshake_frame(std::string_view body);

// The accepting side's reading of a connection's first frame: a handshake frame, or else a bare
// device record, taken as a device introduction with the nil instance id and no last_known_remote.
// A device introduction's record gets `remote_ip` (the connection's remote address) as its ip.
// When both readings fail, the error is the bare record's.
[[nodiscard]] Result<HandshakeFrame> read_inbound_handshake(std::string_view body, std::string_view remote_ip);

// What the dialling side takes from the answer to its device introduction.
struct HandshakeAnswer {
  DeviceInfo peer;
  Uuid instance_id;  // nil unless the answer was a device introduction
};
// A device introduction gives its record and instance id; any other body is read as a bare device
// record; failing that the dialled record is kept. An empty ip is taken from the dialled record.
// Never fails.
HandshakeAnswer read_handshake_answer(std::string_view body, const DeviceInfo& dialled);

// JSON hooks. A UUID travels as its hyphenated lower-case text and is read in any standard form.
void json_read(json::Reader& r, Uuid& out);
void json_write(json::Writer& w, const Uuid& u);
const json::RecordDef<HandshakeDevice>& json_record(std::type_identity<HandshakeDevice>);
const json::RecordDef<HandshakeWorkerV2>& json_record(std::type_identity<HandshakeWorkerV2>);
const json::TaggedDef<HandshakeFrame>& json_tagged(std::type_identity<HandshakeFrame>);

}  // namespace vantorile::core
