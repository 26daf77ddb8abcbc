/*
 * Routes a named call with JSON arguments to its body in the command table and hands the result to
 * a callback. The public entry points first split off names with the plug-in prefix, which go to
 * the router held in the state; other names are looked up in a shared index. A sync body runs in
 * place, an async one as a spawned coroutine, and both pass the same preparation step and have
 * their exceptions turned into error replies. The awaitable forms wrap the callback forms and move
 * the answer back to the waiting coroutine's executor.
 */
#include "apps/desktop/commands/dispatch.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "apps/desktop/commands/command_table.hpp"
#include "core/async/spawn.hpp"
#include "core/json/json_writer.hpp"

namespace vantorile::desktop::commands {

namespace {

// The first shared state the command declares that the shell did not register.
std::optional<std::string_view> missing_state(const Command& c, const State& s) {
  if ((c.needs & kNeedsService) && !s.service) return "service";
  if ((c.needs & kNeedsApp) && !s.app) return "app";
  if ((c.needs & kNeedsKeeper) && !s.keeper) return "keeper";
  if ((c.needs & kNeedsQuitConfirmed) && !s.quit_confirmed) return "quitConfirmed";
  return std::nullopt;
}

std::string missing_state_text(std::string_view state, std::string_view command) {
  return fmt::format("state `{}` is not registered for command `{}`", state, command);
}

// Rethrowing is how the exception's type is recovered, so `e` must not be null. Something thrown
// that is not a std::exception has no text to add, and the message then names the command alone.
std::string escaped_text(std::string_view command, const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("command {} failed: {}", command, ex.what());
  } catch (...) {
    return fmt::format("command {} failed", command);
  }
}

// Everything a body needs checked before it runs; the refusal text otherwise.
std::expected<Args, std::string> prepare(const Command& c, const nlohmann::json& args, const State& state) {
  auto taken = take_args(c, args);
  if (!taken) return taken;
  // Arguments come before state: a call with both a bad argument and a missing state is refused
  // for the argument.
  if (auto missing = missing_state(c, state)) return std::unexpected(missing_state_text(*missing, c.name));
  return taken;
}

// Arguments, state and callback are taken by value because the task outlives the dispatch call
// that started it. The command is a pointer into the index, so that index must outlive the task;
// the static one from command_index() does.
asio::awaitable<void> run_async(const Command* c, nlohmann::json args, State state, ReplyFn reply) {
  auto taken = prepare(*c, args, state);
  if (!taken) {
    reply(std::unexpected(std::move(taken.error())));
    co_return;
  }
  if (!c->async_body) {
    reply(std::unexpected(not_built_text(c->name)));
    co_return;
  }
  Reply out;
  // The reply is sent after the try block, so an exception thrown by the callback itself is not
  // caught here and answered a second time.
  try {
    out = co_await c->async_body(std::move(*taken), state);
  } catch (...) {
    out = std::unexpected(escaped_text(c->name, std::current_exception()));
  }
  reply(std::move(out));
}

Reply run_sync(const Command& c, const nlohmann::json& args, State& state) {
  auto taken = prepare(c, args, state);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!c.sync_body) return std::unexpected(not_built_text(c.name));
  try {
    return c.sync_body(*taken, state);
  } catch (...) {
    return std::unexpected(escaped_text(c.name, std::current_exception()));
  }
}

// A successful reply is JSON text, so it is parsed back into a value. Parsing runs with exceptions
// off: malformed text gives a discarded value, which becomes an error answer instead of a throw.
Answer to_answer(Reply r) {
  if (!r) return std::unexpected(std::move(r.error()));
  auto value = nlohmann::json::parse(*r, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("answer is not valid JSON"));
  return value;
}

bool is_plugin_call(std::string_view name) { return name.starts_with(kPluginPrefix); }

// Without a plug-in router nothing is admitted: the same refusal the router gives a key off its table.
std::string plugin_refusal(std::string_view name) { return fmt::format("plugin command {} is not allowed", name); }

}  // namespace

// Groups command positions by name length, so a lookup compares only names as long as the one
// asked for: "log_diag" goes into bucket 8. Buckets are indexed up to and including kMaxLength. A
// longer name gets no bucket and can't be found.
CommandIndex::CommandIndex(std::vector<Command> commands) : commands_(std::move(commands)) {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const auto len = commands_[i].name.size();
    if (len <= kMaxLength) by_length_[len].push_back(i);
  }
}

const Command* CommandIndex::find(std::string_view name) const {
  // Keeps the bucket index in range, since the name comes from the caller and can be of any
  // length.
  if (name.size() > kMaxLength) return nullptr;
  for (auto i : by_length_[name.size()]) {
    if (commands_[i].name == name) return &commands_[i];
  }
  return nullptr;
}

const CommandIndex& command_index() {
  // Built on the first call and kept until the program ends, so pointers from find() stay usable
  // in running tasks.
  static const CommandIndex index(all_commands());
  return index;
}

void dispatch_with(const CommandIndex& index, std::string name, nlohmann::json args, State& state, ReplyFn reply) {
  const Command* c = index.find(name);
  if (c == nullptr) {
    reply(std::unexpected(fmt::format("Command {} not found", name)));
    return;
  }
  if (c->mode == Mode::Sync) {
    reply(run_sync(*c, args, state));
    return;
  }
  // The state's runtime is preferred and the service's executor is the fallback. With neither
  // there is nowhere to run the task, so the call is refused here, before its arguments are looked
  // at.
  asio::any_io_executor ex = state.runtime;
  if (!ex && state.service) ex = state.service->executor();
  if (!ex) {
    reply(std::unexpected(missing_state_text("service", c->name)));
    return;
  }
  core::spawn_logged(ex, run_async(c, std::move(args), state, std::move(reply)), "command " + name);
}

void dispatch(std::string name, nlohmann::json args, State& state, AnswerFn answer) {
  if (is_plugin_call(name)) {
    // Plug-in calls bypass the table, so no argument or state check is made on them here.
    if (state.plugin_router) {
      state.plugin_router(std::move(name), std::move(args), std::move(answer));
    } else {
      answer(std::unexpected(plugin_refusal(name)));
    }
    return;
  }
  // Only this form parses the reply; dispatch_text passes the text through as it is, which keeps
  // the writers' key order.
  dispatch_with(command_index(), std::move(name), std::move(args), state,
                [answer = std::move(answer)](Reply r) { answer(to_answer(std::move(r))); });
}

void dispatch_text(std::string name, nlohmann::json args, State& state, TextAnswerFn answer) {
  if (is_plugin_call(name)) {
    if (state.plugin_router) {
      state.plugin_router(std::move(name), std::move(args), [answer = std::move(answer)](Answer a) {
        if (!a) {
          answer(std::unexpected(std::move(a.error())));
        } else {
          answer(core::json::write_json(*a));
        }
      });
    } else {
      answer(std::unexpected(plugin_refusal(name)));
    }
    return;
  }
  dispatch_with(command_index(), std::move(name), std::move(args), state, std::move(answer));
}

namespace {

// Answers the awaiting coroutine on its own executor, whichever thread the call answers on.
template <class Result, class Dispatch>
asio::awaitable<Result> await_answer(State& state, Dispatch start, std::string name, nlohmann::json args) {
  // With use_awaitable the call starts when the result is awaited, not when it is created, so
  // `state` must still exist then.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [&state, start](auto handler, std::string command, nlohmann::json command_args) {
        // The handler can only be moved; the shared pointer lets a copyable callback hold it.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::move(command), std::move(command_args), state, [h](Result r) {
          auto ex = asio::get_associated_executor(*h);
          // Posting matters even on the right thread: a sync command answers inside start(), and
          // the handler must not run before the initiating function has returned.
          asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(name), std::move(args));
}

}  // namespace

asio::awaitable<Answer> call(std::string name, nlohmann::json args, State& state) {
  return await_answer<Answer>(state, &dispatch, std::move(name), std::move(args));
}

asio::awaitable<TextAnswer> call_text(std::string name, nlohmann::json args, State& state) {
  return await_answer<TextAnswer>(state, &dispatch_text, std::move(name), std::move(args));
}

}  // namespace vantorile::desktop::commands
