// QXSocket: one IPv4 stream socket with time-outs, reporting the library's error codes.
#pragma once
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

class QXSocket {
public:
    QXSocket() = default;
    ~QXSocket();
    QXSocket(const QXSocket&) = delete;
    QXSocket& operator=(const QXSocket&) = delete;

    // Resolves host (IPv4), connects within connectTimeoutMs and switches TCP_NODELAY on when
    // asked. A set abort flag ends the wait for the connection early (as a time-out).
    // connectTimeoutMs 0: no time limit of its own.
    bool Connect(const char* host, int port, int connectTimeoutMs, bool useNoDelay,
                 const std::atomic<bool>* abort = nullptr);
    // Reads and sends have a time-out each (0: unbounded), so that a link whose sends and
    // reads wait for different times keeps both socket options as they are from exchange to
    // exchange instead of setting them anew before every operation.
    enum Direction { kReceive = 0, kSend = 1 };
    void SetTimeoutInMs(Direction direction, int ms);
    int GetTimeoutInMs(Direction direction) const { return m_TimeoutMs[direction]; }
    // Waits (under the receive time-out when forRead, else the send time-out).
    bool waitForSocket(bool forRead, bool forWrite);
    // One send of all bytes (never raises SIGPIPE); false with the error in GetLastError.
    bool Send(const void* data, int length);
    // Byte count, or a negative code: -7 time-out, -57 closed by the peer, -56 no socket,
    // -59 a signal cut the wait short (the caller waits on for the time it has left).
    int Read(void* buffer, int capacity);
    // Drops what has already arrived, without waiting. Returns the bytes dropped.
    int DiscardReceived();
    // Wakes every thread blocked on the socket, then closes it.
    void Close();
    // Ends reads blocked now and later (they see the end of the stream); sends still go.
    void ShutdownRead();
    bool IsValid() const { return m_socket.load() >= 0; }
    bool GetPeer(std::string& hostName, int& port);
    int GetLastError() const { return m_LastError; }

    // errno (or a host-lookup failure, kHostNotFound) to the library's code.
    static constexpr int kHostNotFound = -1000000;
    static int ConvertOSError(int error);

private:
    int SetError(int code) { return m_LastError = code; }
    bool ApplyTimeout(int fd, Direction direction);
    void ForgetAppliedTimeouts() { m_AppliedTimeoutMs[kReceive] = m_AppliedTimeoutMs[kSend] = -1; }
    // Waits end at their deadline, not at a signal: after EINTR the operation's time-out
    // (SO_RCVTIMEO / SO_SNDTIMEO) is set to the time left. False when none is left.
    // A deadline of -1 means no limit.
    static long long DeadlineOf(int timeoutMs);
    bool ResumeWait(int fd, int option, long long deadline);

    std::atomic<int> m_socket{-1};
    std::atomic<int> m_LastError{-56};
    std::atomic<int> m_TimeoutMs[2] = {0, 0};
    std::atomic<int> m_AppliedTimeoutMs[2] = {-1, -1};   // values last given to SO_RCVTIMEO, SO_SNDTIMEO
    // Shared by reads, sends and drains; exclusive for connect and close, so that a close
    // never pulls the descriptor from under an operation in another thread.
    std::shared_mutex m_useMutex;
    std::mutex m_closeMutex;   // one connect or close at a time
};
