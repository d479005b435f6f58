// The trace stores, memory, SQLite and PostgreSQL alike: traces come back as the endpoint writes
// them, newest first, each user's only to that user (all to admins), the same id put
// again takes the newest place, and the newest `retention` are kept.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "scratch_postgres.h"

namespace {

using tracing::TraceReader;

class TraceStores : public ::testing::TestWithParam<storage::Location::Kind> {
 protected:
  void SetUp() override {
    if (GetParam() != storage::Location::Kind::Postgres) return;
    VARND_NEED_POSTGRES();
    pg.emplace();
  }

  std::shared_ptr<tracing::Store> open(int64_t retention) {
    storage::Location where;
    where.Type = GetParam();
    if (GetParam() == storage::Location::Kind::SQLite) where.Path = (dir.Path() / "state.db").string();
    if (GetParam() == storage::Location::Kind::Postgres) where.URL = pg->URL();
    auto stores = storage::OpenStores(where, retention);
    EXPECT_TRUE(stores) << (stores ? "" : stores.error().Text());
    return stores->Traces;
  }

  tracing::TracePtr put(tracing::Store& store, const std::string& user, const std::string& agent) {
    auto t = tracing::NewTrace(agent, "thread-1", "openai:gpt-test", "invoke", 1);
    t->User = user;
    t->StartSpan("llm.call")->Set("input", "<tag> & \"quote\" \xE2\x86\x92").Set("ratio", 0.1 + 0.2).End();
    t->RecordEvent("tools.available", core::JSON{{"count", 2}});
    t->Finish(core::Error("boom"));
    store.Put(t);
    return t;
  }

  static std::vector<std::string> agents(const core::OrderedJSON& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["agent_id"]);
    return out;
  }

  testsupport::TempDir dir;
  std::optional<testsupport::ScratchPostgres> pg;
};

TEST_P(TraceStores, ReadersSeeWhatTheyMayNewestFirstAsWritten) {
  auto store = open(0);
  auto a = put(*store, "bob", "a");
  put(*store, "carol", "b");
  put(*store, "bob", "c");

  const TraceReader admin{}, bob{"bob", false}, carol{"carol", false};
  auto found = store->Find(a->TraceID, bob);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(core::Dump(**found), core::Dump(tracing::ToJSON(*a)));
  EXPECT_FALSE(*store->Find(a->TraceID, carol));
  EXPECT_TRUE(*store->Find(a->TraceID, admin));
  EXPECT_FALSE(*store->Find("nope", admin));

  EXPECT_EQ(agents(*store->Recent(10, admin)), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(agents(*store->Recent(1, bob)), (std::vector<std::string>{"c"}));
  EXPECT_EQ(agents(*store->Recent(10, carol)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(core::Dump(*store->Recent(10, {"dave", false})), "[]");

  store->Put(a);  // again: the newest now, still one entry
  EXPECT_EQ(agents(*store->Recent(10, admin)), (std::vector<std::string>{"a", "c", "b"}));
}

TEST_P(TraceStores, TheNewestAreKept) {
  auto store = open(10);
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(put(*store, "u", std::to_string(i))->TraceID);
  auto kept = *store->Recent(100, {});
  // A database prunes in batches: at most one trace beyond the limit waits for the next.
  EXPECT_GE(kept.size(), 10u);
  EXPECT_LE(kept.size(), 11u);
  EXPECT_EQ(kept[0]["agent_id"], "24");
  EXPECT_FALSE(*store->Find(ids[0], {}));
  EXPECT_TRUE(*store->Find(ids[24], {}));
}

INSTANTIATE_TEST_SUITE_P(Each, TraceStores,
                         ::testing::Values(storage::Location::Kind::Memory, storage::Location::Kind::SQLite,
                                           storage::Location::Kind::Postgres),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case storage::Location::Kind::SQLite: return "SQLite";
                             case storage::Location::Kind::Postgres: return "Postgres";
                             default: return "Memory";
                           }
                         });

TEST(SQLiteTraces, SurviveReopening) {
  testsupport::TempDir dir;
  storage::Location where{storage::Location::Kind::SQLite, (dir.Path() / "state.db").string(), ""};
  std::string id;
  {
    auto stores = storage::OpenStores(where);
    ASSERT_TRUE(stores);
    auto t = tracing::NewTrace("a", "t", "m", "stream", 1);
    t->User = "bob";
    t->Finish(core::Error("boom"));
    stores->Traces->Put(t);
    id = t->TraceID;
  }
  auto again = storage::OpenStores(where);
  ASSERT_TRUE(again);
  auto found = again->Traces->Find(id, {"bob", false});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)["error"], "boom");
  EXPECT_FALSE(*again->Traces->Find(id, {"carol", false}));
}

}  // namespace
