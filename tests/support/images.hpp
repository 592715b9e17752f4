#pragma once
// Real image files made by independent encoders, for the cover tests.
#include <cstdint>
#include <vector>

namespace morva::test {

// A binary PPM of a colour ramp, the input cjpeg reads.
std::vector<unsigned char> ppm_image(std::uint32_t width, std::uint32_t height);
// libjpeg's encoder: baseline (SOF0), or progressive (SOF2). The caller checks have_program("cjpeg").
std::vector<unsigned char> cjpeg_image(std::uint32_t width, std::uint32_t height, bool progressive);
// A whole 8-bit grey PNG written by python's zlib, chunk by chunk with their CRCs.
std::vector<unsigned char> python_png(std::uint32_t width, std::uint32_t height);

}  // namespace morva::test
