/*
 * Implements the oracle helpers: scratch folders, log lines with their times removed, raw float64
 * and byte files, shell commands, python scripts, ffprobe fields and libebur128 figures. A test
 * writes its inputs into a TempDir, runs an external program through run_command or run_python,
 * then reads results back with read_f64 or take_planar_f64 or parses the printed text. The file
 * helpers throw std::runtime_error when they fail. A command's failure shows only in its exit code
 * and merged output; ffprobe_stream also records it as a test failure.
 */
#include "support/oracle.hpp"

#include <ebur128.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace morva::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morva-test-XXXXXX").string();
  // mkdtemp fills in the X's of the buffer in place and creates a folder under that unique name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const TempDir& TempDir::for_the_process() {
  // Neither the folders nor their list is ever freed, so nothing here is destroyed under a running worker.
  static std::mutex& lock = *new std::mutex;
  static std::vector<std::string>& folders = *new std::vector<std::string>;
  // A child forked from this process (a death test) that exits leaves them to the process that made them.
  static const pid_t maker = ::getpid();
  // This runs once, on the first call, through the thread-safe initialisation of a local static.
  // The exit handler takes the same lock as the calls that add folders.
  static const bool registered = [] {
    std::atexit([] {
      if (::getpid() != maker) return;
      const std::scoped_lock held(lock);
      for (const std::string& folder : folders) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      }
    });
    return true;
  }();
  (void)registered;
  // The folder object is allocated and never deleted, so its destructor never removes the folder;
  // only the exit handler does. The lock guards only the list, not the creation of the folder.
  const TempDir* made = new TempDir;
  const std::scoped_lock held(lock);
  folders.push_back(made->path().string());
  return *made;
}

std::vector<std::string> untimed_lines(const std::string& log) {
  constexpr std::size_t kDecimals = 3;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> lines;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    const std::size_t space = line.find(' ');
    const std::size_t close = line.find("] ");
    // The first space must come before the first "] ". A line like "[tag] a b" has its space after
    // the bracket, so it stays untouched.
    if (line.starts_with('[') && space != std::string::npos && close != std::string::npos && space < close) {
      const std::string_view time = std::string_view(line).substr(space + 1, close - space - 1);
      const std::size_t point = time.find('.');
      // Take "[tag 1765650000.123] text": the time is the 14 characters in between, and the point
      // sits at 10, with 10 + 1 + 3 = 14. Erasing from the space up to the bracket then leaves
      // "[tag] text". Times such as "12.34" or ".123" fail this check.
      const bool well_formed = point != std::string_view::npos && point > 0 && time.size() == point + 1 + kDecimals &&
                               std::all_of(time.begin(), time.begin() + static_cast<std::ptrdiff_t>(point), is_digit) &&
                               std::all_of(time.begin() + static_cast<std::ptrdiff_t>(point) + 1, time.end(), is_digit);
      if (well_formed) line.erase(space, close - space);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void write_f64(const std::filesystem::path& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary);
  // Writes the doubles' in-memory bytes, so the file's byte order is the host's.
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<double> read_f64(const std::filesystem::path& path) {
  std::vector<unsigned char> bytes = read_bytes(path);
  // A trailing part shorter than one double is ignored, so 20 bytes give 2 values.
  std::vector<double> values(bytes.size() / sizeof(double));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(values.size() * sizeof(double)),
            reinterpret_cast<unsigned char*>(values.data()));
  return values;
}

std::vector<std::vector<double>> take_planar_f64(const std::filesystem::path& path, std::size_t channels) {
  const std::vector<double> interleaved = read_f64(path);
  // The file is removed only after a successful read; if read_bytes throws, the file stays.
  std::filesystem::remove(path);
  std::vector<std::vector<double>> planar(channels);
  // Sample i goes to channel i mod channels. An incomplete last frame leaves the earlier channels
  // one value longer: 5 values over 2 channels give 3 and 2.
  for (std::size_t i = 0; i < interleaved.size(); ++i) planar[i % channels].push_back(interleaved[i]);
  return planar;
}

void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

CommandResult run_command(const std::string& command_line) {
  CommandResult result;
  // popen runs the line through the shell, and 2>&1 merges standard error into the same pipe.
  FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), got);
  const int status = pclose(pipe);
  // exit_code stays −1 when popen fails or when the child ends by a signal rather than a normal
  // exit.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CommandResult run_python(const std::string& script, const std::vector<std::string>& args) {
  TempDir dir;
  const auto script_path = dir / "oracle.py";
  {
    std::ofstream out(script_path);
    out << script;
  }
  std::string command = std::string(MORVA_TEST_PYTHON) + " " + shell_quote(script_path.string());
  for (const auto& arg : args) command += " " + shell_quote(arg);
  return run_command(command);
}

bool have_program(const std::string& name) {
  return run_command("command -v " + shell_quote(name) + " >/dev/null").exit_code == 0;
}

std::vector<double> parse_numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> values;
  double v = 0;
  while (in >> v) values.push_back(v);
  return values;
}

std::map<std::string, std::string> ffprobe_stream(const std::filesystem::path& path) {
  const auto result = run_command(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels,bit_rate "
      "-of default=noprint_wrappers=1 " +
      shell_quote(path.string()));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < result.output.size()) {
    // For a last line without a newline, find returns npos; the min turns that into the text's
    // end, so the line is still read.
    const std::size_t end = std::min(result.output.find('\n', at), result.output.size());
    const std::string line = result.output.substr(at, end - at);
    if (const auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  return fields;
}

Ebur128Figures ebur128_measure(const std::vector<std::vector<double>>& channels, double sample_rate) {
  Ebur128Figures figures;
  if (channels.empty()) return figures;
  // The frame count comes from the first channel, and each channel is read for that many samples.
  const std::size_t n = channels.front().size();
  ebur128_state* state = ebur128_init(static_cast<unsigned>(channels.size()), static_cast<unsigned long>(sample_rate),
                                      EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
  if (state == nullptr) return figures;
  std::vector<double> interleaved(n * channels.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
  }
  ebur128_add_frames_double(state, interleaved.data(), n);
  double value = 0.0;
  // A call that fails, or that gives a non-finite value, leaves its figure empty.
  if (ebur128_loudness_global(state, &value) == EBUR128_SUCCESS && std::isfinite(value)) figures.integrated = value;
  if (ebur128_loudness_range(state, &value) == EBUR128_SUCCESS && std::isfinite(value)) figures.range = value;
  double peak = 0.0;
  bool any = false;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    if (ebur128_true_peak(state, static_cast<unsigned>(c), &value) == EBUR128_SUCCESS) {
      peak = std::max(peak, value);
      any = true;
    }
  }
  // The highest linear peak over the channels is converted to dB: 0.5 gives about −6.02 dBTP, and
  // a zero peak gives −200 instead of minus infinity.
  if (any) figures.true_peak_db = peak > 0.0 ? 20.0 * std::log10(peak) : -200.0;
  ebur128_destroy(&state);
  return figures;
}

}  // namespace morva::test
