#pragma once
// Helpers shared by the tests of the batch run and the resize job: a small
// image file, what a folder holds, what one log line must look like, a guard
// that turns a hang into a failure, and the process's open files and
// resident memory.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "tests/imaging/testing.h"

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
// files) included.
inline std::set<std::string> listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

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
// far above any case's time: it tells a hang, it measures no speed.
class HangGuard {
 public:
  HangGuard(const std::string& label, unsigned seconds) {
    std::strncpy(label_, label.c_str(), sizeof label_ - 1);
    label_[sizeof label_ - 1] = '\0';
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    alarm(seconds);
  }
  ~HangGuard() { alarm(0); }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  static void on_alarm(int) {
    static const char what[] = "hang: no outcome within the guard's time for ";
    [[maybe_unused]] ssize_t ignored = write(2, what, sizeof what - 1);
    ignored = write(2, label_, std::strlen(label_));
    ignored = write(2, "\n", 1);
    _exit(3);
  }
  static inline char label_[256] = {};
};

// The open file descriptors of this process, by number and what they lead to.
inline std::set<std::string> open_files() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    fds.insert(entry.path().filename().string() + " -> " + target.string());
  }
  return fds;
}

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

// One "VmXxx:" field of /proc/self/status, in bytes.
inline long long status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long long kib = 0;
  while (in >> key) {
    if (key == field) {
      in >> kib;
      return kib * 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}
inline long long resident_bytes() { return status_bytes("VmRSS:"); }
// The peak since the last reset_peak_resident().
inline long long peak_resident_bytes() { return status_bytes("VmHWM:"); }
// Starts a new peak from the present resident size (Linux 4.0 and later).
inline bool reset_peak_resident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// Names the two runs of a test suite parameterised on the suffix flag.
inline std::string suffix_run_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WithSuffix" : "WrittenOver";
}

}  // namespace ornavel::testing
