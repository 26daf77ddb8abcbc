#pragma once
// What a command call answers: a JSON value, or the text the page's promise is rejected with.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantorile::desktop::commands {

using Answer = std::expected<nlohmann::json, std::string>;
using AnswerFn = std::function<void(Answer)>;

// The same answer as compact JSON text, written the way the record writers write it (keys of
// result records in their listed order). Transports that send text use this form, since a
// nlohmann::json object keeps its keys sorted.
using TextAnswer = std::expected<std::string, std::string>;
using TextAnswerFn = std::function<void(TextAnswer)>;

}  // namespace vantorile::desktop::commands
