// Test-only client of gearmand: submits check jobs and collects results.
// (Being written; the usage comes with the implementation.)
#include <libgearman-1.0/gearman.h>

#include "worker/check_result_message.h"

int main() { return 2; }
