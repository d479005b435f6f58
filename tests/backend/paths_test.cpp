/*
 * Table-driven checks of the lexical path helpers. resolvePath joins a request path to a workspace
 * root, cleans it, and returns either the absolute result or an error whose text quotes both the
 * path and the root. The table shows the rules: a relative path lands under the root, and an
 * absolute path must be the root itself or lie below it by whole components. cleanPath and
 * parentDir are checked directly as pure text operations.
 */
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/paths.h"

namespace backend {
namespace {

// A row is either a success (ok true, want is the resolved path) or a failure (ok false, want is
// the exact error Text()).
struct ResolveCase {
  std::string root;
  std::string path;
  std::string want;  // resolved path, or the error text
  bool ok;
};

class ResolvePathTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePathTest, ConfinesToTheRoot) {
  const auto& c = GetParam();
  auto got = resolvePath(c.root, c.path);
  if (c.ok) {
    // On an unexpected failure the error text becomes the assertion message, so a bad row shows
    // why it was rejected.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Worked cases: "/workspacex" shares the string prefix "/workspace" but not a whole component, so
// it is rejected. "a/../../etc" cleans to "../etc", which leaves the root.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolvePathTest,
    ::testing::Values(
        ResolveCase{"/workspace", "", "/workspace", true},
        ResolveCase{"/workspace", ".", "/workspace", true},
        ResolveCase{"/workspace", "a/../b", "/workspace/b", true},
        ResolveCase{"/workspace", "/workspace", "/workspace", true},
        ResolveCase{"/workspace", "/workspace/x/", "/workspace/x", true},
        ResolveCase{"/workspace", "a//b/./c/", "/workspace/a/b/c", true},
        ResolveCase{"/workspace", "/workspace/../workspace/y", "/workspace/y", true},
        ResolveCase{"/workspace", "../etc", "path \"../etc\" is outside workspace \"/workspace\"", false},
        ResolveCase{"/workspace", "/workspacex", "path \"/workspacex\" is outside workspace \"/workspace\"", false},
        ResolveCase{"/workspace", "/etc/passwd", "path \"/etc/passwd\" is outside workspace \"/workspace\"", false},
        ResolveCase{"/workspace", "a/../../etc", "path \"a/../../etc\" is outside workspace \"/workspace\"", false},
        ResolveCase{"/workspace", "/..", "path \"/..\" is outside workspace \"/workspace\"", false},
        // The path is shown as given, with %q escapes.
        ResolveCase{"/workspace", "../a\"b\n", "path \"../a\\\"b\\n\" is outside workspace \"/workspace\"", false},
        // A root stored with a trailing "/" only accepts the empty path.
        ResolveCase{"/workspace/", "", "/workspace/", true},
        ResolveCase{"/workspace/", "x", "path \"x\" is outside workspace \"/workspace/\"", false},
        ResolveCase{"/workspace/", "/workspace", "path \"/workspace\" is outside workspace \"/workspace/\"", false},
        ResolveCase{"/", "etc", "path \"etc\" is outside workspace \"/\"", false}));

// Rules shown here: empty input gives ".", and repeated slashes collapse. A ".." directly under
// "/" is dropped ("/../a" gives "/a"), while leading ".." of a relative path is kept ("a/../.."
// gives "..").
TEST(CleanPath, LexicalRules) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b//", "/a/b"}, {"a/./b", "a/b"},    {"/../a", "/a"},
      {"../a", "../a"},    {"a/../..", ".."},    {"a/b/../c", "a/c"},  {"./", "."},         {"/a/b/..", "/a"},
      {"../../x/..", "../.."}, {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// The last component is dropped. A bare relative name gives ".", a name directly under the root
// gives "/", and a quote in a name passes through unchanged.
TEST(ParentDir, LexicalRules) {
  EXPECT_EQ(parentDir("/workspace/a/b.txt"), "/workspace/a");
  EXPECT_EQ(parentDir("/workspace/b.txt"), "/workspace");
  EXPECT_EQ(parentDir("/b"), "/");
  EXPECT_EQ(parentDir("b"), ".");
  EXPECT_EQ(parentDir("/workspace/it's/x"), "/workspace/it's");
}

}  // namespace
}  // namespace backend
