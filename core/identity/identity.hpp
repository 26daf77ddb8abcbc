#pragma once
// This device's lasting identity: device id, self-signed certificate and key, fingerprint.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/uuid.hpp"

namespace vantorile::core {

struct DeviceIdentity {
  std::string device_id;
  std::string device_name;
  std::string fingerprint;  // 64 lower-case hex digits of SHA-256 over cert_der
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // PKCS#8
  Uuid instance_id;                   // fresh at every load; names one run
};

// A fixed identity handed in by the caller (tests, two instances on one machine); no file is touched.
struct IdentityPreset {
  std::string device_id;
  std::string cert_pem;
  std::string key_pem;
};

// Asks the operating system for a stable machine id (already safe to publish). Empty or none
// means there is none, and the device id falls back to a random UUID.
using MachineIdQuery = std::function<std::optional<std::string>()>;

inline constexpr std::string_view kIdentityFolderName = "identity";
inline constexpr std::string_view kCertFileName = "cert.pem";
inline constexpr std::string_view kKeyFileName = "key.pem";
inline constexpr std::string_view kDeviceIdFileName = "device_id";

// Mixed into the payload key. Changing it makes every stored payload undecodable: never change it.
inline constexpr std::string_view kPayloadKeyLabel = "vantorile-payload-key-v001";
static_assert(kPayloadKeyLabel.size() == 26);

using PayloadKey = std::array<std::uint8_t, 32>;

// How a load came by its identity.
enum class IdentityOrigin : std::uint8_t {
  Loaded,              // every file read (or a preset)
  Created,             // first start: no identity files
  Replaced,            // key.pem was gone: a new identity beside the old files kept aside
  CertificateRebuilt,  // cert.pem missing or unusable: made again from the intact key
  DeviceIdRewritten,   // only device_id was gone: written again
};

// Loads the identity from `<data_dir>/identity`, making and saving a new one only when key.pem is
// missing. With the key intact, a missing or unusable cert.pem is rebuilt from it (same
// fingerprint for a certificate this program made) and a missing device_id is written again
// (taken from the certificate). Every file replaced is first renamed aside with a ".bak-" suffix.
// A key.pem that cannot be read or decoded fails the load.
[[nodiscard]] Result<DeviceIdentity> load_or_create_identity(const std::filesystem::path& data_dir,
                                                             std::string_view device_name,
                                                             const std::optional<IdentityPreset>& preset,
                                                             const MachineIdQuery& machine_id = {},
                                                             IdentityOrigin* origin = nullptr);

// A new identity in memory; nothing is written.
[[nodiscard]] Result<DeviceIdentity> create_identity(std::string_view device_name,
                                                     const MachineIdQuery& machine_id = {});

// Writes cert.pem, key.pem and device_id into the identity folder (mode 0700, files 0600).
[[nodiscard]] VoidResult save_identity(const DeviceIdentity& identity, const std::filesystem::path& identity_dir);

// The DER bytes of the first PEM block in the text; the label is not checked.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_pem(std::string_view text);
// PEM with 64-character base64 lines, every line ended by CR LF.
std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der);

PayloadKey derive_payload_key(const DeviceIdentity& identity);

// Lower-case hex SHA-256 of a certificate's DER.
std::string certificate_fingerprint(std::span<const std::uint8_t> cert_der);

// "device_" + the machine id (lower-cased, hyphens removed), or "device_" + a random UUID.
std::string device_id_from_machine_id(const std::optional<std::string>& machine_id);

// A preset with a freshly made certificate and key for the given device id.
[[nodiscard]] Result<IdentityPreset> make_identity_preset(std::string_view device_name, std::string_view device_id);

}  // namespace vantorile::core
