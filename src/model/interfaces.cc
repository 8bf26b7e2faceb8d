/*
 * Builds the missing-row sentinel on first call; later calls return the same object.
 */
#include "model/interfaces.h"

namespace gw::model {

const gw::Error& ErrRecordNotFound() {
  static const gw::Error err = gw::Error::New("record not found");
  return err;
}

}  // namespace gw::model
