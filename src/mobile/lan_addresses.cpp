/*
 * Reads the interfaces' IPv4 addresses as integers, then filters, orders and prints them. Both
 * halves use host byte order, first octet in the top byte, so a range test is one mask and
 * compare.
 */
#include "mobile/lan_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace quelt_lib::mobile {

namespace {

bool in_range(uint32_t address, uint32_t network, int prefix) {
  // Shifting 32 bits by 32 is undefined, hence the separate zero case; prefix 12 gives 0xFFF00000,
  // so 172.16 to 172.31 fall in one range.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "." +
         std::to_string(a & 0xFF);
}

}  // namespace

std::vector<uint32_t> system_ipv4_addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may carry no address, so the null test comes before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> list_lan_addresses(const std::vector<uint32_t>& addresses) {
  std::vector<uint32_t> kept;
  for (uint32_t a : addresses) {
    if (in_range(a, ip(127, 0, 0, 0), 8) || in_range(a, ip(169, 254, 0, 0), 16) || in_range(a, ip(198, 18, 0, 0), 15) ||
        in_range(a, ip(100, 64, 0, 0), 10)) {
      continue;
    }
    kept.push_back(a);
  }
  auto is_private = [](uint32_t a) {
    return in_range(a, ip(10, 0, 0, 0), 8) || in_range(a, ip(172, 16, 0, 0), 12) || in_range(a, ip(192, 168, 0, 0), 16);
  };
  // Grouping comes first because unique merges only neighbours: private A, public B, private A
  // becomes A, A, B and then A, B.
  std::stable_partition(kept.begin(), kept.end(), is_private);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> out;
  for (uint32_t a : kept) out.push_back(dotted(a));
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

}  // namespace quelt_lib::mobile
