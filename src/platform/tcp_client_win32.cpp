// The Windows build of tcp_client.h: a non-blocking winsock socket waited on with WSAPoll, so
// one time-out bounds the connect and every read and write.
// windows.h first (through winsock2.h): the other system headers build on it.
#include "platform/win32.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "core/errors.h"
#include "platform/tcp_client.h"

namespace platform {

using namespace win32;

namespace {

using core::TransportError;
using Kind = TransportError::Kind;

SOCKET raw(Socket s) {
    return static_cast<SOCKET>(s);
}

// Waits until the socket is ready for the poll events; false when the time-out passed first.
bool wait_for(SOCKET s, SHORT events, int timeout_ms) {
    // WSAPoll gives 0 only when the time-out passed; its failure value is -1 and so counts as
    // ready, which sends the caller back to its socket call.
    WSAPOLLFD p{s, events, 0};
    return ::WSAPoll(&p, 1, timeout_ms) != 0;  // on failure the following call tells why
}

// One non-blocking connect to one resolved address; the socket, or INVALID_SOCKET with the
// error in err.
SOCKET connect_one(const addrinfoW& ai, int timeout_ms, bool& timed_out, int& err) {
    // The flag keeps child processes from inheriting the socket, which would hold the connection
    // open after this process closes it.
    const SOCKET s = ::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        err = ::WSAGetLastError();
        return s;
    }
    // Non-blocking mode has to be set before connect, or connect itself would wait for as long as
    // the system likes, whatever timeout_ms says.
    u_long yes = 1;
    ::ioctlsocket(s, FIONBIO, &yes);
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) return s;
    err = ::WSAGetLastError();
    // WSAEWOULDBLOCK is winsock's word for a connect still under way; any other error is final for
    // this address.
    if (err == WSAEWOULDBLOCK) {
        // A refused connect shows as an error event, not as writable.
        WSAPOLLFD p{s, POLLWRNORM, 0};
        const int n = ::WSAPoll(&p, 1, timeout_ms);
        if (n == 0) {
            timed_out = true;
            err = WSAETIMEDOUT;
        } else {
            int len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
                err = ::WSAGetLastError();
            // Success needs both a zero SO_ERROR and no error or hang-up flag from the poll, so a
            // failure reported in only one of the two places is still seen.
            if (err == 0 && !(p.revents & (POLLERR | POLLHUP))) return s;
            // The poll saw a failure but the socket kept no code for it; a zero left in err would
            // give the exception the text of a success.
            if (err == 0) err = WSAECONNREFUSED;
        }
    }
    ::closesocket(s);
    // err was filled before closesocket ran, so cleaning up cannot replace the reason for the
    // failure.
    return INVALID_SOCKET;
}

}  // namespace

// Takes the first address that connects. The time-out starts afresh for each address, so a host
// with several silent ones takes a multiple of it to fail.
TcpClient::TcpClient(const std::string& host, int port, double timeout_s)
    : timeout_ms_(to_ms(timeout_s)), peer_(host + ":" + std::to_string(port)) {
    // Winsock must be running before the name lookup and before any socket is made; when it cannot
    // start, this throws std::runtime_error, not TransportError.
    start_winsock();
    addrinfoW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfoW* found = nullptr;
    const int rc =
        ::GetAddrInfoW(wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &found);
    if (rc != 0)
        throw TransportError(
            "cannot connect to " + peer_ + ": " + error_text(static_cast<DWORD>(rc)),
            Kind::connect);
    // Owns the address list, which is freed both on the early return and on the throw.
    const std::unique_ptr<addrinfoW, decltype(&::FreeAddrInfoW)> list(found, ::FreeAddrInfoW);
    bool timed_out = false;
    int err = WSAECONNREFUSED;
    for (const addrinfoW* ai = found; ai; ai = ai->ai_next) {
        const SOCKET s = connect_one(*ai, timeout_ms_, timed_out, err);
        if (s != INVALID_SOCKET) {
            fd_ = static_cast<Socket>(s);
            return;
        }
    }
    throw TransportError("cannot connect to " + peer_ + ": " + error_text(static_cast<DWORD>(err)),
                         timed_out ? Kind::timeout : Kind::connect);
}

TcpClient::~TcpClient() {
    close();
}

// Resetting fd_ makes a second call do nothing, so the destructor may follow an explicit close,
// and it is what send_all and receive test.
void TcpClient::close() noexcept {
    if (fd_ != NO_SOCKET) ::closesocket(raw(fd_));
    fd_ = NO_SOCKET;
}

void TcpClient::send_all(std::string_view bytes) {
    if (fd_ == NO_SOCKET)
        throw TransportError("the connection to " + peer_ + " is closed", Kind::other);
    while (!bytes.empty()) {
        // send takes its length as an int, so one call is offered at most 1 << 30 bytes; 3 GiB
        // needs at least three rounds of the loop.
        const int size = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30));
        const int n = ::send(raw(fd_), bytes.data(), size, 0);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        const int err = ::WSAGetLastError();
        if (n < 0 && err == WSAEWOULDBLOCK) {
            // The time-out covers one wait without progress, not the whole transfer: a slow peer
            // that keeps taking bytes may hold this call much longer.
            if (!wait_for(raw(fd_), POLLWRNORM, timeout_ms_))
                throw TransportError("timed out sending to " + peer_, Kind::timeout);
            continue;
        }
        throw TransportError("cannot send to " + peer_ + ": " + error_text(static_cast<DWORD>(err)),
                             Kind::other);
    }
}

std::string TcpClient::receive(size_t max) {
    if (fd_ == NO_SOCKET)
        throw TransportError("the connection to " + peer_ + " is closed", Kind::other);
    // The lower bound keeps an empty result meaning a closed peer, as a recv of 0 bytes would
    // return 0 too; the upper bound keeps the size within recv's int.
    std::string out(std::clamp<size_t>(max, 1, 1 << 30), '\0');
    for (;;) {
        const int n = ::recv(raw(fd_), out.data(), static_cast<int>(out.size()), 0);
        if (n >= 0) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        // Read right after recv, since a later Windows call could replace the thread's last error.
        const int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            if (!wait_for(raw(fd_), POLLRDNORM, timeout_ms_))
                throw TransportError("timed out reading from " + peer_, Kind::timeout);
            continue;
        }
        throw TransportError(
            "cannot read from " + peer_ + ": " + error_text(static_cast<DWORD>(err)), Kind::other);
    }
}

}  // namespace platform
