/*
 * Fills in a missing device row from what discovery knows, so that an update by id made afterwards
 * has something to change. The store is asked first; without a row, a snapshot of discovery is
 * searched by id and the match is upserted. Both store calls go through run_blocking while the
 * coroutine waits. Every outcome is only logged, so the caller cannot learn from this call whether
 * a row exists now.
 */
#include "service/app/device_rows.hpp"

#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/log.hpp"
#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "service/app/app_service.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

namespace {

// The remark as the log line has always shown it: None, or Some("...") with the debug escapes.
std::string optional_debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (const char ch : *v) {
    // Where plain char is signed, a byte from 0x80 up would be negative and pass the c < 0x20 test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace

asio::awaitable<void> ensure_device_row(AppService& service, std::string_view id) {
  // Holds the service alive across the suspensions below.
  auto self = service.shared_from_this();
  // Copied before the first suspension in this body, since the viewed text may be gone after it.
  const std::string device_id(id);
  auto row = co_await service.run_blocking([&] { return service.store()->get_device(device_id); });
  // Two levels: the outer result tells whether the read worked, the inner optional whether there
  // is a row.
  if (row && *row) {
    commands_log()->info("ensure_device_row[{}]: row exists, name={}, remark={}", device_id, (*row)->name,
                         optional_debug_text((*row)->remark));
    co_return;
  }
  // A failed read does not end the attempt: the lookup goes on as for a missing row.
  if (!row) {
    commands_log()->error("ensure_device_row[{}]: get_device failed: {}", device_id, row.error().display());
  } else {
    commands_log()->warn("ensure_device_row[{}]: no DB row, looking up in discovery", device_id);
  }

  auto devices = co_await service.discovery_service()->snapshot_discovered_devices();
  // Points into devices, which stays in the coroutine frame until the upsert is done.
  const core::DeviceInfo* found = nullptr;
  for (const auto& d : devices) {
    if (d.id == device_id) {
      found = &d;
      break;
    }
  }
  if (found == nullptr) {
    commands_log()->warn("ensure_device_row[{}]: device not in discovery either — UPDATE will no-op", device_id);
    co_return;
  }
  auto upserted = co_await service.run_blocking([&] { return service.store()->upsert_device(*found); });
  if (upserted) {
    commands_log()->info("ensure_device_row[{}]: upserted from discovery", device_id);
  } else {
    commands_log()->error("ensure_device_row[{}]: upsert failed: {}", device_id, upserted.error().display());
  }
}

}  // namespace vantorile::service
