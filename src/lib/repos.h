#pragma once

// Repository listing and package selection.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console.h"
#include "error.h"
#include "http.h"

namespace zelkor {

/// One repository: a line of the repository list file, or the cache dir.
struct Repository {
  std::string entry;                  // the web address or directory, as the line gives it
  std::vector<std::string> minisign;  // the values of its minisign= options, in line order
  bool optional = false;              // the line carries the word optional
  std::string where;                  // "file:line" for messages; empty for the cache dir
};

/// A repository with no options, as the cache dir is.
Repository plain_repository(std::string entry);

/// The entries of a list of repositories, for the places that need only the addresses.
std::vector<std::string> repository_entries(const std::vector<Repository>& repos);

/// The repositories of the text of a repository list file `file`: one per line, blank lines and
/// lines that start with "#" skipped after trimming. A line is the repository, then optionally,
/// each after blanks, `minisign=KEY` (any number of times) and the word `optional`; the
/// repository is what stands before the first blank that is followed by an option, so a
/// directory path may hold blanks. A word after an option that is not one, or a `minisign=` with
/// nothing after it, fails naming the file and the line.
Result<std::vector<Repository>> parse_repo_list(std::string_view text, std::string_view file);

/// The package URLs one repository offers, in listing order. `bar` may be null.
Result<std::vector<std::string>> get_repo_listing(const std::string& entry, bool unverified_ssl,
                                                  const Bar& bar);
/// The same with every setting of the HTTP client given (a web repository's page is read in
/// large pieces whatever `settings.buffer_size` says).
Result<std::vector<std::string>> get_repo_listing(const std::string& entry,
                                                  const HttpSettings& settings, const Bar& bar);

/// The href values of the page (read as HTML reads them, character references decoded) that end
/// with ".zelkor.zip", in document order, duplicates kept. Fails when the page is not valid UTF-8.
Result<std::vector<std::string>> find_package_links(std::string_view page);

/// Package name to every package URL offering it, in repository order.
using AvailableMap = std::unordered_map<std::string, std::vector<std::string>>;

/// Package URL to the repository that offered it (an index into the repository list); of
/// several, a keyed one wins.
using OriginMap = std::unordered_map<std::string, std::size_t>;

/// Lists every repository at once (web repositories skipped when `offline`) and groups the valid
/// package file names by package name. With `origins`, records which repository offered each URL.
Result<AvailableMap> get_available_packages(const std::vector<Repository>& repos, bool offline,
                                            bool unverified_ssl, OriginMap* origins = nullptr);

/// An optional repository that cannot be listed is left out with a warning on standard error
/// naming it and the reason; any other repository that cannot be listed fails the pass, with a
/// cause line naming it and saying that the word optional would let the pass go on.

/// `err` with a cause line naming the optional repositories the last listing pass left out, when
/// there were any: for the errors of a package found nowhere.
Error with_unlisted_cause(Error err);

/// The URL with the greatest version; the first of equal versions wins.
std::optional<std::string> get_max_version_url(const std::vector<std::string>& urls);

/// The first URL whose version text equals `version` exactly.
std::optional<std::string> get_specific_version_url(const std::vector<std::string>& urls,
                                                    std::string_view version);

/// (name, version) pairs for the list_available command.
Result<std::vector<std::pair<std::string, std::string>>> list_available(
    const std::vector<std::string>& names, const std::vector<Repository>& repos, bool offline,
    bool unverified_ssl);

}  // namespace zelkor
