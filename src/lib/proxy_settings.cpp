/*
 * Chooses the proxy for a URL from the two settings texts, or none. The URL is split into scheme,
 * host and host with port, then the bypass list is tried, and the proxy list is read only when no
 * exception applies. Matching is done on code points, so texts are decoded on the way in and the
 * chosen entry is encoded again on the way out. The list helpers hand out views into the decoded
 * text, which must outlive them, so the pick is returned as a copy.
 */
#include "proxy_settings.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "text.h"

namespace zelkor {

namespace {

// The settings are compared a character at a time, "?" matching one character, so the texts
// are taken apart into code points first. A byte that is no valid UTF-8 stands for U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A successful decode_utf8 moves i past the character itself; only the failing branch steps by
    // hand, one byte at a time.
    if (const auto c = decode_utf8(text, i)) {
      out += *c;
    } else {
      out += U'\uFFFD';
      ++i;
    }
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

char32_t fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

bool iequals(std::u32string_view a, std::u32string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char32_t x, char32_t y) {
           return fold(x) == fold(y);
         });
}

// Case-insensitive match of `text` against `pattern`, where "*" stands for any run of characters
// and "?" for one character.
bool wildcard_match(std::u32string_view pattern, std::u32string_view text) {
  std::size_t p = 0, t = 0, star = std::u32string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == U'?' || fold(pattern[p]) == fold(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::u32string_view::npos) {
      // The last "*" takes one more character and matching resumes after it. With "*.b.c" and
      // "a.b.b.c", the first try fails at the second "b", so mark moves from 1 to 2 and then 3,
      // where ".b.c" fits. Earlier stars need no retry.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool is_separator(char32_t c) {
  return c == U';' || c == U' ' || c == U'\t' || c == U'\r' || c == U'\n';
}

std::vector<std::u32string_view> split_list(std::u32string_view list) {
  std::vector<std::u32string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_separator(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !is_separator(list[j])) ++j;
    if (j > i) out.push_back(list.substr(i, j - i));
    i = j;
  }
  return out;
}

struct UrlParts {
  std::u32string scheme;
  std::u32string host;
  std::u32string host_port;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const std::size_t sep = url.find("://");
  std::string_view rest = url;
  if (sep != std::string_view::npos) {
    parts.scheme = decode(url.substr(0, sep));
    rest = url.substr(sep + 3);
  }
  // The authority is cut off before "@" is looked for, so an "@" in the path or query is not taken
  // for the end of user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  parts.host_port = decode(rest);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    // For "[::1]:80" this gives "::1", while host_port keeps the brackets and the port.
    host = host.substr(1, host.find(']') - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  parts.host = decode(host);
  return parts;
}

bool bypassed(std::u32string_view bypass_list, const UrlParts& url) {
  for (std::u32string_view entry : split_list(bypass_list)) {
    if (iequals(entry, U"<local>")) {
      // The colon test keeps an IPv6 address such as "::1", which has no dot, from counting as
      // local.
      if (url.host.find(U'.') == std::u32string::npos &&
          url.host.find(U':') == std::u32string::npos) {
        return true;
      }
      continue;
    }
    if (const std::size_t sep = entry.find(U"://"); sep != std::u32string_view::npos) {
      // A URL without "://" has an empty scheme, so an entry for "http" does not apply to it.
      if (!iequals(entry.substr(0, sep), url.scheme)) continue;
      entry = entry.substr(sep + 3);
    }
    if (wildcard_match(entry, url.host) || wildcard_match(entry, url.host_port)) return true;
  }
  return false;
}

std::u32string pick_proxy(std::u32string_view proxy_list, std::u32string_view scheme) {
  std::u32string_view any;
  for (std::u32string_view entry : split_list(proxy_list)) {
    const std::size_t eq = entry.find(U'=');
    if (eq == std::u32string_view::npos) {
      // The first plain entry is only remembered, since one for the scheme may follow: "p:80
      // https=q:81" gives q:81 for https and p:80 for ftp.
      if (any.empty()) any = entry;
    } else if (iequals(entry.substr(0, eq), scheme)) {
      return std::u32string(entry.substr(eq + 1));
    }
  }
  return std::u32string(any);
}

}  // namespace

std::optional<std::string> proxy_from_settings(std::string_view proxy_list,
                                               std::string_view bypass_list,
                                               std::string_view url) {
  const UrlParts parts = split_url(url);
  if (bypassed(decode(bypass_list), parts)) return std::nullopt;
  const std::u32string proxy = pick_proxy(decode(proxy_list), parts.scheme);
  // An entry such as "http=" ends the search with an empty text, which also means no proxy.
  if (proxy.empty()) return std::nullopt;
  return encode(proxy);
}

std::optional<std::string> system_proxy(const std::string& url) {
  const auto settings = platform::internet_proxy_settings();
  if (!settings) return std::nullopt;
  return proxy_from_settings(settings->proxy, settings->bypass, url);
}

}  // namespace zelkor
