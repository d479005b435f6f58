// Symbolic links planted in a local workspace: those that lead outside are refused by
// every file operation, those that stay inside keep working.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/beneath.h"
#include "backend/local.h"
#include "backend/os_error.h"
#include "backend_test_support.h"

namespace backend {
namespace {

namespace fs = std::filesystem;
using backend_test::readFile;
using backend_test::TempDir;
using backend_test::writeFile;

class LocalLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(outside / "passwd", "secret");
    writeFile(base / "bob/secret.txt", "bob's");
    writeFile(root + "/sub/f.txt", "inside");
    fs::create_directory_symlink(outside.path(), root + "/x");
    fs::create_symlink(outside / "passwd", root + "/pw");
    fs::create_symlink(outside / "notyet", root + "/dangling");
    fs::create_directory_symlink("..", root + "/up");
    fs::create_directory_symlink("sub", root + "/rel");
    fs::create_directory_symlink(root + "/sub", root + "/abs");
  }

  std::string outsideText(const std::string& path) const {
    return "path \"" + path + "\" is outside workspace \"" + root + "\"";
  }

  // What lies outside the workspace is exactly what SetUp put there.
  void expectOutsideUntouched() const {
    EXPECT_EQ(readFile(outside / "passwd"), "secret");
    EXPECT_EQ(readFile(base / "bob/secret.txt"), "bob's");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(outside.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(fs::exists(base / "bob/new.txt"));
  }

  TempDir base;
  TempDir outside;
  std::shared_ptr<LocalBackend> b = NewLocalBackend(base.path(), 0, "alice", 0);
  std::string root = b->Workdir();
  core::Context bg = core::Context::Background();
};

const char* const kLeavingPaths[] = {"x", "x/passwd", "x/new.txt", "x/deeper/new.txt", "pw",
                                     "dangling", "up/bob/secret.txt", "up/bob/new.txt"};

TEST_F(LocalLinksTest, PathsLeadingOutsideAreRefusedLikeOutsidePaths) {
  for (const std::string path : kLeavingPaths) {
    // ResolvePath is what the list and read endpoints (and the file tools) go through.
    auto resolved = b->ResolvePath(path);
    ASSERT_FALSE(resolved) << path;
    EXPECT_EQ(resolved.error().Text(), outsideText(path));

    auto down = b->DownloadFiles(bg, {path});
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].Path, path);
    EXPECT_EQ(down[0].Content, "") << path;
    EXPECT_EQ(down[0].Error, outsideText(path));

    auto up = b->UploadFiles(bg, {{path, "written through a link"}});
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].Path, path);
    EXPECT_EQ(up[0].Error, outsideText(path));
  }
  expectOutsideUntouched();
}

TEST_F(LocalLinksTest, LinksThatStayInsideKeepWorking) {
  for (const std::string dir : {"rel", "abs"}) {
    EXPECT_EQ(*b->ResolvePath(dir + "/f.txt"), root + "/" + dir + "/f.txt");
    auto down = b->DownloadFiles(bg, {dir + "/f.txt"});
    EXPECT_EQ(down[0].Error, "") << dir;
    EXPECT_EQ(down[0].Content, "inside");
    EXPECT_EQ(down[0].Path, root + "/" + dir + "/f.txt");

    auto up = b->UploadFiles(bg, {{dir + "/made/" + dir + ".txt", dir}});
    EXPECT_EQ(up[0].Error, "") << dir;
    EXPECT_EQ(up[0].Path, root + "/" + dir + "/made/" + dir + ".txt");
    EXPECT_EQ(readFile(root + "/sub/made/" + dir + ".txt"), dir);
  }
  // A listing of the workspace still shows the links themselves.
  auto ls = b->Execute(bg, "ls");
  EXPECT_NE(ls.Output.find("x\n"), std::string::npos) << ls.Output;
}

TEST_F(LocalLinksTest, WhereAPathReallyLeads) {
  struct {
    std::string resolved;
    std::optional<std::string> below;
  } cases[] = {
      {root, ""},
      {root + "/sub/f.txt", "sub/f.txt"},
      {root + "/rel/f.txt", "sub/f.txt"},
      {root + "/abs", "sub"},
      {root + "/new/dir/file", "new/dir/file"},
      {root + "/sub/f.txt/below-a-file", "sub/f.txt/below-a-file"},
      {root + "/x/passwd", std::nullopt},
      {root + "/x/missing/file", std::nullopt},
      {root + "/up", std::nullopt},
      {root + "/dangling", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalBelow(root, c.resolved), c.below) << c.resolved;
  // A workspace that does not exist yet has no links: the lexical path stands.
  EXPECT_EQ(canonicalBelow(base / "nobody", base / "nobody/a/b"), "a/b");
}

// After the check a link may still be swapped in; opening beneath the root never follows
// one, with openat2 and with the walk that stands in for it on older kernels.
TEST_F(LocalLinksTest, OpeningBeneathTheRootNeverFollowsALink) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  using Open = core::Result<Fd> (*)(int, const std::string&, int, mode_t);
  for (Open open : {Open(&openBeneath), Open(&openBeneathByWalking)}) {
    EXPECT_TRUE(open(dir.get(), "sub/f.txt", O_RDONLY, 0));
    EXPECT_TRUE(open(dir.get(), "", O_RDONLY, 0));
    for (const char* linked : {"x/passwd", "pw", "rel/f.txt", "abs/f.txt", "up/bob/secret.txt"})
      EXPECT_FALSE(open(dir.get(), linked, O_RDONLY, 0)) << linked;
    EXPECT_FALSE(open(dir.get(), "x/new.txt", O_WRONLY | O_CREAT, 0644));
    EXPECT_FALSE(open(dir.get(), "dangling", O_WRONLY | O_CREAT, 0644));
    auto missing = open(dir.get(), "sub/missing", O_RDONLY, 0);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(NotExist())) << missing.error().Text();
  }
  EXPECT_TRUE(mkdirBeneath(dir.get(), "sub/a/b", 0755));
  EXPECT_TRUE(fs::is_directory(root + "/sub/a/b"));
  EXPECT_FALSE(mkdirBeneath(dir.get(), "x/made", 0755));
  EXPECT_FALSE(mkdirBeneath(dir.get(), "up/bob/made", 0755));
  expectOutsideUntouched();
}

}  // namespace
}  // namespace backend
