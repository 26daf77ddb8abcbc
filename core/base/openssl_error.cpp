/*
 * Drains the calling thread's OpenSSL error queue, oldest entry first, so old errors don't show up
 * in a later report.
 */
#include "core/base/openssl_error.hpp"

#include <openssl/err.h>

namespace vantorile::core {

std::string openssl_error_text(std::string_view fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace vantorile::core
