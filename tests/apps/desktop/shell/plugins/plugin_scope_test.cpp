// The address rule of shell|open and the folder the fs plug-in is held to.

#include "apps/desktop/shell/plugins/plugin_scope.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/tls_pair.hpp"

namespace vantorile::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ShellOpenRule, AdmitsWebMailAndPhoneAddressesOnly) {
  const std::vector<std::pair<std::string_view, bool>> cases{
      {"https://example.com", true},
      {"http://a.b/c?d=e", true},
      {"https://ab", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"http://_x", true},
      {"https://a", false},  // a word character and at least one more
      {"https://", false},
      {"https:///etc/passwd", false},  // no host word
      {"https://-x.example", false},
      {"https://a\nb", false},
      {"http://", false},
      {"HTTPS://example.com", false},
      {"file:///etc/passwd", false},
      {"/etc", false},
      {"/etc/passwd", false},
      {"~/x", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"mailto:", false},
      {"tel:+49123", false},  // the rule wants a word character first
      {" https://example.com", false},
      {"", false},
      {"-https://example.com", false},
  };
  for (const auto& [target, allowed] : cases) EXPECT_EQ(shell_open_allowed(target), allowed) << target;
}

// A admitted path comes back folded, without a trailing slash, and that folded text is what the
// test compares. Percent signs and backslashes are ordinary name characters here.
TEST(FsScope, OnlyTheFolderAndBelowAfterDotsAreFolded) {
  const fs::path root = "/home/u/.local/share/com.vantorile.desktop";
  struct Case {
    std::string path;
    std::optional<std::string> admitted;  // the folded path, none: refused
  };
  // The folding has to come before the comparison: "/paste/../../com.vantorile.desktop2/x" below
  // the root begins with the root's own text, yet folds to a sibling folder. In the last row the
  // length 4 keeps the NUL and the "b" after it; without it the string would end at "/a" and be
  // admitted.
  const std::vector<Case> cases{
      {root.string(), root.string()},
      {root.string() + "/", root.string()},
      {root.string() + "/paste/2024-05-01/a.png", root.string() + "/paste/2024-05-01/a.png"},
      {root.string() + "/./paste//x", root.string() + "/paste/x"},
      {root.string() + "/paste/../x", root.string() + "/x"},
      {root.string() + "/../x", std::nullopt},
      {root.string() + "/paste/../../com.vantorile.desktop2/x", std::nullopt},
      {root.string() + "2/x", std::nullopt},  // a sibling sharing the prefix
      {"/home/u/.local/share", std::nullopt},
      {"/home/u/Downloads/Vantorile/a.png", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"paste/a.png", std::nullopt},  // relative
      {"", std::nullopt},
      {root.string() + "/%2e%2e/x", root.string() + "/%2e%2e/x"},  // a plain name, no decoding
      {root.string() + "/..%2fx", root.string() + "/..%2fx"},
      {root.string() + "/..\\x", root.string() + "/..\\x"},
      {root.string() + std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = fs_scope_path(c.path, root);
    if (c.admitted) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      EXPECT_EQ(got->string(), *c.admitted) << c.path;
    } else {
      // The error may be read only when there is no value, so an admitted path has to end the test
      // here.
      ASSERT_FALSE(got.has_value()) << c.path << " -> " << got->string();
      EXPECT_TRUE(got.error().starts_with("forbidden path: ")) << got.error();
    }
  }
}

TEST(FsScope, ALinkInsideThatLeadsOutsideIsRefusedDanglingOrNot) {
  test::ScratchFolder scratch;
  const fs::path root = scratch.path() / "appdata";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(root / "inner");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "out");             // to a folder outside
  fs::create_symlink(outside / "missing.txt", root / "dangling");  // to a file not there yet
  // A relative target counts from the folder that holds the link, so this leads from "appdata" up
  // to "outside".
  fs::create_directory_symlink("../outside", root / "relative-out");
  fs::create_directory_symlink("inner", root / "in");  // stays inside
  // The two links point at each other, so following them never reaches a real path; such a path is
  // refused.
  fs::create_symlink(root / "loop-b", root / "loop-a");
  fs::create_symlink(root / "loop-a", root / "loop-b");

  const std::vector<std::pair<fs::path, bool>> cases{
      {root / "out" / "x.txt", false}, {root / "out", false},
      {root / "dangling", false},      {root / "relative-out" / "x", false},
      {root / "in" / "x.txt", true},   {root / "in" / ".." / "inner" / "y", true},
      {root / "loop-a", false},        {root / "inner" / "new" / "deeper.txt", true},
  };
  for (const auto& [p, admitted] : cases) EXPECT_EQ(fs_scope_path(p.string(), root).has_value(), admitted) << p;

  // The folder itself reached through a link (a data folder on another disk) still works.
  fs::create_directory_symlink(root, scratch.path() / "linked-root");
  // The links of the root have to be followed as well as those of the path: "linked-root/inner/z"
  // really lies in "appdata/inner/z", which is not below the text "linked-root".
  EXPECT_TRUE(fs_scope_path((scratch.path() / "linked-root" / "inner" / "z").string(), scratch.path() / "linked-root"));
  EXPECT_FALSE(fs_scope_path((scratch.path() / "linked-root" / "out" / "z").string(), scratch.path() / "linked-root"));
}

}  // namespace
}  // namespace vantorile::desktop
