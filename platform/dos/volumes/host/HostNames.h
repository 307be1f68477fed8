// SPDX-License-Identifier: GPL-2.0-or-later
// Names of a host drive. Characters a Linux name may hold but a DOS name may not are shown as
// the private-use code points U+F000 + character (as Wine shows them), and mapped back when the
// name is opened.
#pragma once

#include <cstddef>
#include <string>

namespace dos {

// Whether a host name of length bytes is also its DOS name (it holds no character DOS forbids).
bool IsDosName(const char* hostName, std::size_t length);
// The DOS name of a host name of length bytes.
void DosNameOf(const char* hostName, std::size_t length, std::string& dosName);
// The host name of a DOS name; the name itself when it holds no stand-in character.
std::string HostNameOf(const std::string& dosName);
// Whether a DOS name is also its host name (it holds no stand-in character).
bool IsHostName(const std::string& dosName);

// Paths longer than Linux's own limit end the search or open that meets them.
constexpr std::size_t kMaxHostPath = 4095;

}  // namespace dos
