#pragma once

// One WebSocket session at "/ws": the upgrade, the sign-in of a remote caller, then its messages
// read in pieces and handed on as requests, while the writer, the pings and the events run beside.

#include "bridge/conn.hpp"
#include "bridge/hub.hpp"

#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>

namespace tolvet::bridge {

asio::awaitable<void> session(std::shared_ptr<Hub> hub, std::shared_ptr<Conn> c, Registration& reg,
                              boost::beast::http::request<boost::beast::http::string_body> upgrade, bool local,
                              std::chrono::steady_clock::time_point accepted);

}  // namespace tolvet::bridge
