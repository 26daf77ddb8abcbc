// Fuzzes resume-manifest files: the input is written as a manifest file and opened the way a
// resumed transfer opens it. A manifest that opens has no in-flight chunk left, and every state
// query stays inside its state area; the header alone reads the same as the opened one.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/files/resume_manifest.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace vantorile;

namespace {

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path p = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "vnt_manifest_fuzz_XXXXXX").string();
    const int fd = ::mkstemp(templ.data());
    if (fd >= 0) ::close(fd);
    return std::filesystem::path(templ);
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto header = core::read_resume_manifest_header(path);
  auto m = core::open_resume_manifest(path);
  if (!m) return 0;
  fuzz::check(header && *header == m->header(), "header read alone");
  // A huge count would make the state reads as long as the input; the input bounds it already.
  auto states = core::read_chunk_states(*m);
  fuzz::check(states.has_value(), "states of an opened manifest");
  for (auto s : *states) fuzz::check(s != core::kChunkInFlight, "no chunk left in flight");
  (void)core::manifest_bytes_done(*m);
  (void)core::manifest_is_complete(*m);
  fuzz::check(!core::get_chunk_state(*m, m->chunk_count()), "state past the end");
  fuzz::check(!core::set_chunk_state(*m, m->chunk_count(), core::kChunkDone), "write past the end");
  if (m->chunk_count() > 0) {
    fuzz::check(core::set_chunk_state(*m, 0, core::kChunkInFlight).has_value(), "mark in flight");
    fuzz::check(*core::get_chunk_state(*m, 0) == core::kChunkInFlight, "state reads back");
  }
  for (std::uint32_t w = 1; w <= 3; ++w) {
    for (std::uint32_t id = 0; id < w; ++id) (void)core::pending_chunks_for_worker(*m, w, id);
  }
  return 0;
}
