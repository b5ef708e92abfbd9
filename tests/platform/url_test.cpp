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
