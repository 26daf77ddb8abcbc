// File drags over the window as the page hears them.

#include "apps/desktop/shell/window/drop_tracker.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/shell/window/window_events.hpp"

namespace vantorile::desktop {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;

TEST(UriList, LocalFilePathsDecodedAndEverythingElseLeftOut) {
  const std::string list =
      "# a comment\r\n"
      "file:///home/u/a%20b.txt\r\n"
      "file://localhost/tmp/%E6%97%A5.png\r\n"
      "file://otherhost/share/x\r\n"
      "https://example.com/y\r\n"
      "file:///tmp/nul%00here\r\n"
      "file:///tmp/bad%zz\r\n"
      "file:///tmp/last";
  EXPECT_EQ(paths_from_uri_list(list),
            (std::vector<std::string>{"/home/u/a b.txt", "/tmp/\xE6\x97\xA5.png", "/tmp/last"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

TEST(DropTracker, TwoFilesDroppedAreOneDropEventWithBothPathsAndTheLeaveBeforeItIsDropped) {
  Sent sent;
  DropTracker t([&](std::string_view e, std::string p) { sent.emplace_back(std::string(e), std::move(p)); });
  const std::string two = "file:///tmp/a.txt\r\nfile:///tmp/b%20c.txt\r\n";
  EXPECT_TRUE(t.motion(10, 20)) << "the first move asks for the data";
  t.data(two, 10, 20, false);
  EXPECT_FALSE(t.motion(11, 21));
  t.leave();  // GTK's leave right before the drop
  t.drop();
  t.data(two, 11, 21, true);
  t.flush_leave();
  EXPECT_EQ(sent,
            (Sent{
                {"window-drag-enter", R"({"paths":["/tmp/a.txt","/tmp/b c.txt"],"position":{"x":10.0,"y":20.0}})"},
                {"window-drag-over", R"({"position":{"x":11.0,"y":21.0}})"},
                {"window-drag-drop", R"({"paths":["/tmp/a.txt","/tmp/b c.txt"],"position":{"x":11.0,"y":21.0}})"},
            }));

  // Dragged in and out again: enter, then leave once the loop is idle; a new drag asks again.
  sent.clear();
  EXPECT_TRUE(t.motion(1, 2));
  t.data(two, 1, 2, false);
  t.leave();
  t.flush_leave();
  t.flush_leave();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"window-drag-leave", "null"}));
  EXPECT_TRUE(t.motion(3, 4));
}

}  // namespace
}  // namespace vantorile::desktop
