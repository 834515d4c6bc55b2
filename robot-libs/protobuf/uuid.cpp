/*
 * Converts between the `utils.UUID` wire message and `common::Uuid` in both directions, by copying
 * their raw bytes.
 */
#include "robot-libs/protobuf/uuid.h"

namespace rpb {

common::Result<common::Uuid> ToUUID(const utils::UUID* pbUuid) {
  if (pbUuid == nullptr) return common::Error::New("pbUuid is nil");
  return common::Uuid::FromBytes(pbUuid->uuid());
}

utils::UUID FromUUID(const common::Uuid& id) {
  utils::UUID pb;
  pb.set_uuid(std::string(id.view()));
  return pb;
}

}  // namespace rpb
