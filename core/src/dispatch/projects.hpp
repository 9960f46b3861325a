/*
 * Declares the overloads that `rpc` picks by record type for requests about projects and the
 * context shared between them.
 */
#pragma once

// Project and shared context requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Projects&& r);
Json arm(Tolvet& t, rpc::CreateProject&& r);
Json arm(Tolvet& t, rpc::ProjectConversations&& r);
Json arm(Tolvet& t, rpc::ShareContext&& r);
Json arm(Tolvet& t, rpc::ContextShares&& r);
Json arm(Tolvet& t, rpc::RevokeContextShare&& r);

}  // namespace tolvet::dispatch
