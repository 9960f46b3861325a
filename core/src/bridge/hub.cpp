#include "bridge/hub.hpp"

#include <cstdio>

namespace tolvet::bridge {

Registration::Registration(Hub& hub, asio::any_io_executor on, std::function<void()> close)
    : hub_(hub), door_(std::make_shared<Door>(Door{std::move(close)})) {
  id_ = hub.lobby.enter([loop = hub.loop, on = std::move(on), door = door_](Lobby::Why why) {
    loop->post(on, [door, why] {
      // Told to give way while it waited, it has since become local or sent its sign-in, and
      // the lobby took it back: it stays.
      if (why == Lobby::Why::give_way && door->kept) return;
      if (door->close) door->close();
    });
  });
}

Registration::~Registration() {
  door_->close = nullptr;
  hub_.lobby.leave(id_);
}

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "[bridge] %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "[bridge] unknown failure\n");
  }
}

}  // namespace tolvet::bridge
