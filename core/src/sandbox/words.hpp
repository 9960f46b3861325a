#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A command read as /bin/sh splits it: words and operators, quotes and escapes taken as the shell
// takes them. The standing rules and the paths a petition shows both read commands through it, so
// the two see the same words the shell will run.
namespace tolvet::sandbox {

// How the shell takes one character of a word.
enum class Mark : char {
  plain,      // unquoted: a wildcard matches, a leading "~" is the home folder
  quoted,     // in quotes or after a backslash: the character itself
  expansion,  // a "$" the shell expands, and the name or braces after it
};

struct Token {
  // An operator (";", "&&", "|", "(", "2>", ">>", "<<", newline, ...), or a word with its quotes
  // and escapes taken off; an expansion is kept as written ("$HOME", "${HOME}").
  std::string text;
  // For a word, how the shell takes each character of `text`.
  std::vector<Mark> marks;
  bool op = false;
  // Whether any part of the word was quoted or escaped.
  bool quoted = false;

  // Whether the word holds a character marked so.
  bool has(Mark m) const;
};

struct Words {
  std::vector<Token> tokens;
  // Why the command cannot be read, naming the word ("$(whoami)", "a control character (0x0b)"):
  // a control character other than tab and newline anywhere, a quote left open, a command or
  // arithmetic substitution, a quoting the shell may take in more than one way ($'...', $"..."), a
  // braced expansion holding quotes or another expansion. `tokens` then holds what came before.
  std::optional<std::string> unreadable;
};

// The words and operators of a command. A comment (a "#" at the start of a word, to the end of its
// line) and a line continued with a backslash leave nothing; a here-document's lines are skipped
// (its operator and delimiter word are kept).
Words read_words(std::string_view command);

// The length of a special parameter of the shell at `at` of a word's text (`marks` as `Token`'s):
// "$?", "$#", "$$", "$!", "$-", "$0", or braced ("${?}"); 0 for none. For "$0", its value: the shell
// a command runs in ("/bin/sh"). The others expand to a number or option letters, never a "/": no
// command sets them to a path.
std::pair<std::size_t, std::optional<std::string_view>> special_parameter(const std::string& w,
                                                                          const std::vector<Mark>& marks, std::size_t at);

// Whether the operator is a redirection (with or without a descriptor number: "2>", ">>", "<&").
bool redirection(std::string_view op);

}  // namespace tolvet::sandbox
