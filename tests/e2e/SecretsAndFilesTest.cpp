// What the programs leave on disk under a permissive umask: settings, logs, the session
// ID and statistics are not readable by everyone, and the log never shows a password.
#include "support/AdminClient.h"
#include "support/ClientProcess.h"
#include "support/ServerProcess.h"
#include "support/TcpEchoHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

using namespace tq_test;
using namespace std::chrono_literals;

namespace
{
// Sets the umask of this process (and so of the programs it starts) for one scope.
class ScopedUmask
{
  public:
    explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
    ~ScopedUmask() { umask(m_old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t m_old;
};

unsigned Mode(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
}
} // namespace

TEST(SecretsAndFiles, InstallWritesSettingsForTheServiceAlone)
{
    const ScopedUmask mask(022);
    TempDir dir;
    const std::string registry = dir.File("registry");
    std::filesystem::create_directories(dir.File("units"));
    ChildProcess install;
    ASSERT_TRUE(install.Start({BinDir() + "/TarviQenServer", "-install"},
                              {{"TARVIQEN_REGISTRY", registry},
                               {"TARVIQEN_FOLDER", dir.Path()},
                               {"TARVIQEN_SYSTEMD_DIR", dir.File("units")},
                               {"TARVIQEN_SYSTEMCTL", "/bin/true"}},
                              dir.Path()));
    int status = -1;
    ASSERT_TRUE(install.Wait(20s, status));
    EXPECT_EQ(status, 0) << install.Stdout();
    const std::string hive = registry + "/HKEY_LOCAL_MACHINE";
    EXPECT_EQ(Mode(hive + "/SOFTWARE/Ostrivel/TarviQenServer.reg"), 0600u);
    EXPECT_EQ(Mode(hive + "/SOFTWARE/Ostrivel"), 0700u);
    EXPECT_EQ(Mode(hive), 0700u);
    EXPECT_EQ(Mode(dir.File("TarviQenServerLog.txt")), 0640u);
}

TEST(SecretsAndFiles, LogsStatisticsAndSessionIdAreNotForEveryone)
{
    const ScopedUmask mask(022);
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    TcpEchoHost host;
    ClientProcess client("127.0.0.1:" + std::to_string(server.ClientPort()), host.Port());
    ASSERT_TRUE(client.Start());
    {
        Application app;
        ASSERT_TRUE(app.Connect(client.ListenPort()));
        ASSERT_EQ(app.Echo("secret"), "secret");
    }
    ASSERT_TRUE(client.WaitForLog("Client session ended.", 15s));
    EXPECT_EQ(Mode(server.LogPath()), 0640u);
    EXPECT_EQ(Mode(client.Dir().File("client.log")), 0640u);
    EXPECT_EQ(Mode(client.Dir().File("sessionid")), 0600u);
    const auto files = client.StatisticsFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Mode(client.Dir().File("stats/" + files[0])), 0640u);

    // A new password is logged as stars, in the success line and in the failure line.
    AdminClient admin(server.AdminPort());
    EXPECT_EQ(admin.Command("LOGIN 5318"), "{OK}");
    EXPECT_EQ(admin.Command("SET AdminPassword=Hidden77"), "{OK}");
    EXPECT_EQ(admin.Command("SET AdminPassword=" + std::string(130, 'q')), "{Set option failed.}");
    EXPECT_TRUE(server.WaitForLog("Admin command SET (AdminPassword=********) failed."));
    const std::string log = server.Log();
    EXPECT_NE(log.find("Admin command SET (AdminPassword=********) succeeded."), std::string::npos);
    EXPECT_EQ(log.find("Hidden77"), std::string::npos);
    EXPECT_EQ(log.find("qqqq"), std::string::npos);

    // No log next to the settings, where VIEWLOG would show the password; a folder the
    // server may not write fails cleanly too, and the server goes on.
    const std::string settingsFolder =
        std::filesystem::path(server.RegistryFile()).parent_path().string();
    EXPECT_EQ(admin.Command("SET LogFile=" + settingsFolder + "/log.txt"), "{Set option failed.}");
    EXPECT_EQ(admin.Command("SET LogFile=" + settingsFolder + "/../Ostrivel/TarviQenServer.reg"),
              "{Set option failed.}");
    EXPECT_EQ(admin.Command("SET LogFile=/proc/tarviqen.log"), "{Set option failed.}");
    EXPECT_EQ(admin.Command("GET LogFile"), "{" + server.LogPath() + "}");
}

// A negative idle limit would close every session within seconds: SET refuses it.
TEST(SecretsAndFiles, NegativeIdleLimitIsRefusedAndSessionsGoOn)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    TcpEchoHost host;
    ClientProcess client("127.0.0.1:" + std::to_string(server.ClientPort()), host.Port());
    ASSERT_TRUE(client.Start());
    Application app;
    ASSERT_TRUE(app.Connect(client.ListenPort()));
    ASSERT_EQ(app.Echo("before"), "before");

    AdminClient admin(server.AdminPort());
    EXPECT_EQ(admin.Command("LOGIN 5318"), "{OK}");
    EXPECT_EQ(admin.Command("SET ClientIdleDisconnect=-5"), "{Set option failed.}");
    EXPECT_EQ(admin.Command("GET ClientIdleDisconnect"), "{0}");
    std::this_thread::sleep_for(1500ms); // a -5 s limit closed sessions on the next tick
    EXPECT_EQ(app.Echo("after", 10s), "after");
    EXPECT_EQ(server.Log().find("Client session ended."), std::string::npos);
}
