// Fuzzes the handshake frames: the strict reader with its round trip, the accepting side's
// reading of a first frame, and the dialling side's reading of the answer (which never fails).

#include <cstdint>
#include <string_view>

#include "core/wire/handshake.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace vantorile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto frame = core::deserialize_handshake_frame(in)) {
    auto text = core::serialize_handshake_frame(*frame);
    if (text) {
      auto again = core::deserialize_handshake_frame(*text);
      fuzz::check(again && *again == *frame, "handshake round trip");
    }
  }
  if (auto inbound = core::read_inbound_handshake(in, "127.0.0.2")) {
    if (const auto* d = std::get_if<core::HandshakeDevice>(&*inbound)) {
      fuzz::check(d->info.ip == "127.0.0.2", "inbound device takes the remote address");
    }
  }
  core::DeviceInfo dialled;
  dialled.id = "device_dialled";
  dialled.ip = "127.0.0.3";
  const auto answer = core::read_handshake_answer(in, dialled);
  fuzz::check(!answer.peer.ip.empty(), "answer keeps an address");
  return 0;
}
