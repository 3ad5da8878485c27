#include "worker/payload_codec.h"

std::string encode_payload(std::string_view, const JobKey*) { return {}; }

bool decode_payload(std::string_view, const JobKey*, std::string*, std::string* error) {
  *error = "not implemented";
  return false;
}
