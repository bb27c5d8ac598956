#pragma once
// Helpers shared by the tests of the batch run and the resize job: a small
// image file, what a folder holds, what one log line must look like, a guard
// that turns a hang into a failure, and the process's open files and
// resident memory.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "tests/imaging/testing.h"

namespace ornavel {

// A log line in a failure message: its tag, then its text.
inline void PrintTo(const OrnavelApp::LogLine& line, std::ostream* out) { *out << line.tag << " " << line.text; }

}  // namespace ornavel

namespace ornavel::testing {

// A smooth pattern of width x height in `format` written to `path` in the
// format its extension names, with `exif` where that format keeps it.
inline void write_image(const std::string& path, int width = 24, int height = 16,
                        imaging::PixelFormat format = {imaging::ColorModel::rgb, 8},
                        std::span<const std::uint8_t> exif = {}) {
  imaging::write_image(path, imaging::testing::pattern_image(width, height, format), exif);
}

// The ok line of a written file: "✓  {name}  →  {width}×{height}px  →  {out_name}".
inline std::string ok_line(const std::string& name, long long width, long long height, const std::string& out_name) {
  return "\u2713  " + name + "  \u2192  " + std::to_string(width) + "\u00d7" + std::to_string(height) +
         "px  \u2192  " + out_name;
}

// The names in `folder`, sorted, hidden ones (the writer's temporary
// files) included, as the program's UTF-8 holds them: on Windows a lone
// surrogate as the three bytes of its code point.
std::set<std::string> listing(const std::filesystem::path& folder);

// Checks that `line` is the err line of the file named `name`: the ballot X,
// the name, and a description that says something (containing `words`).
inline void expect_err_line(const OrnavelApp::LogLine& line, const std::string& name, const std::string& words = "") {
  const std::string prefix = "\u2717  " + name + ": ";
  EXPECT_EQ(line.tag, "err") << line.text;
  EXPECT_EQ(line.text.rfind(prefix, 0), 0u) << "have \"" << line.text << "\", want it to start \"" << prefix << "\"";
  const std::string description = line.text.size() > prefix.size() ? line.text.substr(prefix.size()) : "";
  EXPECT_NE(description.find_first_not_of(" \t\n"), std::string::npos) << "no description in \"" << line.text << "\"";
  EXPECT_NE(line.text.find(words), std::string::npos)
      << "have \"" << line.text << "\", want it to contain \"" << words << "\"";
}

// While one is alive, a case that takes longer than `seconds` ends the test
// process with the case's label on standard error, so that a decoder caught
// in a loop fails the test instead of stalling the whole run. The bound is
// far above any case's time: it tells a hang, it measures no speed. A
// watcher thread waits for the guard's end rather than an alarm signal,
// which Windows does not have.
class HangGuard {
 public:
  HangGuard(const std::string& label, unsigned seconds)
      : watcher_([this, label, seconds] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
          std::fprintf(stderr, "hang: no outcome within the guard's time for %s\n", label.c_str());
          std::fflush(stderr);
          std::_Exit(3);
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    watcher_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watcher_;  // Last: it starts once the members it waits on exist.
};

// The process's own state, read the way each system offers it
// (hostile_linux.cpp, hostile_windows.cpp).

// The open files of this process, by descriptor and what it leads to.
// Windows lists a process's handles, not its files, and a batch's own
// handles (threads, events) come and go: there the set is always empty.
std::set<std::string> open_files();

// AddressSanitizer keeps freed memory in quarantine and shadows every
// allocation, and ThreadSanitizer shadows every access, so resident sizes in
// such a build say nothing about ours.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentSizeMeaningful = false;
#else
inline constexpr bool kResidentSizeMeaningful = true;
#endif
#else
inline constexpr bool kResidentSizeMeaningful = true;
#endif

long long resident_bytes();
// The peak since the last reset_peak_resident().
long long peak_resident_bytes();
// Starts a new peak from the present resident size; false where the system
// cannot (Linux before 4.0, Windows).
bool reset_peak_resident();
// Hands the allocator's free memory back to the system, so that a resident
// size counts what is still held.
void release_free_memory();
// Writes every file's data out to disk, so that no later sync of one file
// waits for them; Windows has no such call, and there it does nothing.
void write_out_all_files();

// Names the two runs of a test suite parameterised on the suffix flag.
inline std::string suffix_run_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WithSuffix" : "WrittenOver";
}

}  // namespace ornavel::testing
