// SPDX-License-Identifier: Apache-2.0
#pragma once

// True when the process holds `capability` (a CAP_* number) in its effective
// set now. Asked from the kernel at every call.
bool has_effective_capability(int capability);

// Empties the ambient and the inheritable capability sets, so no program the
// process executes can take a capability over from it; the permitted and
// effective sets stay as they are. Returns false when the kernel refused.
bool drop_inheritable_capabilities();
