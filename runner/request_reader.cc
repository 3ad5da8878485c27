#include "runner/request_reader.h"

bool read_check_request(std::FILE* input, CheckRequest& request) {
  return std::fgets(request.host_name, sizeof request.host_name, input) != nullptr &&
         std::fgets(request.service_description, sizeof request.service_description, input) !=
             nullptr &&
         std::fgets(request.latency, sizeof request.latency, input) != nullptr &&
         std::fgets(request.command_line, sizeof request.command_line, input) != nullptr;
}
