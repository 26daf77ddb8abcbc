// Fills one conversation with 100 000 encrypted messages and times the reads the window makes
// on it: the newest page, a page in the middle, the unread count, a by-id fetch and a search;
// then the look-up of a file offer by its task id, once through the text search that decrypts
// every message it passes and once on the task-id index.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/db/database.hpp"
#include "core/db/message_tasks.hpp"

namespace {

using namespace vantorile::core;
using Clock = std::chrono::steady_clock;

// Also bounds the ids: the largest index is 99999, so the six digits of msg_{:06} hold every one
// at the same width.
constexpr int kMessages = 100'000;
constexpr std::uint32_t kPage = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sortable local times, one per message, a second apart.
std::string created_at(int i) {
  // Months of 28 days keep each date real, and the fixed widths make text order equal time order,
  // which the created_at > last_read_at test in the unread query relies on. For i = 50000 the day
  // is 1, the hour 13, the minute 833 % 60 = 53 and the second 20: 2024-01-01T13:53:20.
  return fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.000+08:00", 1 + i / (28 * 86400), 1 + i / 86400 % 28,
                     i / 3600 % 24, i / 60 % 60, i % 60);
}

int run() {
  std::string templ = (std::filesystem::temp_directory_path() / "vantorile-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp failed\n");
    return 1;
  }
  // Taken only now because mkdtemp has replaced the X's inside templ with the real name.
  const std::filesystem::path dir = templ;
  PayloadKey key;
  key.fill(0x5a);
  // A failed check below sets this to 1 and the run goes on, so the later timings are still
  // printed; a failed setup step returns at once.
  int rc = 0;
  {
    // db lives in this inner block so that it is destroyed before remove_all deletes its folder.
    auto db = Database::open(dir / "vantorile.db", key);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().display().c_str());
      return 1;
    }

    auto start = Clock::now();
    {
      auto conn = db->get_conn();
      if (!conn) return 1;
      auto filled = (*conn)->transaction([&](SqlConnection& tx) -> VoidResult {
        // Read up to the middle: half the incoming messages are unread.
        if (auto r = tx.execute("INSERT INTO sessions (id, peer_device_id, last_read_at) VALUES ('s', 'peer', ?1)",
                                created_at(kMessages / 2));
            !r) {
          return fail(r.error());
        }
        // Prepared once and run for each row, so the fill does not parse the same SQL 100 000
        // times.
        auto ins = tx.prepare(
            "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
            "VALUES (?1, 's', 'text', ?2, 'completed', ?3, ?4)");
        if (!ins) return fail(ins.error());
        for (int i = 0; i < kMessages; ++i) {
          // The doubled braces are fmt's escape for single ones. This INSERT bypasses
          // insert_message, so the payload has to be encrypted here.
          auto payload = db->encrypt(fmt::format(R"({{"text":"message number {} with some words in it"}})", i));
          if (!payload) return fail(payload.error());
          // The statement has already run for the previous row and must be reset before new values
          // are bound.
          ins->reset();
          // Odd numbers are incoming. With last_read_at at message 50000, the unread ones are
          // 50001, 50003 up to 99999, which makes 25 000.
          auto r = ins->bind_all(fmt::format("msg_{:06}", i), *payload, created_at(i), i % 2 ? "incoming" : "outgoing")
                       .execute();
          if (!r) return fail(r.error());
        }
        return {};
      });
      if (!filled) {
        std::fprintf(stderr, "fill: %s\n", filled.error().display().c_str());
        return 1;
      }
    }
    std::printf("fill %d messages (one transaction): %.1f ms\n", kMessages, ms_since(start));

    start = Clock::now();
    auto first = db->list_messages("s", kPage, 0);
    const double first_ms = ms_since(start);
    start = Clock::now();
    auto middle = db->list_messages("s", kPage, kMessages / 2);
    // Both times are taken before the results are checked, so the checks cost the figures nothing.
    const double middle_ms = ms_since(start);
    if (!first || !middle || first->size() != kPage || middle->size() != kPage) {
      std::fprintf(stderr, "paging failed\n");
      rc = 1;
    }
    std::printf("first page (%u rows): %.2f ms\n", kPage, first_ms);
    std::printf("middle page (offset %d): %.2f ms\n", kMessages / 2, middle_ms);

    {
      auto conn = db->get_conn();
      if (!conn) return 1;
      // Started after get_conn, so only the query is timed.
      start = Clock::now();
      auto unread = (*conn)->query_optional(
          "SELECT COUNT(m.id) FROM sessions s JOIN messages m ON m.session_id = s.id "
          "WHERE s.peer_device_id = ?1 AND m.direction = 'incoming' "
          "AND (s.last_read_at IS NULL OR m.created_at > s.last_read_at)",
          [](const SqlRow& r) { return r.i64(0); }, "peer");
      const double unread_ms = ms_since(start);
      // Two layers: the outer one is empty when the query failed, the inner one when it gave no
      // row.
      if (!unread || !*unread) {
        rc = 1;
      } else {
        std::printf("unread count (%lld): %.2f ms\n", static_cast<long long>(**unread), unread_ms);
      }
    }

    std::vector<std::string> ids;
    // Steps of 37 spread the ids over the conversation: 0, 37, 74 up to 1999 * 37 = 73963. They
    // are all different and all exist, so the size check below can expect one message per id.
    for (int i = 0; i < 2000; ++i) ids.push_back(fmt::format("msg_{:06}", i * 37 % kMessages));
    start = Clock::now();
    auto by_ids = db->get_messages_by_ids(ids);
    std::printf("get_messages_by_ids (2000 ids): %.2f ms\n", ms_since(start));
    if (!by_ids || by_ids->size() != ids.size()) rc = 1;

    start = Clock::now();
    // The stored texts contain "some words" but never this phrase, so the limit of 10 cannot end
    // the search early.
    auto none = db->search_messages("no such words", 10);
    std::printf("search without a match (reads all): %.1f ms\n", ms_since(start));
    if (!none || !none->empty()) rc = 1;

    // The offer sits in the middle of the conversation, as a paused receive would after a while.
    NewMessage offer;
    offer.id = "offer";
    offer.session_id = "s";
    offer.msg_type = "file";
    offer.payload =
        R"({"file_name":"report.pdf","file_size":1048576,"task_id":"5f0c2a4e-8d1b-4c7e-9a3f-0b6d2e8c1a77"})";
    offer.status = MessageStatus::PausedLocal;
    // The same time as message 50000, which puts the offer halfway for the text search.
    offer.created_at = created_at(kMessages / 2);
    offer.direction = "incoming";
    if (!db->insert_message(offer)) return 1;
    const std::string task = "5F0C2A4E-8D1B-4C7E-9A3F-0B6D2E8C1A77";  // peers may send either case
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    std::printf("finding an offer by task id in a conversation of %d messages:\n", kMessages);
    start = Clock::now();
    // With a limit of 1 the search can end at the offer; the unknown id below gives it no such
    // end.
    auto searched = db->search_messages(task, 1);
    const double searched_ms = ms_since(start);
    start = Clock::now();
    auto searched_none = db->search_messages(unknown, 1);
    const double searched_none_ms = ms_since(start);
    start = Clock::now();
    auto keyed = find_messages_by_task_id(*db, task);
    const double keyed_ms = ms_since(start);
    start = Clock::now();
    auto keyed_none = has_message_for_task(*db, unknown);
    const double keyed_none_ms = ms_since(start);
    if (!searched || searched->size() != 1 || !searched_none || !searched_none->empty()) rc = 1;
    // has_message_for_task wraps a bool: an error and a true answer both count as failures here.
    if (!keyed || keyed->size() != 1 || (*keyed)[0].id != "offer" || !keyed_none || *keyed_none) rc = 1;
    std::printf("  before, text search (offer in the middle): %.1f ms\n", searched_ms);
    std::printf("  before, text search (unknown task, reads all): %.1f ms\n", searched_none_ms);
    std::printf("  after, task-id index (offer in the middle): %.3f ms\n", keyed_ms);
    std::printf("  after, task-id index (unknown task): %.3f ms\n", keyed_none_ms);
  }
  std::error_code ec;
  // With the error_code overload a failed clean-up neither throws nor changes the exit code.
  std::filesystem::remove_all(dir, ec);
  return rc;
}

}  // namespace

int main() { return run(); }
