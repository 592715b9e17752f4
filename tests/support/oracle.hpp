#pragma once
// Independent oracles: libebur128, and external programs (python3 with numpy/scipy, sox, ffmpeg, flac)
// reading files the test writes into a scratch folder.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

// A scratch folder removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // A scratch folder for the rest of the process, removed from the disk as the process exits but never
  // destroyed: a worker still running then may hold one of its paths.
  static const TempDir& for_the_process();

 private:
  std::filesystem::path path_;
};

// The lines of a diagnostics log with the time field taken out: "[tag 1765650000.123] text" becomes
// "[tag] text"; a line without a well-formed time (digits, a point, three digits) stays as it is.
std::vector<std::string> untimed_lines(const std::string& log);

// Raw little-endian float64 files, the exchange format with python and sox/ffmpeg.
void write_f64(const std::filesystem::path& path, const std::vector<double>& values);
std::vector<double> read_f64(const std::filesystem::path& path);
// An interleaved float64 file of `channels` channels as planar lists; the file is removed once read.
std::vector<std::vector<double>> take_planar_f64(const std::filesystem::path& path, std::size_t channels);
void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> read_bytes(const std::filesystem::path& path);

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};
CommandResult run_command(const std::string& command_line);
// Quotes a path or word for the shell.
std::string shell_quote(const std::string& text);
// Runs a python3 script (with numpy and scipy available) with the given arguments.
CommandResult run_python(const std::string& script, const std::vector<std::string>& args = {});
bool have_program(const std::string& name);
// Every number in a text an oracle printed, in order.
std::vector<double> parse_numbers(const std::string& text);

// What ffprobe says of a file's first audio stream (codec_name, sample_rate, channels, bit_rate), as
// key=value pairs.
std::map<std::string, std::string> ffprobe_stream(const std::filesystem::path& path);

// libebur128 on planar channels (interleaved for it here).
struct Ebur128Figures {
  std::optional<double> integrated;
  std::optional<double> range;
  std::optional<double> true_peak_db;  // highest over the channels, in dBTP
};
Ebur128Figures ebur128_measure(const std::vector<std::vector<double>>& channels, double sample_rate);

}  // namespace morva::test
