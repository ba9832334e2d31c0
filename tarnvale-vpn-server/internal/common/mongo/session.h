#pragma once
// The gateway's database session is the one both programs share.
#include "lib/mongo/session.h"

namespace tvpn::internal::common {
namespace mongo = tv::mongo;
}  // namespace tvpn::internal::common
