// What the programs leave on disk under umask 022: settings, logs, the session ID and
// statistics are not readable by everyone, and the log never shows a password.
#include "support/AdminClient.h"
#include "support/ClientProcess.h"
#include "support/ServerProcess.h"
#include "support/TcpEchoHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace tq_test;
using namespace std::chrono_literals;

namespace
{
// Keeps only the permission bits (st_mode & 07777), so results compare straight against 0600 or
// 0640. A path stat cannot read gives 0xFFFF, which matches no expected mode, so the check fails.
unsigned Mode(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
}
} // namespace

TEST(SecretsAndFiles, FilesAreForTheirOwnerAndTheLogShowsNoPassword)
{
    // Under umask 022 alone, new files would come out 0644. The 0600 and 0640 expected below must
    // therefore come from modes the programs set. The old mask comes back only after the client
    // session has ended, so every file checked is made under 022.
    const mode_t oldMask = umask(022);
    TempDir dir;
    ChildProcess install;
    // The install runs wholly inside the temporary folder, and /bin/true, which always exits 0,
    // stands in for systemctl.
    ASSERT_TRUE(install.Start({BinDir() + "/TarviQenServer", "-install"},
                              {{"TARVIQEN_REGISTRY", dir.File("registry")},
                               {"TARVIQEN_FOLDER", dir.Path()},
                               {"TARVIQEN_SYSTEMD_DIR", dir.Path()},
                               {"TARVIQEN_SYSTEMCTL", "/bin/true"}},
                              dir.Path()));
    int status = -1;
    ASSERT_TRUE(install.Wait(20s, status));
    const std::string hive = dir.File("registry/HKEY_LOCAL_MACHINE");
    EXPECT_EQ(Mode(hive + "/SOFTWARE/Ostrivel/TarviQenServer.reg"), 0600u) << install.Stdout();
    EXPECT_EQ(Mode(hive + "/SOFTWARE/Ostrivel"), 0700u);
    EXPECT_EQ(Mode(dir.File("TarviQenServerLog.txt")), 0640u);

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
    // The session must have ended before the session ID and statistics files are checked.
    ASSERT_TRUE(client.WaitForLog("Client session ended.", 15s));
    umask(oldMask);
    EXPECT_EQ(Mode(server.LogPath()), 0640u);
    EXPECT_EQ(Mode(client.Dir().File("client.log")), 0640u);
    EXPECT_EQ(Mode(client.Dir().File("sessionid")), 0600u);
    for (const std::string& file : client.StatisticsFiles())
        EXPECT_EQ(Mode(client.Dir().File("stats/" + file)), 0640u);

    AdminClient admin(server.AdminPort());
    EXPECT_EQ(admin.Command("LOGIN 5318"), "{OK}");
    EXPECT_EQ(admin.Command("SET AdminPassword=Hidden77"), "{OK}");
    // The logged command shows asterisks in place of the value. The next line confirms the plain
    // password appears nowhere in the whole log.
    EXPECT_TRUE(server.WaitForLog("Admin command SET (AdminPassword=********) succeeded."));
    EXPECT_EQ(server.Log().find("Hidden77"), std::string::npos);
    // No log next to the settings, where VIEWLOG would show the password.
    const std::string settingsFolder =
        std::filesystem::path(server.RegistryFile()).parent_path().string();
    EXPECT_EQ(admin.Command("SET LogFile=" + settingsFolder + "/log.txt"), "{Set option failed.}");
    // After the refused SET, the log path is still the one the server started with.
    EXPECT_EQ(admin.Command("GET LogFile"), "{" + server.LogPath() + "}");
}
