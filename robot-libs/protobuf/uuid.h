// Conversion between the wire message `utils.UUID` and `common::Uuid`.
#pragma once

#include "common/uuid.h"
#include "utils/uuid.pb.h"

namespace rpb {

// The 16 bytes of `pbUuid`. Errors: "pbUuid is nil" for an absent message,
// "invalid UUID (got %d bytes)" when the field is not 16 bytes long.
common::Result<common::Uuid> ToUUID(const utils::UUID* pbUuid);

// The message holding `id`'s 16 bytes.
utils::UUID FromUUID(const common::Uuid& id);

}  // namespace rpb
