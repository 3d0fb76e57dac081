// The connection manager's thread "kcl_conn_hdlr". It waits with poll rather
// than select: the port trials open hundreds of sockets in this process and a
// descriptor of 1024 or more would overflow a select set.
#include "tconn_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kite_error.h"
#include "kite_platform.h"
#include "scoped_lock.h"
#include "sleep.h"

// Set under gCreateMutex once the thread has started. The destructor compares it with itself to
// tell a running manager, whose thread must be joined, from one whose creation failed half way.
TConnManager *gconnMgr = nullptr;

namespace {

// Work handed to the manager thread. For add, close and remove the command's ptr is a TConnection;
// for run it is a malloc'ed RunRequest, which is why only that kind has its ptr freed.
enum CommandKind { kCmdAdd = 0, kCmdCloseAccepted = 1, kCmdRemove = 2, kCmdRun = 3 };

struct Command {
    int kind;
    void *ptr;
};

struct RunRequest {
    void (*fn)(void *);
    void *arg;
};

// Recursive: a failed creation releases the record while holding it.
std::recursive_mutex gCreateMutex;

class MutexHold {
public:
    explicit MutexHold(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexHold() { pthread_mutex_unlock(m_); }

private:
    pthread_mutex_t *m_;
};

// A copy taken under the lock: a callback read this way runs outside it, so
// it may call back into the manager.
template <class T>
T copyUnder(pthread_mutex_t *m, const T &value)
{
    // value is a reference, so the member itself is read only here, with the lock already held.
    MutexHold hold(m);
    return value;
}

}  // namespace

// Only EBADF counts as invalid; a failure of fcntl for another reason still gives 1.
int isValidFD(int fd)
{
    return fcntl(fd, F_GETFL) == -1 && errno == EBADF ? 0 : 1;
}

// Returns the one shared manager, with a reference for the caller either way: a later call adds
// one, the first call hands over the one the object is born with. Each successful call therefore
// needs its own decRef().
int TConnManager_create(TConnManager **out)
{
    std::lock_guard<std::recursive_mutex> lock(gCreateMutex);
    if (gconnMgr != nullptr) {
        gconnMgr->incRef();
        *out = gconnMgr;
        return 0;
    }
    auto *m = new (std::nothrow) TConnManager();
    if (m == nullptr)
        return TERROR_NO_MEMORY;
    // Has to come before the first decRef() below, since the destructor destroys this mutex.
    InitRecursiveMutex(&m->mutex_);
    int fds[2];
    // Non-blocking at both ends: a full pipe must not hold up a caller of wake(), nor an empty one
    // the thread's drain. Creation goes on if the pipe cannot be made.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        m->wakeRead_ = fds[0];
        m->wakeWrite_ = fds[1];
    }
    if (KiteListNew(&m->commands_) != 0) {
        m->decRef();
        return TERROR_NO_MEMORY;
    }
    uint32_t status = 0;
    m->thread_ = kite_platform_CreateTask(&status, TConnManager::connectionHandlerThread, m, 0, 0);
    if (status != 0) {
        m->decRef();
        return tos_convert_error(EAGAIN);
    }
    // Published last: on the failure paths above the destructor finds another value here and does
    // not wait for a thread that never started.
    gconnMgr = m;
    *out = m;
    return 0;
}

TConnManager::~TConnManager()
{
    // The thread uses the pipe, the mutex and the command list, so it has to be gone before any of
    // them is released below.
    if (commands_ != nullptr && gconnMgr == this) {
        stop_ = 1;
        wake('x');
        kite_platform_WaitForTaskExit(thread_);
    }
    if (wakeRead_ >= 0)
        close(wakeRead_);
    if (wakeWrite_ >= 0)
        close(wakeWrite_);
    pthread_mutex_destroy(&mutex_);
    // Commands never taken (the thread is gone) still hold their records.
    if (commands_ != nullptr) {
        // A run request left here is freed without its function being called.
        while (void *p = commands_->pop(commands_)) {
            auto *cmd = static_cast<Command *>(p);
            if (cmd->kind == kCmdRun)
                free(cmd->ptr);
            free(cmd);
        }
        KiteListDelete(commands_);
    }
    std::lock_guard<std::recursive_mutex> lock(gCreateMutex);
    if (gconnMgr == this)
        gconnMgr = nullptr;
}

// Cuts the current poll short so that the thread takes queued commands and a fresh copy of the
// interest map. The value of the byte is never looked at.
void TConnManager::wake(char byte)
{
    if (wakeWrite_ >= 0 && write(wakeWrite_, &byte, 1) < 0) {
        // A full pipe already wakes the thread.
    }
}

// Adds events to what the descriptor is already watched for. The thread polls a copy of the map,
// so a change made from another thread during a poll counts from the next round, or sooner with
// wake().
void TConnManager::arm(int fd, short events)
{
    if (fd < 0)
        return;
    MutexHold hold(&mutex_);
    interest_[fd] |= events;
}

void TConnManager::disarm(int fd, short events)
{
    if (fd < 0)
        return;
    MutexHold hold(&mutex_);
    auto it = interest_.find(fd);
    if (it == interest_.end())
        return;
    // Clears just the given bits: POLLIN | POLLOUT without POLLOUT leaves POLLIN. An entry with no
    // bits left must be erased, as poll reports errors and hang-ups even for a descriptor with no
    // events requested.
    it->second &= static_cast<short>(~events);
    if (it->second == 0)
        interest_.erase(it);
}

// Hands ptr to the manager thread without waking it. On failure ptr still belongs to the caller,
// who has to release it.
int TConnManager::queue(int kind, void *ptr)
{
    auto *cmd = static_cast<Command *>(malloc(sizeof(Command)));
    if (cmd == nullptr)
        return TERROR_NO_MEMORY;
    cmd->kind = kind;
    cmd->ptr = ptr;
    if (commands_->push(commands_, cmd) != 0) {
        free(cmd);
        return TERROR_NO_MEMORY;
    }
    return 0;
}

// On success the caller owns one reference and the thread's list another. The thread is not woken
// here: the connection joins the list when the next poll returns, and open() wakes it anyway.
int TConnManager::createConnection(int kind, int role, int flags, TConnection **out)
{
    TConnection *c = nullptr;
    int ret = TConnection_new(kind, role, flags, &c);
    if (ret != 0)
        return ret;
    c->manager = this;
    // The thread's list holds its own reference until the connection is removed.
    c->incRef();
    ret = queue(kCmdAdd, c);
    if (ret != 0) {
        // Two releases: the reference meant for the list and the one from creation, which deletes
        // the connection.
        c->decRef();
        c->decRef();
        return ret;
    }
    *out = c;
    return 0;
}

// Only queues the close, so that the accepted socket is closed on the manager thread and not under
// a read in progress there.
int TConnManager::closeAccepted(TConnection *conn)
{
    if (conn == nullptr || conn->role != TCONN_SERVER || conn->kind != TCONN_TCP)
        return TERROR_INVALID_ARG;
    int ret = queue(kCmdCloseAccepted, conn);
    if (ret == 0)
        wake('1');
    return ret;
}

// Queues without a wake, so the list keeps its reference until a later round takes the command.
// Callbacks may still run until then.
int TConnManager::removeConnection(TConnection *conn)
{
    if (conn == nullptr)
        return TERROR_INVALID_ARG;
    return queue(kCmdRemove, conn);
}

// Applies from the next poll on; a wait already in progress keeps its old limit. The same value is
// the pause after a failed poll.
int TConnManager::setSelectTimeoutMs(int ms)
{
    timeoutMs_ = ms;
    return 0;
}

int TConnManager::setIdleCallback(TConnIdleCallback fn, void *arg)
{
    MutexHold hold(&mutex_);
    idle_ = {fn, arg};
    return 0;
}

int TConnManager::setRestHook(TConnRestHook fn, void *user)
{
    MutexHold hold(&mutex_);
    restHook_ = {fn, user};
    return 0;
}

// Called by a connection after it has released its ioMutex_, so the hook may use that connection
// again.
void TConnManager::restChanged(TConnection *c, int event)
{
    auto [fn, user] = copyUnder(&mutex_, restHook_);
    if (fn != nullptr)
        fn(c, event, user);
}

// Runs fn on the manager thread after a poll has returned; there is no wake, so it can wait for as
// long as the poll timeout. Only the request record is freed afterwards, arg stays with the
// caller.
int TConnManager::postCallback(void (*fn)(void *), void *arg)
{
    auto *req = static_cast<RunRequest *>(malloc(sizeof(RunRequest)));
    if (req == nullptr)
        return TERROR_NO_MEMORY;
    req->fn = fn;
    req->arg = arg;
    int ret = queue(kCmdRun, req);
    if (ret != 0)
        free(req);
    return ret;
}

void *TConnManager::connectionHandlerThread(void *arg)
{
    static_cast<TConnManager *>(arg)->runLoop();
    return nullptr;
}

void TConnManager::deliverStream(TConnection *c, int fd)
{
    char src[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    for (;;) {
        // The read appends to or restarts the connection's buffer, depending on whether the last
        // message callback asked to continue.
        int n = LinuxTConnection_receiveMsg(c, src, sizeof src, &port);
        if (n > 0)
            LinuxTConnection_handleMsg(c, src, port);
        if (n == TERROR_TRY_AGAIN)
            return;
        // Zero is the end of the stream, a negative value an error. Both stay readable for poll,
        // so the interest must go or each round would report the same end again.
        if (n < 1) {
            disarm(fd, POLLIN);
            LinuxTConnection_handleError(c, TCONN_ERR_RECEIVE);
            return;
        }
        // A read that filled the whole buffer may have left more behind, and bytes already
        // decrypted inside the TLS session are invisible to poll. In both cases it reads again at
        // once instead of waiting.
        if (n != TCONN_BUFFER_SIZE && !c->tlsPending())
            return;
    }
}

// One round for one connection: first the main socket, then the accepted one, then the end of a
// connect, then the unsent rest. Each step looks at the state afresh, because a step before it may
// have changed it.
void TConnManager::serveConnection(TConnection *c, const std::map<int, short> &ready)
{
    // Errors and hang-ups count as readable, so that the following read or accept picks up the
    // actual cause.
    constexpr short kReadable = POLLIN | POLLERR | POLLHUP;
    auto eventsOf = [&](int fd) -> short {
        auto it = ready.find(fd);
        return it == ready.end() ? 0 : it->second;
    };
    short mainEv = eventsOf(c->mainSocket);
    // The descriptor is no longer open. descriptorLost_ keeps the destructor from closing the
    // number, which may by then belong to another socket.
    if (mainEv & POLLNVAL) {
        disarm(c->mainSocket, POLLIN | POLLOUT);
        c->descriptorLost_ = true;
        LinuxTConnection_handleError(c, tos_convert_error(EBADF));
        return;
    }
    if (mainEv & kReadable) {
        if (c->kind == TCONN_UDP) {
            char src[INET6_ADDRSTRLEN] = {};
            uint16_t port = 0;
            int n = LinuxTConnection_receiveMsg(c, src, sizeof src, &port);
            // Other UDP receive errors are passed over: the socket stays armed and the next
            // datagram is read as usual.
            if (n == tos_convert_error(EBADF)) {
                disarm(c->mainSocket, POLLIN);
                c->descriptorLost_ = true;
                LinuxTConnection_handleError(c, n);
            } else if (n > 0) {
                LinuxTConnection_handleMsg(c, src, port);
            }
        } else if (c->role == TCONN_SERVER) {
            if (LinuxTConnection_acceptTCPconnection(c) >= 0) {
                disarm(c->mainSocket, POLLIN);  // one peer at a time
                arm(c->acceptedSocket, POLLIN);
            }
        } else if (c->state == TCONN_STATE_CONNECTING && c->tls_ != nullptr) {
            // Before the handshake starts, a connecting socket's events
            // (a refused connect too) are for the writability step below.
            int r = c->continueHandshake();
            if (r != 0 && r != TERROR_TRY_AGAIN) {
                disarm(c->mainSocket, POLLIN);
                LinuxTConnection_SetupFails(c, TCONN_ERR_OTHER);
            }
        } else if (c->state == TCONN_STATE_READY) {
            deliverStream(c, c->mainSocket);
        }
    }
    // With TLS the server stays in the listening state after the accept until the handshake is
    // done, so readable events drive the handshake first and deliver data only once the state is
    // ready.
    if (c->acceptedSocket >= 0 && (eventsOf(c->acceptedSocket) & kReadable)) {
        if (c->state == TCONN_STATE_LISTENING && (c->flags & TCONN_TLS)) {
            int r = c->continueHandshake();
            if (r != 0 && r != TERROR_TRY_AGAIN) {
                disarm(c->acceptedSocket, POLLIN);
                LinuxTConnection_handleError(c, r);
            }
        } else if (c->state == TCONN_STATE_READY) {
            deliverStream(c, c->acceptedSocket);
        }
    }
    if ((mainEv & (POLLOUT | POLLERR | POLLHUP)) && c->kind == TCONN_TCP && c->role == TCONN_CLIENT &&
        c->state == TCONN_STATE_CONNECTING && c->tls_ == nullptr) {
        // A connected socket is nearly always writable; left armed, POLLOUT would make poll return
        // at once on every round.
        disarm(c->mainSocket, POLLOUT);
        if (LinuxTConnection_connectedReadyToSend(c) == 0)
            arm(c->mainSocket, POLLIN);
        return;
    }
    int io = c->role == TCONN_SERVER ? c->acceptedSocket.load() : c->mainSocket;
    // Errors and hang-ups lead here too, so that a rest on a failed stream is dropped or given up
    // even if the socket never turns writable.
    if (c->hasPendingSend() && io >= 0 && (eventsOf(io) & (POLLOUT | POLLERR | POLLHUP))) {
        int r = c->flushPendingSend();
        if (r != 0)
            c->abandonStream(r);
    }
}

void TConnManager::runLoop()
{
    kite_platform_set_thread_name("kcl_conn_hdlr");
    TList *conns = tlistNew();
    arm(wakeRead_, POLLIN);
    std::vector<struct pollfd> fds;
    for (;;) {
        fds.clear();
        {
            // Polls a copy, so that arm() and disarm() need not wait for the poll to end.
            MutexHold hold(&mutex_);
            for (const auto &[fd, events] : interest_)
                fds.push_back({fd, events, 0});
        }
        int result = poll(fds.data(), fds.size(), timeoutMs_);
        // Saved now, because the commands below may overwrite errno before the result is examined.
        int pollErr = errno;

        // Commands are taken after every poll, whatever its result, and before stop_ is checked,
        // so those queued ahead of the stop still run.
        while (void *p = commands_->pop(commands_)) {
            auto *cmd = static_cast<Command *>(p);
            auto *c = static_cast<TConnection *>(cmd->ptr);
            switch (cmd->kind) {
            case kCmdAdd:
                tlistAppend(conns, c);
                break;
            case kCmdCloseAccepted: c->closeAcceptedSocket(); break;
            case kCmdRemove:
                // Releases the list's reference only if the connection is still listed; a second
                // removal finds no node and does nothing.
                if (TListNode *n = tlistFind(conns, c)) {
                    // A lost descriptor was disarmed when the loss was noticed. Its number may
                    // since have been armed for another connection, whose interest must not be
                    // removed.
                    if (!c->descriptorLost_)
                        disarm(c->mainSocket, POLLIN | POLLOUT);
                    disarm(c->acceptedSocket, POLLIN | POLLOUT);
                    tlistRemoveNode(conns, n);
                    c->decRef();
                }
                break;
            case kCmdRun: {
                auto *req = static_cast<RunRequest *>(cmd->ptr);
                req->fn(req->arg);
                free(req);
                break;
            }
            }
            free(cmd);
        }
        if (stop_)
            break;
        // Checked on every round, even after a timeout or a wake, since a stalled peer causes no
        // event of its own.
        for (TListNode *n = tlistHead(conns); n != nullptr; n = n->next) {
            auto *c = static_cast<TConnection *>(n->data);
            if (c->sendStalled())
                c->abandonStream(TCONN_ERR_TIMEDOUT);
        }

        if (result < 0) {
            if (pollErr != EINTR)
                MsSleep(timeoutMs_);
            continue;
        }
        if (result == 0) {
            auto [cb, arg] = copyUnder(&mutex_, idle_);
            if (cb != nullptr)
                cb(this, arg);
            continue;
        }
        std::map<int, short> ready;
        bool woken = false;
        for (const auto &p : fds) {
            if (p.revents == 0)
                continue;
            if (p.fd == wakeRead_)
                woken = true;
            else
                ready[p.fd] = p.revents;
        }
        if (woken) {
            char drain[10];
            if (read(wakeRead_, drain, sizeof drain) < 0) {
                // Nothing to drain: another round already did.
            }
            // Sockets that were ready in this round are not lost: poll reports them again at once,
            // now with the new interest. The same goes for bytes beyond the ten drained here.
            continue;
        }
        for (TListNode *n = tlistHead(conns); n != nullptr;) {
            TListNode *next = n->next;
            serveConnection(static_cast<TConnection *>(n->data), ready);
            n = next;
        }
    }
    tlistDestroy(conns);
}
