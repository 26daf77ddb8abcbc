// Fuzzes the pairing link reader: a link that reads writes back to a link that reads the same.

#include <cstdint>
#include <string_view>

#include "core/wire/pairing.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace vantorile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = core::parse_qr_payload_uri(in);
  if (!p) return 0;
  auto again = core::parse_qr_payload_uri(core::qr_payload_uri(*p));
  fuzz::check(again && *again == *p, "pairing link round trip");
  return 0;
}
