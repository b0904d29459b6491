/*
 * Implements the test admin client over one TCP socket to a loopback port. The constructor
 * connects while the socket is blocking, then makes it non-blocking. Every read goes through Pump,
 * which drains whatever is available into m_buffer and marks the peer closed on end of stream or a
 * hard error. The read methods poll with WaitUntil until their frame is in the buffer, the peer
 * closes, or time runs out. Each then removes from the front of the buffer only what it returns.
 */
#include "support/AdminClient.h"

#include "support/TestSupport.h"

#include <span>

namespace tq_test
{

AdminClient::AdminClient(uint16_t port, uint32_t source) : m_socket(SocketCreateTcp())
{
    // Port 0 in the bind address lets the system pick the local port.
    SocketAddress from = MakeLoopbackAddress(0);
    from.address = source;
    // A source of 0 skips the bind, and a failed bind leaves the client unconnected.
    if ((source == 0 || SocketBind(m_socket, from)) &&
        SocketConnect(m_socket, MakeLoopbackAddress(port)) == 0)
    {
        m_bConnected = true;
        SocketSetBlocking(m_socket, false);
    }
}

AdminClient::~AdminClient() { SocketClose(m_socket); }

void AdminClient::Send(std::string_view bytes)
{
    auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    WaitUntil(
        [&]
        {
            // A partial send moves the span forward. A would-block error retries on the next poll;
            // any other error ends the wait.
            const int sent = SocketSend(m_socket, data);
            if (sent > 0)
                data = data.subspan(static_cast<size_t>(sent));
            return data.empty() || (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
        },
        std::chrono::seconds(5));
}

std::string AdminClient::ReadReply(std::chrono::milliseconds timeout)
{
    size_t end = std::string::npos;
    WaitUntil(
        [&]
        {
            Pump();
            // A reply ends at its first '}'. Any bytes after it stay buffered for the next read.
            end = m_buffer.find('}');
            return end != std::string::npos || m_bPeerClosed;
        },
        timeout);
    // The result is empty on timeout, or when the peer closed before a '}' arrived.
    if (end == std::string::npos)
        return {};
    std::string reply = m_buffer.substr(0, end + 1);
    m_buffer.erase(0, end + 1);
    return reply;
}

std::string AdminClient::Command(const std::string& command)
{
    Send(command + "\r");
    return ReadReply();
}

std::optional<std::string> AdminClient::ReadUntilZero(std::chrono::milliseconds timeout)
{
    size_t end = std::string::npos;
    WaitUntil(
        [&]
        {
            Pump();
            // The zero byte is dropped: it is left out of the text but removed from the buffer.
            end = m_buffer.find('\0');
            return end != std::string::npos || m_bPeerClosed;
        },
        timeout);
    if (end == std::string::npos)
        return std::nullopt;
    std::string text = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 1);
    return text;
}

size_t AdminClient::ReadAtLeast(size_t count, std::chrono::milliseconds timeout)
{
    WaitUntil(
        [&]
        {
            Pump();
            return m_buffer.size() >= count || m_bPeerClosed;
        },
        timeout);
    // The result can be fewer than `count` if the timeout passed or the peer closed first.
    return m_buffer.size();
}

bool AdminClient::WaitClosed(std::chrono::milliseconds timeout)
{
    return WaitUntil(
        [&]
        {
            Pump();
            return m_bPeerClosed;
        },
        timeout);
}

void AdminClient::Pump()
{
    // Keeps reading until the socket would block, so a single call takes in everything that is
    // pending.
    uint8_t block[65536];
    for (;;)
    {
        const int n = SocketRecv(m_socket, block);
        if (n > 0)
        {
            m_buffer.append(reinterpret_cast<const char*>(block), static_cast<size_t>(n));
            continue;
        }
        // A zero return is an orderly close. Any error other than would-block is also treated as
        // closed.
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
            m_bPeerClosed = true;
        return;
    }
}

} // namespace tq_test
