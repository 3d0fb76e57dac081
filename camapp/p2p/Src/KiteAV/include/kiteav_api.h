// The P2P audio-video layer's public calls: AV channels over KCL session
// channels. A table of avInitialize(n) entries maps an avIndex to one AV
// channel object; every call below validates its arguments, holds the entry
// for its duration and hands the work to the object's operation.
//
// Results: 0 or a non-negative value (an avIndex, a length, a count) on
// success, a negative AV_ER_ code (kiteav_errors.h) otherwise; KCL codes a
// channel operation returns (-12, -14, -26 ...) pass unchanged.
//
// Calling order: avInitialize first (else AV_ER_NOT_READY), one start per SID
// and channel, the data and IO-control calls from any thread, stop, then
// avDeInitialize.
#pragma once
#include <cstdint>

#include "KiteAV_cloud.h"
#include "KiteAV_ctrlreq.h"
#include "kite_log.h"
#include "kiteav_errors.h"
#include "riruri_json.h"

// Application callbacks of a server.
// 1 accepts the account and password, 0 refuses.
typedef int (*AvPasswordCheckFn)(char *account, char *password);
// 0 when the account's password (or the identity's token) was written to out.
typedef int (*AvSecretGetterFn)(const char *name, char *out, int size);

// Control-request callbacks of a server (avServStartEx); a request whose
// callback is null is answered AV_ER_PEER_UNSUPPORTED. They run on the
// channel's receive thread. The responders must be called before the callback
// returns; they -> 0, AV_ER_NOT_READY (module not initialised) or
// AV_ER_BAD_ARGUMENT (no request of avIndex being answered, a count without
// records, no data).
typedef int (*AvServIdentityArrayResponder)(int avIndex, const AvIdentity *ids, int count, int status);
typedef int (*AvServAbilityResponder)(int avIndex, const uint8_t *ability, int size);
// Writes the identity's token (NUL-terminated, at most size bytes) -> status.
typedef int (*AvTokenRequestFn)(int avIndex, const char *identity, const char *description, char *token, int size);
typedef int (*AvTokenDeleteFn)(int avIndex, const char *identity);
typedef void (*AvIdentityArrayRequestFn)(int avIndex, AvServIdentityArrayResponder respond);
typedef void (*AvAbilityRequestFn)(int avIndex, AvServAbilityResponder respond);
// -> 0 to accept (newKey becomes the device's authentication key), else refused.
typedef int (*AvChangePasswordFn)(int avIndex, const char *account, const char *oldPassword, const char *newPassword,
                                  const char *newKey);
// A JSON request {"func", "args"}: -> the HTTP-like status (200 "OK", 400
// "Bad Request"); *content (the callback's, released by the AV layer) is sent
// as "content".
typedef int (*AvJsonRequestFn)(int avIndex, const char *func, RiruriJson args, RiruriJson *content);

uint32_t avGetAVLibVer();
const char *avGetAVLibVersionString();

// -> n (0 or less gives 1), AV_ER_LITE_MODE, AV_ER_INITIALIZED_TWICE, AV_ER_OUT_OF_MEMORY.
int avInitialize(int n);
// Wakes every waiting call, waits for the calls in progress, releases every
// channel. -> 0, AV_ER_NOT_READY.
int avDeInitialize();

// Server starts: wait (timeout seconds, 0 = no limit) until a viewer on the
// SID's channel passes the password check. -> avIndex or error; *resend
// (asked on entry as 1) holds whether resend is in force.
int avServStart3(int sid, AvPasswordCheckFn check, unsigned timeoutSec, uint32_t serverType, uint8_t channel,
                 int *resend);
int avServStart2(int sid, AvPasswordCheckFn check, unsigned timeoutSec, uint32_t serverType, uint8_t channel);
// For a password check: the SID of the session whose viewer it checks, while
// the AV layer calls it on this thread; -1 elsewhere. Lets the check keep its
// defences by viewer.
int avPasswordCheckSID();

// Extended server start. The records start with their size (at least
// sizeof the record, else AV_ER_BAD_ARGUMENT).
struct AvServStartInConfig {
    uint32_t size;
    int32_t sid;
    uint32_t channel; // 0..31
    uint32_t timeoutSec;
    uint32_t serverType;
    int32_t resend;
    int32_t securityMode; // 0 plain with getters, 1 DTLS keyed by the getters, 3 plain with check (2: refused)
    AvSecretGetterFn passwordGetter;
    AvSecretGetterFn tokenGetter;
    AvTokenRequestFn tokenRequest;
    AvTokenDeleteFn tokenDelete;
    AvIdentityArrayRequestFn identityArrayRequest;
    AvAbilityRequestFn abilityRequest;
    AvChangePasswordFn changePassword;
    AvJsonRequestFn jsonRequest;
};
struct AvServStartOutConfig {
    uint32_t size;
    int32_t resend;
    int32_t twoWayStreaming; // newer dialect in force
    int32_t authType;        // 0 password, 1 token
    char account[256];
};
int avServStartEx(const AvServStartInConfig *in, AvServStartOutConfig *out);

// Client starts: send the account and password (in clear; the peer's wire
// format) until the server answers. -> avIndex or error (AV_ER_AUTH_REFUSED
// when refused).
int avClientStart2(int sid, const char *account, const char *password, unsigned timeoutSec, uint32_t *serverType,
                   uint8_t channel, int *resend);
int avClientStart(int sid, const char *account, const char *password, unsigned timeoutSec, uint32_t *serverType,
                  uint8_t channel);
struct AvClientStartInConfig {
    uint32_t size;
    int32_t sid;
    uint32_t channel;
    uint32_t timeoutSec;
    const char *account;
    const char *password;
    int32_t resend;
    int32_t securityMode; // 0 plain, 1 DTLS keyed by the password or token, 2 DTLS or plain when the peer has none
    int32_t authType;
    int32_t syncRecvData; // handed to the newer dialect
};
struct AvClientStartOutConfig {
    uint32_t size;
    uint32_t serverType;
    int32_t resend;
    int32_t twoWayStreaming;
    int32_t syncRecvData;
    int32_t securityMode; // secure transport in use
};
int avClientStartEx(const AvClientStartInConfig *in, AvClientStartOutConfig *out);

// -> 0 or the acquisition's error; a second stop finds the entry free.
int avServStop(int avIndex);
int avClientStop(int avIndex);
// End a start still waiting on the SID's channel.
void avServExit(int sid, uint8_t channel);
void avClientExit(int sid, uint8_t channel);
int avSendIOCtrlExit(int avIndex);

// Data. Video frames are cut into pieces and may be resent; audio frames
// travel whole (frame-info plus data at most 1280 bytes).
int avSendFrameData(int avIndex, const void *data, int size, const void *frameInfo, int frameInfoSize);
int avSendAudioData(int avIndex, const void *data, int size, const void *frameInfo, int frameInfoSize);
// -> data length, AV_ER_NO_DATA, AV_ER_FRAME_INCOMPLETE (partial frame in
// buf), AV_ER_FRAME_DROPPED, AV_ER_BUFFER_TOO_SMALL ...
int avRecvFrameData2(int avIndex, void *buf, int bufSize, int *actualSize, int *expectedSize, void *frameInfo,
                     int frameInfoSize, int *frameInfoActual, uint32_t *frameNo);
int avRecvAudioData(int avIndex, void *buf, int bufSize, void *frameInfo, int frameInfoSize, uint32_t *frameNo);

// IO-control: one message in flight per channel, at most 1020 bytes; the
// send returns once the peer acknowledged it.
int avSendIOCtrl(int avIndex, uint32_t type, const void *payload, int size);
// -> payload length, AV_ER_NO_DATA (timeout 0), AV_ER_TIME_OUT,
// AV_ER_BUFFER_TOO_SMALL (the message stays queued).
int avRecvIOCtrl(int avIndex, uint32_t *type, void *buf, int bufSize, unsigned timeoutMs);

// Options, information and buffer control.
int avSetAudioLostCondition(int avIndex, uint32_t frames);
// Adaptive stream level of a server channel with resend (else -20000, or
// AV_ER_PEER_LACKS_OPCODE on a client): settings (enable, clean-buffer
// condition 3..9 s, clean percent 50..100, hold >= 5 s, good >= 3 s, growth
// percent 1..100, level 0..4), a reset to a level, and the current level.
// With it enabled avSendFrameData answers AV_ER_ASL_CLEAN_BUFFER when the
// application should drop its queue and reset the buffer (avServResetBuffer).
int avASLSetting(int avIndex, int enable, int cleanCondSec, int cleanPercent, int holdSec, int goodSec,
                 int growthPercent, int level);
int avASLReset(int avIndex, uint32_t level);
int avASLCheck(int avIndex);
void avServSetResendSize(int avIndex, uint32_t kb);
int avServGetResendSize(int avIndex, uint32_t *kb);
int avServSetDelayInterval(int avIndex, uint16_t packets, uint16_t ms);
int avClientSetRecvBufMaxSize(int avIndex, uint32_t kb);
void avClientSetMaxBufSize(uint32_t kb);
float avResendBufUsageRate(int avIndex);
int avServGetResendFrmCount(int avIndex, uint32_t *count);
int avCheckAudioBuf(int avIndex);
float avClientRecvBufUsageRate(int avIndex);
int avStatusCheck(int avIndex, void *record);
// what 0 video, 1 audio, 2 both (else AV_ER_UNSUPPORTED).
int avServResetBuffer(int avIndex, int what, unsigned timeoutMs);
int avClientCleanVideoBuf(int avIndex);
int avClientCleanAudioBuf(int avIndex);
int avClientCleanBuf(int avIndex);
int avClientCleanLocalVideoBuf(int avIndex);
int avClientCleanLocalBuf(int avIndex);

// Control requests of a client on a channel in the newer dialect (else
// AV_ER_UNSUPPORTED): sent and waited for up to timeoutSec (0 no limit);
// -> the server's error (0 success, AV_ER_PEER_UNSUPPORTED when it has no
// handler) or an AV_ER code. What they return is the caller's to free with
// the matching free call (null: AV_ER_BAD_ARGUMENT).
int avClientRequestIdentityArray(int avIndex, AvIdentity **identities, int *count, unsigned timeoutSec);
int avClientFreeIdentityArray(AvIdentity *identities);
// identity shorter than 120, description shorter than 128 characters; the
// token (with its NUL) must fit tokenSize.
int avClientRequestTokenWithIdentity(int avIndex, const char *identity, const char *description, char *token,
                                     int tokenSize, int *status, unsigned timeoutSec);
int avClientRequestDeleteTokenWithIdentity(int avIndex, const char *identity, int *status, unsigned timeoutSec);
int avClientRequestServerAbility(int avIndex, uint8_t **ability, int *size, unsigned timeoutSec);
int avClientFreeServerAbility(uint8_t *ability);
// Texts shorter than 257 characters; newKey gets the device's new 8-character
// authentication key (keySize above 8).
int avClientRequestChangeServerPassword(int avIndex, const char *account, const char *oldPassword,
                                        const char *newPassword, char *newKey, int keySize, unsigned timeoutSec);
// request: a JSON object with "func" (else AV_ER_BAD_JSON_REQUEST); *response
// the answer as a JSON object.
int avSendJSONCtrlRequest(int avIndex, const char *request, RiruriJson *response, unsigned timeoutSec);
int avFreeJSONCtrlResponse(RiruriJson response);

// Push notification (after avInitialize): the device UID, the text the
// persist callback was last given (or null) and the persist callback, which
// gets the encrypted service list whenever a viewer's
// "addPushNotificationService" JSON request changes it. -> 0,
// AV_ER_BAD_ARGUMENT, AV_ER_NOT_READY, AV_ER_PUSH_ALREADY_ENABLED,
// AV_ER_ACCOUNT_TOO_LONG, AV_ER_OUT_OF_MEMORY.
int avServEnablePushNotification(const char *uid, const char *stored, AvPushPersistFn persist);
// Sends the event's members to every registered service (see AvPushInterface).
// -> that result, AV_ER_BAD_ARGUMENT, AV_ER_NOT_READY, AV_ER_PUSH_DISABLED.
int avServPushNotification(RiruriJson event, int timeoutMs);
// Cloud recording, before avInitialize (else AV_ER_INITIALIZED_TWICE): a
// UID of 20 characters, an optional "setCloudRecordingEndpoint" request
// giving the endpoint, the application's callback and its argument (both
// required). The endpoint can also come from a viewer's JSON request.
int avEnableVSaaS(const char *uid, const char *request, AvVSaaSCallback callback, void *arg);
// A stream request to the endpoint (see AvVSaaSInterface). -> its result,
// AV_ER_BAD_ARGUMENT, AV_ER_NOT_READY, AV_ER_VSAAS_DISABLED.
int avServNotifyCloudRecordStream(RiruriJson params, int timeoutMs);
AvVSaaSInterface *getVSaaSInterface();

// Log file of the AV layer (the P2P stack's log channel 1). The attributes
// call -> 0 or AV_ER_BAD_ARGUMENT (level above 5, negative size or count).
void AV_Set_Log_Path(const char *path, int maxSize);
int AV_Set_Log_Attr(KiteLogAttr attr);
