/*
 * Formats diagnostic lines as a tag, an optional wall-clock time and the text, adds a newline when
 * one is missing, and writes each line to standard error, flushing after it.
 */
#include "app/engine/diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace morva {
namespace {

// One fwrite per line keeps lines from different threads whole.
void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string with_newline(std::string_view text) {
  std::string line(text);
  // An empty text still gives one line, "\n"; a text already ending in a newline gets none added.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

double now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) return 0.0;
  // Whole seconds and the nanosecond remainder are converted apart, so the large count does not
  // round the fraction away: 1'500'000'000 ns gives 1 + 0.5 = 1.5.
  return static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

void log_event(std::string_view tag, std::string_view text) {
  write_line(with_newline(fmt::format("[{} {:.3f}] {}", tag, now_seconds(), text)));
}

void log_untimed(std::string_view tag, std::string_view text) {
  write_line(with_newline(fmt::format("[{}] {}", tag, text)));
}

void log_plain(std::string_view text) { write_line(with_newline(text)); }

}  // namespace morva
