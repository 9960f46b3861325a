/*
 * Declares one arm overload for each request type, so the type of the request picks its handler.
 * Requests are taken as rvalues: the caller gives them up, and a handler may consume them.
 */
#pragma once

// Connector, sign-in and service grant requests.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::ConnectorSet&& r);
Json arm(Tolvet& t, rpc::ConnectorToken&& r);
Json arm(Tolvet& t, rpc::ConnectorRemove&& r);
Json arm(Tolvet& t, rpc::ConnectorSignIn&& r);
Json arm(Tolvet& t, rpc::ConnectorSignOut&& r);
Json arm(Tolvet& t, rpc::ConnectorLog&& r);
Json arm(Tolvet& t, rpc::ConnectorPresets&& r);
Json arm(Tolvet& t, rpc::GrantService&& r);
Json arm(Tolvet& t, rpc::RevokeService&& r);
Json arm(Tolvet& t, rpc::PurgeCopies&& r);

}  // namespace tolvet::dispatch
