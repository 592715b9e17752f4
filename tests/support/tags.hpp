#pragma once
// Track tags with every field set, for the tag builders' and the writers' tests.
#include "io/tags.hpp"

namespace morva::test {

inline CoverImage small_png() { return {"image/png", {0x89, 'P', 'N', 'G'}}; }

inline TrackTags full_tags() {
  TrackTags tags;
  tags.title = "Song";
  tags.artist = "Band";
  tags.album = "Record";
  tags.album_artist = "Various";
  tags.year = "2024";
  tags.genre = "Pop";
  tags.label = "Lbl";
  tags.catalogue = "CAT1";
  tags.isrc = "GBAAA2400001";
  tags.cover = small_png();
  tags.track = TrackNumber{3, 12};
  return tags;
}

}  // namespace morva::test
