// The Windows build of net.h: winsock sockets, WSAPoll for waiting, and the system's TCP tables
// with each connection's owning process for who is at the other end.
// windows.h first (through winsock2.h): the other system headers build on it.
#include "platform/win32.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/net.h"

namespace platform {

using namespace win32;

namespace {

SOCKET raw(Socket s) {
    return static_cast<SOCKET>(s);
}

Socket ours(SOCKET s) {
    return s == INVALID_SOCKET ? NO_SOCKET : static_cast<Socket>(s);
}

void non_blocking(SOCKET s) {
    u_long yes = 1;
    ::ioctlsocket(s, FIONBIO, &yes);
}

SOCKET new_socket(int family, int type, int protocol) {
    start_winsock();
    // Not inherited: a program we start must not keep our sockets (and ports) alive.
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

struct Endpoint {
    int family = AF_INET;
    // Network order, as the tables hold it: an IPv4 address in the first four bytes.
    std::array<unsigned char, 16> address{};
    u_short port = 0;  // host order

    bool same(int other_family, const void* other_address, u_short other_port) const {
        const size_t size = family == AF_INET6 ? 16 : 4;
        return family == other_family && port == other_port &&
               std::memcmp(address.data(), other_address, size) == 0;
    }
};

std::optional<Endpoint> endpoint(SOCKET s, bool peer) {
    sockaddr_storage addr{};
    int len = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    const int rc = peer ? ::getpeername(s, any, &len) : ::getsockname(s, any, &len);
    if (rc != 0) return std::nullopt;
    Endpoint e;
    e.family = addr.ss_family;
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        std::memcpy(e.address.data(), &v4->sin_addr, sizeof v4->sin_addr);
        e.port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        std::memcpy(e.address.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
        e.port = ntohs(v6->sin6_port);
    } else {
        return std::nullopt;
    }
    return e;
}

u_short table_port(DWORD port) {
    return ntohs(static_cast<u_short>(port));
}

// One of the system's TCP tables with the owning process of each row.
std::vector<unsigned char> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
    std::vector<unsigned char> buffer(16384);
    for (int attempt = 0; attempt < 5; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        buffer.resize(size + 4096);  // the table may grow between the two calls
    }
    return {};
}

// Whether a process runs as the same Windows user as this one.
bool same_user(DWORD pid) {
    if (pid == ::GetCurrentProcessId()) return true;
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    auto theirs = process_user(process.get());
    auto mine = process_user(::GetCurrentProcess());
    return !theirs.empty() && !mine.empty() && ::EqualSid(user_sid(theirs), user_sid(mine));
}

}  // namespace

namespace {

// A listener on one loopback address; INVALID_SOCKET with the error in error.
SOCKET listen_one(int family, u_short port, int backlog, int& error) {
    const SOCKET s = new_socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return INVALID_SOCKET;
    }
    // A port in TIME_WAIT may be bound again on Windows without any option; exclusive use keeps
    // a second listener away.
    const BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
    sockaddr_storage addr{};
    int len = 0;
    if (family == AF_INET6) {
        // [::1] only: 127.0.0.1 has a listener of its own.
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr.s6_addr[15] = 1;  // ::1
        len = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *v4;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, backlog) != 0) {
        error = ::WSAGetLastError();
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    non_blocking(s);
    return s;
}

}  // namespace

std::optional<Listening> listen_loopback(int port, int backlog) {
    // A free port must be free on both addresses: another try when [::1] has it taken.
    for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt) {
        int error = 0;
        const SOCKET v4 = listen_one(AF_INET, static_cast<u_short>(port), backlog, error);
        if (v4 == INVALID_SOCKET) return std::nullopt;
        const auto bound = endpoint(v4, false);
        if (!bound) {
            ::closesocket(v4);
            return std::nullopt;
        }
        const SOCKET v6 = listen_one(AF_INET6, bound->port, backlog, error);
        // No IPv6 on this PC (removed, or no loopback address for it): 127.0.0.1 alone.
        if (v6 == INVALID_SOCKET && (error == WSAEAFNOSUPPORT || error == WSAEADDRNOTAVAIL))
            return Listening{{ours(v4)}, bound->port};
        if (v6 != INVALID_SOCKET) return Listening{{ours(v4), ours(v6)}, bound->port};
        ::closesocket(v4);
        if (error != WSAEADDRINUSE && error != WSAEACCES) return std::nullopt;
    }
    return std::nullopt;
}

Socket accept_connection(Socket listener) {
    const SOCKET c = ::accept(raw(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET) return NO_SOCKET;
    non_blocking(c);
    // Answers are written whole in one go; waiting to fill a packet only adds delay.
    const BOOL yes = TRUE;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    return ours(c);
}

void close_socket(Socket s) {
    if (s != NO_SOCKET) ::closesocket(raw(s));
}

void shutdown_sending(Socket s) {
    ::shutdown(raw(s), SD_SEND);
}

namespace {

long moved(int n) {
    if (n >= 0) return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

int chunk(size_t size) {
    return static_cast<int>(std::min<size_t>(size, 1 << 30));
}

}  // namespace

long receive(Socket s, char* buffer, size_t size) {
    return moved(::recv(raw(s), buffer, chunk(size), 0));
}

long transmit(Socket s, const char* data, size_t size) {
    return moved(::send(raw(s), data, chunk(size), 0));
}

int wait_sockets(std::span<Watch> watches, int timeout_ms) {
    // Plain locals: a thread_local with a destructor crashes at thread exit with MinGW's threads.
    std::vector<WSAPOLLFD> polls;
    std::vector<size_t> owners;
    polls.reserve(watches.size());
    owners.reserve(watches.size());
    for (size_t i = 0; i < watches.size(); ++i) {
        watches[i].ready = false;
        if (watches[i].socket == NO_SOCKET) continue;
        polls.push_back(WSAPOLLFD{raw(watches[i].socket),
                                  static_cast<SHORT>((watches[i].read ? POLLRDNORM : 0) |
                                                     (watches[i].write ? POLLWRNORM : 0)),
                                  0});
        owners.push_back(i);
    }
    // WSAPoll refuses an empty set; the wait is then only the time-out.
    if (polls.empty()) {
        ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    const int n = ::WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), timeout_ms);
    if (n <= 0) return 0;
    for (size_t i = 0; i < polls.size(); ++i) watches[owners[i]].ready = polls[i].revents != 0;
    return n;
}

// A pair of loopback UDP sockets: WSAPoll waits on sockets only, and a datagram makes the
// reading one readable.
Wakeup::Wakeup() {
    const SOCKET reader = new_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const SOCKET writer = new_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (reader == INVALID_SOCKET || writer == INVALID_SOCKET ||
        ::bind(reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(reader, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (reader != INVALID_SOCKET) ::closesocket(reader);
        if (writer != INVALID_SOCKET) ::closesocket(writer);
        return;
    }
    non_blocking(reader);
    non_blocking(writer);
    read_ = ours(reader);
    write_ = ours(writer);
}

Wakeup::~Wakeup() {
    close_socket(read_);
    close_socket(write_);
}

void Wakeup::signal() {
    const char one = 1;
    // A full buffer already wakes the reader; nothing is lost by a failed send.
    ::send(raw(write_), &one, 1, 0);
}

void Wakeup::drain() {
    char buffer[256];
    while (::recv(raw(read_), buffer, sizeof buffer, 0) > 0) {
    }
}

namespace {

// What the TCP table says of the socket whose own end is `at` and whose far end is `to`.
struct Owner {
    bool listed = false;  // a live row for it
    DWORD pid = 0;        // 0: the row names no owner (yet)
};

template <typename Row>
void take_row(const Row& row, bool matches, Owner& owner) {
    // An earlier connection between the same two ports may still be listed, in TIME_WAIT and
    // owned by no one; it is not this one.
    if (!matches || row.dwState == MIB_TCP_STATE_TIME_WAIT || owner.pid != 0) return;
    owner = {true, row.dwOwningPid};
}

Owner owner_of(const Endpoint& at, const Endpoint& to) {
    const auto table = tcp_table(static_cast<ULONG>(at.family), TCP_TABLE_OWNER_PID_CONNECTIONS);
    Owner owner;
    if (table.empty()) return owner;
    if (at.family == AF_INET6) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
            take_row(row,
                     at.same(AF_INET6, row.ucLocalAddr, table_port(row.dwLocalPort)) &&
                         to.same(AF_INET6, row.ucRemoteAddr, table_port(row.dwRemotePort)),
                     owner);
        }
        return owner;
    }
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        take_row(row,
                 at.same(AF_INET, &row.dwLocalAddr, table_port(row.dwLocalPort)) &&
                     to.same(AF_INET, &row.dwRemoteAddr, table_port(row.dwRemotePort)),
                 owner);
    }
    return owner;
}

}  // namespace

bool peer_is_this_user(Socket connection) {
    const auto peer = endpoint(raw(connection), true);
    const auto local = endpoint(raw(connection), false);
    if (!peer || !local) return false;
    // The peer's socket is the one whose own end is the peer address. Under wine a live row may
    // come without its owner for a moment (the socket lives in the wine server); asked once
    // more, it is usually named. Windows itself names the owner at once.
    Owner owner = owner_of(*peer, *local);
    if (owner.listed && owner.pid == 0) owner = owner_of(*peer, *local);
    return owner.pid != 0 && same_user(owner.pid);
}

PortHolder port_holder(int port) {
    bool mine = false;
    bool other = false;
    const auto take = [&](DWORD pid) { (same_user(pid) ? mine : other) = true; };
    if (const auto table = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER); !table.empty()) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i)
            if (table_port(rows->table[i].dwLocalPort) == port) take(rows->table[i].dwOwningPid);
    }
    if (const auto table = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER); !table.empty()) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i)
            if (table_port(rows->table[i].dwLocalPort) == port) take(rows->table[i].dwOwningPid);
    }
    return other ? PortHolder::other_user : mine ? PortHolder::this_user : PortHolder::nobody;
}

// Windows limits sockets by memory, not by a per-process count.
void raise_open_file_limit() {}

}  // namespace platform
