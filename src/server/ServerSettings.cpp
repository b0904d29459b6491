/*
 * Loads, checks, saves and prints the server's settings, held as one record of values in a
 * registry key and driven by a table of setting definitions whose entries point at either a text
 * or a number member of that record. Load walks the table in order, gives defaults only to
 * optional settings the key lacks, reads a negative number as 0 where the minimum is 0, and checks
 * each value; it then reads the admin address, fast-link and metrics values outside the table.
 * Save writes back through the same table, and CreateDefaults writes a fresh key in a fixed order.
 * Print relies on Load having filled the list of negative reads.
 */
#include "server/ServerSettings.h"

#include "common/Assert.h"
#include "common/Log.h"
#include "common/ModulePath.h"
#include "common/MyString.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

// The one shared instance: GetInstance creates it on first use, and after DestroyInstance the next
// GetInstance builds a fresh one with default values.
std::unique_ptr<CServerSettings> CServerSettings::m_pSettings;

namespace
{
constexpr const char* kDefaultLogFileName = "/TarviQenServerLog.txt";

// The order a fresh key has always had its lines in.
constexpr std::array<SettingId, 7> kCreateOrder = {
    SettingId::LogFile,   SettingId::ClientPort,           SettingId::LogLevel,
    SettingId::MaxLogLines, SettingId::AdminPort, SettingId::ClientIdleDisconnect,
    SettingId::AdminPassword};

// These values are read by Load on their own, and Print shows them only while the port is not 0.
constexpr const char* kMetricsPort = "MetricsPort";
constexpr const char* kMetricsAddress = "MetricsAddress";
constexpr const char* kFastLinkName = "FastLink";
constexpr const char* kSeparator = "---------------------------------------------------";

// Opens the key without creating it; the error code is dropped, so callers only see null for a key
// that is missing or could not be opened.
std::unique_ptr<CRegistryKey> OpenSettingsKey()
{
    int error = 0;
    return CRegistryKey::Open(RegistryHive::LocalMachine, CServerSettings::REGISTRY_KEY, error);
}

// A text value of at most 2048 bytes of UTF-16; the text ends at its first zero
// character, as a terminated buffer would.
bool ReadText(const CRegistryKey& key, const char* name, std::string& value)
{
    std::u16string wide;
    if (!key.QueryString(name, wide, CServerSettings::MAX_TEXT_BYTES))
    {
        return false;
    }
    const size_t end = wide.find(u'\0');
    if (end != std::u16string::npos)
    {
        wide.resize(end);
    }
    // The text is cut at the zero before conversion, so only the part in front of it reaches
    // UTF-8.
    value = Utf16ToUtf8(wide);
    return true;
}

bool ReadNumber(const CRegistryKey& key, const char* name, int& value)
{
    uint32_t number = 0;
    if (!key.QueryDword(name, number))
    {
        return false;
    }
    // A stored number above INT_MAX wraps to a negative int here, for example 0xFFFFFFFF reads as
    // -1, which TakeNegativeAsZero or Usable then handle.
    value = static_cast<int>(number);
    return true;
}

bool WriteText(CRegistryKey& key, const char* name, const std::string& value)
{
    return key.SetString(name, Utf8ToUtf16(value));
}

bool WriteNumber(CRegistryKey& key, const char* name, int value)
{
    // The reverse conversion: -1 is stored as 0xFFFFFFFF.
    return key.SetDword(name, static_cast<uint32_t>(value));
}
// A value as the registry holds it; Load checks it afterwards.
bool ReadValue(const CRegistryKey& key, const SettingDefinition& setting, ServerSettingValues& values)
{
    // A non-null text member pointer picks the text path; otherwise the number member pointer is
    // dereferenced, so each definition needs one of the two set.
    if (setting.text != nullptr)
        return ReadText(key, setting.name, values.*setting.text);
    return ReadNumber(key, setting.name, values.*setting.number);
}

bool WriteValue(CRegistryKey& key, const SettingDefinition& setting, const ServerSettingValues& values)
{
    if (setting.text != nullptr)
        return WriteText(key, setting.name, values.*setting.text);
    return WriteNumber(key, setting.name, values.*setting.number);
}

bool IsDefault(const SettingDefinition& setting, const ServerSettingValues& values)
{
    // A text setting without a default text never counts as default, so SaveValue always writes it
    // and Print always shows it unless it is secret.
    if (setting.text != nullptr)
        return setting.defaultText != nullptr && values.*setting.text == setting.defaultText;
    return values.*setting.number == setting.defaultNumber;
}

// A later setting that a key does not hold takes its default.
bool LoadValue(const CRegistryKey& key, const SettingDefinition& setting, ServerSettingValues& values)
{
    if (ReadValue(key, setting, values))
        return true;
    // A required setting the key lacks makes the whole Load fail; an optional one takes its
    // default text or number instead.
    if (!setting.optional)
        return false;
    if (setting.text != nullptr)
        values.*setting.text = setting.defaultText;
    else
        values.*setting.number = setting.defaultNumber;
    return true;
}

// A later setting is written once it differs from its default or the key holds it.
bool SaveValue(CRegistryKey& key, const SettingDefinition& setting, const ServerSettingValues& values)
{
    // The scratch record only serves to learn whether the key already holds the value. An optional
    // setting at its default that the key lacks is skipped; one the key holds is rewritten, even
    // at its default; a non-default value is always written.
    ServerSettingValues stored;
    if (setting.optional && IsDefault(setting, values) && !ReadValue(key, setting, stored))
        return true;
    return WriteValue(key, setting, values);
}

bool Usable(const SettingDefinition& setting, const ServerSettingValues& values)
{
    // Numbers get only the range check; a text that must not be empty also fails when it is, as an
    // empty log file does.
    if (setting.text == nullptr)
        return SettingHolds(setting, values.*setting.number);
    const std::string& text = values.*setting.text;
    return SettingHolds(setting, text) && !(setting.needsText && text.empty());
}
} // namespace

CServerSettings* CServerSettings::GetInstance()
{
    if (!m_pSettings)
    {
        m_pSettings.reset(new CServerSettings());
        if (!m_pSettings)
        {
            AssertFailure("NULL != CServerSettings::m_pSettings", __FILE__, __LINE__);
        }
    }
    return m_pSettings.get();
}

void CServerSettings::DestroyInstance() { m_pSettings.reset(); }

bool CServerSettings::Load(bool showMessage)
{
    const std::unique_ptr<CRegistryKey> key = OpenSettingsKey();
    if (!key)
    {
        return false; // a missing key is never reported
    }
    // A value the record cannot hold fails cleanly instead of tripping an assertion.
    bool loaded = true;
    // Cleared first, so a repeated Load reports only the negatives of its own read.
    m_negativeRead.clear();
    for (const SettingDefinition& setting : ServerSettingDefinitions())
    {
        // The && chain stops at the first failing setting, so later members keep their earlier
        // values. TakeNegativeAsZero runs before Usable, so a stored -5 with minimum 0 passes the
        // check as 0.
        loaded = loaded && LoadValue(*key, setting, m_values) && TakeNegativeAsZero(setting) &&
                 Usable(setting, m_values);
    }
    // Values of their own, off by default: a missing one keeps today's behaviour.
    m_adminAddress.clear();
    if (loaded)
    {
        // Read only after the table loaded; a failed Load leaves the address empty.
        ReadText(*key, "AdminAddress", m_adminAddress);
    }
    // Optional: a key without it accepts the offer.
    if (!ReadNumber(*key, kFastLinkName, m_values.fastLink))
        m_values.fastLink = 1;
    if (!loaded && showMessage)
    {
        // The message comes before the metrics values are read, which happens whether or not the
        // table loaded.
        ShowMessageBox(DISPLAY_NAME, "Failed to read settings.");
    }
    // Optional: a missing value keeps the metrics off, on the default address.
    if (!ReadNumber(*key, kMetricsPort, m_nMetricsPort))
    {
        m_nMetricsPort = 0;
    }
    // A missing or empty address falls back to the loopback default.
    if (!ReadText(*key, kMetricsAddress, m_metricsAddress) || m_metricsAddress.empty())
    {
        m_metricsAddress = DEFAULT_METRICS_ADDRESS;
    }
    return loaded;
}

bool CServerSettings::AnyValueStored()
{
    const std::unique_ptr<CRegistryKey> key = OpenSettingsKey();
    if (!key)
    {
        return false;
    }
    // The first value that can be read answers; LogLevel is not tried.
    for (const SettingDefinition& setting : ServerSettingDefinitions())
    {
        // Optional settings are skipped too. The value read lands in m_values, and a later Load
        // overwrites it.
        if (setting.id != SettingId::LogLevel && !setting.optional &&
            ReadValue(*key, setting, m_values))
        {
            return true;
        }
    }
    return false;
}

bool CServerSettings::CreateDefaults()
{
    // Needed first because GetModuleDirectory below builds the log path from it.
    if (!GetModulePath())
    {
        return false;
    }
    ServerSettingValues defaults;
    for (const SettingDefinition& setting : ServerSettingDefinitions())
    {
        if (setting.number != nullptr)
            defaults.*setting.number = setting.defaultNumber;
        else if (setting.defaultText != nullptr)
            defaults.*setting.text = setting.defaultText;
    }
    defaults.logFile = GetModuleDirectory() + kDefaultLogFileName;
    // A default that Load could not read back would only make the next start fail.
    if (Utf8ToUtf16(defaults.logFile).size() * sizeof(char16_t) > MAX_TEXT_BYTES)
    {
        return false;
    }
    int error = 0;
    const std::unique_ptr<CRegistryKey> key =
        CRegistryKey::Create(RegistryHive::LocalMachine, REGISTRY_KEY, error);
    // A null key fails without writing, and the && stops at the first failed write. Only the seven
    // settings in kCreateOrder are written.
    bool written = key != nullptr;
    for (const SettingId id : kCreateOrder)
    {
        written = written && WriteValue(*key, ServerSetting(id), defaults);
    }
    return written;
}

bool CServerSettings::Save()
{
    const std::unique_ptr<CRegistryKey> key = OpenSettingsKey();
    bool saved = key != nullptr;
    for (const SettingDefinition& setting : ServerSettingDefinitions())
    {
        // Stops at the first failed write; settings before it stay written.
        saved = saved && SaveValue(*key, setting, m_values);
    }
    return saved;
}

bool CServerSettings::InSettingsFolder(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path keyFile = CRegistryKey::KeyFilePath(RegistryHive::LocalMachine, REGISTRY_KEY);
    const fs::path settingsFolder = fs::weakly_canonical(keyFile.parent_path(), error);
    // Both folders are made weakly canonical, and a relative path is made absolute against the
    // current directory, so ".." and links in existing parts resolve before the comparison.
    const fs::path folder = fs::weakly_canonical(fs::absolute(path, error).parent_path(), error);
    return !error && folder == settingsFolder;
}

bool CServerSettings::GetValueText(std::string_view name, std::string& value) const
{
    const SettingDefinition* setting = FindServerSetting(name);
    if (setting == nullptr)
    {
        return false;
    }
    // Unlike Print, this gives the log level through SettingValueText rather than by its level
    // name.
    value = SettingValueText(m_values, *setting);
    return true;
}

// A negative number where none is taken (a hand-edited key) is read as 0, so that the
// server starts; Print says so.
bool CServerSettings::TakeNegativeAsZero(const SettingDefinition& setting)
{
    // Only numbers whose minimum is 0 are changed: a stored -5 is recorded as the name with -5 and
    // becomes 0. It always returns true so that it fits the && chain in Load.
    if (setting.number != nullptr && setting.minimum == 0 && m_values.*setting.number < 0)
    {
        m_negativeRead.emplace_back(setting.name, m_values.*setting.number);
        m_values.*setting.number = 0;
    }
    return true;
}

void CServerSettings::Print()
{
    CLog* pLog = CLog::GetInstance();
    // Level Error, so that the block is written whatever level is configured.
    constexpr int level = CLog::LEVEL_ERROR;
    pLog->Print(level, "%s", kSeparator);
    pLog->Print(level, "%s", "");
    pLog->Print(level, "Server Settings");
    pLog->Print(level, "%s", "");
    std::vector<const SettingDefinition*> shown;
    for (const SettingDefinition& setting : ServerSettingDefinitions())
    {
        // Hidden: secret settings, and optional ones still at their default.
        if (!setting.secret && !(setting.optional && IsDefault(setting, m_values)))
            shown.push_back(&setting);
    }
    // Sorted by plain byte comparison of the names, so uppercase sorts before lowercase.
    std::sort(shown.begin(), shown.end(), [](const SettingDefinition* a, const SettingDefinition* b)
              { return std::string_view(a->name) < std::string_view(b->name); });
    for (const SettingDefinition* setting : shown)
    {
        const std::string value = setting->id == SettingId::LogLevel
                                      ? std::string(CLog::GetLevelName(m_values.logLevel))
                                      : SettingValueText(m_values, *setting);
        pLog->Print(level, "%-20s = %s", setting->name, value.c_str());
    }
    if (m_nMetricsPort != 0)
    {
        pLog->Print(level, "%-20s = %s", kMetricsAddress, m_metricsAddress.c_str());
        pLog->Print(level, "%-20s = %d", kMetricsPort, m_nMetricsPort);
    }
    pLog->Print(level, "%s", "");
    pLog->Print(level, "%s", kSeparator);
    for (const auto& [name, number] : m_negativeRead)
    {
        // One line for each setting that Load read as 0, after the closing separator.
        pLog->Print(level, "Warning: %s is %d in the registry; read as 0.", name, number);
    }
    if (m_values.adminPassword == ServerSetting(SettingId::AdminPassword).defaultText)
    {
        pLog->Print(level, "Warning: AdminPassword is still the default. Change it with the "
                           "console (Servers, Properties) or the admin command "
                           "\"set AdminPassword=<new password>\".");
    }
}
