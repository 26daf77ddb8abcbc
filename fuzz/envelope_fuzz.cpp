// Fuzzes the message envelope reader and every payload reader run on what it yields: decoded
// envelopes write back to bodies that decode to the same envelope; the readers never throw.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/wire/envelope.hpp"
#include "core/wire/payloads.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace vantorile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = core::decode_message_envelope(in);
  if (!env) return 0;
  if (auto body = core::serialize_message_envelope(*env)) {
    auto again = core::decode_message_envelope(*body);
    fuzz::check(again && *again == *env, "envelope round trip");
  }
  const nlohmann::json& p = env->payload;
  (void)core::read_text_payload(p);
  (void)core::read_offer_payload(p);
  (void)core::read_system_payload(p);
  (void)core::read_file_error_code(p);
  (void)core::read_pool_slot_request_slots(p);
  (void)core::read_folder_manifest(p);
  (void)core::read_received_folder_manifest(p);
  (void)core::read_task_state_announce(p);
  (void)core::message_type_as_str(env->type);
  return 0;
}
