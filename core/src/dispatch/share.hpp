#pragma once

#include <filesystem>
#include <string_view>

namespace tolvet::dispatch {

// Writes a picture or clip of the village into `folder` (created with its parents) as
// "Wendle-{slug of name, 40 at most}-{local %Y-%m-%d-%H%M%S}.{ext}" ("Wendle-{stamp}.{ext}" for an
// empty slug), with "-2", "-3", ... before the extension when that name is taken; an existing file is
// never replaced. `ext` is "png", "mp4" or "webm" and the bytes must begin like one, else "only a PNG
// picture or an MP4 or WebM clip can be saved"; more than 80 MiB is "that clip is too big to save".
// Answers the written path; file-system errors pass up and leave no partial file.
std::filesystem::path write_share(const std::filesystem::path& folder, std::string_view name, std::string_view ext,
                                  std::string_view bytes);

}  // namespace tolvet::dispatch
