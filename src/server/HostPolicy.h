#pragma once
// Which hosts an Open may reach. The server's own ports on its own addresses are never
// reached: a connection from the server to itself would pass for a local one (an admin
// session "from 127.0.0.1"). With AllowedHosts set, only the hosts it lists are reached.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CHostPolicy final
{
  public:
    // AllowedHosts: entries "address/prefix:port" or "address/prefix:low-high" (the
    // prefix may be left out for one address), separated by commas or spaces. An empty
    // text allows every host. A bad entry is skipped and named in `badEntries`; the
    // others still apply, and a text with no good entry allows nothing. False when an
    // entry was bad.
    bool SetAllowedHosts(std::string_view text, std::string& badEntries);
    // The server's addresses besides loopback and 0.0.0.0 (network order), and its ports.
    void SetOwn(std::vector<uint32_t> addresses, std::vector<int> ports);
    // `address` in network order.
    bool Allows(uint32_t address, int port) const;

  private:
    struct Rule
    {
        uint32_t network; // host order
        uint32_t mask;
        int low;
        int high;
    };
    static bool ParseRule(std::string_view entry, Rule& rule);
    bool IsOwn(uint32_t hostOrder, int port) const;

    bool m_bRestricted = false;
    std::vector<Rule> m_allowed;
    std::vector<uint32_t> m_ownAddresses; // host order
    std::vector<int> m_ownPorts;
};
