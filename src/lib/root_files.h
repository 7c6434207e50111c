#pragma once

// The files of the root dir, named in one place.

#include <string>

namespace zelkor {

/// Where zelkor keeps its state: every path below the root dir.
struct RootFiles {
  std::string root;        // the root dir
  std::string db;          // installed.json
  std::string cache_dir;   // downloaded packages
  std::string tmp_dir;     // where extraction dirs are made
  std::string repos_file;  // repos.txt
  std::string log;         // zelkor.log
  std::string lock;        // held by the changing run
  std::string journal;     // the plan of the package being changed
  std::string pins;        // the packages held at their version
  std::string history;     // one line per changing run
  std::string provenance;  // where each installed package came from
  std::string leftovers;   // side files of deletions that could not be deleted yet

  /// The files of the root dir `root_dir`.
  static RootFiles in(const std::string& root_dir) {
    return {root_dir,
            root_dir + "/installed.json",
            root_dir + "/cache",
            root_dir + "/tmp",
            root_dir + "/repos.txt",
            root_dir + "/zelkor.log",
            root_dir + "/zelkor.lock",
            root_dir + "/journal.json",
            root_dir + "/pins.txt",
            root_dir + "/history.jsonl",
            root_dir + "/provenance.json",
            root_dir + "/leftovers.txt"};
  }
};

}  // namespace zelkor
