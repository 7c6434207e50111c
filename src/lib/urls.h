#pragma once

// Web addresses as the listing meets them: href values read from a page as HTML reads them,
// links resolved against the page (RFC 3986) where a plain join cannot work, and passwords kept
// out of every text that is shown or logged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor {

/// The longest link that is followed; longer ones are skipped.
inline constexpr std::size_t kMaxLinkLength = 8192;

/// `text` with its HTML character references decoded: "&amp;" is "&", "&#39;" and "&#x27;" are
/// "'". Named references other than amp, lt, gt, quot, apos and nbsp, and references without
/// their ";", stay as written. A numeric reference to no valid character gives U+FFFD.
std::string decode_char_refs(std::string_view text);

/// The values of every attribute named "href" (in any letter case) in the page, in document order,
/// read as HTML reads an attribute value: up to the matching quote when quoted (so a
/// double-quoted value may hold "'" and a single-quoted one '"'), up to white space or ">" when
/// not; character references decoded, surrounding white space removed. Empty values are left out.
std::vector<std::string> find_href_values(std::string_view page);

/// The decoded href of the page's first <base> element that has one (tag and attribute names
/// in any case).
std::optional<std::string> find_base_href(std::string_view page);

/// `ref` resolved against the absolute address `base` by the algorithm of RFC 3986 section 5.2,
/// dot segments removed. A base without a scheme gives `ref` unchanged.
std::string resolve_reference(std::string_view base, std::string_view ref);

/// Where a link of a repository page leads.
struct LinkTarget {
  /// The address to fetch; empty when the link is skipped.
  std::string url;
  /// Why the link is skipped (for a debug record); empty when it is followed.
  std::string skipped;
};

/// The package URL for the link `link` (an href value, already decoded) of the page at `entry`
/// whose <base href> is `base_href` (nullopt when it has none). A link with a scheme is taken as
/// it is when the scheme is http or https (written in lower case) and skipped otherwise
/// ("javascript:", "file:", ...); any other link is resolved as a browser resolves it against the
/// base, itself resolved against `entry`, when the page has one that gives an http or https
/// address. Without one, a scheme-relative ("//host/...") or root-relative ("/...") link is
/// resolved against `entry`, and any other link is a name relative to the page and gives `entry`
/// + "/" + `link` exactly (no "/" added when `entry` ends in one). Resolved links with a query or
/// fragment and links longer than kMaxLinkLength are skipped.
LinkTarget resolve_package_link(std::string_view entry, const std::optional<std::string>& base_href,
                                std::string_view link);

/// `text` with every "%" followed by two hex digits replaced by the byte they give; any other
/// "%" stays as written.
std::string percent_decode(std::string_view text);

/// The file name a web address names: its last path segment ("/" splits it; nothing of it is
/// cut), percent-decoded. May hold any byte, "/" included: callers check it as a file name.
std::string url_file_name(std::string_view url);

/// The address with the password of its user information replaced by "***":
/// "https://user:***@host/repo". Texts without user information come back unchanged.
std::string redact_url(std::string_view url);

/// The text with the password of every web address in it (wherever it stands) replaced by "***".
std::string redact_urls(std::string_view text);

/// The addresses as a bracketed list of quoted texts, passwords redacted as redact_url does:
/// ["a", "https://u:***@h/"]; for the log.
std::string quoted_url_list(const std::vector<std::string>& urls);

}  // namespace zelkor
