// The JSON answers of the query commands (--json): one document each, written through one
// buffered RapidJSON writer.

#include <rapidjson/prettywriter.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "query.h"
#include "text.h"
#include "urls.h"
#include "verify.h"

namespace zelkor {
namespace {

// --- JSON ---------------------------------------------------------------------------------

// A RapidJSON output stream that collects the document in 64 KiB pieces for `out`.
class BufferedOut {
 public:
  using Ch = char;
  // The reserve matches the flush limit: Put empties the buffer as soon as it holds kSize bytes,
  // so the string does not have to grow past its first allocation. `out` is kept by reference and
  // must outlive this object.
  explicit BufferedOut(std::ostream& out) : out_(out) { buffer_.reserve(kSize); }
  // RapidJSON hands over the document one character at a time through this call. The 65536th
  // buffered byte triggers the write, so a document of 65537 bytes goes out as one full piece and
  // a rest of one byte that waits for the next Flush.
  void Put(char c) {
    buffer_.push_back(c);
    if (buffer_.size() >= kSize) Flush();
  }
  // Hands the buffered bytes to the ostream without flushing that stream itself. No destructor
  // does this, so a caller that skips the last Flush loses the tail. A failed write is not
  // reported here; it stays in the state of `out_`, where finish_output finds it.
  void Flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  std::ostream& out_;
  std::string buffer_;
};

using Writer = rapidjson::PrettyWriter<BufferedOut>;

// Text as a JSON string; a byte that is not part of valid UTF-8 becomes U+FFFD, since a JSON
// document is Unicode text.
void put_string(Writer& w, std::string_view text) {
  // RapidJSON's writer does not validate UTF-8 by default, so bad bytes would pass straight into
  // the document. Valid text, the usual case, is written without a copy.
  if (is_valid_utf8(text)) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  std::string fixed;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text.substr(i));
    // A length of 0 marks a byte that starts no valid sequence. Stepping over just that byte keeps
    // the loop moving and lets the next byte be judged afresh: the bytes 61 FF 62 become "a",
    // U+FFFD, "b". The replacement is lossy, so two different names can look alike in the output.
    if (n == 0) {
      append_utf8(fixed, 0xFFFD);
      ++i;
    } else {
      fixed.append(text.substr(i, n));
      i += n;
    }
  }
  w.String(fixed.data(), static_cast<rapidjson::SizeType>(fixed.size()));
}

// Keys skip the UTF-8 repair of put_string and must be valid, NUL-terminated text. Exactly one
// value has to follow each key before the next key or the end of the object.
void put_key(Writer& w, const char* key) { w.Key(key); }

// A member whose value is a text.
void put_field(Writer& w, const char* key, std::string_view text) {
  put_key(w, key);
  put_string(w, text);
}

// An absent text becomes null, while a present but empty one stays "", so a reader can tell the
// two apart.
void put_optional_string(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    put_string(w, *text);
  } else {
    w.Null();
  }
}

void put_time(Writer& w, const std::optional<double>& t) {
  // JSON has no notation for NaN or infinity, and RapidJSON's Double refuses them without writing
  // a value, which would leave the key before it dangling.
  if (t && std::isfinite(*t)) {
    w.Double(*t);
  } else {
    w.Null();
  }
}

void put_string_list(Writer& w, const std::vector<std::string>& items) {
  w.StartArray();
  for (const auto& item : items) put_string(w, item);
  w.EndArray();
}

// An array with one object a member of `items`, its members written by `fields(item)`.
template <class Items, class Fields>
void put_objects(Writer& w, const Items& items, Fields&& fields) {
  // `fields` runs between the start and end of each object, so it must write complete key and
  // value pairs and nothing else. It may call put_objects again for a nested list. Empty `items`
  // gives [].
  w.StartArray();
  for (const auto& item : items) {
    w.StartObject();
    fields(item);
    w.EndObject();
  }
  w.EndArray();
}

// `body` must write exactly one root value. Write errors are not checked along the way;
// finish_output turns a failed `out` into the returned error once everything has been handed over.
template <class Body>
Result<void> write_json(std::ostream& out, Body&& body) {
  BufferedOut stream(out);
  Writer w(stream);
  w.SetIndent(' ', 2);
  body(w);
  // The line break bypasses the writer because the root value is already closed. It lands in the
  // buffer after anything the writer flushed, so the Flush below is needed even for a small
  // document.
  stream.Put('\n');
  stream.Flush();
  return finish_output(out);
}

}  // namespace

Result<void> write_installed_list_json(const InstalledMap& installed, std::ostream& out) {
  // Sorting pointers gives output in name order, whatever order the map iterates in, without
  // copying whole records. They stay valid because the map is not changed here.
  std::vector<const InstalledMap::value_type*> entries;
  entries.reserve(installed.size());
  for (const auto& entry : installed) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return write_json(out, [&](Writer& w) {
    w.StartArray();
    for (const auto* entry : entries) {
      w.StartObject();
      put_field(w, "name", entry->first);
      put_field(w, "version", entry->second.version);
      put_key(w, "t");
      put_time(w, entry->second.t);
      w.EndObject();
    }
    w.EndArray();
  });
}

Result<void> write_available_json(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::ostream& out) {
  return write_json(out, [&](Writer& w) {
    w.StartArray();
    for (const auto& [name, version] : pairs) {
      w.StartObject();
      put_field(w, "name", name);
      put_key(w, "version");
      // An empty version string means there is none to show: the pair ("foo", "") is written with
      // "version": null.
      put_optional_string(w, version.empty() ? std::nullopt : std::optional(version));
      w.EndObject();
    }
    w.EndArray();
  });
}

Result<void> write_infos_json(const std::vector<PackageInfo>& infos, std::ostream& out) {
  return write_json(out, [&](Writer& w) {
    put_objects(w, infos, [&](const PackageInfo& info) {
      put_field(w, "name", info.name);
      put_key(w, "installed");
      // A package that is not installed keeps the "installed" key with null, and the offered
      // versions below are still written, so each object has the same top-level keys.
      if (!info.installed) {
        w.Null();
      } else {
        const InstalledInfo& i = *info.installed;
        w.StartObject();
        put_field(w, "version", i.version);
        put_key(w, "t");
        put_time(w, i.t);
        put_key(w, "time");
        // "t" and "time" can be null separately: a finite `t` that format_local_time cannot show
        // still appears as a number.
        put_optional_string(w, i.t ? format_local_time(*i.t) : std::nullopt);
        put_key(w, "files");
        w.Uint64(i.files);
        put_key(w, "directories");
        w.Uint64(i.directories);
        put_key(w, "size");
        w.Uint64(i.size);
        put_key(w, "backup");
        // A missing backup list is null, whereas a recorded list without entries is [].
        if (i.backup) {
          put_string_list(w, *i.backup);
        } else {
          w.Null();
        }
        put_key(w, "pinned");
        put_optional_string(w, i.pinned);
        put_key(w, "provenance");
        if (!i.provenance) {
          w.Null();
        } else {
          const Provenance& p = *i.provenance;
          // Turns an empty field into null. "file" and "sha256" below do not go through it, so
          // they stay strings even when empty.
          const auto text_or_null = [](const std::string& s) {
            return s.empty() ? std::nullopt : std::optional<std::string>(s);
          };
          w.StartObject();
          put_key(w, "prefix");
          put_optional_string(w, text_or_null(p.prefix));
          put_key(w, "repository");
          put_optional_string(w, text_or_null(p.repository));
          put_field(w, "file", p.file);
          put_field(w, "sha256", p.sha256);
          put_key(w, "key_id");
          put_optional_string(w, text_or_null(p.key_id));
          put_key(w, "trusted_comment");
          // Whether there is a comment depends on the key id, not on the comment's own text: with
          // a key id an empty comment is written as "", and without one the member is null
          // whatever trusted_comment holds.
          put_optional_string(
              w, p.key_id.empty() ? std::nullopt : std::optional<std::string>(p.trusted_comment));
          w.EndObject();
        }
        w.EndObject();
      }
      put_key(w, "offered");
      put_string_list(w, info.offered);
      put_key(w, "newest");
      put_optional_string(w, info.newest);
      put_key(w, "url");
      // The document carries what redact_url returns, not the stored URL. The updates and search
      // documents do the same, and a new URL member should follow suit.
      put_optional_string(
          w, info.newest_url ? std::optional(redact_url(*info.newest_url)) : std::nullopt);
    });
  });
}

Result<void> write_files_json(const std::vector<PackageFiles>& files, std::ostream& out) {
  return write_json(out, [&](Writer& w) {
    put_objects(w, files, [&](const PackageFiles& f) {
      put_field(w, "name", f.name);
      // `package` must be set, and the installed map it points into must still be alive and
      // unchanged while this runs.
      put_field(w, "version", f.package->version);
      put_key(w, "entries");
      put_objects(w, f.package->md5sums, [&](const auto& entry) {
        const auto& [path, sum] = entry;
        put_field(w, "path", path);
        put_key(w, "md5");
        put_optional_string(w, sum.text());
      });
    });
  });
}

Result<void> write_owners_json(const std::vector<PathOwners>& owners, std::ostream& out) {
  return write_json(out, [&](Writer& w) {
    put_objects(w, owners, [&](const PathOwners& o) {
      put_field(w, "path", o.path);
      put_field(w, "relative", o.relative);
      put_key(w, "owners");
      // A path without owners keeps its object and gets an empty "owners" array, where the text
      // output prints "not owned".
      put_objects(w, o.owners, [&](const auto& owner) {
        put_field(w, "name", owner.first);
        put_field(w, "version", owner.second);
      });
    });
  });
}

Result<void> write_updates_json(const std::vector<UpdateOffer>& updates, std::ostream& out) {
  return write_json(out, [&](Writer& w) {
    put_objects(w, updates, [&](const UpdateOffer& u) {
      put_field(w, "name", u.name);
      put_field(w, "installed", u.installed);
      put_field(w, "newest", u.newest);
      put_field(w, "url", redact_url(u.url));
      put_key(w, "pinned");
      // Pinned packages are listed along with the others; the flag lets a reader tell which of
      // them update would leave alone.
      w.Bool(u.pinned);
    });
  });
}

Result<void> write_search_json(const std::vector<SearchHit>& hits, std::ostream& out) {
  return write_json(out, [&](Writer& w) {
    put_objects(w, hits, [&](const SearchHit& h) {
      put_field(w, "name", h.name);
      put_field(w, "newest", h.newest);
      put_field(w, "url", redact_url(h.url));
    });
  });
}

Result<void> write_problems_json(const std::vector<CheckProblem>& problems, std::ostream& out) {
  return write_json(out, [&](Writer& w) {
    put_objects(w, problems, [&](const CheckProblem& p) {
      put_field(w, "package", p.package);
      put_field(w, "problem", p.problem);
      put_field(w, "path", p.path);
    });
  });
}

Result<void> write_untracked_json(const std::vector<std::string>& paths, std::ostream& out) {
  return write_json(out, [&](Writer& w) {
    // Each path is wrapped in an object with one member, so the document has the same
    // array-of-objects shape as the others here.
    put_objects(w, paths, [&](const std::string& path) { put_field(w, "path", path); });
  });
}

Result<void> check_packages_json(const std::vector<std::string>& specs,
                                 const InstalledMap& installed, const std::string& prefix,
                                 std::ostream& out) {
  std::vector<CheckProblem> problems;
  // The result is kept instead of returned at once, because a failure that comes with collected
  // problems still has a document to write.
  auto checked = check_packages(specs, installed, prefix, out, &problems);
  // Without problems a failure is a specification that is not installed: no answer to write.
  if (!checked && problems.empty()) return checked;
  // If writing fails, that error is returned and hides the outcome of the check. Otherwise the
  // outcome is returned after the full document, which is [] when the check found nothing.
  ZK_TRY_VOID(write_problems_json(problems, out));
  return checked;
}

Result<void> show_untracked_json(const std::vector<std::string>& paths,
                                 const InstalledMap& installed, const std::string& prefix,
                                 std::ostream& out) {
  std::vector<std::string> found;
  // The walk finishes and fills `found` before the document is begun, so a failure returns here
  // with no half-written JSON.
  ZK_TRY_VOID(show_untracked(paths, installed, prefix, out, &found));
  return write_untracked_json(found, out);
}

}  // namespace zelkor
