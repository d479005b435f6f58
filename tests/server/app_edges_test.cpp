// The static front end and the authentication gateway, end to end through the server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture.h"
#include "support/http_test_server.h"
#include "support/test_client.h"

namespace servertest {
namespace {

using ::testing::HasSubstr;
using testsupport::HTTPTestServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

class Static : public ::testing::Test {
 protected:
  Static() {
    dir.Write("static/index.html", "<html>front</html>");
    dir.Write("static/app.js", "console.log(1)");
    dir.Write("static/sub/page.html", "<p>page</p>");
    dir.Write("secret.txt", "outside");
    std::filesystem::create_symlink(dir.Path() / "secret.txt", dir.Path() / "static" / "leak.txt");
    std::filesystem::create_directory_symlink(dir.Path(), dir.Path() / "static" / "up");
    server = std::make_unique<RunningServer>(TestConfig(), StaticAt((dir.Path() / "static").string()));
  }
  std::optional<Response> Get(const std::string& target) { return servertest::Do(server->Port(), "GET", target); }
  TempDir dir;
  std::unique_ptr<RunningServer> server;
};

TEST_F(Static, ServesFilesAndTheFrontEndForUnknownPaths) {
  auto root = Get("/");
  EXPECT_EQ(root->Status, 200);
  EXPECT_EQ(root->Body, "<html>front</html>");
  EXPECT_EQ(root->Header("Content-Type"), "text/html; charset=utf-8");
  auto route = Get("/chat/123");
  EXPECT_EQ(route->Status, 200);
  EXPECT_EQ(route->Body, "<html>front</html>");
  auto js = Get("/app.js");
  EXPECT_EQ(js->Body, "console.log(1)");
  EXPECT_EQ(js->Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Get("/sub")->Header("Location"), "/sub/");
  EXPECT_THAT(Get("/sub/")->Body, HasSubstr("page.html"));
  EXPECT_EQ(Get("/sub/page.html")->Body, "<p>page</p>");
  // The API and health are still their own routes.
  EXPECT_EQ(Get("/health")->Status, 200);
  EXPECT_EQ(Get("/auth/me")->Status, 501);
}

TEST_F(Static, NothingOutsideTheDirectoryIsServed) {
  EXPECT_EQ(Get("/leak.txt")->Status, 404);
  EXPECT_EQ(Get("/up/secret.txt")->Status, 404);
  auto dots = Get("/../secret.txt");
  EXPECT_EQ(dots->Status, 301);
  EXPECT_EQ(dots->Header("Location"), "/secret.txt");
  auto encoded = Get("/%2e%2e/secret.txt");
  EXPECT_EQ(encoded->Status, 301);
  EXPECT_EQ(encoded->Header("Location"), "/secret.txt");
  // The cleaned path names no file of the front end: the front end answers.
  EXPECT_EQ(Get("/secret.txt")->Body, "<html>front</html>");
  EXPECT_EQ(Get("/%00")->Body, "<html>front</html>");
}

TEST_F(Static, NotModifiedSinceLastTime) {
  auto first = Get("/app.js");
  auto again = servertest::Do(server->Port(), "GET", "/app.js", "", "If-Modified-Since: " + first->Header("Last-Modified") + "\r\n");
  EXPECT_EQ(again->Status, 304);
  EXPECT_EQ(again->Body, "");
}

// The server in gateway mode, with the gateway's answers chosen per test.
class Gateway : public ::testing::Test {
 protected:
  Gateway()
      : gw([this](const RecordedRequest& req, Reply& reply) {
          auto token = req.HeaderValue("Authorization").value_or("");
          if (token == "Bearer alice") return reply.Send(200, R"({"username":"alice","role":"admin"})", "application/json");
          if (token == "Bearer bob") return reply.Send(200, R"({"username":"bob","role":"user"})", "application/json");
          if (token == "Bearer garbage") return reply.Send(200, "not json", "text/plain");
          reply.Send(403, "{}", "application/json");
        }) {
    auto cfg = TestConfig();
    cfg.VarnGatewayURL = gw.URL();
    server = std::make_unique<RunningServer>(cfg);
  }
  std::optional<Response> Do(const std::string& method, const std::string& target, const std::string& token,
                             const std::string& body = "") {
    return servertest::Do(server->Port(), method, target, body, token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
  }
  HTTPTestServer gw;
  std::unique_ptr<RunningServer> server;
};

TEST_F(Gateway, UsersAreTheGatewaysAndKeepSeparateInstances) {
  EXPECT_EQ(Do("POST", "/agents/", "alice", R"({"agent_id":"a"})")->Status, 201);
  auto bob = Do("DELETE", "/agents/a", "bob");
  EXPECT_EQ(bob->Status, 404);
  EXPECT_EQ(bob->Body, "{\"error\":\"agent \\\"a\\\" not found for user \\\"bob\\\"\"}\n");
  EXPECT_EQ(Do("DELETE", "/agents/a", "alice")->Status, 204);
}

TEST_F(Gateway, BadCredentialsAreRefusedAndOthersStillServed) {
  auto none = Do("GET", "/agents/", "");
  EXPECT_EQ(none->Status, 401);
  EXPECT_EQ(none->Body, "{\"error\":\"missing or invalid Authorization header\"}\n");
  EXPECT_EQ(Do("GET", "/agents/", "nobody")->Body, "{\"error\":\"invalid token\"}\n");
  EXPECT_EQ(Do("GET", "/agents/", "garbage")->Body, "{\"error\":\"failed to parse auth response\"}\n");
  // The bare /agents path passes authentication before its redirect.
  EXPECT_EQ(Do("GET", "/agents", "")->Status, 401);
  EXPECT_EQ(Do("GET", "/agents", "alice")->Status, 301);
  EXPECT_EQ(Do("GET", "/agents/", "alice")->Status, 200);
}

TEST_F(Gateway, PreflightAndHealthNeverReachTheGateway) {
  auto pre = Do("OPTIONS", "/agents/", "");
  EXPECT_EQ(pre->Status, 200);
  EXPECT_EQ(Do("GET", "/health", "")->Status, 200);
  EXPECT_EQ(gw.Requests().size(), 0u);
  // With a gateway, /auth/me is not a route of its own.
  EXPECT_EQ(Do("GET", "/auth/me", "")->Status, 404);
}

TEST(GatewayDown, AnswersUnreachableAndTheServerKeepsServing) {
  std::string url;
  {
    HTTPTestServer closed;
    url = closed.URL();
  }
  auto cfg = TestConfig();
  cfg.VarnGatewayURL = url;
  RunningServer s(cfg);
  auto r = servertest::Do(s.Port(), "GET", "/agents/", "", "Authorization: Bearer t\r\n");
  EXPECT_EQ(r->Status, 502);
  EXPECT_EQ(r->Body, "{\"error\":\"auth gateway unreachable\"}\n");
  EXPECT_EQ(servertest::Do(s.Port(), "GET", "/health")->Status, 200);
}

TEST(StartupWarning, OnlyWithoutGatewayAndBeyondLoopback) {
  config::AppConfig c;
  c.Port = 8000;
  for (const char* host : {"127.0.0.1", "localhost", "::1", "127.1.2.3"}) {
    c.Host = host;
    EXPECT_EQ(server::OpenAccessWarning(c), "") << host;
  }
  for (const char* host : {"0.0.0.0", "", "192.168.1.5", "::"}) {
    c.Host = host;
    EXPECT_THAT(server::OpenAccessWarning(c), HasSubstr("every caller is the local admin user")) << host;
  }
  c.Host = "0.0.0.0";
  c.VarnGatewayURL = "http://gw";
  EXPECT_EQ(server::OpenAccessWarning(c), "");
}

TEST(CommandLine, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> config;
    int exit;
  } cases[] = {
      {{"varnd"}, "agents.yaml", 0},
      {{"varnd", "-config", "a.yaml"}, "a.yaml", 0},
      {{"varnd", "--config", "b.yaml"}, "b.yaml", 0},
      {{"varnd", "-config=c.yaml"}, "c.yaml", 0},
      {{"varnd", "--config=d.yaml", "positional"}, "d.yaml", 0},
      {{"varnd", "-h"}, std::nullopt, 0},
      {{"varnd", "--help"}, std::nullopt, 0},
      {{"varnd", "-port", "1"}, std::nullopt, 2},
      {{"varnd", "-config"}, std::nullopt, 2},
      {{"varnd", "---config=x"}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto r = server::ParseCommandLine(c.args);
    if (c.config) {
      ASSERT_TRUE(r.Options);
      EXPECT_EQ(r.Options->ConfigPath, *c.config);
    } else {
      EXPECT_FALSE(r.Options);
      EXPECT_EQ(r.ExitCode, c.exit);
      EXPECT_THAT(r.Output, HasSubstr("Path to agents.yaml config file"));
    }
  }
}

}  // namespace
}  // namespace servertest
