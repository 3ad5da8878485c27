// SPDX-License-Identifier: Apache-2.0
#include "icmp/report.h"

#include <cfloat>
#include <iterator>

#include "common/state_names.h"
#include "icmp/dotted_address.h"
#include "icmp/icmp6_error_text.h"
#include "icmp/icmp_run.h"
#include "icmp/ipv6_address.h"
#include "icmp/report_text.h"

namespace {

// Loss in percent. More replies than requests (duplicates, stray replies,
// even replies before any request) reads as no loss, never a division by 0.
uint8_t packet_loss(uint32_t sent, uint32_t received) {
  if (received > sent) return 0;
  return static_cast<uint8_t>((sent - received) * 100u / sent);
}

// The per-target pass: works out pl and rta of every target and the running
// state, and counts the targets in good standing and the warning one.
int judge_targets(int32_t* targets_ok, int32_t* targets_warning) {
  int state = icmp_run.overall_state;
  for (ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    uint8_t pl = 0;
    double rta = 0;
    if (target->received == 0) {
      pl = 100;
      state = STATE_CRITICAL;
      // A given-up target was counted down when it was given up.
      if (!(target->flags & TARGET_GIVEN_UP) && icmp_run.targets_down < icmp_run.target_count) {
        ++icmp_run.targets_down;
      }
    } else {
      rta = static_cast<double>(target->rtt_sum) / target->received;
      pl = packet_loss(target->sent, target->received);
    }
    target->pl = pl;
    target->rta = rta;

    if (pl >= icmp_run.crit.pl || rta >= icmp_run.crit.rta) {
      state = STATE_CRITICAL;
    } else if (state == STATE_OK && (pl >= icmp_run.warn.pl || rta >= icmp_run.warn.rta)) {
      state = STATE_WARNING;
      ++*targets_warning;
    } else {
      ++*targets_ok;
    }
  }
  return state;
}

int overall_state(int running_state, int32_t targets_ok, int32_t targets_warning) {
  int state = running_state;
  if (icmp_run.targets_down == icmp_run.target_count) state = STATE_CRITICAL;
  if (icmp_run.min_hosts_alive >= 0) {
    if (targets_ok >= icmp_run.min_hosts_alive) {
      state = STATE_OK;
    } else if (targets_ok + targets_warning >= icmp_run.min_hosts_alive) {
      state = STATE_WARNING;
    }
  }
  return state;
}

// "NAME: rta R.RRRms, lost P%", or for a target without replies what became
// of it.
void put_summary(ReportText& text, const ProbeTarget* target) {
  put_text(text, target->name);
  if (target->received > 0) {
    put_text(text, ": rta ");
    put_fixed3(text, target->rta / 1000);
    put_text(text, "ms, lost ");
    put_unsigned(text, target->pl);
    put_text(text, "%");
    return;
  }
  if (target->flags & TARGET_GIVEN_UP) {
    put_text(text, ": ");
    if (is_ipv6_target(target)) {
      put_text(text, icmp6_error_text(target->error_type, target->error_code));
      put_text(text, " @ ");
      put_text(text, ipv6_text(target->error_sender6).text);
    } else {
      put_text(text, icmp_error_text(target->error_type, target->error_code));
      put_text(text, " @ ");
      put_text(text, dotted_address(target->error_sender).text);
    }
    put_text(text, ". rta nan, lost 100%");
    return;
  }
  put_text(text, ": rta nan, lost 100%");
}

// The limits as every target's performance data shows them, written once.
struct LimitTexts {
  char warn_rta[FIXED3_TEXT_SIZE];
  char crit_rta[FIXED3_TEXT_SIZE];
};

// "LABELrta=R;W;C;0; LABELpl=P%;W;C;; LABELrtmax=M;;;; LABELrtmin=N;;;; ",
// the label the target's name when the run has several.
void put_performance_data(ReportText& text, const ProbeTarget* target, const LimitTexts& limits) {
  const char* label = icmp_run.target_count > 1 ? target->name : "";
  // rtmax and rtmin go through single precision, as the performance data
  // has always shown them; beyond 16777216 us that rounds.
  const double rtmax = static_cast<float>(target->rtmax);
  const double rtmin = target->rtmin < DBL_MAX ? static_cast<float>(target->rtmin) : 0.0;
  put_text(text, label);
  put_text(text, "rta=");
  put_fixed3(text, target->rta / 1000);
  put_text(text, "ms;");
  put_text(text, limits.warn_rta);
  put_text(text, ";");
  put_text(text, limits.crit_rta);
  put_text(text, ";0; ");
  put_text(text, label);
  put_text(text, "pl=");
  put_unsigned(text, target->pl);
  put_text(text, "%;");
  put_unsigned(text, icmp_run.warn.pl);
  put_text(text, ";");
  put_unsigned(text, icmp_run.crit.pl);
  put_text(text, ";; ");
  put_text(text, label);
  put_text(text, "rtmax=");
  put_fixed3(text, rtmax / 1000);
  put_text(text, "ms;;;; ");
  put_text(text, label);
  put_text(text, "rtmin=");
  put_fixed3(text, rtmin / 1000);
  put_text(text, "ms;;;; ");
}

// "STATE - " summaries " :: "-separated "|" performance data, and a line
// feed, each byte written once where it belongs.
void write_report(int state) {
  ReportText text = report_text_at_cursor();
  put_text(text, state_name(state));
  put_text(text, " - ");
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    if (target != icmp_run.target_head) put_text(text, " :: ");
    put_summary(text, target);
  }
  put_text(text, "|");
  LimitTexts limits;
  format_fixed3(icmp_run.warn.rta / 1000.0, limits.warn_rta);
  format_fixed3(icmp_run.crit.rta / 1000.0, limits.crit_rta);
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    put_performance_data(text, target, limits);
  }
  put_text(text, "\n");
  finish_report_text(text);
}

}  // namespace

int judge_run() {
  int32_t targets_ok = 0;
  int32_t targets_warning = 0;
  const int running_state = judge_targets(&targets_ok, &targets_warning);
  icmp_run.overall_state = overall_state(running_state, targets_ok, targets_warning);
  return icmp_run.overall_state;
}

void evaluate_and_report(int) {
  // Exactly one report per run: whether called directly or by the dispatcher
  // for one run signal, a signal from here on acts as the executor's (run
  // inside the dispatcher, every executor signal is held until the end of the
  // run). The end of the run cancels the time-out.
  release_run_signals();
  write_report(judge_run());
  icmp_run.return_code = icmp_run.overall_state;
  end_run();
}

const char* icmp_error_text(uint8_t type, uint8_t code) {
  static constexpr const char* kUnreachable[] = {
      "Net unreachable",
      "Host unreachable",
      "Protocol unreachable (firewall?)",
      "Port unreachable (firewall?)",
      "Fragmentation needed",
      "Source route failed",
      "Unknown network",
      "Unknown host",
      "Source host isolated",
      "Network denied (firewall?)",
      "Host denied (firewall?)",
      "Bad TOS for network (firewall?)",
      "Bad TOS for host (firewall?)",
      "Prohibited by filter (firewall)",
      "Host precedence violation",
      "Precedence cutoff",
  };
  switch (type) {
    case 3:
      return code < std::size(kUnreachable) ? kUnreachable[code] : "Invalid code";
    case 11:
      if (code == 0) return "Time to live exceeded in transit";
      if (code == 1) return "Fragment reassembly time exceeded";
      return "Invalid code";
    case 12:
      return "Bad IP header (required option absent)";
    default:
      // The collector gives targets up only for types 3, 11 and 12.
      return "Invalid code";
  }
}
