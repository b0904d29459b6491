/*
 * Owns one non-blocking listening TCP socket made through ISocketLayer and polls it for
 * connections. init refuses a second listener, then creates, binds and listens, closing the new
 * socket if any step fails. As a result, m_sockListen only ever holds a listening socket.
 * checkForNewConnection clears the last result and accepts at most one connection, publishing it
 * through m_bConnected, m_sockAccepted and m_addrPeer. Close and the destructor release only the
 * listening socket.
 */
#include "common/ProxyTCPListener.h"

#include "common/Assert.h"
#include "common/Log.h"
#include "common/Network.h"

CProxyTCPListener::CProxyTCPListener(ISocketLayer& sockets)
    : m_sockets(sockets), m_pLog(CLog::GetInstance())
{
    TQ_ASSERT_TEXT(nullptr != m_pLog, "NULL != m_pLog");
}

CProxyTCPListener::~CProxyTCPListener()
{
    Close();
}

bool CProxyTCPListener::init(int port)
{
    // Port 0 (and anything that is no port) is refused without a word.
    if (port <= 0 || port > 0xFFFF)
    {
        return false;
    }
    if (m_sockListen != INVALID_SOCKET)
    {
        m_pLog->Print(CLog::LEVEL_ERROR, "Error: Listen socket already exists.");
        return false;
    }
    // Recorded before the socket exists, so GetPort reports the requested port even when a later
    // step fails.
    m_nPort = port;
    const SOCKET sock = m_sockets.CreateTcpSocket();
    if (sock == INVALID_SOCKET)
    {
        const int error = m_sockets.GetLastError();
        m_pLog->Print(CLog::LEVEL_ERROR, "Error: Unable to create listen socket (%d) %s.", error,
                      GetSocketErrorText(error));
        return false;
    }
    m_sockets.SetNonBlocking(sock);
    // The port can be bound again at once after a restart or a failed port change,
    // while connections of the old listener linger.
    m_sockets.SetReuseAddress(sock);
    // A listener for local applications only is not reachable from the network at all.
    const uint32_t address = m_bLocalOnly ? AddressFromBytes(127, 0, 0, 1) : m_dwBindAddress;
    // m_dwBindAddress is in network order; 0 binds every local address.
    if (!m_sockets.Bind(sock, MakeSocketAddress(address, static_cast<uint16_t>(m_nPort))))
    {
        const int error = m_sockets.GetLastError();
        m_pLog->Print(CLog::LEVEL_ERROR, "Error: Unable to bind listen socket (%d) %s.", error,
                      GetSocketErrorText(error));
        m_sockets.Close(sock);
        return false;
    }
    if (!m_sockets.Listen(sock, LISTEN_BACKLOG))
    {
        const int error = m_sockets.GetLastError();
        m_pLog->Print(CLog::LEVEL_ERROR, "Error: Unable to use listen socket (%d) %s.", error,
                      GetSocketErrorText(error));
        m_sockets.Close(sock);
        return false;
    }
    m_sockListen = sock;
    return true;
}

bool CProxyTCPListener::checkForNewConnection()
{
    if (m_sockListen == INVALID_SOCKET)
    {
        m_pLog->Print(CLog::LEVEL_ERROR, "Error: Invalid listen socket.");
        return false;
    }
    // A poll that accepts nothing leaves m_bConnected false. m_sockAccepted keeps its old handle,
    // so callers go by m_bConnected.
    ResetConnection();
    // Cleared so that a code left by an earlier call is not read as this Accept's.
    m_sockets.SetLastError(0);
    SocketAddress peer;
    const SOCKET sock = m_sockets.Accept(m_sockListen, peer);
    if (sock == INVALID_SOCKET)
    {
        const int error = m_sockets.GetLastError();
        // No connection is waiting on the non-blocking socket; this is success with nothing
        // accepted.
        if (error == WSAEWOULDBLOCK)
        {
            return true;
        }
        m_pLog->Print(CLog::LEVEL_ERROR, "Error: Accept failed (%d) %s.", error,
                      GetSocketErrorText(error));
        return false;
    }
    if (m_bLocalOnly && peer.address != AddressFromBytes(127, 0, 0, 1))
    {
        m_sockets.Close(sock);
        return true;
    }
    m_bConnected = true;
    m_sockAccepted = sock;
    m_addrPeer = peer;
    m_sockets.SetNonBlocking(sock);
    return true;
}

void CProxyTCPListener::ResetConnection()
{
    m_bConnected = false;
    m_addrPeer = SocketAddress{};
}

void CProxyTCPListener::Close()
{
    if (m_sockListen != INVALID_SOCKET)
    {
        m_sockets.Close(m_sockListen);
        m_sockListen = INVALID_SOCKET;
    }
}
