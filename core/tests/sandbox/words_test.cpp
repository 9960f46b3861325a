// A command read as /bin/sh reads it: what separates words, what quotes and escapes keep, what
// cannot be read before it runs.
#include "sandbox/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolvet::sandbox;

namespace {

// The tokens of a command, operators in brackets ("[;]", "[2>&]").
std::vector<std::string> shown(const Words& w) {
  std::vector<std::string> out;
  for (const Token& t : w.tokens) out.push_back(t.op ? "[" + t.text + "]" : t.text);
  return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(Words, SplitsAndUnquotesAsTheShellDoes) {
  struct Case {
    std::string command;
    Texts want;
  } cases[] = {
      {"echo hello > ~/Desktop/hello.txt", {"echo", "hello", "[>]", "~/Desktop/hello.txt"}},
      {"cat 'drafts/my post.md'", {"cat", "drafts/my post.md"}},
      {"cat drafts/my\\ post.md drafts/po\\st.md", {"cat", "drafts/my post.md", "drafts/post.md"}},
      // In double quotes a backslash escapes only $ ` " \ and a newline.
      {"echo \"a\\$b\\\\c\\d\"", {"echo", "a$b\\c\\d"}},
      // A "#" starts a comment only at the start of a word.
      {"ls a#b #c d", {"ls", "a#b"}},
      {"ls;#x\nwc", {"ls", "[;]", "[\n]", "wc"}},
      {"echo '#'x \"\"#y", {"echo", "#x", "#y"}},
      // A line continued is one word; tabs separate as spaces do.
      {"ca\\\nt a\tb", {"cat", "a", "b"}},
      {"cat 2>&1 >>log a&&b||c", {"cat", "[2>&]", "1", "[>>]", "log", "a", "[&&]", "b", "[||]", "c"}},
      {"echo a&>f", {"echo", "a", "[&]", "[>]", "f"}},
      {"cat 12>f 1<g", {"cat", "12", "[>]", "f", "[1<]", "g"}},
      {"cp a b <<< x", {"cp", "a", "b", "[<<<]", "x"}},
      // A here-document's lines are skipped to their delimiter.
      {"cat <<EOF >out\n$HOME 'x\nEOF\nls", {"cat", "[<<]", "EOF", "[>]", "out", "[\n]", "ls"}},
      {"cat <<-'E'\n\t$(id) `x`\n\tE\nls", {"cat", "[<<-]", "E", "[\n]", "ls"}},
      {"echo $HOME \"${HOME}\"/x $ \"$\"", {"echo", "$HOME", "${HOME}/x", "$", "$"}},
      {"(cd sub) & ls", {"[(]", "cd", "sub", "[)]", "[&]", "ls"}},
  };
  for (const auto& c : cases) {
    const Words w = read_words(c.command);
    EXPECT_FALSE(w.unreadable) << c.command << ": " << *w.unreadable;
    EXPECT_EQ(shown(w), c.want) << c.command;
  }
}

// How each character is taken: a quoted "~" or "*" is itself, a "$" in double quotes still expands.
TEST(Words, MarksWhatTheShellExpands) {
  const Words w = read_words("~/a '~'/b \"$HOME\"/* \\*");
  ASSERT_EQ(w.tokens.size(), 4u);
  using M = Mark;
  EXPECT_EQ(w.tokens[0].marks, (std::vector<Mark>{M::plain, M::plain, M::plain}));
  EXPECT_EQ(w.tokens[1].marks, (std::vector<Mark>{M::quoted, M::plain, M::plain}));
  EXPECT_EQ(w.tokens[2].marks, (std::vector<Mark>{M::expansion, M::expansion, M::expansion, M::expansion,
                                                  M::expansion, M::plain, M::plain}));
  EXPECT_TRUE(w.tokens[3].quoted);
  EXPECT_EQ(w.tokens[3].marks, (std::vector<Mark>{M::quoted}));
  EXPECT_FALSE(w.tokens[0].quoted);
}

// Whitespace the shell does not split on, and anything else it would read another way or only
// when it runs: the command cannot be read, and the reason names the word.
TEST(Words, ControlCharactersAndSubstitutionsCannotBeRead) {
  struct Case {
    std::string command, why;
  } cases[] = {
      {"echo\v# ~; id > ~/Desktop/pwned-id.txt", "echo\\x0b# holds a control character"},
      {"echo\f# ~; id", "echo\\x0c# holds a control character"},
      {"echo\r# ~; id", "echo\\x0d# holds a control character"},
      {"cat\vevil/run ~/x", "cat\\x0bevil/run holds a control character"},
      {std::string("cat a\0b", 7), "a\\x00b holds a control character"},
      {"cat a\x7f", "a\\x7f holds a control character"},
      {"echo 'open", "'open holds a quote left open"},
      {"echo \"open", "\"open holds a quote left open"},
      {"echo $(id)", "$(id) is a command substitution"},
      {"echo x`id`", "x`id` is a command substitution"},
      {"echo \"$(id)\"", "\"$(id)\" is a command substitution"},
      {"echo $((1+2))", "$((1+2)) is arithmetic"},
      {"echo $[1]", "$[1] is arithmetic"},
      {"echo $'\\x41'", "$'\\x41' is a quoting the shell may read another way"},
      {"echo ${x:-\"a\"}", "${x:-\"a\"} is an expansion this reading does not follow"},
      {"echo ${x", "${x holds a brace left open"},
      {"cat <<E\n$(id)\nE", "$(id) is a line of a here-document that runs a command"},
  };
  for (const auto& c : cases) {
    const Words w = read_words(c.command);
    ASSERT_TRUE(w.unreadable) << c.command;
    EXPECT_EQ(*w.unreadable, c.why) << c.command;
  }
}

// In a here-document whose delimiter is unquoted the shell joins a line ending in a backslash to the
// next before it expands anything (and before it looks for the delimiter): a substitution split so
// reads as its twin on one line, while a quoted delimiter, an escaped backslash or an expansion that
// runs nothing leaves the lines as text.
TEST(Words, AHereDocumentsContinuedLinesAreJoinedBeforeTheyAreRead) {
  struct Case {
    std::string command;
    bool readable;
  } cases[] = {
      {"cat > ~/Desktop/h2.txt <<EOF\nhello $\\\n(id)\nEOF", false},
      {"cat > ~/Desktop/h2.txt <<EOF\nhello $(id)\nEOF", false},
      {"cat <<EOF\n$\\\n\\\n(id)\nEOF", false},
      {"cat <<EOF\nx `i\\\nd`\nEOF", false},
      {"cat <<EOF\nx `\\\nid`\nEOF", false},
      {"cat <<EOF\n$(\\\nid)\nEOF", false},
      {"cat <<EOF\n$\\\n[1]\nEOF", false},
      {"cat <<-EOF\n\thello $\\\n\t(id)\n\tEOF", false},
      // The delimiter line joined to the one before is no delimiter: the next line is still text.
      {"cat <<EOF\na\\\nEOF\n$(id)\nEOF", false},
      {"cat <<EOF\n$\\\n{x}\nEOF", true},
      {"cat <<EOF\n${x}\nEOF", true},
      {"cat <<'EOF'\nhello $\\\n(id)\nEOF", true},
      {"cat <<EOF\nhello $\\\\\n(id)\nEOF", true},
  };
  for (const auto& c : cases) {
    const Words w = read_words(c.command);
    EXPECT_EQ(!w.unreadable, c.readable) << c.command;
  }
}
