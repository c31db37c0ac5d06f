#include "korakit/uid.hpp"

#include <uuid/uuid.h>

namespace korakit {

std::string NewUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace korakit
