/*
 * Forwards to the UUID module and passes its error through unchanged.
 */
#include "model/transaction.h"

#include "base/uuid.h"

namespace gw::model {

std::expected<std::string, gw::Error> NewTransactionID() { return gw::uuid::NewTransactionID(); }

}  // namespace gw::model
