/*
 * Runs the link preview fetcher over real loopback sockets against a server that plays prepared
 * raw HTTP answers. A test registers an answer for a path, fetches it on the I/O threads and
 * checks the fields or the error text, often together with the requests and connections the server
 * saw. Answers can also stall with the connection held open, so a fetcher that waits for more than
 * it needs gives itself away by the time it takes. Loopback addresses are normally refused, so the
 * fixture switches access on before each test and off afterwards, a setting that belongs to no
 * single fetcher.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "apps/desktop/link_preview/destination_guard.hpp"
#include "apps/desktop/link_preview/link_fetcher.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/spawn.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/tls_config.hpp"
#include "tests/apps/desktop/link_preview/script_server.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::desktop {
namespace {

using namespace std::chrono_literals;
using test::http_response;
using test::in_chunks;
using test::Script;
using test::ScriptServer;
using test::Step;

const std::string kPage =
    "<html><head><title>Plain title</title><meta property=\"og:site_name\" content=\"Site\"></head></html>";

// Compresses in a single deflate call. That is enough because the output buffer has the size
// deflateBound gives, so Z_FINISH can reach the end of the stream at once.
std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window size of 15 bits makes zlib write a gzip header and trailer, as
  // Content-Encoding: gzip needs, in place of its own format.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  // The cast is there only because next_in is declared non-const. deflate does not write to its
  // input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // deflateBound is an upper limit, so the text is cut to the bytes really produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bytes that compress only about in half, so a gzip body arrives over many reads.
std::string noisy_text(std::size_t n) {
  // The generator has a fixed seed, so each run gets the same text. Its letters are "a" to "p", 16
  // values or 4 bits in each 8-bit character, which is why gzip saves about half. With no "<"
  // among them, the filler cannot be taken for markup.
  std::string s(n, ' ');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits from 16 upwards, because the lowest bits of such a generator repeat after a few
    // steps and would compress far better.
    c = static_cast<char>('a' + ((x >> 16) % 16));
  }
  return s;
}

class LinkPreviewFetch : public ::testing::Test {
 protected:
  void SetUp() override { set_link_preview_loopback_access(true); }
  // Runs after a failed assertion too, so no later test starts with loopback access left on.
  void TearDown() override { set_link_preview_loopback_access(false); }

  // The 15 seconds only guard against a hang. They lie well above the fetcher's own limit of about
  // five seconds, so a slow fetch ends with the fetcher's error and not with this one.
  LinkPreviewResult fetch(const std::string& url) { return threads.run(fetcher->fetch(url), 15s); }
  FetchedPageResult fetch_page(const std::string& url) { return threads.run(fetcher->fetch_page(url), 15s); }

  // Members are destroyed in reverse order: the fetcher goes first, while the I/O threads and the
  // server it may still be using exist.
  ScriptServer server;
  test::IoThreads threads{2};
  // Held by pointer so that a test can destroy the fetcher while transfers are running.
  std::unique_ptr<LinkFetcher> fetcher = std::make_unique<LinkFetcher>();
};

TEST_F(LinkPreviewFetch, PageGivesItsFieldsAndTheRequestHasItsFixedShape) {
  server.on("/p", {{{http_response("200 OK", "Content-Type: text/html\r\nSet-Cookie: a=b\r\n", kPage)}}});
  const auto r = fetch(server.base() + "/p");
  ASSERT_TRUE(r) << r.error();
  // Compares the whole struct, so fields not named here must be unset. That includes final_url,
  // which is filled only when the address reached differs from the one asked for, as the next test
  // shows.
  EXPECT_EQ(*r, (LinkPreview{.url = server.base() + "/p", .title = "Plain title", .site_name = "Site"}));
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  EXPECT_TRUE(head.starts_with("GET /p HTTP/1.1\r\n")) << head;
  // The line breaks on both sides make the search match a complete header line, not part of a
  // longer value.
  EXPECT_NE(head.find("\r\nUser-Agent: " + std::string(kLinkPreviewUserAgent) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: text/html,application/xhtml+xml\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << head;
}

TEST_F(LinkPreviewFetch, BlankedCapitalSchemeArgumentPassesAndComesBackUnchanged) {
  server.on("/", {{{http_response("200 OK", "Content-Type: text/html\r\n", kPage)}}});
  const std::string host_only = server.base();
  // The address is returned exactly as passed, with its blanks and capitals, so a caller can match
  // the result to its request. Only final_url has the cleaned form.
  const std::string arg = " HTTP://127.0.0.1:" + std::to_string(server.port()) + " ";
  for (const std::string& url : {arg, host_only}) {
    const auto r = fetch(url);
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(r->url, url);
    EXPECT_EQ(r->final_url, host_only + "/") << url;  // the client's form adds the path "/"
    EXPECT_EQ(r->title, "Plain title");
  }
}

TEST_F(LinkPreviewFetch, OtherSchemesAndBadAddressesFail) {
  // Empty and blank texts get the same error as a foreign scheme, because they have no http or
  // https scheme either.
  for (const char* url : {"ftp://127.0.0.1/", "mailto:a@b", "file:///etc/passwd", "", "  "}) {
    const auto r = fetch(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "Only http(s) URLs are supported") << url;
  }
  // The scheme is accepted here but there is no host, so the failure comes from the request step
  // and has that step's prefix.
  const auto bad = fetch("http://");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("request failed: ")) << bad.error();
  // Covers all the calls above: not one of them may have opened a connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(LinkPreviewFetch, StatusOutsideTwoHundredsFailsWithoutReadingTheBody) {
  // The 404 announces a body and stalls before its first byte: it must not be awaited.
  server.on("/404", {{{"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"}}, true});
  server.on("/500", {{{http_response("500 Internal Server Error", "", "")}}});
  // A redirect without a Location has nowhere to go, so it is reported by its status like any
  // other answer outside the 200s.
  server.on("/302", {{{http_response("302 Found", "", "no location")}}});
  const struct {
    const char* path;
    const char* error;
  } cases[] = {{"/404", "HTTP 404"}, {"/500", "HTTP 500"}, {"/302", "HTTP 302"}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = fetch(server.base() + c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
    // Four seconds is below the fetcher's own time limit, so passing means the 404 was settled by
    // its head and not by running out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.path;
  }
}

TEST_F(LinkPreviewFetch, FiveRedirectsAreFollowedASixthFails) {
  const char* codes[] = {"301 Moved Permanently",  "302 Found", "303 See Other", "307 Temporary Redirect",
                         "308 Permanent Redirect", "302 Found"};
  // Each hop leads to the next lower number, so starting at /hop/5 takes exactly five redirects to
  // reach the page and /hop/6 takes six. The first five hops also cover the five redirect codes
  // 301, 302, 303, 307 and 308.
  for (int n = 1; n <= 6; ++n) {
    server.on("/hop/" + std::to_string(n),
              {{{http_response(codes[n - 1], "Location: /hop/" + std::to_string(n - 1) + "\r\n", "moved")}}});
  }
  server.on("/hop/0", {{{http_response("200 OK", "Content-Type: text/html\r\n", kPage)}}});
  const auto five = fetch(server.base() + "/hop/5");
  ASSERT_TRUE(five) << five.error();
  // The Location headers hold only a path, so this also checks that they are resolved against the
  // address that sent them.
  EXPECT_EQ(five->final_url, server.base() + "/hop/0");
  EXPECT_EQ(five->title, "Plain title");

  const auto six = fetch(server.base() + "/hop/6");
  ASSERT_FALSE(six);
  EXPECT_TRUE(six.error().starts_with("request failed: ")) << six.error();
}

TEST_F(LinkPreviewFetch, RefusedDestinationsAreNeverContacted) {
  // Both are loopback addresses too, but the test switch opens only 127.0.0.1. They would answer
  // with a good page, so a failure can only come from the check of the destination.
  ScriptServer second("127.0.0.2");
  ScriptServer v6("::1");
  second.on("/", {{{http_response("200 OK", "Content-Type: text/html\r\n", kPage)}}});
  v6.on("/", {{{http_response("200 OK", "Content-Type: text/html\r\n", kPage)}}});
  server.on("/to2", {{{http_response("302 Found", "Location: " + second.base() + "/\r\n", "")}}});
  server.on("/to6", {{{http_response("302 Found", "Location: " + v6.base() + "/\r\n", "")}}});
  server.on("/toftp", {{{http_response("302 Found", "Location: ftp://127.0.0.1/\r\n", "")}}});

  // Each address is tried as a redirect target and directly, since the check has to hold for every
  // hop and not just for the first address.
  for (const std::string& url :
       {server.base() + "/to2", server.base() + "/to6", second.base() + "/", v6.base() + "/"}) {
    const auto r = fetch(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "request failed: destination not allowed") << url;
  }
  // No connection at all shows that the check comes before connecting, not after an answer has
  // arrived.
  EXPECT_EQ(second.connections(), 0);
  EXPECT_EQ(v6.connections(), 0);

  const auto ftp = fetch(server.base() + "/toftp");
  ASSERT_FALSE(ftp);
  EXPECT_TRUE(ftp.error().starts_with("request failed: ")) << ftp.error();

  // Without the test switch 127.0.0.1 is refused like any loopback address.
  set_link_preview_loopback_access(false);
  // The server has already been contacted for the redirects above, so the count is compared with
  // its value at this point and not with zero.
  const int before = server.connections();
  const auto off = fetch(server.base() + "/to2");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "request failed: destination not allowed");
  EXPECT_EQ(server.connections(), before);
}

TEST_F(LinkPreviewFetch, OnlyHtmlContentTypesAreRead) {
  // HTML types are recognised whatever their capitals or parameters, while the error repeats the
  // header exactly as it was sent.
  const struct {
    const char* content_type;  // nullptr: no header
    const char* error;         // nullptr: the page is read
  } cases[] = {
      {"application/json", "non-HTML response: application/json"},
      {"Application/JSON; charset=utf-8", "non-HTML response: Application/JSON; charset=utf-8"},
      {"text/plain", "non-HTML response: text/plain"},
      {"TEXT/HTML; Charset=X", nullptr},
      {"application/xhtml+xml", nullptr},
      {"text/plain; x=\xE9", nullptr},  // not visible ASCII: read without the check
      {nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/ct" + std::to_string(n++);
    const std::string header = c.content_type ? std::string("Content-Type: ") + c.content_type + "\r\n" : "";
    if (c.error != nullptr) {
      // The body never comes: a refused type must not wait for it.
      server.on(path, {{{"HTTP/1.1 200 OK\r\n" + header + "Content-Length: 100000\r\n\r\n"}}, true});
    } else {
      server.on(path, {{{http_response("200 OK", header, kPage)}}});
    }
    const auto r = fetch(server.base() + path);
    if (c.error != nullptr) {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << path << ": " << r.error();
      EXPECT_EQ(r->title, "Plain title") << path;
    }
  }
}

TEST_F(LinkPreviewFetch, BodyStopsAtTheLimitWithoutAwaitingTheRest) {
  // The opening tag is 40 characters long, so the filler ends at 600000 and the description starts
  // there, past the limit. The title must be found and the description must not.
  const std::string plain = "<meta property=\"og:title\" content=\"Big\">" + noisy_text(600000 - 40) +
                            "<meta name=\"description\" content=\"too late\">";
  const std::string zipped = gzip(plain);
  // Makes sure the gzip body really arrives in pieces, at least five of 40000 bytes. A body that
  // fitted into one read would not exercise the stop in the middle of a stream.
  ASSERT_GT(zipped.size(), 200000u);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  // Whole and closed; stalled after 530000 bytes; gzip stalled short of its end.
  server.on("/whole",
            {in_chunks(head + "Content-Length: " + std::to_string(plain.size()) + "\r\n\r\n" + plain, 65536)});
  server.on("/stalled",
            {in_chunks(head + "Content-Length: " + std::to_string(plain.size()) + "\r\n\r\n" + plain.substr(0, 530000),
                       50000, 20ms),
             true});
  // The last 64 bytes are held back, so the gzip stream never reaches its end. The body has to be
  // unpacked as it arrives, not once it is complete.
  server.on("/gzip", {in_chunks(head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()) +
                                    "\r\n\r\n" + zipped.substr(0, zipped.size() - 64),
                                40000, 20ms),
                      true});
  for (const char* path : {"/whole", "/stalled", "/gzip"}) {
    const auto start = std::chrono::steady_clock::now();
    const auto page = fetch_page(server.base() + path);
    ASSERT_TRUE(page) << path << ": " << page.error();
    EXPECT_EQ(page->body.size(), kLinkPreviewBodyLimit) << path;
    // Compared with the uncompressed text for the gzip path as well, so the limit counts bytes
    // after unpacking and not bytes received.
    EXPECT_EQ(page->body, plain.substr(0, kLinkPreviewBodyLimit)) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << path;
    const auto r = fetch(server.base() + path);
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(r->title, "Big");
    EXPECT_EQ(r->description, std::nullopt);
  }
}

TEST_F(LinkPreviewFetch, StalledBodyFailsWithinTheTimeLimit) {
  server.on("/stall",
            {{{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<html>", 0ms}}, true});
  // The server has sent the head and the 6 bytes of "<html>" out of 1000, then goes silent. Since
  // the head arrived, the error speaks of the body and not of the request.
  const auto start = std::chrono::steady_clock::now();
  const auto r = fetch(server.base() + "/stall");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("body read failed: ")) << r.error();
  // The two bounds enclose a limit of about five seconds: ending early would cut off slow pages,
  // and ending late would mean that the limit does not cover the body.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 5800ms);
}

// Titles and descriptions are read in the charset the page declares, by header or meta tag.
TEST_F(LinkPreviewFetch, TitlesAreDecodedFromTheDeclaredCharset) {
  struct Case {
    const char* path;
    std::string headers;
    std::string body;
    std::string title;
    std::optional<std::string> description;
  };
  // A little-endian byte order mark, then each ASCII character followed by a zero byte. The header
  // says only "utf-16", so the byte order has to come from the text.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<title>Hi</title>")) utf16 += std::string{c, '\0'};
  // A header charset wins over a meta tag, and a missing or unknown one falls back to UTF-8 with
  // U+FFFD for a bad byte. iso-8859-1 is read as windows-1252, as the web does, so byte 80 becomes
  // the euro sign. "A\xFF" and "B" are separate literals because the B would otherwise be read as
  // a further hex digit.
  const std::vector<Case> cases = {
      {"/latin1", "Content-Type: text/html; charset=iso-8859-1\r\n",
       "<title>Caf\xE9</title><meta name=\"description\" content=\"na\xEFve \x80\">", "Caf\u00e9", "na\u00efve \u20ac"},
      {"/gbk", "Content-Type: text/html; charset=GBK\r\n", "<title>\xD6\xD0\xCE\xC4\xB1\xEA\xCC\xE2</title>",
       "\u4e2d\u6587\u6807\u9898", std::nullopt},
      {"/gb2312-meta", "Content-Type: text/html\r\n",
       "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"><title>\xC4\xE3\xBA\xC3</title>",
       "\u4f60\u597d", std::nullopt},
      {"/big5-meta", "Content-Type: text/html\r\n",
       "<head><meta charset='big5'><title>\xA4\xA4\xA4\xE5</title><meta property=\"og:description\" "
       "content=\"\xC1\x63\xC5\xE9\">",
       "\u4e2d\u6587", "\u7e41\u9ad4"},
      {"/utf8", "Content-Type: text/html; charset=\"utf-8\"\r\n",
       "<title>\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x8E\x89</title>", "\u4e2d\u6587 \U0001F389", std::nullopt},
      {"/undeclared", "Content-Type: text/html\r\n", "<title>\xE4\xB8\xAD \xFF</title>", "\u4e2d \uFFFD", std::nullopt},
      {"/unknown", "Content-Type: text/html; charset=x-no-such-set\r\n",
       "<title>A\xFF"
       "B</title>",
       "A\uFFFDB", std::nullopt},
      {"/header-wins", "Content-Type: text/html; charset=windows-1252\r\n",
       "<meta charset=\"utf-8\"><title>\xE9</title>", "\u00e9", std::nullopt},
      {"/utf16", "Content-Type: text/html; charset=utf-16\r\n", utf16, "Hi", std::nullopt},
  };
  for (const auto& c : cases) server.on(c.path, {{{http_response("200 OK", c.headers, c.body)}}});
  for (const auto& c : cases) {
    const auto r = fetch(server.base() + c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->title, c.title) << c.path;
    EXPECT_EQ(r->description, c.description) << c.path;
  }
  server.on("/empty", {{{http_response("200 OK", "Content-Type: text/html\r\n", "")}}});
  // An empty page is a success without any fields, not an error: only the address is set.
  const auto empty = fetch(server.base() + "/empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (LinkPreview{.url = server.base() + "/empty"}));
}

TEST_F(LinkPreviewFetch, SelfSignedHttpsFailsTheRequest) {
  auto identity = core::create_identity("tls-peer");
  ASSERT_TRUE(identity);
  // The server below gets only the raw pointer of this context. Declared earlier, the context is
  // destroyed later and stays valid as long as the server uses it.
  auto ctx = core::tls_server_config(*identity);
  ASSERT_TRUE(ctx);
  ScriptServer tls("127.0.0.1", ctx->get());
  const auto r = fetch(tls.base("https") + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("request failed: ")) << r.error();
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  // The one connection shows that the destination was allowed and that the request failed on the
  // certificate during the handshake.
  EXPECT_EQ(tls.connections(), 1);
}

TEST_F(LinkPreviewFetch, HangingPreviewsHoldNeitherTheIoThreadNorTheBlockingPool) {
  // One I/O thread and one pool thread on purpose: a single preview that blocked either of them
  // would leave nothing to run the two probes below.
  test::IoThreads one{1};
  core::BlockingPool pool(1);
  server.on("/hang", {{}, true});  // the request is read, nothing is answered
  std::atomic<int> ended{0};
  for (int i = 0; i < 10; ++i) {
    // The lambda captures nothing and takes its values as parameters. The lambda object is gone
    // once the coroutine is running, so captures would dangle, whereas parameters live in the
    // coroutine's frame.
    core::spawn_logged(
        one.executor(),
        [](LinkFetcher& f, std::string url, std::atomic<int>& ended) -> asio::awaitable<void> {
          (void)co_await f.fetch(std::move(url));
          ++ended;
        }(*fetcher, server.base() + "/hang", ended),
        "hanging preview");
  }
  // The probes mean something only once all ten requests are hanging, so the test first waits
  // until the server holds them.
  ASSERT_TRUE(test::wait_until([&] { return server.held() == 10; }, 3s));

  const int store_answer = one.run(
      [](core::BlockingPool& pool) -> asio::awaitable<int> {
        co_return co_await core::run_blocking(pool, [] { return 42; });
      }(pool),
      2s);
  EXPECT_EQ(store_answer, 42);
  const int io_answer = one.run(
      []() -> asio::awaitable<int> {
        // Posting sends the coroutine back through the executor's queue, so it can finish only if
        // the single I/O thread is free to take new work.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return 7;
      }(),
      2s);
  EXPECT_EQ(io_answer, 7);
  // Confirms that both answers came while all ten previews were still waiting, not after some had
  // ended.
  EXPECT_EQ(ended.load(), 0);

  server.release();
  // The coroutines refer to the counter, which is a local of this test, so all ten must have
  // finished before the test returns.
  EXPECT_TRUE(test::wait_until([&] { return ended.load() == 10; }, 3s));
}

TEST_F(LinkPreviewFetch, DestroyingTheFetcherDropsTransfersStillRunning) {
  server.on("/hang", {{}, true});
  std::atomic<int> called{0};
  for (int i = 0; i < 2; ++i) fetcher->start(server.base() + "/hang", [&called](LinkPreviewResult) { ++called; });
  // Both requests must have reached the server first. Otherwise the fetcher might be destroyed
  // before any transfer was running.
  ASSERT_TRUE(test::wait_until([&] { return server.held() == 2; }, 3s));
  fetcher.reset();
  // The callbacks of dropped transfers are not called, not even with an error, so whoever destroys
  // the fetcher cannot count on hearing from them.
  EXPECT_EQ(called.load(), 0);
}

}  // namespace
}  // namespace vantorile::desktop
