#pragma once
// The one router every transport calls. A name is matched exactly against the command table;
// the arguments are taken by key before the body runs.
//
// `log_diag`, `confirm_quit` and `read_clipboard_files` answer before dispatch returns, on the
// calling thread (the shell's main thread). Every other command becomes one task on the runtime
// and answers from a runtime thread when it is done, in whatever order the calls finish; the
// task runs to its end even when nobody waits for the answer any more. Unknown names and
// refused plug-in calls are answered on the calling thread.

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/commands/answer.hpp"
#include "apps/desktop/commands/state.hpp"

namespace vantorile::desktop::commands {

inline constexpr std::string_view kPluginPrefix = "plugin:";

void dispatch(std::string name, nlohmann::json args, State& state, AnswerFn answer);
// The same call, answered as JSON text (result records keep the key order of their writers).
void dispatch_text(std::string name, nlohmann::json args, State& state, TextAnswerFn answer);

// Awaits the answer; resumes on the awaiting coroutine's executor.
asio::awaitable<Answer> call(std::string name, nlohmann::json args, State& state);
asio::awaitable<TextAnswer> call_text(std::string name, nlohmann::json args, State& state);

}  // namespace vantorile::desktop::commands
