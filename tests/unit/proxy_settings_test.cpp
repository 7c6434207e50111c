#include "proxy_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelkor {
namespace {

struct Case {
  const char* proxy;
  const char* bypass;
  const char* url;
  std::optional<std::string> expected;
};

template <std::size_t N>
void check_all(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("proxy \"") + c.proxy + "\", bypass \"" + c.bypass + "\", url " +
                 c.url);
    EXPECT_EQ(proxy_from_settings(c.proxy, c.bypass, c.url), c.expected);
  }
}

TEST(ProxyFromSettings, OneProxyForEveryScheme) {
  const Case cases[] = {
      {"proxy:8080", "", "http://example.org/x", "proxy:8080"},
      {"proxy:8080", "", "https://example.org", "proxy:8080"},
      {"proxy:8080", "", "example.org/no/scheme", "proxy:8080"},
      // The first plain entry counts; separators are ";" and white space, empty entries vanish.
      {" ;a:1;;b:2", "", "http://example.org/", "a:1"},
      {"\ta:1\r\nb:2", "", "http://example.org/", "a:1"},
      {"", "", "http://example.org/", std::nullopt},
      {" ; ", "", "http://example.org/", std::nullopt},
  };
  check_all(cases);
}

TEST(ProxyFromSettings, PerSchemeEntries) {
  const Case cases[] = {
      {"http=hp:1;https=sp:2", "", "http://example.org/", "hp:1"},
      {"http=hp:1;https=sp:2", "", "https://example.org/", "sp:2"},
      // Schemes compare without regard to case.
      {"HTTPS=sp:2", "", "https://example.org/", "sp:2"},
      {"https=sp:2", "", "HTTPS://example.org/", "sp:2"},
      // No entry for the scheme and no plain one: no proxy.
      {"http=hp:1", "", "https://example.org/", std::nullopt},
      {"ftp=fp:1", "", "http://example.org/", std::nullopt},
      // An entry for the scheme wins over a plain one, wherever it stands.
      {"plain:3 https=sp:2", "", "https://example.org/", "sp:2"},
      {"plain:3 https=sp:2", "", "http://example.org/", "plain:3"},
      {"https=sp:2;https=other:9", "", "https://example.org/", "sp:2"},
  };
  check_all(cases);
}

TEST(ProxyFromSettings, LocalStandsForHostsWithoutADot) {
  const Case cases[] = {
      {"p:1", "<local>", "http://intranet/", std::nullopt},
      {"p:1", "<LOCAL>", "http://intranet:8080/x", std::nullopt},
      {"p:1", "<local>", "http://user:pw@intranet/", std::nullopt},
      {"p:1", "<local>", "http://intranet.example.org/", "p:1"},
      {"p:1", "<local>", "http://10.0.0.1/", "p:1"},
      // An IPv6 address holds ":" and is no local name.
      {"p:1", "<local>", "http://[::1]:8080/", "p:1"},
      // A dot in the path or the query does not count, one in the user part neither.
      {"p:1", "<local>", "http://intranet/a.b?c.d", std::nullopt},
      {"p:1", "<local>", "http://a.b@intranet/", std::nullopt},
  };
  check_all(cases);
}

TEST(ProxyFromSettings, BypassListPatterns) {
  const Case cases[] = {
      // "*" stands for any run of characters, also an empty one.
      {"p:1", "*.example.org", "http://www.example.org/", std::nullopt},
      {"p:1", "*.example.org", "http://example.org/", "p:1"},
      {"p:1", "*example.org", "http://example.org/", std::nullopt},
      {"p:1", "10.0.*", "http://10.0.3.4:81/", std::nullopt},
      {"p:1", "10.0.*", "http://10.1.3.4/", "p:1"},
      // "?" stands for exactly one character, a non-ASCII one as well.
      {"p:1", "ho?t", "http://host/", std::nullopt},
      {"p:1", "ho?t", "http://ho\xC3\xBCt/", std::nullopt},
      {"p:1", "ho?t", "http://hot/", "p:1"},
      // Whole host only: no match on a part of it.
      {"p:1", "example.org", "http://www.example.org/", "p:1"},
      {"p:1", "example", "http://example.org/", "p:1"},
      // Letters A-Z compare without regard to case.
      {"p:1", "EXAMPLE.org", "http://example.ORG/", std::nullopt},
      // An entry may name the port; then it is matched against host:port.
      {"p:1", "example.org:8080", "http://example.org:8080/", std::nullopt},
      {"p:1", "example.org:8080", "http://example.org:8081/", "p:1"},
      {"p:1", "example.org:*", "http://example.org:1/", std::nullopt},
      // IPv6 hosts without their brackets, or with them and the port.
      {"p:1", "fe80::*", "http://[fe80::1]:8080/", std::nullopt},
      {"p:1", "[fe80::1]:8080", "http://[fe80::1]:8080/", std::nullopt},
      // Any entry of the list may match; the others are only looked at.
      {"p:1", "a.test;  b.test\t*.c.test", "https://x.c.test/", std::nullopt},
      {"p:1", "a.test;b.test", "https://c.test/", "p:1"},
  };
  check_all(cases);
}

TEST(ProxyFromSettings, BypassEntriesForOneScheme) {
  const Case cases[] = {
      {"p:1", "https://secure.example", "https://secure.example/", std::nullopt},
      {"p:1", "HTTPS://secure.example", "https://secure.example/", std::nullopt},
      {"p:1", "https://secure.example", "http://secure.example/", "p:1"},
      {"p:1", "http://*", "http://anything.example/", std::nullopt},
      {"p:1", "http://*", "https://anything.example/", "p:1"},
  };
  check_all(cases);
}

TEST(ProxyFromSettings, BypassAppliesToPerSchemeProxiesToo) {
  const Case cases[] = {
      {"http=hp:1;https=sp:2", "*.internal", "https://a.internal/", std::nullopt},
      {"http=hp:1;https=sp:2", "*.internal", "https://a.external/", "sp:2"},
  };
  check_all(cases);
}

}  // namespace
}  // namespace zelkor
