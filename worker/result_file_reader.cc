#include "worker/result_file_reader.h"

bool parse_result_file(std::string_view, ResultFileRecord*, std::string* error) {
  *error = "not implemented";
  return false;
}

bool read_result_file(const std::string&, ResultFileRecord*, std::string* error) {
  *error = "not implemented";
  return false;
}
