#include "dispatch/files.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::Attach&&) { not_available("attach"); }
Json arm(Tolvet&, rpc::Attachments&&) { not_available("attachments"); }
Json arm(Tolvet&, rpc::AttachmentFile&&) { not_available("attachment_file"); }
Json arm(Tolvet&, rpc::OpenFile&&) { not_available("open_file"); }
Json arm(Tolvet&, rpc::WorkspaceFile&&) { not_available("workspace_file"); }
Json arm(Tolvet&, rpc::WorkspaceFiles&&) { not_available("workspace_files"); }

}  // namespace tolvet::dispatch
