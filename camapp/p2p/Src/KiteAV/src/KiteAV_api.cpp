// The av* calls: the table of AV channel entries with its reference counts,
// module start and teardown, the start wrappers and the thin wrappers that
// hand every other call to one operation of the channel object.
#include <json-c/json.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KiteAV_cloud.h"
#include "KiteAV_newchan.h"
#include "KiteAV_object.h"
#include "kite_log.h"
#include "scoped_lock.h"
#include "sleep.h"

namespace {

// One slot of the channel table. A slot is free exactly when object is null; the other fields may
// then hold leftovers of the last channel. The callbacks sit here rather than in the channel
// object, so the adapters below look them up by index each time the channel asks for something.
struct KiteAvInterface {
    // One reference belongs to the successful start and one to each call now running on the
    // channel. The object is deleted when the count reaches 0, so a stop during a blocked receive
    // leaves the object alive until that receive returns.
    int32_t referece_count;
    // Guards referece_count. It is taken after gTableLock, in that order, by both reference
    // functions; taking them the other way round could deadlock.
    pthread_mutex_t lock;
    int32_t SID;
    uint8_t channel;
    AvPasswordCheckFn passwordCheck;
    AvSecretGetterFn passwordGetter;
    AvSecretGetterFn tokenGetter;
    AvTokenRequestFn tokenRequest;
    AvTokenDeleteFn tokenDelete;
    AvIdentityArrayRequestFn identityArrayRequest;
    AvIdentityArrayResponder identityArrayResponder; // the channel's, while the callback runs
    AvAbilityRequestFn abilityRequest;
    AvAbilityResponder abilityResponder;
    AvChangePasswordFn changePassword;
    AvJsonRequestFn jsonRequest;
    AvJsonResponder jsonResponder;
    // Passed back as the first argument of whichever responder is stored. It is set and cleared
    // together with the responders.
    void *responderCtx;
    IKiteAV *object;
};

// 0 before avInitialize and after teardown, 1 while calls are accepted, 2 while avDeInitialize
// drains. State 2 refuses new calls although the table still exists for those already inside.
std::atomic<uint8_t> AvModuleState{0};
int gCount = 0;
KiteAvInterface *kiteav_interface_list = nullptr;
// Guards which slots are in use and by which session and channel. gTableLock is held for lookups
// and changes of a slot's object, not while an operation of the channel runs.
pthread_mutex_t gTableLock;
pthread_mutex_t gCallLock;
// Calls currently inside the module, over all slots and the cloud calls. avDeInitialize waits for
// 0 before it frees anything, so each _AvLibEnter needs exactly one _AvLibLeave on every path.
int gCallsInProgress = 0;
uint32_t g_stFirmVer = 0;
// A flag in spite of its name: avClientSetMaxBufSize sets it to 1 and keeps the size itself in
// gDefaultClientBufKb.
uint8_t gUsrSetMaxClientBufKbSize = 0;
// The receive buffer size given to each client channel right after its start. Teardown puts it
// back to 1024, so a size chosen by the application lasts until the module closes.
uint32_t gDefaultClientBufKb = 1024;

void _AvLibEnter()
{
    ScopedLock<pthread_mutex_t> hold(&gCallLock);
    gCallsInProgress++;
}

void _AvLibLeave()
{
    ScopedLock<pthread_mutex_t> hold(&gCallLock);
    gCallsInProgress--;
}

int callsInProgress()
{
    ScopedLock<pthread_mutex_t> hold(&gCallLock);
    return gCallsInProgress;
}

// Adds a reference while the table lock is held, so the object cannot be taken out of the slot
// between the null test and the increment. Both locks are free again on return; from then on the
// count alone keeps the object alive.
IKiteAV *_KiteAvInterfaceInnerReference(int avIndex)
{
    if (avIndex < 0 || avIndex >= gCount)
        return nullptr;
    ScopedLock<pthread_mutex_t> table(&gTableLock);
    KiteAvInterface &e = kiteav_interface_list[avIndex];
    if (!e.object)
        return nullptr;
    ScopedLock<pthread_mutex_t> entry(&e.lock);
    e.referece_count++;
    return e.object;
}

// Drops one reference and, with the last one, empties the slot under the locks but deletes the
// object after both are released. The slot is already empty by then, so no other thread can pick
// up the dying object, and the deletion does not hold up the rest of the table.
void _KiteAvInterfaceInnerDereference(int avIndex)
{
    KiteAvInterface &e = kiteav_interface_list[avIndex];
    IKiteAV *doomed = nullptr;
    {
        ScopedLock<pthread_mutex_t> table(&gTableLock);
        {
            ScopedLock<pthread_mutex_t> entry(&e.lock);
            // A count of 0 here means one release too many. The process is stopped, because going
            // on would take the count negative and break the ownership of the object.
            if (e.referece_count <= 0) {
                fprintf(stderr, "assertion failed: kiteav_interface_list[avIndex].referece_count > 0\n");
                abort();
            }
            e.referece_count--;
            if (e.referece_count == 0) {
                doomed = e.object;
                e.object = nullptr;
                // 255 lies outside the channels 0 to 31 that the starts accept, and -1 is no
                // session, so an emptied slot carries no plausible identity.
                e.channel = 255;
                e.SID = -1;
            }
        }
    }
    if (doomed)
        IKiteAVDelete(doomed);
}

// -> the object with one more reference, or null with *err set.
IKiteAV *_KiteAvInterfaceAcquire(int avIndex, int *err)
{
    // Tested before the call is counted. A refusal here has therefore nothing to undo, and calls
    // arriving during teardown do not lengthen its wait.
    if (AvModuleState != 1) {
        *err = AV_ER_NOT_READY;
        return nullptr;
    }
    _AvLibEnter();
    IKiteAV *av = _KiteAvInterfaceInnerReference(avIndex);
    if (!av) {
        // A failed acquisition leaves the module count as it was, so the caller must not release
        // after a null result.
        _AvLibLeave();
        *err = AV_ER_BAD_ARGUMENT;
    }
    return av;
}

void _KiteAvInterfaceRelease(int avIndex)
{
    // The reference goes first and the module count second. If this was the last reference, the
    // object is deleted while the call still counts as inside, and avDeInitialize cannot tear down
    // the table around it.
    _KiteAvInterfaceInnerDereference(avIndex);
    _AvLibLeave();
}

// Runs op on the entry's object between acquisition and release.
template <class F>
int withEntry(int avIndex, F op)
{
    int err = 0;
    IKiteAV *av = _KiteAvInterfaceAcquire(avIndex, &err);
    if (!av)
        return err;
    // No lock is held while op runs, so a receive that waits for data blocks neither other
    // channels nor a stop of the same one. A negative result of op is passed on exactly like an
    // acquisition error.
    int r = op(av);
    _KiteAvInterfaceRelease(avIndex);
    return r;
}

// Reserves a slot and creates the channel object, all under the table lock, so two starts for the
// same session and channel cannot both pass the duplicate test. Returns the slot's index with one
// reference that belongs to the start, or a negative error with the slot left free.
int _KiteAvInterfaceCreate(int securityMode, int server, int sid, uint8_t channel, AvPasswordCheckFn check)
{
    ScopedLock<pthread_mutex_t> table(&gTableLock);
    if (gCount <= 0)
        return AV_ER_NO_FREE_CHANNEL;
    int freeIndex = -1;
    // The scan goes through the whole table even after a free slot is found, since a duplicate may
    // sit behind it. With slot 0 used, 1 free and 2 holding the same session and channel, the
    // answer is AV_ER_CHANNEL_IN_USE, not 1.
    for (int i = 0; i < gCount; i++) {
        KiteAvInterface &e = kiteav_interface_list[i];
        if (e.object && e.SID == sid && e.channel == channel)
            return AV_ER_CHANNEL_IN_USE;
        if (!e.object && freeIndex < 0)
            freeIndex = i;
    }
    if (freeIndex < 0)
        return AV_ER_NO_FREE_CHANNEL;
    IKiteAV *av = nullptr;
    int r = IKiteAVNew(securityMode, server, sid, channel, &av);
    if (r != 0)
        return r;
    // Set before the object is put in the table: the control-request adapters receive this index
    // from the channel and use it to find the callbacks.
    av->avIndex = freeIndex;
    KiteAvInterface &e = kiteav_interface_list[freeIndex];
    e.SID = sid;
    e.channel = channel;
    e.passwordCheck = check;
    e.object = av;
    e.referece_count = 1;
    return freeIndex;
}

// Finds the slot by object pointer, for the adapters that are handed the channel instead of its
// index. -1 means the object has already left the table.
int entryOf(IKiteAV *av)
{
    ScopedLock<pthread_mutex_t> table(&gTableLock);
    for (int i = 0; i < gCount; i++)
        if (kiteav_interface_list[i].object == av)
            return i;
    return -1;
}

// The session of the password check running on this thread.
thread_local int tCheckedSid = -1;

// Adapters through which a channel object reaches the application.
int adapterPasswordCheck(IKiteAV *av, char *account, char *password)
{
    int i = entryOf(av);
    if (i < 0)
        return -1;
    int err = 0;
    // A nested acquisition: the start that triggered the check usually holds a reference of its
    // own. This one keeps slot and object in place while application code runs, and fails with 0
    // once the module is closing.
    if (!_KiteAvInterfaceAcquire(i, &err))
        return 0;
    AvPasswordCheckFn fn = kiteav_interface_list[i].passwordCheck;
    // Lets the callback ask avPasswordCheckSID which session it is judging, as its own parameters
    // are just account and password. The variable is per thread, so checks running in parallel do
    // not see each other's session; outside a check it is -1.
    tCheckedSid = av->sid;
    int r = fn ? fn(account, password) : 1;
    tCheckedSid = -1;
    _KiteAvInterfaceRelease(i);
    return r;
}

// Shared by the password and token getters; token picks the callback. It returns -1 when the
// channel has left the table, the module is closing or the application gave no callback, and
// otherwise the callback's own result.
int adapterGetter(IKiteAV *av, const char *name, char *out, int size, bool token)
{
    int i = entryOf(av);
    if (i < 0)
        return -1;
    int err = 0;
    if (!_KiteAvInterfaceAcquire(i, &err))
        return -1;
    AvSecretGetterFn fn = token ? kiteav_interface_list[i].tokenGetter : kiteav_interface_list[i].passwordGetter;
    int r = fn ? fn(name, out, size) : -1;
    _KiteAvInterfaceRelease(i);
    return r;
}
int adapterPasswordGetter(IKiteAV *av, const char *name, char *out, int size)
{
    return adapterGetter(av, name, out, size, false);
}
int adapterTokenGetter(IKiteAV *av, const char *name, char *out, int size)
{
    return adapterGetter(av, name, out, size, true);
}

// Control-request adapters: the channel calls them with its entry's index
// on its receive thread. Each holds the entry while the application's
// callback runs.
int adapterTokenRequest(int avIndex, const char *identity, const char *description, char *token, int size)
{
    int err = 0;
    if (!_KiteAvInterfaceAcquire(avIndex, &err))
        return -1;
    AvTokenRequestFn fn = kiteav_interface_list[avIndex].tokenRequest;
    int r = fn ? fn(avIndex, identity, description, token, size) : -1;
    _KiteAvInterfaceRelease(avIndex);
    return r;
}

int adapterTokenDelete(int avIndex, const char *identity)
{
    int err = 0;
    if (!_KiteAvInterfaceAcquire(avIndex, &err))
        return -1;
    AvTokenDeleteFn fn = kiteav_interface_list[avIndex].tokenDelete;
    int r = fn ? fn(avIndex, identity) : -1;
    _KiteAvInterfaceRelease(avIndex);
    return r;
}

// Turns the application's answer into a code for the peer: 0 stays 0, any other value becomes
// AV_ER_AUTH_REFUSED, and a missing callback becomes AV_ER_PEER_UNSUPPORTED. A slot that can no
// longer be acquired is answered as a closed session.
int adapterChangePassword(int avIndex, const char *account, const char *oldPassword, const char *newPassword,
                          const char *newKey)
{
    int err = 0;
    if (!_KiteAvInterfaceAcquire(avIndex, &err))
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    AvChangePasswordFn fn = kiteav_interface_list[avIndex].changePassword;
    int r = !fn ? AV_ER_PEER_UNSUPPORTED
                : (fn(avIndex, account, oldPassword, newPassword, newKey) == 0 ? 0 : AV_ER_AUTH_REFUSED);
    _KiteAvInterfaceRelease(avIndex);
    return r;
}

// Runs the answer op on the channel's responder stored in the entry.
template <class F>
int withResponder(int avIndex, F op)
{
    if (AvModuleState != 1)
        return AV_ER_NOT_READY;
    return withEntry(avIndex, [&](IKiteAV *) { return op(kiteav_interface_list[avIndex]); });
}

// Handed to the application as its way to answer an identity request. It reaches the channel
// through the responder stored in the slot, so it works just while the request callback is
// running; called later it finds null and returns AV_ER_BAD_ARGUMENT.
int appIdentityResponder(int avIndex, const AvIdentity *ids, int count, int status)
{
    return withResponder(avIndex, [&](KiteAvInterface &e) {
        return e.identityArrayResponder ? e.identityArrayResponder(e.responderCtx, ids, count, status)
                                        : AV_ER_BAD_ARGUMENT;
    });
}

int appAbilityResponder(int avIndex, const uint8_t *ability, int size)
{
    return withResponder(avIndex, [&](KiteAvInterface &e) {
        return e.abilityResponder ? e.abilityResponder(e.responderCtx, ability, size) : AV_ER_BAD_ARGUMENT;
    });
}

// Holds the entry with the channel's responder stored while the callback runs.
template <class F>
void withStoredResponder(int avIndex, void *ctx, F run)
{
    int err = 0;
    // If the slot cannot be acquired, the callback does not run and this function sends no answer.
    if (!_KiteAvInterfaceAcquire(avIndex, &err))
        return;
    KiteAvInterface &e = kiteav_interface_list[avIndex];
    e.responderCtx = ctx;
    run(e);
    // Cleared before the release, so that an answer given after the callback has returned cannot
    // reach the channel with a context whose request is over. This also runs when the callback
    // left early or gave no answer.
    e.identityArrayResponder = nullptr;
    e.abilityResponder = nullptr;
    e.jsonResponder = nullptr;
    e.responderCtx = nullptr;
    _KiteAvInterfaceRelease(avIndex);
}

void adapterIdentityArray(int avIndex, AvIdentityArrayResponder respond, void *ctx)
{
    withStoredResponder(avIndex, ctx, [&](KiteAvInterface &e) {
        // Stored before the application is called, because it may answer from within the callback
        // through appIdentityResponder.
        e.identityArrayResponder = respond;
        if (e.identityArrayRequest)
            e.identityArrayRequest(avIndex, appIdentityResponder);
    });
}

void adapterAbility(int avIndex, AvAbilityResponder respond, void *ctx)
{
    withStoredResponder(avIndex, ctx, [&](KiteAvInterface &e) {
        e.abilityResponder = respond;
        if (e.abilityRequest)
            e.abilityRequest(avIndex, appAbilityResponder);
    });
}

// Push notification: the interface, the application's result callback and
// the stop word that ends a send when the module closes.
struct AvPushRecord {
    // Owned by the record and released with it in avDeInitialize.
    AvPushInterface *iface;
    AvPushPersistFn result;
    // A send gets the address of this word. avDeInitialize sets it to 1 while the send may still
    // be running in another thread.
    volatile int stop;
};
std::mutex gCloudLock; // guards gPush and gVSaaS
AvPushRecord *gPush = nullptr;
AvVSaaSInterface *gVSaaS = nullptr;

// Called by the push interface inside pushAddService, which holds gCloudLock.
int _AvPushResultRelay(const char *text, int length)
{
    // Takes no lock of its own: std::mutex is not recursive, so locking gCloudLock again on the
    // thread that holds it would deadlock. While NewPushInterface runs, gPush is not set yet and a
    // result reported then gets 0.
    return gPush && gPush->result ? gPush->result(text, length) : 0;
}

int pushAddService(json_object *args)
{
    std::lock_guard<std::mutex> hold(gCloudLock);
    if (!gPush)
        return AV_ER_PUSH_DISABLED;
    AvPushInterface *p = gPush->iface;
    return p->registerService(p, args);
}

// Passes an endpoint received by a channel to the cloud recording interface. Without avEnableVSaaS
// there is none, and the content is dropped.
void cloudEndpoint(const AvJsonContent &content)
{
    std::lock_guard<std::mutex> hold(gCloudLock);
    if (gVSaaS)
        gVSaaS->setEndpoint(gVSaaS, AV_JSON_CLOUD_ENDPOINT, &content);
}

// A JSON control request {"func", "args"}: answered {"statusCode",
// "statusMsg", "content"}; "addPushNotificationService" registers its "args"
// with the push interface, any other function goes to the application.
void adapterJson(int avIndex, const char *request, AvJsonResponder respond, void *ctx)
{
    withStoredResponder(avIndex, ctx, [&](KiteAvInterface &e) {
        e.jsonResponder = respond;
        json_object *req = json_tokener_parse(request);
        json_object *func = nullptr;
        // Covers text that does not parse, a request without "func" and a "func" that is not a
        // string. The return leaves just the lambda, so withStoredResponder still clears the
        // responders and releases the slot; json_object_put accepts the null left by a failed
        // parse.
        if (!req || !json_object_object_get_ex(req, "func", &func) || !json_object_is_type(func, json_type_string)) {
            respond(ctx, "{\"statusCode\":400,\"statusMsg\":\"Bad Request\"}");
            json_object_put(req);
            return;
        }
        json_object *args = nullptr;
        // args is borrowed from req and stays null when the key is missing. It must not be
        // released separately and is valid until req is put.
        json_object_object_get_ex(req, "args", &args);
        RiruriJson content = nullptr;
        int status;
        if (strcmp(json_object_get_string(func), "addPushNotificationService") == 0)
            status = args && pushAddService(args) == 0 ? 200 : 400;
        else
            status = e.jsonRequest(avIndex, json_object_get_string(func), args, &content);
        json_object *ans = json_object_new_object();
        json_object_object_add(ans, "statusCode", json_object_new_int(status));
        // Codes other than 200 and 400 have no text here: a status of 404, for example, is sent
        // with "statusMsg":null.
        json_object_object_add(ans, "statusMsg",
                               status == 200   ? json_object_new_string("OK")
                               : status == 400 ? json_object_new_string("Bad Request")
                                               : nullptr);
        // json_object_object_add takes over the caller's reference, so putting ans also releases
        // the content the application created. A null content is sent as JSON null.
        json_object_object_add(ans, "content", content);
        // The string belongs to ans, so the answer has to go out before ans is put.
        respond(ctx, json_object_to_json_string_ext(ans, JSON_C_TO_STRING_PLAIN));
        json_object_put(ans);
        json_object_put(req);
    });
}

void dropStartReference(int avIndex) { _KiteAvInterfaceInnerDereference(avIndex); }

// True if code is in the list. The start wrappers use it to choose which failures are also
// announced over the session.
bool reportedToKcl(int code, std::initializer_list<int> codes)
{
    for (int c : codes)
        if (c == code)
            return true;
    return false;
}

// Starts a server channel: reserves a slot, stores the callbacks, wires up the adapters and runs
// the channel's start. Returns the index, or a negative error after giving the slot back. resend
// and newer carry the wish in and the outcome out; identity, if given, must have room for 256
// bytes.
int avServStart2_inner(int sid, AvPasswordCheckFn check, unsigned timeout, uint32_t serverType, uint8_t channel,
                       int securityMode, AvSecretGetterFn pwGetter, AvSecretGetterFn tokGetter, int *resend, int *newer,
                       int *authKind, char *identity, const AvServStartInConfig *callbacks)
{
    if (AvModuleState != 1)
        return AV_ER_NOT_READY;
    // The cast folds both bounds into one signed range: 0 to 31 pass, 32 is too large, and 200
    // becomes -56 and is refused as negative.
    if (int8_t(channel) > 31 || int8_t(channel) < 0)
        return AV_ER_BAD_ARGUMENT;
    int index = _KiteAvInterfaceCreate(securityMode, 1, sid, channel, check);
    if (index < 0)
        return index;
    // The callbacks go into the slot before startServer runs, because an adapter called during the
    // start reads them from there.
    KiteAvInterface &e = kiteav_interface_list[index];
    e.passwordGetter = pwGetter;
    e.tokenGetter = tokGetter;
    if (callbacks) {
        e.tokenRequest = callbacks->tokenRequest;
        e.tokenDelete = callbacks->tokenDelete;
        e.identityArrayRequest = callbacks->identityArrayRequest;
        e.abilityRequest = callbacks->abilityRequest;
        e.changePassword = callbacks->changePassword;
        e.jsonRequest = callbacks->jsonRequest;
    }
    AvServerStartIn in{};
    in.size = sizeof in;
    in.timeoutSec = timeout;
    in.serverType = serverType;
    in.resend = resend ? *resend : 0;
    in.newerAllowed = newer ? *newer : 0;
    // Only what the application gave: the start refuses a server without a check or both getters.
    in.passwordCheck = check ? adapterPasswordCheck : nullptr;
    in.passwordGetter = pwGetter ? adapterPasswordGetter : nullptr;
    in.tokenGetter = tokGetter ? adapterTokenGetter : nullptr;
    // A request without the application's callback is answered AV_ER_PEER_UNSUPPORTED.
    in.ctrl.tokenRequest = e.tokenRequest ? adapterTokenRequest : nullptr;
    in.ctrl.tokenDelete = e.tokenDelete ? adapterTokenDelete : nullptr;
    in.ctrl.identityArrayRequest = e.identityArrayRequest ? adapterIdentityArray : nullptr;
    in.ctrl.abilityRequest = e.abilityRequest ? adapterAbility : nullptr;
    in.ctrl.changePassword = e.changePassword ? adapterChangePassword : nullptr;
    in.ctrl.jsonRequest = e.jsonRequest ? adapterJson : nullptr;
    in.ctrl.cloudEndpoint = cloudEndpoint;
    AvServerStartOut out{};
    out.size = sizeof out;
    int err = 0;
    // The count is now 2, one for the start and one for this call. After the release below, the 1
    // that is left keeps the channel open until avServStop.
    IKiteAV *av = _KiteAvInterfaceAcquire(index, &err);
    if (!av) {
        dropStartReference(index);
        return err;
    }
    int r = av->startServer(av, &in, &out);
    // The results are copied out even when the start failed, and before the release, while the
    // slot is still held.
    if (resend)
        *resend = out.resend;
    if (newer)
        *newer = out.newerInForce;
    if (authKind)
        *authKind = out.authKind;
    if (identity)
        snprintf(identity, 256, "%s", out.identity);
    _KiteAvInterfaceRelease(index);
    if (r != 0) {
        // The start's own reference goes as well. With no other call on the channel the count
        // falls from 1 to 0, which deletes the object and frees the slot.
        dropStartReference(index);
        return r;
    }
    return index;
}

// The client's counterpart of avServStart2_inner, with the same reserve, acquire, start and
// release steps. Unlike there, the result pointers are written only on success, so after a failure
// the caller's variables still hold what was asked for.
int avClientStart_inner(int sid, const char *account, const char *password, unsigned timeout, uint8_t channel,
                        int securityMode, int authKind, uint32_t *serverType, int *resend, int *newer, int *eighth,
                        int *secure)
{
    if (AvModuleState != 1)
        return AV_ER_NOT_READY;
    if (int8_t(channel) > 31 || int8_t(channel) < 0)
        return AV_ER_BAD_ARGUMENT;
    int index = _KiteAvInterfaceCreate(securityMode, 0, sid, channel, nullptr);
    if (index < 0)
        return index;
    AvClientStartIn in{};
    in.size = sizeof in;
    in.timeoutSec = timeout;
    in.account = account;
    in.password = password;
    in.resend = resend ? *resend : 0;
    in.newerWanted = newer ? *newer : 0;
    in.authKind = authKind;
    in.eighth = eighth ? *eighth : 0;
    AvClientStartOut out{};
    out.size = sizeof out;
    int err = 0;
    IKiteAV *av = _KiteAvInterfaceAcquire(index, &err);
    if (!av) {
        dropStartReference(index);
        return err;
    }
    int r = av->startClient(av, &in, &out);
    if (r != 0) {
        _KiteAvInterfaceRelease(index);
        dropStartReference(index);
        return r;
    }
    // Gives the new channel the module's default receive size. The 12 bytes are the size word and
    // two words; the second is 0 here, while the calls by which the application picks a size send
    // 1. The option's result is ignored, so it cannot make the start fail.
    AvOptionRecord opt{12, {gDefaultClientBufKb, 0}};
    av->setOption(av, 5, &opt, 12);
    _KiteAvInterfaceRelease(index);
    if (serverType)
        *serverType = out.serverType;
    if (resend)
        *resend = out.resend;
    if (newer)
        *newer = out.newerInForce;
    if (eighth)
        *eighth = out.eighth;
    if (secure)
        *secure = out.secure;
    return index;
}

// Runs the start and, for the listed failures, also sends the code over the session, labelled with
// the calling function's name. Other errors are just returned. avServStartEx and avClientStartEx
// go straight to the inner functions and announce nothing.
int serverStart(const char *caller, int sid, AvPasswordCheckFn check, unsigned timeout, uint32_t serverType,
                uint8_t channel, int *resend, int *newer)
{
    int r = avServStart2_inner(sid, check, timeout, serverType, channel, 3, nullptr, nullptr, resend, newer, nullptr,
                               nullptr, nullptr);
    // Without a table or a valid session nothing is sent. AV_ER_NOT_READY therefore gets through
    // mainly while the module is closing, when the table still exists but the state is no longer
    // 1.
    if (r < 0 && kiteav_interface_list && sid >= 0 &&
        reportedToKcl(r, {AV_ER_LITE_MODE, KCL_ER_NOT_INITIALIZED, AV_ER_NO_FREE_CHANNEL, KCL_ER_CH_NOT_ON,
                          AV_ER_CHANNEL_IN_USE, AV_ER_NOT_READY}))
        KCL_SendErrorCode(sid, r, caller, 0);
    return r;
}

int clientStart(const char *caller, int sid, const char *account, const char *password, unsigned timeout,
                uint32_t *serverType, uint8_t channel, int *resend)
{
    int r = avClientStart_inner(sid, account ? account : "", password ? password : "", timeout, channel, 0, 0,
                                serverType, resend, nullptr, nullptr, nullptr);
    if (r < 0 && kiteav_interface_list && sid >= 0 &&
        reportedToKcl(r, {AV_ER_NO_FREE_CHANNEL, AV_ER_ACCOUNT_TOO_LONG, AV_ER_LITE_MODE, KCL_ER_NOT_INITIALIZED,
                          AV_ER_CHANNEL_IN_USE, AV_ER_NOT_READY, KCL_ER_CH_NOT_ON}))
        KCL_SendErrorCode(sid, r, caller, 0);
    return r;
}

// Finds the channel by session, channel number and role, since the exit calls have no index.
// _KiteAvInterfaceCreate allows one object per session and channel, so at most one slot matches.
// The start's reference stays, so the index still has to be stopped.
void exitEntry(int sid, uint8_t channel, bool server)
{
    int index = -1;
    {
        if (AvModuleState != 1)
            return;
        ScopedLock<pthread_mutex_t> table(&gTableLock);
        for (int i = 0; i < gCount; i++) {
            KiteAvInterface &e = kiteav_interface_list[i];
            if (e.object && e.SID == sid && e.channel == channel && e.object->server == (server ? 1 : 0))
                index = i;
        }
    }
    // Runs after the table lock is released. If the slot was emptied meanwhile, the acquisition
    // fails and nothing happens.
    if (index >= 0)
        withEntry(index, [](IKiteAV *av) { return av->exit(av); });
}

int stopEntry(int avIndex)
{
    int err = 0;
    IKiteAV *av = _KiteAvInterfaceAcquire(avIndex, &err);
    if (!av)
        return err;
    int r = av->stop(av);
    // With no other call running, the count goes from 2 to 1 here and to 0 in the release below,
    // which deletes the object. A second thread inside a receive keeps it alive until that call
    // returns. If the channel's stop gives a nonzero result, the start's reference is kept.
    if (r == 0)
        _KiteAvInterfaceInnerDereference(avIndex); // the start's reference
    _KiteAvInterfaceRelease(avIndex);
    return 0;
}

// The record's size word becomes size (the bytes of the size word and the
// code's words).
int setOption(int avIndex, int code, AvOptionRecord &record, int size)
{
    record.size = uint32_t(size);
    return withEntry(avIndex, [&](IKiteAV *av) { return av->setOption(av, code, &record, size); });
}

int getInfo(int avIndex, int code, AvOptionRecord &record, int size)
{
    record.size = uint32_t(size);
    return withEntry(avIndex, [&](IKiteAV *av) { return av->getInfo(av, code, &record, size); });
}

// The channel returns the rate as the bit pattern of a float in the first word, so it is copied
// bytewise instead of converted: 0x3F800000 reads as 1.0. Errors come back as the negative code
// turned into a float, so callers must test for values below 0.
float getRate(int avIndex, int code)
{
    AvOptionRecord rec{};
    int r = getInfo(avIndex, code, rec, 8);
    if (r < 0)
        return float(r);
    float v;
    memcpy(&v, &rec.word[0], sizeof v);
    return v;
}

int bufferControl(int avIndex, uint32_t code, uint32_t value)
{
    AvBufferControl rec{sizeof(AvBufferControl), code, value};
    return withEntry(avIndex, [&](IKiteAV *av) { return av->bufferControl(av, &rec); });
}

} // namespace

int _IsAvInitialized() { return AvModuleState == 1; }

// The receive limit as the application set it, for this channel or for all clients. 0 means that
// no limit was chosen and the buffer size in force is just the default.
uint32_t avAppRecvLimit(const IKiteAV *av)
{
    return av->recvBufFlag != 0 || gUsrSetMaxClientBufKbSize != 0 ? av->recvBufSize : 0;
}

uint32_t avGetAVLibVer() { return 0x03030400; }

const char *avGetAVLibVersionString() { return "3.3.4.0-0-gb270ca1c8_mbedtls_Arm_host_7.5.0"; }

// Builds the channel table with n slots and opens the module; returns the number of slots, where
// an n of 0 or less counts as 1. The session layer must not be in lite mode.
int avInitialize(int n)
{
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;
    if (AvModuleState == 1)
        return AV_ER_INITIALIZED_TWICE;
    if (n <= 0)
        n = 1;
    // calloc leaves object and every callback null and the counts at 0, which is what marks the
    // slots as free.
    auto *list = static_cast<KiteAvInterface *>(calloc(size_t(n), sizeof(KiteAvInterface)));
    if (!list)
        return AV_ER_OUT_OF_MEMORY;
    InitRecursiveMutex(&gTableLock);
    InitRecursiveMutex(&gCallLock);
    g_stFirmVer = 0x00010001;
    for (int i = 0; i < n; i++) {
        list[i].SID = -1;
        list[i].channel = 255;
        InitRecursiveMutex(&list[i].lock);
    }
    kiteav_interface_list = list;
    gCount = n;
    gCallsInProgress = 0;
    KITE_LOG_Init(KITE_LOG_AVLIB);
    kiteav_SetNewDialect(avNewDialectOps());
    // Set last: a call that sees 1 may use the table and its locks at once, so these have to be
    // complete by then.
    AvModuleState = 1;
    return n;
}

// Closes the module in a fixed order: refuse new calls, wake the waiting ones, wait until all have
// left, then free. It must not be called from an application callback, because the adapter's hold
// on the slot keeps the count above 0 and the wait would not end.
int avDeInitialize()
{
    if (kiteav_Session().status(0) == KCL_ER_NOT_INITIALIZED)
        return AV_ER_NOT_READY;
    // Makes the test and the change of state one step. Of two threads closing at once, one goes on
    // and the other sees 2 and gets AV_ER_NOT_READY.
    KCL_Session_Lock();
    if (AvModuleState != 1) {
        KCL_Session_unLock();
        return AV_ER_NOT_READY;
    }
    AvModuleState = 2;
    KCL_Session_unLock();
    for (int i = 0; i < gCount; i++) {
        IKiteAV *av = nullptr;
        {
            ScopedLock<pthread_mutex_t> table(&gTableLock);
            av = kiteav_interface_list[i].object;
        }
        // Nudges calls that are waiting inside a channel, so that the loop below does not have to
        // sit out their full timeouts.
        if (av)
            av->wake(av, 1000);
    }
    {
        std::lock_guard<std::mutex> hold(gCloudLock);
        // Tells a push send in progress to give up; it too counts as a call inside the module.
        if (gPush)
            gPush->stop = 1;
    }
    while (callsInProgress() > 0)
        MsSleep(50);
    for (int i = 0; i < gCount; i++) {
        KiteAvInterface &e = kiteav_interface_list[i];
        if (e.object) {
            // Reached for channels the application never stopped. They are deleted directly,
            // without regard to the count: the calls are gone, so only start references can be
            // left.
            e.object->release(e.object, 4);
            IKiteAVDelete(e.object);
            e.object = nullptr;
            e.referece_count = 0;
            e.SID = -1;
        }
        pthread_mutex_destroy(&e.lock);
    }
    {
        std::lock_guard<std::mutex> hold(gCloudLock);
        // Both cloud objects go after the wait, because avServPushNotification and
        // avServNotifyCloudRecordStream use their pointers without holding gCloudLock.
        DeleteVSaaSInterface(gVSaaS);
        gVSaaS = nullptr;
        if (gPush) {
            ReleasePushInterface(gPush->iface);
            delete gPush;
            gPush = nullptr;
        }
    }
    gCallsInProgress = 0;
    gUsrSetMaxClientBufKbSize = 0;
    gDefaultClientBufKb = 1024;
    pthread_mutex_destroy(&gTableLock);
    pthread_mutex_destroy(&gCallLock);
    free(kiteav_interface_list);
    kiteav_interface_list = nullptr;
    gCount = 0;
    AvModuleState = 0;
    return 0;
}

// Like avServStart2 but with resend asked for. *resend tells whether it is in force and is set to
// 0 on failure, so the request value of 1 cannot be taken for a result.
int avServStart3(int sid, AvPasswordCheckFn check, unsigned timeoutSec, uint32_t serverType, uint8_t channel,
                 int *resend)
{
    int asked = 1;
    // A viewer that asks for the newer dialect (with resend) is served in it.
    int newer = 2;
    int r = serverStart("avServStart3", sid, check, timeoutSec, serverType, channel, &asked, &newer);
    if (resend)
        *resend = r >= 0 ? asked : 0;
    return r;
}

int avPasswordCheckSID() { return tCheckedSid; }

int avServStart2(int sid, AvPasswordCheckFn check, unsigned timeoutSec, uint32_t serverType, uint8_t channel)
{
    return serverStart("avServStart2", sid, check, timeoutSec, serverType, channel, nullptr, nullptr);
}

int avServStartEx(const AvServStartInConfig *in, AvServStartOutConfig *out)
{
    // A size below the structure's own means the caller was built with a shorter layout; it is
    // refused before any later field is read or written.
    if (!in || !out || in->size < sizeof(*in) || out->size < sizeof(*out))
        return AV_ER_BAD_ARGUMENT;
    int resend = in->resend;
    int newer = 2;
    int authKind = 0;
    // No check function is passed, so such a server needs both getters. in also serves as the
    // source of the control-request callbacks.
    int r = avServStart2_inner(in->sid, nullptr, in->timeoutSec, in->serverType, uint8_t(in->channel), in->securityMode,
                               in->passwordGetter, in->tokenGetter, &resend, &newer, &authKind, out->account, in);
    out->resend = resend;
    out->twoWayStreaming = newer;
    out->authType = authKind;
    return r;
}

int avClientStart2(int sid, const char *account, const char *password, unsigned timeoutSec, uint32_t *serverType,
                   uint8_t channel, int *resend)
{
    int asked = 1;
    int r = clientStart("avClientStart2", sid, account, password, timeoutSec, serverType, channel, &asked);
    if (resend)
        *resend = r >= 0 ? asked : 0;
    return r;
}

int avClientStart(int sid, const char *account, const char *password, unsigned timeoutSec, uint32_t *serverType,
                  uint8_t channel)
{
    return clientStart("avClientStart", sid, account, password, timeoutSec, serverType, channel, nullptr);
}

int avClientStartEx(const AvClientStartInConfig *in, AvClientStartOutConfig *out)
{
    // The channel is tested at full width before it is narrowed to 8 bits below; otherwise 256
    // would turn into channel 0.
    if (!in || !out || in->size < sizeof(*in) || out->size < sizeof(*out) || in->channel >= 32)
        return AV_ER_BAD_ARGUMENT;
    int resend = in->resend;
    int newer = 1;
    int eighth = in->syncRecvData;
    int secure = 0;
    int r = avClientStart_inner(in->sid, in->account ? in->account : "", in->password ? in->password : "",
                                in->timeoutSec, uint8_t(in->channel), in->securityMode, in->authType, &out->serverType,
                                &resend, &newer, &eighth, &secure);
    // Written on failure too, when these fields still hold the requested values; they mean
    // something only if r is an index.
    out->resend = resend;
    out->twoWayStreaming = newer;
    out->syncRecvData = eighth;
    out->securityMode = secure;
    return r;
}

int avServStop(int avIndex) { return stopEntry(avIndex); }
int avClientStop(int avIndex) { return stopEntry(avIndex); }
void avServExit(int sid, uint8_t channel) { exitEntry(sid, channel, true); }
void avClientExit(int sid, uint8_t channel) { exitEntry(sid, channel, false); }

int avSendIOCtrlExit(int avIndex)
{
    return withEntry(avIndex, [](IKiteAV *av) { return av->sendIOCtrlExit(av); });
}

int avSendFrameData(int avIndex, const void *data, int size, const void *frameInfo, int frameInfoSize)
{
    return withEntry(avIndex, [&](IKiteAV *av) { return av->sendFrame(av, 0, data, size, frameInfo, frameInfoSize); });
}

int avSendAudioData(int avIndex, const void *data, int size, const void *frameInfo, int frameInfoSize)
{
    return withEntry(avIndex, [&](IKiteAV *av) { return av->sendFrame(av, 1, data, size, frameInfo, frameInfoSize); });
}

int avRecvFrameData2(int avIndex, void *buf, int bufSize, int *actualSize, int *expectedSize, void *frameInfo,
                     int frameInfoSize, int *frameInfoActual, uint32_t *frameNo)
{
    // Starts as all zeros, so the caller's variables get 0 when the slot cannot be acquired and
    // the channel's values otherwise, whether or not a frame was received.
    AvRecvFrameOut out{};
    int r = withEntry(avIndex,
                      [&](IKiteAV *av) { return av->recvFrame(av, 0, buf, bufSize, frameInfo, frameInfoSize, &out); });
    if (actualSize)
        *actualSize = out.actualSize;
    if (expectedSize)
        *expectedSize = out.expectedSize;
    if (frameInfoActual)
        *frameInfoActual = out.infoSize;
    if (frameNo)
        *frameNo = out.frameNo;
    return r;
}

int avRecvAudioData(int avIndex, void *buf, int bufSize, void *frameInfo, int frameInfoSize, uint32_t *frameNo)
{
    if (!frameNo)
        return AV_ER_BAD_ARGUMENT;
    AvRecvFrameOut out{};
    int r = withEntry(avIndex,
                      [&](IKiteAV *av) { return av->recvFrame(av, 1, buf, bufSize, frameInfo, frameInfoSize, &out); });
    *frameNo = out.frameNo;
    return r;
}

int avSendIOCtrl(int avIndex, uint32_t type, const void *payload, int size)
{
    if (size < 0)
        return AV_ER_BAD_ARGUMENT;
    return withEntry(avIndex, [&](IKiteAV *av) { return av->sendIOCtrl(av, type, payload, size); });
}

int avRecvIOCtrl(int avIndex, uint32_t *type, void *buf, int bufSize, unsigned timeoutMs)
{
    if (bufSize < 0)
        return AV_ER_BAD_ARGUMENT;
    return withEntry(avIndex, [&](IKiteAV *av) { return av->recvIOCtrl(av, buf, bufSize, type, timeoutMs); });
}

int avSetAudioLostCondition(int avIndex, uint32_t frames)
{
    // The 0 is a placeholder: setOption fills in the size word. 8 bytes are that word plus one
    // value.
    AvOptionRecord rec{0, {frames}};
    return setOption(avIndex, 0, rec, 8);
}

int avASLReset(int avIndex, uint32_t level)
{
    AvOptionRecord rec{0, {level}};
    return setOption(avIndex, 1, rec, 8);
}

int avASLSetting(int avIndex, int enable, int cleanCondSec, int cleanPercent, int holdSec, int goodSec,
                 int growthPercent, int level)
{
    AvOptionRecord rec{0,
                       {uint32_t(enable), uint32_t(cleanCondSec), uint32_t(cleanPercent), uint32_t(holdSec),
                        uint32_t(goodSec), uint32_t(growthPercent), uint32_t(level)}};
    // 32 bytes: the size word and the seven values, in the order of the parameters.
    return setOption(avIndex, 2, rec, 32);
}

int avASLCheck(int avIndex)
{
    AvOptionRecord rec{};
    int r = getInfo(avIndex, 0, rec, 8);
    return r < 0 ? r : int(rec.word[0]);
}

void avServSetResendSize(int avIndex, uint32_t kb)
{
    AvOptionRecord rec{0, {kb}};
    setOption(avIndex, 3, rec, 8);
}

int avServGetResendSize(int avIndex, uint32_t *kb)
{
    AvOptionRecord rec{};
    int r = getInfo(avIndex, 1, rec, 8);
    // Also written on an error; it is 0 if the slot could not be acquired, so the return value has
    // to be checked first.
    if (kb)
        *kb = rec.word[0];
    return r;
}

int avServSetDelayInterval(int avIndex, uint16_t packets, uint16_t ms)
{
    // Packs both values into one word, packets in the low half and milliseconds in the high half:
    // 5 packets and 20 ms give 0x00140005.
    AvOptionRecord rec{0, {uint32_t(packets) | (uint32_t(ms) << 16)}};
    return setOption(avIndex, 4, rec, 8);
}

int avClientSetRecvBufMaxSize(int avIndex, uint32_t kb)
{
    AvOptionRecord rec{0, {kb, 1}};
    return setOption(avIndex, 5, rec, 12);
}

// Sets the receive size for clients started later and applies it to the channels already open. The
// slots are visited one by one without a common lock, and the results are ignored.
void avClientSetMaxBufSize(uint32_t kb)
{
    gDefaultClientBufKb = kb;
    gUsrSetMaxClientBufKbSize = 1;
    for (int i = 0; i < gCount && AvModuleState == 1; i++) {
        AvOptionRecord rec{0, {kb, 1}};
        bool used;
        {
            // The lock covers just this look at the slot, not the option call. A channel stopped
            // in between makes setOption fail, and the loop goes on.
            ScopedLock<pthread_mutex_t> table(&gTableLock);
            used = kiteav_interface_list[i].object != nullptr;
        }
        if (used)
            setOption(i, 5, rec, 12);
    }
}

float avResendBufUsageRate(int avIndex) { return getRate(avIndex, 2); }
float avClientRecvBufUsageRate(int avIndex) { return getRate(avIndex, 5); }

int avServGetResendFrmCount(int avIndex, uint32_t *count)
{
    AvOptionRecord rec{};
    int r = getInfo(avIndex, 3, rec, 8);
    if (count)
        *count = rec.word[0];
    return r;
}

int avCheckAudioBuf(int avIndex)
{
    AvOptionRecord rec{};
    int r = getInfo(avIndex, 4, rec, 8);
    return r < 0 ? r : int(rec.word[0]);
}

int avStatusCheck(int avIndex, void *record)
{
    if (!record)
        return AV_ER_BAD_ARGUMENT;
    AvOptionRecord rec{};
    int r = getInfo(avIndex, 6, rec, 36);
    // Copies the eight words after the size word, so record must have room for 32 bytes. It stays
    // untouched unless the result is 0.
    if (r == 0)
        memcpy(record, rec.word, 32);
    return r;
}

int avServResetBuffer(int avIndex, int what, unsigned timeoutMs)
{
    if (what < 0 || what > 2)
        return AV_ER_UNSUPPORTED;
    // The values 0 to 2 are the control codes themselves, and the client calls below use codes
    // from 3 up. The timeout travels in the value field, where those calls pass 0.
    return bufferControl(avIndex, uint32_t(what), timeoutMs);
}

int avClientCleanVideoBuf(int avIndex) { return bufferControl(avIndex, 3, 0); }
int avClientCleanAudioBuf(int avIndex) { return bufferControl(avIndex, 4, 0); }
int avClientCleanBuf(int avIndex) { return bufferControl(avIndex, 5, 0); }
int avClientCleanLocalVideoBuf(int avIndex) { return bufferControl(avIndex, 6, 0); }
int avClientCleanLocalBuf(int avIndex) { return bufferControl(avIndex, 8, 0); }

void AV_Set_Log_Path(const char *path, int maxSize) { KITE_LOG_SetPath(KITE_LOG_AVLIB, path, maxSize); }

int AV_Set_Log_Attr(KiteLogAttr attr)
{
    int r = KITE_LOG_SetAttr(KITE_LOG_AVLIB, attr);
    // Translates the one log error that stands for a bad argument into this module's code; other
    // results pass unchanged.
    return r == -46 ? AV_ER_BAD_ARGUMENT : r;
}

// ---- control requests of a client ------------------------------------------------------

namespace {

int controlRequest(int avIndex, AvCtrlRequest *req, unsigned timeoutSec)
{
    // Seconds become milliseconds without overflowing an int: 2147483 s is the last value that is
    // multiplied, giving 2147483000 ms, and anything longer is capped at INT32_MAX.
    int ms = timeoutSec > unsigned(INT32_MAX / 1000) ? INT32_MAX : int(timeoutSec * 1000);
    return withEntry(avIndex,
                     [&](IKiteAV *av) { return av->controlRequest(av, int(req->type), req, int(sizeof *req), ms); });
}

} // namespace

// Asks the server for its identities and returns them as an array the caller must give to
// avClientFreeIdentityArray. On failure neither output is touched.
int avClientRequestIdentityArray(int avIndex, AvIdentity **identities, int *count, unsigned timeoutSec)
{
    if (!identities || !count)
        return AV_ER_BAD_ARGUMENT;
    AvCtrlRequest req;
    req.type = AVNEW_IO_IDENTITY_REQUEST;
    int r = controlRequest(avIndex, &req, timeoutSec);
    if (r != 0)
        return r;
    // One element more than needed, so an empty answer still yields a pointer that is not null,
    // with a count of 0, which the free function accepts.
    auto *list = static_cast<AvIdentity *>(calloc(req.identities.size() + 1, sizeof(AvIdentity)));
    if (!list)
        return AV_ER_OUT_OF_MEMORY;
    std::copy(req.identities.begin(), req.identities.end(), list);
    *identities = list;
    *count = int(req.identities.size());
    return 0;
}

int avClientFreeIdentityArray(AvIdentity *identities)
{
    if (!identities)
        return AV_ER_BAD_ARGUMENT;
    free(identities);
    return 0;
}

int avClientRequestTokenWithIdentity(int avIndex, const char *identity, const char *description, char *token,
                                     int tokenSize, int *status, unsigned timeoutSec)
{
    // Leaves room for a terminator in fields of 120 and 128 bytes: at most 119 characters of
    // identity and 127 of description.
    if (!identity || !description || !token || tokenSize < 1 || strlen(identity) >= 120 || strlen(description) >= 128)
        return AV_ER_BAD_ARGUMENT;
    AvCtrlRequest req;
    req.type = AVNEW_IO_TOKEN_REQUEST;
    req.identity = identity;
    req.description = description;
    req.tokenSize = uint32_t(tokenSize);
    int r = controlRequest(avIndex, &req, timeoutSec);
    // Set even if the request failed, so the caller can see the status that came with a refusal.
    // Argument errors return earlier and leave it alone.
    if (status)
        *status = req.status;
    if (r != 0)
        return r;
    // tokenSize includes the terminator: a token of 31 characters needs 32 bytes. A buffer that is
    // too small is left unwritten rather than filled with a cut token.
    if (req.token.size() + 1 > size_t(tokenSize))
        return AV_ER_BUFFER_TOO_SMALL;
    memcpy(token, req.token.c_str(), req.token.size() + 1);
    return 0;
}

int avClientRequestDeleteTokenWithIdentity(int avIndex, const char *identity, int *status, unsigned timeoutSec)
{
    if (!identity || strlen(identity) >= 120)
        return AV_ER_BAD_ARGUMENT;
    AvCtrlRequest req;
    req.type = AVNEW_IO_TOKEN_DELETE;
    req.identity = identity;
    int r = controlRequest(avIndex, &req, timeoutSec);
    if (status)
        *status = req.status;
    return r;
}

int avClientRequestServerAbility(int avIndex, uint8_t **ability, int *size, unsigned timeoutSec)
{
    if (!ability || !size)
        return AV_ER_BAD_ARGUMENT;
    AvCtrlRequest req;
    req.type = AVNEW_IO_ABILITY_REQUEST;
    int r = controlRequest(avIndex, &req, timeoutSec);
    if (r != 0)
        return r;
    // The extra byte keeps the request above 0, as malloc(0) may return null and an empty ability
    // would look like a lack of memory. The caller frees the result with
    // avClientFreeServerAbility.
    auto *bytes = static_cast<uint8_t *>(malloc(req.ability.size() + 1));
    if (!bytes)
        return AV_ER_OUT_OF_MEMORY;
    std::copy(req.ability.begin(), req.ability.end(), bytes);
    *ability = bytes;
    *size = int(req.ability.size());
    return 0;
}

int avClientFreeServerAbility(uint8_t *ability)
{
    if (!ability)
        return AV_ER_BAD_ARGUMENT;
    free(ability);
    return 0;
}

int avClientRequestChangeServerPassword(int avIndex, const char *account, const char *oldPassword,
                                        const char *newPassword, char *newKey, int keySize, unsigned timeoutSec)
{
    // keySize must be at least 9, which is 8 characters and the terminator. The account and both
    // passwords may have up to 256 characters each.
    if (!account || !oldPassword || !newPassword || !newKey || keySize <= 8 || strlen(account) >= 257 ||
        strlen(oldPassword) >= 257 || strlen(newPassword) >= 257)
        return AV_ER_BAD_ARGUMENT;
    AvCtrlRequest req;
    req.type = AVNEW_IO_CHANGE_PASSWORD;
    req.account = account;
    req.oldPassword = oldPassword;
    req.newPassword = newPassword;
    int r = controlRequest(avIndex, &req, timeoutSec);
    // The new key is written on success only, and is cut to keySize - 1 characters if it is
    // longer.
    if (r == 0)
        snprintf(newKey, size_t(keySize), "%s", req.key.c_str());
    return r;
}

int avSendJSONCtrlRequest(int avIndex, const char *request, RiruriJson *response, unsigned timeoutSec)
{
    if (!request || !response)
        return AV_ER_BAD_ARGUMENT;
    // Malformed text is caught here and costs no round trip to the peer.
    if (JsonCheckFormat(request) != 0)
        return AV_ER_BAD_JSON_REQUEST;
    AvCtrlRequest req;
    req.type = AVNEW_IO_JSON_REQUEST;
    req.json = request;
    int r = controlRequest(avIndex, &req, timeoutSec);
    if (r != 0)
        return r;
    RiruriJson obj = nullptr;
    // An answer that does not parse gives the same code as a malformed request. On success the
    // object belongs to the caller, who releases it with avFreeJSONCtrlResponse.
    if (Riruri_Json_Obj_Create_From_String(req.jsonResponse.c_str(), &obj) != 0)
        return AV_ER_BAD_JSON_REQUEST;
    *response = obj;
    return 0;
}

int avFreeJSONCtrlResponse(RiruriJson response)
{
    if (!response)
        return AV_ER_BAD_ARGUMENT;
    Riruri_Json_Obj_Release(response);
    return 0;
}

// Creates the push interface once per module lifetime; a second call is refused until
// avDeInitialize has removed the first. The lock is held throughout, so two threads cannot both
// create one.
int avServEnablePushNotification(const char *uid, const char *stored, AvPushPersistFn result)
{
    if (!result || !uid || !*uid)
        return AV_ER_BAD_ARGUMENT;
    if (AvModuleState != 1)
        return AV_ER_NOT_READY;
    std::lock_guard<std::mutex> hold(gCloudLock);
    if (gPush)
        return AV_ER_PUSH_ALREADY_ENABLED;
    auto *rec = new (std::nothrow) AvPushRecord{nullptr, result, 0};
    if (!rec)
        return AV_ER_OUT_OF_MEMORY;
    int r = NewPushInterface(uid, stored, _AvPushResultRelay, &rec->iface);
    if (r != 0) {
        delete rec;
        return r;
    }
    // Published only when the interface is complete, so a failed attempt leaves push disabled and
    // can be repeated.
    gPush = rec;
    return 0;
}

int avServPushNotification(RiruriJson event, int timeoutMs)
{
    if (!event)
        return AV_ER_BAD_ARGUMENT;
    if (AvModuleState != 1)
        return AV_ER_NOT_READY;
    // Counted as a call inside the module, though no channel is involved. This count, not
    // gCloudLock, protects the record during the send, so a slow send does not block requests that
    // need the lock.
    _AvLibEnter();
    AvPushRecord *rec = nullptr;
    {
        std::lock_guard<std::mutex> hold(gCloudLock);
        rec = gPush;
    }
    // The record stays until avDeInitialize has seen this call leave.
    int r = rec ? rec->iface->send(rec->iface, event, timeoutMs, &rec->stop) : AV_ER_PUSH_DISABLED;
    _AvLibLeave();
    return r;
}

// Sets up cloud recording and has to be called before avInitialize. The uid must have exactly 20
// characters, and callback and arg are both required. The interface lives until avDeInitialize,
// and a second call before that is refused.
int avEnableVSaaS(const char *uid, const char *request, AvVSaaSCallback callback, void *arg)
{
    if (AvModuleState == 1)
        return AV_ER_INITIALIZED_TWICE;
    if (!uid || strlen(uid) != 20 || !callback || !arg)
        return AV_ER_BAD_ARGUMENT;
    std::lock_guard<std::mutex> hold(gCloudLock);
    if (gVSaaS)
        return AV_ER_BAD_ARGUMENT;
    return NewVSaaSInterface(&gVSaaS, uid, request, callback, arg);
}

int avServNotifyCloudRecordStream(RiruriJson params, int timeoutMs)
{
    if (!params)
        return AV_ER_BAD_ARGUMENT;
    if (AvModuleState != 1)
        return AV_ER_NOT_READY;
    _AvLibEnter();
    // The lock is dropped again once the pointer is read. It stays valid for the request because
    // teardown deletes the interface only after this call has left.
    AvVSaaSInterface *v = getVSaaSInterface();
    int r = v ? v->request(v, params, timeoutMs, nullptr) : AV_ER_VSAAS_DISABLED;
    _AvLibLeave();
    return r;
}

// The pointer is borrowed. A caller has to be counted by _AvLibEnter while using it, or teardown
// may delete it.
AvVSaaSInterface *getVSaaSInterface()
{
    std::lock_guard<std::mutex> hold(gCloudLock);
    return gVSaaS;
}
