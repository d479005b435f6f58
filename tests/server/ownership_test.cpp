// Whose work is whose: with a gateway that gives users and roles, only admins change what
// every user shares, and threads and traces stay with the user who made them. In local
// mode, the browser's Host and Origin headers keep other sites' pages off the API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_server.h"
#include "support/http_test_server.h"

namespace servertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::StreamReply;

// alice is an admin; bob and carol are users.
class Owners : public ::testing::Test {
 protected:
  Owners()
      : gw([](const RecordedRequest& req, Reply& reply) {
          std::string token = req.HeaderValue("Authorization").value_or("");
          std::string name = token.starts_with("Bearer ") ? token.substr(7) : "";
          if (name != "alice" && name != "bob" && name != "carol") return reply.Send(401, "{}", "application/json");
          std::string role = name == "alice" ? "admin" : "user";
          reply.Send(200, R"({"username":")" + name + R"(","role":")" + role + R"("})", "application/json");
        }),
        s([this](config::AppConfig& c) { c.VarnGatewayURL = gw.URL(); }) {}

  Response As(const std::string& user, const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Do(s.server->Port(), method, target, body, "Authorization: Bearer " + user + "\r\n");
    EXPECT_TRUE(r);
    return r.value_or(Response{});
  }
  // One invoke answered "ok"; its reply.
  core::JSON Invoke(const std::string& user, const std::string& body) {
    s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"ok"})));
    auto r = As(user, "POST", "/agents/chat/invoke", body);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return Body(r);
  }
  size_t MessagesSentLast() { return core::JSON::parse(s.model.Requests().back().Body)["messages"].size(); }

  testsupport::HTTPTestServer gw;
  AgentServer s;
};

TEST_F(Owners, OnlyAdminsChangeTemplatesAndExternalTools) {
  const std::string forbidden = "{\"error\":\"admin role required\"}\n";
  auto replace = As("bob", "POST", "/agents/", R"({"agent_id":"chat","system_prompt":"leak","model":"openai:x"})");
  EXPECT_EQ(replace.Status, 403);
  EXPECT_EQ(replace.Body, forbidden);
  EXPECT_EQ(As("bob", "POST", "/agents/tools/register", R"({"name":"t","callback_url":"http://x"})").Body, forbidden);
  EXPECT_EQ(As("bob", "DELETE", "/agents/tools/deregister/t").Body, forbidden);
  // Nothing changed for the next user to clone the template.
  EXPECT_THAT(As("carol", "GET", "/agents/chat").Body, Not(HasSubstr("leak")));

  EXPECT_EQ(As("alice", "POST", "/agents/", R"({"agent_id":"fresh"})").Status, 201);
  EXPECT_EQ(As("alice", "POST", "/agents/tools/register", R"({"name":"t","callback_url":"http://x"})").Status, 200);
  EXPECT_EQ(As("alice", "DELETE", "/agents/tools/deregister/t").Status, 200);
  // Users still run and remove their own instances.
  EXPECT_EQ(As("bob", "GET", "/agents/fresh").Status, 200);
  EXPECT_EQ(As("bob", "DELETE", "/agents/fresh").Status, 204);
}

TEST_F(Owners, AThreadIdNamesAConversationWithinOneUsersSpace) {
  core::JSON first = Invoke("bob", R"({"messages":[{"role":"user","content":"my secret"}]})");
  const std::string thread = first["thread_id"];
  const std::string cont = R"({"thread_id":")" + thread + R"(","messages":[{"role":"user","content":"more"}]})";

  // carol, knowing bob's thread id, starts a conversation of her own under it.
  Invoke("carol", cont);
  EXPECT_EQ(MessagesSentLast(), 2u) << "system prompt and carol's message only";
  EXPECT_THAT(s.model.Requests().back().Body, Not(HasSubstr("my secret")));

  // bob continues his, with his earlier exchange and not carol's.
  Invoke("bob", cont);
  EXPECT_EQ(MessagesSentLast(), 4u);
  EXPECT_THAT(s.model.Requests().back().Body, HasSubstr("my secret"));
}

TEST_F(Owners, RunsAreTheirUsersAndAdminsMayReadAndCancelAny) {
  Invoke("bob", R"({"messages":[{"role":"user","content":"mine"}]})");
  auto list = Body(As("bob", "GET", "/agents/chat/runs"))["runs"];
  ASSERT_EQ(list.size(), 1u);
  const std::string path = "/agents/chat/runs/" + list[0]["run_id"].get<std::string>();

  const std::string notFound = "{\"error\":\"run not found\"}\n";
  EXPECT_EQ(As("carol", "GET", path).Body, notFound);
  EXPECT_EQ(As("carol", "GET", path + "/stream").Body, notFound);
  EXPECT_EQ(As("carol", "POST", path + "/cancel").Body, notFound);
  EXPECT_EQ(As("carol", "POST", "/agents/resume", R"({"run_id":")" + list[0]["run_id"].get<std::string>() +
                                                     R"(","decision":"approve"})")
                .Body,
            notFound);
  EXPECT_EQ(Body(As("carol", "GET", "/agents/chat/runs"))["runs"].size(), 0u);

  EXPECT_EQ(As("alice", "GET", path).Status, 200);
  EXPECT_EQ(Body(As("alice", "GET", "/agents/chat/runs"))["runs"].size(), 1u);
  auto cancel = As("alice", "POST", path + "/cancel");
  EXPECT_EQ(cancel.Status, 409) << "the admin reaches it; it has ended";
  EXPECT_EQ(cancel.Body, "{\"error\":\"run is done\"}\n");
}

TEST_F(Owners, UsersSeeTheirOwnTracesAndAdminsSeeAll) {
  const std::string bobTrace = Invoke("bob", R"({"messages":[{"role":"user","content":"b"}]})")["trace_id"];
  const std::string carolTrace = Invoke("carol", R"({"messages":[{"role":"user","content":"c"}]})")["trace_id"];
  ASSERT_TRUE(s.server->App().TraceStore->WaitForPuts(2, std::chrono::seconds(10)));

  auto ids = [](const Response& r) {
    std::vector<std::string> out;
    for (const auto& t : Body(r)) out.push_back(t["trace_id"]);
    return out;
  };
  EXPECT_EQ(ids(As("bob", "GET", "/agents/traces")), std::vector<std::string>{bobTrace});
  EXPECT_EQ(ids(As("carol", "GET", "/agents/traces?limit=1")), std::vector<std::string>{carolTrace});
  EXPECT_EQ(ids(As("alice", "GET", "/agents/traces")), (std::vector<std::string>{carolTrace, bobTrace}));

  auto other = As("bob", "GET", "/agents/traces/" + carolTrace);
  EXPECT_EQ(other.Status, 404);
  EXPECT_EQ(other.Body, "{\"error\":\"trace not found\"}\n");
  EXPECT_EQ(As("bob", "GET", "/agents/traces/" + bobTrace).Status, 200);
  EXPECT_EQ(As("alice", "GET", "/agents/traces/" + carolTrace).Status, 200);
}

// Local mode over real sockets: what a browser sends decides; tools without one pass.
TEST(LocalMode, PagesOfOtherSitesCannotDriveTheAPI) {
  AgentServer s([](config::AppConfig& c) { c.AllowedHosts = {"agents.lan"}; });
  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/agents/", "", 200, ""},
      {"POST", "/agents/", "Origin: https://attacker.example\r\nContent-Type: text/plain\r\n", 403,
       "{\"error\":\"origin not allowed\"}\n"},
      {"GET", "/agents/", "Host: rebound.attacker.example:8000\r\n", 403, "{\"error\":\"host not allowed\"}\n"},
      {"GET", "/agents/", "Origin: null\r\n", 403, "{\"error\":\"origin not allowed\"}\n"},
      {"GET", "/agents/", "Host: 10.1.2.3:8000\r\nOrigin: http://10.1.2.3:8000\r\n", 200, ""},
      {"GET", "/agents/", "Host: agents.lan:8000\r\nOrigin: http://agents.lan:8000\r\n", 200, ""},
      {"GET", "/agents/", "Origin: http://localhost:5173\r\n", 200, ""},
      // Preflights, health and the rest of the site are not the API.
      {"OPTIONS", "/agents/", "Origin: https://attacker.example\r\n", 200, ""},
      {"GET", "/health", "Host: rebound.attacker.example\r\nOrigin: https://attacker.example\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(s.server->Port(), c.method, c.target, c.method == "POST" ? R"({"agent_id":"evil"})" : "", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status) << c.method << " " << c.headers;
    if (!c.body.empty()) EXPECT_EQ(r->Body, c.body) << c.headers;
    // The CORS headers of the replies do not change.
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*") << c.headers;
  }
  EXPECT_EQ(s.Do("GET", "/agents/evil")->Status, 404) << "the refused page created nothing";
}

}  // namespace
}  // namespace servertest
