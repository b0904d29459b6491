/*
 * Keeps a failure count and refusal deadline per address: Failed sets the deadline, IsRefused
 * compares it with the tick, Succeeded erases the entry. TakeRefusalLog counts refusals and lets
 * through one log per interval.
 */
#include "server/LoginPenalty.h"

#include "platform/Time.h"

bool CLoginPenalty::IsRefused(uint32_t address, uint32_t now) const
{
    const auto found = m_entries.find(address);
    return found != m_entries.end() && !TickReached(now, found->second.refusedUntil);
}

uint32_t CLoginPenalty::Failed(uint32_t address, uint32_t now)
{
    // Only a new address at the limit triggers pruning; a known address reuses its entry.
    if (m_entries.size() >= MAX_ADDRESSES && m_entries.find(address) == m_entries.end())
    {
        ForgetExpired(now);
    }
    Entry& entry = m_entries[address];
    ++entry.failures;
    uint32_t delay = FIRST_DELAY_MS;
    // Doubling stops once the cap is reached, e.g. a seventh failure gives 64000, capped to 60000.
    for (uint32_t i = 1; i < entry.failures && delay < MAX_DELAY_MS; ++i)
    {
        delay *= 2;
    }
    delay = delay < MAX_DELAY_MS ? delay : MAX_DELAY_MS;
    entry.refusedUntil = now + delay;
    return delay;
}

bool CLoginPenalty::TakeRefusalLog(uint32_t now, uint32_t& refusedSinceLog)
{
    ++m_nRefusedSinceLog;
    // The first refusal is always logged.
    if (m_bRefusalLogged && !TickReached(now, m_dwLastRefusalLog + REFUSAL_LOG_INTERVAL_MS))
    {
        return false;
    }
    m_bRefusalLogged = true;
    m_dwLastRefusalLog = now;
    refusedSinceLog = m_nRefusedSinceLog;
    m_nRefusedSinceLog = 0;
    return true;
}

void CLoginPenalty::ForgetExpired(uint32_t now)
{
    // Entries still refused are kept, so this may free nothing.
    std::erase_if(m_entries,
                  [now](const auto& item) { return TickReached(now, item.second.refusedUntil); });
}
