#pragma once

// Attachment and workspace file requests: files sent for a chat, opening files, reading an agent's workspace.

#include "dispatch/arm.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Attach&& r);
Json arm(Tolvet& t, rpc::Attachments&& r);
Json arm(Tolvet& t, rpc::AttachmentFile&& r);
Json arm(Tolvet& t, rpc::OpenFile&& r);
Json arm(Tolvet& t, rpc::WorkspaceFile&& r);
Json arm(Tolvet& t, rpc::WorkspaceFiles&& r);

}  // namespace tolvet::dispatch
