// The change logs, memory, SQLite and PostgreSQL alike: changes come back after a given
// sequence number, oldest first, numbered from 1 in the order they were appended, and a
// durable log still has them when it is opened again (a restart).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "scratch_postgres.h"

namespace {

using core::Context;
using storage::Location;

// Each test gets its own fixture, so a temp dir is made for every kind and a scratch database only
// for PostgreSQL. No two stores or cases share data.
class ChangeLogs : public ::testing::TestWithParam<Location::Kind> {
 protected:
  void SetUp() override {
    where.Type = GetParam();
    // The SQLite file sits at a fixed name under the fixture's temp dir. A second open() in the
    // same test therefore finds the file the first one wrote.
    if (GetParam() == Location::Kind::SQLite) where.Path = (dir.Path() / "state.db").string();
    if (GetParam() != Location::Kind::Postgres) return;
    VARND_NEED_POSTGRES();
    pg.emplace();
    where.URL = pg->URL();
  }

  storage::Stores open() {
    auto stores = storage::OpenStores(where);
    EXPECT_TRUE(stores) << (stores ? "" : stores.error().Text());
    return std::move(*stores);
  }

  static std::vector<std::string> described(const std::vector<core::Change>& changes) {
    std::vector<std::string> out;
    // Each change becomes "seq kind json", so numbering, order, kind and payload are all checked
    // by one vector comparison. The first change appended below, for example, reads "1 template
    // {...}".
    for (const auto& c : changes) out.push_back(std::to_string(c.Seq) + " " + c.Kind + " " + core::Dump(c.Data));
    return out;
  }

  testsupport::TempDir dir;
  std::optional<testsupport::ScratchPostgres> pg;
  Location where;
};

TEST_P(ChangeLogs, ChangesComeBackInTheirOrderAfterAGivenOne) {
  auto stores = open();
  auto& log = *stores.Changes;
  EXPECT_EQ(*log.Append(Context::Background(), "template", {{"name", "a"}, {"text", "\xE2\x86\x92 <b>"}}), 1);
  EXPECT_EQ(*log.Append(Context::Background(), "hooks", {{"on", true}}), 2);
  EXPECT_EQ(*log.Append(Context::Background(), "template", {{"name", "b"}}), 3);

  const std::vector<std::string> all = {
      R"(1 template {"name":"a","text":"→ \u003cb\u003e"})", R"(2 hooks {"on":true})", R"(3 template {"name":"b"})"};
  EXPECT_EQ(described(*log.Since(Context::Background(), 0)), all);
  // Since is exclusive. Since(0) returns all three changes, Since(2) returns only seq 3 (all from
  // begin()+2), and Since(3), at the last seq, returns nothing.
  EXPECT_EQ(described(*log.Since(Context::Background(), 2)), std::vector<std::string>(all.begin() + 2, all.end()));
  EXPECT_TRUE(log.Since(Context::Background(), 3)->empty());

  // A memory log keeps nothing once it is dropped, so only the durable logs go through the restart
  // half.
  if (GetParam() == Location::Kind::Memory) return;
  // The first stores are dropped before the reopen, so the second open reads what was stored
  // rather than sharing the live instance.
  stores = {};
  auto reopened = open();
  EXPECT_EQ(described(*reopened.Changes->Since(Context::Background(), 0)), all);
  // After a restart, numbering goes on from what was stored: with 1 to 3 already there, the next
  // append gets 4, not 1.
  EXPECT_EQ(*reopened.Changes->Append(Context::Background(), "backend", {}), 4);
}

INSTANTIATE_TEST_SUITE_P(Each, ChangeLogs,
                         ::testing::Values(Location::Kind::Memory, Location::Kind::SQLite, Location::Kind::Postgres),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case Location::Kind::SQLite: return "SQLite";
                             case Location::Kind::Postgres: return "Postgres";
                             default: return "Memory";
                           }
                         });

}  // namespace
