#include "worker/key_value_text.h"

bool parse_key_value_text(std::string_view, KeyValueList* pairs, size_t) {
  pairs->clear();
  return true;
}
