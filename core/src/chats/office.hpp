#pragma once

// Text of Office Open XML files (.docx, .pptx, .xlsx): a ZIP reader over the file's bytes and a
// small scanner for the text elements of their XML. No XML parser: the markup is only searched.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::attach {

// Bounds of one archive read: each entry is cut at `entry_bytes`; an archive with more than
// `entries` entries, or whose matching entries inflate to more than `total_bytes` together, is
// refused.
struct ZipLimits {
  std::size_t entry_bytes = 20971520;  // 20 MiB
  std::size_t entries = 10000;
  std::size_t total_bytes = 134217728;  // 128 MiB
};

// The (name, text) of every entry whose name begins with `prefix` and ends in ".xml", ordered by
// (name length, name). Fails with "not a readable Office file" (the reader's reason as cause) when
// the bytes are no ZIP archive, and with the reader's message when an entry cannot be read or is
// not UTF-8.
std::vector<std::pair<std::string, std::string>> zip_entries(std::string_view bytes, std::string_view prefix,
                                                             const ZipLimits& limits = {});

// The text of the elements named `tag`, unescaped and concatenated, with "\n" at every close of a
// `para` element. Markup inside a text element is not looked at.
std::string xml_text(std::string_view xml, std::string_view tag, std::string_view para);

// The five predefined XML entities replaced, "&amp;" last; numeric references stay.
std::string unescape(std::string_view text);

// The text of a Word document, a presentation (slides marked "--- Slide N ---") and a workbook
// (sheets marked "--- Sheet N ---", one tab-separated line per row).
std::string docx_text(std::string_view bytes);
std::string pptx_text(std::string_view bytes);
std::string xlsx_text(std::string_view bytes);

// The workbook's text from its shared strings part (empty when it has none) and its worksheets'
// XML, in order.
std::string workbook_text(const std::string* shared_strings, const std::vector<std::string>& sheets);

}  // namespace tolvet::attach
