// The server's settings key of any bytes: loading never trips an assertion, a key
// that loads holds values the server can use, and what Save writes loads back to
// the same values.
#include "FuzzSupport.h"

#include "common/Log.h"
#include "platform/Registry.h"
#include "server/HostPolicy.h"
#include "server/ServerSettings.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

// The seven values compared across a save and a reload. Every one must be readable as text from
// any key that loads.
constexpr std::array<const char*, 7> NAMES = {"AdminPassword", "AdminPort", "ClientIdleDisconnect",
                                              "ClientPort",    "LogFile",   "LogLevel",
                                              "MaxLogLines"};

std::array<std::string, 7> Values(const CServerSettings& settings)
{
    std::array<std::string, 7> values;
    for (size_t i = 0; i < NAMES.size(); ++i)
        FUZZ_CHECK(settings.GetValueText(NAMES[i], values[i]));
    return values;
}

// Replaces the singleton, so each load starts from defaults rather than values left by the
// previous input.
CServerSettings& Fresh()
{
    CServerSettings::DestroyInstance();
    return *CServerSettings::GetInstance();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tq_fuzz::Initialise();
    // Runs once per process: it aims the registry root at the scratch folder before the key path
    // is resolved, and creates the parent folders so every input can be written as the key file.
    static const std::string file = []
    {
        setenv("TARVIQEN_REGISTRY", tq_fuzz::ScratchFolder().c_str(), 1);
        const std::string path =
            CRegistryKey::KeyFilePath(RegistryHive::LocalMachine, CServerSettings::REGISTRY_KEY);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        return path;
    }();
    tq_fuzz::WriteWholeFile(file, {data, size});
    (void)Fresh().AnyValueStored();
    CServerSettings& settings = Fresh();
    // A key that fails to load is no failure. The instance is dropped so the next input starts
    // fresh.
    if (!settings.Load(false))
    {
        CServerSettings::DestroyInstance();
        return 0;
    }
    FUZZ_CHECK(CLog::isValidLogLevel(settings.Values().logLevel));
    FUZZ_CHECK(!settings.Values().logFile.empty());
    // The password must be strictly shorter than MAX_PASSWORD_LENGTH.
    FUZZ_CHECK(settings.Values().adminPassword.size() < CServerSettings::MAX_PASSWORD_LENGTH);
    std::string bad; // AllowedHosts of any text is parsed without harm
    CHostPolicy().SetAllowedHosts(settings.Values().allowedHosts, bad);
    const auto loaded = Values(settings);
    FUZZ_CHECK(settings.Save());
    CServerSettings& reloaded = Fresh();
    FUZZ_CHECK(reloaded.Load(false));
    // Round trip: each value's text after Save and a fresh Load must equal what was loaded, so a
    // LogLevel loaded as 2 must read back as 2.
    FUZZ_CHECK(Values(reloaded) == loaded);
    CServerSettings::DestroyInstance();
    return 0;
}
