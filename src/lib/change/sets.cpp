/*
 * Writes the installed packages as a JSON document, reads such a document, works out from the
 * history the state before a given entry, and brings packages and pins to a wanted state.
 * parse_export_document and rollback_wanted both yield WantedPackage lists, which apply_wanted
 * compares with the installed map to build ordered steps; it then finds the package files and runs
 * the remove, update and install functions. record_commits fills the history that the rollback
 * functions read, so it must be registered on the transaction before changes run. No package is
 * changed while a problem with a package file is known.
 */
#include "change/sets.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "cache.h"
#include "change/dry_run.h"
#include "change/install.h"
#include "change/remove.h"
#include "change/update.h"
#include "console.h"
#include "files.h"
#include "names.h"
#include "query.h"
#include "repos.h"
#include "text.h"
#include "urls.h"

namespace zelkor {
namespace {

std::string package_fn(const std::string& name, const std::string& version) {
  return name + "-" + version + ".zelkor.zip";
}

// A file that cannot be read gives an empty sum, as does an empty path. check_sums relies on this:
// an empty sum never equals the non-empty one it compares with, so an unreadable file counts as
// different.
std::string sum_of(const std::string& file) {
  if (file.empty()) return {};
  auto sum = get_sha256_sum(file);
  return sum ? *sum : std::string();
}

// The origin of the package `name` at `version` as a history change gives it.
Origin known_origin(const HistoryRecorder& recorder, const std::string& name,
                    const std::string& version) {
  return origin_of(name, version, recorder.entries(), recorder.files().cache_dir)
      .value_or(Origin{});
}

bool is_hex_sum(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whether `text` starts with a URL scheme ("x:" with two letters or more before the colon; a
// single letter is a Windows drive).
bool has_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

bool valid_name_version(const std::string& name, const std::string& version) {
  if (name.empty() || version.empty()) return false;
  const std::string fn = package_fn(name, version);
  if (!is_valid_package_fn(fn) || !is_safe_package_fn(fn)) return false;
  // The pair must survive being joined to a file name and split again, because cached files are
  // looked up by the joined name. A name and version that split at another place are refused.
  const auto [n, v] = split_package_name_version(fn);
  return n == name && v == version;
}

// One step of the plan.
struct Step {
  // A step stays kKeep unless a version difference is found, and is then planned only to carry a
  // pin change. `from` is empty for an install, `to` for a remove or keep.
  enum Kind { kInstall, kUpdate, kRemove, kKeep } kind = kKeep;
  std::string name, from, to;
  // Points into the caller's list, which must therefore outlive the steps.
  const WantedPackage* wanted = nullptr;  // for install and update
  PackageRef ref;                         // the package file, once found
  std::string pin;                        // "pin", "unpin" or empty
};

const char* kind_word(Step::Kind k) {
  switch (k) {
    case Step::kInstall:
      return "install";
    case Step::kUpdate:
      return "update";
    case Step::kRemove:
      return "remove";
    case Step::kKeep:
      break;
  }
  return "keep";
}

std::string step_line(const Step& s) {
  switch (s.kind) {
    case Step::kInstall:
      return "install " + s.name + "-" + s.to;
    case Step::kUpdate:
      return "update " + s.name + "-" + s.from + " -> " + s.name + "-" + s.to;
    case Step::kRemove:
      return "remove " + s.name + "-" + s.from;
    case Step::kKeep:
      break;
  }
  // Empty for a kept package. apply_wanted uses that to join the pin text: "update a-1 -> a-2,
  // then pin a", but just "pin a" when the version stays.
  return {};
}

// Empty texts become null, so each object has the same keys whatever its step: an install has a
// null `from`, a remove a null `to`, `url` and `sha256`.
void write_plan_json(const std::vector<Step>& steps, std::ostream& out) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  w.SetIndent(' ', 2);
  auto text = [&](const char* key, const std::string& value) {
    w.Key(key);
    if (value.empty()) {
      w.Null();
    } else {
      w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
  };
  w.StartArray();
  for (const Step& s : steps) {
    w.StartObject();
    text("name", s.name);
    text("action", kind_word(s.kind));
    text("from", s.from);
    text("to", s.to);
    text("url", s.ref.url.empty() ? std::string() : redact_url(s.ref.url));
    text("sha256", s.wanted != nullptr ? s.wanted->sha256 : std::string());
    text("pin", s.pin);
    w.EndObject();
  }
  w.EndArray();
  out << buffer.GetString() << '\n' << std::flush;
}

}  // namespace

// The callback keeps a reference to `recorder`, so the recorder must live for as long as the
// transaction can commit.
void record_commits(Transaction& tx, HistoryRecorder& recorder) {
  tx.on_commit([&recorder](const Plan& plan, const PackageRef& source, bool recovered) {
    // The new side: the file the change used, or (a finished interrupted change) the cached one.
    auto new_side = [&](HistoryChange& c) {
      if (!source.local_fn.empty()) {
        c.to_sha256 = sum_of(source.local_fn);
        c.to_url = redact_url(source.web_url.empty() ? source.url : source.web_url);
      } else {
        const Origin o = known_origin(recorder, plan.new_name, plan.new_version);
        c.to_sha256 = o.sha256;
        c.to_url = redact_url(o.url);
      }
    };
    auto old_side = [&](HistoryChange& c) {
      const Origin o = known_origin(recorder, plan.old_name, plan.old_version);
      c.from_sha256 = o.sha256;
      c.from_url = o.url;
    };
    HistoryChange c;
    switch (plan.op) {
      case Operation::kInstall:
        c.op = "install";
        c.name = plan.new_name;
        c.to = plan.new_version;
        new_side(c);
        break;
      case Operation::kUpdate:
        // Replacing foo-1 by bar-2 is recorded as remove foo from 1, then install bar to 2.
        // rollback_wanted works by package name, so from this pair it wants foo back at 1 and bar
        // gone.
        if (plan.old_name != plan.new_name) {
          // A package replaced by another: its remove, then the other's install.
          HistoryChange gone{"remove", plan.old_name, plan.old_version, {}, {}, {}, {}, {}};
          old_side(gone);
          recorder.add(std::move(gone), recovered);
          c.op = "install";
        } else {
          c.op = "update";
          c.from = plan.old_version;
          old_side(c);
        }
        c.name = plan.new_name;
        c.to = plan.new_version;
        new_side(c);
        break;
      case Operation::kRemove:
        c.op = "remove";
        c.name = plan.old_name;
        c.from = plan.old_version;
        old_side(c);
        break;
    }
    recorder.add(std::move(c), recovered);
  });
}

std::string export_document(const InstalledMap& installed, const Pins& pins,
                            const std::vector<HistoryEntry>& history, const std::string& cache_dir,
                            const ProvenanceMap& provenance) {
  std::vector<std::string> names;
  for (const auto& [name, record] : installed) names.push_back(name);
  std::sort(names.begin(), names.end());
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  w.SetIndent(' ', 2);
  auto text = [&](const char* key, const std::string& value) {
    w.Key(key);
    if (value.empty()) {
      w.Null();
    } else {
      w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
  };
  w.StartObject();
  text("format", "zelkor-export");
  w.Key("version");
  w.Int(kExportFormatVersion);
  w.Key("packages");
  w.StartArray();
  for (const std::string& name : names) {
    const std::string& version = installed.at(name).version;
    const Provenance* known = find_provenance(provenance, name, version);
    // The stored provenance counts only when it has both a file and a sum, so the two exported
    // values come from one source. Otherwise origin_of is asked, and when it has no answer both
    // are written as null.
    const Origin origin = known != nullptr && !known->file.empty() && !known->sha256.empty()
                              ? Origin{known->file, known->sha256}
                              : origin_of(name, version, history, cache_dir).value_or(Origin{});
    w.StartObject();
    text("name", name);
    text("version", version);
    text("url", redact_url(origin.url));
    text("sha256", origin.sha256);
    w.Key("pinned");
    const auto pin = pins.find(name);
    // A pin at another version than the installed one is exported as false: with a-2 installed and
    // its pin at 1, `pinned` is false.
    w.Bool(pin != pins.end() && pin->second == version);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

Result<std::vector<WantedPackage>> parse_export_document(std::string_view text,
                                                         const std::string& file) {
  auto refuse = [&](const std::string& why) {
    return fail("cannot import " + file + ": " + why + "; nothing was changed");
  };
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    return refuse("not valid JSON at offset " + std::to_string(doc.GetErrorOffset()) + " (" +
                  rapidjson::GetParseError_En(doc.GetParseError()) + ")");
  }
  if (!doc.IsObject()) return refuse("not a JSON object");
  const auto format = doc.FindMember("format");
  if (format == doc.MemberEnd() || !format->value.IsString() ||
      std::string_view(format->value.GetString()) != "zelkor-export") {
    return refuse("not a zelkor export document (\"format\" is not \"zelkor-export\")");
  }
  const auto version = doc.FindMember("version");
  if (version == doc.MemberEnd() || !version->value.IsInt()) {
    return refuse("the format version is missing or not a whole number");
  }
  if (version->value.GetInt() != kExportFormatVersion) {
    return refuse("format version " + std::to_string(version->value.GetInt()) +
                  " is not supported (this zelkor reads version " +
                  std::to_string(kExportFormatVersion) + ")");
  }
  const auto packages = doc.FindMember("packages");
  if (packages == doc.MemberEnd() || !packages->value.IsArray()) {
    return refuse("\"packages\" is missing or not a list");
  }
  std::vector<WantedPackage> wanted;
  std::set<std::string> seen;
  std::size_t index = 0;
  for (const rapidjson::Value& p : packages->value.GetArray()) {
    ++index;
    std::string where = "entry " + std::to_string(index);
    if (!p.IsObject()) return refuse(where + ": not an object");
    // Missing and null both mean not given: accepted for an optional key, whose `out` stays empty,
    // and a failure for a required one. A value of another type fails either way. An empty string
    // passes here; for the name and version valid_name_version refuses it.
    auto get = [&](const char* key, std::string& out, bool required) -> bool {
      const auto it = p.FindMember(key);
      if (it == p.MemberEnd() || it->value.IsNull()) return !required;
      if (!it->value.IsString()) return false;
      out.assign(it->value.GetString(), it->value.GetStringLength());
      return true;
    };
    WantedPackage w;
    std::string v;
    if (!get("name", w.name, true)) return refuse(where + ": no package name");
    where += " (" + strip_control_chars(w.name) + ")";
    if (!get("version", v, true)) return refuse(where + ": no version");
    if (!valid_name_version(w.name, v)) {
      return refuse(where + ": " + strip_control_chars(w.name) + "-" + strip_control_chars(v) +
                    " is not a valid package name and version");
    }
    w.version = v;
    if (!get("sha256", w.sha256, false) || (!w.sha256.empty() && !is_hex_sum(w.sha256))) {
      return refuse(where + ": sha256 is not 64 lowercase hex digits");
    }
    if (!get("url", w.url, false)) return refuse(where + ": url is not a text");
    if (has_scheme(w.url) && !is_url(w.url)) {
      return refuse(where + ": the URL " + strip_control_chars(redact_url(w.url)) +
                    " has a scheme other than http or https");
    }
    const auto pinned = p.FindMember("pinned");
    if (pinned != p.MemberEnd() && !pinned->value.IsBool()) {
      return refuse(where + ": pinned is not true or false");
    }
    // A missing key gives false, not an unset value, so apply_wanted drops a pin the package has.
    // Null was refused above, unlike for `url` and `sha256`.
    w.pinned = pinned != p.MemberEnd() && pinned->value.GetBool();
    if (!seen.insert(w.name).second) return refuse(where + ": the package is named more than once");
    wanted.push_back(std::move(w));
  }
  return wanted;
}

// Undoes entry `number` and those after it. Going forward, the first change of a name tells its
// state before the range: if entry 5 updates a from 1 to 2 and entry 6 from 2 to 3, rolling back 5
// wants a at 1.
Result<std::vector<WantedPackage>> rollback_wanted(const std::vector<HistoryEntry>& entries,
                                                   std::uint64_t number) {
  const auto first = std::find_if(entries.begin(), entries.end(),
                                  [&](const HistoryEntry& e) { return e.number == number; });
  if (first == entries.end()) {
    return fail("there is no history entry " + std::to_string(number) + " to roll back" +
                (entries.empty() ? std::string(" (the history is empty)")
                                 : " (the entries are " + std::to_string(entries.front().number) +
                                       " to " + std::to_string(entries.back().number) + ")"));
  }
  std::vector<WantedPackage> wanted;
  std::map<std::string, std::size_t> at;  // name to its place in `wanted`
  // The reference points into `wanted` and can dangle after the next call that adds a name, so it
  // must not be kept from one change to the next. A new slot has any_version set, so a name with
  // only pin changes in the range keeps its version.
  auto slot = [&](const std::string& name) -> WantedPackage& {
    auto [it, added] = at.try_emplace(name, wanted.size());
    if (added) {
      WantedPackage w;
      w.name = name;
      w.any_version = true;
      wanted.push_back(std::move(w));
    }
    return wanted[it->second];
  };
  std::set<std::string> package_seen, pin_seen;
  for (auto e = first; e != entries.end(); ++e) {
    for (const HistoryChange& c : e->changes) {
      WantedPackage& w = slot(c.name);
      if (c.op == "pin" || c.op == "unpin") {
        // The opposite of the first pin change in the range: an unpin means the package was pinned
        // before it.
        if (pin_seen.insert(c.name).second) w.pinned = c.op == "unpin";
        continue;
      }
      if (!package_seen.insert(c.name).second) continue;
      // The state before the first change of the range.
      w.any_version = false;
      // Before an install the package was not there; apply_wanted reads an unset version with
      // any_version false as a remove.
      if (c.op == "install") {
        w.version.reset();
      } else {
        w.version = c.from;
        w.sha256 = c.from_sha256;
        w.url = c.from_url;
      }
    }
  }
  return wanted;
}

// Names the package files that undoing the last `count` entries needs. With 5 entries and a count
// of 2, `skip` is 3 and the entries at index 3 and 4 are read; a count above the number of entries
// reads them all. Undoing an install needs no file. A file name can appear more than once.
std::vector<std::string> rollback_files(const std::vector<HistoryEntry>& entries,
                                        std::size_t count) {
  std::vector<std::string> files;
  const std::size_t skip = entries.size() > count ? entries.size() - count : 0;
  for (std::size_t i = skip; i < entries.size(); ++i) {
    for (const HistoryChange& c : entries[i].changes) {
      if (c.op == "update" || c.op == "remove") files.push_back(package_fn(c.name, c.from));
    }
  }
  return files;
}

// Returns true after a dry run without file problems or when the steps have run, false when there
// is nothing to change or the answer is no. `tx` and `recorder` are first used after the question,
// so a dry run does not need them.
Result<bool> apply_wanted(const std::vector<WantedPackage>& wanted, const ApplySettings& settings,
                          InstalledMap& installed, Pins& pins, const ChangeOptions& options,
                          Transaction* tx, HistoryRecorder* recorder) {
  // The plan: what changes for each package, removes first, in name order within each kind.
  std::vector<Step> steps;
  std::set<std::string> named;
  for (const WantedPackage& w : wanted) {
    named.insert(w.name);
    Step s;
    s.name = w.name;
    const auto record = installed.find(w.name);
    const bool is_installed = record != installed.end();
    if (is_installed) s.from = record->second.version;
    if (!w.any_version) {
      if (!w.version) {
        if (is_installed) s.kind = Step::kRemove;
      } else {
        s.to = *w.version;
        s.wanted = &w;
        if (!is_installed) {
          s.kind = Step::kInstall;
        } else if (record->second.version != *w.version) {
          s.kind = Step::kUpdate;
        } else {
          // Already at the wanted version: clearing both fields makes this a plain keep, for which
          // no file is looked up and no sum compared.
          s.to.clear();
          s.wanted = nullptr;
        }
      }
    }
    // The version once the step is done, empty when the package will not be installed. A pin
    // already at it suffices only when the version stays: with a pin at 2, version 1 installed and
    // 2 wanted, the pin is set again after the update.
    const std::string after = s.kind == Step::kRemove ? std::string()
                              : !s.to.empty()         ? s.to
                                                      : s.from;
    const auto pin = pins.find(w.name);
    const bool pinned_after = pin != pins.end() && pin->second == after && s.to.empty();
    if (w.pinned && !after.empty()) {
      if (*w.pinned && !pinned_after) s.pin = "pin";
      if (!*w.pinned && pin != pins.end()) s.pin = "unpin";
    }
    if (s.kind != Step::kKeep || !s.pin.empty()) steps.push_back(std::move(s));
  }
  // Without `exact`, installed packages that the list does not name are left alone.
  if (settings.exact) {
    for (const auto& [name, record] : installed) {
      if (named.contains(name)) continue;
      Step s;
      s.kind = Step::kRemove;
      s.name = name;
      s.from = record.version;
      steps.push_back(std::move(s));
    }
  }
  // Keeps share rank 2 with installs, so pin-only steps stand among the installs by name. The sort
  // must come before `checked`, `fetched` and `provenance` are filled, which refer to steps by
  // index or address.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    const int ka = a.kind == Step::kRemove ? 0 : a.kind == Step::kUpdate ? 1 : 2;
    const int kb = b.kind == Step::kRemove ? 0 : b.kind == Step::kUpdate ? 1 : 2;
    return ka != kb ? ka < kb : a.name < b.name;
  });

  // The package files: offered by a repository at that version, else the wanted URL.
  std::vector<std::string> problems;
  const bool need_files = std::any_of(steps.begin(), steps.end(), [](const Step& s) {
    return s.kind == Step::kInstall || s.kind == Step::kUpdate;
  });
  // The repositories that require signatures have them checked as install and update do.
  PackageChecks checks = ZK_TRY(PackageChecks::create(options, settings.cache_dir));
  AvailableMap available;
  // The repositories are read only when a step needs a file, so a plan of removes and pin changes
  // does without them.
  if (need_files) {
    available = ZK_TRY(get_available_packages(options.repos, options.offline,
                                              options.unverified_ssl, checks.origins()));
  }
  for (Step& s : steps) {
    if (s.wanted == nullptr) continue;
    const std::string shown = s.name + "-" + s.to;
    const auto offered = available.find(s.name);
    std::optional<std::string> url;
    // A repository's offer wins over the wanted URL. That URL is the fallback when it is a web
    // address and `offline` is not set, or a path that exists; one containing "***" is not used.
    if (offered != available.end()) url = get_specific_version_url(offered->second, s.to);
    if (url) {
      s.ref = {s.name,
               s.to,
               *url,
               {},
               web_source(*url, offered->second),
               mirror_urls(*url, offered->second)};
    } else if (!s.wanted->url.empty() && !(options.offline && is_url(s.wanted->url)) &&
               (is_url(s.wanted->url) || path_exists(s.wanted->url, Links::kFollowed)) &&
               s.wanted->url.find("***") == std::string::npos) {
      s.ref = {s.name, s.to, s.wanted->url, {}, is_url(s.wanted->url) ? s.wanted->url : "", {}};
    } else {
      // Collected instead of returned at once, so the refusal lists the trouble of all steps
      // together.
      problems.push_back(shown + ": no repository offers it" +
                         (s.wanted->url.empty()
                              ? std::string()
                              : " and " + redact_url(s.wanted->url) + " cannot be used"));
    }
  }

  // The sums of the files that are here already: local ones, and web ones in the cache. With
  // `downloaded`, those of the files fetched since.
  std::vector<char> checked(steps.size(), 0);
  auto check_sums = [&](bool downloaded) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      if (checked[i] || s.wanted == nullptr || s.ref.url.empty()) continue;
      std::string file = downloaded ? s.ref.local_fn : std::string();
      if (file.empty() && !is_url(s.ref.url)) file = s.ref.url;
      // On the first call a web file that is not in the cache has nothing to compare and stays 0,
      // to be taken up after the download.
      if (file.empty() && !downloaded) {
        const std::string cached = settings.cache_dir + "/" + package_fn(s.name, s.to);
        if (path_exists(cached, Links::kFollowed)) file = cached;
      }
      if (file.empty()) continue;
      checked[i] = 1;
      if (s.wanted->sha256.empty()) {
        std::fprintf(stderr, "no SHA-256 is known for %s-%s; its file is not checked\n",
                     s.name.c_str(), s.to.c_str());
        continue;
      }
      const std::string sum = sum_of(file);
      if (sum != s.wanted->sha256) {
        checked[i] = 2;
        problems.push_back(s.name + "-" + s.to + ": " + file + " has SHA-256 " +
                           (sum.empty() ? std::string("unreadable") : sum) + ", expected " +
                           s.wanted->sha256);
      }
    }
  };
  // The plan, on standard output (standard error with --json).
  check_sums(false);
  if (steps.empty()) print_line("nothing to change");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string line = step_line(s);
    if (settings.dry_run && !s.ref.url.empty()) line += " from " + redact_url(s.ref.url);
    if (!s.pin.empty()) line += (line.empty() ? "" : ", then ") + s.pin + " " + s.name;
    print_line(settings.dry_run ? "dry run: " + line : line);
    if (!settings.dry_run || s.kind == Step::kKeep) continue;
    // What the change would do to the files, when its package file is at hand.
    const InstalledPackage* record = s.kind == Step::kInstall ? nullptr : &installed.at(s.name);
    // With no file found, or one whose sum differs, no file plan is shown; the reason is in
    // `problems` and comes with the refusal below.
    if (s.kind != Step::kRemove && (s.ref.url.empty() || checked[i] == 2)) continue;
    if (auto shown = print_package_plan(s.kind == Step::kRemove ? nullptr : &s.ref, s.name, record,
                                        options, settings.cache_dir, installed);
        !shown) {
      print_line("  refused: " + shown.error().message);
    }
  }

  auto refuse = [&]() {
    Error err = make_error("cannot " + settings.what + ": " + std::to_string(problems.size()) +
                           " package file" + (problems.size() == 1 ? " is" : "s are") +
                           " missing or different; nothing was changed");
    err.causes = problems;
    return fail(std::move(err));
  };
  // The JSON is written even when files are missing, with a null `url` for a step that has no
  // file, and the error is returned after it.
  if (settings.dry_run) {
    if (settings.json) write_plan_json(steps, std::cout);
    if (!problems.empty()) return refuse();
    return true;
  }
  if (!problems.empty()) return refuse();
  if (steps.empty()) {
    if (settings.json) write_plan_json(steps, std::cout);
    return false;
  }
  if (!options.yes) {
    // With --json the question goes to standard error, beside the other lines.
    const char default_answer = settings.what == "import" ? 'y' : 'n';
    const bool answer = options.no
                            ? false
                            : ZK_TRY(settings.json ? yes_no(default_answer, std::cin, std::cerr)
                                                   : yes_no(default_answer));
    if (!answer) return false;
  }

  std::vector<std::string> urls;
  std::vector<std::vector<std::string>> mirrors;
  // These are addresses into `steps`, and each downloaded file is matched to its step by index.
  // The three lists must grow together, and steps must not be added or reordered from here on.
  std::vector<Step*> fetched;
  for (Step& s : steps) {
    if (s.ref.url.empty()) continue;
    checks.before_download(s.ref);
    urls.push_back(s.ref.url);
    mirrors.push_back(s.ref.mirrors);
    fetched.push_back(&s);
  }
  const std::vector<std::string> local =
      ZK_TRY(download_packages(urls, tx->files().cache_dir, options.unverified_ssl, mirrors));
  for (std::size_t i = 0; i < fetched.size(); ++i) fetched[i]->ref.local_fn = local[i];
  // Every signature is checked before the first package is extracted (a failing cached copy may
  // be replaced by a fresh one, whose sum is then the one compared).
  std::map<const Step*, Provenance> provenance;
  for (Step* s : fetched) provenance[s] = ZK_TRY(checks.verify(s->ref));
  const auto provenance_of = [&](const Step& s) -> const Provenance* {
    const auto it = provenance.find(&s);
    return it == provenance.end() ? nullptr : &it->second;
  };
  check_sums(true);
  // The last refusal that leaves the installed packages as they were; from the loop below on, a
  // failure keeps the steps already done.
  if (!problems.empty()) return refuse();

  for (const Step& s : steps) {
    // An interrupt seen here ends the run between two steps, with the earlier ones done and no
    // JSON plan written.
    if (platform::interrupt_requested()) return fail(interrupted_error());
    switch (s.kind) {
      case Step::kRemove: {
        // A copy, since the remove takes this entry out of `installed`.
        const InstalledPackage record = installed.at(s.name);
        print_line("removing " + s.name + "-" + s.from);
        ZK_TRY_VOID(remove_package(s.name, record, options.prefix, installed, *tx));
        break;
      }
      case Step::kUpdate: {
        const InstalledPackage record = installed.at(s.name);
        ZK_TRY_VOID(
            update_package(s.ref, s.name, record, options, installed, *tx, provenance_of(s)));
        break;
      }
      case Step::kInstall:
        ZK_TRY_VOID(install_package(s.ref, options, installed, *tx, provenance_of(s)));
        break;
      case Step::kKeep:
        break;
    }
    // Reached only when the package change succeeded, so a failed one leaves the pin as it was.
    if (s.pin.empty()) continue;
    // Read after the change, so the pin gets the version now installed. For a kept package the
    // lookup finds a record because a pin change is planned only when `after` is not empty.
    const std::string version = installed.at(s.name).version;
    if (s.pin == "pin") {
      const auto old = pins.find(s.name);
      if (old != pins.end()) {
        // With a pin at 1 and version 2 now installed, the history gets unpin from 1, then pin to
        // 2. The order matters: rollback_wanted goes by the first of them and so sees that the
        // package was pinned.
        recorder->add({"unpin", s.name, old->second, {}, {}, {}, {}, {}});
      }
      pins[s.name] = version;
      recorder->add({"pin", s.name, {}, version, {}, {}, {}, {}});
    } else {
      // "unpin" is planned only for a name found in `pins`, so the entry exists; its version has
      // to be read before the erase.
      recorder->add({"unpin", s.name, pins.at(s.name), {}, {}, {}, {}, {}});
      pins.erase(s.name);
    }
  }
  if (settings.json) write_plan_json(steps, std::cout);
  return true;
}

}  // namespace zelkor
