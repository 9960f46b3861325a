#pragma once

// What a received file is called and what kind of file it is, both from its name alone.

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvet::attach {

// The kind of a file from its extension (the text after the last "." of the final component,
// compared in lower case): "pdf", "word", "spreadsheet", "presentation", "image", "text" or "file".
// A name without an extension (".profile" has none) is "file".
std::string_view kind_of(std::string_view name);

// The name a received file is stored and shown under: its final "/" component, every character
// that is not a letter or digit (any script) nor one of ". - _ space" replaced by "_", leading dots
// removed, "file" when nothing is left, at most 120 characters.
std::string safe_name(std::string_view name);

// Where a picture's copy for models lies: the stored path with ".model.jpg" appended.
std::filesystem::path model_copy(const std::filesystem::path& stored);

}  // namespace tolvet::attach
