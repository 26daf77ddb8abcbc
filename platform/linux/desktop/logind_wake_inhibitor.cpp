/*
 * Keeps the machine awake by holding a lock from logind on the system bus. The lock lives as long
 * as its file descriptor stays open: take() obtains the descriptor, and give_back() or the
 * destructor closes it. At most one is held at a time.
 */
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "platform/wake_inhibitor.hpp"

namespace vantorile::platform {

namespace {

// Uses up the error: the text is copied out before the error is freed. Null gives the fallback
// text.
std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown D-Bus error";
  if (e) g_error_free(e);
  return text;
}

class LogindWakeInhibitor final : public WakeInhibitor {
 public:
  explicit LogindWakeInhibitor(std::string who) : who_(std::move(who)) {}
  ~LogindWakeInhibitor() override {
    give_back();
    if (bus_) g_object_unref(bus_);
  }

  std::expected<void, std::string> take(std::string_view reason) override {
    // With a lock already held this succeeds at once, and the first reason stays in force.
    if (fd_ >= 0) return {};
    if (auto c = connect(); !c) return c;
    const std::string why(reason);
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    // "block" holds sleep off entirely, where logind's "delay" would only put it off for a short
    // while.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", who_.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_error(error));
    gint32 index = -1;
    // The reply carries no descriptor, only an index into the list that came with it.
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds != nullptr) {
      // The list hands out a duplicate, so releasing the list leaves our descriptor open.
      fd = g_unix_fd_list_get(fds, index, &error);
      g_object_unref(fds);
    }
    if (fd < 0) return std::unexpected(error ? take_error(error) : std::string("Inhibit answered no descriptor"));
    fd_ = fd;
    return {};
  }

  void give_back() override {
    // Without a lock this does nothing, so it may be called repeatedly.
    if (fd_ < 0) return;
    ::close(fd_);
    // Reset so the number is not closed twice and take() can ask again.
    fd_ = -1;
  }

 private:
  static constexpr int kCallTimeoutMs = 5000;

  // A connection of our own (not the process-wide singleton), made on first use and kept.
  std::expected<void, std::string> connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return {};
    // A closed connection is dropped and replaced, so a later take() works after the bus went
    // away.
    if (bus_) g_clear_object(&bus_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) return std::unexpected(take_error(error));
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus_ == nullptr) return std::unexpected(take_error(error));
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    return {};
  }

  std::string who_;
  GDBusConnection* bus_ = nullptr;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<WakeInhibitor> make_logind_wake_inhibitor(std::string who) {
  return std::make_unique<LogindWakeInhibitor>(std::move(who));
}

}  // namespace vantorile::platform
