// Connection manager of the P2P stack: every socket of the connection layer
// is a reference-counted TConnection served by one thread, "kcl_conn_hdlr",
// which hands each received datagram or stream chunk to the owner's message
// callback. Owners send from any thread.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kite_list.h"
#include "kite_ssl.h"

// Reference-counted head of the manager and its connections.
class TObject {
public:
    int incRef();
    // At 0 the object is destroyed.
    int decRef();

protected:
    TObject() = default;
    virtual ~TObject() = default;

private:
    std::atomic<int32_t> refCount_{1};
};

class TConnection;
class TConnManager;

enum TConnKind { TCONN_TCP = 0, TCONN_UDP = 1 };
enum TConnRole { TCONN_CLIENT = 0, TCONN_SERVER = 1 };
enum TConnFlags { TCONN_NO_REUSEADDR = 0x1, TCONN_REUSEPORT = 0x4, TCONN_TLS = 0x8 };
enum TConnState {
    TCONN_STATE_NEW = 0,
    TCONN_STATE_CONNECTING = 1,
    TCONN_STATE_READY = 2,
    TCONN_STATE_LISTENING = 3,
    TCONN_STATE_CLOSED = 4,
    TCONN_STATE_SETUP_FAILED = 6,
};
// Error classes given to the set-up-failure and error callbacks.
enum TConnErrClass {
    TCONN_ERR_UNREACHABLE = 1,
    TCONN_ERR_TIMEDOUT = 3,
    TCONN_ERR_HOST_UNRESOLVED = 4,
    TCONN_ERR_REFUSED = 6,
    TCONN_ERR_OTHER = 7,
    TCONN_ERR_RECEIVE = 8,
};
enum TConnOption { TCONN_OPT_RECV_SIZE = 0, TCONN_OPT_PSK = 1, TCONN_OPT_SERVER_PSK_CB = 2,
                   TCONN_OPT_CLIENT_PSK_CB = 3 };
enum { TCONN_BUFFER_SIZE = 1540 };

// Called on the manager thread for every received chunk; port in network order.
typedef void (*TConnMessageCallback)(TConnection *conn, const char *srcAddr, uint16_t srcPort,
                                     uint8_t *buf, int len, void *user);
typedef void (*TConnErrorCallback)(TConnection *conn, int err, void *user);
// state is 2 (ready).
typedef void (*TConnConnectedCallback)(TConnection *conn, void *user, int state);
typedef void (*TConnSetupFailCallback)(TConnection *conn, void *user, int errClass);
typedef void (*TConnIdleCallback)(TConnManager *mgr, void *arg);
// Where the rest of a message changes hands: a sender left one, or the
// manager thread sent its last byte.
enum TConnRestEvent { TCONN_REST_LEFT = 0, TCONN_REST_SENT = 1 };
typedef void (*TConnRestHook)(TConnection *conn, int event, void *user);

// Values of setOption 2 and 3: a key callback and its argument (a text
// shorter than 1024 characters, shared by both callbacks).
struct TConnServerKeyOption {
    KITESSL_psk_server_cb cb;
    const char *arg;
};
struct TConnClientKeyOption {
    KITESSL_psk_client_cb cb;
    const char *arg;
};

// errno 101 -> 1, 110 -> 3, 111 -> 6, others -> 7.
int convertErrorToConnErr(int err);

class TConnection : public TObject {
public:
    // port in network order; for a server with port 0 the bound port is
    // written back.
    int open(const char *host, uint16_t *port, void *unused, TConnConnectedCallback connected,
             void *connectedUser, TConnSetupFailCallback setupFail, void *setupFailUser);
    int send(const void *data, int *len);
    // One datagram, or one TCP message taken whole or not at all; never
    // waits. len becomes the bytes taken: 0 (result 0) when the stream cannot
    // take anything now or still holds the rest of an earlier message. A
    // message the socket takes only in part is completed by the manager
    // thread as the socket drains; a rest that makes no progress for 5 s
    // closes the stream (state 4, error callback with TCONN_ERR_TIMEDOUT), so
    // that its owner reconnects instead of resending after a fragment.
    // A UDP connection's socket is dual-stack where the host has IPv6: dest
    // may be IPv4 or IPv6 text, and the sources its message callback gets
    // are IPv4 text for IPv4 peers, IPv6 text for the others.
    int sendTo(const char *dest, uint16_t destPort, const void *data, int *len);
    int setMessageCallback(TConnMessageCallback fn, void *user);
    int setErrorCallback(TConnErrorCallback fn, void *user);
    int getState(int *state);
    // text at least 16 bytes; port in network order.
    int getLocalAddress(char *text, uint16_t *port);
    int setTTL(int ttl);
    int setOption(int option, const void *value);
    int getOption(int option, void *value);
    // From a message callback: the next read appends to the bytes held.
    int continueReceive();
    // From a message callback: drop the first offset bytes held, keep the
    // rest at the buffer start and append the next read to them.
    int keepReceived(int offset);

    // Manager-thread steps (the LinuxTConnection_ functions below too).
    // Continues a TLS handshake; -> 0 done, TERROR_TRY_AGAIN, or failure.
    int continueHandshake();
    // Decrypted bytes held inside the TLS session, not visible to poll.
    bool tlsPending();
    // Closes the accepted stream of a server and listens again.
    void closeAcceptedSocket();
    // The rest of a message the stream took in part.
    bool hasPendingSend() const { return pendingSend_; }
    // Writes what the socket takes of the rest; -> 0, or a code when the
    // stream failed.
    int flushPendingSend();
    // True when a rest has made no progress for the completion time: the
    // socket took none of it and the peer acknowledged nothing.
    bool sendStalled();
    // Shuts the stream down (state 4), then the error callback gets errClass.
    void abandonStream(int errClass);

    int mainSocket = -1;
    int family = AF_INET;                 // of mainSocket: AF_INET6 for a dual-stack UDP socket
    std::atomic<int> acceptedSocket{-1};  // set by the manager thread, read by senders
    int kind = TCONN_TCP;
    int role = TCONN_CLIENT;
    int flags = 0;
    TConnManager *manager = nullptr;
    // IPv4 views (a dual-stack socket's own addresses are IPv4-mapped or
    // the wildcard).
    struct sockaddr_in target {};
    struct sockaddr_in peer {};
    struct sockaddr_in local {};
    std::atomic<int> state{TCONN_STATE_NEW};
    int recvSize = TCONN_BUFFER_SIZE;
    uint8_t *recvBuf = nullptr;
    int receivedLen = 0;
    int continueFlag = 0;

private:
    friend int TConnection_new(int kind, int role, int flags, TConnection **out);
    friend int LinuxTConnection_receiveMsg(TConnection *c, char *srcText, size_t textSize, uint16_t *srcPort);
    friend void LinuxTConnection_handleMsg(TConnection *c, const char *srcText, uint16_t srcPort);
    friend void LinuxTConnection_handleError(TConnection *c, int err);
    friend void LinuxTConnection_SetupFails(TConnection *c, int errClass);
    friend int LinuxTConnection_acceptTCPconnection(TConnection *c);
    friend int LinuxTConnection_connectedReadyToSend(TConnection *c);
    TConnection() = default;
    ~TConnection() override;
    int ioSocket() const { return role == TCONN_SERVER ? acceptedSocket.load() : mainSocket; }
    int startTls(int fd);
    // Writes what the socket takes now; -> bytes taken or a failure code.
    int writeSome(int fd, const uint8_t *data, int len);
    // Drops the rest and the manager's interest in room for it (POLLOUT on
    // fd). Under ioMutex_: the interest changes with the rest, so it is
    // armed exactly while a rest waits (a sender arms it when it leaves one);
    // changed after the lock, it would cancel the interest of a rest another
    // sender left meanwhile.
    void dropPendingSend(int fd);

    TConnMessageCallback msgCb_ = nullptr;
    void *msgUser_ = nullptr;
    TConnErrorCallback errCb_ = nullptr;
    void *errUser_ = nullptr;
    TConnConnectedCallback connectedCb_ = nullptr;
    void *connectedUser_ = nullptr;
    TConnSetupFailCallback setupFailCb_ = nullptr;
    void *setupFailUser_ = nullptr;
    KITESSL_CTX *tlsCtx_ = nullptr;
    KITESSL *tls_ = nullptr;
    char psk_[256] = {};
    KITESSL_psk_server_cb serverKeyCb_ = nullptr;
    KITESSL_psk_client_cb clientKeyCb_ = nullptr;
    char keyArg_[1024] = {};
    // Held by senders and by the manager thread's steps that change the
    // stream socket or the TLS session, so a sender never writes to a
    // descriptor or session that is closed (and its number reused) meanwhile.
    std::mutex ioMutex_;
    std::vector<uint8_t> pending_; // rest of a message the stream took in part
    size_t pendingOff_ = 0;
    uint32_t pendingProgressMs_ = 0;
    int pendingUnacked_ = 0; // bytes the peer had not acknowledged at the last look
    std::atomic<bool> pendingSend_{false};
    // The main socket's descriptor was found closed under the connection
    // (EBADF): its number may already belong to a socket opened since, so
    // neither the removal nor the destructor may touch it.
    std::atomic<bool> descriptorLost_{false};

    friend class TConnManager;
};

// kind other than 0/1 -> TERROR_UNSUPPORTED_SOCKET.
int TConnection_new(int kind, int role, int flags, TConnection **out);

// The manager thread's steps on a connection.
// One read into the receive buffer: it is cleared and filled from its start,
// or with the continue flag (which this clears) appended to. A datagram
// comes with its source; a stream read (TLS with flag 0x8) names the peer.
// -> the bytes read; TERROR_TRY_AGAIN when a stream has nothing yet; 0 or
// another code when a stream read failed, which closes it (state 4). The
// received length grows by the bytes read.
int LinuxTConnection_receiveMsg(TConnection *c, char *srcText, size_t textSize, uint16_t *srcPort);
// Hands the bytes held to the message callback; nothing when none are held.
void LinuxTConnection_handleMsg(TConnection *c, const char *srcText, uint16_t srcPort);
// The error callback gets the class or code.
void LinuxTConnection_handleError(TConnection *c, int err);
// State 6, then the set-up-failure callback gets the class.
void LinuxTConnection_SetupFails(TConnection *c, int errClass);
// Accepts one peer of a listening TCP server (state 3 only, else
// TERROR_INVALID_ARG): -> the accepted descriptor, or a code that the error
// callback also got. Without TLS the server is ready (state 2, connected
// callback); with TLS the server handshake starts on the accepted socket.
int LinuxTConnection_acceptTCPconnection(TConnection *c);
// A connecting TCP client's socket became writable (state 1 only, else
// TERROR_NOT_CONNECTING): -> 0 when it is ready (state 2, connected
// callback) or its TLS handshake started; the connect's error converted
// after the set-up-failure callback got its class.
int LinuxTConnection_connectedReadyToSend(TConnection *c);

class TConnManager : public TObject {
public:
    int createConnection(int kind, int role, int flags, TConnection **out);
    int closeAccepted(TConnection *conn);
    int removeConnection(TConnection *conn);
    int setSelectTimeoutMs(int ms);
    int setIdleCallback(TConnIdleCallback fn, void *arg);
    int postCallback(void (*fn)(void *), void *arg);
    // Called on the thread of each TConnRestEvent once it has released the
    // connection's send lock, so that a test can hold a sender or the
    // manager thread there while the other runs; null calls nothing.
    int setRestHook(TConnRestHook fn, void *user);

    // Socket interest of the manager thread (events of poll).
    void arm(int fd, short events);
    void disarm(int fd, short events);

private:
    friend int TConnManager_create(TConnManager **out);
    TConnManager() = default;
    ~TConnManager() override;
    static void *connectionHandlerThread(void *arg);
    void runLoop();
    void serveConnection(TConnection *c, const std::map<int, short> &ready);
    void deliverStream(TConnection *c, int fd);
    int queue(int kind, void *ptr);
    void wake(char byte);
    void restChanged(TConnection *c, int event);

    KiteList *commands_ = nullptr;
    std::map<int, short> interest_;  // fd -> POLLIN / POLLOUT
    pthread_t thread_{};
    pthread_mutex_t mutex_;  // recursive; guards interest_
    std::atomic<int> stop_{0};
    std::atomic<int> timeoutMs_{50};
    // Callbacks with their arguments, guarded by mutex_.
    std::pair<TConnIdleCallback, void *> idle_{nullptr, nullptr};
    std::pair<TConnRestHook, void *> restHook_{nullptr, nullptr};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    friend class TConnection;
};

// The process-wide manager; a second create takes one more reference.
extern TConnManager *gconnMgr;
int TConnManager_create(TConnManager **out);
// -> 1 unless the descriptor is closed.
int isValidFD(int fd);
