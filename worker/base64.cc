#include "worker/base64.h"

std::string base64_encode(std::string_view) { return {}; }

bool base64_decode(std::string_view, std::string*) { return false; }
