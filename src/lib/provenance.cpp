/*
 * Keeps the origin of installed packages in one JSON file and answers questions about it from a
 * map in memory. load_provenance turns the file into a ProvenanceMap, save_provenance writes a map
 * back whole, and change_provenance joins the two for one package change. Writing and reading
 * entries both run over the table kFields, so a single entry's text and the file share one entry
 * format. The prefix checks rest on find_provenance, which hides an entry about another version,
 * and on same_prefix. Nothing is cached between calls: each function works with the path or the
 * map it is handed.
 */
#include "provenance.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>

#include "files.h"
#include "names.h"
#include "paths.h"

namespace zelkor {

namespace {

// The file is one JSON object:
//   {"format":"zelkor-provenance","version":1,"packages":{"<name>":<entry>,...}}
// and each entry {"version","repository","file","sha256","key_id","trusted_comment","prefix"},
// all strings; key_id and trusted_comment are empty for a package that was not verified.
constexpr const char* kFormat = "zelkor-provenance";
// load_provenance accepts this number alone, so raising it makes every record already on disk
// unreadable unless the loader learns the older one too.
constexpr int kVersion = 1;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The one list of an entry's keys, in the order they are written. entry_from requires each of
// them, so adding a key here makes it refuse entries that were written without it.
constexpr std::pair<const char*, std::string Provenance::*> kFields[] = {
    {"version", &Provenance::version}, {"repository", &Provenance::repository},
    {"file", &Provenance::file},       {"sha256", &Provenance::sha256},
    {"key_id", &Provenance::key_id},   {"trusted_comment", &Provenance::trusted_comment},
    {"prefix", &Provenance::prefix},
};

void put_entry(Writer& w, const Provenance& p) {
  w.StartObject();
  for (const auto& [key, field] : kFields) {
    w.Key(key);
    const std::string& value = p.*field;
    // The length is passed along, so a value with a NUL character inside is written whole;
    // entry_from reads it back by length as well.
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  }
  w.EndObject();
}

Result<Provenance> entry_from(const rapidjson::Value& v) {
  if (!v.IsObject()) return fail("an entry is not an object");
  Provenance p;
  for (const auto& [key, field] : kFields) {
    const auto it = v.FindMember(key);
    // An empty string passes, as an unsigned package's key_id has; a missing key, null or a number
    // does not.
    if (it == v.MemberEnd() || !it->value.IsString()) {
      return fail(std::string("an entry has no text ") + key);
    }
    (p.*field).assign(it->value.GetString(), it->value.GetStringLength());
  }
  return p;
}

// Works on the text alone: no link is resolved and a relative prefix stays relative. "/opt/./zk//"
// becomes "/opt/zk/" and then loses its last separator. "/" is kept by the size test and "C:/" by
// the colon test, since "C:" would mean another directory.
std::string normal_prefix(const std::string& prefix) {
  std::string text = as_unix_path(to_path(prefix).lexically_normal());
  while (text.size() > 1 && text.back() == '/' && text[text.size() - 2] != ':') text.pop_back();
  return text;
}

}  // namespace

std::string provenance_to_json(const Provenance& p) {
  rapidjson::StringBuffer b;
  Writer w(b);
  put_entry(w, p);
  return std::string(b.GetString(), b.GetSize());
}

Result<Provenance> provenance_from_json(std::string_view text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) return fail("it is not JSON");
  // Valid JSON of another kind, such as a list, is turned down by entry_from.
  return entry_from(doc);
}

Result<ProvenanceMap> load_provenance(const std::string& path) {
  // Only a missing file counts as an empty record. A file that exists but cannot be read or parsed
  // is an error, so that change_provenance never replaces it with a nearly empty one.
  if (!path_exists(path, Links::kFollowed)) return ProvenanceMap{};
  const std::string text = ZK_TRY(read_text_file(path));
  const auto damaged = [&](std::string_view why) {
    return fail("the provenance record " + path + " cannot be read (" + std::string(why) +
                "); moving it away makes zelkor forget where the installed packages came from");
  };
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  // The object test must come before the FindMember calls below, which RapidJSON allows on objects
  // only.
  if (doc.HasParseError() || !doc.IsObject()) return damaged("it is not a JSON object");
  const auto format = doc.FindMember("format");
  const auto version = doc.FindMember("version");
  const auto packages = doc.FindMember("packages");
  if (format == doc.MemberEnd() || !format->value.IsString() ||
      std::string_view(format->value.GetString()) != kFormat) {
    return damaged("it is not a provenance record of this program");
  }
  if (version == doc.MemberEnd() || !version->value.IsInt() ||
      version->value.GetInt() != kVersion) {
    return damaged("its format version is not one this program knows");
  }
  if (packages == doc.MemberEnd() || !packages->value.IsObject()) {
    return damaged("it has no packages");
  }
  ProvenanceMap map;
  for (const auto& m : packages->value.GetObject()) {
    auto entry = entry_from(m.value);
    if (!entry) return damaged(entry.error().message);
    // emplace keeps the first entry if a name occurs twice in the file.
    map.emplace(std::string(m.name.GetString(), m.name.GetStringLength()), std::move(*entry));
  }
  return map;
}

Result<void> save_provenance(const std::string& path, const ProvenanceMap& map) {
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  w.Key("format");
  w.String(kFormat);
  w.Key("version");
  w.Int(kVersion);
  w.Key("packages");
  w.StartObject();
  for (const auto& [name, p] : map) {
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    put_entry(w, p);
  }
  w.EndObject();
  w.EndObject();
  std::string text(b.GetString(), b.GetSize());
  text += '\n';
  return replace_file_durably(path, text);
}

Result<void> change_provenance(const std::string& path, const std::string& erase,
                               const std::string& set, const std::optional<Provenance>& p) {
  ProvenanceMap map = ZK_TRY(load_provenance(path));
  const ProvenanceMap before = map;
  // The erasure comes first, so when `erase` and `set` are the same name the new entry survives.
  if (!erase.empty()) map.erase(erase);
  if (!set.empty()) {
    if (p) {
      map.insert_or_assign(set, *p);
    } else {
      map.erase(set);
    }
  }
  if (map == before) return {};
  return save_provenance(path, map);
}

const Provenance* find_provenance(const ProvenanceMap& map, const std::string& name,
                                  const std::string& version) {
  const auto it = map.find(name);
  if (it == map.end() || it->second.version != version) return nullptr;
  // Points into `map`: good until that entry is erased or the map is gone.
  return &it->second;
}

bool same_prefix(const std::string& a, const std::string& b) {
  return normal_prefix(a) == normal_prefix(b);
}

Result<void> check_prefix(const ProvenanceMap& map, const std::string& name,
                          const std::string& version, const std::string& prefix) {
  const Provenance* p = find_provenance(map, name, version);
  if (p == nullptr || p->prefix.empty() || same_prefix(p->prefix, prefix)) return {};
  return fail("package " + name + " was installed under " + p->prefix + "; run with --prefix " +
              p->prefix);
}

Result<void> check_prefixes(const ProvenanceMap& map, const InstalledMap& installed,
                            const std::vector<std::string>& specs, const std::string& prefix) {
  for (const std::string& spec : specs) {
    const std::string name = split_package_name_version(spec).first;
    const auto it = installed.find(name);
    // The version handed on is the installed one, not the one in the spec, because the remembered
    // prefix belongs to what is installed. The first mismatch ends the loop with its error.
    if (it != installed.end()) ZK_TRY_VOID(check_prefix(map, name, it->second.version, prefix));
  }
  return {};
}

std::vector<std::string> names_under_prefix(const ProvenanceMap& map, const InstalledMap& installed,
                                            const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& [name, package] : installed) {
    // A failed check only means "remembered under another prefix" here, so its message is dropped.
    if (check_prefix(map, name, package.version, prefix)) names.push_back(name);
  }
  return names;
}

}  // namespace zelkor
