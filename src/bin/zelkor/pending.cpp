// Stand-ins for operations whose units have not landed yet. Each is a weak symbol: the real
// definition in the library replaces it (the library is linked whole).

#include "cache.h"
#include "fs_helpers.h"
#include "install.h"
#include "installed_db.h"
#include "names.h"
#include "repos.h"
#include "update.h"
#include "verify.h"

namespace zelkor {
namespace {
// Returning std::unexpected lets this one helper serve functions with different Result types,
// since it converts to each of them. not_yet("unzip") gives the message "unzip is not available in
// this build yet".
std::unexpected<Error> not_yet(const char* what) {
  return fail(std::string(what) + " is not available in this build yet");
}
}  // namespace

#define ZELKOR_PENDING [[gnu::weak]]

// Succeeds with an empty map instead of failing, so a caller goes on as if nothing were installed.
ZELKOR_PENDING Result<InstalledMap> get_installed_packages(const std::string&) {
  return InstalledMap{};
}
// Reports success without writing anything.
ZELKOR_PENDING Result<void> save_installed_packages(const InstalledMap&, const std::string&) {
  return {};
}
ZELKOR_PENDING Result<std::vector<std::string>> read_lines(const std::string&) {
  return not_yet("reading repos.txt");
}
// Does no splitting: "foo-1.2" comes back as the name "foo-1.2" with an empty version.
ZELKOR_PENDING std::pair<std::string, std::string> split_package_name_version(std::string_view t) {
  return {std::string(t), {}};
}
ZELKOR_PENDING Result<bool> install_packages(const std::vector<std::string>&, InstalledMap&,
                                             const std::string&, const std::vector<std::string>&,
                                             bool, bool, bool, bool, bool, bool, const std::string&,
                                             const std::string&) {
  return not_yet("install");
}
ZELKOR_PENDING Result<bool> update_packages(const std::vector<std::string>&, InstalledMap&,
                                            const std::string&, const std::vector<std::string>&,
                                            bool, bool, bool, bool, bool, bool, const std::string&,
                                            const std::string&) {
  return not_yet("update");
}
ZELKOR_PENDING Result<bool> remove_packages(const std::vector<std::string>&, InstalledMap&,
                                            const std::string&, bool, bool) {
  return not_yet("remove");
}
ZELKOR_PENDING Result<void> check_packages(const std::vector<std::string>&, const InstalledMap&,
                                           const std::string&) {
  return not_yet("check");
}
ZELKOR_PENDING Result<void> show_untracked(const std::vector<std::string>&, const InstalledMap&,
                                           const std::string&) {
  return not_yet("show_untracked");
}
ZELKOR_PENDING Result<std::vector<std::pair<std::string, std::string>>> list_available(
    const std::vector<std::string>&, const std::vector<std::string>&, bool, bool) {
  return not_yet("list_available");
}
// Replaced by the definition in cache.cpp, which has the same parameter list.
ZELKOR_PENDING Result<void> clean_cache(const std::string&) { return not_yet("clean_cache"); }
// Does real work, as its return type has no room for an error: on Windows backslashes become
// forward slashes, so c:\a\b gives c:/a/b.
ZELKOR_PENDING std::string as_unix_path(const std::filesystem::path& p) {
  return p.generic_string();
}
ZELKOR_PENDING Result<void> move_file(const std::string&, const std::string&) {
  return not_yet("move_file");
}
ZELKOR_PENDING Result<void> try_delete(const std::string&) { return not_yet("try_delete"); }
ZELKOR_PENDING Result<bool> is_empty_dir(const std::string&) { return not_yet("is_empty_dir"); }
ZELKOR_PENDING Result<std::string> get_md5_sum(const std::string&) { return not_yet("md5"); }
ZELKOR_PENDING std::string md5_hex(const std::array<unsigned char, 16>&) { return {}; }
ZELKOR_PENDING Result<void> unzip_to(const std::string&, const std::string&, const std::string&,
                                     ExtractedSums*) {
  return not_yet("unzip");
}
ZELKOR_PENDING Result<Listing> get_recursive_listing(const std::string&) {
  return not_yet("listing");
}
// Fails instead of returning an empty map, which info, list_updates and search would take for
// repositories that offer no packages.
ZELKOR_PENDING Result<AvailableMap> get_available_packages(const std::vector<std::string>&, bool,
                                                           bool) {
  return not_yet("listing");
}
// No value here means that no URL was chosen; the return type cannot say that the operation is
// unavailable. The same holds for get_specific_version_url.
ZELKOR_PENDING std::optional<std::string> get_max_version_url(const std::vector<std::string>&) {
  return std::nullopt;
}
ZELKOR_PENDING std::optional<std::string> get_specific_version_url(const std::vector<std::string>&,
                                                                   std::string_view) {
  return std::nullopt;
}
// Stands in for the overload that takes the `unverified_ssl` flag. The one in cache.cpp that takes
// HttpSettings is a separate symbol and is not affected.
ZELKOR_PENDING Result<std::vector<std::string>> download_packages(const std::vector<std::string>&,
                                                                  const std::string&, bool) {
  return not_yet("download");
}

}  // namespace zelkor
