#include "bridge/requests.hpp"

#include "base/error.hpp"
#include "base/json_counted.hpp"
#include "bridge/hub.hpp"
#include "bridge/session.hpp"
#include "dispatch/pace.hpp"
#include "dispatch/snapshot_cache.hpp"
#include "engine/local_first.hpp"
#include "engine/readers.hpp"
#include "engine/store_if_free.hpp"
#include "rpc/rpc.hpp"

#include <mutex>

namespace tolvet::bridge {

std::string error_answer(Json id, std::string text) { return json::dump(Json{{"err", std::move(text)}, {"id", std::move(id)}}); }

namespace {

constexpr std::string_view kTooBig = "the answer is too big to send here";

// A request message's "id" (null when it has none).
Json id_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("id");
  return it == message.end() ? Json(nullptr) : *it;
}

// The operation a request message names, "" when none.
std::string_view operation(const Json& message) {
  if (!message.is_object()) return {};
  auto req = message.find("req");
  if (req == message.end() || !req->is_object()) return {};
  auto name = req->find("op");
  return name != req->end() && name->is_string() ? std::string_view(name->get_ref<const std::string&>())
                                                 : std::string_view();
}

// Counts one request of the connection as answered when it goes: its bytes are given back.
struct Answered {
  Outbox& o;
  Hold& hold;
  ~Answered() {
    hold.release();
    --o.in_flight;
  }
};

// The first bytes of a request's parsed form that its count leaves out: what the bridge keeps for
// any request in flight (there are at most `in_flight` of them), so a request of a few bytes is not
// counted many times its size.
constexpr std::size_t kParsedAllowance = 1u << 10;

// Parses the request's text into its message, keeping only "id" and "req": other members are read
// past without being built. The parsed form is counted as it grows; when it would pass the
// connection's bound, the parsing stops. The text is let go after; the request keeps counting the
// larger of its text and its parsed form until it is answered.
json::Counted::Outcome parse_request(Request& r) {
  // A text of several pieces is joined first, each piece let go once copied: its count stands for
  // the pieces, then for the joined text as it fills.
  std::string text;
  if (r.pieces.size() == 1) {
    text = std::move(r.pieces.front());
  } else {
    std::size_t total = 0;
    for (const auto& piece : r.pieces) total += piece.size();
    text.reserve(total);
    for (auto& piece : r.pieces) {
      text.append(piece);
      std::string().swap(piece);
    }
  }
  std::vector<std::string>().swap(r.pieces);
  const std::size_t text_bytes = r.hold.bytes();
  std::size_t parsed = 0, counted = 0;
  const auto recount = [&] {
    const std::size_t over = parsed > kParsedAllowance ? parsed - kParsedAllowance : 0;
    if (over > counted) {
      if (!r.hold.grow(over - counted)) return false;
    } else {
      r.hold.shrink_to(r.hold.bytes() - (counted - over));
    }
    counted = over;
    return true;
  };
  const json::Meter meter{[&](std::size_t n) {
                            parsed += n;
                            if (recount()) return true;
                            parsed -= n;
                            return false;
                          },
                          [&](std::size_t n) {
                            parsed -= n;
                            recount();
                          }};
  json::Counted read = json::parse_counted(text, meter, {"id", "req"});
  std::string().swap(text);
  r.hold.shrink_to(std::max(text_bytes, counted));
  if (read.outcome == json::Counted::Outcome::value) r.message = std::move(read.value);
  r.parsed = read.outcome;
  return read.outcome;
}

// Answers one parsed request and queues the answer. An answer larger than the connection's
// outgoing bound could never go out: the caller is told so instead.
void answer_into(const Bridge& bridge, const Caller& caller, Request& r, Outbox& outbox,
                 const std::function<void(const Json&)>& before) {
  std::optional<Frame> answer;
  Json id = id_of(r.message);
  {
    Answered done{outbox, r.hold};
    // A remote caller's long reads take at most its part of the read connections.
    std::optional<RemoteReads> remote;
    if (!caller.local) remote.emplace();
    try {
      if (before) before(r.message);
      answer = answer_request(bridge, caller, std::move(r.message), outbox.gone());
    } catch (const std::exception& e) {
      answer = error_answer(id, error_text(e));
    }
  }
  if (answer->size() > outbox.max_bytes()) answer = error_answer(std::move(id), std::string(kTooBig));
  outbox.push(std::move(*answer));
}

// The longest request text tried on the network thread: the page's own requests for these
// operations are a few dozen bytes.
constexpr std::size_t kAtOnceText = 1u << 10;

// The answer of a parsed request of a caller on this computer when it is ready without waiting.
std::optional<Frame> ready_answer(const Bridge& bridge, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto req = message.find("req");
  if (req == message.end() || !req->is_object() || req->contains("step_up")) return std::nullopt;
  rpc::Rpc decoded;
  try {
    decoded = rpc::decode(*req);
  } catch (const std::exception&) {
    return std::nullopt;  // its refusal is written where every request's is
  }
  const Json id = id_of(message);
  if (std::holds_alternative<rpc::Devices>(decoded)) {
    std::shared_ptr<const std::string> devices;
    {
      StoreIfFree db(bridge.tolvet);
      if (!db) return std::nullopt;
      devices = bridge.devices->read(*db);
    }
    return Frame("{\"id\":" + json::dump(id) + ",\"ok\":", std::move(devices), "}");
  }
  if (std::holds_alternative<rpc::Snapshot>(decoded) && bridge.snapshots) {
    std::shared_ptr<const std::string> text = bridge.snapshots->ready(bridge.tolvet);
    if (!text) return std::nullopt;
    return Frame("{\"id\":" + json::dump(id) + ",\"ok\":", std::move(text), "}");
  }
  return std::nullopt;
}

// Ends the connection once everything queued went out, when it goes: held by the `last` request's
// work, wherever it runs, so the connection ends after that request's answer (or its dropping).
struct Finishes {
  std::shared_ptr<Outbox> o;
  ~Finishes() {
    if (o) o->finish();
  }
};

}  // namespace

bool may_answer_at_once(std::string_view op, std::size_t bytes) {
  return bytes <= kAtOnceText && (op == "devices" || op == "snapshot");
}

bool answer_at_once(const Bridge& bridge, Request& r, Outbox& outbox, const std::function<void(const Json&)>& before,
                    const std::function<void()>& wake) {
  if (!r.parsed) {
    std::size_t bytes = 0;
    for (const auto& piece : r.pieces) bytes += piece.size();
    if (bytes > kAtOnceText) return false;
    // Not JSON, or past the connection's bound: a worker answers it as it answers any such.
    if (parse_request(r) != json::Counted::Outcome::value) return false;
  } else if (*r.parsed != json::Counted::Outcome::value) {
    return false;
  }
  std::optional<Frame> answer;
  try {
    answer = ready_answer(bridge, r.message);
  } catch (const std::exception&) {
    // Reading the store failed: a worker tries again and answers what it finds.
  }
  if (!answer) return false;
  if (before) before(r.message);
  r.hold.release();
  if (answer->size() > outbox.max_bytes()) answer = error_answer(id_of(r.message), std::string(kTooBig));
  outbox.push(std::move(*answer), wake);
  return true;
}

Lane::Job request_job(std::shared_ptr<const Bridge> bridge, Caller caller, std::shared_ptr<Request> r,
                      std::shared_ptr<Outbox> outbox, std::shared_ptr<const Share> share,
                      std::function<void(const Json&)> before, bool last) {
  std::shared_ptr<Finishes> ends(last ? new Finishes{outbox} : nullptr);
  return [bridge = std::move(bridge), caller = std::move(caller), r = std::move(r), outbox = std::move(outbox),
          share = std::move(share), before = std::move(before), ends = std::move(ends)](Lane::Place place) mutable {
    if (outbox->closed()) {
      Answered dropped{*outbox, r->hold};
      return;
    }
    const auto parsed = r->parsed ? *r->parsed : parse_request(*r);
    if (parsed != json::Counted::Outcome::value) {
      { Answered dropped{*outbox, r->hold}; }
      if (parsed == json::Counted::Outcome::refused) outbox->push(error_answer(r->id, std::string(kTooMany)));
      return;
    }
    if (share && dispatch::pace(operation(r->message)) == dispatch::Pace::slow) {
      Json id = id_of(r->message);
      const void* owner = outbox.get();
      try {
        // A connection that closed while its request waited is not answered (as on the quick
        // workers), so requests left by callers that come and go do not pile up here.
        const bool queued = share->run_slow(
            [bridge, caller, outbox, place, ends, before, r]() mutable {
              if (outbox->closed()) {
                Answered dropped{*outbox, r->hold};
                return;
              }
              answer_into(*bridge, caller, *r, *outbox, before);
            },
            owner);
        if (!queued) {
          { Answered dropped{*outbox, r->hold}; }
          outbox->push(error_answer(std::move(id), std::string(kTooMany)));
        } else if (outbox->closed()) {
          share->drop_slow(owner);  // it closed meanwhile, and its queued work was let go before this came
        }
        return;
      } catch (const std::exception& e) {
        { Answered dropped{*outbox, r->hold}; }
        outbox->push(error_answer(std::move(id), std::string(kCannotStart) + error_text(e)));
        return;
      }
    }
    // A quick request of a caller on this computer goes before the long writes of the human's
    // messages (a phone's, and an agent's taking one up).
    std::optional<LocalTurn> turn;
    if (caller.local) turn.emplace(bridge->tolvet);
    answer_into(*bridge, caller, *r, *outbox, before);
  };
}

}  // namespace tolvet::bridge
