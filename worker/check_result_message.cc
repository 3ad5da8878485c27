#include "worker/check_result_message.h"

CheckResultMessage make_check_result(const CheckJob&, const ResultFileRecord&, std::string_view) {
  return {};
}

std::string format_check_result_text(const CheckResultMessage&) { return {}; }

std::string encode_check_result(const CheckResultMessage&, const JobKey*) { return {}; }

bool decode_check_result(std::string_view, const JobKey*, CheckResultMessage*,
                         std::string* error) {
  *error = "not implemented";
  return false;
}
