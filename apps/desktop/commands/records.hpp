#pragma once
// The JSON forms of the structured command results: one compact object each, exactly the listed
// keys in the listed order; absent optional texts null unless the record leaves the key out.
// Lists are JSON arrays in the order given; an empty list is [].

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/conversations.hpp"
#include "core/db/devices.hpp"
#include "core/db/favorites.hpp"
#include "core/db/messages.hpp"
#include "core/wire/device_info.hpp"
#include "service/app/connect_result.hpp"
#include "service/app/diagnostics.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/app/transfer_queries.hpp"
#include "service/control/paused_recovery.hpp"
#include "service/messages/ui_event.hpp"
#include "service/outgoing/file_offer.hpp"

namespace vantorile::service {
class AppService;
}

namespace vantorile::desktop::commands {

struct LocalIpEntry {
  std::string ip;
  std::string iface;
};

struct DeviceItem {
  std::string id;
  std::string name;
  std::string platform;  // the wire text; a stored row's text as stored
  std::string ip;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> nickname;  // null when absent
  std::optional<std::string> avatar;    // null when absent
  std::optional<std::string> remark;    // key left out when absent
  bool is_pinned = false;
  bool is_muted = false;
  bool is_hidden = false;
};

struct FileQuickInfo {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
};

using SendResult = service::SendResult;

using ConnectResult = service::ConnectResult;

using StaleScanReport = service::StaleScanReport;

struct PowerStatus {
  std::uint64_t active_count = 0;
  bool is_held = false;
};

using TransferSummary = service::TransferSummary;

using FolderWorkerProgress = service::FolderWorkerProgress;

// The unread entry is the payload of the window event "unread-changed", written by its writer.
using UnreadEntry = service::ui_event::UnreadChanged;

std::string to_json_text(const LocalIpEntry& r);
std::string to_json_text(const core::MessageRecord& r);
// The conversation's pin flag is not part of the form.
std::string to_json_text(const core::SessionRecord& r);
std::string to_json_text(const core::FavoriteRecord& r);
std::string to_json_text(const DeviceItem& r);
std::string to_json_text(const service::DiagnosticCheck& r);
std::string to_json_text(const FileQuickInfo& r);
std::string to_json_text(const SendResult& r);
std::string to_json_text(const ConnectResult& r);
std::string to_json_text(const StaleScanReport& r);
std::string to_json_text(const PowerStatus& r);
std::string to_json_text(const UnreadEntry& r);
std::string to_json_text(const service::RetrySourceCheck& r);
std::string to_json_text(const TransferSummary& r);
std::string to_json_text(const FolderWorkerProgress& r);

// A JSON array of the records' forms, in order.
template <class T>
std::string to_json_array(std::span<const T> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    out += to_json_text(records[i]);
  }
  out += ']';
  return out;
}
template <class T>
std::string to_json_array(const std::vector<T>& records) {
  return to_json_array(std::span<const T>(records));
}

// The item of a device as it announces itself: no remark, the three flags false.
DeviceItem device_item_from_info(const core::DeviceInfo& device);

// The item of a stored device: the row's fields, "" for a missing address or fingerprint and
// 42425 for a missing port.
DeviceItem device_item_from_record(const core::DeviceRecord& record);

// The items of the discovered devices, in their order: the announcement's fields, with the
// remark and flags of the stored row when there is one. A failed lookup leaves that item at its
// defaults. Reads the store: call from the blocking pool.
std::vector<DeviceItem> collect_discovered_device_items(const std::vector<core::DeviceInfo>& devices,
                                                        const service::AppService& service);

// One entry per peer of the map, in the map's order.
std::vector<UnreadEntry> collect_unread_counts(const core::UnreadCounts& counts);

}  // namespace vantorile::desktop::commands
