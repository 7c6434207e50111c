#include "urls.h"

#include <array>
#include <cstdint>

#include "text.h"

namespace zelkor {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Appends `cp` as UTF-8, or U+FFFD for NUL and for what is no code point (a surrogate, above
// U+10FFFF), as HTML reads a character reference.
void append_reference(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  append_utf8(out, static_cast<char32_t>(cp));
}

// The length of the scheme that `text` begins with ("http" in "http://x"), 0 when none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  return i < text.size() && text[i] == ':' ? i : 0;
}

// The five parts of an address (RFC 3986 appendix B); an absent part is nullopt.
struct UrlParts {
  std::optional<std::string> scheme, authority;
  std::string path;
  std::optional<std::string> query, fragment;
};

UrlParts split_url(std::string_view s) {
  UrlParts p;
  if (const std::size_t n = scheme_length(s); n > 0) {
    p.scheme = std::string(s.substr(0, n));
    s.remove_prefix(n + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const std::size_t end = s.find_first_of("/?#");
    p.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  const std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  const std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  p.path = std::string(s);
  return p;
}

std::string join_url(const UrlParts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// The named references decoded; the rest of HTML's table is not met in listing pages.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamedRefs = {{
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", "\xC2\xA0"},
}};

// The end of the authority of the address whose "//" ends at `start`, as it stands in free
// text: the first "/", "?", "#", white space or quoting character.
std::size_t authority_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#' || is_ascii_space(c) || c == '"' || c == '\'' ||
        c == '<' || c == '>' || c == '`') {
      break;
    }
    ++i;
  }
  return i;
}

// Reads the attribute value that follows an attribute name ending at `i`: "=" with optional
// white space around it, then the value as HTML reads it (up to the matching quote when quoted,
// up to white space, ">" or a quote when not), character references decoded and surrounding white
// space removed. nullopt when no "=" follows; `end` is set past the value.
std::optional<std::string> read_attribute_value(std::string_view page, std::size_t i,
                                                std::size_t& end) {
  while (i < page.size() && is_ascii_space(page[i])) ++i;
  if (i >= page.size() || page[i] != '=') return std::nullopt;
  ++i;
  while (i < page.size() && is_ascii_space(page[i])) ++i;
  std::string_view raw;
  if (i < page.size() && (page[i] == '"' || page[i] == '\'')) {
    const std::size_t close = page.find(page[i], i + 1);
    end = close == std::string_view::npos ? page.size() : close + 1;
    raw = page.substr(i + 1, (close == std::string_view::npos ? page.size() : close) - i - 1);
  } else {
    end = i;
    while (end < page.size() && !is_ascii_space(page[end]) && page[end] != '>' &&
           page[end] != '"' && page[end] != '\'') {
      ++end;
    }
    raw = page.substr(i, end - i);
  }
  const std::string value = decode_char_refs(raw);
  return std::string(trim_spaces(value));
}

}  // namespace

std::string decode_char_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    // References are short; a ";" far away belongs to something else.
    if (semi == std::string_view::npos || semi - i > 32) {
      out += text[i++];
      continue;
    }
    const std::string_view body = text.substr(i + 1, semi - i - 1);
    bool decoded = false;
    if (body.size() >= 2 && body[0] == '#') {
      const bool hex = body[1] == 'x' || body[1] == 'X';
      const std::string_view digits = body.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      bool valid = !digits.empty();
      for (char c : digits) {
        int d = -1;
        if (is_digit(c)) {
          d = c - '0';
        } else if (hex && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
          d = ascii_lower(c) - 'a' + 10;
        }
        if (d < 0) {
          valid = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range without overflowing
      }
      if (valid) {
        append_reference(out, cp);
        decoded = true;
      }
    } else {
      for (const auto& [name, value] : kNamedRefs) {
        if (body == name) {
          out += value;
          decoded = true;
          break;
        }
      }
    }
    if (decoded) {
      i = semi + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::vector<std::string> find_href_values(std::string_view page) {
  std::vector<std::string> values;
  // Attribute names are matched in any letter case ("HREF", "Href"); values keep theirs.
  const std::string folded = ascii_folded(page);
  std::size_t at = 0;
  while ((at = folded.find("href", at)) != std::string_view::npos) {
    at += 4;
    std::size_t end = at;
    auto value = read_attribute_value(page, at, end);
    if (!value) continue;
    at = end;
    if (!value->empty()) values.push_back(std::move(*value));
  }
  return values;
}

std::optional<std::string> find_base_href(std::string_view page) {
  const std::string folded = ascii_folded(page);
  std::size_t at = 0;
  while ((at = folded.find("<base", at)) != std::string::npos) {
    at += 5;
    if (at < folded.size() && !is_ascii_space(folded[at]) && folded[at] != '/' &&
        folded[at] != '>') {
      continue;  // another tag, such as <basefont>
    }
    const std::size_t close = folded.find('>', at);
    const std::size_t tag_end = close == std::string::npos ? folded.size() : close;
    std::size_t name = at;
    while ((name = folded.find("href", name)) != std::string::npos && name < tag_end) {
      name += 4;
      std::size_t end = name;
      // Read from the page itself: the folded copy has lost the value's case.
      auto value = read_attribute_value(page.substr(0, tag_end), name, end);
      if (value) return value;
    }
    at = tag_end;
  }
  return std::nullopt;
}

std::string resolve_reference(std::string_view base, std::string_view ref) {
  const UrlParts b = split_url(base);
  if (!b.scheme) return std::string(ref);
  const UrlParts r = split_url(ref);
  UrlParts t;
  if (r.scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            const std::size_t slash = b.path.rfind('/');
            merged =
                (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.fragment = r.fragment;
  return join_url(t);
}

LinkTarget resolve_package_link(std::string_view entry, const std::optional<std::string>& base_href,
                                std::string_view link) {
  if (link.size() > kMaxLinkLength) return {{}, "the link is longer than 8 KiB"};
  const std::size_t scheme = scheme_length(link);
  const bool scheme_relative = link.starts_with("//");
  const bool root_relative = !scheme_relative && link.starts_with("/");
  // The base of relative links: the page's <base href> resolved against the page, when that
  // gives an http or https address.
  std::optional<std::string> base;
  if (base_href) {
    const std::string resolved = resolve_reference(entry, *base_href);
    const std::size_t n = scheme_length(resolved);
    const std::string name = ascii_folded(std::string_view(resolved).substr(0, n));
    if ((name == "http" || name == "https") && resolved.substr(n + 1, 2) == "//") {
      base = name + resolved.substr(n);
    }
  }
  if (scheme == 0 && !scheme_relative && !root_relative && !base) {
    // A name relative to the page of a page without a base: joined to the entry as written,
    // with one "/" between them.
    std::string url;
    url.reserve(entry.size() + 1 + link.size());
    url.append(entry);
    if (!entry.ends_with('/')) url.append("/");
    url.append(link);
    return {std::move(url), {}};
  }
  std::string url;
  if (scheme > 0) {
    const std::string name = ascii_folded(link.substr(0, scheme));
    if (name != "http" && name != "https") {
      return {{}, "only http and https links are followed"};
    }
    if (link.substr(scheme + 1, 2) != "//") return {{}, "the link names no host"};
    const std::string lowered = name + std::string(link.substr(scheme));
    url = resolve_reference(lowered, lowered);
  } else {
    // As a browser resolves it: against the base when there is one, else against the page.
    url = resolve_reference(base ? std::string_view(*base) : entry, link);
  }
  if (url.find_first_of("?#") != std::string::npos) {
    return {{}, "the link has a query or fragment"};
  }
  return {std::move(url), {}};
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (is_digit(c)) return c - '0';
    const char l = ascii_lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string url_file_name(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  return percent_decode(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string redact_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  const std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = host_part.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority + colon + 1));
  out += "***";
  out += url.substr(authority + at);
  return out;
}

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = text.find("://", at)) != std::string_view::npos) {
    const std::size_t start = at + 3;
    const std::size_t end = authority_end(text, start);
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t sign = authority.rfind('@');
    const std::size_t colon =
        sign == std::string_view::npos ? sign : authority.substr(0, sign).find(':');
    if (colon != std::string_view::npos) {
      out.append(text.substr(copied, start + colon + 1 - copied));
      out += "***";
      copied = start + sign;
    }
    at = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string quoted_url_list(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + redact_url(urls[i]) + '"';
  }
  return out + "]";
}

}  // namespace zelkor
