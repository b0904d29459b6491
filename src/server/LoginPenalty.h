#pragma once
// Slows down password guessing on the admin port: after a failed LOGIN, connections
// from that source address are refused for a delay that doubles with each failure
// (1 s, 2 s, ... at most 60 s) until a LOGIN from it succeeds. Other addresses are
// not held up. Ticks are milliseconds of the server's clock.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

class CLoginPenalty
{
  public:
    static constexpr uint32_t FIRST_DELAY_MS = 1000;
    static constexpr uint32_t MAX_DELAY_MS = 60000;
    static constexpr uint32_t REFUSAL_LOG_INTERVAL_MS = 1000;
    // Beyond this many addresses, those whose delay has passed are forgotten.
    static constexpr size_t MAX_ADDRESSES = 4096;

    // True while connections from `address` are refused.
    bool IsRefused(uint32_t address, uint32_t now) const;
    // Counts a failed LOGIN; returns the delay now in force for the address.
    uint32_t Failed(uint32_t address, uint32_t now);
    void Succeeded(uint32_t address) { m_entries.erase(address); }
    // Counts a refused connection; true when it is to be logged (at most once a
    // second), with `refusedSinceLog` the refusals since the last logged one.
    bool TakeRefusalLog(uint32_t now, uint32_t& refusedSinceLog);

  private:
    struct Entry
    {
        uint32_t failures = 0;
        uint32_t refusedUntil = 0;
    };
    void ForgetExpired(uint32_t now);

    std::unordered_map<uint32_t, Entry> m_entries;
    bool m_bRefusalLogged = false;
    uint32_t m_dwLastRefusalLog = 0;
    uint32_t m_nRefusedSinceLog = 0;
};
