#pragma once

#include <string>
#include <string_view>

namespace vantorile::core {

// The queued OpenSSL errors as one text ("; " between them), emptying the queue; fallback when
// none is queued.
std::string openssl_error_text(std::string_view fallback);

}  // namespace vantorile::core
