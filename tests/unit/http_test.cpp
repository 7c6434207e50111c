#include "http.h"

#include <gtest/gtest.h>

#include <map>

namespace zelkor {
namespace {

TEST(BypassesProxy, NoProxyList) {
  const struct {
    const char* host;
    const char* no_proxy;
    bool bypass;
  } cases[] = {
      {"host", "", false},
      {"host", "*", true},
      {"repo.example.org", "example.org", true},
      {"repo.example.org", ".example.org", true},
      {"badexample.org", "example.org", false},
      {"EXAMPLE.org", "other, example.ORG ", true},
      {"127.0.0.1", "localhost,127.0.0.1", true},
      {"127.0.0.12", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.no_proxy);
    EXPECT_EQ(bypasses_proxy(c.host, c.no_proxy), c.bypass);
  }
}

TEST(UrlHost, HostOfAnAddress) {
  EXPECT_EQ(url_host("http://u:p@h:80/x"), "h");
  EXPECT_EQ(url_host("https://[::1]:8443/"), "::1");
  EXPECT_EQ(url_host("https://host"), "host");
  EXPECT_EQ(url_host("https://host?q=a@b"), "host");
  EXPECT_EQ(url_host("c:/zelkor"), "");
}

TEST(StatusText, StandardReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  // The ends of the table and the numbers just outside it.
  EXPECT_EQ(status_text(100), "100 Continue");
  EXPECT_EQ(status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(status_text(99), "99 <unknown status code>");
  EXPECT_EQ(status_text(512), "512 <unknown status code>");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
}

TEST(ChooseProxy, EnvironmentInEitherCaseThenSystem) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* url;
    Env env;
    std::optional<std::string> system;
    const char* proxy;
    const char* no_proxy;
  } cases[] = {
      {"http://h/", {}, std::nullopt, "", ""},
      {"http://h/", {{"HTTP_PROXY", "http://up:1"}}, std::nullopt, "http://up:1", ""},
      {"http://h/",
       {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}},
       std::nullopt,
       "http://low:1",
       ""},
      {"https://h/", {{"HTTP_PROXY", "http://up:1"}}, std::nullopt, "", ""},
      {"https://h/", {{"HTTPS_PROXY", "http://s:1"}}, std::nullopt, "http://s:1", ""},
      {"https://h/", {{"ALL_PROXY", "http://all:1"}}, std::nullopt, "http://all:1", ""},
      {"http://h/",
       {{"all_proxy", "http://all:1"}, {"HTTP_PROXY", "http://up:1"}},
       std::nullopt,
       "http://up:1",
       ""},
      {"http://h/", {{"NO_PROXY", "localhost"}}, "http://sys:8080", "http://sys:8080", "localhost"},
      {"http://h/", {{"HTTP_PROXY", "http://env:1"}}, "http://sys:8080", "http://env:1", ""},
      {"http://h/", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, std::nullopt, "", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + std::string(" ") + c.proxy);
    const auto get_env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    const ProxyChoice choice = choose_proxy(c.url, get_env, [&] { return c.system; });
    EXPECT_EQ(choice.proxy, c.proxy);
    EXPECT_EQ(choice.no_proxy, c.no_proxy);
  }
}

TEST(HttpGet, ClientErrorsNameTheAddressWithoutThePassword) {
  // Port 1 on loopback refuses connections.
  auto response =
      http_get("http://user:secret@127.0.0.1:1/repo", HttpSettings{}, {}, nullptr, nullptr);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message.find("GET http://user:***@127.0.0.1:1/repo: "),
            std::string::npos)
      << response.error().message;
  EXPECT_EQ(response.error().message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace zelkor

namespace zelkor {

TEST(RetryWait, BackoffWithJitterOrRetryAfterCapped) {
  using std::chrono::milliseconds;
  const RetryHint none;
  for (int retry = 1; retry <= 3; ++retry) {
    const long base = 1000L << (retry - 1);
    for (int i = 0; i < 50; ++i) {
      const long wait = retry_wait(retry, none).count();
      EXPECT_GE(wait, base * 3 / 4);
      EXPECT_LE(wait, base * 5 / 4);
    }
  }
  HttpResponse busy;
  busy.status = 503;
  struct Case {
    const char* value;
    std::optional<long> ms;  // nullopt: the value is no advice
  };
  for (const Case& c :
       {Case{"0", 0L}, Case{"7", 7000L}, Case{"3600", 60000L},
        Case{"99999999999999999999999", 60000L}, Case{"-1", std::nullopt},
        Case{"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, Case{"", std::nullopt}}) {
    busy.headers = {{"Retry-After", c.value}};
    RetryHint hint;
    const Error err = status_error("busy", busy, hint);
    EXPECT_EQ(err.kind, ErrorKind::transient);
    if (c.ms) {
      EXPECT_EQ(retry_wait(1, hint), milliseconds(*c.ms)) << c.value;
    } else {
      EXPECT_FALSE(hint.retry_after) << c.value;
    }
  }
  HttpResponse missing;
  missing.status = 404;
  RetryHint hint;
  EXPECT_EQ(status_error("gone", missing, hint).kind, ErrorKind::other);
}

}  // namespace zelkor
