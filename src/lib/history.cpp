/*
 * Reads, prints and extends a log of package changes kept as one JSON object a line. parse_history
 * turns text into entries and sets aside the lines parse_entry refuses, so one bad line does not
 * hide the others. HistoryRecorder keeps the text read at open and, on add, writes that text plus
 * its own single entry again, so the run's line grows while older lines stay byte for byte.
 * put_entry serves both the compact lines of the file and the indented JSON document. origin_of
 * searches the same entries before it falls back to a cached package file.
 */
#include "history.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <ostream>

#include "console.h"
#include "files.h"
#include "query.h"
#include "text.h"
#include "urls.h"

namespace zelkor {
namespace {

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An empty text is written as null, which get_text reads back as empty, so an entry survives the
// round trip through the file. The length is passed on, so a NUL inside the text does not cut it
// short.
template <class W>
void put_text(W& w, const char* key, const std::string& value) {
  w.Key(key);
  if (value.empty()) {
    w.Null();
  } else {
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  }
}

// The writer type is a parameter because history_entry_line needs compact output that stays on one
// line, while write_history_json wants it indented. The keys here must match those parse_entry
// looks up.
template <class W>
void put_entry(W& w, const HistoryEntry& e) {
  w.StartObject();
  w.Key("number");
  w.Uint64(e.number);
  w.Key("t");
  w.Double(e.t);
  put_text(w, "time", e.time);
  put_text(w, "command", e.command);
  w.Key("changes");
  w.StartArray();
  for (const HistoryChange& c : e.changes) {
    w.StartObject();
    put_text(w, "op", c.op);
    put_text(w, "name", c.name);
    put_text(w, "from", c.from);
    put_text(w, "to", c.to);
    put_text(w, "from_url", c.from_url);
    put_text(w, "to_url", c.to_url);
    put_text(w, "from_sha256", c.from_sha256);
    put_text(w, "to_sha256", c.to_sha256);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// A member that is a text or null (read as empty); false when it is something else.
bool get_text(const rapidjson::Value& object, const char* key, std::string& out) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd() || it->value.IsNull()) {
    out.clear();
    return true;
  }
  if (!it->value.IsString()) return false;
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

// The entry of one line, or why it is none.
Result<HistoryEntry> parse_entry(std::string_view line) {
  rapidjson::Document doc;
  doc.Parse(line.data(), line.size());
  if (doc.HasParseError()) {
    // The parse error offset counts bytes from 0, so an error at the very first byte is shown as
    // column 1.
    return fail(std::string("not valid JSON at column ") +
                std::to_string(doc.GetErrorOffset() + 1) + ": " +
                rapidjson::GetParseError_En(doc.GetParseError()));
  }
  if (!doc.IsObject()) return fail("not a JSON object");
  HistoryEntry e;
  const auto number = doc.FindMember("number");
  if (number == doc.MemberEnd() || !number->value.IsUint64() || number->value.GetUint64() == 0) {
    return fail("no entry number");
  }
  e.number = number->value.GetUint64();
  const auto t = doc.FindMember("t");
  // A missing or non-numeric "t" leaves the default 0 and does not damage the line; only the
  // number and the list of changes are required members.
  if (t != doc.MemberEnd() && t->value.IsNumber()) e.t = t->value.GetDouble();
  if (!get_text(doc, "time", e.time) || !get_text(doc, "command", e.command)) {
    return fail("time or command is not a text");
  }
  const auto changes = doc.FindMember("changes");
  if (changes == doc.MemberEnd() || !changes->value.IsArray()) return fail("no list of changes");
  for (const rapidjson::Value& c : changes->value.GetArray()) {
    HistoryChange change;
    if (!c.IsObject() || !get_text(c, "op", change.op) || !get_text(c, "name", change.name) ||
        !get_text(c, "from", change.from) || !get_text(c, "to", change.to) ||
        !get_text(c, "from_url", change.from_url) || !get_text(c, "to_url", change.to_url) ||
        !get_text(c, "from_sha256", change.from_sha256) ||
        !get_text(c, "to_sha256", change.to_sha256)) {
      return fail("a change that is not an object of texts");
    }
    const std::string& op = change.op;
    // Which versions a change must carry follows from its kind. An empty() that equals its flag is
    // a mismatch: an "install" has from = false, so an empty `from` passes (false against true)
    // and "1.0-1" there is refused (false against false). An unknown kind sets neither flag.
    const bool from = op == "update" || op == "remove" || op == "unpin";
    const bool to = op == "install" || op == "update" || op == "pin";
    if ((!from && !to) || change.name.empty() || from == change.from.empty() ||
        to == change.to.empty()) {
      return fail("a change of an unknown kind or without its versions");
    }
    e.changes.push_back(std::move(change));
  }
  return e;
}

std::string short_sum(const std::string& sha256) { return sha256.empty() ? "unknown" : sha256; }

// Masking comes first, so the need for quotes is judged on the text that is really stored. An
// empty word becomes "" to stay visible, and say "hi" becomes "say \"hi\"". A backslash is doubled
// only inside a quoted word.
std::string quoted_word(const std::string& word) {
  const std::string masked = redact_urls(word);
  if (!masked.empty() && masked.find_first_of(" \t\"'") == std::string::npos) return masked;
  std::string out = "\"";
  for (char c : masked) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

History parse_history(std::string text) {
  History h;
  h.text = std::move(text);
  // The view must be taken from h.text after the move; `text` no longer holds the content by then.
  const std::string_view all = h.text;
  if (!is_valid_utf8(all)) {
    h.unwritable = "it is not valid UTF-8 text";
  } else if (!all.empty() && all.back() != '\n') {
    // Adding after an unfinished line would join the new entry to it and spoil both, so such a
    // file is only read.
    h.unwritable = "its last line is not finished";
  }
  std::size_t start = 0;
  std::size_t line_no = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    // Blank lines are counted before they are skipped, so the number in a damaged line's report
    // matches what an editor shows.
    ++line_no;
    std::string_view line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty()) continue;
    auto entry = parse_entry(line);
    if (!entry) {
      // Numbers must rise strictly among the accepted entries. After 4 and 5, a second 5 is
      // reported as damaged and a 7 is accepted, since gaps are allowed. open relies on this when
      // it takes the last number plus one.
      h.damaged.push_back({line_no, entry.error().message});
    } else if (!h.entries.empty() && entry->number <= h.entries.back().number) {
      h.damaged.push_back({line_no, "entry number " + std::to_string(entry->number) +
                                        " does not follow " +
                                        std::to_string(h.entries.back().number)});
    } else {
      h.entries.push_back(std::move(*entry));
    }
  }
  return h;
}

History read_history(const std::string& path) {
  if (!path_exists(path)) return {};
  auto text = read_text_file(path);
  if (text) return parse_history(std::move(*text));
  // read_text_file fails for bytes that are not UTF-8 too: read what can be read.
  History h;
  // The reason in `unwritable` is what keeps the recorder from replacing a file whose content is
  // not held in `text`.
  h.unwritable = "it cannot be read (" + text.error().message + ")";
  return h;
}

std::string history_entry_line(const HistoryEntry& entry) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  put_entry(w, entry);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string describe_change(const HistoryChange& c) {
  if (c.op == "update") return "update " + c.name + " " + c.from + " -> " + c.to;
  // Exactly one side is set for the other kinds: `to` for install and pin, `from` for remove and
  // unpin.
  return c.op + " " + c.name + "-" + (c.to.empty() ? c.from : c.to);
}

void print_history(const History& history, std::ostream& out) {
  for (const HistoryEntry& e : history.entries) {
    out << e.number << "  " << e.time << "  " << e.command << '\n';
    for (const HistoryChange& c : e.changes) {
      out << "  " << describe_change(c);
      if (c.op == "update") {
        out << "  sha256 " << short_sum(c.from_sha256) << " -> " << short_sum(c.to_sha256);
      } else if (c.op == "install" || c.op == "remove") {
        out << "  sha256 " << short_sum(c.op == "install" ? c.to_sha256 : c.from_sha256);
      }
      out << '\n';
    }
  }
}

Result<void> write_history_json(const History& history, std::ostream& out) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  w.SetIndent(' ', 2);
  w.StartArray();
  for (const HistoryEntry& e : history.entries) put_entry(w, e);
  w.EndArray();
  out << buffer.GetString() << '\n';
  return finish_output(out);
}

std::string history_command_line(const std::vector<std::string>& words) {
  std::string line = "zelkor";
  for (const std::string& word : words) line += " " + quoted_word(word);
  return line;
}

std::optional<Origin> origin_of(const std::string& name, const std::string& version,
                                const std::vector<HistoryEntry>& entries,
                                const std::string& cache_dir) {
  // Both loops run backwards, so the latest matching change wins when a version was installed more
  // than once. A change without a checksum is passed over in favour of an older one that has it.
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    for (auto c = e->changes.rbegin(); c != e->changes.rend(); ++c) {
      if (c->name == name && (c->op == "install" || c->op == "update") && c->to == version &&
          !c->to_sha256.empty()) {
        return Origin{c->to_url, c->to_sha256};
      }
    }
  }
  const std::string cached = cache_dir + "/" + name + "-" + version + ".zelkor.zip";
  if (!path_exists(cached, Links::kFollowed)) return std::nullopt;
  auto sum = get_sha256_sum(cached);
  if (!sum) return std::nullopt;
  return Origin{cached, *sum};
}

HistoryRecorder HistoryRecorder::open(const RootFiles& files, std::string command) {
  HistoryRecorder r;
  r.files_ = files;
  r.history_ = read_history(files.history);
  r.on_ = r.history_.unwritable.empty();
  if (!r.on_) {
    std::fprintf(stderr,
                 "the history file %s cannot be added to: %s; this run's changes are not "
                 "recorded. Move it away (rename it) to start a new history\n",
                 files.history.c_str(), r.history_.unwritable.c_str());
    std::fflush(stderr);
  }
  r.entry_.command = std::move(command);
  // The run's number is fixed here, while the entry reaches the file only with the first change; a
  // run that changes nothing leaves no line.
  r.entry_.number = r.history_.entries.empty() ? 1 : r.history_.entries.back().number + 1;
  return r;
}

void HistoryRecorder::add(HistoryChange change, bool recovered) {
  if (!on_) return;
  if (recovered) {
    // A run killed after its history was written but before its journal was removed: the
    // change is in its entry already.
    const std::vector<HistoryChange>* last = nullptr;
    // Before this run has an entry, the change to compare with ends the newest entry of the file;
    // afterwards it ends the run's own entry.
    if (entry_added_ && !entry_.changes.empty()) last = &entry_.changes;
    if (!entry_added_ && !history_.entries.empty()) last = &history_.entries.back().changes;
    if (last != nullptr && !last->empty() && last->back() == change) return;
  }
  if (!entry_added_) {
    entry_.t = seconds_now();
    entry_.time = format_local_time(entry_.t).value_or("");
  }
  entry_.changes.push_back(std::move(change));
  // history_.text stays as it was read, so the run's line is replaced and not repeated: after two
  // changes the file holds the old text and one line with both.
  const std::string text = history_.text + history_entry_line(entry_) + "\n";
  if (auto ok = replace_file_durably(files_.history, text); !ok) {
    std::fprintf(stderr, "the history file %s was not written: %s\n", files_.history.c_str(),
                 ok.error().message.c_str());
    std::fflush(stderr);
    on_ = false;
    // Takes the change back out, so entry_ again matches the last state that was written.
    entry_.changes.pop_back();
    return;
  }
  if (entry_added_) {
    // Keeps entries() in step with the file, but only after the write has succeeded.
    history_.entries.back() = entry_;
  } else {
    history_.entries.push_back(entry_);
    entry_added_ = true;
  }
}

}  // namespace zelkor
