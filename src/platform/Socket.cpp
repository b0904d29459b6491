/*
 * Offers a Winsock-style socket API for IPv4 on top of POSIX sockets. Every failing call stores a
 * WSA error code in a per-thread slot that WSAGetLastError reads, with errno translated by
 * MapErrnoToWsa. SocketAddress has the layout of sockaddr_in and is copied into one for each call.
 * UDP sockets made here receive ICMP errors. When sendto reports a refused port, SocketSendTo
 * marks the socket in a mutex-guarded set, the next SocketRecvFrom on it reports WSAECONNRESET,
 * and SocketClose clears the mark.
 */
#include "platform/Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace
{
// One error slot per thread, so errors from different threads do not overwrite each other.
thread_local int t_lastError = 0;

// UDP sockets whose sendto swallowed an ICMP port unreachable: the next receive
// reports it, as Windows does.
std::mutex g_resetMutex;
std::unordered_set<int> g_resetPending;

// ToNative and FromNative copy bytes between the two types and need them to be the same size.
static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress));

sockaddr_in ToNative(const SocketAddress& address)
{
    sockaddr_in native{};
    std::memcpy(&native, &address, sizeof(native));
    // The family is always set to IPv4, whatever the SocketAddress carried.
    native.sin_family = AF_INET;
    return native;
}

SocketAddress FromNative(const sockaddr_in& native)
{
    SocketAddress address;
    address.family = static_cast<uint16_t>(native.sin_family);
    address.port = native.sin_port;
    address.address = native.sin_addr.s_addr;
    return address;
}

// Returns false so that callers can end with `call == 0 || Fail(errno)`.
bool Fail(int errnoValue)
{
    WSASetLastError(MapErrnoToWsa(errnoValue));
    return false;
}

// On a UDP socket a refused port is a reset, as Windows reports it.
void FailUdp(int errnoValue)
{
    WSASetLastError(errnoValue == ECONNREFUSED ? WSAECONNRESET : MapErrnoToWsa(errnoValue));
}

// A byte count, or SOCKET_ERROR with the call's error set.
int CountOrFail(ssize_t count)
{
    // connect's 0 passes through unchanged, so SocketConnect returns 0 or SOCKET_ERROR.
    if (count < 0)
    {
        Fail(errno);
        return SOCKET_ERROR;
    }
    return static_cast<int>(count);
}

size_t ClampLength(size_t length)
{
    // Counts come back as int, so a request above INT_MAX is cut to INT_MAX bytes and its count
    // cannot overflow.
    return length > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : length;
}

// Drops the queued ICMP errors; they hold receive buffer space and have been reported.
void DrainErrorQueue(SOCKET s)
{
    // At most 1024 entries are read, none of them blocking; the loop ends as soon as the queue is
    // empty.
    for (int i = 0; i < 1024; ++i)
    {
        uint8_t data[64];
        uint8_t control[512];
        iovec io{data, sizeof(data)};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        if (recvmsg(s, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        {
            return;
        }
    }
}

void SetResetPending(SOCKET s, bool pending)
{
    std::lock_guard lock(g_resetMutex);
    if (pending)
    {
        g_resetPending.insert(s);
    }
    else
    {
        g_resetPending.erase(s);
    }
}

bool TakeResetPending(SOCKET s)
{
    std::lock_guard lock(g_resetMutex);
    // Takes the mark off while testing it, so each refusal is reported once.
    return g_resetPending.erase(s) != 0;
}
} // namespace

void AddressBytes(uint32_t addressNetworkOrder, uint8_t bytes[4])
{
    std::memcpy(bytes, &addressNetworkOrder, 4);
}

uint32_t AddressFromBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address = 0;
    // The inverse: the four octets in written order form a network-order address.
    std::memcpy(&address, bytes, 4);
    return address;
}

SocketAddress MakeSocketAddress(uint32_t addressNetworkOrder, uint16_t portHostOrder)
{
    SocketAddress address;
    address.family = AF_INET_FAMILY;
    address.port = htons(portHostOrder);
    address.address = addressNetworkOrder;
    return address;
}

SocketAddress MakeLoopbackAddress(uint16_t portHostOrder)
{
    return MakeSocketAddress(htonl(INADDR_LOOPBACK), portHostOrder);
}

int WSAGetLastError()
{
    return t_lastError;
}

void WSASetLastError(int code)
{
    t_lastError = code;
}

int MapErrnoToWsa(int errnoValue)
{
    // Searched in order and the first match wins; 0 maps to 0 and any unlisted value to WSAEINVAL.
    // EINPROGRESS becomes WSAEWOULDBLOCK, the code Winsock gives a non-blocking connect.
    static constexpr std::pair<int, int> TABLE[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EWOULDBLOCK, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {ECONNREFUSED, WSAECONNREFUSED},
        {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {ENETUNREACH, WSAENETUNREACH},
        {ENETDOWN, WSAENETDOWN},
        {ECONNABORTED, WSAECONNABORTED},
        {EACCES, WSAEACCES},
        {EMFILE, WSAEMFILE},
        {ENFILE, WSAEMFILE},
        {EBADF, WSAENOTSOCK},
        {ENOTSOCK, WSAENOTSOCK},
        {EMSGSIZE, WSAEMSGSIZE},
        {ENOBUFS, WSAENOBUFS},
        {ENOMEM, WSAENOBUFS},
        {EISCONN, WSAEISCONN},
        {ENOTCONN, WSAENOTCONN},
        {ESHUTDOWN, WSAESHUTDOWN},
        {EINTR, WSAEINTR},
        {EALREADY, WSAEALREADY},
        {EFAULT, WSAEFAULT},
    };
    for (const auto& [from, to] : TABLE)
    {
        if (from == errnoValue)
        {
            return to;
        }
    }
    return WSAEINVAL;
}

SOCKET SocketCreateTcp()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        Fail(errno);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET SocketCreateUdp()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        Fail(errno);
        return INVALID_SOCKET;
    }
    const int on = 1;
    // IP_RECVERR lets ICMP errors such as port unreachable reach this socket and its error queue;
    // if it cannot be set, the socket is closed and creation fails.
    if (setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0)
    {
        Fail(errno);
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool SocketSetBlocking(SOCKET s, bool blocking)
{
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0)
    {
        return Fail(errno);
    }
    // F_SETFL is skipped when the mode already matches.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(s, F_SETFL, wanted) != 0)
    {
        return Fail(errno);
    }
    return true;
}

bool SocketSetReuseAddress(SOCKET s)
{
    const int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 || Fail(errno);
}

bool SocketBind(SOCKET s, const SocketAddress& address)
{
    const sockaddr_in native = ToNative(address);
    return bind(s, reinterpret_cast<const sockaddr*>(&native), sizeof(native)) == 0 || Fail(errno);
}

bool SocketListen(SOCKET s, int backlog)
{
    return listen(s, backlog) == 0 || Fail(errno);
}

SOCKET SocketAccept(SOCKET s, SocketAddress& peer)
{
    // An accepted socket keeps the listener's non-blocking mode, as on Windows.
    const int listenerFlags = fcntl(s, F_GETFL);
    // If the listener's flags cannot be read, the accepted socket is blocking.
    const int flags = SOCK_CLOEXEC |
                      (listenerFlags >= 0 && (listenerFlags & O_NONBLOCK) != 0 ? SOCK_NONBLOCK : 0);
    sockaddr_in native{};
    socklen_t length = sizeof(native);
    const int accepted = accept4(s, reinterpret_cast<sockaddr*>(&native), &length, flags);
    if (accepted < 0)
    {
        WSASetLastError(MapAcceptErrnoToWsa(errno));
        return INVALID_SOCKET;
    }
    peer = FromNative(native);
    return accepted;
}

int MapAcceptErrnoToWsa(int errnoValue)
{
    // Linux passes on the network errors of a connection that died while it waited in
    // the backlog, and EPERM when a firewall rule refused it; accept(2) says to treat
    // them like EAGAIN: nothing to take now.
    static constexpr int NOTHING_TO_TAKE[] = {
        ENETDOWN,    EPROTO,       ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP,
        ENETUNREACH, ECONNABORTED, ECONNRESET,  ETIMEDOUT, EINTR,  EPERM};
    return std::ranges::find(NOTHING_TO_TAKE, errnoValue) != std::end(NOTHING_TO_TAKE)
               ? WSAEWOULDBLOCK
               : MapErrnoToWsa(errnoValue);
}

int SocketConnect(SOCKET s, const SocketAddress& address)
{
    const sockaddr_in native = ToNative(address);
    return CountOrFail(connect(s, reinterpret_cast<const sockaddr*>(&native), sizeof(native)));
}

int SocketConnectProgress(SOCKET s, int& error)
{
    error = 0;
    // A zero timeout only checks: 0 means still connecting, 1 connected, and -1 failed, with error
    // and the last error set.
    pollfd entry{s, POLLOUT, 0};
    const int ready = poll(&entry, 1, 0);
    if (ready == 0)
    {
        return 0;
    }
    if (ready < 0)
    {
        Fail(errno);
        return -1;
    }
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
    {
        Fail(errno);
        return -1;
    }
    if (pending == 0)
    {
        // Ready without a pending error: connected, unless the error was already taken.
        sockaddr_in peer{};
        socklen_t peerLength = sizeof(peer);
        if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
        {
            return 1;
        }
        // getpeername failing means the socket is not connected, and its errno becomes the
        // reported error.
        pending = errno;
    }
    error = MapErrnoToWsa(pending);
    WSASetLastError(error);
    return -1;
}

int SocketSend(SOCKET s, std::span<const uint8_t> data)
{
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE, mapped to WSAECONNRESET, in place of
    // a signal.
    return CountOrFail(send(s, data.data(), ClampLength(data.size()), MSG_NOSIGNAL));
}

int SocketRecv(SOCKET s, std::span<uint8_t> buffer)
{
    return CountOrFail(recv(s, buffer.data(), ClampLength(buffer.size()), 0));
}

int SocketSendTo(SOCKET s, std::span<const uint8_t> data, const SocketAddress& to)
{
    const sockaddr_in native = ToNative(to);
    const auto sendOnce = [&]
    {
        return sendto(s, data.data(), ClampLength(data.size()), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&native), sizeof(native));
    };
    ssize_t sent = sendOnce();
    if (sent < 0 && errno == ECONNREFUSED)
    {
        // The error belongs to an earlier datagram: keep it for the next receive.
        SetResetPending(s, true);
        DrainErrorQueue(s);
        // Sent again after clearing the queue, because this datagram itself was not refused.
        sent = sendOnce();
    }
    if (sent < 0)
    {
        // A refusal that comes back on the retry is reported now, as WSAECONNRESET.
        FailUdp(errno);
        return SOCKET_ERROR;
    }
    return static_cast<int>(sent);
}

int SocketRecvFrom(SOCKET s, std::span<uint8_t> buffer, SocketAddress& from, int& addressLength)
{
    // A pending reset is reported before any datagram is read, so queued data stays for the next
    // call.
    if (TakeResetPending(s))
    {
        DrainErrorQueue(s);
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    sockaddr_in native{};
    socklen_t length = sizeof(native);
    // MSG_TRUNC gives the datagram's real length: one larger than the buffer fails with
    // WSAEMSGSIZE, as on Windows, instead of passing as a cut packet.
    const ssize_t received = recvfrom(s, buffer.data(), ClampLength(buffer.size()), MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&native), &length);
    if (received < 0)
    {
        const int error = errno;
        // Would-block and interrupt leave the queue alone; other errors came from it, so it is
        // cleared.
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
        {
            DrainErrorQueue(s);
        }
        FailUdp(error);
        return SOCKET_ERROR;
    }
    from = FromNative(native);
    addressLength = static_cast<int>(length);
    // The datagram is used up either way: with a 512-byte buffer, a 600-byte datagram returns 600
    // here, fills the buffer with its first 512 bytes and fails, and from is still set.
    if (static_cast<size_t>(received) > buffer.size())
    {
        WSASetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return static_cast<int>(received);
}

bool SocketLocalAddress(SOCKET s, SocketAddress& address)
{
    sockaddr_in native{};
    socklen_t length = sizeof(native);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&native), &length) != 0)
    {
        return Fail(errno);
    }
    address = FromNative(native);
    return true;
}

bool SocketResetPending(SOCKET s)
{
    std::lock_guard lock(g_resetMutex);
    // Only checks, unlike TakeResetPending, so the mark stays for the next receive.
    return !g_resetPending.empty() && g_resetPending.count(s) != 0;
}

void SocketClose(SOCKET s)
{
    if (s < 0)
    {
        return;
    }
    // Cleared before close, so a descriptor number reused by a new socket does not inherit the
    // mark.
    SetResetPending(s, false);
    close(s);
}

uint32_t ParseDottedAddress(const std::string& text)
{
    // Network byte order, or INADDR_NONE when the text is not an address.
    return inet_addr(text.c_str());
}

// SIOCGIFCONF on an IPv4 socket rather than getifaddrs: no netlink socket, which the
// service's sandbox does not allow.
std::vector<uint32_t> LocalAddresses()
{
    std::vector<uint32_t> addresses;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The buffer holds 64 entries, then 256, 1024 and so on up to 65536, growing fourfold while
    // the kernel fills it completely; a failed socket or ioctl gives an empty list.
    for (size_t room = 64; s >= 0 && room <= 65536; room *= 4)
    {
        std::vector<ifreq> requests(room);
        ifconf conf{};
        conf.ifc_len = static_cast<int>(room * sizeof(ifreq));
        conf.ifc_req = requests.data();
        if (ioctl(s, SIOCGIFCONF, &conf) != 0)
            break;
        const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
        if (count == room)
            continue; // perhaps more than there was room for
        for (size_t i = 0; i < count; ++i)
        {
            // Only IPv4 entries are kept, in network byte order.
            if (requests[i].ifr_addr.sa_family == AF_INET)
                addresses.push_back(
                    reinterpret_cast<const sockaddr_in*>(&requests[i].ifr_addr)->sin_addr.s_addr);
        }
        break;
    }
    if (s >= 0)
        close(s);
    return addresses;
}

bool LookupHostAddress(const std::string& name, uint32_t& addressNetworkOrder)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    // Lookups are limited to IPv4, and the first IPv4 result is taken.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
    {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    bool found = false;
    for (const addrinfo* entry = results; entry != nullptr && !found; entry = entry->ai_next)
    {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in))
        {
            sockaddr_in native{};
            std::memcpy(&native, entry->ai_addr, sizeof(native));
            addressNetworkOrder = native.sin_addr.s_addr;
            found = true;
        }
    }
    freeaddrinfo(results);
    if (!found)
    {
        WSASetLastError(WSAHOST_NOT_FOUND);
    }
    return found;
}

std::string DottedAddressText(uint32_t addressNetworkOrder)
{
    uint8_t bytes[4];
    AddressBytes(addressNetworkOrder, bytes);
    // Octets in memory order are network order, so 0x0100007F on a little-endian machine prints
    // 127.0.0.1.
    return std::to_string(bytes[0]) + '.' + std::to_string(bytes[1]) + '.' +
           std::to_string(bytes[2]) + '.' + std::to_string(bytes[3]);
}
