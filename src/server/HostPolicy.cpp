/*
 * Decides whether an IPv4 address and port are allowed. SetAllowedHosts parses a list of
 * "a.b.c.d[/prefix]:port[-port]" rules, and SetOwn records this machine's addresses and its own
 * ports. Allows refuses this machine's own address and port, then allows everything else when no
 * list entries were given, and otherwise only what matches a rule. Comparisons are made in host
 * order, converted from network order on the way in.
 */
#include "server/HostPolicy.h"

#include "platform/Socket.h"

#include <algorithm>
#include <charconv>

namespace
{
uint32_t HostOrder(uint32_t networkOrder)
{
    uint8_t bytes[4];
    AddressBytes(networkOrder, bytes);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
}

// A decimal number in [0, maximum], the whole of `text`.
bool ReadNumber(std::string_view text, int maximum, int& number)
{
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, number);
    // Empty text, trailing characters and values outside [0, maximum] all fail.
    return !text.empty() && error == std::errc() && next == end && number >= 0 && number <= maximum;
}

// Four decimal parts "a.b.c.d", each 0..255; host order.
bool ReadAddress(std::string_view text, uint32_t& address)
{
    address = 0;
    for (int part = 0; part < 4; ++part)
    {
        // The last part runs to the end of the text, so "1.2.3.4.5" fails as a non-number; text
        // with fewer than three dots fails at find.
        const size_t dot = part < 3 ? text.find('.') : text.size();
        int byte = 0;
        if (dot == std::string_view::npos || !ReadNumber(text.substr(0, dot), 255, byte))
            return false;
        address = (address << 8) | static_cast<uint32_t>(byte);
        text.remove_prefix(std::min(text.size(), dot + 1));
    }
    return true;
}
} // namespace

bool CHostPolicy::ParseRule(std::string_view entry, Rule& rule)
{
    const size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view host = entry.substr(0, colon);
    const std::string_view ports = entry.substr(colon + 1);
    int prefix = 32;
    const size_t slash = host.find('/');
    if (slash != std::string_view::npos)
    {
        if (!ReadNumber(host.substr(slash + 1), 32, prefix))
            return false;
        host = host.substr(0, slash);
    }
    const size_t dash = ports.find('-');
    const bool range = dash != std::string_view::npos;
    // Without a dash, both ends are read from the same text; port 0 and reversed ranges are
    // refused.
    if (!ReadAddress(host, rule.network) || !ReadNumber(ports.substr(0, dash), 65535, rule.low) ||
        !ReadNumber(range ? ports.substr(dash + 1) : ports.substr(0, dash), 65535, rule.high) ||
        rule.low == 0 || rule.low > rule.high)
        return false;
    // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined; its zero mask
    // matches every address.
    rule.mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    rule.network &= rule.mask;
    return true;
}

bool CHostPolicy::SetAllowedHosts(std::string_view text, std::string& badEntries)
{
    // Each call starts from an empty list. Any entry, even one that fails to parse, makes the
    // policy restricted, so a list of only bad entries allows nothing. Good entries are kept,
    // while bad ones are gathered space-separated and make the result false.
    m_allowed.clear();
    m_bRestricted = false;
    badEntries.clear();
    constexpr std::string_view separators = ", \t";
    for (size_t start = text.find_first_not_of(separators); start != std::string_view::npos;
         start = text.find_first_not_of(separators, start))
    {
        const size_t end = std::min(text.find_first_of(separators, start), text.size());
        const std::string_view entry = text.substr(start, end - start);
        Rule rule{};
        m_bRestricted = true;
        if (ParseRule(entry, rule))
            m_allowed.push_back(rule);
        else
            badEntries += (badEntries.empty() ? "" : " ") + std::string(entry);
        start = end;
    }
    return badEntries.empty();
}

void CHostPolicy::SetOwn(std::vector<uint32_t> addresses, std::vector<int> ports)
{
    m_ownAddresses.clear();
    for (const uint32_t address : addresses)
        m_ownAddresses.push_back(HostOrder(address));
    m_ownPorts = std::move(ports);
}

bool CHostPolicy::IsOwn(uint32_t hostOrder, int port) const
{
    // Only ports in the own list count; for those, loopback and 0.x addresses count as own along
    // with the interface addresses.
    if (std::find(m_ownPorts.begin(), m_ownPorts.end(), port) == m_ownPorts.end())
        return false;
    // 127.0.0.0/8 and 0.0.0.0/8 reach this machine whatever its interfaces.
    const uint32_t first = hostOrder >> 24;
    return first == 127 || first == 0 ||
           std::find(m_ownAddresses.begin(), m_ownAddresses.end(), hostOrder) !=
               m_ownAddresses.end();
}

bool CHostPolicy::Allows(uint32_t address, int port) const
{
    const uint32_t hostOrder = HostOrder(address);
    // An own address and port are refused even when a rule would allow them.
    if (IsOwn(hostOrder, port))
        return false;
    if (!m_bRestricted)
        return true;
    return std::any_of(m_allowed.begin(), m_allowed.end(),
                       [&](const Rule& rule) {
                           return (hostOrder & rule.mask) == rule.network && port >= rule.low &&
                                  port <= rule.high;
                       });
}
