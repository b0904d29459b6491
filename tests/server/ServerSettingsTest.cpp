// The server's settings against a registry and a program folder of their own.
#include "server/ServerSettings.h"

#include "common/Log.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

using namespace tq_test;

namespace
{

class ServerSettingsTest : public ::testing::Test
{
protected:
    // Points the registry and the program folder into the temp dir, and collects message boxes
    // instead of showing them.
    void SetUp() override
    {
        std::filesystem::create_directories(m_folder);
        setenv("TARVIQEN_REGISTRY", m_registry.c_str(), 1);
        setenv("TARVIQEN_FOLDER", m_folder.c_str(), 1);
        SetMessageBoxHandler([this](std::string_view caption, std::string_view text) {
            m_messages.push_back(std::string(caption) + ": " + std::string(text));
        });
    }
    // The singletons are destroyed so that each test starts from a fresh read. The handler is
    // cleared first because it captures `this`.
    void TearDown() override
    {
        SetMessageBoxHandler(nullptr);
        CServerSettings::DestroyInstance();
        CLog::DestroyInstance();
        unsetenv("TARVIQEN_REGISTRY");
        unsetenv("TARVIQEN_FOLDER");
    }
    std::string KeyFile() const
    {
        return CRegistryKey::KeyFilePath(RegistryHive::LocalMachine, CServerSettings::REGISTRY_KEY);
    }
    // A key file written by hand: the given lines and nothing else.
    void WriteKey(const std::string& lines) const
    {
        // The key's folder may not exist yet on a fresh registry.
        std::filesystem::create_directories(std::filesystem::path(KeyFile()).parent_path());
        WriteFile(KeyFile(), lines);
    }
    // Every value, with LogLevel `level` and the given password.
    std::string FullKey(int level = 2, const std::string& password = "5318") const
    {
        // The values are 7000 (ClientPort), 7001 (AdminPort), 60 (ClientIdleDisconnect) and 100
        // (MaxLogLines). LogLevel is printed as unsigned hex, so -1 becomes ffffffff.
        char numbers[200];
        std::snprintf(numbers, sizeof(numbers),
                      "\"ClientPort\"=dword:00001b58\n\"AdminPort\"=dword:00001b59\n"
                      "\"ClientIdleDisconnect\"=dword:0000003c\n\"LogLevel\"=dword:%08x\n"
                      "\"MaxLogLines\"=dword:00000064\n",
                      static_cast<unsigned>(level));
        return std::string(numbers) + "\"LogFile\"=\"" + m_dir.File("log.txt") + "\"\n" +
               "\"AdminPassword\"=\"" + password + "\"\n";
    }
    // After DestroyInstance, the next call builds a new instance that has read nothing.
    CServerSettings& Settings() { return *CServerSettings::GetInstance(); }

    // m_dir is declared before the paths built from it, and members are initialized in that order.
    TempDir m_dir;
    std::string m_registry = m_dir.File("registry");
    std::string m_folder = m_dir.File("program");
    std::vector<std::string> m_messages;
};

TEST_F(ServerSettingsTest, FreshMachineGetsDefaults)
{
    EXPECT_FALSE(Settings().AnyValueStored());
    // Load(true) would show a message box, but a missing key stays silent.
    EXPECT_FALSE(Settings().Load(true));
    EXPECT_TRUE(m_messages.empty()) << "a missing key is never reported";
    EXPECT_FALSE(Settings().Save()) << "Save needs an existing key";

    ASSERT_TRUE(Settings().CreateDefaults());
    const std::string key = ReadFile(KeyFile());
    for (const char* name : {"\"LogFile\"", "\"ClientPort\"", "\"LogLevel\"", "\"MaxLogLines\"",
                             "\"AdminPort\"", "\"ClientIdleDisconnect\"", "\"AdminPassword\""})
    {
        EXPECT_NE(key.find(name), std::string::npos) << name;
    }
    // CreateDefaults writes only the key file, so the loaded values stay empty until Load.
    EXPECT_EQ(Settings().Values().logFile, "") << "CreateDefaults does not fill memory";

    // Forces the next instance to read the key written just above.
    CServerSettings::DestroyInstance();
    ASSERT_TRUE(Settings().AnyValueStored());
    ASSERT_TRUE(Settings().Load(true));
    EXPECT_EQ(Settings().Values().logFile, m_folder + "/TarviQenServerLog.txt");
    EXPECT_EQ(Settings().Values().clientPort, 7000);
    EXPECT_EQ(Settings().Values().adminPort, 7000);
    EXPECT_EQ(Settings().Values().logLevel, 2);
    EXPECT_EQ(Settings().Values().maxLogLines, 10000);
    EXPECT_EQ(Settings().Values().clientIdleDisconnect, 0);
    EXPECT_EQ(Settings().Values().adminPassword, "5318");
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(ServerSettingsTest, IncompleteOrInvalidKeyFailsLoad)
{
    WriteKey("\"MaxLogLines\"=dword:00000064\n");
    // A single stored value counts as an existing install.
    EXPECT_TRUE(Settings().AnyValueStored()) << "install then writes no defaults";
    // AnyValueStored reads the values it finds into memory.
    EXPECT_EQ(Settings().Values().maxLogLines, 100) << "the value read stays in memory";
    // With false, the failure is not reported; with true (below), exactly one message box appears.
    EXPECT_FALSE(Settings().Load(false));
    EXPECT_TRUE(m_messages.empty());
    EXPECT_FALSE(Settings().Load(true));
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0], "Ostrivel Tarvi*Qen Server: Failed to read settings.");

    // LogLevel alone is not a stored value for the install decision.
    WriteKey("\"LogLevel\"=dword:00000002\n");
    // A key holding only LogLevel is treated as having no stored values.
    EXPECT_FALSE(Settings().AnyValueStored());

    // Levels 0, 4 and -1 are all rejected. 1, 2 and 3 load in the other tests.
    for (const int level : {0, 4, -1})
    {
        WriteKey(FullKey(level));
        EXPECT_FALSE(Settings().Load(false)) << "LogLevel " << level;
    }
    WriteKey(FullKey(3));
    ASSERT_TRUE(Settings().Load(false));
    EXPECT_EQ(Settings().Values().logLevel, 3);
    EXPECT_EQ(Settings().Values().adminPort, 7001);
    EXPECT_EQ(Settings().Values().clientIdleDisconnect, 60);

    // An empty log file name cannot be used.
    WriteKey(FullKey() + "\"LogFile\"=\"\"\n");
    // An empty LogFile in the key makes the load fail.
    EXPECT_FALSE(Settings().Load(false));
}

TEST_F(ServerSettingsTest, OverlongTextsFailLoadWithoutEndingTheProcess)
{
    // A 128-character password is rejected with a message rather than by ending the process; 127
    // characters load.
    WriteKey(FullKey(2, std::string(128, 'p')));
    EXPECT_FALSE(Settings().Load(true));
    EXPECT_EQ(m_messages.size(), 1u);

    WriteKey(FullKey(2, std::string(127, 'p')));
    ASSERT_TRUE(Settings().Load(false));
    EXPECT_EQ(Settings().Values().adminPassword.size(), 127u);

    // 1025 UTF-16 characters are 2050 bytes: over the 2048-byte limit of a text.
    WriteKey(FullKey() + "\"LogFile\"=\"/" + std::string(1024, 'f') + "\"\n");
    EXPECT_FALSE(Settings().Load(false));
    WriteKey(FullKey() + "\"LogFile\"=\"/" + std::string(1023, 'f') + "\"\n");
    EXPECT_TRUE(Settings().Load(false));
}

TEST_F(ServerSettingsTest, SettingNamesAreExact)
{
    // Each of the seven admin setting names is found.
    for (const char* name : {"AdminPassword", "AdminPort", "ClientIdleDisconnect", "ClientPort",
                             "LogFile", "LogLevel", "MaxLogLines"})
    {
        EXPECT_TRUE((FindServerSetting(name) != nullptr)) << name;
    }
    // Lookup is case-sensitive, with no trimming and no prefix matching.
    for (const char* name : {"loglevel", "LOGLEVEL", "LogLevel ", " LogLevel", "", "Log", "Password"})
    {
        EXPECT_FALSE((FindServerSetting(name) != nullptr)) << "'" << name << "'";
    }
}

TEST_F(ServerSettingsTest, SaveAndLoadKeepTextsAndNumbers)
{
    ASSERT_TRUE(Settings().CreateDefaults());
    ASSERT_TRUE(Settings().Load(false));
    // Cyrillic, quotes, a backslash, CJK and an emoji test escaping and the UTF-16 round trip.
    const std::string logFile = m_dir.File("Журнал \"сервера\" \\ 日志 😀.txt");
    Settings().Values().logFile = logFile;
    Settings().Values().adminPassword = "pässwörd";
    Settings().Values().adminPort = 8123;
    Settings().Values().clientPort = 9123;
    // A negative idle limit is saved as is; only the read turns it into 0.
    Settings().Values().clientIdleDisconnect = -5;
    Settings().Values().maxLogLines = -1;
    Settings().Values().logLevel = 1;
    ASSERT_TRUE(Settings().Save());

    CServerSettings::DestroyInstance();
    ASSERT_TRUE(Settings().Load(false));
    EXPECT_EQ(Settings().Values().logFile, logFile);
    EXPECT_EQ(Settings().Values().adminPassword, "pässwörd");
    EXPECT_EQ(Settings().Values().adminPort, 8123);
    EXPECT_EQ(Settings().Values().clientPort, 9123);
    // A negative idle limit would close every session: it is read as 0, with a warning.
    EXPECT_EQ(Settings().Values().clientIdleDisconnect, 0);
    // MaxLogLines keeps -1 through the round trip.
    EXPECT_EQ(Settings().Values().maxLogLines, -1);
    EXPECT_EQ(Settings().Values().logLevel, 1);

    std::string value;
    EXPECT_TRUE(Settings().GetValueText("MaxLogLines", value));
    EXPECT_EQ(value, "-1");
    EXPECT_TRUE(Settings().GetValueText("LogLevel", value));
    // The level is printed as its number, while Print shows the name "Error".
    EXPECT_EQ(value, "1") << "the number, not the name";
    EXPECT_TRUE(Settings().GetValueText("LogFile", value));
    EXPECT_EQ(value, logFile);
    // Names are exact here too.
    EXPECT_FALSE(Settings().GetValueText("adminport", value));

    // Save fails once the key is gone; memory keeps the new values.
    std::filesystem::remove(KeyFile());
    Settings().Values().clientPort = 1234;
    EXPECT_FALSE(Settings().Save());
    // The failed Save leaves the in-memory values untouched.
    EXPECT_EQ(Settings().Values().clientPort, 1234);
}

TEST_F(ServerSettingsTest, PrintWritesTheBlockAtEveryLevel)
{
    std::string key = FullKey(1, "secret-word");
    // The 14 characters replaced are "dword:0000003c". fffffffb is -5 in two's complement.
    key.replace(key.find("dword:0000003c"), 14, "dword:fffffffb"); // ClientIdleDisconnect -5
    WriteKey(key);
    ASSERT_TRUE(Settings().Load(false));
    CLog* pLog = CLog::GetInstance();
    const std::string logPath = m_dir.File("print.txt");
    pLog->SetFilename(logPath);
    // Error is the level set here, and the block is still written in full.
    pLog->SetLogLevel(CLog::LEVEL_ERROR);
    Settings().Print();

    const std::string hyphens(51, '-');
    // AdminPassword is not in the printed block. The warning about the clamped idle limit follows
    // the block.
    const std::vector<std::string> expected = {hyphens,
                                               "",
                                               "Server Settings",
                                               "",
                                               "AdminPort            = 7001",
                                               "ClientIdleDisconnect = 0",
                                               "ClientPort           = 7000",
                                               "LogFile              = " + m_dir.File("log.txt"),
                                               "LogLevel             = Error",
                                               "MaxLogLines          = 100",
                                               "",
                                               hyphens,
                                               "Warning: ClientIdleDisconnect is -5 in the "
                                               "registry; read as 0."};
    std::istringstream lines(ReadFile(logPath));
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line))
    {
        ASSERT_LT(count, expected.size());
        // Each log line has a 24-character prefix with a space at column 23. The text ends in \r
        // because getline strips only the \n of CRLF.
        ASSERT_GE(line.size(), 25u);
        EXPECT_EQ(line.substr(23, 1), " ");
        EXPECT_EQ(line.substr(24), expected[count] + "\r") << "line " << count + 1;
        ++count;
    }
    EXPECT_EQ(count, expected.size());
    // The password appears nowhere in the log.
    EXPECT_EQ(ReadFile(logPath).find("secret-word"), std::string::npos);
}

} // namespace

TEST_F(ServerSettingsTest, MetricsValuesAreOptionalAndSurviveSave)
{
    WriteKey(FullKey());
    ASSERT_TRUE(Settings().Load(false));
    // MetricsPort and MetricsAddress are optional. Without them the port is 0 and the address is
    // 127.0.0.1.
    EXPECT_EQ(Settings().GetMetricsPort(), 0) << "off unless set";
    EXPECT_EQ(Settings().GetMetricsAddress(), "127.0.0.1");

    // 0x2382 is 9090.
    WriteKey(FullKey() + "\"MetricsPort\"=dword:00002382\n\"MetricsAddress\"=\"0.0.0.0\"\n");
    ASSERT_TRUE(Settings().Load(false));
    EXPECT_EQ(Settings().GetMetricsPort(), 9090);
    EXPECT_EQ(Settings().GetMetricsAddress(), "0.0.0.0");
    // Save rewrites the admin settings but leaves the metrics values in the key.
    ASSERT_TRUE(Settings().Save());
    EXPECT_NE(ReadFile(KeyFile()).find("\"MetricsPort\"=dword:00002382"), std::string::npos)
        << "a save of the other settings keeps them";
    EXPECT_EQ(FindServerSetting("MetricsPort"), nullptr) << "not an admin setting";

    WriteKey(FullKey() + "\"MetricsAddress\"=\"\"\n");
    ASSERT_TRUE(Settings().Load(false));
    EXPECT_EQ(Settings().GetMetricsAddress(), "127.0.0.1");
}
