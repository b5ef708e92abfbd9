#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace p = ztr_vellum::platform;

TEST(Url, PercentAndFormEncoding) {
  EXPECT_EQ(p::percent_encode("aZ09-._~ /?&=+%"), "aZ09-._~%20%2F%3F%26%3D%2B%25");
  EXPECT_EQ(p::percent_encode("http://h/p q", ":/"), "http://h/p%20q");
  EXPECT_EQ(p::percent_encode("\xE4\xB8\xAD"), "%E4%B8%AD");
  EXPECT_EQ(p::form_encode("a b&c=d+e~/"), "a+b%26c%3Dd%2Be~%2F");
  EXPECT_EQ(p::encode_query({{"redirect_uri", "http://127.0.0.1:5/cb"}, {"state", "a b"}, {"e", ""}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&state=a+b&e=");
  EXPECT_EQ(p::encode_query({}), "");
}

TEST(Url, DecodingAndQueries) {
  EXPECT_EQ(p::percent_decode("%41%e4%B8%ad+x"), "A\xE4\xB8\xAD+x");
  EXPECT_EQ(p::percent_decode("a+b", true), "a b");
  EXPECT_EQ(p::percent_decode("%zz%4%"), "%zz%4%");
  p::QueryItems expected{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x y!"}, {"a", "2=3"}};
  EXPECT_EQ(p::parse_query("a=1&b=&c&&d=x+y%21&a=2=3"), expected);
  EXPECT_TRUE(p::parse_query("").empty());
}

TEST(Url, ParseUrl) {
  p::UrlParts parts;
  ASSERT_TRUE(p::parse_url("HTTPS://user:pw@Example.com:8443/a/b?x=1&y=2#frag", parts));
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.host, "Example.com");
  EXPECT_EQ(parts.port, 8443);
  EXPECT_EQ(parts.path, "/a/b");
  EXPECT_EQ(parts.query, "x=1&y=2");
  EXPECT_EQ(parts.fragment, "frag");

  ASSERT_TRUE(p::parse_url("http://127.0.0.1", parts));
  EXPECT_EQ(parts.host, "127.0.0.1");
  EXPECT_EQ(parts.port, -1);
  EXPECT_EQ(parts.path, "");
  EXPECT_EQ(parts.query, "");

  ASSERT_TRUE(p::parse_url("http://[::1]:8080?q", parts));
  EXPECT_EQ(parts.host, "::1");
  EXPECT_EQ(parts.port, 8080);
  EXPECT_EQ(parts.query, "q");

  ASSERT_TRUE(p::parse_url("http://h:/x", parts));
  EXPECT_EQ(parts.port, -1);

  for (const char* bad : {"", "no-scheme", "/path/only", "http:///x", "mailto:a@b", "http://h:99999/",
                          "http://h:8x/", "1http://h/", "http://[::1/"}) {
    EXPECT_FALSE(p::parse_url(bad, parts)) << bad;
  }
}

// Origins as a browser serialises them: whatever spelling of a host an address uses, the same
// host gives the same origin, and what a browser takes for no host gives none.
TEST(Url, WebOrigins) {
  const std::pair<const char*, const char*> cases[] = {
      // IPv6: compressed (the first longest run of zero groups, never a single one), lower case.
      {"http://[0:0:0:0:0:0:0:1]:8080/x", "http://[::1]:8080"},
      {"http://[0000:0000::0001]:8080", "http://[::1]:8080"},
      {"http://[::0.0.0.1]:8080", "http://[::1]:8080"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},
      {"http://[1:0:0:0:2:0:0:3]", "http://[1::2:0:0:3]"},
      {"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]"},
      {"http://[ABCD:0:0:0:0:0:0:0]", "http://[abcd::]"},
      {"http://[::]:1", "http://[::]:1"},
      // IPv4 in its numeric forms, written dotted.
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://127.1:5000", "http://127.0.0.1:5000"},
      {"http://0x7F.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://0177.0.0.01:5000", "http://127.0.0.1:5000"},
      {"http://2130706433:5000", "http://127.0.0.1:5000"},
      {"http://127.0.0.1.:5000", "http://127.0.0.1:5000"},
      // Names in lower case; the scheme too; the default port left out.
      {"HTTP://LocalHost:5000/", "http://localhost:5000"},
      {"http://%6Cocalhost:5000", "http://localhost:5000"},
      {"http://Bridge.Example.COM:80/x", "http://bridge.example.com"},
      {"https://h.example:443", "https://h.example"},
      {"https://user:pw@h.example:0443/", "https://h.example"},
      {"https://h.example:80", "https://h.example:80"},
      // No origin: not a web address, or no host a browser takes.
      {"ftp://h.example/", ""},
      {"null", ""},
      {"http://[::1::2]/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[1:2:3:4:5:6:7]/", ""},
      {"http://[::01.2.3.4]/", ""},
      {"http://[::1.2.3]/", ""},
      {"http://[12345::]/", ""},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://0x100000000/", ""},
      {"http://09.0.0.1/", ""},
      {"http://a<b/", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(p::web_origin(url), origin) << url;
  // The hosts a server is given, bare or in brackets.
  EXPECT_EQ(p::canonical_host("0:0:0:0:0:0:0:1"), "[::1]");
  EXPECT_EQ(p::canonical_host("[0:0::1]"), "[::1]");
  EXPECT_EQ(p::canonical_host("LOCALHOST"), "localhost");
  EXPECT_EQ(p::canonical_host("[::1"), std::nullopt);
  EXPECT_EQ(p::canonical_host(""), std::nullopt);
}
