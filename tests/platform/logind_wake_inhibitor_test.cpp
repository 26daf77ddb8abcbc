// The logind sleep inhibitor against a fake org.freedesktop.login1 on a private bus.

#include <atomic>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include "platform/wake_inhibitor.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::platform {
namespace {

using test::ScopedEnv;

// GDBus checks incoming calls against this description, so on_call can unpack four strings without
// testing their types. Type "h" is not a descriptor itself but an index into the list of
// descriptors sent with the message.
constexpr const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/><arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/><arg type="s" name="mode" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
  </interface>
</node>)";

// Owns org.freedesktop.login1 on the bus; each Inhibit hands out the write end of a pipe and
// keeps the read end, whose end of file shows the lock was let go.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this, address] {
      // Has to come before the object is registered: GDBus delivers calls to the context that is
      // the thread's default at that moment, and loop_ runs this one.
      g_main_context_push_thread_default(ctx_);
      GError* error = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus_ != nullptr) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeLogind::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        // The registration keeps its own reference to the interface description, so the node can
        // go now.
        g_dbus_node_info_unref(info);
        GVariant* r =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
        ready_ = r != nullptr;
      }
      if (error) g_error_free(error);
      // Set whether or not the connection worked, so that the constructor stops waiting. ready_ is
      // written earlier, so it is final once started_ is seen.
      started_ = true;
      g_main_loop_run(loop_);
      if (bus_) g_object_unref(bus_);
      g_main_context_pop_thread_default(ctx_);
    });
    test::wait_until([this] { return started_.load(); });
  }
  ~FakeLogind() {
    // The quit is queued on the loop's own context. If the destructor runs before the thread has
    // entered g_main_loop_run, the request waits there and is not lost.
    g_main_context_invoke(
        ctx_,
        +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    // Only after the join, when no further call can add a descriptor.
    for (int fd : read_ends_) ::close(fd);
  }

  bool ready() const { return ready_; }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }
  // True when the writer side of the n-th lock has been closed.
  bool released(std::size_t n) {
    int fd = -1;
    {
      std::lock_guard lk(m_);
      if (n >= read_ends_.size()) return false;
      // Copied out so that the lock is not held during the system calls below.
      fd = read_ends_[n];
    }
    pollfd p{fd, POLLIN, 0};
    // With a zero timeout this never blocks. While a write end is open and nothing has been
    // written, poll returns 0 and the lock counts as held. Once the last write end closes, poll
    // reports the hang-up and the read returns 0, which is end of file.
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::read(fd, &c, 1) == 0;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer self_p) {
    auto* self = static_cast<FakeLogind*>(self_p);
    // Borrowed from params, so nothing is freed here; the strings are copied when the call is
    // recorded.
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int p[2];
    if (std::string(method) != "Inhibit" || ::pipe(p) != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no");
      return;
    }
    {
      std::lock_guard lk(self->m_);
      self->calls_.push_back({what, who, why, mode});
      self->read_ends_.push_back(p[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the descriptor
    // The 0 is the position in fds of the one descriptor it holds.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
    // The fake keeps no write end of its own, so when the reply message is gone too, end of file
    // on p[0] depends only on the client. A copy kept here would make released() false for ever.
    g_object_unref(fds);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> ready_{false};
  std::mutex m_;
  std::vector<std::vector<std::string>> calls_;
  // Filled together with calls_ under m_, so index n means the same Inhibit call in both.
  std::vector<int> read_ends_;
};

TEST(LogindWakeInhibitor, TakesTheSleepLockAndHoldsItsDescriptorUntilGivenBack) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  // Set before the inhibitor is made, to steer it to the private bus and away from the machine's
  // real logind.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  auto inhibitor = make_logind_wake_inhibitor("Vantorile");
  ASSERT_TRUE(inhibitor->take("sending photos").has_value());
  ASSERT_EQ(logind.calls().size(), 1u);
  // In the order of the method's arguments: what, who, why and mode.
  EXPECT_EQ(logind.calls()[0], (std::vector<std::string>{"sleep", "Vantorile", "sending photos", "block"}));
  EXPECT_FALSE(logind.released(0));
  // A second take while held asks for nothing more.
  ASSERT_TRUE(inhibitor->take("again").has_value());
  EXPECT_EQ(logind.calls().size(), 1u);

  inhibitor->give_back();
  // Polled because the fake's own side may still be letting go of the sent reply, and with it the
  // last write end, on another thread.
  EXPECT_TRUE(test::wait_until([&] { return logind.released(0); }, std::chrono::seconds(5)));
  // Taken again after the give-back: a new lock.
  ASSERT_TRUE(inhibitor->take("later").has_value());
  EXPECT_EQ(logind.calls().size(), 2u);
  // Destroying the inhibitor while it holds a lock must release it as give_back does.
  inhibitor.reset();
  EXPECT_TRUE(test::wait_until([&] { return logind.released(1); }, std::chrono::seconds(5)));
}

TEST(LogindWakeInhibitor, WithoutLogindOrWithoutABusTakeFailsWithTheBusError) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  {
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    auto r = make_logind_wake_inhibitor("Vantorile")->take("x");
    ASSERT_FALSE(r.has_value());
    // The bus itself works but nobody owns the name, so the error has to say which service was
    // missing.
    EXPECT_NE(r.error().find("org.freedesktop.login1"), std::string::npos) << r.error();
  }
  {
    // No socket exists here, so even the connection fails; only a non-empty message is expected.
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantorile-test-bus");
    auto r = make_logind_wake_inhibitor("Vantorile")->take("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace vantorile::platform
