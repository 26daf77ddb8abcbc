#include "core/files/resume_manifest.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files/receive_folder.hpp"
#include "tests/support/scratch_folder.hpp"

namespace vantorile::core {
namespace {

namespace fs = std::filesystem;

class ManifestTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name = "report.pdf.downloading.manifest") const { return dir_ / name; }

  std::vector<std::uint8_t> file_bytes(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A manifest file written byte by byte, with the given states behind a valid header.
  void write_manifest(const fs::path& p, std::uint64_t file_size, std::uint64_t chunk_size,
                      const std::vector<std::uint8_t>& states, std::uint16_t version = 1) const {
    ManifestHeader h;
    h.version = version;
    h.file_size = file_size;
    h.chunk_size = chunk_size;
    h.chunk_count = states.size();
    h.num_workers = 1;
    h.task_id = "task_x";
    auto header = build_manifest_header(h);
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), states.begin(), states.end());
    write_bytes(p, bytes);
  }

  test::ScratchFolder scratch_;
  const fs::path& dir_ = scratch_.path();
};

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// The manifest's clock: std::time reads a coarse clock that may lag it by a tick.
std::uint64_t system_seconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

TEST_F(ManifestTest, CreateWritesTheHeaderLayoutAndAPendingStateArea) {
  const auto before = system_seconds();
  auto m = create_resume_manifest(path(), "task_abc", "report.pdf", 10, 4, 2);
  ASSERT_TRUE(m) << m.error().display();
  const auto after = system_seconds();

  const auto b = file_bytes(path());
  ASSERT_EQ(b.size(), 512u + 3u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VNTM");
  EXPECT_EQ(le(b, 4, 2), 1u);
  EXPECT_EQ(le(b, 6, 2), 512u);
  EXPECT_EQ(le(b, 8, 8), 10u);
  EXPECT_EQ(le(b, 16, 8), 4u);
  EXPECT_EQ(le(b, 24, 8), 3u);
  EXPECT_EQ(le(b, 32, 4), 2u);
  EXPECT_EQ(le(b, 36, 4), 1u);  // 3 / 2 rounded down
  EXPECT_GE(le(b, 40, 8), before);
  EXPECT_LE(le(b, 40, 8), after);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[80])), "report.pdf");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[336])), "task_abc");
  for (std::size_t i = 48; i < 80; ++i) EXPECT_EQ(b[i], 0) << i;
  for (std::size_t i = 80 + 10; i < 336; ++i) EXPECT_EQ(b[i], 0) << i;
  for (std::size_t i = 336 + 8; i < 515; ++i) EXPECT_EQ(b[i], 0) << i;

  EXPECT_EQ(m->chunk_count(), 3u);
  EXPECT_EQ(m->task_id(), "task_abc");
  EXPECT_EQ(m->file_name(), "report.pdf");
}

TEST_F(ManifestTest, ChunkCountAndFileLengthFollowTheSizes) {
  struct Case {
    std::uint64_t file_size, chunk_size;
    std::uint32_t workers;
    std::uint64_t chunks;
    std::uint32_t per_worker;
  };
  const Case cases[] = {
      {0, 4, 1, 1, 1},
      {1, 4, 1, 1, 1},
      {4, 4, 2, 1, 0},
      {5, 4, 2, 2, 1},
      {10, 4, 3, 3, 1},
      {1000, 1, 7, 1000, 142},
      {~0ull, 1ull << 32, 4, 1ull << 32, 1u << 30},
  };
  for (const auto& c : cases) {
    // Very large state areas are sparse files, so this stays cheap.
    auto m = create_resume_manifest(path(), "t", "f", c.file_size, c.chunk_size, c.workers);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->chunk_count(), c.chunks) << c.file_size << "/" << c.chunk_size;
    EXPECT_EQ(m->header().chunks_per_worker, c.per_worker) << c.file_size << "/" << c.chunk_size;
    EXPECT_EQ(fs::file_size(path()), 512 + c.chunks);
  }
}

TEST_F(ManifestTest, CountsBytesAndCompleteness) {
  auto m = create_resume_manifest(path(), "t", "f", 10, 4, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(*manifest_chunks_done(*m), 0u);
  EXPECT_FALSE(*manifest_is_complete(*m));

  ASSERT_TRUE(set_chunk_state(*m, 0, kChunkDone));
  ASSERT_TRUE(set_chunk_state(*m, 2, kChunkDone));
  ASSERT_TRUE(set_chunk_state(*m, 1, kChunkInFlight));
  EXPECT_EQ(*manifest_chunks_done(*m), 2u);
  EXPECT_EQ(*manifest_bytes_done(*m), 6u);  // 4 + the short last chunk of 2
  EXPECT_FALSE(*manifest_is_complete(*m));
  EXPECT_EQ(*get_chunk_state(*m, 1), kChunkInFlight);
  EXPECT_EQ(*read_chunk_states(*m), (std::vector<std::uint8_t>{2, 1, 2}));

  ASSERT_TRUE(set_chunk_state(*m, 1, kChunkDone));
  EXPECT_EQ(*manifest_bytes_done(*m), 10u);
  EXPECT_TRUE(*manifest_is_complete(*m));

  auto empty = create_resume_manifest(path("empty.manifest"), "t", "f", 0, 4, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(path("empty.manifest")), 513u);
  ASSERT_TRUE(set_chunk_state(*empty, 0, kChunkDone));
  EXPECT_EQ(*manifest_bytes_done(*empty), 0u);
  EXPECT_TRUE(*manifest_is_complete(*empty));
}

TEST_F(ManifestTest, UnknownStateByteReadsAs255AndSurvivesOpen) {
  write_manifest(path(), 12, 4, {2, 7, 0});
  auto m = open_resume_manifest(path());
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*get_chunk_state(*m, 1), 255);
  EXPECT_EQ(*manifest_chunks_done(*m), 1u);
  EXPECT_FALSE(*manifest_is_complete(*m));
  EXPECT_EQ(file_bytes(path())[513], 7);
}

// Sets the file's modification time far into the past, so any write shows.
void age(const fs::path& p) {
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
std::int64_t mtime_sec(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

TEST_F(ManifestTest, OpenTurnsInFlightBackToPendingAndWritesOnlyWhenSomethingChanged) {
  write_manifest(path(), 12, 4, {2, 1, 0});
  age(path());
  {
    auto m = open_resume_manifest(path());
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(*read_chunk_states(*m), (std::vector<std::uint8_t>{2, 0, 0}));
  }
  EXPECT_NE(mtime_sec(path()), 1000);
  const auto stored = file_bytes(path());
  EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + 512, stored.end()), (std::vector<std::uint8_t>{2, 0, 0}));

  age(path());
  ASSERT_TRUE(open_resume_manifest(path()));
  EXPECT_EQ(mtime_sec(path()), 1000);
}

TEST_F(ManifestTest, ReopenAfterTheProcessDiesSeesExactlyTheChunksMarked) {
  // Named beside the partial file, as the receive side finds it.
  const auto p = resume_manifest_path(dir_ / "movie.mkv.downloading");
  ASSERT_EQ(p, dir_ / "movie.mkv.downloading.manifest");
  // The child writes and syncs as the receive side does, then dies without any clean-up.
  EXPECT_EXIT(
      {
        auto m = create_resume_manifest(p, "task_die", "movie.mkv", 40, 4, 2);
        if (!m) std::_Exit(1);
        for (std::uint64_t i : {1, 3, 8}) {
          if (!set_chunk_state(*m, i, kChunkDone) || !sync_resume_manifest(*m)) std::_Exit(2);
        }
        if (!set_chunk_state(*m, 5, kChunkInFlight)) std::_Exit(3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  auto m = open_resume_manifest(p);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->task_id(), "task_die");
  EXPECT_EQ(m->file_name(), "movie.mkv");
  EXPECT_EQ(m->chunk_count(), 10u);
  EXPECT_EQ(*read_chunk_states(*m), (std::vector<std::uint8_t>{0, 2, 0, 2, 0, 0, 0, 0, 2, 0}));
  EXPECT_EQ(*pending_chunks_for_worker(*m, 2, 0), (std::vector<std::uint64_t>{0, 2, 4}));
  EXPECT_EQ(*pending_chunks_for_worker(*m, 2, 1), (std::vector<std::uint64_t>{5, 6, 7, 9}));
  EXPECT_EQ(*manifest_bytes_done(*m), 12u);
}

TEST_F(ManifestTest, CreateTruncatesAnEarlierManifest) {
  {
    auto m = create_resume_manifest(path(), "old", "f", 100, 4, 1);
    ASSERT_TRUE(m);
    ASSERT_TRUE(set_chunk_state(*m, 3, kChunkDone));
  }
  auto m = create_resume_manifest(path(), "new", "f", 8, 4, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(fs::file_size(path()), 514u);
  EXPECT_EQ(*manifest_chunks_done(*m), 0u);
  EXPECT_EQ(open_resume_manifest(path())->task_id(), "new");
}

TEST_F(ManifestTest, TextsAreCutToTheirFieldsAndReadBackLossily) {
  // 255 ASCII bytes and a 3-byte character: the cut at 256 splits the character.
  const std::string name = std::string(255, 'n') + "\xE2\x82\xAC" + std::string(42, 'z');
  const std::string task = std::string(70, 't');
  auto m = create_resume_manifest(path(), task, name, 1, 1, 1);
  ASSERT_TRUE(m);
  const std::string expected_name = std::string(255, 'n') + "\xEF\xBF\xBD";
  EXPECT_EQ(m->file_name(), expected_name);
  EXPECT_EQ(m->task_id(), std::string(64, 't'));
  auto again = open_resume_manifest(path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file_name(), expected_name);
  EXPECT_EQ(again->task_id(), std::string(64, 't'));

  // The final component of a path is what the header keeps.
  auto nested = create_resume_manifest(path("n.manifest"), "t", "some/dir/final.bin", 1, 1, 1);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->file_name(), "final.bin");
}

TEST_F(ManifestTest, ParseHeaderKeepsFieldsAndChecksOnlyLengthAndMagic) {
  ManifestHeader h;
  h.version = 9;
  h.header_len = 77;
  h.file_size = 0x0102030405060708;
  h.chunk_size = 3;
  h.chunk_count = 5;
  h.num_workers = 0xA0B0C0D0;
  h.chunks_per_worker = 6;
  h.created_at = 1700000000;
  for (std::size_t i = 0; i < h.reserved.size(); ++i) h.reserved[i] = static_cast<std::uint8_t>(i + 1);
  h.file_name =
      "a\xFF"
      "b";
  h.task_id = "task";
  const auto bytes = build_manifest_header(h);
  EXPECT_EQ(bytes[8], 0x08);
  EXPECT_EQ(bytes[15], 0x01);
  EXPECT_EQ(bytes[32], 0xD0);
  auto back = parse_manifest_header(bytes);
  ASSERT_TRUE(back);
  ManifestHeader expected = h;
  expected.file_name =
      "a\xEF\xBF\xBD"
      "b";
  EXPECT_EQ(*back, expected);

  auto short_header = parse_manifest_header(std::span(bytes).first(511));
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().kind(), CoreErrorKind::FileWriteFailed);
  EXPECT_EQ(short_header.error().text(), "manifest header too short");

  auto bad = bytes;
  bad[3] = 'X';
  EXPECT_EQ(parse_manifest_header(bad).error().text(), "manifest magic mismatch");
}

TEST_F(ManifestTest, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string raw, read;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ok", "ok"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80", r},
      {"\xC0\xAF", r + r},          // overlong lead byte
      {"\xE0\x80\x80", r + r + r},  // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},  // surrogates
      {"\xE2\x82", r},              // cut sequence: one replacement
      {"\xF0\x9F\x98"
       "a",
       r + "a"},
      {"\xF5\x80", r + r},
  };
  for (const auto& c : cases) {
    ManifestHeader h;
    h.file_name = c.raw;
    EXPECT_EQ(parse_manifest_header(build_manifest_header(h))->file_name, c.read) << c.raw;
  }
}

TEST_F(ManifestTest, VersionTwoStillOpens) {
  write_manifest(path(), 8, 4, {0, 2}, 2);
  auto m = open_resume_manifest(path());
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->header().version, 2);
}

// Looking for a task's manifest among others reads headers only: the in-flight chunks of a
// transfer running right now stay as they are, even while that transfer holds the file open.
TEST_F(ManifestTest, HeaderReadLeavesALiveTransfersStatesAlone) {
  auto live = create_resume_manifest(path(), "task_live", "report.pdf", 12, 4, 1);
  ASSERT_TRUE(live);
  ASSERT_TRUE(set_chunk_state(*live, 1, kChunkInFlight));
  age(path());
  auto header = read_resume_manifest_header(path());
  ASSERT_TRUE(header) << header.error().display();
  EXPECT_EQ(header->task_id, "task_live");
  EXPECT_EQ(header->chunk_count, 3u);
  EXPECT_EQ(*get_chunk_state(*live, 1), kChunkInFlight);
  EXPECT_EQ(mtime_sec(path()), 1000);

  write_bytes(path("short"), std::vector<std::uint8_t>(100, 0));
  auto short_one = read_resume_manifest_header(path("short"));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().text(), "read header: failed to fill whole buffer");
  write_manifest(path("zero"), 12, 0, {0});
  EXPECT_EQ(read_resume_manifest_header(path("zero")).error().text(), "manifest geometry invalid: chunk_size is 0");
}

TEST_F(ManifestTest, OpenRefusals) {
  auto text_of = [&](const fs::path& p) {
    auto m = open_resume_manifest(p);
    EXPECT_FALSE(m);
    if (m) return std::string();
    EXPECT_EQ(m.error().kind(), CoreErrorKind::FileWriteFailed);
    return m.error().text();
  };
  EXPECT_EQ(text_of(path("missing")), "open manifest: No such file or directory (os error 2)");

  write_bytes(path(), std::vector<std::uint8_t>(100, 0));
  EXPECT_EQ(text_of(path()), "read header: failed to fill whole buffer");

  write_bytes(path(), std::vector<std::uint8_t>(600, 0));
  EXPECT_EQ(text_of(path()), "manifest magic mismatch");

  // A state area shorter than the count.
  write_manifest(path(), 12, 4, {0, 0, 0});
  ::truncate(path().c_str(), 513);
  EXPECT_EQ(text_of(path()), "pread eof");

  // A count read off the disk never sizes a buffer beyond the file.
  write_manifest(path(), 1ull << 62, 1, {});
  {
    auto bytes = file_bytes(path());
    for (int i = 0; i < 8; ++i) bytes[24 + i] = static_cast<std::uint8_t>((1ull << 62) >> (8 * i));
    write_bytes(path(), bytes);
  }
  EXPECT_EQ(text_of(path()), "pread eof");

  // Geometry that create never writes: no meaning, refused rather than divided by.
  write_manifest(path(), 12, 0, {0});
  EXPECT_EQ(text_of(path()), "manifest geometry invalid: chunk_size is 0");
  write_manifest(path(), 12, 4, {0, 0});
  EXPECT_EQ(text_of(path()), "manifest geometry invalid: chunk_count 2 for file_size 12 and chunk_size 4");
}

TEST_F(ManifestTest, CreateRefusals) {
  auto text_of = [&](const fs::path& p, std::uint64_t chunk_size, std::uint32_t workers) {
    auto m = create_resume_manifest(p, "t", "f", 10, chunk_size, workers);
    EXPECT_FALSE(m);
    return m ? std::string() : m.error().text();
  };
  EXPECT_EQ(text_of(path(), 0, 1), "create manifest: chunk_size must be at least 1");
  EXPECT_EQ(text_of(path(), 4, 0), "create manifest: num_workers must be at least 1");
  EXPECT_FALSE(fs::exists(path()));

  write_bytes(dir_ / "plain", {1});
  EXPECT_EQ(text_of(dir_ / "plain" / "sub" / "x.manifest", 4, 1).rfind("mkdir: ", 0), 0u);
  fs::create_directory(dir_ / "adir");
  EXPECT_EQ(text_of(dir_ / "adir", 4, 1), "create manifest: Is a directory (os error 21)");

  auto deep = create_resume_manifest(dir_ / "a" / "b" / "c.manifest", "t", "f", 10, 4, 1);
  ASSERT_TRUE(deep) << deep.error().display();
}

TEST_F(ManifestTest, StateOperationsStayInsideTheStateArea) {
  auto m = create_resume_manifest(path(), "t", "f", 10, 4, 1);
  ASSERT_TRUE(m);
  for (std::uint64_t bad : {3ull, 4ull, 1ull << 40, ~0ull}) {
    auto s = set_chunk_state(*m, bad, kChunkDone);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), CoreErrorKind::FileWriteFailed);
    EXPECT_EQ(s.error().text(), fmt::format("chunk index {} out of range (chunk_count 3)", bad));
    EXPECT_EQ(get_chunk_state(*m, bad).error().text(), s.error().text());
  }
  EXPECT_EQ(set_chunk_state(*m, 0, 3).error().text(), "invalid chunk state 3");
  EXPECT_EQ(fs::file_size(path()), 515u);
  EXPECT_EQ(*read_chunk_states(*m), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST_F(ManifestTest, RemoveDeletesAndToleratesAMissingFile) {
  ASSERT_TRUE(create_resume_manifest(path(), "t", "f", 1, 1, 1));
  EXPECT_TRUE(remove_resume_manifest(path()));
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(remove_resume_manifest(path()));
  EXPECT_TRUE(remove_resume_manifest(dir_ / "no" / "such" / "dir"));

  fs::create_directory(dir_ / "full");
  write_bytes(dir_ / "full" / "x", {1});
  auto r = remove_resume_manifest(dir_ / "full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("delete: ", 0), 0u);
}

TEST(ManifestWorkerSplit, RunsPartitionTheChunksInOrder) {
  struct Case {
    std::uint64_t chunks;
    std::uint32_t workers, worker;
    WorkerChunkRun run;
  };
  const Case cases[] = {
      {10, 3, 0, {0, 4}}, {10, 3, 1, {4, 3}}, {10, 3, 2, {7, 3}}, {2, 3, 0, {0, 1}}, {2, 3, 1, {1, 1}},
      {2, 3, 2, {2, 0}},  {1, 1, 0, {0, 1}},  {9, 3, 2, {6, 3}},  {7, 4, 3, {6, 1}}, {7, 4, 2, {4, 2}},
  };
  for (const auto& c : cases) {
    auto run = worker_chunk_run(c.chunks, c.workers, c.worker);
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, c.run) << c.chunks << " " << c.workers << " " << c.worker;
  }
  for (std::uint64_t chunks : {1ull, 2ull, 5ull, 17ull, 100ull, 1001ull}) {
    for (std::uint32_t workers : {1u, 2u, 3u, 4u, 7u, 16u, 255u}) {
      std::uint64_t next = 0, smallest = ~0ull, largest = 0;
      for (std::uint32_t w = 0; w < workers; ++w) {
        auto run = worker_chunk_run(chunks, workers, w);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->start, next);
        next += run->count;
        smallest = std::min(smallest, run->count);
        largest = std::max(largest, run->count);
      }
      EXPECT_EQ(next, chunks) << chunks << "/" << workers;
      EXPECT_LE(largest - smallest, 1u);
    }
  }
}

TEST(ManifestWorkerSplit, RefusesWorkerGeometryThatCannotBeSplit) {
  auto none = worker_chunk_run(10, 0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreErrorKind::FileWriteFailed);
  EXPECT_EQ(none.error().text(), "num_workers must be at least 1");
  EXPECT_EQ(worker_chunk_run(10, 3, 3).error().text(), "worker_id 3 out of range for 3 workers");
  EXPECT_EQ(worker_chunk_run(10, 3, 200).error().text(), "worker_id 200 out of range for 3 workers");
}

TEST_F(ManifestTest, PendingChunksSkipDoneOnesOfTheWorkersRun) {
  auto m = create_resume_manifest(path(), "t", "f", 10 * 4, 4, 3);
  ASSERT_TRUE(m);
  ASSERT_TRUE(set_chunk_state(*m, 1, kChunkDone));
  ASSERT_TRUE(set_chunk_state(*m, 2, kChunkInFlight));
  ASSERT_TRUE(set_chunk_state(*m, 9, kChunkDone));
  EXPECT_EQ(*pending_chunks_for_worker(*m, 3, 0), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(*pending_chunks_for_worker(*m, 3, 1), (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(*pending_chunks_for_worker(*m, 3, 2), (std::vector<std::uint64_t>{7, 8}));
  // A different worker count than the header's splits anew.
  EXPECT_EQ(*pending_chunks_for_worker(*m, 1, 0), (std::vector<std::uint64_t>{0, 2, 3, 4, 5, 6, 7, 8}));

  auto two = create_resume_manifest(path("two"), "t", "f", 8, 4, 3);
  ASSERT_TRUE(two);
  EXPECT_TRUE(pending_chunks_for_worker(*two, 3, 2)->empty());

  EXPECT_EQ(pending_chunks_for_worker(*m, 0, 0).error().text(), "num_workers must be at least 1");
  EXPECT_EQ(pending_chunks_for_worker(*m, 3, 3).error().text(), "worker_id 3 out of range for 3 workers");
}

TEST_F(ManifestTest, WorkersMarkTheirOwnRunsConcurrently) {
  constexpr std::uint32_t kWorkers = 8;
  auto m = create_resume_manifest(path(), "t", "f", 4000, 4, kWorkers);
  ASSERT_TRUE(m);
  std::vector<std::thread> threads;
  for (std::uint32_t w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      const auto mine = pending_chunks_for_worker(*m, kWorkers, w);
      ASSERT_TRUE(mine);
      for (auto i : *mine) {
        if (i % 3 == 0) continue;
        ASSERT_TRUE(set_chunk_state(*m, i, kChunkInFlight));
        ASSERT_TRUE(set_chunk_state(*m, i, kChunkDone));
      }
      ASSERT_TRUE(sync_resume_manifest(*m));
    });
  }
  for (auto& t : threads) t.join();
  auto states = *read_chunk_states(*m);
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], i % 3 == 0 ? 0 : 2) << i;
}

TEST_F(ManifestTest, ShortStateAreaReadsFailWithPreadEof) {
  auto m = create_resume_manifest(path(), "t", "f", 10, 4, 1);
  ASSERT_TRUE(m);
  ASSERT_EQ(::truncate(path().c_str(), 513), 0);  // someone cut the file under us
  EXPECT_EQ(read_chunk_states(*m).error().text(), "pread eof");
  EXPECT_EQ(get_chunk_state(*m, 2).error().text(), "pread eof");
  EXPECT_EQ(manifest_bytes_done(*m).error().text(), "pread eof");
  EXPECT_EQ(pending_chunks_for_worker(*m, 1, 0).error().text(), "pread eof");
}

}  // namespace
}  // namespace vantorile::core
