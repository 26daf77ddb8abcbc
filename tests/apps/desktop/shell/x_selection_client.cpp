#include "tests/apps/desktop/shell/x_selection_client.hpp"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib-unix.h>

namespace vantorile::test {

using namespace std::chrono_literals;

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

OtherClient::OtherClient(PumpUntil pump) : pump_(std::move(pump)), display_(XOpenDisplay(nullptr)) {
  if (display_ != nullptr)
    window_ = XCreateSimpleWindow(dpy(display_), DefaultRootWindow(dpy(display_)), 0, 0, 1, 1, 0, 0, 0);
}

OtherClient::~OtherClient() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::optional<std::string> OtherClient::read(const char* target) {
  Display* d = dpy(display_);
  const Atom prop = XInternAtom(d, "VNT_READ", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target, False), prop, window_, CurrentTime);
  XFlush(d);
  std::optional<std::optional<std::string>> got;
  // The owner's loop wakes when this connection has something to read, not on a tick.
  const guint watch = g_unix_fd_add(
      ConnectionNumber(d), G_IO_IN, [](gint, GIOCondition, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
      nullptr);
  pump_(
      [&] {
        while (!got && XPending(d) > 0) {
          XEvent ev;
          XNextEvent(d, &ev);
          if (ev.type != SelectionNotify) continue;
          if (ev.xselection.property == None) {
            got.emplace();
            break;
          }
          Atom type = None;
          int format = 0;
          unsigned long n = 0, rest = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(d, window_, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &rest, &data);
          got.emplace(std::string(reinterpret_cast<char*>(data), n * static_cast<unsigned long>(format) / 8));
          XFree(data);
        }
        return got.has_value();
      },
      10s);
  g_source_remove(watch);
  if (!got) return std::string("<no answer>");
  return *got;
}

OtherOwner::OtherOwner(std::string target, std::string body) : target_(std::move(target)), body_(std::move(body)) {
  display_ = XOpenDisplay(nullptr);
  Display* d = dpy(display_);
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), window_, CurrentTime);
  XSync(d, False);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

OtherOwner::~OtherOwner() {
  stop_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  XCloseDisplay(dpy(display_));
}

void OtherOwner::serve() {
  Display* d = dpy(display_);
  const Atom targets = XInternAtom(d, "TARGETS", False), offered = XInternAtom(d, target_.c_str(), False);
  while (!stop_) {
    if (XPending(d) == 0) {
      // Sleeps until the X server sends something or the owner is told to stop.
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent& r = ev.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = r.property;
    if (r.target == targets) {
      const Atom list[] = {targets, offered};
      XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
    } else if (r.target == offered) {
      XChangeProperty(d, r.requestor, r.property, offered, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(body_.data()), static_cast<int>(body_.size()));
    } else {
      reply.property = None;
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
}

}  // namespace vantorile::test
