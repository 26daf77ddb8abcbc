/*
 * Announces a count for an application's launcher icon as a LauncherEntry signal on the session
 * bus. Setting a count stores it, connects on first use and emits the signal. A missing bus counts
 * as success, while a signal that could not be emitted is an error.
 */
#include <gio/gio.h>

#include "platform/tray.hpp"

namespace vantorile::platform {

namespace {

class LauncherEntryBadge final : public WindowBadge {
 public:
  explicit LauncherEntryBadge(std::string desktop_file_id) : app_uri_("application://" + std::move(desktop_file_id)) {}
  ~LauncherEntryBadge() override {
    if (bus_) g_object_unref(bus_);
  }

  std::expected<void, std::string> set_count(std::optional<std::int64_t> count) override {
    // Stored before anything can fail, so count() gives the last value asked for, sent or not.
    count_ = count;
    if (!connect()) return {};  // nobody can listen without a bus
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // No count is sent as 0 with count-visible false, which hides the badge. A count of 0 is sent
    // with count-visible true.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    GError* error = nullptr;
    // Null as destination makes it a broadcast. g_variant_new uses up the builder, so there is
    // nothing to clear on either outcome.
    const bool sent =
        g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, "com.canonical.Unity.LauncherEntry", "Update",
                                      g_variant_new("(sa{sv})", app_uri_.c_str(), &props), &error);
    if (!sent) {
      std::string text = error ? error->message : "LauncherEntry signal not sent";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    // Emitting only queues the message; the flush waits until it is written out.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    return {};
  }

  std::optional<std::int64_t> count() const override { return count_; }

 private:
  static constexpr const char* kObjectPath = "/com/vantorile/desktop/LauncherEntry";

  // A connection of our own to the session bus, tried once on first use; none without a bus.
  bool connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return true;
    if (bus_) g_clear_object(&bus_);
    // The flag is set before the attempt, so neither a failed one nor a connection lost later
    // leads to another.
    if (tried_) return false;
    tried_ = true;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return false;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
    return bus_ != nullptr;
  }

  std::string app_uri_;
  GDBusConnection* bus_ = nullptr;
  bool tried_ = false;
  std::optional<std::int64_t> count_;
};

}  // namespace

std::unique_ptr<WindowBadge> make_launcher_entry_badge(std::string desktop_file_id) {
  return std::make_unique<LauncherEntryBadge>(std::move(desktop_file_id));
}

}  // namespace vantorile::platform
