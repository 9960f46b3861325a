#pragma once

// Reading the text of a received file once, when it arrives: plain text, Office Open XML through
// the ZIP reader, and PDFs, older documents and pictures through the machine's converters, each
// run on a private scratch copy.

#include "converters/documents.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::attach {

// A private folder (mode 0700) in the system's temporary folder for one run, removed with its
// contents when dropped.
class ScratchFolder {
 public:
  // Fails with the system's message when the folder cannot be made.
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::filesystem::path& path() const { return path_; }
  // Writes the bytes to a new 0600 file named `scratch_name(name, suffix)` inside; its path. Fails
  // with the system's message.
  std::filesystem::path write(std::string_view name, std::string_view suffix, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// "wendle-attach-{pid}-{n}-{fingerprint of name}{suffix}", n counting the calls of this process
// from 0.
std::string scratch_name(std::string_view name, std::string_view suffix);

// The text of a file by the kind of its (safe) name: a text (possibly empty), or none when it
// cannot be read (a picture, an unknown kind, a PDF without a text layer, a converter that failed).
// Fails (Error) when a scratch file cannot be written or an Office file is damaged.
std::optional<std::string> extract(std::string_view name, std::string_view bytes,
                                   const platform::Converters& converters = {});

// Text recognition of a scan reads at most this many pages, all within the converters'
// `recognition_deadline` (120 seconds unless a caller sets another).
inline constexpr int kMostScanPages = 40;

// The words recognised on the first 40 pages of a PDF, or none (never fails). When the time runs
// out first, the pages read by then, followed by `recognition_cut_note` (the note alone, without
// its leading blank lines, when no page had words by then).
std::optional<std::string> ocr_pdf(std::string_view name, std::string_view bytes,
                                   const platform::Converters& converters = {});

// "\n\n[… text recognition stopped after page {read} of {pages}: reading the scan took longer than
// {time in whole seconds} seconds]".
std::string recognition_cut_note(int read, int pages, std::chrono::milliseconds time);

// Whether a PDF's page text has a line that is neither blank nor a page marker.
bool has_real_content(std::string_view text);

// Makes a picture's copy for models beside the stored file (`model_copy`), a private 0600 file;
// whether the copy now exists.
bool make_model_copy(const std::filesystem::path& stored, const platform::Converters& converters = {});

}  // namespace tolvet::attach
