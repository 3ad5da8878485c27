// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp6_error_text.h"

#include <iterator>

const char* icmp6_error_text(uint8_t type, uint8_t code) {
  static constexpr const char* kUnreachable[] = {
      "Net unreachable",                           // 0 no route to destination
      "Prohibited by filter (firewall)",           // 1 administratively prohibited
      "Beyond scope of source address",            // 2
      "Host unreachable",                          // 3 address unreachable
      "Port unreachable (firewall?)",              // 4
      "Source address failed policy (firewall?)",  // 5 ingress/egress policy
      "Reject route (firewall?)",                  // 6 reject route to destination
      "Source route failed",                       // 7 error in source routing header
  };
  static constexpr const char* kParameterProblem[] = {
      "Erroneous header field",    // 0
      "Unrecognized next header",  // 1
      "Unrecognized IPv6 option",  // 2
      "Incomplete header chain",   // 3 in a first fragment
  };
  switch (type) {
    case ICMP6_TYPE_DEST_UNREACHABLE:
      return code < std::size(kUnreachable) ? kUnreachable[code] : "Invalid code";
    case ICMP6_TYPE_PACKET_TOO_BIG:
      // The sender has to fragment, as an IPv4 router with DF set asks for.
      return "Fragmentation needed";
    case ICMP6_TYPE_TIME_EXCEEDED:
      if (code == 0) return "Time to live exceeded in transit";  // hop limit
      if (code == 1) return "Fragment reassembly time exceeded";
      return "Invalid code";
    case ICMP6_TYPE_PARAMETER_PROBLEM:
      return code < std::size(kParameterProblem) ? kParameterProblem[code] : "Invalid code";
    default:
      // Targets are given up only for the four error types above.
      return "Invalid code";
  }
}
