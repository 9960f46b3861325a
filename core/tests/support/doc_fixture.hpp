#pragma once

// Documents and pictures made by tests: PDFs drawn with Cairo's PDF surface (a text layer, or a
// "scan" whose pages only paint a picture of text), PNG pictures, and Office files written with
// libzip from a few XML strings.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::testing {

// A PDF with one page per entry, each line of the entry drawn as real text.
std::string text_pdf(const std::vector<std::string>& pages);
// A PDF whose pages each paint one picture of the entry's lines and hold no text; an empty entry
// paints a white picture.
std::string scan_pdf(const std::vector<std::string>& pages);
// A PNG of the given size with a line of text on white.
std::string png_picture(int width, int height, const std::string& text = "picture");
// A ZIP archive of the entries (name, content), in order, as bytes.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries);

// The size of a picture as ImageMagick's identify reads it, as "WxH".
std::string picture_size(const std::filesystem::path& file);

}  // namespace tolvet::testing
