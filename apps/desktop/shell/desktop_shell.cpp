#include "apps/desktop/shell/desktop_shell.hpp"

#include <glib-unix.h>

#include "apps/desktop/shell/product.hpp"

namespace vantorile::desktop {

DesktopShell::DesktopShell(const AppContext& context, CommandRouter router, Options options) {
  const bool dev = context.window.url.starts_with(kDevServerUri);
  allowed_.push_back(dev ? std::string(kDevServerUri) : std::string(kPageOrigin) + "/");
  web_context_ = options.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  register_page_scheme(web_context_, std::move(options.assets));
  bridge_ = std::make_unique<PageBridge>(std::move(router), allowed_);
  main_ = std::make_unique<MainWindow>(context.window, context.icon, web_context_, allowed_);
  bridge_->attach(main_->view());
}

DesktopShell::~DesktopShell() {
  if (watch_id_ != 0) g_source_remove(watch_id_);
  bridge_.reset();
  main_.reset();
  g_object_unref(web_context_);
}

MainWindow* DesktopShell::window(std::string_view label) const {
  return main_ && main_->label() == label ? main_.get() : nullptr;
}

void DesktopShell::on_second_instance() {
  if (main_) main_->present();
}

void DesktopShell::watch_second_starts(SingleInstance& instance) {
  if (instance.listen_fd() < 0) return;
  instance_ = &instance;
  watch_id_ = g_unix_fd_add(
      instance.listen_fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<DesktopShell*>(data);
        if (self->instance_->accept_knocks() > 0) self->on_second_instance();
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace vantorile::desktop
