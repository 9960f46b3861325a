#include "bridge/server.hpp"

#include "base/error.hpp"

namespace tolvet::bridge {

struct Server::Impl {};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }

std::unique_ptr<Server> Server::start(Tolvet, Options) { throw Error("the bridge is not available yet"); }
std::uint16_t Server::port() const { return 0; }
void Server::stop() {}

}  // namespace tolvet::bridge
