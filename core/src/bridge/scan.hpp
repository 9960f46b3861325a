#pragma once

// A request message's text looked over as it arrives, piece by piece, without holding it: its
// brackets and strings followed far enough to tell where it ends and whether it is whole, and two
// members kept aside, the top-level "id" (for the answer that refuses a message that is dropped
// as it is read) and the operation its "req" names. The later of repeated members counts, as the
// JSON library reads them.

#include "base/json.hpp"
#include "base/json_lex.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::bridge {

class MessageScan {
 public:
  void feed(std::string_view piece);

  // The message's "id" once it has been fed whole: null when it has none (or its "id" is longer
  // than a refusal repeats), none when its brackets, strings or escapes are no JSON. The colons and
  // commas between members are not checked: a refused text that passes this is answered by its id.
  std::optional<Json> id() const;
  // The text of its "req" member's "op", "" when it names none.
  std::string op() const;

 private:
  enum class Member { other, id, req, op };
  void take_key_char(char c);
  void end_string();
  void structural(char c);
  bool whole() const;

  json_lex::ByteOrderMark mark_;
  std::string open_;  // the containers open, innermost last
  bool in_string_ = false;
  bool escape_ = false;
  int hex_left_ = 0;   // hexadecimal digits of a \u escape still to come
  unsigned hex_ = 0;
  bool expect_key_ = false;  // the next string is a member's name
  bool started_ = false;     // the top-level value has begun
  bool done_ = false;        // the top-level value has ended
  bool broken_ = false;      // not JSON
  bool top_object_ = false;
  bool in_req_ = false;      // inside the object that is the "req" member's value

  bool key_ = false;  // the string being read is a name looked at
  std::string key_text_;
  bool key_other_ = false;  // a name that is neither "id", "req" nor "op"
  Member member_ = Member::other;     // of the top-level object's current member
  Member req_member_ = Member::other; // of the "req" object's current member

  bool id_armed_ = false, op_armed_ = false;  // the member's value starts with the next byte
  bool in_id_ = false, in_op_ = false;        // the member's value is being kept
  bool id_seen_ = false, op_seen_ = false;
  bool id_long_ = false, op_long_ = false;
  std::string id_text_, op_text_;
};

}  // namespace tolvet::bridge
