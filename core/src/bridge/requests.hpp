#pragma once

// The requests of a connection as the network side hands them to the workers: parsed with their
// memory counted, answered (on a slow worker when they wait on the world) and their answers queued.

#include "base/json.hpp"
#include "base/json_counted.hpp"
#include "bridge/held.hpp"
#include "bridge/outbox.hpp"
#include "bridge/shares.hpp"
#include "bridge/state.hpp"
#include "bridge/workers.hpp"
#include "bridge/gate.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::bridge {

// {"err": text, "id": id}
std::string error_answer(Json id, std::string text);

// One request handed on from the network thread: its text (until it is parsed) and what it holds
// in the connection's count, its "id" for a refusal, then its parsed message.
struct Request {
  std::vector<std::string> pieces;
  Hold hold;
  Json id;
  Json message;
  // How its parsing ended, once parsed (its `pieces` are then let go, and `message` holds it).
  std::optional<json::Counted::Outcome> parsed;
};

// Whether a request for `op` of a caller on this computer is tried on the network thread that read
// it: an operation whose answer may be ready without waiting on anything (the devices, read while
// the store is free; the snapshot while its kept text is good). Its text must be short too.
bool may_answer_at_once(std::string_view op, std::size_t bytes);

// Answers a request of a caller on this computer on the calling thread when its answer is ready
// without waiting, and queues the answer: true. False when it is not ready so (the store is held,
// the kept snapshot is out of date, the request is not what it seemed): the request is left parsed
// for a worker, which answers it as any other. `wake` wakes the connection's writer on this thread.
bool answer_at_once(const Bridge& bridge, Request& r, Outbox& outbox, const std::function<void(const Json&)>& before,
                    const std::function<void()>& wake);

// The work of one request: parsed on a worker, then answered there, or on a slow worker when its
// operation waits on the world (within its caller's share of the slow queue); its answer queued. It
// keeps its place in the connection's lane until answered. A text that is not JSON gets no answer,
// and one whose parsed form would pass the connection's bound is refused; a request whose connection
// closed before a worker took it is dropped unanswered. After the `last` request the connection ends
// once its answer went out.
Lane::Job request_job(std::shared_ptr<const Bridge> bridge, Caller caller, std::shared_ptr<Request> r,
                      std::shared_ptr<Outbox> outbox, std::shared_ptr<const Share> share,
                      std::function<void(const Json&)> before, bool last = false);

}  // namespace tolvet::bridge
