/*
 * Tests the release-data commands: the album texts, the cover, and the release folder name. Each
 * test builds an `App` whose handle points at a fresh `AppState` and a recording sink. It seeds
 * the model under the state's lock, runs a command through the handle, then checks a copy of the
 * model and how many "readout" events the sink caught. Accepted commands publish exactly one
 * readout and refusals publish none. The overloads that take a bare `Model` are used to test the
 * folder and cover logic without a sink.
 */
#include "app/state/release_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/engine/names.hpp"
#include "app/state/snapshot.hpp"
#include "support/images.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// 20 × 1024 × 1024 bytes. A cover of exactly this size is accepted and one byte more is refused.
constexpr std::uint64_t kCoverLimitBytes = 20'971'520;

// An application with a recording sink, the way the shell hands it to the commands.
struct App {
  // `state` and `sink` are declared before `handle`, so both exist by the time `handle` is
  // initialised with their addresses. Reordering these members would hand it pointers to
  // unconstructed objects.
  AppState state;
  test::RecordingSink sink;
  AppHandle handle{&state, &sink};

  // Counts only events named "readout"; events under any other name do not add to the count.
  std::size_t readouts() {
    std::size_t count = 0;
    for (const auto& [event, payload] : sink.events()) count += event == "readout" ? 1 : 0;
    return count;
  }
  // Parses the payload of the last event of any name. On an empty sink it fails the test and
  // returns a null json instead of calling `back()` on an empty vector.
  nlohmann::json last_readout() {
    const auto events = sink.events();
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    return nlohmann::json::parse(events.back().second);
  }
};

// Sets only the path; state, master and every other field keep their defaults.
Track track_at(const std::string& path) {
  Track track;
  track.path = path;
  return track;
}

// Tracks keep the order of `paths`, and an empty list gives a model with no tracks.
Model model_with_tracks(const std::vector<std::string>& paths) {
  Model model;
  for (const std::string& path : paths) model.tracks.push_back(track_at(path));
  return model;
}

// What the main page sends: the six texts, the cover fields left empty.
MetadataJson six_texts(std::string album, std::string album_artist, std::string year, std::string genre,
                       std::string label, std::string catalogue) {
  // The cover name, type and bytes stay default-constructed, so callers see only the six texts
  // set.
  MetadataJson metadata;
  metadata.album = std::move(album);
  metadata.album_artist = std::move(album_artist);
  metadata.year = std::move(year);
  metadata.genre = std::move(genre);
  metadata.label = std::move(label);
  metadata.catalogue = std::move(catalogue);
  return metadata;
}

// Wraps the bytes in a `shared_ptr<const Bytes>`, so a test can keep the pointer and later compare
// by identity or read the old contents.
std::shared_ptr<const Bytes> shared(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

// A cover already chosen, so that a refused or ignored change can be seen to leave it.
void store_old_cover(Model& model) {
  // The bytes are the 8-byte PNG signature plus 1, 2, 3, which makes 11 bytes. Later tests check
  // `size() == 11` to show this cover survived.
  model.metadata.cover_name = "old.png";
  model.metadata.cover_mime = "image/png";
  model.metadata.cover = shared({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3});
}

// ---- set_metadata ----

TEST(SetMetadata, TakesTheSixTextsAsTypedAndLeavesTheCover) {
  App app;
  store_old_cover(*app.state.lock());
  // `old_bytes` is a copy of the pointer. The check below compares pointers, so it proves the very
  // same buffer is kept, not merely equal bytes.
  const auto old_bytes = app.state.lock()->metadata.cover;
  // Leading and trailing spaces, a tab, an empty field and non-ASCII text are all expected back
  // unchanged; nothing is trimmed. The last three fields offer a JPEG cover that `set_metadata`
  // must ignore.
  const MetadataJson typed{"  Night Drive ",
                           "",
                           "2024",
                           "synth\tpop",
                           "Ölbrand Records",
                           "CAT-001 ",
                           "other.jpg",
                           "image/jpeg",
                           Bytes{0xFF, 0xD8, 0xFF, 0xE0}};
  set_metadata(app.handle, typed);

  // Copying the model lets the lock guard die at the end of this statement, so the readout checks
  // below do not run under the lock.
  const Model model = *app.state.lock();
  const ReleaseMetadata& m = model.metadata;
  EXPECT_EQ(m.album, "  Night Drive ");
  EXPECT_EQ(m.album_artist, "");
  EXPECT_EQ(m.year, "2024");
  EXPECT_EQ(m.genre, "synth\tpop");
  EXPECT_EQ(m.label, "Ölbrand Records");
  EXPECT_EQ(m.catalogue, "CAT-001 ");
  EXPECT_EQ(m.cover_name, "old.png");
  EXPECT_EQ(m.cover_mime, "image/png");
  EXPECT_EQ(m.cover, old_bytes);
  EXPECT_EQ(app.readouts(), 1u);
  EXPECT_EQ(app.last_readout()["metadata"]["album"], "  Night Drive ");
}

// ---- typed data while a job runs ----

// Every release-data command goes through while masters are made and an export writes, and none of them
// discards a master or moves a counter.
TEST(ReleaseData, TypedDataIsNeverRefusedWhileBusyAndDiscardsNothing) {
  test::TempDir dir;
  test::write_bytes(dir / "front.png", test::python_png(8, 8));
  // Each command is wrapped to return whether it was accepted. The void commands use the comma
  // operator to report `true`.
  const std::vector<std::pair<const char*, std::function<bool(const AppHandle&)>>> commands = {
      {"set_metadata",
       [](const AppHandle& a) { return set_metadata(a, six_texts("A", "B", "C", "D", "E", "F")), true; }},
      {"set_cover", [&](const AppHandle& a) { return set_cover(a, dir / "front.png").has_value(); }},
      {"clear_cover", [](const AppHandle& a) { return clear_cover(a), true; }},
      {"set_release_folder", [](const AppHandle& a) { return set_release_folder(a, "Typed").has_value(); }},
      {"set_release_folder blank", [](const AppHandle& a) { return set_release_folder(a, " ").has_value(); }},
  };
  // Each command runs once while masters are being made and once while an export runs. The
  // `making` and `exporting` flags are set as opposites of each other.
  for (const bool exporting : {false, true}) {
    for (const auto& [name, command] : commands) {
      App app;
      {
        auto guard = app.state.lock();
        *guard = model_with_tracks({"/music/a.wav", "/music/b.wav"});
        for (Track& track : guard->tracks) {
          track.state = TrackState::Done;
          // A non-null master on every track lets the check below detect any command that drops
          // one.
          track.made_master = std::make_shared<const MadeMaster>();
        }
        guard->making = !exporting;
        guard->exporting = exporting;
        // 7 and 9 are arbitrary sentinels; any change to them after the command would mean a
        // counter moved.
        guard->list_counter = 7;
        guard->change_counter = 9;
      }
      EXPECT_TRUE(command(app.handle)) << name;
      EXPECT_EQ(app.readouts(), 1u) << name;
      const Model model = *app.state.lock();
      EXPECT_EQ(model.list_counter, 7u) << name;
      EXPECT_EQ(model.change_counter, 9u) << name;
      for (const Track& track : model.tracks) {
        EXPECT_NE(track.made_master, nullptr) << name;
        EXPECT_EQ(track.state, TrackState::Done) << name;
      }
    }
  }
}

// ---- set_cover ----

TEST(SetCover, APngIsStoredWithItsNameBytesAndType) {
  test::TempDir dir;
  const Bytes png = test::python_png(40, 30);
  test::write_bytes(dir / "Front Cover.png", png);
  App app;
  const auto answer = set_cover(app.handle, dir / "Front Cover.png");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer has the form "file name, byte count, MIME type" and uses the bare file name, not
  // the full path.
  EXPECT_EQ(*answer, fmt::format("Front Cover.png, {} bytes, image/png", png.size()));

  {
    auto guard = app.state.lock();
    EXPECT_EQ(guard->metadata.cover_name, "Front Cover.png");
    EXPECT_EQ(guard->metadata.cover_mime, "image/png");
    ASSERT_NE(guard->metadata.cover, nullptr);
    EXPECT_EQ(*guard->metadata.cover, png);
  }
  EXPECT_EQ(app.readouts(), 1u);
  const nlohmann::json readout = app.last_readout();
  EXPECT_EQ(readout["cover_bytes"], png.size());
  // The readout reports the cover's pixel size, 40×30, which must have been read from the PNG
  // bytes themselves.
  EXPECT_EQ(readout["cover_size"], nlohmann::json::array({40, 30}));
}

TEST(SetCover, AJpegIsTypedByItsBytesWhateverItsExtension) {
  // The JPEG fixture comes from the external `cjpeg` program, so without it the test is skipped
  // rather than failed.
  if (!test::have_program("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
  test::TempDir dir;
  const Bytes jpeg = test::cjpeg_image(64, 48, false);
  // JPEG bytes are saved under a `.png` name. The expected MIME type and kind below show that the
  // type comes from the content, not the extension.
  test::write_bytes(dir / "art.png", jpeg);
  App app;
  const auto answer = set_cover(app.handle, dir / "art.png");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, fmt::format("art.png, {} bytes, image/jpeg", jpeg.size()));

  const Model model = *app.state.lock();
  EXPECT_EQ(model.metadata.cover_mime, "image/jpeg");
  // With no name given, `describe_cover` falls back to the stored cover file name.
  const SheetHeader header = describe_cover(model, std::nullopt);
  ASSERT_TRUE(header.cover.has_value());
  EXPECT_EQ(header.cover->file_name, "art.png");
  EXPECT_EQ(header.cover->kind, "JPEG");
  EXPECT_EQ(header.cover->width, 64u);
  EXPECT_EQ(header.cover->height, 48u);
}

// A new cover is a new set of bytes: whoever still holds the old ones (a snapshot, an export) keeps them.
TEST(SetCover, ReplacingTheCoverLeavesHeldBytesAlone) {
  test::TempDir dir;
  const Bytes png = test::python_png(5, 5);
  test::write_bytes(dir / "new.png", png);
  App app;
  store_old_cover(*app.state.lock());
  const std::shared_ptr<const Bytes> held = app.state.lock()->metadata.cover;
  const Bytes before = *held;
  ASSERT_TRUE(set_cover(app.handle, dir / "new.png").has_value());
  // `held` still reads the old 11 bytes, so `set_cover` installed a new buffer rather than writing
  // into the shared one.
  EXPECT_EQ(*held, before);
  EXPECT_EQ(*app.state.lock()->metadata.cover, png);
}

// The limit is inclusive; the size is judged before anything is read, so even a file far too large to
// hold in memory is refused at once.
TEST(SetCover, TheSizeLimitIsTwentyMebibytes) {
  test::TempDir dir;
  const Bytes signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const struct {
    const char* name;
    std::uint64_t size;
    std::optional<std::string> refusal;
  } cases[] = {
      {"exact.png", kCoverLimitBytes, std::nullopt},
      {"one-more.png", kCoverLimitBytes + 1, "one-more.png is 20.0 MB; a cover can be at most 20 MB"},
      {"huge.png", std::uint64_t{64} << 30, "huge.png is 65536.0 MB; a cover can be at most 20 MB"},
  };
  for (const auto& c : cases) {
    test::write_bytes(dir / c.name, signature);
    fs::resize_file(dir / c.name, c.size);  // sparse: takes no room on disk
    App app;
    store_old_cover(*app.state.lock());
    const auto answer = set_cover(app.handle, dir / c.name);
    const Model model = *app.state.lock();
    if (!c.refusal) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, fmt::format("{}, {} bytes, image/png", c.name, c.size));
      // The stored cover is the whole file, including the zeros left by `resize_file`.
      EXPECT_EQ(model.metadata.cover->size(), c.size);
      EXPECT_EQ(app.readouts(), 1u);
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), *c.refusal);
    EXPECT_EQ(model.metadata.cover_name, "old.png");
    // After a refusal the 11-byte cover from `store_old_cover` is still in place.
    EXPECT_EQ(model.metadata.cover->size(), 11u);
    EXPECT_EQ(app.readouts(), 0u) << "a refusal sends no snapshot";
  }
}

TEST(SetCover, RefusalsKeepThePreviousCover) {
  test::TempDir dir;
  test::write_bytes(dir / "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  test::write_bytes(dir / "empty.png", Bytes{});
  test::write_bytes(dir / "gif.png", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0});
  fs::create_directory(dir / "covers");
  const struct {
    fs::path path;
    std::string refusal;
  } cases[] = {
      {dir / "notes.txt", "notes.txt is not a JPEG or PNG image"},
      {dir / "empty.png", "empty.png is not a JPEG or PNG image"},
      {dir / "gif.png", "gif.png is not a JPEG or PNG image"},
      {dir / "missing.png", "missing.png could not be read: No such file or directory"},
      {dir / "covers", "covers is not a file"},
  };
  for (const auto& c : cases) {
    App app;
    store_old_cover(*app.state.lock());
    const auto answer = set_cover(app.handle, c.path);
    ASSERT_FALSE(answer.has_value()) << c.path;
    EXPECT_EQ(answer.error(), c.refusal);
    const Model model = *app.state.lock();
    EXPECT_EQ(model.metadata.cover_name, "old.png");
    EXPECT_EQ(model.metadata.cover_mime, "image/png");
    EXPECT_EQ(model.metadata.cover->size(), 11u);
    EXPECT_EQ(app.readouts(), 0u);
  }
}

// ---- clear_cover ----

TEST(ClearCover, EmptiesTheThreeFieldsAndLeavesHeldBytesAlone) {
  App app;
  store_old_cover(*app.state.lock());
  const std::shared_ptr<const Bytes> held = app.state.lock()->metadata.cover;
  clear_cover(app.handle);
  const Model model = *app.state.lock();
  EXPECT_EQ(model.metadata.cover_name, "");
  EXPECT_EQ(model.metadata.cover_mime, "");
  EXPECT_EQ(model.metadata.cover, nullptr);
  // Clearing drops the model's pointer, but the old buffer is not emptied for anyone still holding
  // it.
  EXPECT_EQ(held->size(), 11u);
  // Even with a name supplied, no cover is described once the bytes are gone.
  EXPECT_FALSE(describe_cover(model, "release.png").cover.has_value());
  EXPECT_EQ(app.readouts(), 1u);
  EXPECT_EQ(app.last_readout()["cover_bytes"], 0);

  // The second clear still publishes a readout, so the count reaches 2.
  clear_cover(app.handle);  // clearing twice is harmless
  EXPECT_EQ(app.readouts(), 2u);
}

// ---- set_release_folder ----

TEST(SetReleaseFolder, TrimsAndStoresACheckedName) {
  const struct {
    const char* typed;
    const char* stored;
    bool edited;
  } cases[] = {
      {"Night Drive", "Night Drive", true},
      {"  Night Drive \t", "Night Drive", true},
      {"\u00A0Nachtfahrt\u3000", "Nachtfahrt", true},  // no-break and ideographic spaces are white space too
      {"", "", false},
      {"   ", "", false},
      {"\t\u2003\n", "", false},
  };
  for (const auto& c : cases) {
    App app;
    {
      auto guard = app.state.lock();
      guard->release_folder_name = "Earlier";
      guard->release_folder_edited = true;
    }
    ASSERT_TRUE(set_release_folder(app.handle, c.typed).has_value()) << c.typed;
    const Model model = *app.state.lock();
    EXPECT_EQ(model.release_folder_name, c.stored) << c.typed;
    EXPECT_EQ(model.release_folder_edited, c.edited) << c.typed;
    EXPECT_EQ(app.readouts(), 1u);
  }
}

TEST(SetReleaseFolder, RefusesWithTheFileNameSentenceAndKeepsTheName) {
  const struct {
    std::string typed;
    std::string refusal;
  } cases[] = {
      {"Live.", "a name cannot end with a dot"},
      {"  Live. ", "a name cannot end with a dot"},
      {"AC/DC", "`/` cannot be in a file name"},
      {"What?", "`?` cannot be in a file name"},
      {"a\x01z", "a control character (U+0001) cannot be in a file name"},
      {"zero\u200Bwidth",
       "an invisible character (U+200B) cannot be in a file name: the name you read would not be the name on disk"},
      {"con", "`con` is a name Windows reserves"},
      {"LPT1.tracks", "`LPT1` is a name Windows reserves"},
      {std::string(243, 'x'), "too long: the longest file this writes would be 256 bytes, the limit is 255"},
  };
  for (const auto& c : cases) {
    App app;
    {
      auto guard = app.state.lock();
      guard->release_folder_name = "Earlier";
      guard->release_folder_edited = true;
    }
    const auto answer = set_release_folder(app.handle, c.typed);
    ASSERT_FALSE(answer.has_value()) << c.typed;
    EXPECT_EQ(answer.error(), c.refusal);
    const Model model = *app.state.lock();
    EXPECT_EQ(model.release_folder_name, "Earlier");
    EXPECT_TRUE(model.release_folder_edited);
    // After each refusal the earlier name and its edited flag stay as they were.
    EXPECT_EQ(app.readouts(), 0u) << "a refusal sends no snapshot";
  }
}

TEST(SetReleaseFolder, TheSnapshotShowsTheNameInUse) {
  App app;
  *app.state.lock() = model_with_tracks({"/music/Summer Tapes/a.wav", "/music/Summer Tapes/b.wav"});
  // The snapshot shows the trimmed name with the edited flag set.
  ASSERT_TRUE(set_release_folder(app.handle, " Tapes Vol. 2 ").has_value());
  nlohmann::json release = app.last_readout()["release"];
  EXPECT_EQ(release["folder"], "Tapes Vol. 2");
  EXPECT_EQ(release["folder_edited"], true);

  // An empty name puts the folder back to the default, taken here from the tracks' shared folder.
  ASSERT_TRUE(set_release_folder(app.handle, "").has_value());
  release = app.last_readout()["release"];
  EXPECT_EQ(release["folder"], "Summer Tapes");
  EXPECT_EQ(release["folder_edited"], false);
}

// ---- release_folder ----

TEST(ReleaseFolder, EmptyForOneTrackAndTheTypedNameReturnsWithASecond) {
  Model model = model_with_tracks({"/music/a.wav"});
  // The `Model` overload accepts a name even when there is one track. The name is kept, but with
  // one track or none `release_folder` returns "".
  ASSERT_TRUE(set_release_folder(model, "Typed").has_value());
  EXPECT_EQ(release_folder(model), "");
  model.tracks.push_back(track_at("/music/b.wav"));
  EXPECT_EQ(release_folder(model), "Typed");
  model.tracks.clear();
  EXPECT_EQ(release_folder(model), "");
}

// A stored name counts only when the edited flag is set and the name is not blank after trimming.
// It is returned trimmed.
TEST(ReleaseFolder, TheDefaultHoldsUntilANameIsInForce) {
  Model model = model_with_tracks({"/music/Demos/a.wav", "/music/Demos/b.wav"});
  EXPECT_EQ(release_folder(model), "Demos");
  // A name left behind without the flag, or a flag over a blank name, is not in force.
  model.release_folder_name = "Stale";
  model.release_folder_edited = false;
  EXPECT_EQ(release_folder(model), "Demos");
  model.release_folder_name = " \t ";
  model.release_folder_edited = true;
  EXPECT_EQ(release_folder(model), "Demos");
  model.release_folder_name = "  Typed ";
  EXPECT_EQ(release_folder(model), "Typed");
}

// ---- default_release_folder ----

TEST(DefaultReleaseFolder, TheAlbumThenTheSharedFolderThenRelease) {
  // The album wins when it is not blank after trimming. Next comes the one folder that all tracks
  // share; otherwise the result is "release".
  const struct {
    const char* album;
    std::vector<std::string> paths;
    const char* expected;
  } cases[] = {
      {"Night Drive", {"/music/x/a.wav", "/music/y/b.wav"}, "Night Drive"},
      {"  Night Drive  ", {}, "Night Drive"},
      {"Night Drive (premaster)", {}, "Night Drive"},
      {"AC/DC: Live", {}, "AC-DC- Live"},
      {"", {"/music/Summer Tapes/a.wav", "/music/Summer Tapes/b.wav"}, "Summer Tapes"},
      {" \u00A0", {"/music/Summer Tapes/a.wav"}, "Summer Tapes"},
      {"", {"/music/Final Mixes (unmastered)/a.wav", "/music/Final Mixes (unmastered)/b.wav"}, "Final Mixes"},
      {"", {"/music/x/a.wav", "/music/y/b.wav"}, "release"},
      {"", {}, "release"},
      {"", {"/music/\xFF\xFE/a.wav", "/music/\xFF\xFE/b.wav"}, "release"},  // not UTF-8
      {"", {"/a.wav", "/b.wav"}, "release"},                                // the root has no name
      {"", {"/music/x/../y/a.wav", "/music/y/./b.wav"}, "y"},
  };
  for (const auto& c : cases) {
    Model model = model_with_tracks(c.paths);
    model.metadata.album = c.album;
    EXPECT_EQ(default_release_folder(model), c.expected) << "album `" << c.album << "`";
  }
}

// A track's folder is taken whole (from the working folder, without "." or ".."), however its path is spelled.
TEST(DefaultReleaseFolder, TheSameFolderSpelledAnyWayGivesTheSameName) {
  const fs::path here = fs::current_path();
  ASSERT_TRUE(here.has_filename()) << "the tests run in a named folder";
  // The expected name goes through `clean_release_name` itself, so the test holds whatever the
  // working folder is called.
  const std::string here_name = clean_release_name(here.filename().string());
  const std::string absolute_b = (here / "b.wav").string();
  const struct {
    std::vector<std::string> paths;
    std::string expected;
  } cases[] = {
      {{"a.wav", "b.wav"}, here_name},
      {{"./a.wav", "./b.wav"}, here_name},
      {{"in/../a.wav", "in/../b.wav"}, here_name},
      {{"a.wav", absolute_b}, here_name},
      {{"./in/a.wav", "in/./b.wav"}, "in"},
      {{"in/a.wav", "a.wav"}, "release"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_release_folder(model_with_tracks(c.paths)), c.expected) << c.paths[0] << ", " << c.paths[1];
  }
}

// ---- describe_cover ----

TEST(DescribeCover, CopiesTheAlbumTextsAndNamesTheCover) {
  Model model;
  set_metadata(model, six_texts("Album", "Artist", "2024", "Genre", "Label", "CAT-1"));
  SheetHeader header = describe_cover(model, "Album.png");
  EXPECT_EQ(header.album, "Album");
  EXPECT_EQ(header.album_artist, "Artist");
  EXPECT_EQ(header.year, "2024");
  EXPECT_EQ(header.genre, "Genre");
  EXPECT_EQ(header.label, "Label");
  EXPECT_EQ(header.catalogue, "CAT-1");
  // The six texts are copied even with no cover, and the offered file name is then dropped.
  EXPECT_FALSE(header.cover.has_value()) << "no cover: the given name is dropped";

  // A cover pointer to zero bytes is treated the same as no cover.
  model.metadata.cover = shared({});
  EXPECT_FALSE(describe_cover(model, "Album.png").cover.has_value()) << "empty bytes are no cover";

  set_cover(model, CoverFile{"front.png", test::python_png(300, 200), "image/png"});
  header = describe_cover(model, "Album.png");
  ASSERT_TRUE(header.cover.has_value());
  // A name passed in replaces the stored "front.png", which is used only when the argument is
  // `std::nullopt`.
  EXPECT_EQ(header.cover->file_name, "Album.png");
  EXPECT_EQ(header.cover->kind, "PNG");
  EXPECT_EQ(header.cover->width, 300u);
  EXPECT_EQ(header.cover->height, 200u);
  EXPECT_EQ(describe_cover(model, std::nullopt).cover->file_name, "front.png");
}

TEST(DescribeCover, ACoverCutShortBeforeItsSizeIsAnImageWithoutSize) {
  const Bytes png = test::python_png(16, 16);
  // 20 bytes are the 8-byte signature, the 4-byte chunk length, "IHDR" and the 4-byte width; the
  // height is cut off.
  const Bytes short_png(png.begin(), png.begin() + 20);  // signature and IHDR's type, no height
  // The JPEG has its start marker and the start of a JFIF header but no frame header carrying a
  // size.
  const Bytes short_jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  for (const Bytes& bytes : {short_png, short_jpeg}) {
    Model model;
    // The stored MIME type says PNG for both byte sets. The expected generic kind "image" with a
    // 0×0 size shows that a truncated header yields no kind and no size.
    set_cover(model, CoverFile{"cut.img", bytes, "image/png"});
    const SheetHeader header = describe_cover(model, std::nullopt);
    ASSERT_TRUE(header.cover.has_value());
    EXPECT_EQ(header.cover->file_name, "cut.img");
    EXPECT_EQ(header.cover->kind, "image");
    EXPECT_EQ(header.cover->width, 0u);
    EXPECT_EQ(header.cover->height, 0u);
  }
}

}  // namespace
}  // namespace morva
