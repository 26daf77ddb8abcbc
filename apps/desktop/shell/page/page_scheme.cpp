/*
 * Serves the page's own URI scheme to WebKit. register_page_scheme hands the context a lookup;
 * on_request calls it for each request and passes the bytes found, or a 404 text, to finish(),
 * which builds the response. The bytes are streamed without a copy, so whatever a lookup returns
 * must stay in memory until WebKit has read it.
 */
#include "apps/desktop/shell/page/page_scheme.hpp"

#include <string>

#include "apps/desktop/product.hpp"

namespace vantorile::desktop {

namespace {

void finish(WebKitURISchemeRequest* request, const unsigned char* data, std::size_t size, int status,
            const char* reason, std::string_view content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The header too, so the page's own fetches see the type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  // The response takes over the headers, so they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& lookup = *static_cast<AssetLookup*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is looked up as "", which the default lookup maps to the index page.
  if (auto asset = lookup(path ? path : "")) {
    finish(request, asset->data, asset->size, 200, "OK", asset->content_type);
    return;
  }
  // Static because the stream may read it after this function returns; there is no closing zero,
  // so sizeof gives exactly the 9 text bytes.
  static constexpr unsigned char kNotFound[] = {'N', 'o', 't', ' ', 'F', 'o', 'u', 'n', 'd'};
  finish(request, kNotFound, sizeof kNotFound, 404, "Not Found", "text/plain; charset=utf-8");
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, AssetLookup lookup) {
  if (!lookup) lookup = [](std::string_view p) { return find_page_asset(p); };
  const std::string scheme(kPageScheme);
  // The heap copy is freed by the callback when the context drops the registration.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_request, new AssetLookup(std::move(lookup)),
                                         [](gpointer p) { delete static_cast<AssetLookup*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vantorile::desktop
