#include "record_log.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "installed_json.h"
#include "paths.h"
#include "platform/platform.h"

namespace zelkor {
namespace {

// Format of the record log, one JSON object a line, applied in file order:
//   {"erase":"old-name","set":"new-name","record":{"t":1700000000.5,"version":"1.0-1",
//    "md5sums":{"dir":null,"dir/file":"<32 hex digits>"},"backup":null}}
// "erase" and "set" are each optional ("set" comes with "record"); erase is applied first.
// Applying a line twice gives the same map, so the log may be replayed over an installed.json
// that already holds some of its lines. A last line without its line break was cut short by a
// crash while it was written, before the package counted as done, and is ignored.

using platform::FilePtr;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void write_record(Writer& w, const InstalledPackage& record) {
  w.StartObject();
  w.Key("t");
  if (record.t) {
    w.Double(*record.t);
  } else {
    w.Null();
  }
  w.Key("version");
  w.String(record.version.data(), static_cast<rapidjson::SizeType>(record.version.size()));
  w.Key("md5sums");
  w.StartObject();
  for (const auto& [path, sum] : record.md5sums) {
    w.Key(path.data(), static_cast<rapidjson::SizeType>(path.size()));
    if (sum) {
      const std::string text = sum.hex();
      w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    } else {
      w.Null();
    }
  }
  w.EndObject();
  w.Key("backup");
  if (record.backup) {
    w.StartArray();
    for (const auto& entry : *record.backup) {
      w.String(entry.data(), static_cast<rapidjson::SizeType>(entry.size()));
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string as_string(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

Result<InstalledPackage> read_record(const rapidjson::Value& v) {
  if (!v.IsObject()) return fail("a record is not an object");
  InstalledPackage record;
  const auto t = v.FindMember("t");
  if (t != v.MemberEnd() && !t->value.IsNull()) {
    if (!t->value.IsNumber()) return fail("\"t\" is not a number");
    record.t = t->value.GetDouble();
  }
  const auto version = v.FindMember("version");
  if (version == v.MemberEnd() || !version->value.IsString()) {
    return fail("\"version\" is missing or not a string");
  }
  record.version = as_string(version->value);
  const auto sums = v.FindMember("md5sums");
  if (sums == v.MemberEnd() || !sums->value.IsObject()) {
    return fail("\"md5sums\" is missing or not an object");
  }
  record.md5sums.reserve(sums->value.MemberCount());
  for (const auto& m : sums->value.GetObject()) {
    const std::string_view path(m.name.GetString(), m.name.GetStringLength());
    if (const char* problem = installed_json::outside_prefix(path)) {
      return fail("recorded path " + std::string(path) + " " + problem +
                  ": refused, remove and update only touch paths below the prefix dir");
    }
    if (m.value.IsNull()) {
      record.md5sums.insert_or_assign(as_string(m.name), std::nullopt);
    } else if (m.value.IsString()) {
      record.md5sums.insert_or_assign(as_string(m.name), as_string(m.value));
    } else {
      return fail("a sum is neither a string nor null");
    }
  }
  const auto backup = v.FindMember("backup");
  if (backup != v.MemberEnd() && !backup->value.IsNull()) {
    if (!backup->value.IsArray()) return fail("\"backup\" is not a list");
    std::vector<std::string> entries;
    for (const auto& e : backup->value.GetArray()) {
      if (!e.IsString()) return fail("a backup entry is not a string");
      entries.push_back(as_string(e));
    }
    record.backup = std::move(entries);
  }
  return record;
}

// Applies one line of the log to `map`.
Result<void> apply_line(std::string_view line, InstalledMap& map) {
  if (installed_json::nested_too_deeply(line)) {
    return fail("values nested deeper than " + std::to_string(installed_json::kMaxDepth) +
                " levels");
  }
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(line.data(), line.size());
  if (doc.HasParseError()) return fail(rapidjson::GetParseError_En(doc.GetParseError()));
  if (!doc.IsObject()) return fail("a change is not an object");
  const auto erase = doc.FindMember("erase");
  const auto set = doc.FindMember("set");
  const auto record = doc.FindMember("record");
  if (erase != doc.MemberEnd()) {
    if (!erase->value.IsString()) return fail("\"erase\" is not a string");
    map.erase(as_string(erase->value));
  }
  if (set != doc.MemberEnd()) {
    if (!set->value.IsString() || record == doc.MemberEnd()) {
      return fail("\"set\" is not a string or has no record");
    }
    auto parsed = ZK_TRY(read_record(record->value));
    map.insert_or_assign(as_string(set->value), std::move(parsed));
  }
  return {};
}

Result<void> replay(std::FILE* file, const std::string& path, InstalledMap& map) {
  std::string text;
  if (!platform::read_rest(file, text)) return fail_call("read", {path}, last_stdio_error());
  std::size_t start = 0;
  std::size_t line_number = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a torn last line, or the end
    ++line_number;
    auto applied = apply_line(std::string_view(text).substr(start, end - start), map);
    if (!applied) {
      return fail(path + ": line " + std::to_string(line_number) + ": " +
                  applied.error().message +
                  "; it holds packages finished since installed.json was written: repair it, or "
                  "move it away to drop those changes");
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string record_log_path(const std::string& db_path) {
  const std::size_t slash = db_path.find_last_of('/');
  return (slash == std::string::npos ? std::string() : db_path.substr(0, slash + 1)) +
         "installed.changes";
}

Result<InstalledMap> load_installed_map(const std::string& db_path) {
  const std::string log_path = record_log_path(db_path);
  // The log is opened before installed.json is read: a run that writes installed.json drops the
  // log only after the new installed.json is in place, so whichever pair this reads is whole.
  std::error_code ec;
  FilePtr log(platform::open_file(to_path(log_path), "rb", ec));
  if (!log && ec != std::errc::no_such_file_or_directory) {
    return fail_call("open", {log_path}, ec);
  }
  auto map = ZK_TRY(get_installed_packages(db_path));
  if (log) ZK_TRY_VOID(replay(log.get(), log_path, map));
  return map;
}

Result<void> append_record_change(const std::string& db_path, std::string_view erase,
                                  std::string_view set, const InstalledPackage* record) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  if (!erase.empty()) {
    w.Key("erase");
    w.String(erase.data(), static_cast<rapidjson::SizeType>(erase.size()));
  }
  if (!set.empty() && record != nullptr) {
    w.Key("set");
    w.String(set.data(), static_cast<rapidjson::SizeType>(set.size()));
    w.Key("record");
    write_record(w, *record);
  }
  w.EndObject();
  std::string line(buffer.GetString(), buffer.GetSize());
  line += '\n';

  const std::string path = record_log_path(db_path);
  // A log this line starts is on disk only once the root dir's entry for it is.
  const bool creates = !platform::file_facts(to_path(path));
  std::error_code ec;
  FilePtr file(platform::open_file(to_path(path), "ab", ec));
  if (!file) return fail_call("open", {path}, ec);
  if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size() ||
      std::fflush(file.get()) != 0) {
    return fail_call("write", {path}, last_stdio_error());
  }
  if (auto err = platform::sync_file(file.get())) return fail_call("fsync", {path}, err);
  if (std::fclose(file.release()) != 0) {
    return fail_call("close", {path}, last_stdio_error());
  }
  if (creates) {
    const std::filesystem::path dir = to_path(path).parent_path();
    if (auto err = platform::sync_dir(dir)) return fail_call("fsync", {to_utf8(dir)}, err);
  }
  return {};
}

Result<void> save_installed_map(const InstalledMap& map, const std::string& db_path) {
  ZK_TRY_VOID(save_installed_packages(map, db_path));
  const std::string log_path = record_log_path(db_path);
  std::error_code ec;
  std::filesystem::remove(to_path(log_path), ec);
  // Left behind, the log is harmless: replaying it over the new installed.json, which holds all
  // its changes, gives that same map.
  if (ec) spdlog::warn("failed to remove {}: {}", log_path, platform::error_message(ec));
  return {};
}

std::string record_to_json(const InstalledPackage& record) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  write_record(w, record);
  return std::string(buffer.GetString(), buffer.GetSize());
}

Result<InstalledPackage> record_from_json(std::string_view text) {
  if (installed_json::nested_too_deeply(text)) {
    return fail("values nested deeper than " + std::to_string(installed_json::kMaxDepth) +
                " levels");
  }
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (doc.HasParseError()) return fail(rapidjson::GetParseError_En(doc.GetParseError()));
  return read_record(doc);
}

}  // namespace zelkor
