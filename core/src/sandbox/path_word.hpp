#pragma once

#include "sandbox/words.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the words of a command name as paths, one word at a time: which words and parts of words
// may name one, and the path each names from a folder.
namespace tolvet::sandbox {

// A word, or the part of one, that may name a path, with how the shell takes each character.
struct PathWord {
  std::string text;
  std::vector<Mark> marks;
  // Whether it starts the word, where alone a "~" is the home folder.
  bool whole = true;
};

PathWord part_of(const Token& t, std::size_t from);

bool letter_or_digit(char c);

// The words of a command that could name paths: each word (an option too: after "--" it is a
// file), the value after an "=", and the values a short option may have joined to it
// ("-odrafts/out.md": "drafts/out.md"). A word after the program that gives a name a path from the
// root or the home folder ("make PREFIX=~/.local") names only that path, unless an entry in
// `folders` bears its name, or the folders are not all known (`folders` empty). `at_start`: the
// first word of `read` may start a command.
std::vector<PathWord> path_words(const Words& read, const std::vector<std::filesystem::path>& folders,
                                 bool at_start = true);

// The home folder as the command's shell sees it ("~", "$HOME").
std::optional<std::filesystem::path> home();

// A path with its wildcards live, the rest escaped for glob(3).
std::string escaped(std::string_view text);

// What a word names: the absolute path, folded, and the pattern glob(3) matches for it when it holds
// a wildcard the shell expands; or why it names nothing known before it runs.
struct WordPath {
  std::filesystem::path path;
  std::optional<std::string> pattern;
  std::optional<std::string> unresolved;
};

// The path a word names, its home folder ("~", "$HOME", "${HOME}") and wildcards taken as the shell
// takes them: a "~" starting the word is the home folder, and "$HOME" holds it wherever it stands
// ("$HOME/x", "--file=$HOME/x", "HOMEIS=$HOME"), but for `later_home`, when given, past the start of
// a whole word. Any other expansion ("$OTHER", "~user") leaves the word unresolved, and so does the
// home folder where the command sets `HOME` itself (`home_set`).
WordPath word_path(const PathWord& word, const std::filesystem::path& folder,
                   const std::optional<std::filesystem::path>& later_home = {}, bool home_set = false);

// Whether the command may set `HOME` itself, which "~" and "$HOME" then follow: an assignment
// ("HOME=...", also as `export`'s or `declare`'s), a braced one ("${HOME:=...}"), or the bare name as
// a word (`read HOME`, `unset HOME`, `for HOME in ...`).
bool sets_home(const Words& words);

}  // namespace tolvet::sandbox
