// Which requests local mode lets reach the API: by their Host and Origin headers.

#include <gtest/gtest.h>

#include "auth/local_access.h"
#include "handlers/recorder.h"

namespace {

// A null host or origin leaves that header out; refusal is the exact reason expected, or null when
// the request should pass.
struct Case {
  const char* host;    // nullptr: no Host header
  const char* origin;  // nullptr: no Origin header
  const char* refusal;  // nullptr: passes
};

// Each case becomes a POST, and localAccessRefusal gives either a reason or nullopt.
void check(const auth::LocalAccess& access, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = handlerstest::MakeRequest("POST", "/agents/");
    if (c.host) r.Header.Set("Host", c.host);
    if (c.origin) r.Header.Set("Origin", c.origin);
    auto refusal = auth::localAccessRefusal(r, access);
    // A "-" marks an absent header in the failure message.
    std::string where = std::string("Host: ") + (c.host ? c.host : "-") + ", Origin: " + (c.origin ? c.origin : "-");
    if (c.refusal) EXPECT_EQ(refusal, std::optional<std::string_view>(c.refusal)) << where;
    else EXPECT_EQ(refusal, std::nullopt) << where;
  }
}

// The Host check comes first. A host that is not an IP literal or localhost fails even when its
// origin matches, and a trailing-dot name, a bare integer or an unclosed bracket also fails. An
// Origin must match the request's own host, where ports 80 and 443 match an absent port and IPv6
// hex ignores case. Otherwise it must be a loopback address or localhost on any port. An origin
// without a Host has nothing to match.
TEST(LocalAccess, ByDefaultOnlyLoopbackAndOwnOriginsOnAddressesOrLocalhost) {
  check({}, {
                // Tools without a browser.
                {"127.0.0.1:8000", nullptr, nullptr},
                {nullptr, nullptr, nullptr},
                {"localhost:8000", nullptr, nullptr},
                {"LocalHost", nullptr, nullptr},
                {"[::1]:8000", nullptr, nullptr},
                {"192.168.1.5:8000", nullptr, nullptr},
                // DNS rebinding: a page on a name that resolves here.
                {"attacker.example:8000", nullptr, "host not allowed"},
                {"attacker.example:8000", "http://attacker.example:8000", "host not allowed"},
                {"localhost.:8000", nullptr, "host not allowed"},
                {"2130706433:8000", nullptr, "host not allowed"},
                {"[::1", nullptr, "host not allowed"},
                // Pages served here, wherever the console was opened.
                {"127.0.0.1:8000", "http://127.0.0.1:8000", nullptr},
                {"192.168.1.5:8000", "http://192.168.1.5:8000", nullptr},
                {"192.168.1.5", "http://192.168.1.5", nullptr},
                {"192.168.1.5:80", "http://192.168.1.5", nullptr},
                {"192.168.1.5:443", "https://192.168.1.5", nullptr},
                {"[fe80::1]:8000", "http://[FE80::1]:8000", nullptr},
                // Loopback pages on any port (a developer's front end).
                {"127.0.0.1:8000", "http://localhost:3000", nullptr},
                {"127.0.0.1:8000", "http://127.9.9.9:5173", nullptr},
                {"127.0.0.1:8000", "https://[::1]", nullptr},
                // Other sites.
                {"127.0.0.1:8000", "https://attacker.example", "origin not allowed"},
                {"127.0.0.1:8000", "http://192.168.1.5:8000", "origin not allowed"},
                {"192.168.1.5:8000", "http://192.168.1.5:9000", "origin not allowed"},
                {"127.0.0.1:8000", "http://127.0.0.1.attacker.example", "origin not allowed"},
                {"127.0.0.1:8000", "http://localhost.attacker.example:8000", "origin not allowed"},
                {"127.0.0.1:8000", "file://", "origin not allowed"},
                {"127.0.0.1:8000", "null", "origin not allowed"},
                {"127.0.0.1:8000", "", "origin not allowed"},
                {nullptr, "http://192.168.1.5", "origin not allowed"},
            });
}

TEST(LocalAccess, SettingsWidenWhatPasses) {
  check({{"agents.lan"}, {"https://console.example/"}},
        {
            {"agents.lan:8000", nullptr, nullptr},
            {"AGENTS.LAN", "http://agents.lan", nullptr},
            {"other.lan", nullptr, "host not allowed"},
            {"127.0.0.1:8000", "https://console.example", nullptr},
            {"127.0.0.1:8000", "https://console.example:444", "origin not allowed"},
            {"127.0.0.1:8000", "http://console.example", "origin not allowed"},
        });
  // A "*" in both lists lets any host and origin pass, except the literal origin "null".
  check({{"*"}, {"*"}}, {
                            {"anything.example", "https://anywhere.example", nullptr},
                            {"127.0.0.1", "null", "origin not allowed"},
                        });
}

}  // namespace
