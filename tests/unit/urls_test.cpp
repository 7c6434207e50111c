#include "urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor {
namespace {

using Strings = std::vector<std::string>;

TEST(DecodeCharRefs, NamedAndNumericReferences) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"r&amp;d-1.0-1.zelkor.zip", "r&d-1.0-1.zelkor.zip"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"quote&#39;s and &#x27;hex&#X27;", "quote's and 'hex'"},
      {"caf&#233;", "caf\xC3\xA9"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&nbsp;", "\xC2\xA0"},
      // Unknown names, missing ";" and bad digits stay as written.
      {"&copy; &amp &#xZZ; &#; a&b", "&copy; &amp &#xZZ; &#; a&b"},
      {"&amp;amp;", "&amp;"},  // decoded once
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_char_refs(c.in), c.out);
  }
}

TEST(FindHrefValues, ReadsValuesAsHtmlDoes) {
  const struct {
    const char* page;
    Strings values;
  } cases[] = {
      {R"(<a href="a">x</a><a href='b'>x</a><a href=c>x</a>)", {"a", "b", "c"}},
      // A quote of the other kind belongs to the value.
      {R"(<a href="quote's-1-1.zelkor.zip">)", {"quote's-1-1.zelkor.zip"}},
      {R"(<a href='say"hi"-1-1.zelkor.zip'>)", {"say\"hi\"-1-1.zelkor.zip"}},
      {R"(<a href="quote%27s-1-1.zelkor.zip">)", {"quote%27s-1-1.zelkor.zip"}},
      {R"(<a href="r&amp;d-1-1.zelkor.zip">)", {"r&d-1-1.zelkor.zip"}},
      {R"(<a href = " padded " >)", {"padded"}},
      {R"(<a href="">empty</a><a href=x>)", {"x"}},
      {R"(<a href=unquoted>next</a>)", {"unquoted"}},
      {R"(<a HREF="caps">)", {"caps"}},  // attribute names in any letter case
      {R"(<A Href=Mixed>)", {"Mixed"}},
      {R"(<a data-href="d">)", {"d"}},  // any attribute ending in href, as before
      {R"(href without value, <a href="end)", {"end"}},
      {"no links", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(find_href_values(c.page), c.values);
  }
}

TEST(FindBaseHref, FirstBaseElementWithHref) {
  const struct {
    const char* page;
    std::optional<std::string> base;
  } cases[] = {
      {R"(<head><base href="https://cdn.example/files/"></head>)", "https://cdn.example/files/"},
      {R"(<BASE target=_top><Base HREF='/Mixed/Case/'>)", "/Mixed/Case/"},
      {R"(<basefont href="/no/"><a href="/x">)", std::nullopt},
      {R"(<base href="/a&amp;b/">)", "/a&b/"},
      {R"(<a href="/x">)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(find_base_href(c.page), c.base);
  }
}

// The examples of RFC 3986 section 5.4 and a few more.
TEST(ResolveReference, Rfc3986Examples) {
  const std::string base = "http://a/b/c/d;p?q";
  const struct {
    const char* ref;
    const char* out;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g..", "http://a/b/c/g.."},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(resolve_reference(base, c.ref), c.out);
  }
  EXPECT_EQ(resolve_reference("http://host", "g"), "http://host/g");
  EXPECT_EQ(resolve_reference("not a url", "g"), "g");
}

TEST(ResolvePackageLink, TableOfLinkForms) {
  const std::string entry = "http://u:pw@host:8080/repo/page";
  const struct {
    const char* link;
    std::optional<std::string> base;
    const char* url;  // empty: skipped
  } cases[] = {
      // Without a base a bare relative name keeps the join exactly, also with dot segments.
      {"foo-1-1.zelkor.zip", std::nullopt, "http://u:pw@host:8080/repo/page/foo-1-1.zelkor.zip"},
      // With one it is resolved against the base, as a browser does.
      {"foo-1-1.zelkor.zip", "https://cdn/x/", "https://cdn/x/foo-1-1.zelkor.zip"},
      {"../sub/./f-1-1.zelkor.zip", "https://cdn/x/y/", "https://cdn/x/sub/f-1-1.zelkor.zip"},
      {"f-1-1.zelkor.zip", "dl/", "http://u:pw@host:8080/repo/dl/f-1-1.zelkor.zip"},
      {"f-1-1.zelkor.zip", "https://cdn/x/index.html", "https://cdn/x/f-1-1.zelkor.zip"},
      {"f-1-1.zelkor.zip?x", "https://cdn/x/", ""},
      // A base that gives no web address is no base.
      {"f-1-1.zelkor.zip", "javascript:void(0)",
       "http://u:pw@host:8080/repo/page/f-1-1.zelkor.zip"},
      {"../sub/./f-1-1.zelkor.zip", std::nullopt,
       "http://u:pw@host:8080/repo/page/../sub/./f-1-1.zelkor.zip"},
      {"%41-1-1.zelkor.zip", std::nullopt, "http://u:pw@host:8080/repo/page/%41-1-1.zelkor.zip"},
      // Absolute links are taken as they are, the scheme in lower case, dot segments removed.
      {"https://other/files/f-1-1.zelkor.zip", std::nullopt,
       "https://other/files/f-1-1.zelkor.zip"},
      {"HTTP://Other/a/../f-1-1.zelkor.zip", std::nullopt, "http://Other/f-1-1.zelkor.zip"},
      {"https://a:b@other/f-1-1.zelkor.zip", std::nullopt, "https://a:b@other/f-1-1.zelkor.zip"},
      // Scheme-relative and root-relative links: against the page, or its base.
      {"//mirror/f-1-1.zelkor.zip", std::nullopt, "http://mirror/f-1-1.zelkor.zip"},
      {"/files/f-1-1.zelkor.zip", std::nullopt, "http://u:pw@host:8080/files/f-1-1.zelkor.zip"},
      {"/files/../f-1-1.zelkor.zip", std::nullopt, "http://u:pw@host:8080/f-1-1.zelkor.zip"},
      {"/files/f-1-1.zelkor.zip", "https://cdn/x/", "https://cdn/files/f-1-1.zelkor.zip"},
      {"//mirror/f-1-1.zelkor.zip", "https://cdn/x/", "https://mirror/f-1-1.zelkor.zip"},
      {"/f-1-1.zelkor.zip", "/other/", "http://u:pw@host:8080/f-1-1.zelkor.zip"},
      {"/f-1-1.zelkor.zip", "//cdn/", "http://cdn/f-1-1.zelkor.zip"},
      {"/f-1-1.zelkor.zip", "javascript:void(0)", "http://u:pw@host:8080/f-1-1.zelkor.zip"},
      // Never followed.
      {"javascript:alert(1)//f-1-1.zelkor.zip", std::nullopt, ""},
      {"file:///etc/f-1-1.zelkor.zip", std::nullopt, ""},
      {"ftp://host/f-1-1.zelkor.zip", std::nullopt, ""},
      {"http:f-1-1.zelkor.zip", std::nullopt, ""},
      {"https://h/get?name=/f-1-1.zelkor.zip", std::nullopt, ""},
      {"/get?f=/f-1-1.zelkor.zip", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const LinkTarget target = resolve_package_link(entry, c.base, c.link);
    EXPECT_EQ(target.url, c.url);
    EXPECT_EQ(target.skipped.empty(), !target.url.empty());
  }
  const std::string long_link(kMaxLinkLength + 1, 'a');
  EXPECT_EQ(resolve_package_link(entry, std::nullopt, long_link).url, "");
  // No "/" is doubled when the repository line ends in one.
  EXPECT_EQ(resolve_package_link("https://h/repo/", std::nullopt, "f-1-1.zelkor.zip").url,
            "https://h/repo/f-1-1.zelkor.zip");
  const std::string just_fits(kMaxLinkLength, 'a');
  EXPECT_EQ(resolve_package_link(entry, std::nullopt, just_fits).url, entry + "/" + just_fits);
}

TEST(UrlFileName, DecodedLastSegment) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/r/with%20space-1.0-1.zelkor.zip", "with space-1.0-1.zelkor.zip"},
      {"https://h/r/r%26d-1.0-1.zelkor.zip", "r&d-1.0-1.zelkor.zip"},
      {"https://h/r/r&d-1.0-1.zelkor.zip", "r&d-1.0-1.zelkor.zip"},
      {"https://h/r/%C3%A9t%c3%a9-1-1.zelkor.zip", "\xC3\xA9t\xC3\xA9-1-1.zelkor.zip"},
      {"https://h/r/a%2Fb-1-1.zelkor.zip", "a/b-1-1.zelkor.zip"},
      {"https://h/r/100%-1-1.zelkor.zip", "100%-1-1.zelkor.zip"},
      {"https://h/r/x%4-1-1.zelkor.zip", "x%4-1-1.zelkor.zip"},
      {"https://h/r/x%", "x%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_file_name(c.url), c.name);
  }
}

TEST(RedactUrl, ReplacesOnlyThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:token@host/repo", "https://user:***@host/repo"},
      {"http://user:p%40ss@host:8080/a/b?x=1", "http://user:***@host:8080/a/b?x=1"},
      {"https://user:pa:ss@host", "https://user:***@host"},
      {"https://a:b@c@host/x", "https://a:***@host/x"},  // the last "@" ends the user part
      {"https://user@host/repo", "https://user@host/repo"},
      {"https://host/path/with@sign:colon", "https://host/path/with@sign:colon"},
      {"https://host/repo", "https://host/repo"},
      {"c:/zelkor/cache", "c:/zelkor/cache"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

TEST(RedactUrls, EveryAddressInAText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET https://me:pa55@h/x: Timeout", "GET https://me:***@h/x: Timeout"},
      {"[\"http://a:1@h\", \"https://b:2@i/p\"]", "[\"http://a:***@h\", \"https://b:***@i/p\"]"},
      {"http://u:p@host/page/https://v:q@other/f", "http://u:***@host/page/https://v:***@other/f"},
      {"proxy http://u:p@proxy:3128 for https://host/",
       "proxy http://u:***@proxy:3128 for https://host/"},
      {"https://user@host/ and https://host/a@b:c", "https://user@host/ and https://host/a@b:c"},
      {"no address, user:pw@host", "no address, user:pw@host"},
      {"https://a:b@c@host/x", "https://a:***@host/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_urls(c.in), c.out);
  }
}

TEST(QuotedUrlList, BracketedQuotedAndRedacted) {
  EXPECT_EQ(quoted_url_list({}), "[]");
  EXPECT_EQ(quoted_url_list({"c:/zelkor/cache"}), "[\"c:/zelkor/cache\"]");
  EXPECT_EQ(quoted_url_list({"c:/zelkor/cache", "https://u:secret@h/repo/", "dir"}),
            "[\"c:/zelkor/cache\", \"https://u:***@h/repo/\", \"dir\"]");
}

}  // namespace
}  // namespace zelkor
