#pragma once

#include "sandbox/words.hpp"

#include <optional>
#include <string_view>
#include <vector>

// The programs a standing rule may stand for besides the shell's own harmless commands: plain file
// and text tools that start no other program, load no plug-in and read no settings file but the
// administrator's, each with the options it may take (curl only a plain download).
namespace tolvet::allow {

// Whether the program is on the list.
bool listed(std::string_view program);

// What a simple command of a listed program writes and goes into, by its options and operands: the
// files and folders it writes (cp's destination, mkdir's, touch's and tee's operands, sort's and
// curl's outputs), the folders it copies or searches through to any depth, and whether it goes into
// folders at all.
struct Judged {
  std::vector<sandbox::Token> written;
  std::vector<sandbox::Token> descended;
  // The operands a program copies into the folder or file it writes (cp's sources): the names it
  // makes there come from them.
  std::vector<sandbox::Token> copied;
  bool descends = false;
};

// The arguments of a simple command of `program` read by its options (GNU's reading: options
// anywhere, clusters of short ones, a value joined or the next word, long names in full), or none
// when the program is not listed, an option is not one it may take or takes a value it may not, or
// the command could read another way ("--" where the program may not end its options, an operand
// curl would not take for a web address).
std::optional<Judged> judge(std::string_view program, const std::vector<sandbox::Token>& args);

}  // namespace tolvet::allow
