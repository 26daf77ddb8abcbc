// The screen through the desktop portal's Screenshot request, where a portal offers one; the X11
// root window through GDK otherwise. Wayland sessions only give the screen out this way.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "platform/linux/desktop/pixbuf_pixels.hpp"
#include "platform/screen_capture.hpp"

namespace vantorile::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// The error's own text, without the D-Bus error name GDBus puts before a remote one.
std::string take_portal_error(GError* e) {
  if (e == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(e);
  std::string text = e->message != nullptr ? e->message : "unknown error";
  g_error_free(e);
  return text;
}

// A connection of our own, its signals delivered on a context of our own, so the wait for the
// answer needs neither the main loop nor the shared bus connection.
class PortalCall {
 public:
  // The private context is pushed first, since GDBus delivers signals to the context that is the
  // thread's default when they are subscribed. If no connection comes about, bus_ stays null and
  // offers_screenshots() says no.
  explicit PortalCall(const std::string& bus_address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* e = nullptr;
    // An empty address stands for the session bus. Both branches give a string that g_free
    // releases.
    gchar* address = bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e)
                                         : g_strdup(bus_address.c_str());
    if (address == nullptr) {
      g_clear_error(&e);
      return;
    }
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    g_clear_error(&e);
  }
  // The order matters: the subscription needs the connection, and the context must outlast both.
  // The object has to be destroyed on the thread that made it, because the context is popped from
  // that thread's stack.
  ~PortalCall() {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    // Runs whatever is still queued on the context without blocking, so its callbacks are finished
    // before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // A copy would release the same handles twice, and the signal callback holds the address of this
  // object.
  PortalCall(const PortalCall&) = delete;
  PortalCall& operator=(const PortalCall&) = delete;

  // Whether a portal answers on this bus and offers screenshots (asking may start it).
  bool offers_screenshots() {
    // This check also guards screenshot(), which uses bus_ without testing it and so may only
    // follow a yes from here.
    if (bus_ == nullptr) return false;
    GError* e = nullptr;
    // Reading the interface's version property is the test: it fails if there is no portal or no
    // such interface. The wait is bounded at 10000 ms.
    GVariant* got = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", kScreenshotInterface, "version"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    g_clear_error(&e);
    if (got == nullptr) return false;
    g_variant_unref(got);
    return true;
  }

  // The path of the portal's picture file.
  std::expected<std::string, std::string> screenshot(std::chrono::milliseconds wait) {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto end = std::chrono::steady_clock::now() + wait;
    // The random token makes the request's path differ from one call to the next.
    const std::string token = fmt::format("vantorile_{:08x}{:08x}", g_random_int(), g_random_int());
    std::string sender = g_dbus_connection_get_unique_name(bus_);
    // The portal builds the path from the caller's unique name without the colon and with dots as
    // underscores: ":1.42" becomes "1_42", and the request lies under
    // "/org/freedesktop/portal/desktop/request/1_42/".
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    // The answer may come before the call returns: listen on the request first.
    std::string handle = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
    listen_on(handle);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // Tells the portal to use our token, which makes the path listened on above the right one.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, kScreenshotInterface, "Screenshot",
                                                  g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<int>(wait.count()), nullptr, &e);
    if (reply == nullptr) return std::unexpected("the desktop portal refused the request: " + take_portal_error(e));
    const gchar* returned = nullptr;
    g_variant_get(reply, "(&o)", &returned);
    // Older portals choose the path themselves.
    if (returned != handle && !answered_) {
      // Copied into the string because the returned pointer reaches into the reply, which is freed
      // below.
      handle = returned;
      listen_on(handle);
    }
    g_variant_unref(reply);

    // The call and the answer share the one bound.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    bool late = false;
    // Clamped at 0 because the bound may already be used up: -5 cast to guint would be a wait of
    // about 49 days.
    GSource* deadline = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
    g_source_set_callback(
        deadline,
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    // The timer has to sit on the same context as the signal, as the blocking iteration below
    // wakes only for sources of that context.
    g_source_attach(deadline, context_);
    while (!answered_ && !late) g_main_context_iteration(context_, TRUE);
    // The source holds the address of the local `late`, so it is removed before the function can
    // return.
    g_source_destroy(deadline);
    g_source_unref(deadline);
    if (!answered_) {
      // Nobody answered (a dialog nobody looks at): the request is withdrawn.
      g_dbus_connection_call(bus_, kPortalName, handle.c_str(), kRequestInterface, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
      // The Close call is only queued and nobody waits for its reply; the flush sends it before
      // the destructor closes the connection.
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      return std::unexpected(fmt::format("the desktop portal did not answer within {} ms", wait.count()));
    }
    // The portal's answer starts with a code: 0 is success, 1 is cancelled by the user, anything
    // else ended in some other way.
    switch (response_) {
      case 0:
        break;
      case 1:
        return std::unexpected(std::string("the screenshot was cancelled"));
      default:
        return std::unexpected(fmt::format("the desktop portal ended the screenshot request ({})", response_));
    }
    if (uri_.empty()) return std::unexpected(std::string("the desktop portal answered no picture"));
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri_.c_str(), &host, &e);
    const bool local = host == nullptr || std::strcmp(host, "localhost") == 0;
    g_free(host);
    if (path == nullptr)
      return std::unexpected("the desktop portal's picture is no local file: " + take_portal_error(e));
    // Both strings from GLib are released before the host is judged, so the refusal below leaks
    // nothing.
    std::string out = path;
    g_free(path);
    if (!local) return std::unexpected("the desktop portal's picture is no local file: " + uri_);
    return out;
  }

 private:
  // Keeps one subscription at a time: moving to another path drops the old one first. The callback
  // runs only while context_ is iterated, on the waiting thread, so the fields it sets need no
  // lock.
  void listen_on(const std::string& handle) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kRequestInterface, "Response", handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          auto* self = static_cast<PortalCall*>(p);
          // Only the first well-formed answer counts. The type is tested first because
          // g_variant_get demands a matching format.
          if (self->answered_ || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
          GVariant* results = nullptr;
          // '@' hands out the dictionary itself with a reference of its own, hence the unref
          // below.
          g_variant_get(params, "(u@a{sv})", &self->response_, &results);
          const gchar* uri = nullptr;
          // "&s" borrows the text from the dictionary, so it is copied into uri_ before that is
          // released. Without a uri the string stays empty, which screenshot() reports.
          if (g_variant_lookup(results, "uri", "&s", &uri)) self->uri_ = uri;
          g_variant_unref(results);
          self->answered_ = true;
        },
        this, nullptr);
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  bool answered_ = false;
  guint32 response_ = 2;
  std::string uri_;
};

// The part of the picture under `area`; the whole picture when they do not meet.
RgbaPicture cut(RgbaPicture pic, const MonitorArea& area) {
  // Clips the area to the picture on all four sides: x = -100 with width 300 gives columns 0 to
  // 200. The far edges are summed as long, so that large values do not overflow int before the
  // clipping.
  const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
  const int x1 = static_cast<int>(std::min<long>(static_cast<long>(area.x) + area.width, pic.width));
  const int y1 = static_cast<int>(std::min<long>(static_cast<long>(area.y) + area.height, pic.height));
  if (x1 <= x0 || y1 <= y0) return pic;
  // An area that covers everything gives the picture back without a copy.
  if (x0 == 0 && y0 == 0 && x1 == static_cast<int>(pic.width) && y1 == static_cast<int>(pic.height)) return pic;
  RgbaPicture out{static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0), {}};
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Each source row starts y0 + y rows down and x0 pixels in. For the right half of a 3840 pixel
    // wide picture, x0 is 1920 and the first row starts at byte 7680.
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * out.width * 4,
                pic.rgba.data() + ((static_cast<std::size_t>(y0) + y) * pic.width + static_cast<std::size_t>(x0)) * 4,
                static_cast<std::size_t>(out.width) * 4);
  }
  return out;
}

// Takes the picture from the portal if one offers screenshots, else from GDK. The portal's picture
// is loaded from its file and cut to the wanted area.
class PortalScreenCapture : public ScreenCapture {
 public:
  PortalScreenCapture(std::string bus_address, std::chrono::milliseconds wait)
      : bus_address_(std::move(bus_address)), wait_(wait), gdk_(make_gdk_screen_capture()) {}

  // The monitors are the display's either way; without a display there is nothing to take.
  std::expected<std::vector<MonitorArea>, std::string> monitors() override { return gdk_->monitors(); }

  std::expected<RgbaPicture, std::string> capture(const MonitorArea& area) override {
    std::expected<std::string, std::string> file;
    {
      // The call lives in a block of its own, so its connection and context are gone before the
      // file is read.
      PortalCall call(bus_address_);
      // GDK steps in only when no portal offers screenshots. A portal that refuses, is cancelled
      // or runs out of time gives an error instead.
      if (!call.offers_screenshots()) return gdk_->capture(area);
      file = call.screenshot(wait_);
    }
    if (!file) return std::unexpected(std::move(file.error()));
    GError* e = nullptr;
    GdkPixbuf* shot = gdk_pixbuf_new_from_file(file->c_str(), &e);
    if (shot == nullptr)
      return std::unexpected("the desktop portal's picture could not be read: " + take_portal_error(e));
    RgbaPicture pic = rgba_of(shot);
    g_object_unref(shot);
    if (pic.rgba.empty()) return std::unexpected(std::string("out of memory"));
    return cut(std::move(pic), area);
  }

 private:
  std::string bus_address_;
  std::chrono::milliseconds wait_;
  std::shared_ptr<ScreenCapture> gdk_;
};

}  // namespace

// `wait` bounds the screenshot request and its answer together; the check for a portal before it
// has a limit of its own.
std::shared_ptr<ScreenCapture> make_screen_capture(std::string bus_address, std::chrono::milliseconds wait) {
  return std::make_shared<PortalScreenCapture>(std::move(bus_address), wait);
}

}  // namespace vantorile::platform
