// Shows a group of three download bars driven from three threads, with a line printed through
// the suspended print half-way, for checking by eye (or under tmux) what a terminal shows.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"

int main() {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kSize = 3 * 1024 * 1024;
  constexpr std::uint64_t kChunk = 64 * 1024;

  auto group = zelkor::BarGroup::create();
  std::vector<zelkor::Bar> bars;
  for (int i = 1; i <= 3; ++i) {
    bars.push_back(group->add(zelkor::make_progress_bar(
        0, "demo" + std::to_string(i) + "-1.0-1.zelkor.zip", zelkor::kDownloadTemplate)));
  }

  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&, i] {
      zelkor::Bar& bar = bars[i];
      bar->enable_steady_tick(200ms);
      std::this_thread::sleep_for(100ms * i);
      bar->set_length(kSize);
      bar->reset_eta();
      for (std::uint64_t done = 0; done < kSize; done += kChunk) {
        bar->inc(kChunk);
        if (i == 1 && done == kSize / 2) {
          bar->println("note: printed while the bars are shown");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 15 * i));
      }
      bar->finish();
    });
  }
  for (auto& worker : workers) worker.join();
  // The separator line the operations write after a finished group.
  std::cerr << '\n';
  std::cout << "demo finished" << std::endl;
  return 0;
}
