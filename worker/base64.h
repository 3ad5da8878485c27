// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// Decodes `text` into *bytes. Line breaks, spaces and tabs anywhere are
// skipped, since the sending side may wrap its lines; any other character
// outside the alphabet, misplaced padding or a length that is not a whole
// number of 4-character groups is a failure (false, *bytes unspecified).
// Unused bits before the padding are not looked at.
bool base64_decode(std::string_view text, std::string* bytes);
