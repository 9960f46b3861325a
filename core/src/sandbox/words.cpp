#include "sandbox/words.hpp"

#include <algorithm>
#include <array>

namespace tolvet::sandbox {

namespace {

// Longest first, so "<<-" is never read as "<<" and "-".
constexpr auto kOperators = std::to_array<std::string_view>(
    {"<<-", "<<<", "&&", "||", ";;", "<<", ">>", "<&", ">&", "<>", ">|", ";", "&", "|", "(", ")", "<", ">", "\n"});

constexpr std::size_t kMostShownOfAWord = 60;

bool control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

bool operator_char(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>' || c == '\n';
}

bool name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A word as the human reads it in a message: control characters as "\xNN", cut to a bound.
std::string printable(std::string_view raw) {
  std::string out;
  for (char ch : raw.substr(0, kMostShownOfAWord)) {
    if (control(ch)) {
      constexpr std::string_view hex = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(ch);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
  if (raw.size() > kMostShownOfAWord) out += "...";
  return out;
}

struct HereDocument {
  std::string delimiter;
  bool literal = false;  // a quoted delimiter: the lines are text, nothing in them expands
  bool strip_tabs = false;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Words read() {
    if (auto at = std::find_if(s_.begin(), s_.end(), control); at != s_.end()) {
      fail(static_cast<std::size_t>(at - s_.begin()), "holds a control character");
      return std::move(out_);
    }
    while (i_ < s_.size() && !out_.unreadable) step();
    if (!out_.unreadable) flush();
    return std::move(out_);
  }

 private:
  void step() {
    const char c = s_[i_];
    if (c == '\\') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;  // a line continued
      } else {
        add(i_ + 1 < s_.size() ? s_[i_ + 1] : '\\', Mark::quoted);
        word_.quoted = true;
        i_ += 2;
      }
    } else if (c == '\'') {
      const std::size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return fail(i_, "holds a quote left open");
      start_word();
      for (std::size_t k = i_ + 1; k < close; ++k) add(s_[k], Mark::quoted);
      word_.quoted = true;
      i_ = close + 1;
    } else if (c == '"') {
      double_quoted();
    } else if (c == '$') {
      dollar(false);
    } else if (c == '`') {
      fail(i_, "is a command substitution");
    } else if (blank(c)) {
      flush();
      ++i_;
    } else if (operator_char(c)) {
      operation();
    } else if (c == '#' && !in_word_) {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;  // a comment, to the end of its line
    } else {
      add(c, Mark::plain);
      ++i_;
    }
  }

  void start_word() {
    if (!in_word_) word_start_ = i_;
    in_word_ = true;
  }

  void add(char c, Mark m) {
    start_word();
    word_.text += c;
    word_.marks.push_back(m);
  }

  void flush() {
    if (!in_word_) return;
    if (delimiter_next_) {
      here_.back().delimiter = word_.text;
      here_.back().literal = word_.quoted;
      delimiter_next_ = false;
    }
    out_.tokens.push_back(std::move(word_));
    word_ = Token{};
    in_word_ = false;
  }

  // The raw word from its start (or `at`, outside one) to the next blank, for a message.
  void fail(std::size_t at, std::string_view why) {
    std::size_t from = in_word_ ? word_start_ : at;
    std::size_t to = at;
    while (to < s_.size() && !blank(s_[to]) && s_[to] != '\n') ++to;
    while (from > 0 && !blank(s_[from - 1]) && s_[from - 1] != '\n' && !in_word_) --from;
    out_.unreadable = printable(s_.substr(from, to - from)) + " " + std::string(why);
    i_ = s_.size();
  }

  void double_quoted() {
    start_word();
    const std::size_t open = i_++;
    while (i_ < s_.size() && s_[i_] != '"' && !out_.unreadable) {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char next = s_[i_ + 1];
        if (next == '\n') {
          i_ += 2;
        } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
          add(next, Mark::quoted);
          i_ += 2;
        } else {
          add('\\', Mark::quoted);
          ++i_;
        }
      } else if (c == '$') {
        dollar(true);
      } else if (c == '`') {
        fail(i_, "is a command substitution");
      } else {
        add(c, Mark::quoted);
        ++i_;
      }
    }
    if (out_.unreadable) return;
    if (i_ >= s_.size()) return fail(open, "holds a quote left open");
    ++i_;
    word_.quoted = true;
  }

  // A "$" and what the shell takes with it.
  void dollar(bool in_double_quotes) {
    start_word();
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (next == '(') return fail(i_, i_ + 2 < s_.size() && s_[i_ + 2] == '(' ? "is arithmetic" : "is a command substitution");
    if (next == '[') return fail(i_, "is arithmetic");
    if (!in_double_quotes && (next == '\'' || next == '"'))
      return fail(i_, "is a quoting the shell may read another way");
    std::size_t end = i_ + 1;
    if (next == '{') {
      std::size_t close = i_ + 2;
      for (int depth = 1; close < s_.size(); ++close) {
        const char c = s_[close];
        if (c == '\'' || c == '"' || c == '`' || c == '\\' || c == '$')
          return fail(i_, "is an expansion this reading does not follow");
        if (c == '{') ++depth;
        if (c == '}' && --depth == 0) break;
      }
      if (close >= s_.size()) return fail(i_, "holds a brace left open");
      end = close + 1;
    } else if (name_start(next)) {
      while (end < s_.size() && name_char(s_[end])) ++end;
    } else if ((next >= '0' && next <= '9') || std::string_view("@*#?-$!").find(next) != std::string_view::npos) {
      if (next != '\0') end = i_ + 2;
    }
    if (end == i_ + 1) {
      add('$', in_double_quotes ? Mark::quoted : Mark::plain);  // a "$" that expands nothing
      ++i_;
      return;
    }
    for (std::size_t k = i_; k < end; ++k) add(s_[k], Mark::expansion);
    i_ = end;
  }

  void operation() {
    const char c = s_[i_];
    // A word of one digit alone right before "<" or ">" is the descriptor it redirects; a longer
    // number is a word of its own.
    std::string number;
    if ((c == '<' || c == '>') && in_word_ && !word_.quoted && word_.text.size() == 1 && word_.text[0] >= '0' &&
        word_.text[0] <= '9') {
      number = std::move(word_.text);
      word_ = Token{};
      in_word_ = false;
    } else {
      flush();
    }
    std::string_view op;
    for (std::string_view o : kOperators)
      if (s_.substr(i_, o.size()) == o) {
        op = o;
        break;
      }
    i_ += op.size();
    Token t;
    t.text = number + std::string(op);
    t.op = true;
    out_.tokens.push_back(std::move(t));
    if (op == "<<" || op == "<<-") {
      here_.push_back({"", false, op == "<<-"});
      delimiter_next_ = true;
    }
    if (op == "\n") here_documents();
  }

  // The lines of the here-documents opened on the line just ended, each to its delimiter. In one
  // whose delimiter is unquoted the shell first joins a line ending in an unescaped backslash to the
  // next (also before looking for the delimiter), so the lines are joined before they are read.
  void here_documents() {
    for (const HereDocument& h : here_) {
      while (i_ < s_.size()) {
        const std::size_t at = i_;
        std::string line;
        for (;;) {
          std::size_t end = s_.find('\n', i_);
          if (end == std::string_view::npos) end = s_.size();
          std::string_view part = s_.substr(i_, end - i_);
          i_ = std::min(s_.size(), end + 1);
          if (h.strip_tabs) part.remove_prefix(std::min(part.find_first_not_of('\t'), part.size()));
          const std::size_t slashes = part.size() - std::min(part.size(), part.find_last_not_of('\\') + 1);
          if (h.literal || slashes % 2 == 0 || end == s_.size()) {
            line += part;
            break;
          }
          part.remove_suffix(1);
          line += part;
        }
        if (line == h.delimiter) break;
        if (!h.literal)
          for (std::string_view s : {"$(", "`", "$["})
            if (line.find(s) != std::string::npos) return fail(at, "is a line of a here-document that runs a command");
      }
    }
    here_.clear();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Words out_;
  Token word_;
  bool in_word_ = false;
  std::size_t word_start_ = 0;
  std::vector<HereDocument> here_;
  bool delimiter_next_ = false;
};

}  // namespace

bool Token::has(Mark m) const { return std::find(marks.begin(), marks.end(), m) != marks.end(); }

Words read_words(std::string_view command) { return Reader(command).read(); }

bool redirection(std::string_view op) {
  while (!op.empty() && op.front() >= '0' && op.front() <= '9') op.remove_prefix(1);
  return !op.empty() && (op.front() == '<' || op.front() == '>');
}

// The length of a special parameter of the shell at `at` of a word ("$?", "$#", "$$", "$!", "$-",
// "$0", or braced: "${?}"), or 0; and for "$0" its value, the shell a command runs in ("/bin/sh").
// Those but "$0" expand to a number or option letters, never a "/": no command makes them a path.
std::pair<std::size_t, std::optional<std::string_view>> special_parameter(const std::string& w, const std::vector<Mark>& marks,
                                                                          std::size_t at) {
  constexpr std::string_view kSpecial = "?#$!-0";
  const auto expands = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (i >= w.size() || i >= marks.size() || marks[i] != Mark::expansion) return false;
    return true;
  };
  if (at >= w.size() || w[at] != '$') return {0, std::nullopt};
  std::size_t n = 0;
  char name = '\0';
  if (expands(at, 2) && kSpecial.find(w[at + 1]) != std::string_view::npos) {
    n = 2;
    name = w[at + 1];
  } else if (expands(at, 4) && w[at + 1] == '{' && w[at + 3] == '}' && kSpecial.find(w[at + 2]) != std::string_view::npos) {
    n = 4;
    name = w[at + 2];
  }
  if (n == 0) return {0, std::nullopt};
  if (name == '0') return {n, std::string_view("/bin/sh")};
  return {n, std::nullopt};
}

}  // namespace tolvet::sandbox
