/*
 * Builds small real image files for tests: a binary PPM colour ramp made in memory, a JPEG made by
 * running cjpeg on that ramp, and an 8-bit grey PNG written by a python script. The two encoder
 * helpers work in a scratch folder that is removed on return, so they read their output back
 * before returning. A failed command is recorded as a test failure, and read_bytes then throws if
 * the output file was never made.
 */
#include "support/images.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/oracle.hpp"

namespace morva::test {

std::vector<unsigned char> ppm_image(std::uint32_t width, std::uint32_t height) {
  const std::string header = fmt::format("P6\n{} {}\n255\n", width, height);
  std::vector<unsigned char> bytes(header.begin(), header.end());
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      bytes.insert(bytes.end(), {static_cast<unsigned char>(x * 7), static_cast<unsigned char>(y * 5), 128});
  return bytes;
}

std::vector<unsigned char> cjpeg_image(std::uint32_t width, std::uint32_t height, bool progressive) {
  TempDir dir;
  write_bytes(dir / "in.ppm", ppm_image(width, height));
  const auto r =
      run_command(fmt::format("cjpeg -quality 90 {} -outfile {} {}", progressive ? "-progressive" : "",
                              shell_quote((dir / "out.jpg").string()), shell_quote((dir / "in.ppm").string())));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return read_bytes(dir / "out.jpg");
}

std::vector<unsigned char> python_png(std::uint32_t width, std::uint32_t height) {
  TempDir dir;
  const auto r = run_python(R"(
import struct, sys, zlib
w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
rows = b"".join(b"\x00" + bytes((x * 3 + y) & 255 for x in range(w)) for y in range(h))
data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(out, "wb").write(data)
)",
                            {std::to_string(width), std::to_string(height), (dir / "a.png").string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return read_bytes(dir / "a.png");
}

}  // namespace morva::test
