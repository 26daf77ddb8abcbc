// Locating, opening, copying and measuring files through the dispatcher, over real temporary
// trees, with a recording opener in place of the system's.

#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/files/file_copy.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/fake_file_opener.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandsFixture;
using Call = test::FakeFileOpener::Call;

using test::read_all;

// Missing parent folders are made first, so a test can name a nested path in one call. A file
// already there is replaced whole.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Folds both outcomes into one string, so a single comparison covers success and failure. A
// success is the JSON text as it came, such as null or a quoted path; an error is wrapped in
// "<error ...>", which is not valid JSON and so cannot be taken for an answer.
std::string file_answer_of(const TextAnswer& a) { return a ? *a : "<error " + a.error() + ">"; }

// Runs fn where permission bits hold: directly for an ordinary user; for root in a child that
// became "nobody" (root reads and writes past any mode). Gives what fn returned.
std::string where_modes_apply(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is changed first: once the process is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Whatever fn changes in memory here stays in the child; only the returned string crosses
    // back, so a failed EXPECT inside fn would go unseen.
    const std::string out = fn();
    // The child leaves with _exit, so it neither runs the rest of the test nor the destructors and
    // exit handlers it inherited from the parent.
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The loop ends when read gives 0, which needs every write end closed, hence the parent's own
  // close just above. Reading comes before waitpid because a child with more output than the pipe
  // holds would block in write and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A refused setgid or setuid (2), a short write (3) and death by a signal all give this one
  // text, which differs from the results the tests expect, so a broken child fails the test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

class FileCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    // The recorder replaces the opener after the base SetUp has run, so the commands of the test
    // body talk to it and nothing opens on the desktop.
    state().opener = opener_;
    fs::create_directories(recv());
  }

  fs::path recv() { return service().get_receive_dir(); }
  fs::path root() { return tree_.path(); }

  // Builds the arguments shared by the open commands. The paths are json rather than strings so
  // that nullptr can be passed: the key is then present with a null value, not left out.
  static json ref(const std::string& name, const json& source, const json& saved) {
    return {{"fileName", name}, {"sourcePath", source}, {"savedPath", saved}};
  }

  // Shared with the state, so the test can read the recorded calls and switch on failures while
  // the commands use the same object.
  std::shared_ptr<test::FakeFileOpener> opener_ = std::make_shared<test::FakeFileOpener>();
  test::ScratchFolder tree_;
};

TEST_F(FileCommands, OpenResolvesSavedThenSourceThenTheReceiveFolder) {
  const fs::path saved = root() / "saved" / "a.txt";
  const fs::path source = root() / "source" / "a.txt";
  const fs::path received = recv() / "a.txt";
  const fs::path gone = root() / "gone" / "a.txt";
  const fs::path folder = root() / "saved-folder";
  const fs::path link = root() / "link.txt";
  const fs::path dangling = root() / "dangling.txt";
  // All three files bear the same name, so only the full path handed to the opener tells which
  // candidate won.
  for (const auto& p : {saved, source, received}) write(p, "x");
  fs::create_directories(folder);
  fs::create_symlink(saved, link);
  fs::create_symlink(gone, dangling);

  struct Case {
    const char* what;
    json source;
    json saved;
    fs::path opened;
  };
  // Each row leaves exactly one right answer to the search order: saved path, then source path,
  // then the file of that name in the receive folder. A candidate counts only if it exists, and a
  // rejected one passes the turn to the next.
  const Case cases[] = {
      {"saved wins over source", source.string(), saved.string(), saved},
      {"saved gone: source", source.string(), gone.string(), source},
      {"both gone: the receive folder's file", gone.string(), gone.string(), received},
      {"neither given", nullptr, nullptr, received},
      {"an empty text never exists", source.string(), "", source},
      {"a folder counts", nullptr, folder.string(), folder},
      {"a link is followed", nullptr, link.string(), link},
      {"a dangling link does not exist", source.string(), dangling.string(), source},
      // The system would read only the part before the NUL: the saved file itself.
      {"a path with a NUL never exists", source.string(), saved.string() + std::string(1, '\0') + "x", source},
  };
  for (const auto& c : cases) {
    // The recorder keeps the calls of earlier rows, so the count is taken before each command; one
    // more afterwards proves that a single thing was opened.
    const auto before = opener_->calls().size();
    EXPECT_EQ(file_answer_of(call_text("open_file", ref("a.txt", c.source, c.saved))), "null") << c.what;
    const auto calls = opener_->calls();
    ASSERT_EQ(calls.size(), before + 1) << c.what;
    // For the link row the opener must get the link's own path: existence is judged through the
    // link, but the path is not resolved to its target.
    EXPECT_EQ(calls.back(), (Call{"open", c.opened})) << c.what;
  }

  // With the received copy gone as well, no candidate is left. The error carries the file name and
  // not the source path that was tried.
  fs::remove(received);
  EXPECT_EQ(file_answer_of(call_text("open_file", ref("a.txt", gone.string(), nullptr))),
            "<error File not found: a.txt>");
}

TEST_F(FileCommands, OnlyAPlainNameIsLookedUpInTheReceiveFolder) {
  // Incoming messages carry the peer's name; none of these may reach a file outside the folder.
  write(recv().parent_path() / "escape.txt", "outside");
  // This file really is inside the receive folder, so "sub/inner.txt" is refused for its separator
  // and not because nothing is there.
  write(recv() / "sub" / "inner.txt", "inside a subfolder");
  write(root() / "absolute.txt", "elsewhere");
  // The names with "../" or an absolute path lead to files that exist, so a plain existence check
  // would accept them. "." and the empty name would give the receive folder itself, which also
  // exists, and a folder can be opened.
  const std::vector<std::string> names = {
      "../escape.txt", (root() / "absolute.txt").string(), ".", "..", "", "sub/inner.txt", "sub/../../escape.txt"};
  for (const std::string& name : names) {
    EXPECT_EQ(file_answer_of(call_text("open_file", ref(name, nullptr, nullptr))),
              "<error File not found: " + name + ">")
        << name;
    EXPECT_EQ(file_answer_of(call_text("save_file_as", {{"fileName", name}, {"destPath", (root() / "out").string()}})),
              "<error File not found: " + name + ">")
        << name;
    // The thumbnail command looks names up under the same rule, but its error text does not repeat
    // the name.
    EXPECT_EQ(file_answer_of(call_text("get_file_thumbnail", {{"fileName", name}})), "<error File not found>") << name;
  }
  // The refusals must also leave no trace: nothing went to the opener, and no save created the
  // destination.
  EXPECT_TRUE(opener_->calls().empty());
  EXPECT_FALSE(fs::exists(root() / "out"));
  // A plain name that merely looks odd is still a name.
  write(recv() / "..hidden", "x");
  // The name begins with two dots but has no separator and is not ".." itself, so it stays inside
  // the folder and is accepted.
  EXPECT_EQ(file_answer_of(call_text("open_file", ref("..hidden", nullptr, nullptr))), "null");
}

TEST_F(FileCommands, FolderIsRevealedOrOpenedAndNeverAnswersFileNotFound) {
  const fs::path file = root() / "docs" / "a.txt";
  write(file, "x");
  const fs::path missing_in_docs = root() / "docs" / "gone.txt";
  const fs::path missing_dir_file = root() / "nowhere" / "gone.txt";
  struct Case {
    const char* what;
    json source;
    Call expected;
  };
  // The rows step down one level at a time: reveal the file, else open its folder, else open the
  // receive folder. A bare "gone.txt" has an empty parent path, which must not be taken for the
  // current folder.
  const Case cases[] = {
      {"found: revealed", file.string(), {"reveal", file}},
      {"gone, its folder is there: the folder opens", missing_in_docs.string(), {"open", root() / "docs"}},
      {"gone with its folder: the receive folder opens", missing_dir_file.string(), {"open", recv()}},
      {"a bare name has no folder: the receive folder", "gone.txt", {"open", recv()}},
      {"no source: the receive folder", nullptr, {"open", recv()}},
  };
  for (const auto& c : cases) {
    const auto before = opener_->calls().size();
    // The file name is the same in every row, even where the source is docs/a.txt, so the outcome
    // hangs on the source path alone.
    EXPECT_EQ(file_answer_of(call_text("open_file_folder", ref("gone.txt", c.source, nullptr))), "null") << c.what;
    const auto calls = opener_->calls();
    ASSERT_EQ(calls.size(), before + 1) << c.what;
    EXPECT_EQ(calls.back(), c.expected) << c.what;
  }
}

TEST_F(FileCommands, RefusedOpenOrRevealIsAnIoErrorWithoutFurtherFallback) {
  const fs::path file = root() / "a.txt";
  write(file, "x");
  // Both kinds of call fail from here on, yet they are still recorded, which the last check relies
  // on.
  opener_->fail(true, true);
  EXPECT_EQ(file_answer_of(call_text("open_file", ref("a.txt", file.string(), nullptr))), "<error IO error>");
  EXPECT_EQ(file_answer_of(call_text("open_file_folder", ref("a.txt", file.string(), nullptr))), "<error IO error>");
  // The file does not exist but its folder does, so here the refused call is an open of that
  // folder.
  EXPECT_EQ(file_answer_of(call_text("open_file_folder", ref("gone.txt", (root() / "gone.txt").string(), nullptr))),
            "<error IO error>");
  // Three commands give exactly three calls: a refused reveal is not followed by opening the
  // folder, and a refused open does not move on to another candidate.
  EXPECT_EQ(opener_->calls(), (std::vector<Call>{{"open", file}, {"reveal", file}, {"open", root()}}));
}

TEST_F(FileCommands, SaveAsReplacesAFileAndCreatesMissingParents) {
  const fs::path source = root() / "report.pdf";
  write(source, "new content");
  const fs::path existing = root() / "dest" / "report.pdf";
  // The old content is longer than the new, so a copy that overwrote without truncating would
  // leave a visible tail.
  write(existing, "old content that is longer");
  EXPECT_EQ(file_answer_of(call_text(
                "save_file_as",
                {{"fileName", "report.pdf"}, {"sourcePath", source.string()}, {"destPath", existing.string()}})),
            json(existing.string()).dump());
  // The answer above is the destination path as a JSON string; this checks that the bytes really
  // arrived.
  EXPECT_EQ(read_all(existing), "new content");

  // None of a, b and c exists yet, so the command has to create the whole chain.
  const fs::path deep = root() / "a" / "b" / "c" / "copy.pdf";
  EXPECT_EQ(
      file_answer_of(call_text(
          "save_file_as", {{"fileName", "report.pdf"}, {"sourcePath", source.string()}, {"destPath", deep.string()}})),
      json(deep.string()).dump());
  EXPECT_EQ(read_all(deep), "new content");

  // A file copy onto a folder fails with the system's text and leaves the folder alone.
  write(root() / "a-folder" / "inside.txt", "kept");
  EXPECT_THAT(file_answer_of(call_text("save_file_as", {{"fileName", "report.pdf"},
                                                        {"sourcePath", source.string()},
                                                        {"destPath", (root() / "a-folder").string()}})),
              ::testing::MatchesRegex("<error [A-Za-z ]+ \\(os error [0-9]+\\)>"));
  EXPECT_EQ(read_all(root() / "a-folder" / "inside.txt"), "kept");
}

TEST_F(FileCommands, SaveAsOfAFolderGoesBesideAnExistingOneAndCopiesLinksAsFiles) {
  const fs::path album = root() / "album";
  write(album / "one.jpg", "1");
  write(album / "sub" / "two.jpg", "22");
  write(album / "sub" / "deeper" / "three.jpg", "333");
  const fs::path outside = root() / "outside.txt";
  write(outside, "the link's target");
  fs::create_symlink(outside, album / "link.txt");

  const fs::path photos = root() / "saves" / "Photos";
  write(photos / "kept.txt", "earlier");
  // Both calls ask for the same destination, so a different answer can only come from what already
  // lies on disk.
  const auto save = [&] {
    return file_answer_of(call_text(
        "save_file_as", {{"fileName", "album"}, {"sourcePath", album.string()}, {"destPath", photos.string()}}));
  };
  // Photos is taken, so the first copy goes to "Photos (1)"; the second finds both taken and goes
  // to "Photos (2)". Unlike a file, an existing folder is neither replaced nor merged into, and
  // the answer names the path really used.
  EXPECT_EQ(save(), json((root() / "saves" / "Photos (1)").string()).dump());
  EXPECT_EQ(save(), json((root() / "saves" / "Photos (2)").string()).dump());
  EXPECT_EQ(read_all(photos / "kept.txt"), "earlier");
  EXPECT_FALSE(fs::exists(photos / "one.jpg"));

  const fs::path copy = root() / "saves" / "Photos (1)";
  EXPECT_EQ(read_all(copy / "one.jpg"), "1");
  EXPECT_EQ(read_all(copy / "sub" / "two.jpg"), "22");
  EXPECT_EQ(read_all(copy / "sub" / "deeper" / "three.jpg"), "333");
  // symlink_status does not follow links, so a folder or file that had merely been linked would
  // fail these checks.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(copy / "sub")));
  // The link became a file holding its target's bytes.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy / "link.txt")));
  EXPECT_EQ(read_all(copy / "link.txt"), "the link's target");

  // Onto a path that is free: that very path.
  const fs::path fresh = root() / "saves" / "Fresh";
  EXPECT_EQ(file_answer_of(call_text(
                "save_file_as", {{"fileName", "album"}, {"sourcePath", album.string()}, {"destPath", fresh.string()}})),
            json(fresh.string()).dump());
  EXPECT_EQ(read_all(fresh / "sub" / "two.jpg"), "22");
}

TEST_F(FileCommands, SiblingNamesForPathsWithoutAParentOrAName) {
  // Photos does not exist here and the answer is still "(1)": the function always numbers, and
  // whether the plain path is free must be settled before it is called.
  EXPECT_EQ(service::unique_sibling_folder_path(root() / "Photos"), root() / "Photos (1)");
  // No parent: beside it in ".".
  EXPECT_EQ(service::unique_sibling_folder_path("no-such-name-here"), fs::path(".") / "no-such-name-here (1)");
  // No last component: "folder".
  EXPECT_EQ(service::unique_sibling_folder_path(root() / "x" / ".."), root() / "x" / "folder (1)");
  // A trailing separator still names the folder itself.
  EXPECT_EQ(service::unique_sibling_folder_path(root() / "Photos" / ""), root() / "Photos (1)");
  // With "Photos (1)" on disk the count moves on to 2. The trailing "." also names the folder
  // itself, as a trailing separator does.
  fs::create_directories(root() / "Photos (1)");
  EXPECT_EQ(service::unique_sibling_folder_path(root() / "Photos" / "."), root() / "Photos (2)");
}

TEST_F(FileCommands, CopyFailuresAnswerTheSystemText) {
  const fs::path source = root() / "source.txt";
  write(source, "x");
  // A plain file stands where a parent folder is needed, so the parents cannot be made and the
  // system's error 20 comes through.
  write(root() / "plain-file", "not a folder");
  EXPECT_EQ(file_answer_of(call_text("save_file_as", {{"fileName", "s"},
                                                      {"sourcePath", source.string()},
                                                      {"destPath", (root() / "plain-file" / "x.txt").string()}})),
            "<error Not a directory (os error 20)>");

  const fs::path readonly = root() / "readonly";
  fs::create_directories(readonly);
  // Everyone may list and enter the folder but nobody may write, so creating an entry in it is
  // refused to any user but root.
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const fs::path folder = root() / "folder";
  write(folder / "f.txt", "f");
  // The service is called without the dispatcher, and both outcomes are joined by "|" because only
  // one string can come back from the child of a root run.
  const std::string refused = where_modes_apply([&] {
    auto file = service::save_copy_as(source, readonly / "x.txt");
    // The parent "sub" is missing too, so this copy already fails when that folder is to be made.
    auto tree = service::save_copy_as(folder, readonly / "sub" / "copy");
    return (file ? "copied" : file.error()) + "|" + (tree ? "copied" : tree.error());
  });
  EXPECT_EQ(refused, "Permission denied (os error 13)|Permission denied (os error 13)");
}

TEST_F(FileCommands, QuickFileInfoNamesSizesAndKinds) {
  const fs::path file = root() / "notes.txt";
  write(file, "12345");
  fs::create_symlink(file, root() / "link");
  fs::create_directories(root() / "Folder");
  struct Case {
    std::string path;
    std::string answer;
  };
  // A link answers with its own name but its target's size: "link" with the 5 bytes of notes.txt.
  // The last two rows keep a missing path (error 2) apart from a path that runs through a file
  // (error 20).
  const Case cases[] = {
      {file.string(), R"({"name":"notes.txt","size":5,"is_dir":false})"},
      {(root() / "link").string(), R"({"name":"link","size":5,"is_dir":false})"},
      {(root() / "missing").string(), "<error No such file or directory (os error 2)>"},
      {(file / "below-a-file").string(), "<error Not a directory (os error 20)>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_answer_of(call_text("quick_file_info", {{"path", c.path}})), c.answer) << c.path;

  // "/" has no last component, so the name falls back to "unknown". Folder answers are checked
  // field by field because a folder's own size depends on the file system.
  auto top = call_value("quick_file_info", {{"path", "/"}});
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ((*top)["name"], "unknown");
  EXPECT_EQ((*top)["is_dir"], true);

  // The trailing separator must not produce an empty name.
  auto folder = call_value("quick_file_info", {{"path", (root() / "Folder").string() + "/"}});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ((*folder)["name"], "Folder");
  EXPECT_EQ((*folder)["is_dir"], true);
}

TEST_F(FileCommands, FolderSizeAddsFilesBelowAndSkipsLinks) {
  const fs::path tree = root() / "tree";
  write(tree / "a.bin", std::string(3, 'a'));
  write(tree / "sub" / "b.bin", std::string(5, 'b'));
  write(tree / "sub" / "deeper" / "c.bin", std::string(7, 'c'));
  const fs::path large = root() / "large";
  // The wanted total is 3 + 5 + 7 = 15. The linked file holds 100000 bytes, so following either
  // link would show at once.
  write(large / "big.bin", std::string(100000, 'x'));
  fs::create_symlink(large, tree / "link-to-large");
  fs::create_symlink(large / "big.bin", tree / "link-to-big.bin");
  fs::create_directories(root() / "empty");

  const auto size = [&](const fs::path& p) {
    return file_answer_of(call_text("folder_recursive_size", {{"path", p.string()}}));
  };
  EXPECT_EQ(size(tree), "15");
  EXPECT_EQ(size(root() / "empty"), "0");
  // A file and a missing path give the same error, which ends with the path as it was asked for.
  EXPECT_EQ(size(tree / "a.bin"), "<error not a directory: " + (tree / "a.bin").string() + ">");
  EXPECT_EQ(size(root() / "missing"), "<error not a directory: " + (root() / "missing").string() + ">");
  // The root itself may be a link to a folder.
  EXPECT_EQ(size(tree / "link-to-large"), "100000");
}

TEST_F(FileCommands, UnreadableSubfolderAddsNothing) {
  const fs::path tree = root() / "tree";
  write(tree / "a.bin", std::string(3, 'a'));
  write(tree / "locked" / "hidden.bin", std::string(50, 'h'));
  // The folder can no longer be listed, so its 50 bytes stay unseen and only the 3 of a.bin count;
  // the walk goes on instead of failing as a whole.
  fs::permissions(tree / "locked", fs::perms::none);
  const std::string total = where_modes_apply([&] { return std::to_string(service::walk_folder_recursive(tree)); });
  // The rights come back so the tree can be cleared: an ordinary user could not list the folder to
  // empty it.
  fs::permissions(tree / "locked", fs::perms::owner_all);
  EXPECT_EQ(total, "3");
}

}  // namespace
}  // namespace vantorile::desktop::commands
