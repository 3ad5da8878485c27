#include "worker/check_job.h"

bool parse_check_job_text(std::string_view, int, CheckJob*, std::string* error) {
  *error = "not implemented";
  return false;
}

bool decode_check_job(std::string_view, const JobKey*, int, CheckJob*, std::string* error) {
  *error = "not implemented";
  return false;
}
