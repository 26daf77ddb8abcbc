/*
 * Turns command results into the JSON text sent to the page, and builds the flat items that some
 * of those results need. Most to_json_text overloads pass a lambda to `object`, which opens and
 * closes the braces while the lambda writes the keys. The order of the writer calls is therefore
 * the order of the keys in the output. Favorites, diagnostic checks and unread entries instead use
 * forms defined elsewhere, so that each has a single definition. The functions at the end merge
 * announced devices, stored rows and unread maps into records that the overloads can then write.
 */
#include "apps/desktop/commands/records.hpp"

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "service/messages/store_accessors.hpp"

namespace vantorile::desktop::commands {

namespace {

using core::json::Writer;

// Writes the key in both cases, so an absent text appears as null while a present but empty one
// appears as "". Where the key itself must vanish, the caller has to test the optional first, as
// the device item does for its remark.
void optional_text(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Wraps whatever `fill` writes in one pair of braces. The writer works on `out` by reference, so
// `out` must be declared first and returned only after end_object. `fill` should write complete
// key and value pairs; an early return inside it still yields a closed object, just with fewer
// keys.
template <class F>
std::string object(F&& fill) {
  std::string out;
  Writer w(out);
  w.begin_object();
  fill(w);
  w.end_object();
  return out;
}

}  // namespace

std::string to_json_text(const LocalIpEntry& r) {
  return object([&](Writer& w) {
    w.key("ip");
    w.string(r.ip);
    w.key("iface");
    w.string(r.iface);
  });
}

std::string to_json_text(const core::MessageRecord& r) {
  return object([&](Writer& w) {
    w.key("id");
    w.string(r.id);
    w.key("session_id");
    w.string(r.session_id);
    w.key("msg_type");
    w.string(r.msg_type);
    // Written as a JSON string whatever it holds. A payload that is itself JSON, such as {"a":1},
    // goes out escaped as "{\"a\":1}", and a reader has to parse it a second time.
    w.key("payload");
    w.string(r.payload);
    w.key("status");
    w.string(r.status);
    w.key("created_at");
    w.string(r.created_at);
    w.key("direction");
    w.string(r.direction);
  });
}

std::string to_json_text(const core::SessionRecord& r) {
  return object([&](Writer& w) {
    w.key("id");
    w.string(r.id);
    w.key("peer_device_id");
    w.string(r.peer_device_id);
    // Both last-message keys are present even for a conversation that has neither value; they are
    // then null.
    optional_text(w, "last_message_at", r.last_message_at);
    optional_text(w, "last_message_preview", r.last_message_preview);
  });
}

// The store's own writer of the record.
std::string to_json_text(const core::FavoriteRecord& r) { return core::favorite_record_json(r); }

std::string to_json_text(const DeviceItem& r) {
  return object([&](Writer& w) {
    w.key("id");
    w.string(r.id);
    w.key("name");
    w.string(r.name);
    w.key("platform");
    w.string(r.platform);
    w.key("ip");
    w.string(r.ip);
    w.key("port");
    w.unsigned_int(r.port);
    w.key("fingerprint");
    w.string(r.fingerprint);
    optional_text(w, "nickname", r.nickname);
    optional_text(w, "avatar", r.avatar);
    // The one optional text here whose key is dropped. Without a remark the object goes straight
    // from "avatar" to "is_pinned", so a reader must test for the key and not for null.
    if (r.remark) {
      w.key("remark");
      w.string(*r.remark);
    }
    w.key("is_pinned");
    w.boolean(r.is_pinned);
    w.key("is_muted");
    w.boolean(r.is_muted);
    w.key("is_hidden");
    w.boolean(r.is_hidden);
  });
}

// The service's own form of the record.
std::string to_json_text(const service::DiagnosticCheck& r) {
  // The ordered variant keeps keys in the order they were inserted; the library's plain json type
  // would sort them by name.
  const nlohmann::ordered_json j = r;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_text(const FileQuickInfo& r) {
  return object([&](Writer& w) {
    w.key("name");
    w.string(r.name);
    w.key("size");
    w.unsigned_int(r.size);
    w.key("is_dir");
    w.boolean(r.is_dir);
  });
}

std::string to_json_text(const SendResult& r) {
  return object([&](Writer& w) {
    w.key("message_id");
    w.string(r.message_id);
    w.key("task_id");
    w.string(r.task_id);
  });
}

std::string to_json_text(const ConnectResult& r) {
  return object([&](Writer& w) {
    w.key("session_id");
    w.string(r.session_id);
    w.key("device_id");
    w.string(r.device_id);
    w.key("device_name");
    w.string(r.device_name);
    w.key("device_ip");
    w.string(r.device_ip);
    w.key("device_port");
    w.unsigned_int(r.device_port);
    w.key("device_platform");
    w.string(r.device_platform);
  });
}

std::string to_json_text(const StaleScanReport& r) {
  return object([&](Writer& w) {
    w.key("scanned");
    w.unsigned_int(r.scanned);
    w.key("expired");
    w.unsigned_int(r.expired);
    w.key("pending_resume");
    w.unsigned_int(r.pending_resume);
    w.key("errors");
    w.unsigned_int(r.errors);
  });
}

std::string to_json_text(const PowerStatus& r) {
  return object([&](Writer& w) {
    w.key("active_count");
    w.unsigned_int(r.active_count);
    w.key("is_held");
    w.boolean(r.is_held);
  });
}

// Wrapped as a window event so that the listed entry and the payload of the live event come from
// the same writer and cannot drift apart.
std::string to_json_text(const UnreadEntry& r) { return service::ui_event_payload_json(service::UiEvent(r)); }

std::string to_json_text(const service::RetrySourceCheck& r) {
  return object([&](Writer& w) {
    w.key("source_path");
    w.string(r.source_path);
    w.key("file_name");
    w.string(r.file_name);
    w.key("exists");
    w.boolean(r.exists);
  });
}

std::string to_json_text(const TransferSummary& r) {
  return object([&](Writer& w) {
    w.key("task_id");
    w.string(r.task_id);
    w.key("direction");
    w.string(r.direction);
    w.key("status");
    w.string(r.status);
    w.key("total_files");
    w.unsigned_int(r.total_files);
    w.key("total_folders");
    w.unsigned_int(r.total_folders);
    w.key("succeeded_files");
    w.unsigned_int(r.succeeded_files);
    w.key("failed_files");
    w.unsigned_int(r.failed_files);
    w.key("succeeded_folders");
    w.unsigned_int(r.succeeded_folders);
    w.key("failed_folders");
    w.unsigned_int(r.failed_folders);
    w.key("total_bytes");
    w.unsigned_int(r.total_bytes);
    w.key("bytes_succeeded");
    w.unsigned_int(r.bytes_succeeded);
    w.key("bytes_transferred");
    w.unsigned_int(r.bytes_transferred);
    w.key("started_at_ms");
    w.unsigned_int(r.started_at_ms);
    w.key("finished_at_ms");
    w.unsigned_int(r.finished_at_ms);
  });
}

std::string to_json_text(const FolderWorkerProgress& r) {
  return object([&](Writer& w) {
    w.key("task_id");
    w.string(r.task_id);
    w.key("child_task_id");
    w.string(r.child_task_id);
    w.key("worker_id");
    w.unsigned_int(r.worker_id);
    w.key("current_file_name");
    w.string(r.current_file_name);
    w.key("bytes_sent");
    w.unsigned_int(r.bytes_sent);
    w.key("total_bytes");
    w.unsigned_int(r.total_bytes);
    w.key("bytes_per_sec");
    w.unsigned_int(r.bytes_per_sec);
  });
}

// Leaves remark and the three flags at their defaults, since this code takes them from a stored
// row. collect_discovered_device_items fills them in afterwards.
DeviceItem device_item_from_info(const core::DeviceInfo& d) {
  DeviceItem item;
  item.id = d.id;
  item.name = d.name;
  item.platform = std::string(core::platform_as_str(d.platform));
  item.ip = d.ip;
  item.port = d.port;
  item.fingerprint = d.fingerprint;
  item.nickname = d.nickname;
  item.avatar = d.avatar;
  return item;
}

DeviceItem device_item_from_record(const core::DeviceRecord& r) {
  DeviceItem item;
  item.id = r.id;
  item.name = r.name;
  // Copied as stored, unlike the announced form above, which converts an enum to its wire text.
  item.platform = r.platform;
  item.ip = r.last_ip.value_or("");
  // The same default that connect_by_ip uses when the page gives no port, so a device without a
  // stored port shows the one a plain connect would try.
  item.port = r.port ? static_cast<std::uint16_t>(*r.port) : service::kDefaultConnectPort;
  item.fingerprint = r.fingerprint.value_or("");
  item.nickname = r.nickname;
  item.avatar = r.avatar;
  item.remark = r.remark;
  item.is_pinned = r.is_pinned;
  item.is_muted = r.is_muted;
  item.is_hidden = r.is_hidden;
  return item;
}

std::vector<DeviceItem> collect_discovered_device_items(const std::vector<core::DeviceInfo>& devices,
                                                        const service::AppService& service) {
  std::vector<DeviceItem> items;
  items.reserve(devices.size());
  for (const auto& d : devices) {
    auto item = device_item_from_info(d);
    // One lookup per device, so a list of 20 devices costs 20 reads of the store.
    auto row = service::get_device(service, d.id);
    // Two separate tests: the first is false when the lookup failed, the second when it worked but
    // found no row. Only after both is the double dereference below valid, first through the
    // result and then through the optional.
    if (row && *row) {
      const auto& r = **row;
      // Just the remark and flags come from the row. Name, address, port and nickname stay as
      // announced, so a stale row cannot override what the device says now.
      item.remark = r.remark;
      item.is_pinned = r.is_pinned;
      item.is_muted = r.is_muted;
      item.is_hidden = r.is_hidden;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<UnreadEntry> collect_unread_counts(const core::UnreadCounts& counts) {
  std::vector<UnreadEntry> out;
  out.reserve(counts.size());
  for (const auto& [device_id, count] : counts) out.push_back(UnreadEntry{device_id, count});
  return out;
}

}  // namespace vantorile::desktop::commands
