#pragma once
// The HTTP side of link previews: libcurl transfers driven by one curl multi handle on a thread
// of the fetcher's own, so any number of slow previews hold neither the I/O threads nor the
// blocking pool.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/link_preview/link_preview.hpp"

namespace vantorile::desktop {

inline constexpr std::string_view kLinkPreviewUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15 Vantorile/0.2";
static_assert(kLinkPreviewUserAgent.size() == 128);

// Whether the argument, trimmed of Unicode white space, begins with http:// or https:// in any case.
bool is_http_url(std::string_view url);
// What curl is handed: the argument without leading and trailing blanks and C0 controls.
std::string_view curl_address(std::string_view url);

// What one transfer read: the body (at most 524288 bytes), the client's address of the response
// and its Content-Type ("" without one).
struct FetchedPage {
  std::string body;
  std::string effective_url;
  std::string content_type;
};
using FetchedPageResult = std::expected<FetchedPage, std::string>;

// The preview of a fetched page: url as passed, final_url when the response's address differs.
LinkPreview assemble_link_preview(std::string url, const FetchedPage& page);

class LinkFetcher {
 public:
  using Done = std::move_only_function<void(LinkPreviewResult)>;
  using PageDone = std::move_only_function<void(FetchedPageResult)>;

  LinkFetcher();
  // Ends transfers still running; their callbacks are dropped without being called.
  ~LinkFetcher();
  LinkFetcher(const LinkFetcher&) = delete;
  LinkFetcher& operator=(const LinkFetcher&) = delete;

  // Starts one transfer; done runs once with the result, on the fetcher's thread (at once on the
  // caller's when the address or the client is refused before any transfer).
  void start_page(std::string url, PageDone done);
  // The same, scanned into a preview on the fetcher's thread.
  void start(std::string url, Done done);

  // The awaitable forms; they resume on the caller's executor.
  asio::awaitable<LinkPreviewResult> fetch(std::string url);
  asio::awaitable<FetchedPageResult> fetch_page(std::string url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The fetcher of the program, started on first use and kept until the process ends.
LinkFetcher& default_link_fetcher();

}  // namespace vantorile::desktop
