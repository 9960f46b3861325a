#include "dispatch/trade.hpp"

namespace tolvet::dispatch {

Json arm(Tolvet&, rpc::Trading&&) { not_available("trading"); }
Json arm(Tolvet&, rpc::TradeLink&&) { not_available("trade_link"); }
Json arm(Tolvet&, rpc::TradeFromLink&&) { not_available("trade_from_link"); }
Json arm(Tolvet&, rpc::TradeOffer&&) { not_available("trade_offer"); }
Json arm(Tolvet&, rpc::TradeAccept&&) { not_available("trade_accept"); }
Json arm(Tolvet&, rpc::TradeAnswer&&) { not_available("trade_answer"); }

}  // namespace tolvet::dispatch
