// libFuzzer target for reading listing pages: the input is a page; every href value and the
// <base href> are read from it, resolved against a page address, and the page and the results
// are passed through the password redaction. Nothing may crash, hang or read out of bounds; on
// a page without a <base href>, a bare relative name must give the page address, "/" and the
// link exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "urls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  static const std::string kEntry = "http://u:p@host:8080/repo/page";
  const auto base = zelkor::find_base_href(page);
  for (const std::string& link : zelkor::find_href_values(page)) {
    const zelkor::LinkTarget target = zelkor::resolve_package_link(kEntry, base, link);
    if (target.url.empty() == target.skipped.empty()) std::abort();
    const bool bare = link.find(':') == std::string::npos && !link.starts_with("/");
    if (!base && bare && link.size() <= zelkor::kMaxLinkLength &&
        target.url != kEntry + "/" + link) {
      std::abort();
    }
    (void)zelkor::redact_urls(target.url);
    (void)zelkor::url_file_name(target.url);
    (void)zelkor::resolve_reference(kEntry, link);
  }
  (void)zelkor::redact_urls(page);
  (void)zelkor::decode_char_refs(page);
  return 0;
}
