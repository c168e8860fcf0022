#include "account/ids.h"

#include <uuid/uuid.h>

namespace brimlet::account {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace brimlet::account
