/*
 * Tests CProxyClient step by step against FakeSocketLayer and FakeClock, so every timeout is
 * reached by advancing the clock rather than by waiting. The fixture builds the client over a TCP
 * socket for the application, with one configured server, no connect retries and no fast link. It
 * sends the log to a temporary directory and collects message box texts instead of showing them.
 * Helpers build exact packet bytes, deliver datagrams as the server's session socket, and walk the
 * handshake into the Data state. The tests then compare sent bytes, states, log lines and
 * statistics for the handshake, failover, connect info, relaying, retransmission, pings, session
 * ends, slow applications, readiness watching, start times and fast link negotiation.
 */
#include "client/ProxyClient.h"
#include "client/Settings.h"
#include "common/Log.h"
#include "platform/MessageBox.h"
#include "support/FakeClock.h"
#include "support/FakeSocketLayer.h"
#include "support/TestSupport.h"
#include "tunnel/ProxyMisc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using tq_test::FakeClock;
using tq_test::FakeSocketLayer;
using Bytes = std::vector<uint8_t>;

namespace
{

constexpr uint16_t CLIENT_PORT = 7000;  // the server's configured port
constexpr uint16_t SESSION_PORT = 7001; // the server session's own socket
// Matches the address in the ProxyServer1 setting, so datagrams from here count as coming from the
// server unless the port says otherwise.
const uint32_t SERVER_IP = AddressFromBytes(127, 0, 0, 1);

// Gives the exact wire bytes TunnelPacket builds for a type, number and payload. Tests compare
// sent datagrams with these byte for byte and feed them to the client as the server would send
// them.
Bytes Packet(uint8_t type, uint32_t number, const Bytes& payload = {})
{
    TunnelPacket p;
    p.Build(type, number, payload);
    return {p.Bytes().begin(), p.Bytes().end()};
}

// Copies the characters without a terminator. With a std::string literal built by the s suffix,
// embedded zero bytes are kept, which the Connect Info test relies on.
Bytes Text(const std::string& s)
{
    return {s.begin(), s.end()};
}

// Fills even positions with their index plus one and leaves odd ones zero, giving
// 1,0,3,0,...,15,0. A stored ID is then recognisable in the Connect payload and in the sessionid
// file.
Bytes SessionIdBytes()
{
    Bytes id(16);
    for (size_t i = 0; i < id.size(); i += 2)
        id[i] = static_cast<uint8_t>(i + 1);
    return id;
}

class ProxyClientTest : public ::testing::Test
{
  protected:
    // Debug level makes every line the tests look for reach the file that Logged reads. The
    // handler keeps message box texts in m_boxes in order, so tests can count and compare them.
    void SetUp() override
    {
        CLog::GetInstance()->SetFilename(m_dir.File("client.txt"));
        CLog::GetInstance()->SetLogLevel(CLog::LEVEL_DEBUG);
        m_settings->SetValue("ProxyServer1", "127.0.0.1:7000");
        m_settings->SetValue("ConnectRetries", "0");
        m_settings->SetValue("FastLink", "0"); // the protocol's own bytes, unless a test asks
        SetMessageBoxHandler([this](std::string_view, std::string_view text)
                             { m_boxes.emplace_back(text); });
        m_app = m_sockets.AddTcpSocket();
    }
    // The client is destroyed first, while the log and settings singletons it used still exist.
    // The handler is cleared because its lambda captures this fixture, which is about to be
    // destroyed.
    void TearDown() override
    {
        m_client.reset();
        SetMessageBoxHandler(nullptr);
        CSettings::DestroyInstance();
        CLog::DestroyInstance();
    }

    // The client has port 5000 on the loopback address and the directory that holds the sessionid
    // file. When proxyAware is set, it first looks for a connect info line from the application.
    // Otherwise, or when none comes, it uses example.org:80, which then appears in the Open
    // payload.
    void Create(bool proxyAware = false)
    {
        m_client = std::make_unique<CProxyClient>(&m_stats, m_app, MakeLoopbackAddress(5000),
                                                  proxyAware, m_dir.Path(), m_sockets, m_clock);
        m_client->SetHostAddress("example.org");
        m_client->SetHostPort(80);
    }
    // Each call runs one step of the client's state machine. The tests count steps precisely; for
    // example, the first two steps take PreConnect to Connect and then send the Connect packet.
    void Step(int times = 1)
    {
        for (int i = 0; i < times; ++i)
            m_client->Step();
    }
    int State() const { return m_client->GetState(); }
    // Queues the datagram on the UDP socket opened last, which is the client's current one, as if
    // sent from ip:port. The default session port is the one the client is expected to answer
    // after the handshake.
    void FromServer(const Bytes& datagram, uint16_t port = SESSION_PORT, uint32_t ip = SERVER_IP)
    {
        m_sockets.Deliver(m_sockets.LastUdpSocket(), datagram, MakeSocketAddress(ip, port));
    }
    // PreConnect and Connect; the Connect packet is in the sent list.
    void ToConnectWAck(bool proxyAware = false)
    {
        Create(proxyAware);
        Step(2);
        ASSERT_EQ(State(), CProxyClient::STATE_CONNECTWACK);
    }
    // Queues the ACK of Connect 2000 and the Session 1000 together, then acknowledges Open 2001.
    // The sent list is emptied at the end, so each test sees only the datagrams its own steps
    // produce.
    void ToData()
    {
        ToConnectWAck();
        FromServer(Packet(PACKET_ACK, 2000));
        FromServer(Packet(PACKET_SESSION, 1000, SessionIdBytes()));
        Step(3); // ACK of Connect, Session, Open sent
        FromServer(Packet(PACKET_ACK, 2001));
        Step();
        ASSERT_EQ(State(), CProxyClient::STATE_DATA);
        m_sockets.TakeSent();
    }
    // Takes and clears the captured datagrams, so each call returns only what was sent since the
    // previous call.
    std::vector<FakeSocketLayer::Datagram> Sent() { return m_sockets.TakeSent(); }
    std::string Log() const { return tq_test::ReadFile(m_dir.File("client.txt")); }
    // The text must be followed by CRLF, so it has to end a log line; anything before it on that
    // line is not checked.
    bool Logged(const std::string& line) const
    {
        return Log().find(line + "\r\n") != std::string::npos;
    }
    // The search resumes one byte past each match, so overlapping occurrences are counted too.
    size_t Count(const std::string& text) const
    {
        const std::string log = Log();
        size_t count = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++count;
        return count;
    }
    // Holds the bytes the application has written that the client has not read yet. Assigning to
    // it simulates the application sending.
    Bytes& AppInbound() { return m_sockets.Socket(m_app).inbound; }
    FakeSocketLayer::FakeSocket& AppSocket() { return m_sockets.Socket(m_app); }

    tq_test::TempDir m_dir;
    FakeSocketLayer m_sockets;
    FakeClock m_clock;
    CProxyStats m_stats;
    CSettings* m_settings = CSettings::GetInstance();
    std::vector<std::string> m_boxes;
    SOCKET m_app = INVALID_SOCKET;
    std::unique_ptr<CProxyClient> m_client;
};

TEST_F(ProxyClientTest, HandshakeSendsExactPacketsAndStoresSessionId)
{
    ToConnectWAck();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // No sessionid file exists yet, so the Connect numbered 2000 carries 16 zero bytes and goes to
    // the configured port, not the session port.
    EXPECT_EQ(sent[0].data, Packet(PACKET_CONNECT, 2000, Bytes(16, 0)));
    EXPECT_EQ(sent[0].address, MakeSocketAddress(SERVER_IP, CLIENT_PORT));
    EXPECT_TRUE(Logged("Session ID file not loaded."));
    EXPECT_TRUE(Logged("Connect packet sent (2000)"));

    FromServer(Packet(PACKET_ACK, 2000));
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_WAITFORSESSIONID);
    // The same Session is delivered first from the configured port. Only the copy from the session
    // port may be taken; the other must be logged as rogue.
    FromServer(Packet(PACKET_SESSION, 1000, SessionIdBytes()), CLIENT_PORT); // wrong port
    FromServer(Packet(PACKET_SESSION, 1000, SessionIdBytes()));
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_WAITFORSESSIONID);
    EXPECT_TRUE(Logged(
        "Rogue UDP packet received, ignored (address & port). Address = 127.0.0.1, port = 7000"));
    // The two further steps take the Session, store its ID, acknowledge it and send the Open.
    Step(2);
    EXPECT_EQ(State(), CProxyClient::STATE_OPENWACK);
    const Bytes id = SessionIdBytes();
    EXPECT_EQ(tq_test::ReadFile(m_dir.File("sessionid")), std::string(id.begin(), id.end()));

    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data, Packet(PACKET_ACK, 1000));
    EXPECT_EQ(sent[0].address, MakeSocketAddress(SERVER_IP, SESSION_PORT)); // adopted port
    const std::u16string open = u"example.org,80";
    EXPECT_EQ(sent[1].data, Packet(PACKET_OPEN, 2001, EncodeUtf16Payload(open, false)));
    // The expected size is a 12-byte header plus two bytes per UTF-16 unit with no terminator: 12
    // + 2 × 14 = 40 for "example.org,80".
    EXPECT_EQ(sent[1].data.size(), 12 + 2 * open.size());

    FromServer(Packet(PACKET_ACK, 2001));
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_DATA);
    EXPECT_EQ(m_stats.m_nLinkQuality, 100);
    EXPECT_TRUE(Logged("STATE: Data"));
    EXPECT_TRUE(Sent().empty()); // no initial data

    // The next session presents the stored ID.
    m_client.reset();
    // Destroying the client closes its application socket, as SessionEnds checks, so a new one is
    // added before the second session.
    m_app = m_sockets.AddTcpSocket();
    ToConnectWAck();
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_CONNECT, 2000, SessionIdBytes()));
}

TEST_F(ProxyClientTest, CorruptSessionIdFileSendsZeros)
{
    // The file holds 10 bytes instead of 16, so it is rejected and the Connect carries no stored
    // ID.
    tq_test::WriteFile(m_dir.File("sessionid"), "0123456789");
    ToConnectWAck();
    EXPECT_TRUE(Logged("Session ID file contents corrupt."));
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_CONNECT, 2000, Bytes(16, 0)));
}

TEST_F(ProxyClientTest, ConnectRetriesThenFailsOverThenGivesUp)
{
    // Two retries give three attempts per server. Server 1 gets the first three attempts and
    // server 2 gets attempts four to six, after which the client gives up.
    m_settings->SetValue("ConnectRetries", "2");
    m_settings->SetValue("ProxyServer2", "127.0.0.2:7100");
    ToConnectWAck();
    const SOCKET first = m_sockets.LastUdpSocket();
    // The Connect waits 3000 ms, so at 2999 ms exactly one millisecond remains.
    m_clock.Advance(2999);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_CONNECTWACK);
    EXPECT_EQ(m_client->MsUntilDue(m_clock.TickCount()), 1u);
    m_clock.Advance(1);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_CONNECT);
    EXPECT_TRUE(Logged("Error: Connect timeout to proxy server 127.0.0.1:7000"));
    // Each attempt uses a new UDP socket, and the one that timed out is closed.
    EXPECT_FALSE(m_sockets.IsOpen(first));

    Step(); // second attempt: a new socket, the same packet
    EXPECT_NE(m_sockets.LastUdpSocket(), first);
    // A connection reset on the UDP socket is reported as the server not running, in one message
    // box. The attempt ends without waiting out its timeout.
    m_sockets.DeliverError(m_sockets.LastUdpSocket(), WSAECONNRESET);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_CONNECT);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0], "Error: Proxy server 127.0.0.1:7000 not running.");

    Step();
    m_clock.Advance(3000);
    Step(2); // third attempt times out; the fourth goes to server 2
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& d : sent)
        EXPECT_EQ(d.data, Packet(PACKET_CONNECT, 2000, Bytes(16, 0)));
    EXPECT_EQ(sent[2].address, MakeSocketAddress(SERVER_IP, CLIENT_PORT));
    EXPECT_EQ(sent[3].address, MakeSocketAddress(AddressFromBytes(127, 0, 0, 2), 7100));

    // Each pass times out one attempt to server 2 and starts the next. The third pass finds no
    // server left and ends in Exit.
    for (int i = 0; i < 3; ++i)
    {
        m_clock.Advance(3000);
        Step(2);
    }
    EXPECT_EQ(State(), CProxyClient::STATE_EXIT);
    EXPECT_TRUE(Logged("Error: Connect timeout."));
}

TEST_F(ProxyClientTest, ConnectInfoIsReadAcrossStepsWithoutTakingData)
{
    Create(true);
    // The connect info line arrives in two pieces. The first piece keeps the client in PreConnect
    // until the carriage return arrives.
    AppInbound() = Text("TARVI*QEN:ho");
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_PRECONNECT);
    AppInbound() = Text("st.example,8080\rAFTER");
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_CONNECT);
    EXPECT_TRUE(Logged("Received host information from application: host.example:8080."));
    // Only bytes up to the carriage return are taken; "AFTER" stays unread for the Data state.
    EXPECT_EQ(AppInbound(), Text("AFTER"));
}

TEST_F(ProxyClientTest, ConnectInfoFallbacksAndErrors)
{
    // Ordinary data: the settings host; the byte becomes the first Data packet.
    Create(true);
    // A byte that does not begin the connect info prefix ends the wait. The settings host is used,
    // and the byte is sent later as the first Data packet.
    AppInbound() = Text("X");
    Step(2);
    FromServer(Packet(PACKET_ACK, 2000));
    FromServer(Packet(PACKET_SESSION, 1000, SessionIdBytes()));
    Step(3);
    FromServer(Packet(PACKET_ACK, 2001));
    Step();
    auto sent = Sent();
    // The order of sent datagrams is Connect, ACK of the Session, then the Open.
    EXPECT_EQ(sent[2].data,
              Packet(PACKET_OPEN, 2001, EncodeUtf16Payload(u"example.org,80", false)));
    EXPECT_EQ(sent.back().data, Packet(PACKET_DATA, 2002, Text("X")));
    EXPECT_TRUE(Logged("Sending initial data packet (2002)"));
    m_client.reset();

    // Nothing for 3000 ms: the settings host, no initial data.
    m_app = m_sockets.AddTcpSocket();
    Create(true);
    Step();
    // The client waits 3000 ms for connect info: at 2999 ms it still waits, and at 3000 it
    // connects with the settings host.
    m_clock.Advance(2999);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_PRECONNECT);
    m_clock.Advance(1);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_CONNECT);

    // Port 0 is a format error; an application that closes ends the session quietly.
    for (const char* line : {"TARVI*QEN:host,0\r", "TARVI*QEN:host\r"})
    {
        m_app = m_sockets.AddTcpSocket();
        AppInbound() = Text(line);
        Create(true);
        Step();
        EXPECT_EQ(State(), CProxyClient::STATE_EXIT) << line;
    }
    EXPECT_TRUE(Logged("Error: Format error in Connect Info."));

    // A zero byte ends the line's text: what follows it is not part of the host.
    using namespace std::string_literals;
    m_app = m_sockets.AddTcpSocket();
    // The zero cuts the line to "ho", which has no port, so this is a format error.
    AppInbound() = Text("TARVI*QEN:ho\0st,80\r"s);
    Create(true);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_EXIT);
    m_app = m_sockets.AddTcpSocket();
    // Text after the zero is ignored, so host and port parse as host:80.
    AppInbound() = Text("TARVI*QEN:host,80\0junk\r"s);
    Create(true);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_CONNECT);
    EXPECT_TRUE(Logged("Received host information from application: host:80."));

    m_app = m_sockets.AddTcpSocket();
    AppSocket().peerClosed = true;
    Create(true);
    // Earlier sessions in this test already logged Exit lines, so the count is taken first and
    // compared afterwards.
    const size_t exits = Count("STATE: Exit");
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_EXIT);
    EXPECT_TRUE(Logged("TCP client gracefully closed the connection."));
    EXPECT_EQ(Count("STATE: Exit"), exits); // this end has no state line
}

TEST_F(ProxyClientTest, DataRelayBothWays)
{
    ToData();
    FromServer(Packet(PACKET_DATA, 1001, Text("hello")));
    Step();
    EXPECT_EQ(AppSocket().written, Text("hello"));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, Packet(PACKET_ACK, 1001));
    // The receive statistics count the five payload bytes and one Data packet, and the ACK is
    // counted as sent.
    EXPECT_EQ(m_stats.m_nAcksSent, 1);
    EXPECT_EQ(m_stats.m_nBytesReceived, 5);
    EXPECT_EQ(m_stats.m_nDataPacketsReceived, 1);

    AppInbound() = Text("request");
    Step();
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, Packet(PACKET_DATA, 2002, Text("request")));
    // The 40 ms advance before the ACK is the round trip the log reports.
    m_clock.Advance(40);
    FromServer(Packet(PACKET_ACK, 2002));
    Step();
    EXPECT_EQ(m_stats.m_nAcksReceived, 1);
    EXPECT_EQ(m_stats.m_nDataPacketsSent, 1);
    EXPECT_EQ(m_stats.m_nBytesSent, 7);
    EXPECT_TRUE(Logged("Received ACK for packet 2002 (RTT = 40)"));

    // No Probe was sent: even the server's client port cannot end the session.
    FromServer(Packet(PACKET_NOSESSION, 0), CLIENT_PORT);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_DATA);
}

TEST_F(ProxyClientTest, RetransmissionBuffersDataAndProbesWhenLinkIsDead)
{
    ToData();
    AppInbound() = Text("first");
    Step();
    // The first packet waits for its ACK. "second" arrives while it is in flight and is buffered,
    // 6 bytes, not sent.
    const Bytes packet = Sent()[0].data;
    AppInbound() = Text("second");
    const int expectedQuality[] = {80, 60, 40, 20, 0};
    // Each timeout of 3001 ms resends the same bytes and lowers link quality by 20 from 100. After
    // five timeouts, five are counted and quality reaches 0, when two datagrams go out instead of
    // one.
    for (int quality : expectedQuality)
    {
        m_clock.Advance(3001);
        Step();
        EXPECT_EQ(m_stats.m_nLinkQuality, quality);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), quality == 0 ? 2u : 1u);
        EXPECT_EQ(sent.back().data, packet);
    }
    EXPECT_TRUE(Logged("Buffering client data (6 bytes)"));
    EXPECT_EQ(m_stats.m_nTimeouts, 5);

    m_clock.Advance(3001);
    Step();
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // The Probe has number 0, carries the session ID, and goes to the server's configured port,
    // not the session port.
    EXPECT_EQ(sent[0].data, Packet(PACKET_PROBE, 0, SessionIdBytes()));
    EXPECT_EQ(sent[0].address, MakeSocketAddress(SERVER_IP, CLIENT_PORT));

    // The late ACK frees the slot, so the buffered bytes go out as Data 2003.
    FromServer(Packet(PACKET_ACK, 2002));
    Step();
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_DATA, 2003, Text("second")));
    EXPECT_TRUE(Logged("Sending buffered data packet (2003)"));

    // After the Probe, a NoSession ends the session only from the server's client port.
    FromServer(Packet(PACKET_NOSESSION, 0), CLIENT_PORT, AddressFromBytes(10, 0, 0, 9));
    Step();
    FromServer(Packet(PACKET_NOSESSION, 0), SESSION_PORT);
    Step();
    FromServer(Packet(PACKET_NOSESSION, 0), CLIENT_PORT + 1);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_DATA);
    FromServer(Packet(PACKET_NOSESSION, 0), CLIENT_PORT);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_INVALID);
}

TEST_F(ProxyClientTest, PingsOnlyWhenIdle)
{
    ToData();
    // Idle time of exactly 3000 ms sends nothing; the ping goes only once the idle time exceeds
    // it. A ping is an empty Data packet with the next number, 2002.
    m_clock.Advance(3000);
    Step();
    EXPECT_TRUE(Sent().empty());
    m_clock.Advance(1);
    Step();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, Packet(PACKET_DATA, 2002));
    EXPECT_EQ(m_stats.m_nPings, 1);
    EXPECT_TRUE(Logged("Ping packet sent (2002)."));

    m_clock.Advance(3001); // in flight: a retransmission, not a second ping
    Step();
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_DATA, 2002));
    EXPECT_EQ(m_stats.m_nPings, 1);
    FromServer(Packet(PACKET_ACK, 2002));
    Step();
    m_clock.Advance(3000);
    Step();
    EXPECT_TRUE(Sent().empty()); // the ACK's arrival counts as activity

    // 3000 ms have passed since the ACK arrived, so one millisecond remains before the next ping
    // is due.
    EXPECT_EQ(m_client->MsUntilDue(m_clock.TickCount()), 1u);
}

TEST_F(ProxyClientTest, SessionEnds)
{
    ToData();
    // The server's Error text ends in a terminator, unlike the Open payload. The client
    // acknowledges the Error, exits and shows the text with the packet's number.
    FromServer(Packet(PACKET_ERROR, 1001, EncodeUtf16Payload(u"Host unreachable", true)));
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_EXIT);
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_ACK, 1001));
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0], "Received Error packet from Proxy Server (1001): Host unreachable");
    m_client.reset();

    // The application closes: Close, then no final ACK.
    m_app = m_sockets.AddTcpSocket();
    ToData();
    AppSocket().peerClosed = true;
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_WAITFINALACK);
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_CLOSE, 2002));
    // Close 2002 gets no ACK within its 3001 ms wait, so the client exits and logs the timeout.
    m_clock.Advance(3001);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_EXIT);
    EXPECT_TRUE(Logged("Error: Timeout when waiting for final ACK (2002)"));
    m_client.reset();
    EXPECT_FALSE(m_sockets.IsOpen(m_app));

    // The application fails: an Error packet with the reason, then the final ACK.
    m_app = m_sockets.AddTcpSocket();
    ToData();
    // A read failure on the application socket makes the client send an Error packet carrying the
    // reason.
    AppSocket().recvError = WSAECONNRESET;
    Step();
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    TunnelPacket error;
    error.Assign(sent[0].data);
    EXPECT_EQ(error.Type(), PACKET_ERROR);
    const std::u16string text = DecodeUtf16Payload(error.Payload());
    EXPECT_EQ(error.PayloadLength(), 2 * text.size()); // no terminating zero
    // An rfind at position 0 is a prefix test; 10054 is the value of WSAECONNRESET set above. Text
    // after the prefix is not checked.
    EXPECT_EQ(text.rfind(u"TCP client connection lost, error: 10054. ", 0), 0u);
    FromServer(Packet(PACKET_ACK, 2002));
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_EXIT);
    EXPECT_TRUE(Logged("Received ACK for packet (2002)"));
}

TEST_F(ProxyClientTest, LostApplicationWaitsForThePacketInFlight)
{
    ToData();
    AppInbound() = Text("request");
    Step();
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_DATA, 2002, Text("request")));
    AppSocket().sendError = WSAECONNRESET;
    FromServer(Packet(PACKET_DATA, 1001, Text("answer")));
    Step();
    // The write fails while Data 2002 waits for its ACK: it keeps its number, and the
    // payload that met the failure is not acknowledged, nor is any later one.
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(State(), CProxyClient::STATE_DATA);
    EXPECT_EQ(m_stats.m_nBytesReceived, 0);
    // The retransmitted 1001 is still not acknowledged, and the log names the reason.
    FromServer(Packet(PACKET_DATA, 1001, Text("answer")));
    Step();
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Logged("Application connection lost, data packet (1001) not acknowledged"));
    // Data 2002 is resent after its timeout even though the application is gone.
    m_clock.Advance(3001);
    Step();
    EXPECT_EQ(Sent().back().data, Packet(PACKET_DATA, 2002, Text("request")));
    // Once 2002 is acknowledged, the Error goes out with the next number, 2003, and only one Error
    // is sent.
    FromServer(Packet(PACKET_ACK, 2002));
    Step();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    TunnelPacket error;
    error.Assign(sent[0].data);
    EXPECT_EQ(error.Type(), PACKET_ERROR);
    EXPECT_EQ(error.Number(), 2003u);
    EXPECT_EQ(DecodeUtf16Payload(error.Payload()).rfind(u"TCP client connection lost, error: 10054. ", 0),
              0u);
    EXPECT_EQ(State(), CProxyClient::STATE_WAITFINALACK);
    EXPECT_EQ(Count("Error packet sent ("), 1u);
}

// Bytes acknowledged earlier but still held for a slow application are reported lost
// when its connection fails, at once, not when the Error packet goes out.
TEST_F(ProxyClientTest, LostApplicationReportsTheBytesItHeld)
{
    ToData();
    AppInbound() = Text("request");
    Step();
    Sent();
    // The application takes nothing, so "held" is acknowledged but kept by the client, 4 bytes in
    // all.
    AppSocket().sendLimit = 0;
    FromServer(Packet(PACKET_DATA, 1001, Text("held")));
    Step();
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_ACK, 1001));
    AppSocket().sendLimit = -1;
    // The next write of the held bytes fails. The loss is logged at once, while the Error still
    // waits for the slot.
    AppSocket().sendError = WSAECONNRESET;
    Step();
    EXPECT_TRUE(Logged("4 bytes for the application were lost."));
    EXPECT_EQ(State(), CProxyClient::STATE_DATA); // Data 2002 still waits for its ACK
    FromServer(Packet(PACKET_ACK, 2002));
    Step();
    TunnelPacket error;
    error.Assign(Sent().back().data);
    EXPECT_EQ(error.Type(), PACKET_ERROR);
    EXPECT_EQ(State(), CProxyClient::STATE_WAITFINALACK);
}

TEST_F(ProxyClientTest, AssertionsNameTheirConditions)
{
    SetMessageBoxHandler(nullptr); // the fatal box goes to standard error
    // A null statistics pointer is fatal. The process exits with code 255 and a message naming the
    // condition and the file.
    EXPECT_EXIT(CProxyClient(nullptr, m_app, MakeLoopbackAddress(5000), false, m_dir.Path(),
                             m_sockets, m_clock),
                ::testing::ExitedWithCode(255), "Assertion failed: NULL != pStats \\(ProxyClient");
    Create();
    EXPECT_EXIT(m_client->SetHostPort(0), ::testing::ExitedWithCode(255),
                "Assertion failed: 0 != nHostPort \\(ProxyClient");
}

TEST_F(ProxyClientTest, SlowApplicationGetsServerBytesInOrder)
{
    ToData();
    AppSocket().sendLimit = 0; // the application takes nothing for now
    FromServer(Packet(PACKET_DATA, 1001, Text("abc")));
    FromServer(Packet(PACKET_DATA, 1002, Text("def")));
    Step(2);
    EXPECT_TRUE(AppSocket().written.empty());
    AppSocket().sendLimit = 2;
    Step();
    EXPECT_EQ(AppSocket().written, Text("abcdef"));

    // A full backlog leaves the packet unacknowledged; the retransmission gets through.
    AppSocket().sendLimit = 0;
    const Bytes block(TunnelPacket::MAX_PAYLOAD, 'x');
    uint32_t number = 1003;
    // Whole MAX_PAYLOAD blocks are added while another still fits within MAX_BYTES. The packet
    // after them finds the backlog full and is not acknowledged, so the server must retransmit it.
    for (size_t held = 0; held + block.size() <= CStreamBacklog::MAX_BYTES; held += block.size())
    {
        FromServer(Packet(PACKET_DATA, number++, block));
        Step();
    }
    Sent();
    FromServer(Packet(PACKET_DATA, number, Text("tail")));
    Step();
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Logged("Application not keeping up, data packet (" + std::to_string(number) +
                       ") not acknowledged"));

    AppSocket().sendLimit = 1000;
    FromServer(Packet(PACKET_DATA, number, Text("tail")));
    Step();
    // "abcdef", the blocks and "tail" all reach the application. The expected total assumes the
    // blocks filled MAX_BYTES exactly.
    EXPECT_EQ(AppSocket().written.size(), 6 + CStreamBacklog::MAX_BYTES + 4);

    // The server closes: its bytes still drain to the application before the end.
    AppSocket().sendLimit = 0;
    FromServer(Packet(PACKET_DATA, number + 1, Text("more")));
    // The Close comes while bytes are still held. The client stays in Data until they are written,
    // then exits.
    FromServer(Packet(PACKET_CLOSE, number + 2));
    Step(2);
    EXPECT_EQ(State(), CProxyClient::STATE_DATA);
    AppSocket().sendLimit = -1;
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_EXIT);
    const Bytes& written = AppSocket().written;
    EXPECT_EQ(Bytes(written.end() - 8, written.end()), Text("tailmore"));
}

TEST_F(ProxyClientTest, DrainGivesUpAfterItsLimit)
{
    ToData();
    AppSocket().sendLimit = 0;
    FromServer(Packet(PACKET_DATA, 1001, Text("lost")));
    FromServer(Packet(PACKET_CLOSE, 1002));
    Step(2);
    EXPECT_EQ(Sent().back().data, Packet(PACKET_ACK, 1002));
    // When the application takes nothing for longer than the drain limit, the client stops waiting
    // and reports the held bytes as lost.
    m_clock.Advance(CProxyClient::APP_DRAIN_LIMIT_MS + 1);
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_EXIT);
    EXPECT_TRUE(Logged("4 bytes for the application were lost."));
}

// A watched session reads only what readiness reports. An application that closes right
// after its last bytes has both reported as one change, and the read of the bytes is
// short: the close behind them must still be read, and told to the server once the
// last Data packet is acknowledged.
TEST_F(ProxyClientTest, AnApplicationClosingWithItsLastBytesIsClosedTowardsTheServer)
{
    Create();
    m_client->WatchSockets(16, 17);
    // Before each step, the helper polls the socket layer without waiting and passes every
    // readiness event to the client. Only then may the step read.
    auto stepWhenReady = [this](int times) {
        for (int i = 0; i < times; ++i)
        {
            std::vector<SocketReadiness> ready;
            m_sockets.WaitReady(0, ready);
            for (const SocketReadiness& event : ready)
                m_client->SetReady(event.token, event.readable, event.writable);
            m_client->Step();
        }
    };
    stepWhenReady(2);
    ASSERT_EQ(State(), CProxyClient::STATE_CONNECTWACK);
    FromServer(Packet(PACKET_ACK, 2000));
    FromServer(Packet(PACKET_SESSION, 1000, SessionIdBytes()));
    stepWhenReady(3);
    FromServer(Packet(PACKET_ACK, 2001));
    stepWhenReady(1);
    ASSERT_EQ(State(), CProxyClient::STATE_DATA);
    Sent();

    AppInbound() = Text("the last words");
    // The bytes and the close arrive in one readiness change. The Close must follow once the Data
    // carrying those bytes is acknowledged.
    AppSocket().peerClosed = true;
    stepWhenReady(1);
    FromServer(Packet(PACKET_ACK, 2002));
    // The first of the two steps takes the ACK of 2002; the Close then goes out as 2003.
    stepWhenReady(2);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data, Packet(PACKET_DATA, 2002, Text("the last words")));
    EXPECT_EQ(sent[1].data, Packet(PACKET_CLOSE, 2003));
    EXPECT_EQ(State(), CProxyClient::STATE_WAITFINALACK);
    EXPECT_TRUE(Logged("TCP client gracefully closed the connection."));
}

} // namespace

// Two sessions started in one millisecond would write one statistics file: the later
// one moves on by a millisecond; one that started in another millisecond keeps its time.
TEST_F(ProxyClientTest, ASessionStartedInThePreviousOnesMillisecondMovesOn)
{
    Create();
    DateTime previous = m_client->GetStartTime();
    m_client->StartAfter(previous);
    // The modulo covers a previous start at millisecond 999, which moves on to 0.
    EXPECT_EQ((previous.milliseconds + 1) % 1000, m_client->GetStartTime().milliseconds);

    DateTime earlier = previous;
    // (second + 59) % 60 is one second earlier, wrapping 0 to 59, so the two starts fall in
    // different milliseconds.
    earlier.second = static_cast<uint16_t>((earlier.second + 59) % 60);
    const DateTime kept = m_client->GetStartTime();
    m_client->StartAfter(earlier);
    EXPECT_EQ(kept.milliseconds, m_client->GetStartTime().milliseconds);
    EXPECT_EQ(kept.second, m_client->GetStartTime().second);
}

// FastLink=1 offers the fast link in the Connect; it is run only when the Session
// carries the same bit, and then the Open is sent again and a repeated Session ACKed.
TEST_F(ProxyClientTest, FastLinkRunsOnlyWhenBothAgree)
{
    TunnelPacket offer;
    offer.Build(PACKET_CONNECT, 2000, Bytes(16, 0), TunnelPacket::FLAG_FAST_LINK);
    TunnelPacket accepted;
    accepted.Build(PACKET_SESSION, 1000, SessionIdBytes(), TunnelPacket::FLAG_FAST_LINK);
    const Bytes acceptedBytes(accepted.Bytes().begin(), accepted.Bytes().end());
    const Bytes open = Packet(PACKET_OPEN, 2001, EncodeUtf16Payload(u"example.org,80", false));
    // Each call starts a new client, brings it to OpenWAck with the given Session, and returns the
    // Connect it sent so the offer bit can be checked.
    const auto toOpenWAck = [&](const Bytes& session)
    {
        m_client.reset();
        m_app = m_sockets.AddTcpSocket();
        ToConnectWAck();
        const Bytes connect = Sent()[0].data;
        FromServer(Packet(PACKET_ACK, 2000));
        FromServer(session);
        Step(3);
        EXPECT_EQ(State(), CProxyClient::STATE_OPENWACK);
        EXPECT_EQ(Sent().size(), 2u);
        return connect;
    };
    m_settings->SetValue("FastLink", "1");
    // The Connect offers the fast link, but the Session lacks the bit, so stop-and-wait stays in
    // force.
    EXPECT_TRUE(std::ranges::equal(toOpenWAck(Packet(PACKET_SESSION, 1000, SessionIdBytes())),
                                   offer.Bytes()));
    m_clock.Advance(2999);
    Step();
    EXPECT_TRUE(Sent().empty()); // refused: stop-and-wait, the Open is never sent again

    toOpenWAck(acceptedBytes);
    EXPECT_EQ(m_client->MsUntilDue(m_clock.TickCount()), 1001u); // no round trip yet
    m_clock.Advance(1001);
    Step();
    EXPECT_EQ(Sent()[0].data, open);
    FromServer(acceptedBytes); // the server did not hear the Session's ACK
    Step();
    EXPECT_EQ(Sent()[0].data, Packet(PACKET_ACK, 1000));
    FromServer(Packet(PACKET_ACK, 2001));
    Step();
    EXPECT_EQ(State(), CProxyClient::STATE_DATA);

    m_settings->SetValue("FastLink", "0");
    // With FastLink off, the Connect carries no bit. It carries the ID stored by the previous
    // Session in this test.
    EXPECT_EQ(toOpenWAck(acceptedBytes), Packet(PACKET_CONNECT, 2000, SessionIdBytes()));
    m_clock.Advance(2999);
    Step();
    EXPECT_TRUE(Sent().empty()); // not offered: a Session's bit is ignored
}
