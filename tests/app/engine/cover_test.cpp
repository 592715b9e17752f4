/*
 * Checks the cover helpers against hand-built and real encoded images. cover_mime_type judges only
 * the leading bytes. image_size reads a PNG's IHDR fields, or walks a JPEG's marker segments by
 * their stated lengths until it reaches a start-of-frame header. artwork_notes words the size and
 * square advisories. load_cover_bytes reads a file and refuses with sentences that name it. The
 * byte helpers build JPEG segments exactly, so lengths, fill bytes and cut points are known to the
 * byte. Tests that need cjpeg skip when it is absent, and the permission test forks to drop root
 * before loading.
 */
#include "app/engine/cover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include <fmt/format.h>

#include "support/images.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Takes only the low 16 bits of v, big-endian; higher bits are dropped, so 0x12345 gives {0x23,
// 0x45}.
Bytes be16(std::uint32_t v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }

// Concatenates the parts in order; empty parts add nothing.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One marker segment: FF, the marker, a length that counts itself, the body.
Bytes segment(unsigned char marker, const Bytes& body) {
  // The length field is body size plus 2, so a 9-byte frame body gives FF C0 00 0B. The longest
  // body used here is 65533, whose length 0xFFFF still fits be16.
  return joined({{0xFF, marker}, be16(static_cast<std::uint32_t>(body.size() + 2)), body});
}

// A frame header body: 8-bit precision, height, width, one component.
Bytes frame_body(std::uint32_t width, std::uint32_t height) {
  // Height comes before width, as in a JPEG frame header, and the body is 9 bytes. The reader
  // therefore needs 9 bytes from the marker to reach the width's last byte.
  return joined({{8}, be16(height), be16(width), {1, 1, 0x11, 0}});
}

// Start-of-image and end-of-image markers.
const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Where the first FF <marker> sits in the bytes, or the size when it is not there.
std::size_t find_marker(const Bytes& bytes, unsigned char marker) {
  // i + 1 < size keeps the pair read inside the buffer; empty or one-byte input returns its size
  // at once.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == marker) return i;
  return bytes.size();
}

// Each prefix is its own exact-size allocation, so the sanitizer build catches any read past its end.
std::optional<ImageSize> size_of_prefix(const Bytes& bytes, std::size_t length) {
  // length must not exceed bytes.size(); every caller here passes at most the full size.
  const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  return image_size(prefix);
}

// The ASSERT on has_value returns only from this helper, so the caller goes on after a missing
// size with just the failure recorded.
void expect_size(const std::optional<ImageSize>& size, std::string_view kind, std::uint32_t width,
                 std::uint32_t height) {
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->kind, kind);
  EXPECT_EQ(size->width, width);
  EXPECT_EQ(size->height, height);
}

// Three bytes FF D8 FF are enough for JPEG, while FF D8 alone is not. PNG needs all eight
// signature bytes, and one wrong or missing byte refuses it.
TEST(CoverMimeType, FromTheLeadingBytesOnly) {
  EXPECT_EQ(cover_mime_type(Bytes{0xFF, 0xD8, 0xFF}), kJpegMime);
  EXPECT_EQ(cover_mime_type(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0}), kJpegMime);
  EXPECT_EQ(cover_mime_type(kPngSignature), kPngMime);
  EXPECT_EQ(cover_mime_type(joined({kPngSignature, {0, 0, 0, 13}})), kPngMime);
  for (const Bytes& other :
       {Bytes{}, Bytes{0xFF, 0xD8}, Bytes{0xFF, 0xD9, 0xFF}, Bytes(kPngSignature.begin(), kPngSignature.end() - 1),
        Bytes{'G', 'I', 'F', '8', '9', 'a'}, Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x00}})
    EXPECT_EQ(cover_mime_type(other), std::nullopt) << other.size() << " bytes";
}

struct EncodedSize {
  std::uint32_t width;
  std::uint32_t height;
};

class EncodedImageSize : public testing::TestWithParam<EncodedSize> {};

// The marker asserts prove cjpeg really produced SOF0 for baseline and SOF2 without SOF0 for
// progressive, so both frame kinds reach the reader.
TEST_P(EncodedImageSize, BaselineAndProgressiveJpegFromLibjpeg) {
  if (!test::have_program("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
  const auto [width, height] = GetParam();
  const Bytes baseline = test::cjpeg_image(width, height, false);
  const Bytes progressive = test::cjpeg_image(width, height, true);
  ASSERT_LT(find_marker(baseline, 0xC0), baseline.size());
  ASSERT_LT(find_marker(progressive, 0xC2), progressive.size());
  ASSERT_EQ(find_marker(progressive, 0xC0), progressive.size());
  EXPECT_EQ(cover_mime_type(baseline), kJpegMime);
  expect_size(image_size(baseline), "JPEG", width, height);
  expect_size(image_size(progressive), "JPEG", width, height);
}

TEST_P(EncodedImageSize, PngFromPython) {
  const auto [width, height] = GetParam();
  const Bytes png = test::python_png(width, height);
  EXPECT_EQ(cover_mime_type(png), kPngMime);
  expect_size(image_size(png), "PNG", width, height);
}

// A single pixel, odd sides, a wide and a tall image, so swapped width and height would show.
INSTANTIATE_TEST_SUITE_P(Sizes, EncodedImageSize,
                         testing::Values(EncodedSize{1, 1}, EncodedSize{37, 23}, EncodedSize{640, 17},
                                         EncodedSize{9, 300}));

// For every prefix from empty to whole, nothing is reported until the frame header's width is
// complete. After that, the trailing scan data is never needed.
TEST(ImageSize, EveryCutOfAJpegGivesNoneUntilTheFrameHeaderIsWhole) {
  if (!test::have_program("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
  for (const bool progressive : {false, true}) {
    const Bytes jpeg = test::cjpeg_image(37, 23, progressive);
    const std::size_t frame_at = find_marker(jpeg, progressive ? 0xC2 : 0xC0);
    ASSERT_LT(frame_at, jpeg.size());
    for (std::size_t length = 0; length <= jpeg.size(); ++length) {
      const auto size = size_of_prefix(jpeg, length);
      // Marker 2 + length 2 + precision 1 + height 2 + width 2 = 9 bytes. With the marker at
      // offset 20, a 28-byte prefix gives none and a 29-byte one gives the size.
      if (length < frame_at + 9) {
        EXPECT_FALSE(size.has_value()) << length;
      } else {
        expect_size(size, "JPEG", 37, 23);
      }
    }
  }
}

TEST(ImageSize, APngCutShortOfItsHeaderGivesNone) {
  const Bytes png = test::python_png(300, 200);
  // Signature 8 + chunk length 4 + type 4 + width 4 + height 4 = 24 bytes, so each shorter prefix
  // must give none.
  for (std::size_t length = 0; length < 24; ++length) EXPECT_FALSE(size_of_prefix(png, length).has_value()) << length;
  expect_size(size_of_prefix(png, 24), "PNG", 300, 200);
}

TEST(ImageSize, APngWithoutIhdrFirstGivesNone) {
  Bytes png = test::python_png(3, 2);
  // Byte 15 is the last letter of the first chunk type, so the first chunk is no longer IHDR.
  png[15] = 'X';
  EXPECT_FALSE(image_size(png).has_value());
  // A PNG signature decides even when a JPEG frame header follows it.
  const Bytes disguised = joined({kPngSignature, kSoi, segment(0xC0, frame_body(5, 6)), Bytes(8, 0)});
  // After the PNG signature no JPEG parse is attempted, even though a valid 5×6 frame header
  // follows.
  EXPECT_FALSE(image_size(disguised).has_value());
}

TEST(ImageSize, PngFieldsAreUnsigned32Bit) {
  const Bytes png =
      joined({kPngSignature, {0, 0, 0, 13, 'I', 'H', 'D', 'R'}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0, 0, 1}});
  // All 32 bits count with no sign: FF FF FF FF gives 4294967295, and a set top bit gives
  // 0x80000001, not a negative value.
  expect_size(image_size(png), "PNG", 0xFFFFFFFFu, 0x80000001u);
}

// Bodies that hold frame-marker bytes must be jumped over by their lengths, never scanned for
// markers.
TEST(ImageSize, JpegSegmentsAreSkippedByTheirLengths) {
  const Bytes frame = segment(0xC0, frame_body(4000, 3000));
  // The longest metadata segment a JPEG can hold, then a Huffman table (C4), which is not a frame.
  const Bytes long_app1 = segment(0xE1, Bytes(65533, 0xC0));
  // The C4 body also holds C2 and C0 bytes, which only a skip-by-length reader passes over
  // correctly.
  const Bytes table = segment(0xC4, {0x00, 0xC2, 0xC0, 0x0B, 0xB8, 0x0F, 0xA0});
  expect_size(image_size(joined({kSoi, long_app1, table, frame, kEoi})), "JPEG", 4000, 3000);
  // Fill bytes before a marker are passed over one at a time.
  expect_size(image_size(joined({kSoi, {0xFF, 0xFF, 0xFF}, frame})), "JPEG", 4000, 3000);
  // Fill bytes after a whole segment and before the next marker.
  expect_size(image_size(joined({kSoi, segment(0xE0, {'J', 'F', 'I', 'F', 0}), {0xFF, 0xFF}, frame})), "JPEG", 4000,
              3000);
}

TEST(ImageSize, EveryStartOfFrameMarkerGivesTheSize) {
  // unsigned int loop counter, narrowed per step, covers C0 through CF.
  for (unsigned marker = 0xC0; marker <= 0xCF; ++marker) {
    const auto m = static_cast<unsigned char>(marker);
    // A trailing SOF1 frame of 7×9 shows which header answered when the first segment is not taken
    // as a frame.
    const auto size = image_size(joined({kSoi, segment(m, frame_body(640, 480)), segment(0xC1, frame_body(7, 9))}));
    // C4, C8 and CC fall inside the C0–CF range but are read as ordinary segments, so the 7×9
    // frame answers.
    if (marker == 0xC4 || marker == 0xC8 || marker == 0xCC) {
      expect_size(size, "JPEG", 7, 9);  // skipped as a segment; the next frame answers
    } else {
      expect_size(size, "JPEG", 640, 480);
    }
  }
}

TEST(ImageSize, DamagedOrOtherDataGivesNone) {
  const Bytes frame = segment(0xC0, frame_body(10, 10));
  // "length 0" and "length 1" state less than the 2 bytes a length counts for itself. "length one
  // short" claims one body byte while two follow, so the next read lands on 00 instead of FF.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"one byte", {0xFF}},
      {"SOI alone", kSoi},
      {"SOI then FF", {0xFF, 0xD8, 0xFF}},
      {"SOI then fill only", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF}},
      {"marker without a whole length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}},
      {"no marker start", joined({kSoi, {0x00}, frame})},
      {"length 0", joined({kSoi, {0xFF, 0xE0, 0x00, 0x00}, frame})},
      {"length 1", joined({kSoi, {0xFF, 0xE0, 0x00, 0x01}, frame})},
      {"segment runs past the end", joined({kSoi, {0xFF, 0xE1, 0xFF, 0xFF, 0, 0}})},
      {"length one short of the body", joined({kSoi, {0xFF, 0xE1, 0x00, 0x03, 0, 0}, frame})},
      {"frame header cut", joined({kSoi, {0xFF, 0xC0, 0x00, 0x11, 8, 0, 10, 0}})},
      {"end of image before a frame", joined({kSoi, kEoi})},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}},
      {"EXIF without SOI", joined({segment(0xE1, {'E', 'x', 'i', 'f'}), frame})},
  };
  // Each case names itself in the failure output.
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(image_size(bytes).has_value()) << name;
  // A segment of length 2 holds no body and is skipped.
  expect_size(image_size(joined({kSoi, {0xFF, 0xE0, 0x00, 0x02}, frame})), "JPEG", 10, 10);
  // A cut frame header one byte short gives none; whole, it gives the size.
  expect_size(image_size(joined({kSoi, {0xFF, 0xC0, 0x00, 0x11, 8, 0, 10, 0, 12}})), "JPEG", 12, 10);
}

// Each case is compared as the whole note list, in order.
TEST(ArtworkNotes, SizeAndSquareAdvisoriesToTheLetter) {
  struct Case {
    std::uint32_t width, height;
    std::vector<std::string> notes;
  };
  // Either side below 3000 gives the minimum note, and unequal sides give the square note; the
  // minimum note comes first. 0×0 is square, so it gets only the minimum note.
  const std::vector<Case> cases = {
      {3000, 3000, {}},
      {4000, 4000, {}},
      {2999,
       3000,
       {"Most distributors ask for at least 3000 × 3000 px; this cover is 2999 × 3000.",
        "Release artwork should be square; this cover is 2999 × 3000."}},
      {4000, 3000, {"Release artwork should be square; this cover is 4000 × 3000."}},
      {1400, 1400, {"Most distributors ask for at least 3000 × 3000 px; this cover is 1400 × 1400."}},
      {0, 0, {"Most distributors ask for at least 3000 × 3000 px; this cover is 0 × 0."}},
  };
  for (const Case& c : cases) EXPECT_EQ(artwork_notes(c.width, c.height), c.notes) << c.width << " × " << c.height;
  // The sign between the numbers is U+00D7 MULTIPLICATION SIGN.
  EXPECT_NE(artwork_notes(1, 1)[0].find("\xC3\x97"), std::string::npos);
}

// Each test gets its own temporary folder. jpeg is a minimal 3-wide, 2-high JPEG made of SOI,
// APP0, SOF0 and EOI.
class LoadCover : public testing::Test {
 protected:
  test::TempDir dir;
  const Bytes jpeg = joined({kSoi, segment(0xE0, {'J', 'F', 'I', 'F', 0}), segment(0xC0, frame_body(3, 2)), kEoi});
};

TEST_F(LoadCover, TheBytesDecideNotTheName) {
  // Extensions that disagree with the content; the mime comes from the bytes alone.
  const std::vector<std::tuple<std::string, Bytes, std::string>> cases = {
      {"cover.png", jpeg, "image/jpeg"},
      {"front", test::python_png(5, 4), "image/png"},
      {"back.JPG", test::python_png(1, 1), "image/png"},
  };
  for (const auto& [name, bytes, mime] : cases) {
    test::write_bytes(dir / name, bytes);
    const auto cover = load_cover_bytes(dir / name);
    ASSERT_TRUE(cover) << cover.error();
    // name is the final path component, never the folder.
    EXPECT_EQ(cover->name, name);
    EXPECT_EQ(cover->mime, mime);
    EXPECT_EQ(cover->bytes, bytes);
  }
}

TEST_F(LoadCover, ALinkIsFollowedAndNamedAsPicked) {
  test::write_bytes(dir / "real.jpg", jpeg);
  // front.jpg is a link to real.jpg in the same folder.
  fs::create_symlink(dir / "real.jpg", dir / "front.jpg");
  const auto cover = load_cover_bytes(dir / "front.jpg");
  ASSERT_TRUE(cover) << cover.error();
  EXPECT_EQ(cover->name, "front.jpg");
  EXPECT_EQ(cover->bytes, jpeg);

  // A link to a missing target is refused in words that name the link, not its target.
  fs::create_symlink(dir / "gone.jpg", dir / "dangling.jpg");
  EXPECT_EQ(load_cover_bytes(dir / "dangling.jpg").error(),
            "dangling.jpg could not be read: No such file or directory");
}

TEST_F(LoadCover, RefusalsNameTheFile) {
  fs::create_directory(dir / "covers");
  test::write_bytes(dir / "short.jpg", {0xFF, 0xD8});
  test::write_bytes(dir / "empty.png", {});
  test::write_bytes(dir / "art.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0});
  // A FIFO opened for reading would block until a writer appears; the expectation below shows it
  // is refused as not a file instead.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

  EXPECT_EQ(load_cover_bytes(dir / "missing.jpg").error(), "missing.jpg could not be read: No such file or directory");
  // A path that runs through a regular file fails with ENOTDIR, and only the last component is
  // named.
  EXPECT_EQ(load_cover_bytes(dir / "short.jpg" / "x.jpg").error(), "x.jpg could not be read: Not a directory");
  EXPECT_EQ(load_cover_bytes(dir / "covers").error(), "covers is not a file");
  EXPECT_EQ(load_cover_bytes(dir / "pipe.jpg").error(), "pipe.jpg is not a file");  // and never waits for a writer
  // /dev/null is a character device, so it is refused as not a regular file and named by its last
  // component.
  EXPECT_EQ(load_cover_bytes("/dev/null").error(), "null is not a file");
  EXPECT_EQ(load_cover_bytes(dir / "short.jpg").error(), "short.jpg is not a JPEG or PNG image");
  EXPECT_EQ(load_cover_bytes(dir / "empty.png").error(), "empty.png is not a JPEG or PNG image");
  EXPECT_EQ(load_cover_bytes(dir / "art.gif").error(), "art.gif is not a JPEG or PNG image");
}

TEST_F(LoadCover, APathWithoutAFileNameIsShownWhole) {
  fs::create_directory(dir / "covers");
  // A trailing separator leaves filename() empty, so the whole path string is shown in its place.
  const fs::path with_slash = dir.path() / "covers" / "";
  EXPECT_EQ(load_cover_bytes(with_slash).error(), with_slash.string() + " is not a file");
  EXPECT_EQ(load_cover_bytes("/").error(), "/ is not a file");
}

TEST_F(LoadCover, NamesThatAreNotUtf8AreShownWithReplacements) {
  // A lone byte, a cut three-byte sequence (one replacement), an overlong form (two), a surrogate (three).
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a\xFF.jpg", "a\xEF\xBF\xBD.jpg"},
      {"b\xE2\x82.jpg", "b\xEF\xBF\xBD.jpg"},
      {"c\xC0\xAF.jpg", "c\xEF\xBF\xBD\xEF\xBF\xBD.jpg"},
      {"d\xED\xA0\x80.jpg", "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.jpg"},
      {"e\xE2\x82\xAC\xF0\x9F\x8E\xB5.jpg", "e\xE2\x82\xAC\xF0\x9F\x8E\xB5.jpg"},
  };
  // Each raw name first fails as missing, then loads once written; both show the same replaced
  // name.
  for (const auto& [raw, shown] : names) {
    EXPECT_EQ(load_cover_bytes(dir / raw).error(), shown + " could not be read: No such file or directory");
    test::write_bytes(dir / raw, jpeg);
    const auto cover = load_cover_bytes(dir / raw);
    ASSERT_TRUE(cover) << cover.error();
    EXPECT_EQ(cover->name, shown);
  }
}

// Two lowercase hex digits per byte, so "a\xFF" gives "61ff". The cast to unsigned char keeps
// bytes above 0x7F from sign-extending.
std::string hex(std::string_view text) {
  std::string out;
  for (char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// Python's decoder with errors="replace" follows the same practice: one U+FFFD per maximal ill-formed part.
TEST_F(LoadCover, NamesAreShownAsPythonDecodesThem) {
  // Seed 7 makes the 300 names identical on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pick(0, 9);
  // Bytes at the edges of UTF-8 lead and continuation ranges, plus one ASCII letter.
  const std::vector<unsigned char> interesting = {0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xA0, 0xED, 0x9F,
                                                  0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF, 'a'};
  std::vector<std::string> names;
  for (int n = 0; n < 300; ++n) {
    std::string name = "x";
    for (int k = 0; k < 6; ++k) {
      // pick below 6 gives a 6-in-10 chance of an edge byte, chosen as byte % 17; otherwise any
      // byte 0–255 is used.
      int b =
          pick(random) < 6 ? interesting[static_cast<std::size_t>(byte(random)) % interesting.size()] : byte(random);
      // NUL and '/' cannot appear in one path component, so both become 'b'.
      if (b == 0 || b == '/') b = 'b';
      name.push_back(static_cast<char>(b));
    }
    names.push_back(name);
  }
  std::vector<std::string> arguments;
  for (const std::string& name : names) arguments.push_back(hex(name));
  // Names travel as hex so that their raw bytes survive the command line. The script prints one
  // hex line per name, in argument order.
  const auto r = test::run_python(R"(
import sys
for h in sys.argv[1:]:
    print(bytes.fromhex(h).decode("utf-8", errors="replace").encode("utf-8").hex())
)",
                                  arguments);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream expected(r.output);
  for (const std::string& name : names) {
    std::string shown;
    ASSERT_TRUE(std::getline(expected, shown));
    // These files are never created, so every load fails with "could not be read", and the shown
    // name is the text before that phrase.
    const auto refusal = load_cover_bytes(dir / name);
    ASSERT_FALSE(refusal);
    const std::string_view words = refusal.error();
    // Compared as hex so a mismatch prints readable bytes.
    EXPECT_EQ(hex(words.substr(0, words.find(" could not be read"))), shown) << hex(name);
  }
}

// The refusal load_cover_bytes gives, asked as an unprivileged user: permissions do not bind the superuser.
std::string refusal_as_unprivileged_user(const fs::path& path) {
  const auto refusal = [&] {
    const auto cover = load_cover_bytes(path);
    return cover ? std::string("accepted") : cover.error();
  };
  // Without root the permissions already apply, so the call runs in this process.
  if (::geteuid() != 0) return refusal();
  // Fixed uid and gid that the child drops to.
  constexpr uid_t kNobody = 65534;
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  // The child runs the load and writes its sentence to the pipe; the parent collects it.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string answer = "could not drop privileges";
    // Group first: once the uid is no longer root, setgid would be refused.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) answer = refusal();
    // A short write exits 1, but the parent still returns whatever bytes arrived.
    const ssize_t written = ::write(ends[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  std::string answer;
  char chunk[256];
  // Reads until end of file, which comes only after the child exits. The parent closed its own
  // write end first, or this loop would never end.
  for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(got));
  ::close(ends[0]);
  // The child is reaped so it does not linger; its exit status is not checked.
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST_F(LoadCover, UnreadableFileGivesTheSystemsWords) {
  // Others may traverse the folder but not list it. The lookup therefore succeeds, and the open
  // fails on the file's own empty permissions.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  test::write_bytes(dir / "locked.jpg", jpeg);
  fs::permissions(dir / "locked.jpg", fs::perms::none);
  EXPECT_EQ(refusal_as_unprivileged_user(dir / "locked.jpg"), "locked.jpg could not be read: Permission denied");
}

TEST_F(LoadCover, TwentyMebibytesIsTheLimit) {
  // Sparse files: a JPEG start, then zeros up to the size.
  test::write_bytes(dir / "max.jpg", jpeg);
  // Extending with resize_file adds zeros after the 3×2 header, so the content still sniffs and
  // sizes as that JPEG.
  fs::resize_file(dir / "max.jpg", kCoverMaxBytes);
  const auto at_limit = load_cover_bytes(dir / "max.jpg");
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->bytes.size(), kCoverMaxBytes);
  EXPECT_EQ(at_limit->mime, "image/jpeg");
  expect_size(image_size(at_limit->bytes), "JPEG", 3, 2);

  test::write_bytes(dir / "big.jpg", jpeg);
  fs::resize_file(dir / "big.jpg", kCoverMaxBytes + 1);
  // One byte over is refused. 20 MiB + 1 byte still rounds to "20.0 MB", so the figure is in
  // mebibytes with one decimal.
  EXPECT_EQ(load_cover_bytes(dir / "big.jpg").error(), "big.jpg is 20.0 MB; a cover can be at most 20 MB");
  test::write_bytes(dir / "huge.png", kPngSignature);
  // 31.5 × 1048576 = 33,030,144 bytes, shown as "31.5 MB".
  fs::resize_file(dir / "huge.png", 33'030'144);  // 31.5 MiB
  EXPECT_EQ(load_cover_bytes(dir / "huge.png").error(), "huge.png is 31.5 MB; a cover can be at most 20 MB");
  // Too large is told before whether the content is an image at all.
  test::write_bytes(dir / "big.txt", {'h', 'i'});
  // 100 × 1048576 bytes: not an image either, yet the size refusal wins.
  fs::resize_file(dir / "big.txt", 104'857'600);
  EXPECT_EQ(load_cover_bytes(dir / "big.txt").error(), "big.txt is 100.0 MB; a cover can be at most 20 MB");
}

#ifdef MORVA_BUILD_DIR
// Small images for the cover fuzzer to start from: <build>/fuzz-seeds/cover/.
TEST(FuzzSeeds, WriteSmallImages) {
  // A PNG and a hand-built progressive JPEG with fill bytes and a table segment; real cjpeg output
  // is added when the program exists.
  std::vector<std::pair<std::string, Bytes>> seeds = {
      {"png", test::python_png(7, 5)},
      {"segments.jpg", joined({kSoi,
                               segment(0xE1, Bytes(40, 0)),
                               {0xFF, 0xFF},
                               segment(0xC4, {0, 1, 2}),
                               segment(0xC2, frame_body(33, 44)),
                               kEoi})},
  };
  if (test::have_program("cjpeg")) {
    seeds.emplace_back("baseline.jpg", test::cjpeg_image(12, 9, false));
    seeds.emplace_back("progressive.jpg", test::cjpeg_image(12, 9, true));
  }
  // MORVA_BUILD_DIR is given by the build; this test is compiled only when it is defined.
  const fs::path folder = fs::path(MORVA_BUILD_DIR) / "fuzz-seeds" / "cover";
  fs::create_directories(folder);
  for (const auto& [name, bytes] : seeds) test::write_bytes(folder / name, bytes);
  // Only the always-written PNG seed is checked, since the cjpeg seeds are optional.
  EXPECT_TRUE(fs::exists(folder / "png"));
}
#endif

}  // namespace
}  // namespace morva
