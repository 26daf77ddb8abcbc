/*
 * Checks the favorites of the database through its own calls: adding, removing by message id,
 * paged listing, pinning, renaming, counting uses and setting file flags. The helpers of the
 * fixture read back through list_favorites, so each check made with them also depends on the
 * listing. Plain SQL through raw() plants what those calls would not write, such as wrongly typed
 * values and a refusing trigger. The last test covers the JSON text of one record and needs no
 * database.
 */
#include "core/db/favorites.hpp"

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/core/db/conversations_fixture.hpp"

namespace vantorile::core {
namespace {

using testdb::exec;

// Leaves the remaining fields at the defaults of the record: no name, path or target device, zero
// uses, and the file marked as present.
FavoriteRecord favorite(std::string id, std::string message_id, std::string favorited_at) {
  FavoriteRecord f;
  f.id = std::move(id);
  f.message_id = std::move(message_id);
  f.session_id = "sess_1";
  f.peer_device_id = "device_a";
  f.msg_type = "text";
  f.content_preview = "hello";
  f.favorited_at = std::move(favorited_at);
  return f;
}

class Favorites : public testdb::StoreTest {
 protected:
  std::vector<FavoriteRecord> all() {
    // The limit of 1000 lies far above the few rows a test adds, so one page is the whole table.
    auto list = db().list_favorites(1000, 0);
    EXPECT_TRUE(list) << list.error().display();
    return list ? *list : std::vector<FavoriteRecord>{};
  }
  // An unknown id marks the test as failed but still returns a default record, so the checks of
  // the caller run on and report what they see.
  FavoriteRecord only(const std::string& id) {
    for (auto& f : all()) {
      if (f.id == id) return f;
    }
    ADD_FAILURE() << "no favorite " << id;
    return {};
  }
};

TEST_F(Favorites, AddRoundTripsEveryFieldAndIgnoresDuplicates) {
  // use_count 3 and file_exists false differ from the defaults (0 and true), so a column lost on
  // the way in or out would show in the comparison.
  FavoriteRecord full{"fav_1",
                      "msg_1",
                      "sess_1",
                      "device_a",
                      "file",
                      "[a.txt]",
                      "2024-01-01T00:00:00+08:00",
                      "/data/favorites/a.txt",
                      "Laptop",
                      "My file",
                      3,
                      "2024-01-02T00:00:00+08:00",
                      true,
                      "work",
                      "device_b",
                      "Phone",
                      false};
  ASSERT_TRUE(db().add_favorite(full));
  EXPECT_EQ(all(), std::vector<FavoriteRecord>{full});

  // Same message id (another favorite id), and same favorite id (another message): both ignored.
  FavoriteRecord same_message = favorite("fav_2", "msg_1", "2025-01-01T00:00:00+08:00");
  FavoriteRecord same_id = favorite("fav_1", "msg_9", "2025-01-01T00:00:00+08:00");
  EXPECT_TRUE(db().add_favorite(same_message));
  EXPECT_TRUE(db().add_favorite(same_id));
  EXPECT_EQ(all(), std::vector<FavoriteRecord>{full});

  FavoriteRecord sparse = favorite("fav_3", "msg_3", "2024-01-01T00:00:00+08:00");
  sparse.content_preview = std::nullopt;
  ASSERT_TRUE(db().add_favorite(sparse));
  EXPECT_EQ(only("fav_3"), sparse);
  // Equal records alone do not tell how an absent value is kept, so the columns are asked
  // directly: it has to be SQL NULL.
  EXPECT_EQ(testdb::count_of(raw(),
                             "SELECT COUNT(*) FROM favorites WHERE id = 'fav_3' AND content_preview IS NULL "
                             "AND file_path IS NULL AND name IS NULL AND file_exists = 1"),
            1);
}

TEST_F(Favorites, IsFavoritedFollowsAddAndRemoveByMessageId) {
  EXPECT_FALSE(*db().is_favorited("msg_1"));
  ASSERT_TRUE(db().add_favorite(favorite("fav_1", "msg_1", "2024")));
  EXPECT_TRUE(*db().is_favorited("msg_1"));
  ASSERT_TRUE(db().remove_from_favorites("fav_1"));  // a favorite id is not a message id
  EXPECT_TRUE(*db().is_favorited("msg_1"));
  ASSERT_TRUE(db().remove_from_favorites("msg_1"));
  EXPECT_FALSE(*db().is_favorited("msg_1"));
  EXPECT_TRUE(db().remove_from_favorites("msg_1"));
}

// Within the pinned and the unpinned group the sort key is last_used_at, or favorited_at without a
// use, newest first. By favorited_at alone, made_recently (2024-05) would come before used_now
// (made 2021, used 2024-06); with used rows first, used_long_ago (2022) would come before
// made_recently.
TEST_F(Favorites, ListsPinnedFirstThenMostRecentlyUsedOrMade) {
  struct Row {
    const char* id;
    const char* favorited_at;
    std::optional<std::string> last_used_at;
    bool pinned;
  };
  const Row rows[] = {
      {"old_pinned", "2020-01-01T00:00:00+08:00", std::nullopt, true},
      {"used_now", "2021-01-01T00:00:00+08:00", "2024-06-01T12:00:00+08:00", false},
      {"made_recently", "2024-05-01T00:00:00+08:00", std::nullopt, false},
      {"used_long_ago", "2019-01-01T00:00:00+08:00", "2022-01-01T00:00:00+08:00", false},
      {"pinned_used", "2018-01-01T00:00:00+08:00", "2023-01-01T00:00:00+08:00", true},
  };
  for (const Row& r : rows) {
    FavoriteRecord f = favorite(r.id, std::string("msg_") + r.id, r.favorited_at);
    f.last_used_at = r.last_used_at;
    f.is_pinned = r.pinned;
    ASSERT_TRUE(db().add_favorite(f));
  }
  const std::vector<std::string> order = {"pinned_used", "old_pinned", "used_now", "made_recently", "used_long_ago"};
  struct Page {
    std::uint32_t limit, offset;
    std::size_t first, count;
  };
  // Limit 2 at offset 4 gets the one row left of five. For offset 99 the slice still starts at 5,
  // since the iterator sum below may not pass the end of order.
  const Page pages[] = {{100, 0, 0, 5}, {2, 0, 0, 2},   {2, 2, 2, 2}, {2, 4, 4, 1},
                        {2, 5, 5, 0},   {10, 99, 5, 0}, {0, 0, 0, 0}};
  for (const Page& p : pages) {
    SCOPED_TRACE(::testing::Message() << "limit " << p.limit << " offset " << p.offset);
    auto list = db().list_favorites(p.limit, p.offset);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> ids;
    for (const auto& f : *list) ids.push_back(f.id);
    EXPECT_EQ(ids, std::vector<std::string>(order.begin() + static_cast<long>(p.first),
                                            order.begin() + static_cast<long>(p.first + p.count)));
  }
}

TEST_F(Favorites, PinRenameAndUse) {
  FavoriteRecord f = favorite("fav_1", "msg_1", "2024-01-01T00:00:00+08:00");
  f.target_device_id = "device_old";
  f.target_device_name = "Old";
  ASSERT_TRUE(db().add_favorite(f));

  ASSERT_TRUE(db().pin_favorite("fav_1", true));
  EXPECT_TRUE(only("fav_1").is_pinned);
  ASSERT_TRUE(db().rename_favorite("fav_1", ""));
  EXPECT_EQ(only("fav_1").name, std::optional<std::string>(""));  // empty, not NULL
  ASSERT_TRUE(db().rename_favorite("fav_1", "  keep blanks "));
  EXPECT_EQ(only("fav_1").name, "  keep blanks ");

  // An absent target leaves the stored device id and name alone, while the count and the time
  // still move on.
  ASSERT_TRUE(db().record_favorite_use("fav_1", std::nullopt, std::nullopt));
  FavoriteRecord used = only("fav_1");
  EXPECT_EQ(used.use_count, 1);
  ASSERT_TRUE(used.last_used_at);
  // A text such as 2024-01-01T00:00:00+08:00 has 25 characters with the T at index 10; fractions
  // of a second would make it longer.
  EXPECT_EQ(used.last_used_at->size() >= 25 && (*used.last_used_at)[10] == 'T', true) << *used.last_used_at;
  EXPECT_EQ(used.target_device_id, "device_old");
  EXPECT_EQ(used.target_device_name, "Old");

  ASSERT_TRUE(db().record_favorite_use("fav_1", "device_new", std::nullopt));
  used = only("fav_1");
  EXPECT_EQ(used.use_count, 2);
  EXPECT_EQ(used.target_device_id, "device_new");
  EXPECT_EQ(used.target_device_name, "Old");
  ASSERT_TRUE(db().record_favorite_use("fav_1", std::nullopt, "New"));
  EXPECT_EQ(only("fav_1").target_device_name, "New");
  EXPECT_EQ(only("fav_1").use_count, 3);

  // Ids without a row succeed without effect.
  EXPECT_TRUE(db().pin_favorite("fav_x", true));
  EXPECT_TRUE(db().rename_favorite("fav_x", "n"));
  EXPECT_TRUE(db().record_favorite_use("fav_x", "d", "n"));
  EXPECT_EQ(all().size(), 1u);
}

TEST_F(Favorites, FileFlagsAreWrittenTogetherOrNotAtAll) {
  for (const char* id : {"fav_1", "fav_2", "fav_3"}) {
    ASSERT_TRUE(db().add_favorite(favorite(id, std::string("msg_") + id, "2024")));
  }
  EXPECT_TRUE(db().update_favorites_file_exists({}));

  // fav_missing has no row and stands before fav_3: it must neither fail the call nor stop the
  // flags after it.
  const std::vector<std::pair<std::string, bool>> flags = {{"fav_1", false}, {"fav_missing", false}, {"fav_3", false}};
  ASSERT_TRUE(db().update_favorites_file_exists(flags));
  EXPECT_FALSE(only("fav_1").file_exists);
  EXPECT_TRUE(only("fav_2").file_exists);
  EXPECT_FALSE(only("fav_3").file_exists);

  // The trigger refuses any write of the column for fav_2, the middle entry of the next list, so
  // the failure comes when fav_1 has already been written.
  exec(raw(),
       "CREATE TRIGGER refuse BEFORE UPDATE OF file_exists ON favorites WHEN NEW.id = 'fav_2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<std::pair<std::string, bool>> back = {{"fav_1", true}, {"fav_2", false}, {"fav_3", true}};
  auto r = db().update_favorites_file_exists(back);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
  EXPECT_FALSE(only("fav_1").file_exists);  // the first update was rolled back
  EXPECT_FALSE(only("fav_3").file_exists);
}

TEST_F(Favorites, LaterColumnsReadLenientlyEarlierOnesStrictly) {
  ASSERT_TRUE(db().add_favorite(favorite("fav_1", "msg_1", "2024")));
  // The values have types the mapping does not expect. These columns then yield their fallbacks
  // (0, file present, not pinned, no text) and the row is still listed.
  exec(raw(),
       "UPDATE favorites SET use_count = 'many', file_exists = 'gone', is_pinned = 'yes', "
       "name = x'33', tags = x'00', last_used_at = x'00'");
  FavoriteRecord f = only("fav_1");
  EXPECT_EQ(f.use_count, 0);
  EXPECT_TRUE(f.file_exists);
  EXPECT_FALSE(f.is_pinned);
  EXPECT_EQ(f.name, std::nullopt);
  EXPECT_EQ(f.tags, std::nullopt);
  EXPECT_EQ(f.last_used_at, std::nullopt);
  // Above 2147483647, the largest signed 32-bit number; plain narrowing would give -1294967296.
  exec(raw(), "UPDATE favorites SET use_count = 3000000000");  // beyond 32 bits: the fallback
  EXPECT_EQ(only("fav_1").use_count, 0);

  // file_path is one of the strict columns: a blob there fails the whole listing with a database
  // error instead of dropping the value.
  exec(raw(), "UPDATE favorites SET file_path = x'00'");
  auto list = db().list_favorites(10, 0);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is(CoreErrorKind::Database));
}

// Keys follow the record and are not sorted, and absent values are written as null rather than
// left out. Quotes and line breaks are escaped, Chinese text is not.
TEST(FavoriteRecordJson, FieldsInRecordOrderWithNulls) {
  FavoriteRecord f = favorite("fav_1", "msg_1", "2024-01-01T00:00:00+08:00");
  f.content_preview = "say \"hi\"\n";
  f.use_count = 2;
  f.is_pinned = true;
  f.tags = "中文";
  EXPECT_EQ(favorite_record_json(f),
            R"({"id":"fav_1","message_id":"msg_1","session_id":"sess_1","peer_device_id":"device_a",)"
            R"("msg_type":"text","content_preview":"say \"hi\"\n","favorited_at":"2024-01-01T00:00:00+08:00",)"
            R"("file_path":null,"peer_device_name":null,"name":null,"use_count":2,"last_used_at":null,)"
            R"("is_pinned":true,"tags":"中文","target_device_id":null,"target_device_name":null,"file_exists":true})");
}

}  // namespace
}  // namespace vantorile::core
