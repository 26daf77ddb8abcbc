/*
 * Carries calls from attached web views to the router and sends answers and events back as
 * scripts. A message passes on_message and handle_call, which checks the page's address and the
 * frame; the router then gets an answer function from make_answer, and that answer returns through
 * answer_on_main to the view with the same serial. Attachments belong to the main thread, so
 * scripts go through on_main_thread, holding just a weak reference to Core: late ones are dropped
 * once the bridge is gone.
 */
#include "apps/desktop/shell/page/page_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "apps/desktop/shell/test_transport/test_commands.hpp"
#include "core/base/log.hpp"

namespace vantorile::desktop {

namespace {

// Runs `fn` on the GTK main thread (at once when called there while the loop runs).
void on_main_thread(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// No callback is given, so an error thrown by the script goes unnoticed here.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace

struct PageBridge::Core : std::enable_shared_from_this<PageBridge::Core> {
  // Its address is the user data of the signal handler and of the weak reference, so it sits in a
  // unique_ptr and does not move when the vector grows.
  struct Attachment {
    Core* core;
    std::uint64_t serial;
    WebKitWebView* view;
    WebKitUserContentManager* content;
    gulong handler;
  };

  CommandRouter router;
  std::vector<std::string> allowed;
  std::vector<std::unique_ptr<Attachment>> attachments;  // main thread only
  std::mutex sinks_mutex;
  std::vector<EventSink> sinks;
  std::uint64_t next_serial = 1;

  bool allowed_uri(const char* uri) const {
    if (uri == nullptr) return false;
    const std::string_view u(uri);
    return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& p) { return u.starts_with(p); });
  }

  WebKitWebView* view_of(std::uint64_t serial) const {
    for (const auto& a : attachments) {
      if (a->serial == serial) return a->view;
    }
    return nullptr;
  }

  // Erasing deletes the attachment, so nothing may use it afterwards. The view's weak reference is
  // left alone: it has already fired in on_view_gone, and the destructor removes it first.
  void detach(Attachment* a) {
    g_signal_handler_disconnect(a->content, a->handler);
    g_object_unref(a->content);
    std::erase_if(attachments, [&](const auto& p) { return p.get() == a; });
  }

  static void on_view_gone(gpointer data, GObject*) {
    auto* a = static_cast<Attachment*>(data);
    a->core->detach(a);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* a = static_cast<Attachment*>(data);
    a->core->handle_call(*a, result);
  }

  void handle_call(const Attachment& a, WebKitJavascriptResult* result) {
    const char* uri = webkit_web_view_get_uri(a.view);
    if (!allowed_uri(uri)) {
      shell_log()->warn("page call refused: the page at {} is not ours", uri ? uri : "(none)");
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page may post the frame as a string or as an object; a value with no JSON form gives
    // null, then empty text, which fails to parse.
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    const std::string frame_text = text ? text : "";
    g_free(text);

    auto frame = parse_call_frame(frame_text);
    if (!frame) {
      shell_log()->warn("page call dropped: {}", frame.error().reason);
      if (frame.error().id) answer_on_main(a.serial, *frame.error().id, std::unexpected(frame.error().reason));
      return;
    }
    if (frame->cmd.starts_with(kTestCommandPrefix)) {
      shell_log()->warn("page call refused: {} exists only on the test transport", frame->cmd);
      answer_on_main(a.serial, frame->id, std::unexpected("Command " + frame->cmd + " not found"));
      return;
    }
    // The name is copied, since the router call below moves it out of the frame.
    AnswerFn answer = make_answer(a.serial, frame->id, frame->cmd);
    try {
      router(std::move(frame->cmd), std::move(frame->args), answer);
    } catch (const std::exception& e) {
      // Has no effect if the router had already answered before it threw.
      answer(std::unexpected(std::string(e.what())));
    } catch (...) {
      answer(std::unexpected(std::string("command failed")));
    }
  }

  // The answer of one call: the first use counts; a call whose every copy of the answer is
  // dropped unused still gets one, so no promise in the page waits for ever.
  AnswerFn make_answer(std::uint64_t serial, std::int64_t id, std::string cmd) {
    // Shared by every copy of the answer: the exchange lets one caller through even when two
    // threads race, and the destructor runs when the last copy goes, giving "x ended without an
    // answer" for an unused call x.
    struct Once {
      std::weak_ptr<Core> core;
      std::uint64_t serial;
      std::int64_t id;
      std::string cmd;
      std::atomic<bool> done{false};
      void send(CommandAnswer a) {
        if (done.exchange(true)) return;
        if (auto c = core.lock()) c->answer_on_main(serial, id, std::move(a));
      }
      ~Once() {
        if (!done.load()) send(std::unexpected(cmd + " ended without an answer"));
      }
    };
    auto once = std::make_shared<Once>();
    once->core = weak_from_this();
    once->serial = serial;
    once->id = id;
    once->cmd = std::move(cmd);
    return [once](CommandAnswer a) { once->send(std::move(a)); };
  }

  void answer_on_main(std::uint64_t serial, std::int64_t id, CommandAnswer a) {
    std::string script = answer_script(answer_frame_json(id, a));
    on_main_thread([weak = weak_from_this(), serial, script = std::move(script)] {
      auto c = weak.lock();
      if (!c) return;
      // Looked up by serial when the script runs, because the view may have been destroyed since
      // the call; its answer is then dropped.
      if (WebKitWebView* view = c->view_of(serial)) evaluate(view, script);
    });
  }

  void emit(std::string_view event, std::string_view payload_json) {
    {
      // Held while the sinks run, so a sink must not emit or add a sink itself: the mutex is not
      // recursive.
      std::lock_guard lk(sinks_mutex);
      for (const auto& sink : sinks) sink(event, payload_json);
    }
    emit_script(event_script(event_frame_json(event, payload_json)));
  }

  void emit_script(std::string script) {
    on_main_thread([weak = weak_from_this(), script = std::move(script)] {
      auto c = weak.lock();
      if (!c) return;
      for (const auto& a : c->attachments) evaluate(a->view, script);
    });
  }
};

PageBridge::PageBridge(CommandRouter router, std::vector<std::string> allowed_prefixes)
    : core_(std::make_shared<Core>()) {
  core_->router = std::move(router);
  core_->allowed = std::move(allowed_prefixes);
}

PageBridge::~PageBridge() {
  while (!core_->attachments.empty()) {
    auto* a = core_->attachments.back().get();
    // Without this, a view that outlives the bridge would later call on_view_gone with a freed
    // attachment.
    g_object_weak_unref(G_OBJECT(a->view), &Core::on_view_gone, a);
    core_->detach(a);
  }
}

void PageBridge::attach(WebKitWebView* view) {
  auto a = std::make_unique<Core::Attachment>();
  a->core = core_.get();
  a->serial = core_->next_serial++;
  a->view = view;
  a->content = webkit_web_view_get_user_content_manager(view);
  // This reference keeps the manager valid for detach(), which may run after the view is gone.
  g_object_ref(a->content);
  const std::string name(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler(a->content, name.c_str());
  a->handler = g_signal_connect(a->content, ("script-message-received::" + name).c_str(), G_CALLBACK(&Core::on_message),
                                a.get());
  g_object_weak_ref(G_OBJECT(view), &Core::on_view_gone, a.get());
  core_->attachments.push_back(std::move(a));
}

void PageBridge::emit(std::string_view event, std::string_view payload_json) {
  try {
    core_->emit(event, payload_json);
  } catch (...) {
    // An event that cannot be sent is dropped without a word.
  }
}

void PageBridge::add_event_sink(EventSink sink) {
  std::lock_guard lk(core_->sinks_mutex);
  core_->sinks.push_back(std::move(sink));
}

service::UiEmitter PageBridge::ui_emitter() {
  // Weak, so the emitter may outlive the bridge and then does nothing.
  std::weak_ptr<Core> weak = core_;
  return [weak](const service::UiEvent& e) {
    auto c = weak.lock();
    if (!c) return;
    try {
      c->emit(service::ui_event_name(e), service::ui_event_payload_json(e));
    } catch (...) {
    }
  };
}

}  // namespace vantorile::desktop
