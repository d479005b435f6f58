// The thread stores: what one run leaves in a thread comes back whole, per user, from
// memory, from an SQLite file and from PostgreSQL (also after the store is opened again,
// as after a restart); the schema is versioned; DATABASE_URL values are read or refused.

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/loop.h"
#include "core/json.h"
#include "storage/database.h"
#include "support/fake_model.h"
#include "support/temp_dir.h"
#include "scratch_postgres.h"

namespace {

using agent::ThreadKey;
using core::Context;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::TempDir;

std::string file(const TempDir& dir, const std::string& name) { return (dir.Path() / name).string(); }

storage::Stores open(const std::string& url) {
  auto where = storage::ParseDatabaseURL(url);
  EXPECT_TRUE(where) << url;
  auto stores = storage::OpenStores(*where);
  EXPECT_TRUE(stores) << (stores ? "" : stores.error().Text());
  return std::move(*stores);
}

// A thread with something of everything a run leaves: tool calls and their results,
// todos, files.
agent::AgentStatePtr fullThread(const ThreadKey& key) {
  auto s = agent::NewThreadState(key);
  s->Messages.Human("list the files");
  s->Messages.push_back(agent::AI("", {agent::ToolCall{"c1", "ls", core::JSON{{"path", "/"}, {"deep", true}}}}));
  s->Messages.push_back(agent::ToolMsg("c1", "ls", "a.txt\nb \xE2\x86\x92 c"));
  s->Messages.push_back(agent::AI("Two files.", {}));
  s->SetTodos({{"1", "look", "completed"}, {"2", "report", "pending"}});
  s->PutFile("/notes.md", "# notes\n");
  return s;
}

// Memory, SQLite and PostgreSQL (through their caches, and read afresh after reopening).
class Stores : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) != "postgres") return;
    VARND_NEED_POSTGRES();
    pg.emplace();
  }
  std::string url() const {
    const std::string kind = GetParam();
    if (kind == "sqlite") return "sqlite:" + file(dir, "state.db");
    if (kind == "postgres") return pg->URL();
    return "";
  }
  TempDir dir;
  std::optional<testsupport::ScratchPostgres> pg;
};

TEST_P(Stores, AThreadComesBackAsItWasSavedAndOnlyForItsUser) {
  auto stores = open(url());
  const ThreadKey bob{"bob", "t1"};
  auto fresh = *stores.Threads->LoadOrCreate(Context::Background(), bob);
  EXPECT_EQ(core::Dump(agent::ToJSON(*fresh)), R"({"thread_id":"t1","messages":[]})");

  auto saved = fullThread(bob);
  ASSERT_TRUE(stores.Threads->Save(Context::Background(), bob, saved));
  const std::string want = core::Dump(agent::ToJSON(*saved));

  auto again = *stores.Threads->LoadOrCreate(Context::Background(), bob);
  EXPECT_EQ(core::Dump(agent::ToJSON(*again)), want);
  EXPECT_EQ(core::Dump(agent::ToJSON(**stores.Threads->LoadOrCreate(Context::Background(), {"carol", "t1"}))),
            R"({"thread_id":"t1","messages":[]})");

  if (url().empty()) return;
  // The file, read by a store opened afresh (a restart).
  stores = {};
  auto reopened = open(url());
  EXPECT_EQ(core::Dump(agent::ToJSON(**reopened.Threads->LoadOrCreate(Context::Background(), bob))), want);
}

TEST_P(Stores, EveryRunIsKeptFailedOnesIncluded) {
  auto stores = open(url());
  auto cfg = std::make_shared<agent::AgentConfig>();
  cfg->Model = "fake:model";
  auto model = std::make_shared<testsupport::FakeModel>(
      std::vector{testsupport::Text({"first answer"}), testsupport::Failure("provider down")});
  auto a = agent::NewAgent("a", cfg, model, {}, {}, stores.Threads);
  ASSERT_TRUE(a->Run(Context::Background(), agent::Messages().Human("one"), {"u", "t"}).ok());
  EXPECT_FALSE(a->Run(Context::Background(), agent::Messages().Human("two"), {"u", "t"}).ok());

  if (!url().empty()) {
    stores = {};
    stores = open(url());
  }
  auto kept = *stores.Threads->LoadOrCreate(Context::Background(), {"u", "t"});
  std::vector<std::string> contents;
  for (const auto& m : kept->Messages) contents.push_back(m.Role + ":" + m.Content);
  EXPECT_EQ(contents, (std::vector<std::string>{"user:one", "assistant:first answer", "user:two"}));
}

INSTANTIATE_TEST_SUITE_P(Each, Stores, ::testing::Values("", "sqlite", "postgres"), [](const auto& info) {
  const std::string kind = info.param;
  return kind.empty() ? "Memory" : kind == "sqlite" ? "SQLite" : "Postgres";
});

TEST(SQLiteFile, ANewerSchemaOrAFileThatIsNoDatabaseIsRefused) {
  TempDir dir;
  const std::string newer = file(dir, "newer.db");
  open("sqlite:" + newer);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto refused = storage::OpenStores(*storage::ParseDatabaseURL("sqlite:" + newer));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("written by a newer version of varnd (schema 99"));

  const std::string garbage = file(dir, "garbage.db");
  std::ofstream(garbage) << std::string(4096, 'x');
  auto corrupt = storage::OpenStores(*storage::ParseDatabaseURL("sqlite:" + garbage));
  ASSERT_FALSE(corrupt);
  EXPECT_THAT(corrupt.error().Text(), StartsWith("opening " + garbage + ": sqlite: "));
}

TEST(DatabaseURL, ValuesAreReadOrRefusedWithTheReason) {
  struct Case {
    const char* url;
    const char* path;   // nullptr: memory
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", nullptr, nullptr},
      {"sqlite:data/varnd.db", "data/varnd.db", nullptr},
      {"sqlite:/var/lib/varnd/varnd.db", "/var/lib/varnd/varnd.db", nullptr},
      {"sqlite:///var/lib/varnd.db", "/var/lib/varnd.db", nullptr},
      {"sqlite:", nullptr, "DATABASE_URL: sqlite: needs a file path"},
      {"mysql://root:hunter2@db/x", nullptr, "DATABASE_URL: \"mysql://***@db/x\" is not a database"},
      {"postgres://varnd:hunter2@db:5432/varnd", nullptr, nullptr},
      {"postgresql:///varnd?host=/run/pg&password=hunter2", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto where = storage::ParseDatabaseURL(c.url);
    if (c.error) {
      ASSERT_FALSE(where) << c.url;
      EXPECT_THAT(where.error().Text(), StartsWith(c.error)) << c.url;
      EXPECT_THAT(where.error().Text(), ::testing::Not(HasSubstr("hunter2")));
      continue;
    }
    ASSERT_TRUE(where) << c.url;
    EXPECT_EQ(where->Type == storage::Location::Kind::SQLite, c.path != nullptr) << c.url;
    if (c.path) EXPECT_EQ(where->Path, c.path);
    if (std::string_view(c.url).starts_with("postgres")) {
      EXPECT_EQ(where->Type, storage::Location::Kind::Postgres);
      EXPECT_EQ(where->URL, c.url);  // as given: libpq reads it
      EXPECT_THAT(storage::Describe(*where), StartsWith("postgresql "));
      EXPECT_THAT(storage::Describe(*where), ::testing::Not(HasSubstr("hunter2")));
    }
  }
}

// A server that cannot be reached, or a URL libpq cannot read, fails the opening with
// the reason and the place, never the password; no server is needed for this.
TEST(PostgresURL, AnUnreachableServerFailsTheOpeningWithTheReason) {
  TempDir dir;
  struct Case {
    std::string url;
    const char* reason;
  } cases[] = {
      {"postgresql://varnd:hunter2@127.0.0.1:1/varnd?connect_timeout=5", "Connection refused"},
      {"postgresql:///varnd?host=" + (dir.Path() / "nowhere").string() + "&password=hunter2", "No such file"},
      {"postgresql://varnd:hunter2@[::1/varnd", "in IPv6 host address in URI"},
  };
  for (const auto& c : cases) {
    auto where = storage::ParseDatabaseURL(c.url);
    ASSERT_TRUE(where) << c.url;
    auto opened = storage::OpenStores(*where);
    ASSERT_FALSE(opened) << c.url;
    EXPECT_THAT(opened.error().Text(), StartsWith("connecting to \"postgresql://")) << c.url;
    EXPECT_THAT(opened.error().Text(), HasSubstr(c.reason)) << c.url;
    EXPECT_THAT(opened.error().Text(), ::testing::Not(HasSubstr("hunter2"))) << c.url;
  }
}

TEST(PostgresDatabase, ANewerSchemaIsRefused) {
  VARND_NEED_POSTGRES();
  testsupport::ScratchPostgres pg;
  open(pg.URL());
  pg.Here("UPDATE schema_version SET version = 99");
  auto refused = storage::OpenStores(*storage::ParseDatabaseURL(pg.URL()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("was written by a newer version of varnd (schema 99"));
}

}  // namespace

namespace {

// The in-process turns of threads: an entry lasts while a run holds or waits for the
// thread, so a server that has seen many threads keeps none of them here.
TEST(ThreadTurns, AThreadIsTrackedOnlyWhileRunsHoldOrWaitForIt) {
  agent::MemoryThreadStore store;
  const ThreadKey key{"alice", "t"};
  {
    auto held = store.Acquire(Context::Background(), key);
    ASSERT_TRUE(held);
    EXPECT_EQ(store.ThreadsInUse(), 1u);
    // A run that gives up waiting leaves the holder's entry alone.
    auto [gaveUp, cancel] = core::WithCancel(Context::Background());
    cancel();
    EXPECT_FALSE(store.Acquire(gaveUp, key));
    EXPECT_EQ(store.ThreadsInUse(), 1u);
  }
  EXPECT_EQ(store.ThreadsInUse(), 0u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(store.Acquire(Context::Background(), {"bob", std::to_string(i)}));
  EXPECT_EQ(store.ThreadsInUse(), 0u);
  // And the thread can be held again afterwards.
  EXPECT_TRUE(store.Acquire(Context::Background(), key));
}

}  // namespace
