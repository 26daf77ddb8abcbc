// Frame throughput over a loopback TCP connection: 1 GiB (or the MiB count given as the first
// argument) as 2 MiB frames, over plain TCP, over TLS with a throwaway self-signed certificate,
// over TLS the way chunk data travels (written in 64 KiB pieces, read with a byte counter), and
// over TLS with every frame raced against a token and a 60 s deadline.
// Prints MB/s (10^6 bytes per second) for the writing and the reading side.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/async/select.hpp"
#include "core/net/frame.hpp"
#include "core/net/frame_waits.hpp"

using namespace vantorile::core;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

// Times one coroutine writing equal frames while another reads them, and turns each side's seconds
// into MB/s. main makes a fresh socket pair for each mode, wraps it in TLS for all but the first,
// and finishes the handshake before run_pair starts the clocks. One io_context carries every step
// in turn, so it is restarted after each run before more work is given to it. The writer and the
// reader must get the same frame count, because neither tells the other when it is done.
constexpr std::size_t kFrame = 2 * 1024 * 1024;

struct Contexts {
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
  Contexts() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Both offsets are seconds from now, so the certificate is valid for one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vantorile"), -1, -1,
                               0);
    // Issuer equal to subject makes it self-signed. Signing comes last because the signature
    // covers every field set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // The context takes its own references to the certificate and key, so the two frees below drop
    // only the local ones.
    SSL_CTX_use_certificate(server.native_handle(), cert);
    SSL_CTX_use_PrivateKey(server.native_handle(), key);
    client.set_verify_mode(asio::ssl::verify_none);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// One static token, returned by reference, outlives every coroutine that waits on it. Nothing here
// cancels it, so the raced mode measures the cost of waiting on a token that stays quiet.
const CancellationToken& token() {
  static const CancellationToken never;
  return never;
}

struct Figures {
  double write_s = 0;
  double read_s = 0;
  bool ok = true;
};

// Plain and Whole take the same branch in the writer and reader; they differ only in the stream
// type main passes.
enum class Mode { Plain, Whole, Chunked, Raced };

// Returns the seconds spent and reports failure through ok. The stream and ok are references, so
// the caller must keep both alive until the coroutine ends.
template <class Stream>
asio::awaitable<double> writer(Stream& s, std::size_t frames, Mode mode, bool& ok) {
  Bytes body(kFrame, 0xa5);
  ChunkProgressHook hook;
  hook.attempt_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  hook.bytes_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The clock starts after the body is filled, so that cost stays out of the figure.
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) {
    VoidResult r;
    if (mode == Mode::Chunked) {
      // At 65536 bytes a piece, a 2 MiB body makes 32 pieces.
      r = co_await write_frame_chunked(s, body, 65536, hook);
    } else if (mode == Mode::Raced) {
      auto w = co_await select_cancel_or_write(token(), s, body, std::chrono::seconds(60));
      if (w.completed()) r = std::move(*w);
    } else {
      r = co_await write_frame(s, body);
    }
    if (!r) {
      std::fprintf(stderr, "write failed: %s\n", r.error().display().c_str());
      ok = false;
      break;
    }
  }
  // The last write can complete while bytes still sit in socket buffers, so the writer may finish
  // before the reader.
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class Stream>
asio::awaitable<double> reader(Stream& s, std::size_t frames, Mode mode, bool& ok) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) {
    Result<Bytes> r;
    if (mode == Mode::Chunked) {
      r = co_await read_frame_counted(s, 65536, counter);
    } else if (mode == Mode::Raced) {
      auto w = co_await select_cancel_or_read_frame(token(), s, std::chrono::seconds(60));
      if (w.completed()) r = std::move(*w);
    } else {
      r = co_await read_frame(s);
    }
    // The size is looked at only after a successful read; a frame of another length also fails the
    // run.
    if (!r || r->size() != kFrame) {
      std::fprintf(stderr, "read failed\n");
      ok = false;
      break;
    }
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class Stream>
Figures run_pair(asio::io_context& io, Stream& out, Stream& in, std::size_t frames, Mode mode) {
  Figures f;
  bool wok = true, rok = true;
  // Each coroutine gets its own strand: its steps stay serialized, while the two sides can run in
  // parallel on the two threads.
  auto w = asio::co_spawn(asio::make_strand(io), writer(out, frames, mode, wok), asio::use_future);
  auto r = asio::co_spawn(asio::make_strand(io), reader(in, frames, mode, rok), asio::use_future);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  // Running out of work leaves the context stopped, and restart may only be called once no thread
  // is inside run, hence after the join.
  io.restart();
  f.write_s = w.get();
  f.read_s = r.get();
  f.ok = wok && rok;
  return f;
}

// Port 0 lets the system pick a free one. The blocking connect returns before accept is called
// because the kernel completes it into the listen queue, so one thread is enough.
std::pair<tcp::socket, tcp::socket> connect_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// 512 frames are 1073.7 MB, so 1.5 s prints as 715.8 MB/s.
void print(const char* name, std::size_t frames, const Figures& f) {
  const double mb = static_cast<double>(frames * kFrame) / 1e6;
  std::printf("%-31s write %8.1f MB/s   read %8.1f MB/s%s\n", name, mb / f.write_s, mb / f.read_s,
              f.ok ? "" : "   (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  // Odd counts round down (5 MiB gives 2 frames), and 0 or text that is no number still gives one
  // frame.
  const std::size_t frames = std::max<std::size_t>(1, mib / 2);
  std::printf("%zu frames of 2 MiB (%zu MiB) over 127.0.0.1\n", frames, frames * 2);

  asio::io_context io;
  {
    auto [a, b] = connect_pair(io);
    print("tcp", frames, run_pair(io, a, b, frames, Mode::Plain));
  }

  Contexts ctx;
  for (Mode mode : {Mode::Whole, Mode::Chunked, Mode::Raced}) {
    auto [a, b] = connect_pair(io);
    TlsStream client(std::move(a), ctx.client);
    TlsStream server(std::move(b), ctx.server);
    // Each handshake waits for bytes from the other, so both must be in progress together;
    // awaiting them one after the other would never finish.
    auto hs = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          co_await (client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable) &&
                    server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable));
        },
        asio::use_future);
    io.run();
    io.restart();
    // Rethrows a handshake failure, so no measurement starts on a broken stream.
    hs.get();
    const char* name = mode == Mode::Whole     ? "tls"
                       : mode == Mode::Chunked ? "tls, 64 KiB pieces + counter"
                                               : "tls, raced with token+deadline";
    print(name, frames, run_pair(io, client, server, frames, mode));
  }
  return 0;
}
