// Opening through a stand-in for xdg-open (a script that records its arguments), and revealing
// through a stand-in file manager on a private D-Bus daemon of the test's own.

#include "platform/file_opener.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/support/tls_pair.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces because inside
// one it would name a different variable from the C library's; PrivateBus hands it to posix_spawnp
// so that dbus-daemon inherits the test's environment.
extern char** environ;

namespace vantorile::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  // Read as binary and whole, so a missing trailing newline or an extra line shows up in a
  // comparison. A file that does not exist reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program that writes its argument count and arguments, one a line, to `log`, then runs `tail`.
fs::path recording_program(const fs::path& dir, const fs::path& log, const std::string& tail = "exit 0") {
  const fs::path script = dir / "fake-xdg-open";
  // printf repeats its format for each argument, so a call with "a" and "b c" leaves "2\na\nb
  // c\n". The log is written before `tail` runs, so it is there even when `tail` fails. The
  // temporary stream closes at the end of this statement, which matters because Linux refuses to
  // execute a file still open for writing. The log path goes between single quotes and so must not
  // contain one.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << log.string() << "'\n" << tail << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

class OpenProgram : public ::testing::Test {
 protected:
  FileOpenerOptions options(const std::string& tail = "exit 0") {
    FileOpenerOptions o;
    o.open_program = recording_program(dir_.path(), log_, tail).string();
    // Nothing listens at this path, so these tests cannot reach the real session bus of whoever
    // runs them.
    o.bus_address = "unix:path=" + (dir_.path() / "no-bus").string();
    return o;
  }
  std::string recorded() { return read_all(log_); }

  test::ScratchFolder dir_;
  // Built from dir_, which therefore has to be declared first.
  fs::path log_ = dir_.path() / "args.log";
};

TEST_F(OpenProgram, PathIsOneArgumentNeverShellText) {
  // A shell given this name would split it at the space, trip over the quotes and run both touch
  // commands. The recorded count of 1 shows that it arrived whole, and the missing files show that
  // neither command ran.
  const fs::path odd = dir_.path() / "a b'$(touch pwned)\";`touch pwned2`.txt";
  std::ofstream(odd) << "x";
  auto opener = make_system_file_opener(options());
  ASSERT_TRUE(opener->open(odd));
  EXPECT_EQ(recorded(), "1\n" + odd.string() + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
}

TEST_F(OpenProgram, RelativePathGoesAsAbsoluteSoItCannotBeAnOption) {
  auto opener = make_system_file_opener(options());
  ASSERT_TRUE(opener->open("-n/x.txt"));
  // With the current folder in front, the argument begins with a slash; passed as given,
  // "-n/x.txt" would look like an option to the program.
  EXPECT_EQ(recorded(), "1\n" + (fs::current_path() / "-n/x.txt").string() + "\n");
}

TEST_F(OpenProgram, FailingOrMissingProgramIsAnErrorAndALongRunningOneHasStarted) {
  // Two ways to fail: a non-zero exit status here, and on the next line a shell that kills itself
  // with a signal and so has no exit status at all.
  EXPECT_FALSE(make_system_file_opener(options("exit 4"))->open(dir_.path()));
  EXPECT_FALSE(make_system_file_opener(options("kill -TERM $$"))->open(dir_.path()));

  auto missing = options();
  missing.open_program = (dir_.path() / "no-such-program").string();
  EXPECT_FALSE(make_system_file_opener(missing)->open(dir_.path()));

  // Still running when the wait ends: the handler was started.
  auto slow = options("sleep 2; exit 3");
  // The script sleeps for 2 s, far beyond this wait, so its exit status 3 comes too late to count
  // and open reports success.
  slow.exit_wait = 100ms;
  EXPECT_TRUE(make_system_file_opener(slow)->open(dir_.path()));
}

// A dbus-daemon of the test's own that activates nothing.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // Carries the daemon's standard output back, which is where --print-address=1 writes the
    // address.
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string config_arg = "--config-file=" + config.string();
    // posix_spawnp takes pointers to non-const char, hence the casts. config_arg must stay alive
    // until the call returns, and the null pointer ends the list.
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                               const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next, before anything is read. If it stayed open, a daemon
    // that died without printing an address would never cause end of file, and the read loop would
    // wait for ever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      // posix_spawnp returns its error number and leaves the pid unspecified on failure. Zero
      // tells the destructor that there is no process to stop, and address_ stays empty, which
      // Reveal::SetUp checks.
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    // The daemon prints its address once it listens.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(fds[0]);
  }
  ~PrivateBus() {
    // The guard matters because kill with pid 0 would signal the test's own process group. Waiting
    // after the signal reaps the child, so no zombie is left behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

// org.freedesktop.FileManager1 on the private bus, answering ShowItems from a thread of its own.
class FakeFileManager {
 public:
  FakeFileManager(const std::string& address, bool answer_error) : answer_error_(answer_error) {
    // Started in the body, not in the initializer list, because the thread uses m_, cv_ and
    // ready_, which are declared after thread_ and would not exist yet. The constructor then waits
    // for run to finish its setup, so registered() already has its final value when the object can
    // be used.
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return ready_; });
  }
  ~FakeFileManager() {
    // loop_ was written before ready_ was set under the mutex, so this thread sees it. run cleans
    // up after its loop ends, and the join has to come before the members it uses are destroyed.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool registered() const { return registered_; }
  std::vector<std::vector<std::string>> calls() {
    // on_call appends on the service thread, so callers get a copy made under the lock.
    std::lock_guard lk(m_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
      "</method></interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // "as" yields a newly allocated iterator that must be freed, while "&s" only borrows a
      // pointer into params. GDBus has already checked the arguments against kXml, so the format
      // is sure to match.
      g_variant_get(params, "(as&s)", &iter, &startup);
      std::vector<std::string> uris;
      const gchar* uri = nullptr;
      while (g_variant_iter_loop(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
      {
        std::lock_guard lk(self->m_);
        // Recorded before the reply is sent, so a client that has its answer will find the call in
        // calls().
        self->calls_.push_back(std::move(uris));
      }
    }
    if (self->answer_error_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window");
    } else {
      // A null value stands for an empty tuple, which suits a method with no output arguments.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that was the thread's default when the object was
    // registered. Without this push they would go to the global default context, which no loop
    // here runs, and ShowItems would never be answered.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = nullptr;
    guint object = 0;
    if (bus != nullptr) {
      node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object is exported before the name is requested, so a client that finds the name also
      // finds the object.
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      GVariant* owned =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) {
        guint32 result = 0;
        g_variant_get(owned, "(u)", &result);
        registered_ = object != 0 && result == 1;
        g_variant_unref(owned);
      }
    } else {
      // Without a connection registered_ stays false, but the loop is still created and run: the
      // constructor needs ready_ and the destructor needs a loop to quit.
      g_error_free(error);
    }
    loop_ = g_main_loop_new(context, FALSE);
    {
      // Changed under the mutex so that the constructor cannot check the flag, miss the
      // notification and then sleep.
      std::lock_guard lk(m_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // A non-zero id implies that bus is not null, since it is only assigned when there is a
    // connection.
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool answer_error_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> registered_{false};
  GMainLoop* loop_ = nullptr;
  std::vector<std::vector<std::string>> calls_;
};

class Reveal : public OpenProgram {
 protected:
  void SetUp() override {
    bus_.emplace(dir_.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
    // working bus.
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    fs::create_directories(dir_.path() / "Photos");
    std::ofstream(item_) << "jpeg";
  }
  FileOpenerOptions bus_options(const std::string& tail = "exit 0") {
    auto o = options(tail);
    o.bus_address = bus_->address();
    o.bus_timeout = 5s;
    return o;
  }

  // Started in SetUp, hence the optional. As a member of the derived class it is destroyed before
  // dir_, so the daemon ends before the folder holding its socket goes.
  std::optional<PrivateBus> bus_;
  // The name has a space, a two-byte UTF-8 letter and a '#', each of which a URI must escape. The
  // '#' also ends the \xA9 escape, as it is not a hex digit.
  fs::path item_ = dir_.path() / "Photos" / "My photo \xC3\xA9#1.jpg";
};

TEST_F(Reveal, FileManagerGetsTheItemUriAndNothingIsOpened) {
  FakeFileManager fm(bus_->address(), false);
  ASSERT_TRUE(fm.registered());
  ASSERT_TRUE(make_system_file_opener(bus_options())->reveal(item_));
  // The space becomes %20, the bytes C3 A9 become %C3%A9 and '#' becomes %23, since a bare '#'
  // would start a fragment. The scratch path is inserted as it is, so it must hold nothing that
  // needs escaping.
  const std::string expected = "file://" + dir_.path().string() + "/Photos/My%20photo%20%C3%A9%231.jpg";
  EXPECT_EQ(fm.calls(), std::vector<std::vector<std::string>>{{expected}});
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(Reveal, WithoutAFileManagerOrWhenItFailsTheFolderOpens) {
  // The first pass has no owner for the name on the bus, the second has one that answers with an
  // error. fm lives inside the loop, so no file manager is left for the last check.
  for (const bool present_but_failing : {false, true}) {
    std::optional<FakeFileManager> fm;
    if (present_but_failing) {
      fm.emplace(bus_->address(), true);
      ASSERT_TRUE(fm->registered());
    }
    // Otherwise the second pass could succeed on what the first one recorded.
    fs::remove(log_);
    ASSERT_TRUE(make_system_file_opener(bus_options())->reveal(item_)) << present_but_failing;
    EXPECT_EQ(recorded(), "1\n" + (dir_.path() / "Photos").string() + "\n") << present_but_failing;
    if (fm) {
      // The file manager was asked exactly once before the folder was opened instead.
      EXPECT_EQ(fm->calls().size(), 1u);
    }
  }
  // Neither way works: the caller learns it.
  EXPECT_FALSE(make_system_file_opener(bus_options("exit 2"))->reveal(item_));
}

}  // namespace
}  // namespace vantorile::platform
