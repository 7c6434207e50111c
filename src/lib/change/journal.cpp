// The journal: the plan of the package being changed, written before the first change and read
// back by the run that finishes it.

#include "journal.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "files.h"
#include "installed_json.h"
#include "paths.h"
#include "platform/platform.h"
#include "record_log.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using Kind = Action::Kind;

using platform::FilePtr;

// ---- the journal -----------------------------------------------------------------------------
//
// The journal is root dir + "/journal.json", present only while a package is being changed. It is
// written whole (to a temporary name, flushed to disk, then renamed into place) before the first
// change to the prefix dir, and removed once the package's record is on disk. Its lines, each one
// JSON value:
//   1. {"format":"zelkor-journal","version":1,"op":"install"|"update"|"remove",
//       "prefix":"<prefix dir>","extraction_dir":"<dir the new files come from>",
//       "old_name":"..","old_version":"..","new_name":"..","new_version":"..","actions":<count>,
//       "run":["<package as the run was given it>",...]}   ("run" optional: what the run was
//       asked to change, so that the run that finishes it can say what was left undone)
//   2. {"record":<the record to store, as in the record log>} with, for an install or update,
//      "provenance":<the entry of the provenance record, see provenance.h> after it
//   3. one line per action, in order: [<kind letter>,"<relative path>","<side suffix>",<flags>]
//      with kind M (make dir), P (place), K (keep aside), D (delete), R (remove dir),
//      W (warn: missing), S (skip), and flags 1 = keep_existing, 2 = is_dir, 4 = whole,
//      8 = covered; a T (touch: the file in place gets the new file's times) line has a fifth
//      value, those times in seconds since the epoch. A journal holding T lines has version 2,
//      so that a program that does not know them refuses it plainly. In version 3 a P line may
//      have a fifth value, the extracted file's path below the extraction dir when it is not
//      the relative path, and an M line a fifth value, the times in seconds since the epoch
//      that the directory gets when no copy of it was extracted.
// Every action can be carried out again after it was done (the executor's replay, see
// change/execute.h), so the journal needs no progress marks: a run that died is finished by
// running its plan again from the start.

constexpr int kJournalVersion = 1;
constexpr int kJournalVersionWithTouch = 2;
constexpr int kJournalVersionWithSources = 3;

// The letter that stands for each kind of action in a journal line.
constexpr std::pair<Kind, char> kKindLetters[] = {
    {Kind::kMakeDir, 'M'},   {Kind::kPlace, 'P'},   {Kind::kKeep, 'K'}, {Kind::kDelete, 'D'},
    {Kind::kRemoveDir, 'R'}, {Kind::kMissing, 'W'}, {Kind::kSkip, 'S'}, {Kind::kTouch, 'T'},
};

char kind_letter(Kind kind) {
  for (const auto& [k, letter] : kKindLetters) {
    if (k == kind) return letter;
  }
  return '?';
}

std::optional<Kind> letter_kind(char c) {
  for (const auto& [kind, letter] : kKindLetters) {
    if (letter == c) return kind;
  }
  return std::nullopt;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void put(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}
}  // namespace

const char* op_word(Operation op) {
  switch (op) {
    case Operation::kInstall:
      return "install";
    case Operation::kUpdate:
      return "update";
    case Operation::kRemove:
      return "remove";
  }
  return "?";
}

// "install of foo-1.0-1", "update of foo-1.0-1 to foo-1.1-1", "remove of foo-1.0-1".
std::string describe(const Plan& plan) {
  std::string out = std::string(op_word(plan.op)) + " of ";
  if (plan.op == Operation::kInstall) return out + plan.new_name + "-" + plan.new_version;
  out += plan.old_name + "-" + plan.old_version;
  if (plan.op == Operation::kUpdate) out += " to " + plan.new_name + "-" + plan.new_version;
  return out;
}

std::string journal_text(const JournalRef& j) {
  std::string text;
  {
    rapidjson::StringBuffer b;
    Writer w(b);
    w.StartObject();
    put(w, "format", "zelkor-journal");
    bool touches = false;
    bool sources = false;
    for (const Action& a : j.plan.actions) {
      touches = touches || a.kind == Kind::kTouch;
      sources = sources || !a.source.empty() || a.timed;
    }
    w.Key("version");
    w.Int(sources   ? kJournalVersionWithSources
          : touches ? kJournalVersionWithTouch
                    : kJournalVersion);
    put(w, "op", op_word(j.plan.op));
    put(w, "prefix", j.prefix);
    put(w, "extraction_dir", j.extraction_dir);
    put(w, "old_name", j.plan.old_name);
    put(w, "old_version", j.plan.old_version);
    put(w, "new_name", j.plan.new_name);
    put(w, "new_version", j.plan.new_version);
    w.Key("actions");
    w.Uint64(j.plan.actions.size());
    if (j.run != nullptr && !j.run->empty()) {
      w.Key("run");
      w.StartArray();
      for (const std::string& name : *j.run) {
        w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
      }
      w.EndArray();
    }
    w.EndObject();
    text.append(b.GetString(), b.GetSize());
  }
  text += "\n{\"record\":" + record_to_json(j.plan.record);
  if (j.plan.provenance) text += ",\"provenance\":" + provenance_to_json(*j.plan.provenance);
  text += "}\n";
  // One buffer and writer for every action line: a writer takes one value, then starts again.
  rapidjson::StringBuffer b;
  Writer w(b);
  for (const Action& a : j.plan.actions) {
    w.Reset(b);
    w.StartArray();
    const char letter = kind_letter(a.kind);
    w.String(&letter, 1);
    w.String(a.path.data(), static_cast<rapidjson::SizeType>(a.path.size()));
    w.String(a.side.data(), static_cast<rapidjson::SizeType>(a.side.size()));
    w.Int((a.keep_existing ? 1 : 0) | (a.is_dir ? 2 : 0) | (a.whole ? 4 : 0) | (a.covered ? 8 : 0));
    if (a.kind == Kind::kTouch || (a.kind == Kind::kMakeDir && a.timed)) w.Int64(a.time);
    if (a.kind == Kind::kPlace && !a.source.empty()) {
      w.String(a.source.data(), static_cast<rapidjson::SizeType>(a.source.size()));
    }
    w.EndArray();
    b.Put('\n');
  }
  text.append(b.GetString(), b.GetSize());
  return text;
}

Result<void> write_journal(const std::string& path, const JournalRef& j) {
  return replace_file_durably(path, journal_text(j));
}

static std::string member(const rapidjson::Value& v, const char* key, bool& ok) {
  const auto it = v.FindMember(key);
  if (it == v.MemberEnd() || !it->value.IsString()) {
    ok = false;
    return {};
  }
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

Result<Journal> parse_journal(const std::string& text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return fail("it ends in the middle of a line");
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  if (lines.size() < 2) return fail("it is too short");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (installed_json::nested_too_deeply(lines[i])) {
      return fail("its line " + std::to_string(i + 1) + " nests values deeper than " +
                  std::to_string(installed_json::kMaxDepth) + " levels");
    }
  }
  rapidjson::Document head;
  head.Parse(lines[0].data(), lines[0].size());
  bool ok = !head.HasParseError() && head.IsObject();
  if (ok && (member(head, "format", ok) != "zelkor-journal" || !head.HasMember("version") ||
             !head["version"].IsInt())) {
    return fail("it is not a journal of this program");
  }
  if (!ok) return fail("its first line is damaged");
  const int version = head["version"].GetInt();
  if (version != kJournalVersion && version != kJournalVersionWithTouch &&
      version != kJournalVersionWithSources) {
    return fail("it has format version " + std::to_string(head["version"].GetInt()) +
                ", which this version of the program does not know");
  }
  Journal j;
  const std::string op = member(head, "op", ok);
  if (op == "install") {
    j.plan.op = Operation::kInstall;
  } else if (op == "update") {
    j.plan.op = Operation::kUpdate;
  } else if (op == "remove") {
    j.plan.op = Operation::kRemove;
  } else {
    ok = false;
  }
  j.prefix = member(head, "prefix", ok);
  j.extraction_dir = member(head, "extraction_dir", ok);
  j.plan.old_name = member(head, "old_name", ok);
  j.plan.old_version = member(head, "old_version", ok);
  j.plan.new_name = member(head, "new_name", ok);
  j.plan.new_version = member(head, "new_version", ok);
  if (const auto run = head.FindMember("run"); ok && run != head.MemberEnd()) {
    if (!run->value.IsArray()) {
      ok = false;
    } else {
      for (const auto& name : run->value.GetArray()) {
        if (!name.IsString()) {
          ok = false;
          break;
        }
        j.run.emplace_back(name.GetString(), name.GetStringLength());
      }
    }
  }
  const auto count = head.FindMember("actions");
  if (!ok || count == head.MemberEnd() || !count->value.IsUint64() ||
      count->value.GetUint64() != lines.size() - 2) {
    return fail("its first line is damaged or it is incomplete");
  }
  rapidjson::Document rec;
  rec.Parse<rapidjson::kParseFullPrecisionFlag>(lines[1].data(), lines[1].size());
  if (rec.HasParseError() || !rec.IsObject() || !rec.HasMember("record")) {
    return fail("its record line is damaged");
  }
  {
    rapidjson::StringBuffer b;
    Writer w(b);
    rec["record"].Accept(w);
    auto record = record_from_json(std::string_view(b.GetString(), b.GetSize()));
    if (!record) return fail("its record is damaged: " + record.error().message);
    j.plan.record = std::move(*record);
  }
  if (const auto p = rec.FindMember("provenance"); p != rec.MemberEnd()) {
    rapidjson::StringBuffer b;
    Writer w(b);
    p->value.Accept(w);
    auto provenance = provenance_from_json(std::string_view(b.GetString(), b.GetSize()));
    if (!provenance) return fail("its provenance is damaged: " + provenance.error().message);
    j.plan.provenance = std::move(*provenance);
  }
  j.plan.actions.reserve(lines.size() - 2);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    rapidjson::Document a;
    a.Parse(lines[i].data(), lines[i].size());
    if (a.HasParseError() || !a.IsArray() || a.Size() < 4 || !a[0].IsString() ||
        a[0].GetStringLength() != 1 || !a[1].IsString() || !a[2].IsString() || !a[3].IsInt()) {
      return fail("its line " + std::to_string(i + 1) + " is damaged");
    }
    const auto kind = letter_kind(a[0].GetString()[0]);
    const bool touch = kind == Kind::kTouch;
    // The fifth value: a touch's times (always), a directory's times or a file's source.
    const bool timed = kind == Kind::kMakeDir && a.Size() == 5;
    const bool sourced = kind == Kind::kPlace && a.Size() == 5;
    const bool fifth_ok = touch || timed ? a.Size() == 5 && a[4].IsInt64()
                          : sourced      ? a[4].IsString() && a[4].GetStringLength() > 0
                                         : a.Size() == 4;
    if (!kind || (touch && version < kJournalVersionWithTouch) ||
        ((timed || sourced) && version < kJournalVersionWithSources) || !fifth_ok) {
      return fail("its line " + std::to_string(i + 1) + " is damaged");
    }
    const std::string_view path(a[1].GetString(), a[1].GetStringLength());
    const std::string_view side(a[2].GetString(), a[2].GetStringLength());
    std::string_view named = path;
    const char* problem = installed_json::outside_prefix(path);
    if (problem == nullptr && sourced) {
      named = std::string_view(a[4].GetString(), a[4].GetStringLength());
      problem = installed_json::outside_prefix(named);
    }
    if (problem != nullptr) {
      return fail("its line " + std::to_string(i + 1) + ": the path " + std::string(named) + " " +
                  problem + ": refused, a change only touches paths below its prefix dir");
    }
    if (!side.empty() && side != ".zelkor_new" && side != ".zelkor_save" &&
        side != ".zelkor_backup") {
      return fail("its line " + std::to_string(i + 1) + ": the side suffix " + std::string(side) +
                  " is not one this program uses: refused");
    }
    Action action;
    action.kind = *kind;
    action.path.assign(a[1].GetString(), a[1].GetStringLength());
    action.side.assign(a[2].GetString(), a[2].GetStringLength());
    action.keep_existing = (a[3].GetInt() & 1) != 0;
    action.is_dir = (a[3].GetInt() & 2) != 0;
    action.whole = (a[3].GetInt() & 4) != 0;
    action.covered = (a[3].GetInt() & 8) != 0;
    if (touch || timed) action.time = a[4].GetInt64();
    action.timed = timed;
    if (sourced) action.source.assign(a[4].GetString(), a[4].GetStringLength());
    j.plan.actions.push_back(std::move(action));
  }
  return j;
}

Result<std::optional<std::string>> read_journal_file(const std::string& path) {
  std::error_code ec;
  FilePtr file(platform::open_file(to_path(path), "rb", ec));
  if (!file) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return fail_call("open", {path}, ec);
  }
  std::string text;
  if (!platform::read_rest(file.get(), text)) return fail_call("read", {path}, last_stdio_error());
  return text;
}

Result<void> remove_journal(const std::string& path) {
  std::error_code ec;
  fs::remove(to_path(path), ec);
  if (ec) return fail_call("remove", {path}, ec);
  return {};
}
}  // namespace zelkor
