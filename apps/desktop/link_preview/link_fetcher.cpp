#include "apps/desktop/link_preview/link_fetcher.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "apps/desktop/link_preview/destination_guard.hpp"
#include "apps/desktop/link_preview/page_charset.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::desktop {

namespace {

constexpr long kTimeoutMs = 5000;
constexpr long kMaxRedirects = 5;
constexpr std::size_t kInitialBody = 65536;

std::string_view trim_http_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A value of visible ASCII and tabs is checked; any other byte means it is read without the check.
bool content_type_refused(std::string_view value) {
  std::string lower;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
    lower.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : c);
  }
  return lower.find("text/html") == std::string::npos && lower.find("xhtml") == std::string::npos;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One call: its easy handle, its buffer and what the callbacks saw of the response being read.
struct Transfer {
  std::string url;  // the argument as passed
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  LinkFetcher::PageDone done;
  bool loopback_access = false;

  int status = 0;                           // of the response whose headers are being read
  std::optional<std::string> content_type;  // its first Content-Type value
  bool has_location = false;
  bool accepted = false;      // a 2xx whose headers passed: failures from now on are body failures
  bool body_started = false;  // later header lines are trailers
  bool capped = false;        // the write callback ended the transfer at the limit
  bool refused = false;       // a connection to a refused address was not made
  std::optional<std::string> failure;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (t.body_started) return len;
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.content_type.reset();
    t.has_location = false;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t.status = t.status * 10 + (line[i] - '0');
      }
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.status < 200) return len;  // an interim response; the real one follows
    if (t.status <= 299) {
      if (t.content_type && content_type_refused(*t.content_type)) {
        t.failure = "non-HTML response: " + *t.content_type;
        return 0;
      }
      t.accepted = true;
      return len;
    }
    if (t.status <= 399 && t.has_location) return len;  // followed by the client, else decided at the body
    t.failure = "HTTP " + std::to_string(t.status);
    return 0;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_http_blanks(line.substr(colon + 1));
  if (iequals(name, "content-type") && !t.content_type)
    t.content_type = std::string(value);
  else if (iequals(name, "location") && !value.empty())
    t.has_location = true;
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  t.body_started = true;
  if (!t.accepted) {
    t.failure = "HTTP " + std::to_string(t.status);
    return 0;
  }
  const std::size_t take = std::min(len, kLinkPreviewBodyLimit - t.body.size());
  t.body.append(data, take);
  if (t.body.size() >= kLinkPreviewBodyLimit) {
    // Full: end the transfer here rather than wait for the rest.
    t.capped = true;
    return 0;
  }
  return len;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !destination_allowed(&address->addr, address->addrlen, t.loopback_access)) {
    t.refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Sets up the easy handle; the error is curl's text.
std::optional<std::string> build_client(Transfer& t) {
  global_init();
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return "could not create a curl handle";
  t.headers = curl_slist_append(nullptr, "Accept: text/html,application/xhtml+xml");
  if (t.headers == nullptr) return curl_easy_strerror(CURLE_OUT_OF_MEMORY);
  const std::string address(curl_address(t.url));
  CURL* e = t.easy;
  CURLcode c = CURLE_OK;
  const auto set = [&c](CURLcode r) {
    if (c == CURLE_OK) c = r;
  };
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_URL, address.c_str()));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kLinkPreviewUserAgent).c_str()));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTimeoutMs));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // A proxy would make the connection for us and bypass the address check.
  set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  // Calls share nothing: no connection or name kept from one call for the next.
  set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  if (c != CURLE_OK) return curl_easy_strerror(c);
  t.body.reserve(kInitialBody);
  return std::nullopt;
}

FetchedPageResult finish(Transfer& t, CURLcode code) {
  if (t.failure) return std::unexpected(*t.failure);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.capped)) {
    if (!t.accepted) {
      long status = t.status;
      if (status == 0) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      return std::unexpected("HTTP " + std::to_string(status));
    }
    FetchedPage page;
    char* effective = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      page.effective_url = effective;
    }
    page.body = std::move(t.body);
    page.content_type = t.content_type.value_or("");
    return page;
  }
  if (t.refused && code == CURLE_COULDNT_CONNECT) return std::unexpected("request failed: destination not allowed");
  const std::string message = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  return std::unexpected((t.accepted ? "body read failed: " : "request failed: ") + message);
}

}  // namespace

bool is_http_url(std::string_view url) {
  const std::string_view t = trim_unicode_space(url);
  const auto starts = [t](std::string_view prefix) {
    return t.size() >= prefix.size() && iequals(t.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

std::string_view curl_address(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  return url;
}

struct LinkFetcher::Impl {
  std::mutex m;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::thread worker;

  void run() {
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    while (true) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(m);
        if (stopping) break;
        fresh.swap(incoming);
      }
      for (auto& t : fresh) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          std::move(t->done)(std::unexpected(std::string("client build failed: could not add the transfer")));
          continue;
        }
        CURL* easy = t->easy;
        running.emplace(easy, std::move(t));
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto node = running.extract(msg->easy_handle);
        if (node.empty()) continue;
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, node.key());
        Transfer& t = *node.mapped();
        FetchedPageResult r = finish(t, code);
        std::move(t.done)(std::move(r));
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : running) curl_multi_remove_handle(multi, easy);
  }
};

LinkFetcher::LinkFetcher() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

LinkFetcher::~LinkFetcher() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->worker.join();
  impl_->incoming.clear();
  curl_multi_cleanup(impl_->multi);
}

LinkPreview assemble_link_preview(std::string url, const FetchedPage& page) {
  LinkPreview p;
  if (page.effective_url != url) p.final_url = page.effective_url;
  p.url = std::move(url);
  PageFields f = extract_link_preview(page_text_utf8(page.body, declared_charset(page.content_type, page.body)));
  p.title = std::move(f.title);
  p.description = std::move(f.description);
  p.image_url = std::move(f.image_url);
  p.site_name = std::move(f.site_name);
  return p;
}

void LinkFetcher::start(std::string url, Done done) {
  std::string kept = url;
  start_page(std::move(url), [url = std::move(kept), done = std::move(done)](FetchedPageResult r) mutable {
    if (!r)
      std::move(done)(std::unexpected(std::move(r.error())));
    else
      std::move(done)(assemble_link_preview(std::move(url), *r));
  });
}

void LinkFetcher::start_page(std::string url, PageDone done) {
  if (!is_http_url(url)) {
    std::move(done)(std::unexpected(std::string("Only http(s) URLs are supported")));
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->url = std::move(url);
  t->loopback_access = link_preview_loopback_access();
  if (auto error = build_client(*t)) {
    std::move(done)(std::unexpected("client build failed: " + *error));
    return;
  }
  t->done = std::move(done);
  {
    std::lock_guard lock(impl_->m);
    impl_->incoming.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi);
}

namespace {

// Runs starter(url, callback) and resumes the awaiting coroutine on its own executor with the result.
template <class R, class Starter>
asio::awaitable<R> await_result(std::string url, Starter starter) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&starter](auto handler, std::string target) {
        // Tracked: the caller's executor keeps running until the answer is delivered.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        starter(std::move(target), [handler = std::move(handler), ex](R r) mutable {
          asio::post(ex,
                     [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace

asio::awaitable<LinkPreviewResult> LinkFetcher::fetch(std::string url) {
  co_return co_await await_result<LinkPreviewResult>(
      std::move(url), [this](std::string u, Done done) { start(std::move(u), std::move(done)); });
}

asio::awaitable<FetchedPageResult> LinkFetcher::fetch_page(std::string url) {
  co_return co_await await_result<FetchedPageResult>(
      std::move(url), [this](std::string u, PageDone done) { start_page(std::move(u), std::move(done)); });
}

LinkFetcher& default_link_fetcher() {
  // Never destroyed: transfers may still run while the process ends.
  static LinkFetcher* fetcher = new LinkFetcher();
  return *fetcher;
}

}  // namespace vantorile::desktop
