/*
 * Keeps the table of the server's settings and moves their values in and out of a
 * ServerSettingValues record through member pointers. Each entry pairs an id and wire name with
 * either an int field or a string field, plus its bounds and default. Lookups scan the table in
 * order, by name or by id. Values travel as text: SettingValueText formats a field for GET, and
 * StoreSettingText parses a GET reply or SET argument, checks it with SettingHolds and writes the
 * field only when it fits. Command lines are built here as well.
 */
#include "tunnel/AdminProtocol.h"

#include "common/Log.h"
#include "common/MyString.h"

#include <array>
#include <climits>

namespace
{
using V = ServerSettingValues;
// Used as a maxLength, this makes the length check pass for any text, since no size exceeds
// SIZE_MAX.
constexpr size_t ANY_LENGTH = SIZE_MAX;
constexpr int DEFAULT_PORT = 7000;
// 2,000,000 seconds is 2,000,000,000 ms, which stays below 2^31 ms.
constexpr int MAX_SILENT_SECONDS = 2000000;

// Only the int pointer is set and the text pointer is null, so SettingValueText and
// StoreSettingText take their number path for this entry.
constexpr SettingDefinition Number(SettingId id, const char* name, int V::*field, int minimum,
                                   int maximum, int defaultNumber, bool optional = false)
{
    return {id,    name,  field,    nullptr,       minimum, maximum, 0,
            false, false, optional, defaultNumber, nullptr};
}

// Setting the text pointer is what selects the text path; minimum and maximum stay 0 and are never
// consulted for a text.
constexpr SettingDefinition Text(SettingId id, const char* name, std::string V::*field,
                                 size_t maxLength, bool needsText, bool secret,
                                 const char* defaultText, bool optional = false)
{
    return {id, name, nullptr, field, 0, 0, maxLength, needsText, secret, optional, 0, defaultText};
}

// Numbers the record can hold: any but a log level outside Error..Debug and a negative
// idle limit (it would close every session at once). A password is shorter than 128
// bytes; a log file is named.
constexpr std::array<SettingDefinition, 13> SETTINGS = {
    Number(SettingId::ClientIdleDisconnect, "ClientIdleDisconnect", &V::clientIdleDisconnect, 0,
           INT_MAX, 0),
    Number(SettingId::AdminPort, "AdminPort", &V::adminPort, INT_MIN, INT_MAX, DEFAULT_PORT),
    Text(SettingId::AdminPassword, "AdminPassword", &V::adminPassword, 127, false, true, "5318"),
    Number(SettingId::ClientPort, "ClientPort", &V::clientPort, INT_MIN, INT_MAX, DEFAULT_PORT),
    Text(SettingId::LogFile, "LogFile", &V::logFile, ANY_LENGTH, true, false, nullptr),
    Number(SettingId::LogLevel, "LogLevel", &V::logLevel, CLog::LEVEL_ERROR, CLog::LEVEL_DEBUG,
           CLog::LEVEL_INFO),
    Number(SettingId::MaxLogLines, "MaxLogLines", &V::maxLogLines, INT_MIN, INT_MAX, 10000),
    // Seconds an admin connection may take to log in, and may stay silent once logged
    // in; 0 = no limit.
    Number(SettingId::AdminLoginGrace, "AdminLoginGrace", &V::adminLoginGrace, 0, INT_MAX, 30, true),
    Number(SettingId::AdminIdleTimeout, "AdminIdleTimeout", &V::adminIdleTimeout, 0, INT_MAX, 0, true),
    Text(SettingId::AllowedHosts, "AllowedHosts", &V::allowedHosts, ANY_LENGTH, false, false, "",
         true),
    Number(SettingId::MaxSessionsPerAddress, "MaxSessionsPerAddress", &V::maxSessionsPerAddress, 0,
           INT_MAX, 0, true),
    Number(SettingId::MaxHalfOpenSessions, "MaxHalfOpenSessions", &V::maxHalfOpenSessions, 0,
           INT_MAX, 0, true),
    // Seconds; at most what the millisecond tick count can time.
    Number(SettingId::ClientSilentDisconnect, "ClientSilentDisconnect", &V::clientSilentDisconnect,
           0, MAX_SILENT_SECONDS, 0, true),
};
} // namespace

std::string FormatAdminCommand(std::string_view word)
{
    std::string line(word);
    line += ADMIN_COMMAND_END;
    return line;
}

// For example, word "SET" and argument "LogLevel 3" give "SET LogLevel 3\r".
std::string FormatAdminCommand(std::string_view word, std::string_view argument)
{
    std::string line(word);
    line += ' ';
    line += argument;
    line += ADMIN_COMMAND_END;
    return line;
}

// The span views the static array, so it stays valid for the whole program.
std::span<const SettingDefinition> ServerSettingDefinitions() { return SETTINGS; }

const SettingDefinition* FindServerSetting(std::string_view name)
{
    // A string_view compared with a const char* compares bytes exactly, and the first entry with
    // that name wins.
    for (const SettingDefinition& setting : SETTINGS)
        if (name == setting.name)
            return &setting;
    return nullptr;
}

const SettingDefinition& ServerSetting(SettingId id)
{
    for (const SettingDefinition& setting : SETTINGS)
        if (setting.id == id)
            return setting;
    return SETTINGS[0]; // every id has its entry
}

// The text pointer is tested first; a number entry has it null and is formatted by std::to_string,
// e.g. 30 becomes "30".
std::string SettingValueText(const ServerSettingValues& values, const SettingDefinition& setting)
{
    if (setting.text != nullptr)
        return values.*setting.text;
    return std::to_string(values.*setting.number);
}

bool SettingHolds(const SettingDefinition& setting, int number)
{
    // Both bounds are inclusive: LogLevel accepts exactly LEVEL_ERROR through LEVEL_DEBUG, and a
    // ClientSilentDisconnect of 2000001 is refused.
    return number >= setting.minimum && number <= setting.maximum;
}

bool SettingHolds(const SettingDefinition& setting, std::string_view text)
{
    // Only the length is checked; needsText is not looked at here, so an empty text passes.
    return text.size() <= setting.maxLength;
}

bool StoreSettingText(ServerSettingValues& values, const SettingDefinition& setting,
                      std::string_view text)
{
    if (setting.text != nullptr)
    {
        if (!SettingHolds(setting, text))
            return false;
        // The view is copied into an owned string, because the caller's buffer may not outlive the
        // record.
        values.*setting.text = std::string(text);
        return true;
    }
    // The text is parsed before the range check, so a value out of range returns false and leaves
    // the field as it was.
    const int number = ReadDecimal(text);
    if (!SettingHolds(setting, number))
        return false;
    values.*setting.number = number;
    return true;
}
