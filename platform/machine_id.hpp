#pragma once
// A stable id of this machine that is safe to publish: derived from the OS machine id so the
// raw id never leaves the machine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorile::platform {

// What the machine id is keyed over. Changing it changes every device id: never change it.
inline constexpr std::string_view kMachineIdApplicationId = "vantorile.device-id";

// 32 lower-case hex digits: HMAC-SHA256 keyed by the machine id over the application id,
// truncated. None when no machine id can be read.
std::optional<std::string> machine_uuid();

// The same from one machine-id file (32 hex digits and a line end).
std::optional<std::string> machine_uuid_from_file(const std::filesystem::path& machine_id_file);

// The same from machine-id text; none unless it is 32 hex digits (white space around allowed)
// and not all zero.
std::optional<std::string> app_specific_machine_id(std::string_view machine_id_text);

}  // namespace vantorile::platform
