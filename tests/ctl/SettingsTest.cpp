// The one spelling of a server address that zarnexctl's contexts are matched by.
#include <gtest/gtest.h>

#include "ctl/Settings.h"
#include "protocol/Client.h"

TEST(CanonicalUrl, SpellingsOfOneServerAreOne)
{
    struct Case {
        const char* typed;
        const char* canonical;
    } cases[] = {
        {"http://127.0.0.1:1096", "http://127.0.0.1:1096"},
        {"http://127.0.0.1:1096/", "http://127.0.0.1:1096"},
        {"http://127.0.0.1", "http://127.0.0.1:1096"},
        {"127.0.0.1", "http://127.0.0.1:1096"},
        {"http://localhost:1096", "http://127.0.0.1:1096"},
        {"http://LocalHost/", "http://127.0.0.1:1096"},
        {"http://Sched.Example.org:2000", "http://sched.example.org:2000"},
        {"http://[::1]:1096/", "http://[::1]:1096"},
        // The certificate must name the host as typed, so TLS keeps localhost.
        {"https://localhost", "https://localhost:1096"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto e = protocol::parseServerUrl(c.typed, error);
        ASSERT_TRUE(e) << c.typed << ": " << error;
        EXPECT_EQ(ctl::canonicalUrl(*e), c.canonical) << c.typed;
    }
}
