// The addresses a phone on the LAN can reach the gateway at, as the settings page shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quelt_lib::mobile {

// The machine's IPv4 addresses (host byte order) interface by interface; empty when the system
// will not tell.
std::vector<uint32_t> system_ipv4_addresses();

// Loopback, link-local, benchmarking and carrier-grade NAT ranges dropped, private ranges first
// (the system's order kept inside each group), neighbours that repeat removed; "127.0.0.1" alone
// when nothing is left.
std::vector<std::string> list_lan_addresses(const std::vector<uint32_t>& addresses);

}  // namespace quelt_lib::mobile
